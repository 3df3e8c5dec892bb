#include "common/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace common::files {

namespace {

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

void write_all(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            raise_os_error(errno, path);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

std::string read_bytes(const std::string& path) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) raise_os_error(errno, path);
    struct stat st{};
    if (::fstat(f.fd, &st) == 0 && S_ISDIR(st.st_mode)) raise_os_error(EISDIR, path);
    const auto read_some = [&](char* to, size_t room) {
        for (;;) {
            const ssize_t n = ::read(f.fd, to, room);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) raise_os_error(errno, path);
        }
    };
    // The size the file had when opened is read straight into place; what
    // the file holds beyond it (it grew, or it tells no size) follows.
    std::string out(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0, '\0');
    size_t got = 0;
    while (got < out.size()) {
        const size_t n = read_some(out.data() + got, out.size() - got);
        if (n == 0) break;
        got += n;
    }
    out.resize(got);
    char buf[65536];
    while (const size_t n = read_some(buf, sizeof buf)) out.append(buf, n);
    return out;
}

std::string normalize_newlines(std::string_view text) {
    if (text.find('\r') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

namespace {

// An open regular file: opened without blocking (a FIFO would hang the
// open, and later reads) and refused unless it is a regular file, so that
// a FIFO cannot hang the reader and a device cannot feed it without end.
int open_regular(const std::string& path, struct stat& st) {
    Fd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (f.fd < 0) raise_os_error(errno, path);
    if (::fstat(f.fd, &st) != 0) raise_os_error(errno, path);
    if (!S_ISREG(st.st_mode)) throw NotRegularFileError("not a regular file: " + path);
    const int fd = f.fd;
    f.fd = -1;
    return fd;
}

// Up to `limit` bytes of the open file `fd` of `size` bytes (as fstat had it).
std::string read_up_to(int fd, const std::string& path, off_t size, size_t limit) {
    std::string out(std::min<size_t>(size > 0 ? static_cast<size_t>(size) : 0, limit), '\0');
    size_t got = 0;
    char buf[65536];
    for (;;) {
        // Straight into place up to the size the file had when opened; past
        // it (the file grew) through a small buffer, never beyond `limit`.
        const bool in_place = got < out.size();
        const size_t room = in_place ? out.size() - got : std::min(sizeof buf, limit - got);
        if (room == 0) break;
        const ssize_t n = ::read(fd, in_place ? out.data() + got : buf, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            raise_os_error(errno, path);
        }
        if (n == 0) break;
        if (!in_place) out.append(buf, static_cast<size_t>(n));
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

[[noreturn]] void too_large(const std::string& path, size_t max_bytes) {
    const std::string size = max_bytes % (size_t{1} << 20) == 0 ? std::to_string(max_bytes >> 20) + " MiB"
                                                                : std::to_string(max_bytes) + " bytes";
    throw FileTooLargeError(path + ": larger than " + size + "; refused unread");
}

}  // namespace

std::string read_regular(const std::string& path, size_t limit) {
    struct stat st{};
    const Fd f(open_regular(path, st));
    return read_up_to(f.fd, path, st.st_size, limit);
}

std::string read_capped(const std::string& path, size_t max_bytes) {
    struct stat st{};
    const Fd f(open_regular(path, st));
    // Refused on its size before any room is taken for it: a sparse file
    // of gigabytes costs nothing to make.
    if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > max_bytes) too_large(path, max_bytes);
    std::string bytes = read_up_to(f.fd, path, st.st_size, max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1);
    if (bytes.size() > max_bytes) too_large(path, max_bytes);  // it grew while read
    return bytes;
}

namespace {

std::string decoded(std::string data, const std::string& path, bool normalize) {
    if (!valid_utf8(data)) throw UnicodeDecodeError("'utf-8' codec can't decode " + repr(path));
    if (!normalize || data.find('\r') == std::string::npos) return data;
    return normalize_newlines(data);
}

}  // namespace

std::string read_text(const std::string& path, bool normalize) { return decoded(read_bytes(path), path, normalize); }

std::string read_text_capped(const std::string& path, size_t max_bytes, bool normalize) {
    return decoded(read_capped(path, max_bytes), path, normalize);
}

namespace {

constexpr std::string_view kTempSuffix = ".lwtmp";
constexpr size_t kTempRandom = 6;
// Room kept in a temporary file's name for the pid, the random part and the
// dots around them, under the usual 255-byte limit of a name.
constexpr size_t kTempNameRoom = 255 - 1 - 1 - 20 - 1 - kTempRandom - kTempSuffix.size();

// The temporary name's stem: the target's name, cut to fit at a character
// boundary (it only helps a person tell whose file it is).
std::string temp_stem(const std::string& name) {
    if (name.size() <= kTempNameRoom) return name;
    size_t cut = kTempNameRoom;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut);
}

bool process_running(long pid) {
    if (pid <= 0 || pid > INT_MAX) return false;
    if (pid == ::getpid()) return true;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Folders whose stale temporary files this process has removed already.
void sweep_once(const std::string& dir) {
    static std::mutex mutex;
    static std::unordered_set<std::string> swept;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!swept.insert(dir).second) return;
    }
    remove_stale_temp_files(dir);
}

}  // namespace

bool is_stale_temp_name(std::string_view name) {
    if (name.size() < 2 || name.front() != '.' || !name.ends_with(kTempSuffix)) return false;
    name.remove_suffix(kTempSuffix.size());
    if (name.size() < kTempRandom + 1 || name[name.size() - kTempRandom - 1] != '.') return false;
    for (char c : name.substr(name.size() - kTempRandom))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    name.remove_suffix(kTempRandom + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
    std::string_view digits = name.substr(dot + 1);
    long pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9' || pid > INT_MAX) return false;
        pid = pid * 10 + (c - '0');
    }
    return !process_running(pid);
}

std::vector<std::string> remove_stale_temp_files(const std::string& dir, bool recursive) {
    std::vector<std::string> removed;
    auto sweep = [&](const std::string& folder, const std::vector<std::string>& names) {
        for (const auto& name : names) {
            if (!is_stale_temp_name(name)) continue;
            const std::string full = paths::join(folder, name);
            struct stat st{};
            if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (::unlink(full.c_str()) == 0) removed.push_back(full);
        }
    };
    if (recursive) {
        walk(dir, [&](const std::string& folder, std::vector<std::string>&, std::vector<std::string>& names) {
            sweep(folder, names);
        });
    } else {
        try {
            sweep(dir, list_dir(dir));
        } catch (const OSError&) {
        }
    }
    return removed;
}

namespace {

// What the atomic write does with a symbolic link at the path it is given.
enum class AtLink {
    through,   // its target is replaced; the link stays
    replaced,  // the link itself is replaced by the file
    named,     // a place a user named: see named_place
};

constexpr int kMaxLinkHops = 40;  // as many as the kernel follows in one lookup

// Whether the kernel, with links in sticky folders protected, would follow
// the link `link` (lstat) that lies in the folder `folder` (stat) for this
// process: a link in a folder everyone may write to and no one may rename
// another's files in (a shared /tmp) is followed only by its owner, or when
// it belongs to the folder's owner. Anyone else could have planted it there
// to lead the write to a file of the user running the command.
bool may_follow(const struct stat& link, const struct stat& folder) {
    if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
    return link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

std::string kind_of_file(mode_t mode) {
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "an unknown kind of file";
}

// The file that a place a user named on a command line leads to: the place
// itself, or the end of the chain of links there, each followed only where
// the kernel would follow it (may_follow). The folders on the way are
// walked by the kernel, which applies the same rule to the links among
// them. What the chain ends at is a regular file or nothing yet; a folder,
// a device, a FIFO or a socket is never replaced, and a name the system
// cannot take whole is refused before anything is done.
std::string named_place(const std::string& requested) {
    check_path_fits(requested);
    std::string path = requested;
    std::string last_link;
    const auto refuse_kind = [&](const std::string& at, mode_t mode) {
        if (S_ISDIR(mode)) raise_os_error(EISDIR, requested);
        throw OSError("refusing to replace " + repr_prefix(at, 1024) +
                      (at == requested ? "" : " (where " + repr_prefix(requested, 1024) + " leads)") + ": " +
                      kind_of_file(mode) + ", not a regular file");
    };
    for (int hops = 0;; ++hops) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) raise_os_error(errno, requested);
            // A link of /proc (/dev/stdout's) names an open file by no
            // path ("pipe:[123]"): what the kernel finds there is judged.
            struct stat found{};
            if (last_link.empty() || ::stat(last_link.c_str(), &found) != 0) return path;
            if (!S_ISREG(found.st_mode)) refuse_kind(requested, found.st_mode);
            throw OSError("refusing to follow the link " + repr_prefix(last_link, 1024) +
                          ": it names a file by no path");
        }
        if (S_ISREG(st.st_mode)) return path;
        if (!S_ISLNK(st.st_mode)) refuse_kind(path, st.st_mode);
        if (hops == kMaxLinkHops) raise_os_error(ELOOP, requested);
        std::string folder = paths::dirname(path);
        if (folder.empty()) folder = ".";
        struct stat fst{};
        if (::stat(folder.c_str(), &fst) != 0) raise_os_error(errno, requested);
        if (!may_follow(st, fst))
            throw PermissionError("refusing to follow the link " + repr_prefix(path, 1024) +
                                  ": another user's link in a world-writable sticky folder");
        std::string target(static_cast<size_t>(PATH_MAX), '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) raise_os_error(errno, requested);
        if (static_cast<size_t>(n) >= target.size()) raise_os_error(ENAMETOOLONG, path);
        target.resize(static_cast<size_t>(n));
        last_link = path;
        path = paths::join(folder, target);
        check_path_fits(path);
    }
}

// The atomic write, a link at `requested` handled as `at_link` says.
void write_atomic_at(const std::string& requested, const std::function<void(const PieceWriter&)>& produce,
                     std::optional<unsigned> new_file_mode, AtLink at_link) {
    std::string path = at_link == AtLink::named ? named_place(requested) : requested;
    const bool link = at_link != AtLink::named && is_symlink(path);
    const bool through_link = at_link == AtLink::through;
    if (link && through_link)
        if (auto resolved = real_path(path)) path = std::move(*resolved);
    struct stat st{};
    bool existed;
    if (at_link == AtLink::named) {
        // named_place found a regular file or nothing: whatever has taken
        // its place since is replaced by the rename, never followed.
        existed = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    } else {
        // A link replaced is no file of ours to keep the mode or owner of.
        existed = !(link && !through_link) && ::stat(path.c_str(), &st) == 0;
        if (existed && S_ISDIR(st.st_mode)) raise_os_error(EISDIR, requested);
    }
    mode_t mode;
    if (existed) {
        if (::access(path.c_str(), W_OK) != 0) raise_os_error(errno, requested);
        mode = st.st_mode & 07777;
    } else if (new_file_mode) {
        mode = static_cast<mode_t>(*new_file_mode & 07777);
    } else {
        // The mask is read by setting it: threads that write at once take
        // turns, so that none reads another's passing 0.
        static std::mutex umask_lock;
        std::lock_guard<std::mutex> hold(umask_lock);
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    std::string dir = paths::dirname(path);
    if (dir.empty()) dir = ".";
    sweep_once(paths::abspath(dir));
    std::string tmpl = paths::join(dir, "." + temp_stem(paths::basename(path)) + "." + std::to_string(::getpid()) +
                                            "." + std::string(kTempRandom, 'X') + std::string(kTempSuffix));
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkostemps(name.data(), static_cast<int>(kTempSuffix.size()), O_CLOEXEC);
    if (fd < 0) raise_os_error(errno, requested);
    std::string tmp(name.data());
    try {
        Fd f(fd);
        produce([&](std::string_view piece) { write_all(f.fd, piece, requested); });
        if (::fchmod(f.fd, mode) != 0) raise_os_error(errno, requested);
        if (existed && ::geteuid() == 0) {
            // Keep the owner when running as root, as an in-place write would.
            if (::fchown(f.fd, st.st_uid, st.st_gid) != 0) { /* best effort */ }
        }
        if (::rename(tmp.c_str(), path.c_str()) != 0) raise_os_error(errno, requested);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
}

// Whether the file at `path` (a link followed when `through_link`) already
// holds `data`.
bool holds(const std::string& path, std::string_view data, bool through_link) {
    struct stat st{};
    const int found = through_link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (found != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != data.size()) return false;
    try {
        return read_bytes(path) == data;
    } catch (const OSError&) {
        // Unreadable: let the write report its own error.
        return false;
    }
}

}  // namespace

void write_atomic(const std::string& requested, std::string_view data, std::optional<unsigned> new_file_mode) {
    write_atomic(requested, [&](const PieceWriter& write) { write(data); }, new_file_mode);
}

void write_atomic(const std::string& requested, const std::function<void(const PieceWriter&)>& produce,
                  std::optional<unsigned> new_file_mode) {
    write_atomic_at(requested, produce, new_file_mode, AtLink::through);
}

void write_named_file(const std::string& path, std::string_view data) {
    write_atomic_at(path, [&](const PieceWriter& write) { write(data); }, std::nullopt, AtLink::named);
}

void check_can_write(const std::string& path) {
    // The write itself, given up before its first byte: every check it
    // makes and the temporary file it needs, which then goes again.
    struct GivenUp {};
    try {
        write_atomic_at(path, [](const PieceWriter&) { throw GivenUp{}; }, std::nullopt, AtLink::named);
    } catch (const GivenUp&) {
    }
}

bool write_if_changed(const std::string& path, std::string_view data) {
    if (holds(path, data, true)) return false;
    write_atomic(path, data);
    return true;
}

bool replace_if_changed(const std::string& path, std::string_view data) {
    if (holds(path, data, false)) return false;
    write_atomic_at(path, [&](const PieceWriter& write) { write(data); }, std::nullopt, AtLink::replaced);
    return true;
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_symlink(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<int64_t> mtime_ns(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

std::optional<std::string> real_path(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.empty() ? "." : path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

RealFolder::RealFolder(const std::string& folder) : real_(real_path(folder)) {}

bool RealFolder::contains(const std::string& path) const {
    if (!real_) return false;
    std::string current = path.empty() ? "." : path;
    for (;;) {
        if (auto real = real_path(current)) return paths::is_within(*real_, *real);
        // A link that cannot be resolved may point anywhere.
        if (is_symlink(current)) return false;
        std::string up = paths::dirname(current);
        if (up.empty()) up = ".";
        if (up == current) return false;
        current = std::move(up);
    }
}

std::vector<std::string> list_dir(const std::string& path, ListOrder order) {
    DIR* d = ::opendir(path.c_str());
    if (!d) raise_os_error(errno, path);
    std::vector<std::string> out;
    int err = 0;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            err = errno;
            break;
        }
        std::string_view n(e->d_name);
        if (n != "." && n != "..") out.emplace_back(n);
    }
    ::closedir(d);
    if (err != 0) raise_os_error(err, path);
    if (order == ListOrder::sorted) std::sort(out.begin(), out.end());
    return out;
}

void check_path_fits(const std::string& path) {
    bool fits = path.size() < PATH_MAX;
    for (std::size_t start = 0; fits && start < path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        fits = end - start <= NAME_MAX;
        start = end + 1;
    }
    if (!fits) raise_os_error(ENAMETOOLONG, path);
}

namespace {

void make_dirs_below(const std::string& path) {
    if (path.empty() || is_dir(path)) return;
    std::string parent = paths::dirname(path);
    if (!parent.empty() && parent != path) make_dirs_below(parent);
    if (::mkdir(path.c_str(), 0777) != 0 && !(errno == EEXIST && is_dir(path))) raise_os_error(errno, path);
}

}  // namespace

void make_dirs(const std::string& path) {
    // Checked whole first: the system would refuse only the folder where
    // the path grows too long, after creating every folder above it.
    check_path_fits(path);
    make_dirs_below(path);
}

void rename_path(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) raise_os_error(errno, from);
}

void remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) raise_os_error(errno, path);
}

void remove_dir(const std::string& path) {
    if (::rmdir(path.c_str()) != 0) raise_os_error(errno, path);
}

void remove_tree(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        try {
            for (const auto& name : list_dir(path)) remove_tree(paths::join(path, name));
        } catch (const OSError&) {
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

void walk(const std::string& top,
          const std::function<void(const std::string&, std::vector<std::string>&, std::vector<std::string>&)>& fn) {
    std::vector<std::string> names;
    try {
        names = list_dir(top);
    } catch (const OSError&) {
        return;
    }
    std::vector<std::string> dirs, files;
    for (auto& n : names) {
        std::string full = paths::join(top, n);
        if (is_dir(full))
            dirs.push_back(n);
        else
            files.push_back(n);
    }
    fn(top, dirs, files);
    for (const auto& d : dirs) {
        std::string full = paths::join(top, d);
        if (is_symlink(full)) continue;
        walk(full, fn);
    }
}

TempDir::TempDir(std::string_view prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = paths::join(base && *base ? base : "/tmp", std::string(prefix) + "-XXXXXX");
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) raise_os_error(errno, tmpl);
    path_ = name.data();
}

TempDir::~TempDir() { remove_tree(path_); }

}  // namespace common::files
