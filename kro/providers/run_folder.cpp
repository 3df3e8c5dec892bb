#include "kro/providers/run_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"

namespace kro::providers::run_folder {

namespace {

// A lock file that still names no run after this long was left by a run
// killed while it made its folder.
constexpr std::chrono::hours UNNAMED_LOCK_AGE{1};

// The lock file of the run folder at `folder`, opened without following a
// link and without blocking; -1 when there is none that is a regular file.
int open_lock(const std::string& folder) {
    const std::string path = common::paths::join(folder, std::string(LOCK_FILENAME));
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the lock file at `fd`, which this process now holds, was left by
// a run that is gone: one that named itself in it, or one killed while it
// made its folder long ago.
bool left_by_a_gone_run(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return false;
    if (st.st_size > 0) return true;
    const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
    return age > UNNAMED_LOCK_AGE;
}

// Whether `path` is a folder of this user (a link is none).
bool own_folder(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Sweeps `root` the first time this process makes a folder there.
void sweep_once(const std::string& root) {
    static std::mutex mutex;
    static std::set<std::string> swept;
    {
        std::lock_guard hold(mutex);
        if (!swept.insert(root).second) return;
    }
    sweep_stale(root);
}

// Takes the lock of the new folder's lock file and names this process in
// it; the folder and the file are removed again when that fails.
int lock_new_folder(const std::string& folder) {
    const std::string path = common::paths::join(folder, std::string(LOCK_FILENAME));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        const int err = errno;
        ::rmdir(folder.c_str());
        common::raise_os_error(err, path);
    }
    // Blocking: a sweeper that looked at the file before it was held lets
    // go at once, as the file names no run yet.
    int locked;
    while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (locked != 0 || ::write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
        const int err = errno;
        ::close(fd);
        common::files::remove_tree(folder);
        common::raise_os_error(err, path);
    }
    return fd;
}

}  // namespace

std::string temp_root() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

RunFolder::RunFolder(std::string_view prefix) {
    const std::string root = temp_root();
    sweep_once(root);
    std::string templ = common::paths::join(root, std::string(prefix) + "XXXXXX");
    if (!::mkdtemp(templ.data())) common::raise_os_error(errno, templ);
    lock_fd_ = lock_new_folder(templ);
    path_ = std::move(templ);
}

RunFolder::~RunFolder() {
    // Removed while still held, so that no sweeper takes it for a gone run's.
    common::files::remove_tree(path_);
    ::close(lock_fd_);
}

std::vector<std::string> sweep_stale(const std::string& root) {
    std::vector<std::string> removed;
    std::vector<std::string> names;
    try {
        names = common::files::list_dir(root, common::files::ListOrder::as_listed);
    } catch (const common::OSError&) {
        return removed;
    }
    for (const auto& name : names) {
        if (!name.starts_with(NAME_PREFIX)) continue;
        const std::string folder = common::paths::join(root, name);
        if (!own_folder(folder)) continue;
        const int fd = open_lock(folder);
        if (fd < 0) continue;
        // Held while the folder goes, so that of two runs sweeping at once
        // only one removes it.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && left_by_a_gone_run(fd)) {
            common::files::remove_tree(folder);
            removed.push_back(folder);
        }
        ::close(fd);
    }
    return removed;
}

}  // namespace kro::providers::run_folder
