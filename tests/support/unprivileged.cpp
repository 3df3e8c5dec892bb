#include "tests/support/unprivileged.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

namespace test_support {

namespace {

struct Account {
    uid_t uid = 65534;
    gid_t gid = 65534;
};

Account nobody() {
    Account a;
    if (const passwd* pw = ::getpwnam("nobody")) {
        a.uid = pw->pw_uid;
        a.gid = pw->pw_gid;
    }
    return a;
}

std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Gives every entry of the tree (symbolic links themselves, not their
// targets) to `account`.
void hand_over(const std::string& root, Account account) {
    namespace fs = std::filesystem;
    if (::lchown(root.c_str(), account.uid, account.gid) != 0) throw std::runtime_error(os_error("lchown"));
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (::lchown(entry.path().c_str(), account.uid, account.gid) != 0) throw std::runtime_error(os_error("lchown"));
    }
}

// In the child: drops to `account` (when root) and runs `body`.
std::string act(const std::string& root, const std::function<std::string()>& body, bool as_root, Account account) {
    if (as_root) {
        if (::setgroups(0, nullptr) != 0) return os_error("setgroups");
        if (::setgid(account.gid) != 0) return os_error("setgid");
        if (::setuid(account.uid) != 0) return os_error("setuid");
        if (::geteuid() == 0) return "still root after setuid";
    }
    // Otherwise a missing permission on the way in would pass for the refusal under test.
    if (::access(root.c_str(), R_OK | W_OK | X_OK) != 0) return os_error(("cannot use " + root).c_str());
    try {
        return body();
    } catch (const std::exception& e) {
        return std::string("uncaught error: ") + e.what();
    } catch (...) {
        return "uncaught non-standard exception";
    }
}

// Whether `account` may run the file at `path`, asked by a child that has
// become that account.
bool can_run(const std::string& path, Account account) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(os_error("fork"));
    if (pid == 0) {
        const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(account.gid) == 0 && ::setuid(account.uid) == 0;
        ::_exit(dropped && ::access(path.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The folders of the copies, removed when the test program ends (a forked
// child leaves through _exit and removes nothing).
struct Copies {
    std::map<std::string, std::string> by_program;
    std::vector<std::string> folders;
    ~Copies() {
        std::error_code ignored;
        for (const auto& f : folders) std::filesystem::remove_all(f, ignored);
    }
};

void write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t k = ::write(fd, text.data() + done, text.size() - done);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return;
        done += static_cast<size_t>(k);
    }
}

}  // namespace

std::string unprivileged_program(const std::string& program) {
    namespace fs = std::filesystem;
    if (::geteuid() != 0) return program;
    const Account account = nobody();
    if (can_run(program, account)) return program;
    static std::mutex mutex;
    static Copies copies;
    std::lock_guard lock(mutex);
    if (auto it = copies.by_program.find(program); it != copies.by_program.end()) return it->second;
    std::string folder = (fs::temp_directory_path() / "lorewick-unprivileged-XXXXXX").string();
    if (!::mkdtemp(folder.data())) throw std::runtime_error(os_error("mkdtemp"));
    copies.folders.push_back(folder);
    const std::string copy = (fs::path(folder) / fs::path(program).filename()).string();
    fs::copy_file(program, copy);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    if (!can_run(copy, account))
        throw std::runtime_error("the user nobody may run neither " + program + " nor its copy " + copy +
                                 " (is a folder above it closed to other users?)");
    copies.by_program[program] = copy;
    return copy;
}

namespace {

// Runs `child` in a forked child and returns what it returned, or a
// description of how the child ended abnormally.
std::string in_child(const std::function<std::string()>& child) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error(os_error("pipe"));
    std::fflush(nullptr);  // nothing buffered gets written twice
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error(os_error("fork"));
    }
    if (pid == 0) {
        ::close(fds[0]);
        write_all(fds[1], child());
        ::_exit(0);  // no exit handlers: they belong to the parent's test run
    }
    ::close(fds[1]);
    std::string outcome;
    char buf[4096];
    for (;;) {
        ssize_t k = ::read(fds[0], buf, sizeof buf);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        outcome.append(buf, static_cast<size_t>(k));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "the child ended abnormally (status " + std::to_string(status) + ")" +
               (outcome.empty() ? "" : ": " + outcome);
    }
    return outcome;
}

bool write_proc_file(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

constexpr const char* kNoNamespace = "\x01";

// In the child: a mount namespace of its own (in a user namespace of its
// own when not root), where a new tmpfs mounted with `options` lies over
// /tmp. The folders of /tmp that `kept` lie in are bound at their paths
// again, from the old /tmp held as the working folder. Empty, or
// kNoNamespace and why.
std::string enter_new_tmp(const std::vector<std::string>& kept, const std::string& options) {
    const auto none = [](const char* what) { return kNoNamespace + os_error(what); };
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNS) != 0) return none("unshare");
    } else {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return none("unshare");
        if (!write_proc_file("/proc/self/setgroups", "deny") ||
            !write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return none("user namespace map");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return none("mount --make-rprivate /");
    if (::chdir("/tmp") != 0) return os_error("chdir /tmp");
    if (::mount("new-tmp", "/tmp", "tmpfs", 0, options.c_str()) != 0) return none("mount tmpfs on /tmp");
    std::set<std::string> bound;
    for (const auto& path : kept) {
        if (!path.starts_with("/tmp/")) continue;
        const std::string name = path.substr(5, path.find('/', 5) - 5);
        if (name.empty() || !bound.insert(name).second) continue;
        const std::string at = "/tmp/" + name;
        if (::mkdir(at.c_str(), 0700) != 0) return os_error(("mkdir " + at).c_str());
        // `name` is taken in the working folder: the old /tmp.
        if (::mount(name.c_str(), at.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return os_error(("mount --bind " + at).c_str());
    }
    if (::chdir("/") != 0) return os_error("chdir /");
    return "";
}

}  // namespace

std::string run_unprivileged(const std::string& root, const std::function<std::string()>& body) {
    const bool as_root = ::geteuid() == 0;
    const Account account = nobody();
    if (as_root) hand_over(root, account);
    return in_child([&] { return act(root, body, as_root, account); });
}

namespace {

std::optional<std::string> run_with_new_tmp(const std::vector<std::string>& kept, const std::string& options,
                                            const std::function<std::string()>& body) {
    const std::string outcome = in_child([&]() -> std::string {
        if (std::string failed = enter_new_tmp(kept, options); !failed.empty()) return failed;
        try {
            return body();
        } catch (const std::exception& e) {
            return std::string("uncaught error: ") + e.what();
        }
    });
    if (outcome.starts_with(kNoNamespace)) return std::nullopt;
    return outcome;
}

}  // namespace

std::optional<std::string> run_with_refused_tmp(const std::vector<std::string>& kept,
                                                const std::function<std::string()>& body) {
    return run_with_new_tmp(kept, "mode=0777", body);
}

std::optional<std::string> run_with_small_tmp(const std::vector<std::string>& kept, size_t bytes,
                                              const std::function<std::string()>& body) {
    return run_with_new_tmp(kept, "mode=1777,size=" + std::to_string(bytes), body);
}

}  // namespace test_support
