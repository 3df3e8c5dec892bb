#include "kro/pty.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <exception>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/text.hpp"

extern char** environ;

namespace kro::pty {

namespace detail {

void TailBuffer::push(const char* data, std::size_t n) {
    if (n == 0) return;
    if (limit_ == 0) {
        all_.append(data, n);
        return;
    }
    if (ring_.size() < limit_) {
        // Still filling: grow as output comes, never beyond the limit.
        const std::size_t room = limit_ - ring_.size();
        const std::size_t take = std::min(n, room);
        const std::size_t want = ring_.size() + take;
        if (want > ring_.capacity()) ring_.reserve(std::min(limit_, std::max(want, 2 * ring_.capacity())));
        ring_.insert(ring_.end(), data, data + take);
        filled_ = ring_.size();
        head_ = filled_ % limit_;
        data += take;
        n -= take;
        if (n == 0) return;
    }
    if (n >= limit_) {
        std::memcpy(ring_.data(), data + (n - limit_), limit_);
        head_ = 0;
        return;
    }
    const std::size_t first = std::min(n, limit_ - head_);
    std::memcpy(ring_.data() + head_, data, first);
    std::memcpy(ring_.data(), data + first, n - first);
    head_ = (head_ + n) % limit_;
}

std::string TailBuffer::str() const {
    if (limit_ == 0) return all_;
    if (filled_ == 0) return {};
    if (filled_ < limit_) return std::string(ring_.data(), filled_);
    std::string out;
    out.reserve(limit_);
    out.append(ring_.data() + head_, limit_ - head_);
    out.append(ring_.data(), head_);
    return out;
}

}  // namespace detail

namespace {

constexpr int kStdin = 0;
constexpr int kStdout = 1;
constexpr int kPollMs = 100;
constexpr std::size_t kChunk = 4096;
// Typed input the program has not taken yet; reading pauses beyond this.
constexpr std::size_t kInputBacklog = 64 * 1024;
constexpr auto kTermGrace = std::chrono::seconds(3);

// What the window-change handler reads: plain lock-free values only.
std::atomic<int> g_master{-1};
std::atomic<int> g_pidfd{-1};
std::atomic<pid_t> g_pid{0};
std::atomic<bool> g_running{false};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free);

// A signal arrived that ends the call once the terminal is handed back.
using common::interrupt::Interrupted;

struct BridgeSlot {
    BridgeSlot() {
        if (g_running.exchange(true))
            throw common::RuntimeError("a terminal bridge is already running in this process");
    }
    ~BridgeSlot() { g_running.store(false); }
    BridgeSlot(const BridgeSlot&) = delete;
    BridgeSlot& operator=(const BridgeSlot&) = delete;
};

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

int send_signal(int pidfd, pid_t pid, int sig) {
    if (pidfd >= 0) return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
    return ::kill(pid, sig);
}

// --- the child ---------------------------------------------------------------

// Everything the child needs, built before the fork: after it the child
// may only make async-signal-safe calls (the caller may have threads).
struct ExecPlan {
    std::vector<std::string> argv_text;
    std::vector<std::string> env_text;
    std::vector<std::string> candidates;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string cwd;
    std::string prefix;     // "kro: cannot run NAME: "
    std::string cd_prefix;  // "kro: cannot run NAME: cannot change to DIR: "
};

void check_text(const std::string& s, const char* what) {
    if (s.find('\0') != std::string::npos) throw common::ValueError(std::string(what) + " holds a NUL byte");
}

ExecPlan make_plan(const std::vector<std::string>& cmd,
                   const std::optional<common::OrderedMap<std::string, std::string>>& env,
                   const std::optional<std::string>& cwd) {
    if (cmd.empty()) throw common::ValueError("cmd must name a program");
    for (const auto& a : cmd) check_text(a, "an argument of cmd");
    ExecPlan plan;
    plan.argv_text = cmd;
    for (char** e = environ; e && *e; ++e) plan.env_text.emplace_back(*e);
    if (env) {
        for (const auto& [name, value] : *env) {
            if (name.empty() || name.find('=') != std::string::npos)
                throw common::ValueError("illegal environment variable name: " + common::repr(name));
            check_text(name, "an environment variable name");
            check_text(value, "an environment variable value");
            const std::string prefix = name + "=";
            auto it = std::find_if(plan.env_text.begin(), plan.env_text.end(),
                                   [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
            if (it != plan.env_text.end())
                *it = prefix + value;
            else
                plan.env_text.push_back(prefix + value);
        }
    }
    if (cwd) {
        check_text(*cwd, "cwd");
        plan.cwd = *cwd;
    }
    const std::string& name = cmd.front();
    if (name.find('/') != std::string::npos) {
        plan.candidates.push_back(name);
    } else {
        // Looked up on the PATH the child will have.
        std::string path = "/bin:/usr/bin";
        for (const auto& e : plan.env_text)
            if (e.compare(0, 5, "PATH=") == 0) path = e.substr(5);
        std::size_t start = 0;
        while (true) {
            const std::size_t colon = path.find(':', start);
            const std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            plan.candidates.push_back(dir.empty() ? name : dir + "/" + name);
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    plan.prefix = "kro: cannot run " + name + ": ";
    plan.cd_prefix = plan.prefix + "cannot change to " + plan.cwd + ": ";
    for (auto& a : plan.argv_text) plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);
    for (auto& e : plan.env_text) plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);
    return plan;
}

void child_write(const char* s) {
    std::size_t n = std::strlen(s);
    while (n > 0) {
        const ssize_t w = ::write(kStdout, s, n);
        if (w <= 0) return;
        s += w;
        n -= static_cast<std::size_t>(w);
    }
}

[[noreturn]] void child_fail(const std::string& prefix, int err, int status) {
    child_write(prefix.c_str());
    const char* reason = ::strerrordesc_np(err);
    child_write(reason ? reason : "unknown error");
    child_write("\n");
    ::_exit(status);
}

[[noreturn]] void run_child(const ExecPlan& plan, int master, int slave) {
    // Only async-signal-safe calls from here on.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    ::close(master);
    if (::setsid() < 0) ::_exit(126);
    if (::ioctl(slave, TIOCSCTTY, 0) < 0) ::_exit(126);
    for (int fd = 0; fd <= 2; ++fd)
        if (::dup2(slave, fd) < 0) ::_exit(126);
    if (slave > 2) ::close(slave);
    // Nothing of the caller's beyond the terminal.
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) child_fail(plan.cd_prefix, errno, 126);
    int saved = 0;
    int last = ENOENT;
    for (const auto& cand : plan.candidates) {
        ::execve(cand.c_str(), plan.argv.data(), plan.envp.data());
        last = errno;
        if (last != ENOENT && last != ENOTDIR && saved == 0) saved = last;
    }
    const int err = saved != 0 ? saved : last;
    child_fail(plan.prefix, err, err == ENOENT || err == ENOTDIR ? 127 : 126);
}

// --- the parent --------------------------------------------------------------

void write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w > 0) {
            data += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, kPollMs);
            if (common::interrupt::pending()) throw Interrupted{};
            continue;
        }
        common::raise_os_error(w < 0 ? errno : EIO, "");
    }
}

struct Child {
    pid_t pid = -1;
    int pidfd = -1;
    bool ended_ = false;
    bool reaped = false;
    int status = 0;

    // Whether the child has ended. It is left unreaped: as long as it is a
    // zombie its number stays taken, so its process group (which it leads,
    // see run_child) can be signalled without reaching a stranger.
    bool ended() {
        if (reaped || ended_) return true;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            ended_ = true;
        return ended_;
    }
    void reap() {
        if (reaped) return;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
        // Nothing may signal this id any more: it can be reused.
        g_pid.store(0);
        g_pidfd.store(-1);
    }
    void signal(int sig) const {
        if (!reaped) send_signal(pidfd, pid, sig);
    }
    // The whole process group the child leads: whatever it started and left
    // behind goes with it. Before the child's setsid the group does not
    // exist yet, and only the child itself is there to signal.
    void signal_group(int sig) const {
        if (reaped) return;
        if (::kill(-pid, sig) != 0) signal(sig);
    }
    // Whether a process other than the child itself is still in its group.
    bool group_has_others() const {
        DIR* proc = ::opendir("/proc");
        if (!proc) return false;
        bool found = false;
        char path[300];
        char buf[512];
        while (dirent* e = ::readdir(proc)) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
            const long other = std::strtol(e->d_name, nullptr, 10);
            if (other == pid) continue;
            std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            const ssize_t n = ::read(fd, buf, sizeof buf - 1);
            ::close(fd);
            if (n <= 0) continue;
            buf[n] = '\0';
            // "pid (name) state ppid pgrp ...": the name may hold anything,
            // so the fields are counted from its last ')'.
            const char* close = std::strrchr(buf, ')');
            char state = 0;
            long ppid = 0, pgrp = 0;
            if (!close || std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
            if (pgrp == pid && state != 'Z' && state != 'X') {
                found = true;
                break;
            }
        }
        ::closedir(proc);
        return found;
    }
    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); }
};

// Why copying stopped.
enum class End { output, program, input };

class Bridge {
public:
    Bridge(int master, Child& child, std::size_t cap_limit) : master_(master), child_(child), captured_(cap_limit) {}

    // Copies both ways until the program's output ends, the program itself
    // ends (something it started may still hold the terminal open) or the
    // user's input ends.
    End copy() {
        char buf[kChunk];
        for (;;) {
            if (common::interrupt::pending()) throw Interrupted{};
            if (child_.ended()) {
                relay_ready(true);
                return End::program;
            }
            pollfd fds[3] = {{master_, static_cast<short>(POLLIN | (pending_input() ? POLLOUT : 0)), 0},
                             {input_.size() - input_pos_ < kInputBacklog ? kStdin : -1, POLLIN, 0},
                             {child_.pidfd, POLLIN, 0}};
            const int r = ::poll(fds, 3, kPollMs);
            if (r < 0) {
                if (errno == EINTR) continue;
                common::raise_os_error(errno, "");
            }
            if (r == 0) continue;
            if (fds[0].revents & POLLNVAL) common::raise_os_error(EBADF, "");
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::read(master_, buf, sizeof buf);
                if (n > 0) {
                    relay(buf, static_cast<std::size_t>(n));
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    // The program's side is closed: the usual end.
                    output_open_ = false;
                    return End::output;
                }
            }
            if ((fds[0].revents & POLLOUT) && pending_input()) feed();
            if (fds[1].revents & POLLNVAL) common::raise_os_error(EBADF, "<stdin>");
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::read(kStdin, buf, sizeof buf);
                if (n == 0) return End::input;
                if (n < 0) {
                    if (errno == EAGAIN || errno == EINTR) continue;
                    common::raise_os_error(errno, "<stdin>");
                }
                input_.append(buf, static_cast<std::size_t>(n));
                feed();
            }
        }
    }

    // Waits for the child's end, at most until `deadline` when given,
    // reading (and relaying, when `relay_output`) what it still prints.
    bool wait(std::optional<std::chrono::steady_clock::time_point> deadline, bool watch_interrupts,
              bool relay_output) {
        char buf[kChunk];
        for (;;) {
            if (child_.ended()) return true;
            if (watch_interrupts && common::interrupt::pending()) throw Interrupted{};
            int timeout = child_.pidfd >= 0 ? kPollMs : 20;
            if (deadline) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    *deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return false;
                timeout = static_cast<int>(std::min<long long>(timeout, left.count() + 1));
            }
            pollfd fds[2] = {{child_.pidfd, POLLIN, 0}, {output_open_ ? master_ : -1, POLLIN, 0}};
            const int r = ::poll(fds, 2, timeout);
            if (r < 0 && errno != EINTR) common::raise_os_error(errno, "");
            if (r > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) read_once(buf, relay_output);
        }
    }

    // SIGTERM to the program's process group, then SIGKILL when the child
    // is still there after the grace.
    void stop(bool watch_interrupts, bool relay_output) {
        child_.signal_group(SIGTERM);
        if (wait(std::chrono::steady_clock::now() + kTermGrace, watch_interrupts, relay_output)) return;
        child_.signal_group(SIGKILL);
        wait(std::nullopt, watch_interrupts, relay_output);
    }

    // Once the child has ended: what it started and left in its process
    // group (a background job still holding the terminal, say) gets SIGTERM,
    // and SIGKILL after the grace, so nothing keeps the caller attached.
    void end_group(bool watch_interrupts, bool relay_output) {
        if (!child_.group_has_others()) return;
        child_.signal_group(SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + kTermGrace;
        char buf[kChunk];
        while (child_.group_has_others()) {
            if (watch_interrupts && common::interrupt::pending()) throw Interrupted{};
            if (std::chrono::steady_clock::now() >= deadline) {
                child_.signal_group(SIGKILL);
                break;
            }
            pollfd p{output_open_ ? master_ : -1, POLLIN, 0};
            const int r = ::poll(&p, 1, output_open_ ? 20 : 0);
            if (r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)))
                read_once(buf, relay_output);
            else if (r <= 0)
                ::usleep(20 * 1000);
        }
        relay_ready(relay_output);
    }

    std::string output() const { return common::sanitize_utf8(captured_.str()); }

private:
    bool pending_input() const { return input_pos_ < input_.size(); }

    void read_once(char* buf, bool relay_output) {
        const ssize_t n = ::read(master_, buf, kChunk);
        if (n > 0) {
            if (relay_output) relay(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            output_open_ = false;
        }
    }

    // Takes what the terminal holds right now, without waiting for more.
    void relay_ready(bool relay_output) {
        char buf[kChunk];
        for (int round = 0; output_open_ && round < 256; ++round) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
            read_once(buf, relay_output);
        }
    }

    void relay(const char* data, std::size_t n) {
        captured_.push(data, n);
        write_all(kStdout, data, n);
    }

    // Hands typed input to the program as far as it takes it now.
    void feed() {
        while (pending_input()) {
            const ssize_t w = ::write(master_, input_.data() + input_pos_, input_.size() - input_pos_);
            if (w > 0) {
                input_pos_ += static_cast<std::size_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno == EAGAIN) break;
            if (w < 0 && errno == EIO) {
                // The program's side is closed; its end shows on the read side.
                input_pos_ = input_.size();
                break;
            }
            common::raise_os_error(w < 0 ? errno : EIO, "");
        }
        if (input_pos_ == input_.size()) {
            input_.clear();
            input_pos_ = 0;
        } else if (input_pos_ > kInputBacklog) {
            input_.erase(0, input_pos_);
            input_pos_ = 0;
        }
    }

    int master_;
    Child& child_;
    detail::TailBuffer captured_;
    std::string input_;
    std::size_t input_pos_ = 0;
    bool output_open_ = true;
};

// Runs `on_exit`; its error replaces the one already leaving.
void run_on_exit(const std::function<void()>& on_exit, std::exception_ptr& error) {
    if (!on_exit) return;
    try {
        on_exit();
    } catch (...) {
        error = std::current_exception();
    }
}

}  // namespace

namespace detail {

void copy_winsize(int master_fd) {
    struct winsize ws {};
    if (::ioctl(kStdout, TIOCGWINSZ, &ws) != 0) common::raise_os_error(errno, "<stdout>");
    if (::ioctl(master_fd, TIOCSWINSZ, &ws) != 0) common::raise_os_error(errno, "");
}

void on_winch(int /*signum*/) {
    const int saved = errno;
    const int master = g_master.load();
    if (master >= 0) {
        struct winsize ws {};
        if (::ioctl(kStdout, TIOCGWINSZ, &ws) == 0) ::ioctl(master, TIOCSWINSZ, &ws);
    }
    const int pidfd = g_pidfd.load();
    const pid_t pid = g_pid.load();
    if (pidfd >= 0 || pid > 0) send_signal(pidfd, pid, SIGWINCH);
    errno = saved;
}

}  // namespace detail

models::InteractiveResult drive_interactive_pty(const std::vector<std::string>& cmd,
                                                const std::optional<common::OrderedMap<std::string, std::string>>& env,
                                                const std::optional<std::string>& cwd, std::int64_t capture_bytes,
                                                const std::function<void()>& on_exit) {
    const ExecPlan plan = make_plan(cmd, env, cwd);
    BridgeSlot slot;
    const std::size_t cap_limit = capture_bytes > 0 ? static_cast<std::size_t>(capture_bytes) : 0;

    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) common::raise_os_error(errno, "");
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    struct termios old_attrs {};
    try {
        detail::copy_winsize(master);
    } catch (...) {
        close_fd(master);
        close_fd(slave);
        throw;
    }
    // Nothing starts for a caller whose input is no terminal.
    if (::tcgetattr(kStdin, &old_attrs) != 0) {
        const int err = errno;
        close_fd(master);
        close_fd(slave);
        std::exception_ptr error;
        try {
            common::raise_os_error(err, "<stdin>");
        } catch (...) {
            error = std::current_exception();
        }
        run_on_exit(on_exit, error);
        std::rethrow_exception(error);
    }

    common::interrupt::Watch watch;
    Child child;
    child.pid = ::fork();
    if (child.pid < 0) {
        const int err = errno;
        close_fd(master);
        close_fd(slave);
        common::raise_os_error(err, "");
    }
    if (child.pid == 0) run_child(plan, master, slave);
    close_fd(slave);
    child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
    if (child.pidfd >= 0) ::fcntl(child.pidfd, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    g_master.store(master);
    g_pidfd.store(child.pidfd);
    g_pid.store(child.pid);

    Bridge bridge(master, child, cap_limit);
    std::exception_ptr error;
    bool winch_set = false;
    bool raw_set = false;
    struct sigaction old_winch {};
    try {
        struct sigaction sa {};
        sa.sa_handler = detail::on_winch;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        if (::sigaction(SIGWINCH, &sa, &old_winch) != 0) common::raise_os_error(errno, "");
        winch_set = true;
        struct termios raw = old_attrs;
        ::cfmakeraw(&raw);
        if (::tcsetattr(kStdin, TCSAFLUSH, &raw) != 0) common::raise_os_error(errno, "<stdin>");
        raw_set = true;
        switch (bridge.copy()) {
            case End::output: bridge.wait(std::nullopt, true, true); break;
            case End::program: break;
            // The user's input has ended: the program cannot be driven any more.
            case End::input: bridge.stop(true, true); break;
        }
        bridge.end_group(true, true);
    } catch (...) {
        error = std::current_exception();
    }
    try {
        if (!child.ended()) bridge.stop(false, false);
        bridge.end_group(false, false);
    } catch (...) {
        if (!error) error = std::current_exception();
    }
    child.reap();

    g_master.store(-1);
    g_pidfd.store(-1);
    g_pid.store(0);
    if (raw_set && ::tcsetattr(kStdin, TCSAFLUSH, &old_attrs) != 0 && !error && errno != EIO) {
        try {
            common::raise_os_error(errno, "<stdin>");
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (winch_set) ::sigaction(SIGWINCH, &old_winch, nullptr);
    close_fd(master);
    if (child.pidfd >= 0) ::close(child.pidfd);
    run_on_exit(on_exit, error);

    // A hang-up ends the process once everything is handed back; an
    // interrupt leaves as its exception unless on_exit failed meanwhile.
    common::interrupt::finish(error);
    return models::InteractiveResult{child.exit_code(), bridge.output()};
}

}  // namespace kro::pty
