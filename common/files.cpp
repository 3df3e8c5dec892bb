#include "common/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "common/errors.hpp"
#include "common/fd.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace common::files {

namespace {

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
};

// The mode a new file gets when no one asked for one: 0666 under the umask.
mode_t default_file_mode() {
    // The mask is read by setting it: threads that write at once take
    // turns, so that none reads another's passing 0.
    static std::mutex umask_lock;
    std::lock_guard<std::mutex> hold(umask_lock);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The atomic write, a link at `requested` handled as `at_link` says.
void write_atomic_at(const std::string& requested, const std::function<void(const PieceWriter&)>& produce,
                     std::optional<unsigned> new_file_mode, AtLink at_link) {
    std::string path = requested;
    const bool link = is_symlink(path);
    const bool through_link = at_link == AtLink::through;
    if (link && through_link)
        if (auto resolved = real_path(path)) path = std::move(*resolved);
    struct stat st{};
    // A link replaced is no file of ours to keep the mode or owner of.
    const bool existed = !(link && !through_link) && ::stat(path.c_str(), &st) == 0;
    if (existed && S_ISDIR(st.st_mode)) raise_os_error(EISDIR, requested);
    mode_t mode;
    if (existed) {
        if (::access(path.c_str(), W_OK) != 0) raise_os_error(errno, requested);
        mode = st.st_mode & 07777;
    } else {
        mode = new_file_mode ? static_cast<mode_t>(*new_file_mode & 07777) : default_file_mode();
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

namespace {

// A place a user named on a command line. Such a path may run through
// folders of other users, a shared /tmp among them, and is walked here
// name by name, each folder held open (O_PATH) from the one before, so the
// rules below are applied to what the write then uses: a folder renamed or
// swapped for a link after it was judged no longer changes where the file
// goes. The kernel's own protections of sticky folders
// (fs.protected_symlinks, fs.protected_regular) are off on many machines,
// so they are applied here whatever the machine says.

constexpr int kMaxLinkHops = 40;  // as many as the kernel follows in one lookup

// Whether an entry (a link, or the file a write would replace) of the
// folder `folder` may be taken as this process's: in a folder everyone may
// write to (a shared /tmp), only an entry of this process's user or of the
// folder's owner. Anyone else could have put it there: a link to lead the
// write to a file of the user running the command, a file to read the
// write's text from or to change it later. Without the sticky bit anyone
// may also rename what is there, so such a folder is judged no less
// strictly.
bool may_take(const struct stat& entry, const struct stat& folder) {
    if (!(folder.st_mode & S_IWOTH)) return true;
    return entry.st_uid == ::geteuid() || entry.st_uid == folder.st_uid;
}

// How a refusal of may_take names the folder.
std::string world_writable(const struct stat& folder) {
    return folder.st_mode & S_ISVTX ? "a world-writable sticky folder" : "a world-writable folder";
}

// Whether what `uid` owns is beyond the reach of any user but root and
// this process's: their folders and links on the way are the user's own.
bool is_own(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Who chose the way past an entry (a folder entered, a link followed)
// owned by `owner`, when `before` chose the way to it: the first user
// other than root and this process's whose folder or link the walk
// passed, if any. That user may put anything in their folders, and a link
// of theirs leads where they chose.
std::optional<uid_t> chosen_by(std::optional<uid_t> before, uid_t owner) {
    if (before) return before;
    if (is_own(owner)) return std::nullopt;
    return owner;
}

// Why a walk past another user's folder or link stops: from there on only
// that user's own folders are entered, as safe path resolution refuses an
// unsafe transition, so that nothing of theirs leads the write to a file
// or a folder of someone else's (of root's, of the user running the
// command).
constexpr std::string_view kPastAnotherUser =
    "past another user's folder or link, the way may lead only into that user's own folders";

// Whether the folder open as `fd` lies on /proc, whose links name open
// files (/proc/self/fd/1, where /dev/stdout leads) and processes' folders
// rather than places: what such a link leads to is not a place to replace.
bool lies_in_proc(int fd) {
    struct statfs fs{};
    return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

std::string kind_of_file(mode_t mode) {
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "an unknown kind of file";
}

// Whether a path names a folder by its form: a trailing slash, or "." or
// ".." as its last name. No file can be written there.
bool names_a_folder(std::string_view path) {
    if (path.ends_with('/')) return true;
    const std::string_view last = path.substr(path.rfind('/') + 1);
    return last == "." || last == "..";
}

// One name of the path still to walk; `typed` when the user typed it
// rather than a link's target holding it.
struct Step {
    std::string name;
    bool typed;
};

std::deque<Step> steps_of(std::string_view path, bool typed) {
    std::deque<Step> steps;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view name = path.substr(start, end - start);
        if (!name.empty() && name != ".") steps.push_back({std::string(name), typed});
        start = end + 1;
    }
    return steps;
}

Fd open_path_at(int folder, const std::string& name, int flags, const std::string& requested) {
    Fd f(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | flags));
    if (f.fd < 0) raise_os_error(errno, requested);
    return f;
}

struct stat stat_of(int fd, const std::string& requested) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) raise_os_error(errno, requested);
    return st;
}

// Where the walk stands: a folder held open, what it is, the path by
// which it was reached (for messages), and the user other than root and
// this process's who chose the way there, if any (chosen_by).
struct HeldFolder {
    Fd fd{-1};
    struct stat st{};
    std::string shown;
    std::optional<uid_t> chooser;

    HeldFolder(Fd folder, std::string path, const std::string& requested)
        : fd(std::move(folder)), st(stat_of(fd.fd, requested)), shown(std::move(path)) {}
    // The folder a path starts from: the root, or the working folder,
    // entered as any folder is.
    static HeldFolder start(std::string_view path, const std::string& requested) {
        const bool absolute = path.starts_with('/');
        HeldFolder folder(open_path_at(AT_FDCWD, absolute ? "/" : ".", O_DIRECTORY, requested),
                          absolute ? "/" : "", requested);
        folder.chooser = chosen_by(std::nullopt, folder.st.st_uid);
        return folder;
    }
};

// The place a named file goes: the held folder, the folders still to be
// made below it (outermost first), the file's name, and the regular file
// there now, if any.
struct NamedPlace {
    HeldFolder folder;
    std::vector<std::string> missing;
    std::string name;
    std::optional<struct stat> file;

    std::string shown() const {
        std::string path = folder.shown;
        for (const auto& m : missing) path = paths::join(path, m);
        return paths::join(path, name);
    }
};

// Whether the walk's path `at` is the one the user named, written alike.
bool as_named(const std::string& at, const std::string& requested) {
    return paths::normpath(at) == paths::normpath(requested);
}

// " (on the way to 'requested')", unless `at` is what the user named.
std::string on_the_way(const std::string& at, const std::string& requested) {
    return as_named(at, requested) ? "" : " (on the way to " + repr_prefix(requested, 1024) + ")";
}

[[noreturn]] void refuse_link(const std::string& at, const std::string& requested, std::string_view why) {
    throw PermissionError("refusing to follow the link " + repr_prefix(at, 1024) + on_the_way(at, requested) + ": " +
                          std::string(why));
}

// Refuses the link `at` (lstat `link`) of the held folder unless the walk
// may follow it.
void judge_link(const HeldFolder& folder, const struct stat& link, const std::string& at,
                const std::string& requested) {
    if (lies_in_proc(folder.fd.fd))
        throw OSError("refusing to follow the link " + repr_prefix(at, 1024) + on_the_way(at, requested) +
                      ": a link of /proc, which names an open file or a process's folder, not a place");
    if (!may_take(link, folder.st)) refuse_link(at, requested, "another user's link in " + world_writable(folder.st));
}

// The folder open as `entry`, reached as `at`, entered from `from`: past
// another user's folder or link, only a folder of that user's.
HeldFolder enter_folder(const HeldFolder& from, Fd entry, const std::string& at, const std::string& requested) {
    HeldFolder to(std::move(entry), at, requested);
    if (from.chooser && to.st.st_uid != *from.chooser)
        throw PermissionError("refusing to enter " + repr_prefix(at, 1024) + on_the_way(at, requested) + ": " +
                              std::string(kPastAnotherUser));
    to.chooser = chosen_by(from.chooser, to.st.st_uid);
    return to;
}

// " (where 'requested' leads)", unless `at` is what the user named.
std::string where_it_leads(const std::string& at, const std::string& requested) {
    return as_named(at, requested) ? "" : " (where " + repr_prefix(requested, 1024) + " leads)";
}

[[noreturn]] void refuse_others_file(const HeldFolder& folder, const std::string& at, const std::string& requested) {
    throw PermissionError("refusing to replace " + repr_prefix(at, 1024) + where_it_leads(at, requested) +
                          ": another user's file in " + world_writable(folder.st));
}

// Refuses what lies at the end of the walk (lstat `st`, reached as `at`)
// unless it is a regular file the write may replace.
void judge_file(const HeldFolder& folder, const struct stat& st, const std::string& at,
                const std::string& requested) {
    if (S_ISDIR(st.st_mode)) raise_os_error(EISDIR, requested);
    if (!S_ISREG(st.st_mode))
        throw OSError("refusing to replace " + repr_prefix(at, 1024) + where_it_leads(at, requested) + ": " +
                      kind_of_file(st.st_mode) + ", not a regular file");
    if (!may_take(st, folder.st)) refuse_others_file(folder, at, requested);
}

// The target of the link open (O_PATH) as `link`.
std::string link_target(int link, const std::string& requested) {
    std::string target(static_cast<size_t>(PATH_MAX), '\0');
    const ssize_t n = ::readlinkat(link, "", target.data(), target.size());
    if (n < 0) raise_os_error(errno, requested);
    if (static_cast<size_t>(n) >= target.size()) raise_os_error(ENAMETOOLONG, requested);
    target.resize(static_cast<size_t>(n));
    return target;
}

// The place whose folders from `steps.front()` on are missing (the last
// step is the file's name): they may be made (make_missing_folders) when
// `missing` allows and the user typed them. Links' targets come first in
// the steps, so a typed step is followed by typed steps only.
NamedPlace below_missing_folders(HeldFolder folder, std::deque<Step> steps, MissingFolders missing,
                                 const std::string& requested) {
    const bool makeable = missing == MissingFolders::made && steps.front().typed &&
                          std::none_of(steps.begin(), steps.end(), [](const Step& s) { return s.name == ".."; });
    if (!makeable) raise_os_error(ENOENT, requested);
    std::vector<std::string> folders;
    for (; steps.size() > 1; steps.pop_front()) folders.push_back(std::move(steps.front().name));
    return {std::move(folder), std::move(folders), std::move(steps.front().name), std::nullopt};
}

// The walk of `requested` down to the folder its file goes into, each link
// met judged before it is followed (judge_link), the file found there
// judged (judge_file). Nothing is made here.
NamedPlace hold_named_place(const std::string& requested, MissingFolders missing) {
    if (requested.empty()) raise_os_error(ENOENT, requested);
    check_path_fits(requested);
    if (names_a_folder(requested)) raise_os_error(EISDIR, requested);
    HeldFolder folder = HeldFolder::start(requested, requested);
    std::deque<Step> steps = steps_of(requested, true);
    for (int hops = 0;;) {
        Step step = std::move(steps.front());
        steps.pop_front();
        const bool last = steps.empty();
        const std::string at = paths::join(folder.shown, step.name);
        Fd entry(::openat(folder.fd.fd, step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (entry.fd < 0) {
            if (errno != ENOENT) raise_os_error(errno, requested);
            if (last) return {std::move(folder), {}, std::move(step.name), std::nullopt};
            steps.push_front(std::move(step));
            return below_missing_folders(std::move(folder), std::move(steps), missing, requested);
        }
        const struct stat st = stat_of(entry.fd, requested);
        if (S_ISLNK(st.st_mode)) {
            judge_link(folder, st, at, requested);
            if (++hops > kMaxLinkHops) raise_os_error(ELOOP, requested);
            const std::string target = link_target(entry.fd, requested);
            if (last && names_a_folder(target)) raise_os_error(EISDIR, requested);
            // The target is walked as the way its link's owner chose.
            const std::optional<uid_t> chooser = chosen_by(folder.chooser, st.st_uid);
            if (target.starts_with('/')) {
                HeldFolder top = HeldFolder::start(target, requested);
                if (chooser && top.st.st_uid != *chooser) refuse_link(at, requested, kPastAnotherUser);
                folder = std::move(top);
            }
            folder.chooser = chooser;
            const auto more = steps_of(target, false);
            steps.insert(steps.begin(), more.begin(), more.end());
            continue;
        }
        if (last) {
            judge_file(folder, st, at, requested);
            return {std::move(folder), {}, std::move(step.name), st};
        }
        if (!S_ISDIR(st.st_mode)) raise_os_error(ENOTDIR, requested);
        folder = enter_folder(folder, std::move(entry), at, requested);
    }
}

// Past another user's folder or link the file goes only into a folder of
// that user's (a relative link of theirs may lead back into the folder it
// lies in), and no folder is made for it there: a folder made there would
// be this process's, not theirs, and the next write would refuse it.
void judge_place_chosen_by_another(const NamedPlace& place, const std::string& requested) {
    const HeldFolder& folder = place.folder;
    if (!folder.chooser) return;
    if (!place.missing.empty()) {
        const std::string at = paths::join(folder.shown, place.missing.front());
        throw PermissionError("refusing to make the folder " + repr_prefix(at, 1024) + on_the_way(at, requested) +
                              ": " + std::string(kPastAnotherUser));
    }
    if (folder.st.st_uid != *folder.chooser)
        throw PermissionError("refusing to write " + repr_prefix(place.shown(), 1024) +
                              where_it_leads(place.shown(), requested) + ": " + std::string(kPastAnotherUser));
}

// Folders made for a place, removed again when the write that needed them
// fails.
class MadeFolders {
public:
    ~MadeFolders() {
        for (auto it = made_.rbegin(); !kept_ && it != made_.rend(); ++it)
            ::unlinkat(it->first.fd, it->second.c_str(), AT_REMOVEDIR);
    }
    void add(const HeldFolder& in, const std::string& name) {
        made_.emplace_back(Fd(::fcntl(in.fd.fd, F_DUPFD_CLOEXEC, 0)), name);
    }
    void keep() { kept_ = true; }

private:
    std::vector<std::pair<Fd, std::string>> made_;
    bool kept_ = false;
};

// Makes the place's missing folders, each in the one held before it, and
// holds the last. Each is entered as a folder on the way is.
void make_missing_folders(NamedPlace& place, MadeFolders& made, const std::string& requested) {
    while (!place.missing.empty()) {
        judge_place_chosen_by_another(place, requested);
        const std::string name = place.missing.front();
        if (::mkdirat(place.folder.fd.fd, name.c_str(), 0777) == 0)
            made.add(place.folder, name);
        else if (errno != EEXIST)
            raise_os_error(errno, requested);
        // Made by someone else meanwhile: taken only as a folder, never
        // through a link.
        place.folder = enter_folder(place.folder, open_path_at(place.folder.fd.fd, name, O_DIRECTORY, requested),
                                    paths::join(place.folder.shown, name), requested);
        place.missing.erase(place.missing.begin());
    }
}

// A new temporary file beside the place's file, named as write_atomic
// names its own (so that a later write's sweep knows it); returns its name.
std::string create_temp_at(const NamedPlace& place, Fd& file, const std::string& requested) {
    static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int tries = 0;; ++tries) {
        unsigned char random[kTempRandom];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            raise_os_error(errno, requested);
        std::string name = "." + temp_stem(place.name) + "." + std::to_string(::getpid()) + ".";
        for (const unsigned char r : random) name.push_back(kChars[r % kChars.size()]);
        name += kTempSuffix;
        file = Fd(::openat(place.folder.fd.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           0600));
        if (file.fd >= 0) return name;
        if (errno != EEXIST || tries == 100) raise_os_error(errno, requested);
    }
}

// Refuses, right before the rename, what has taken the file's place since
// it was judged, as the walk would have: the rename replaces whatever is
// there, and must not replace another user's file in a sticky folder. A
// file put there after this is replaced by ours, which belongs to this
// process's user.
void judge_again(const NamedPlace& place, const std::string& requested) {
    struct stat now{};
    if (::fstatat(place.folder.fd.fd, place.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(now.st_mode)) raise_os_error(EISDIR, requested);
    if (!may_take(now, place.folder.st)) refuse_others_file(place.folder, place.shown(), requested);
}

// The atomic write of a named file, in the folder the walk holds: a
// temporary file there, then a rename within it.
void write_named_at(const std::string& requested, const std::function<void(const PieceWriter&)>& produce,
                    MissingFolders missing) {
    NamedPlace place = hold_named_place(requested, missing);
    judge_place_chosen_by_another(place, requested);
    MadeFolders made;
    make_missing_folders(place, made, requested);
    if (place.file && ::faccessat(place.folder.fd.fd, place.name.c_str(), W_OK, 0) != 0)
        raise_os_error(errno, requested);
    const mode_t mode = place.file ? place.file->st_mode & 07777 : default_file_mode();
    Fd file(-1);
    const std::string tmp = create_temp_at(place, file, requested);
    try {
        made.keep();  // the place passed: its folders stay, whatever the caller makes of the write
        produce([&](std::string_view piece) { write_all(file.fd, piece, requested); });
        if (::fchmod(file.fd, mode) != 0) raise_os_error(errno, requested);
        // Root keeps a file's owner, as an in-place write would; judge_file
        // let through only files of root or of the folder's owner where
        // others may put files.
        if (place.file && ::geteuid() == 0 && ::fchown(file.fd, place.file->st_uid, place.file->st_gid) != 0) {
            // best effort
        }
        judge_again(place, requested);
        if (::renameat(place.folder.fd.fd, tmp.c_str(), place.folder.fd.fd, place.name.c_str()) != 0)
            raise_os_error(errno, requested);
    } catch (...) {
        ::unlinkat(place.folder.fd.fd, tmp.c_str(), 0);
        throw;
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

void write_named_file(const std::string& path, std::string_view data, MissingFolders missing) {
    write_named_at(path, [&](const PieceWriter& write) { write(data); }, missing);
}

void check_can_write(const std::string& path, MissingFolders missing) {
    // The write itself, given up before its first byte: every check it
    // makes and the temporary file it needs, which then goes again.
    struct GivenUp {};
    try {
        write_named_at(path, [](const PieceWriter&) { throw GivenUp{}; }, missing);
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

void check_readable_dir(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) raise_os_error(errno, path);
    const int err = ::faccessat(fd, ".", X_OK, AT_EACCESS) == 0 ? 0 : errno;
    ::close(fd);
    if (err) raise_os_error(err, path);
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
