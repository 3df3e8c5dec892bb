/*
 * Starts agent programs with posix_spawn and feeds their standard input from an anonymous file or
 * from /dev/null. It reads both output pipes in one poll loop until both close, hands complete
 * stdout lines to a callback and keeps a bounded tail of stderr. Each started child is recorded in
 * a fixed table of atomic slots; Child::run and Child::stop free the slot when they reap the
 * child, and an atexit hook installed on the first start terminates whatever is still recorded. An
 * atomic flag set by request_interrupt is checked on every poll round; once set, the run stops its
 * child and throws KeyboardInterrupt. The environment helpers and error_text prepare what goes
 * into a child and what comes out of it.
 */
#include "kro/providers/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/env_paths.hpp"
#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/paths.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"

extern char** environ;

namespace kro::providers::child_process {

namespace {

// Stderr is cut back to this many bytes only once it grows past twice this size, so the erase runs
// rarely: at 131073 bytes it drops to the last 65536.
constexpr std::size_t STDERR_KEEP = 64 * 1024;

// Set by request_interrupt and read by every Child::run. Only clear_interrupt resets it, so one
// request also stops every later run.
std::atomic<bool> g_interrupt{false};

// A fixed table of trivially destructible slots, so that the exit hook
// needs no allocation and a reader still running at exit never touches
// freed memory. Each slot keeps the child's pidfd beside its id: a child
// reaped by its reader just before the hook runs may have its id reused by
// another process, but its pidfd still names the old child, which has gone.
constexpr std::size_t MAX_LIVE = 256;
// A pid of 0 marks a free slot, -1 a slot still being filled and a positive value a recorded
// child.
struct LiveSlot {
    std::atomic<pid_t> pid{0};
    std::atomic<int> pidfd{-1};
};
std::array<LiveSlot, MAX_LIVE> g_live{};

// Gives -1 when the system call is not available at build time or fails; signal_child then falls
// back to kill by id.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec already
#else
    (void)pid;
    return -1;
#endif
}

void signal_child(pid_t pid, int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
    if (pidfd >= 0) {
        ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
        return;
    }
#endif
    ::kill(pid, sig);
}

// Runs at exit. It first sends TERM to every recorded child so they all wind down together, then
// waits for each one. All children share one STOP_GRACE deadline, and any child still running when
// it passes is sent KILL and reaped.
void stop_live_children_at_exit() {
    bool any = false;
    for (auto& slot : g_live) {
        pid_t pid = slot.pid.load();
        if (pid > 0) {
            signal_child(pid, slot.pidfd.load(), SIGTERM);
            any = true;
        }
    }
    if (!any) return;
    auto deadline = std::chrono::steady_clock::now() + STOP_GRACE;
    for (auto& slot : g_live) {
        pid_t pid = slot.pid.load();
        if (pid <= 0) continue;
        int status = 0;
        // waitpid sees only our own children: a reused id answers ECHILD.
        while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) ::usleep(20000);
        // A result of 0 means the child is still running. A child already reaped in the loop above
        // now answers -1, so it is not killed.
        if (::waitpid(pid, &status, WNOHANG) == 0) {
            signal_child(pid, slot.pidfd.load(), SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
}

// A slot is claimed by swapping 0 for -1, so two threads never take the same one. The pidfd is
// stored before the positive pid, so anyone who sees the pid also sees its descriptor. When all
// MAX_LIVE slots are taken, the child is not recorded.
void register_live(pid_t pid, int pidfd) {
    for (auto& slot : g_live) {
        pid_t expected = 0;
        if (slot.pid.compare_exchange_strong(expected, -1)) {  // claimed, not yet visible
            slot.pidfd.store(pidfd);
            slot.pid.store(pid);
            return;
        }
    }
}

// Registered once per process, however many children start.
void install_exit_hook() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(stop_live_children_at_exit); });
}

// A normal exit gives its exit code and a signal gives its negated number, so SIGKILL gives -9;
// any other status gives -1.
int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

// The '=' must follow the name directly, so "PATH" does not match "PATHS=x". The first matching
// entry wins.
std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& e : env)
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
            return e.substr(name.size() + 1);
    return std::nullopt;
}

// Ties init and destroy of the file actions to scope, so every early throw in start releases them.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { ::posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions); }
};

// The text as an anonymous file, read from its start: it lives exactly as
// long as a descriptor names it, so nothing is left behind on any path.
int input_file(const std::string& text) {
    // MFD_CLOEXEC keeps this descriptor out of other children. The dup2 onto standard input in
    // start gives this child its own copy, which does not carry that flag.
    int fd = static_cast<int>(::memfd_create("kro-input", MFD_CLOEXEC));
    if (fd < 0) common::raise_os_error(errno, "memfd_create");
    std::string_view rest = text;
    // Writes in a loop because write may take only part of the text. EINTR retries; any other
    // error closes the file before raising.
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            common::raise_os_error(e, "write");
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Rewinds so the child reads from the first byte instead of the end, where writing left the
    // offset.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        int e = errno;
        ::close(fd);
        common::raise_os_error(e, "lseek");
    }
    return fd;
}

// Closes the input file when start returns or throws. The child keeps its duplicated standard
// input, so closing this copy does not cut it off.
struct FdGuard {
    int fd = -1;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Checks argument sizes, the program lookup and the working directory before any descriptor is
// created, so these failures leave nothing open.
std::unique_ptr<Child> Child::start(const LaunchSpec& spec) {
    if (spec.argv.empty()) throw common::ValueError("empty command line");
    // An argument of 131072 bytes is one byte over MAX_ARGUMENT_BYTES and is refused with its
    // index and size.
    for (std::size_t i = 0; i < spec.argv.size(); ++i)
        if (spec.argv[i].size() > MAX_ARGUMENT_BYTES)
            throw common::ValueError("argument " + std::to_string(i) + " of " +
                                     common::repr(common::paths::basename(spec.argv[0])) + " is " +
                                     std::to_string(spec.argv[i].size()) + " bytes; the system passes at most " +
                                     std::to_string(MAX_ARGUMENT_BYTES) + " bytes in one argument");
    std::string program = spec.argv[0];
    // Only a name without a slash is searched for. A path goes to posix_spawn as given, and an
    // absent one fails there with FileNotFoundError.
    if (program.find('/') == std::string::npos) {
        // Looked up on the child's own search path, as the child would.
        auto path = env_value(spec.env, "PATH");
        auto found = common::env_paths::which(program, path ? path : std::optional<std::string>(""));
        if (!found) throw common::FileNotFoundError("No such file or directory: " + common::repr(program));
        program = *found;
    }
    // Checked here so a missing folder is reported by name rather than as a generic spawn failure.
    if (spec.cwd && ::access(spec.cwd->c_str(), F_OK) != 0)
        throw common::FileNotFoundError("No such file or directory: " + common::repr(*spec.cwd));

    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps these pipe ends out of the child; the dup2 actions below give it copies on
    // descriptors 1 and 2.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) common::raise_os_error(errno, "pipe");
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        common::raise_os_error(e, "pipe");
    }
    // Used on every failure between creating the pipes and posix_spawn returning.
    auto close_all = [&] {
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    };

    FdGuard input;
    // A descriptor from the caller takes precedence over input text; with neither, standard input
    // is /dev/null.
    if (spec.stdin_fd < 0 && spec.input) {
        try {
            input.fd = input_file(*spec.input);
        } catch (...) {
            close_all();
            throw;
        }
    }
    const int stdin_fd = spec.stdin_fd >= 0 ? spec.stdin_fd : input.fd;

    SpawnActions fa;
    if (stdin_fd >= 0)
        ::posix_spawn_file_actions_adddup2(&fa.actions, stdin_fd, 0);
    else
        ::posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&fa.actions, out_pipe[1], 1);
    ::posix_spawn_file_actions_adddup2(&fa.actions, err_pipe[1], 2);
    if (spec.cwd) ::posix_spawn_file_actions_addchdir_np(&fa.actions, spec.cwd->c_str());
    // Whatever the rest of the process opened without close-on-exec stays
    // out of the child.
    ::posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);

    // Copied so the char pointers taken below point into strings that stay alive through
    // posix_spawn. The vectors must not be modified after the pointers are taken.
    std::vector<std::string> argv = spec.argv;
    std::vector<std::string> env = spec.env;
    // Programs that trust $PWD over getcwd() (opencode does) must see the
    // folder they run in, not ours.
    if (spec.cwd) env = with(std::move(env), "PWD", *spec.cwd);
    std::vector<char*> c_argv, c_env;
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    for (auto& e : env) c_env.push_back(e.data());
    c_env.push_back(nullptr);

    // Installed before the spawn, so no child is ever recorded without the hook in place.
    install_exit_hook();
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &fa.actions, nullptr, c_argv.data(), c_env.data());
    if (rc != 0) {
        close_all();
        if (rc == ENOENT) throw common::FileNotFoundError("No such file or directory: " + common::repr(program));
        common::raise_os_error(rc, program);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent's write ends were closed just above, so reads reach end-of-file once the child
    // and anything that inherited its output close theirs.
    std::unique_ptr<Child> child(new Child());
    child->pid_ = pid;
    child->out_fd_ = out_pipe[0];
    child->err_fd_ = err_pipe[0];
    // Where no pidfd is available this is -1, and the slot falls back to kill by id.
    child->pidfd_ = open_pidfd(pid);
    register_live(pid, child->pidfd_);
    return child;
}

Child::~Child() {
    stop();
    close_pipes();
    // Only now: the slot that named this descriptor is gone.
    if (pidfd_ >= 0) ::close(pidfd_);
}

void Child::close_pipes() {
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
    out_fd_ = err_fd_ = -1;
}

void Child::stop() {
    // A pid_ of 0 or less covers a Child that never started.
    if (reaped_ || pid_ <= 0) return;
    int status = 0;
    // A child that has already exited is reaped here without being signalled.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) {
        ::kill(pid_, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + STOP_GRACE;
        // Checks every 10 ms until the child is gone or STOP_GRACE has passed.
        while ((r = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            ::usleep(10000);
        if (r == 0) {
            ::kill(pid_, SIGKILL);
            // A blocking wait after KILL, retried on EINTR, so the child never stays a zombie.
            while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
            }
        }
    }
    reaped_ = true;
    status_ = status;
    // Freeing the slot after reaping keeps the exit hook from signalling this id again.
    unregister_process(pid_);
}

int Child::run(const std::function<void(std::string_view)>& on_line,
               std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::string pending;
    // Hands each complete line in pending to on_line, dropping a trailing carriage return, and
    // keeps the unfinished rest. At the end the rest goes out as a last line. For "a\r\nb\nc" this
    // delivers "a" and "b" at once, then "c" at the end.
    auto deliver = [&](bool at_end) {
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string_view line(pending.data() + start, nl - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            on_line(line);
        }
        pending.erase(0, start);
        if (at_end && !pending.empty()) {
            std::string last = std::move(pending);
            pending.clear();
            on_line(last);
        }
    };
    try {
        char buf[65536];
        // Loops until both pipes reach end-of-file; each closed pipe is set to -1 and leaves the
        // poll set.
        while (out_fd_ >= 0 || err_fd_ >= 0) {
            // A signal that a watching program recorded stops the child too.
            if (g_interrupt.load() || common::interrupt::pending()) throw common::KeyboardInterrupt();
            // Waking at least every 200 ms lets the interrupt flag be seen even while the child is
            // silent. With a deadline the wait shrinks to what remains, so 50 ms left gives a 50
            // ms poll.
            int wait_ms = 200;
            if (deadline) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                                  std::chrono::steady_clock::now());
                if (left.count() <= 0) throw common::TimeoutError("the agent program did not finish in time");
                wait_ms = static_cast<int>(std::min<long long>(left.count(), wait_ms));
            }
            pollfd fds[2];
            nfds_t n = 0;
            int* which[2];
            if (out_fd_ >= 0) { fds[n] = {out_fd_, POLLIN, 0}; which[n++] = &out_fd_; }
            if (err_fd_ >= 0) { fds[n] = {err_fd_, POLLIN, 0}; which[n++] = &err_fd_; }
            int r = ::poll(fds, n, wait_ms);
            if (r < 0) {
                if (errno == EINTR) continue;
                common::raise_os_error(errno, "poll");
            }
            for (nfds_t i = 0; i < n; ++i) {
                // POLLHUP and POLLERR also lead to a read. That read returns 0 or an error, and
                // the pipe is then closed.
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t got = ::read(*which[i], buf, sizeof buf);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) {
                    ::close(*which[i]);
                    *which[i] = -1;
                    continue;
                }
                if (which[i] == &out_fd_) {
                    out_.append(buf, static_cast<std::size_t>(got));
                    pending.append(buf, static_cast<std::size_t>(got));
                    deliver(false);
                } else {
                    err_.append(buf, static_cast<std::size_t>(got));
                    if (err_.size() > 2 * STDERR_KEEP) err_.erase(0, err_.size() - STDERR_KEEP);
                }
            }
        }
        deliver(true);
    } catch (...) {
        stop();
        throw;
    }
    // Both streams closed: the child has gone or is about to.
    int status = 0;
    pid_t r;
    // Blocking reap, retried on EINTR.
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = status;
    unregister_process(pid_);
    // The final trim keeps exactly the last STDERR_KEEP bytes, whatever the loop left.
    if (err_.size() > STDERR_KEEP) err_.erase(0, err_.size() - STDERR_KEEP);
    // A signal that came after the last look (it often ends the child too,
    // which shares our process group) stops the call all the same: what the
    // child said or how it ended is no answer.
    if (g_interrupt.load() || common::interrupt::pending()) throw common::KeyboardInterrupt();
    return exit_code_of(status);
}

// Holds the shared environment mutex, so a change made under that same mutex cannot alter environ
// while it is being copied.
std::vector<std::string> current_environment() {
    std::vector<std::string> env;
    std::lock_guard hold(common::env_paths::environment_mutex());
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
}

// An entry without '=' is compared as a whole name.
std::vector<std::string> without(std::vector<std::string> env, const std::vector<std::string>& names) {
    std::erase_if(env, [&](const std::string& e) {
        auto eq = e.find('=');
        std::string_view name(e.data(), eq == std::string::npos ? e.size() : eq);
        return std::find(names.begin(), names.end(), name) != names.end();
    });
    return env;
}

// The new entry always goes last, even when it replaces one found earlier in the list.
std::vector<std::string> with(std::vector<std::string> env, std::string_view name, std::string_view value) {
    env = without(std::move(env), {std::string(name)});
    env.push_back(std::string(name) + "=" + std::string(value));
    return env;
}

// Masks, in this order, the listed credential values found in env, then the value of every
// KRO_MCP_ entry, then key-like tokens, and only then cuts the length. Values shorter than 6 bytes
// are never masked.
std::string error_text(std::string_view text, const std::vector<std::string>& env, std::size_t max_chars) {
    std::string out = common::sanitize_utf8(text);
    static const std::vector<std::string> secret_vars = {
        "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "OPENAI_API_KEY", "CODEX_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN"};
    for (const auto& name : secret_vars) {
        auto v = env_value(env, name);
        if (v && v->size() >= 6) out = common::replace_all(out, *v, "***");
    }
    // The headers (tokens) of the run's MCP servers.
    for (const auto& e : env) {
        if (e.rfind("KRO_MCP_", 0) != 0) continue;
        auto eq = e.find('=');
        if (eq != std::string::npos && e.size() - eq - 1 >= 6) out = common::replace_all(out, e.substr(eq + 1), "***");
    }
    // An sk- key keeps its first three characters after the prefix, so "sk-abcdefgh" becomes
    // "sk-abc***". A bearer token keeps its keyword and spacing, so "Bearer abcdefgh12" becomes
    // "Bearer ***".
    static const common::Regex key_like(R"((sk-[A-Za-z0-9_\-]{3})[A-Za-z0-9_\-]{4,}|((?i:bearer)\s+)[A-Za-z0-9._\-]{8,})");
    out = key_like.sub(out, [](const common::Match& m) {
        return m.matched(1) ? m.str(1) + "***" : m.str(2) + "***";
    });
    out = common::strip(out);
    std::size_t n = common::cp_len(out);
    // With 1005 code points and max_chars 1000, the slice starts at code point 6. The ellipsis
    // plus the last 999 code points then make exactly 1000.
    if (n > max_chars) out = "…" + common::cp_slice(out, n - max_chars + 1);
    return out;
}

void request_interrupt() { g_interrupt.store(true); }

void clear_interrupt() { g_interrupt.store(false); }

bool interrupt_requested() { return g_interrupt.load(); }

// Ids recorded this way carry no pidfd, so the exit hook signals them by id.
void register_process(pid_t pid) { register_live(pid, -1); }

void unregister_process(pid_t pid) {
    for (auto& slot : g_live) {
        // The pidfd stays in the slot: a hook that read the id just before
        // sees a child that has gone, never whatever reuses the id.
        pid_t expected = pid;
        // Only the first slot holding this id is freed; an id that was never recorded is ignored.
        if (slot.pid.compare_exchange_strong(expected, 0)) return;
    }
}

// Skips free slots and slots still being filled.
std::vector<pid_t> live_processes() {
    std::vector<pid_t> out;
    for (auto& slot : g_live)
        if (pid_t p = slot.pid.load(); p > 0) out.push_back(p);
    return out;
}

}  // namespace kro::providers::child_process
