#include "lorewick/mcp/workspace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <random>
#include <shared_mutex>
#include <initializer_list>
#include <vector>

#include "common/errors.hpp"
#include "common/hash.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace lorewick::mcp::workspace {

const std::string WORKSPACE_REL = ".lorewick/sessions";

namespace {

const common::log::Logger logger{"lorewick.mcp.workspace"};

const std::string BASE_DIR = ".lorewick";
const std::string SESSIONS_DIR = "sessions";
const std::string SOURCES_DIR = "sources";

constexpr size_t MAX_SANITIZED_CHARS = 180;
constexpr size_t MAX_NAME_BYTES = 255;
constexpr size_t HASH_DIGITS = 8;
constexpr size_t MAX_JSON_BYTES = size_t(1) << 30;

// An open file descriptor, closed when the object dies.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens the folders `names` one below the other, starting in the open
// folder `dir` (whose path is `path`), one real folder at a time: a link in
// the way is refused as "not a directory". Creates missing ones when asked.
Fd open_below(Fd dir, std::string path, std::initializer_list<std::string_view> names, bool create) {
    for (std::string_view name : names) {
        const std::string part(name);
        path = common::paths::join(path, part);
        if (create && ::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
            common::raise_os_error(errno, path);
        Fd next(::openat(dir.get(), part.c_str(), DIR_FLAGS));
        if (next.get() < 0) common::raise_os_error(errno == ELOOP ? ENOTDIR : errno, path);
        dir = std::move(next);
    }
    return dir;
}

// open_below from the folder `base`, which (the repository) may itself be
// reached through links.
Fd open_folders(const std::string& base, std::initializer_list<std::string_view> names, bool create) {
    Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) common::raise_os_error(errno, base);
    return open_below(std::move(dir), base, names, create);
}

// Letters for temporary names: random per process, cheap per name.
std::string random_letters(size_t n) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 engine = [] {
        uint64_t seed = 0;
        if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed))
            seed = static_cast<uint64_t>(::getpid()) ^ static_cast<uint64_t>(::time(nullptr));
        return std::mt19937_64(seed);
    }();
    std::string out;
    for (size_t i = 0; i < n; ++i) out += alphabet[engine() % (sizeof alphabet - 1)];
    return out;
}

void write_all(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            common::raise_os_error(errno, path);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// Writes `data` under a temporary name in the folder `dir` and renames it
// over `name`: whatever stood there (a link included) is replaced whole. The
// temporary name has the form that common::files recognises as left over by
// a killed process.
void replace_file_at(int dir, const std::string& path, const std::string& name, std::string_view data) {
    std::string tmp;
    Fd out;
    for (int attempt = 0; out.get() < 0; ++attempt) {
        tmp = ".lw." + std::to_string(::getpid()) + "." + random_letters(6) + ".lwtmp";
        out = Fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (out.get() < 0 && (errno != EEXIST || attempt > 100)) common::raise_os_error(errno, path);
    }
    try {
        write_all(out.get(), data, path);
        out = Fd();  // closed before the rename, so the file is whole when it appears
        if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) common::raise_os_error(errno, path);
    } catch (...) {
        ::unlinkat(dir, tmp.c_str(), 0);
        throw;
    }
}

std::vector<std::string> entry_names(int dir) {
    std::vector<std::string> names;
    const int copy = ::dup(dir);
    if (copy < 0) return names;
    DIR* d = ::fdopendir(copy);
    if (!d) {
        ::close(copy);
        return names;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    return names;
}

// Removes `name` in the folder `dir` and everything below it, going on past
// what cannot be removed and never entering a link.
void remove_tree_at(int dir, const std::string& name) {
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlinkat(dir, name.c_str(), 0);
        return;
    }
    {
        Fd sub(::openat(dir, name.c_str(), DIR_FLAGS));
        if (sub.get() >= 0)
            for (const std::string& entry : entry_names(sub.get())) remove_tree_at(sub.get(), entry);
    }
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

void require_component(const std::string& what, const std::string& name) {
    if (!common::paths::is_safe_component(name))
        throw common::ValueError(what + " " + common::repr(name) + " is not one safe path component");
}

}  // namespace

namespace detail {

std::string safe_filename(const std::string& component_id) {
    // Sanitised code point by code point, each kept as its UTF-8 bytes.
    std::vector<std::string> chars;
    size_t i = 0;
    while (i < component_id.size()) {
        const size_t start = i;
        bool valid = true;
        const char32_t cp = common::decode_at(component_id, i, &valid);
        if (valid && (common::is_alnum(cp) || cp == U'_' || cp == U'-' || cp == U'.'))
            chars.emplace_back(component_id.substr(start, i - start));
        else
            chars.emplace_back("__");
    }
    // "__" stands for one character, so it counts as two code points.
    std::vector<std::string> cps;
    for (std::string& c : chars) {
        if (c == "__") {
            cps.emplace_back("_");
            cps.emplace_back("_");
        } else {
            cps.push_back(std::move(c));
        }
    }
    if (cps.size() > MAX_SANITIZED_CHARS) cps.resize(MAX_SANITIZED_CHARS);
    const std::string suffix = "_" + common::sha1_hex(component_id).substr(0, HASH_DIGITS) + ".src";
    size_t bytes = suffix.size();
    for (const std::string& c : cps) bytes += c.size();
    while (bytes > MAX_NAME_BYTES && !cps.empty()) {
        bytes -= cps.back().size();
        cps.pop_back();
    }
    std::string name;
    name.reserve(bytes);
    for (const std::string& c : cps) name += c;
    return name + suffix;
}

}  // namespace detail

struct SessionWorkspace::Folders {
    Fd root;
    Fd sources;
    // Writes hold it shared; cleanup holds it alone and marks the folders
    // closed, so a call still writing when the server ends never puts a
    // file back after the removal.
    std::shared_mutex use;
    bool closed = false;
};

SessionWorkspace::SessionWorkspace(const std::string& repo_path, const std::string& session_id)
    : repo_path_(repo_path), session_id_(session_id) {
    require_component("Session id", session_id);
    root_ = common::paths::join({repo_path, WORKSPACE_REL, session_id});
    auto folders = std::make_shared<Folders>();
    // Another server on this repository removes ".lorewick" and "sessions"
    // when its last session ends and they are empty, which they may be
    // between our making them and our making the session's folder in them:
    // the chain is then made again from the repository down.
    for (int attempt = 0;; ++attempt) {
        try {
            folders->root = open_folders(repo_path_, {BASE_DIR, SESSIONS_DIR, session_id_}, true);
            break;
        } catch (const common::FileNotFoundError&) {
            if (attempt >= 100) throw;
        }
    }
    Fd root_copy(::dup(folders->root.get()));
    if (root_copy.get() < 0) common::raise_os_error(errno, root_);
    folders->sources = open_below(std::move(root_copy), root_, {SOURCES_DIR}, true);
    folders_ = std::move(folders);
    logger->debug("Workspace created at {}", root_);
}

std::string SessionWorkspace::sources_dir() const { return common::paths::join(root_, SOURCES_DIR); }

std::string SessionWorkspace::write_json(const std::string& name, const common::ordered_json& data) const {
    require_component("File name", name);
    const std::string text = common::dumps_pretty(data);
    const std::string path = common::paths::join(root_, name);
    std::shared_lock lock(folders_->use);
    if (folders_->closed) common::raise_os_error(ENOENT, path);
    replace_file_at(folders_->root.get(), path, name, text);
    return path;
}

std::string SessionWorkspace::write_component_source(const std::string& component_id, const std::string& source,
                                                     const std::string& language) const {
    const std::string name = detail::safe_filename(component_id);
    const std::string path = common::paths::join(sources_dir(), name);
    std::string text;
    text.reserve(component_id.size() + language.size() + source.size() + 30);
    text += "// Component: ";
    text += component_id;
    text += "\n// Language: ";
    text += language;
    text += "\n";
    text += source;
    std::shared_lock lock(folders_->use);
    if (folders_->closed) common::raise_os_error(ENOENT, path);
    replace_file_at(folders_->sources.get(), path, name, text);
    return path;
}

std::optional<common::ordered_json> SessionWorkspace::read_json(const std::string& name) const {
    require_component("File name", name);
    const std::string path = common::paths::join(root_, name);
    // The agent has the folder too: whatever it left under the name, only a
    // regular file is read, and no more of it than a workspace file holds.
    Fd file(::openat(folders_->root.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        common::raise_os_error(errno, path);
    }
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) common::raise_os_error(errno, path);
    if (!S_ISREG(st.st_mode)) throw common::OSError("not a regular file: " + path);
    std::string bytes;
    char buf[65536];
    for (;;) {
        if (bytes.size() > MAX_JSON_BYTES) throw common::ValueError(path + " is larger than a workspace file may be");
        const ssize_t n = ::read(file.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            common::raise_os_error(errno, path);
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    if (!common::valid_utf8(bytes)) throw common::UnicodeDecodeError("'utf-8' codec can't decode " + path);
    return common::loads(bytes);
}

void SessionWorkspace::cleanup() const {
    std::unique_lock lock(folders_->use);
    folders_->closed = true;
    try {
        Fd sessions = open_folders(repo_path_, {BASE_DIR, SESSIONS_DIR}, false);
        remove_tree_at(sessions.get(), session_id_);
        Fd base = open_folders(repo_path_, {BASE_DIR}, false);
        if (::unlinkat(base.get(), SESSIONS_DIR.c_str(), AT_REMOVEDIR) == 0) {
            Fd repo(::open(repo_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (repo.get() >= 0) ::unlinkat(repo.get(), BASE_DIR.c_str(), AT_REMOVEDIR);
        }
    } catch (const common::OSError&) {
        // Gone already, or a link where a shared folder should be: nothing
        // of ours to remove there.
    }
    logger->debug("Workspace cleaned up: {}", root_);
}

}  // namespace lorewick::mcp::workspace
