#include "lorewick/src/docs_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace lorewick::docs_lock {

namespace {

// The holder's process id as its lock file names it; a holder that has
// just taken the lock may not have written it yet, so a moment is allowed.
std::string holder_pid(int fd) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        char buf[32];
        const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
        if (n > 0) {
            const std::string pid = common::strip(std::string(buf, static_cast<size_t>(n)));
            if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "unknown";
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

DocsLock::DocsLock(const std::string& docs) : path_(common::paths::join(docs, LOCK_FILENAME)) {
    if (!common::files::is_dir(docs)) return;
    // A holder removes the file as it lets go: a lock taken on a file that
    // was removed meanwhile is no lock at all, so take it again on the file
    // that stands at the name now.
    for (;;) {
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd < 0) common::raise_os_error(errno, path_);
        struct stat opened{};
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ::close(fd);
            throw common::OSError("not a regular file: " + path_);
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (err != EWOULDBLOCK) {
                ::close(fd);
                common::raise_os_error(err, path_);
            }
            const std::string pid = holder_pid(fd);
            ::close(fd);
            throw FolderInUse("another lorewick run is using " + docs + " (pid " + pid + ")");
        }
        struct stat named{};
        if (::lstat(path_.c_str(), &named) == 0 && same_file(opened, named)) {
            const std::string pid = std::to_string(::getpid()) + "\n";
            if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size())) {
                fd_ = fd;
                return;
            }
            const int err = errno;
            ::close(fd);
            common::raise_os_error(err, path_);
        }
        ::close(fd);
    }
}

DocsLock::~DocsLock() {
    if (fd_ < 0) return;
    // Removed while still held, so that no run takes the lock on a file
    // about to go.
    ::unlink(path_.c_str());
    ::close(fd_);
}

}  // namespace lorewick::docs_lock
