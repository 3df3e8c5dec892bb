/*
 * Drives a program on a pseudo-terminal for tests. The constructor opens a pty of the given size,
 * raw if asked, and forks a child that makes the slave its controlling terminal and its standard
 * streams; the parent keeps the master. Everything the program prints accumulates in screen_
 * through read_some, which type, wait_for, settle and wait_exit all call, and wait_for and
 * line_after search that text. The destructor kills and reaps a child that wait_exit did not reap.
 */
#include "tests/support/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "common/text.hpp"
#include "tests/support/time_limit.hpp"

extern char** environ;

namespace test_support {

namespace {

// Reports errno, so it must be called right after the call that failed.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

Terminal::Terminal(const std::vector<std::string>& argv_in, const TerminalOptions& options) {
    if (argv_in.empty()) throw std::invalid_argument("Terminal: empty argument vector");
    std::vector<std::string> argv = argv_in;
    std::vector<std::string> env;
    if (options.env) {
        env = *options.env;
    } else {
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
    }
    std::vector<char*> c_argv, c_env;
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    for (auto& e : env) c_env.push_back(e.data());
    c_env.push_back(nullptr);
    // An empty value means the child stays in the caller's directory.
    const std::string cwd = options.cwd.value_or("");

    int slave = -1;
    struct winsize ws {};
    ws.ws_row = options.rows;
    ws.ws_col = options.cols;
    // The size is set at creation, so the program sees these rows and columns from its first
    // query.
    if (::openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) fail("openpty");
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    // Set on the slave before the fork: no echo, no line editing and no newline translation.
    if (options.raw) {
        struct termios t {};
        ::tcgetattr(slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
    }
    // After the fork, the parent closes its copy of the slave. Once the child's side closes too,
    // the master reports hang-up, which wait_for checks.
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(slave);
        fail("fork");
    }
    // setsid must come first, because TIOCSCTTY only makes the slave the controlling terminal of a
    // session leader without one.
    if (pid_ == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        // A program on a new terminal starts with hang-ups at their default,
        // whatever the test runner ignores.
        ::signal(SIGHUP, SIG_DFL);
        for (int fd = 0; fd <= 2; ++fd) ::dup2(slave, fd);
        // The original descriptor is closed unless it is already 0 to 2. close_range then closes
        // everything from 3 up.
        if (slave > 2) ::close(slave);
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(c_argv[0], c_argv.data(), c_env.data());
        ::_exit(127);
    }
    ::close(slave);
}

// Without an earlier wait_exit, the child is killed and reaped here, so it does not outlive the
// object.
Terminal::~Terminal() {
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(master_);
}

void Terminal::type(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                // On EINTR or EAGAIN, output is read for up to 10 ms. This lets a program that is
                // blocked writing to a full terminal go on and take input again.
                read_some(std::chrono::milliseconds(10));
                continue;
            }
            fail("write to terminal");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Does at most one read. Returns 0 on timeout, error or end of file. Text goes to `sink` when one
// is given, otherwise to screen_.
std::size_t Terminal::read_some(std::chrono::milliseconds timeout, std::string* sink) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return 0;
    char buf[65536];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return 0;
    (sink ? *sink : screen_).append(buf, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
}

bool Terminal::wait_for(std::string_view needle, std::chrono::milliseconds timeout, std::size_t from) {
    const auto limit = time_limit(timeout);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto gave_up = [&](const char* why) {
        std::cerr << "terminal: gave up waiting for " << common::repr(std::string(needle)) << " " << why << "\n";
        return false;
    };
    for (;;) {
        // `from` skips earlier text. Passing the screen's length before an action matches only
        // what came after it.
        if (screen_.size() > from && screen_.find(needle, from) != std::string::npos) return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return gave_up(("after " + seconds_text(limit)).c_str());
        // Reads in slices of at most 50 ms, so the deadline is checked often.
        if (read_some(std::min(left, std::chrono::milliseconds(50))) == 0) {
            // The program's side may be closed for good: nothing more comes.
            pollfd p{master_, POLLIN, 0};
            // A zero-wait poll that shows hang-up with no data left means that no more output can
            // come, so the wait ends early.
            if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN))
                return gave_up("(the program's side of the terminal closed)");
        }
    }
}

// Returns once a whole `quiet` period passes with nothing read.
void Terminal::settle(std::chrono::milliseconds quiet) {
    while (read_some(quiet) > 0) {
    }
}

std::optional<std::string> Terminal::line_after(std::string_view prefix) const {
    const std::size_t at = screen_.find(prefix);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t start = at + prefix.size();
    const std::size_t end = screen_.find_first_of("\r\n", start);
    // Uses the first occurrence of the prefix. With screen "id: 42\r\n" and prefix "id: ", the
    // result is "42". Without a line end, the rest of the screen is returned.
    return screen_.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void Terminal::resize(unsigned short rows, unsigned short cols) {
    struct winsize ws {};
    ws.ws_row = rows;
    ws.ws_col = cols;
    // Setting the size on the master makes the kernel send SIGWINCH to the terminal's foreground
    // process group.
    if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) fail("resize");
}

void Terminal::signal(int sig) {
    // Once the child is reaped, its pid may belong to another process, so no signal is sent.
    if (!reaped_) ::kill(pid_, sig);
}

// The master reports the terminal modes the program last set on its side.
struct termios Terminal::modes() const {
    struct termios t {};
    if (::tcgetattr(master_, &t) != 0) fail("tcgetattr");
    return t;
}

std::optional<int> Terminal::wait_exit(std::chrono::milliseconds timeout) {
    const auto limit = time_limit(timeout);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!reaped_) {
        const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            std::cerr << "terminal: gave up waiting for process " << pid_ << " to end after " << seconds_text(limit)
                      << "\n";
            return std::nullopt;
        }
        // Keep reading, so that a program writing its last lines never blocks.
        if (read_some(std::chrono::milliseconds(10)) == 0) ::usleep(5000);
    }
    settle(std::chrono::milliseconds(20));
    // Gives the exit status, or the negated signal number for a signalled child: SIGTERM gives
    // -15. settle first collects the output that is still queued after the exit. A timeout gives
    // nullopt and leaves the child running.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -WTERMSIG(status_);
}

// Compares the four flag words and the control characters. Line speeds and other fields are
// ignored.
bool same_modes(const struct termios& a, const struct termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace test_support
