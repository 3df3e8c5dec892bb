/*
 * Runs child programs for tests and looks at what they leave running. run_process copies the
 * argument vector and environment into owned strings, forks, and ties three close-on-exec pipes
 * (or an output file) to the child's standard streams. A single poll loop then feeds stdin and
 * drains stdout and stderr until every parent-side end is closed or the deadline passes, and
 * wait_child reaps the child, sending TERM and then KILL when it is late. left_running scans /proc
 * for this process's children and asks OwnPrograms which of them belong to the run, rescanning
 * until a verdict is reached or time runs out.
 */
#include "tests/support/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/files.hpp"
#include "tests/support/time_limit.hpp"

extern char** environ;

namespace test_support {

namespace {

// Owns both ends of a pipe. close_end sets an end to -1, so a later close_end or the destructor
// skips it, and the poll loop in run_process reads -1 as "that stream is finished". O_CLOEXEC
// keeps every end out of the executed program, except the copies that dup2 puts on 0 to 2, which
// do not carry the flag.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        if (::pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    ~Pipe() {
        close_end(0);
        close_end(1);
    }
    void close_end(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
};

// The pointers point into the strings of `v`, so `v` must outlive the result and must not be
// resized. That is why run_process passes mutable copies, not the caller's vectors. The trailing
// nullptr is the terminator that execve needs.
std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Reaps the child; once `deadline` has passed it is sent TERM, and KILL two
// seconds later.
int wait_child(pid_t pid, std::chrono::steady_clock::time_point deadline, bool& timed_out, rusage& usage) {
    int status = 0;
    bool termed = false;
    for (;;) {
        // Polls with WNOHANG so that the deadline is checked every 2 ms. wait4 fills `usage` only
        // when it reaps the child.
        pid_t r = ::wait4(pid, &status, WNOHANG, &usage);
        if (r == pid) return status;
        // Any error other than EINTR ends the wait with whatever `status` holds at that point.
        if (r < 0 && errno != EINTR) return status;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            if (!termed) {
                timed_out = true;
                termed = true;
                ::kill(pid, SIGTERM);
                // The first expiry sends TERM and moves the deadline two seconds ahead. The next
                // expiry sends KILL and then blocks until the child is reaped.
                deadline = now + std::chrono::seconds(2);
            } else {
                ::kill(pid, SIGKILL);
                while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
                }
                return status;
            }
        }
        ::usleep(2000);
    }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv_in, const ProcessOptions& options) {
    if (argv_in.empty()) throw std::invalid_argument("run_process: empty argument vector");
    // Owned, mutable copies, because c_strings hands out pointers into them.
    std::vector<std::string> argv = argv_in;
    std::vector<std::string> env;
    if (options.env) {
        env = *options.env;
    } else {
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
    }
    std::vector<char*> c_argv = c_strings(argv);
    std::vector<char*> c_env = c_strings(env);

    Pipe in, out, err;
    // The read end is closed before the fork, so the child's stdout is a pipe with no reader. The
    // end is also already -1, so the poll loop never waits on it.
    if (options.output_closed) out.close_end(0);
    int output_file = -1;
    if (options.output_file) {
        // Opened in the parent, so a bad path throws before any child exists. O_APPEND gives the
        // `>>` behaviour.
        output_file = ::open(options.output_file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (output_file < 0) throw std::runtime_error("open " + *options.output_file + ": " + std::strerror(errno));
        out.close_end(0);
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        if (output_file >= 0) ::close(output_file);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // Child: only async-signal-safe calls from here on.
        ::dup2(in.fd[0], 0);
        ::dup2(output_file >= 0 ? output_file : out.fd[1], 1);
        ::dup2(err.fd[1], 2);
        // An ignored SIGPIPE is inherited through fork and exec, and an earlier call with input
        // sets it to ignored in this process. Restoring the default makes a write to the closed
        // pipe end the child by signal, as under a shell.
        if (options.output_closed) ::signal(SIGPIPE, SIG_DFL);
        // A hang-up that whoever runs the tests ignores (nohup) is not the
        // program's: the tests send it one as a terminal would.
        ::signal(SIGHUP, SIG_DFL);
        // 126 for a failed chdir and 127 for a failed exec reach the test as `exit_code`.
        if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(126);
        ::execve(c_argv[0], c_argv.data(), c_env.data());
        ::_exit(127);
    }
    // The parent drops the child's ends. If it kept a write end of stdout or stderr, the reads
    // would never see end of file.
    in.close_end(0);
    out.close_end(1);
    err.close_end(1);
    if (output_file >= 0) ::close(output_file);

    ProcessResult result;
    // One deadline covers both the I/O loop and wait_child. A child that is still running when the
    // loop gives up therefore gets TERM at once, and KILL two seconds later.
    const auto limit = time_limit(options.timeout);
    auto deadline = std::chrono::steady_clock::now() + limit;
    size_t written = 0;
    // With no input, stdin is closed at once, so a child that reads it sees end of file.
    if (options.input.empty()) {
        in.close_end(1);
    } else {
        ::signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end the test
    }
    // The pollfd array is rebuilt on every pass, because closed ends drop out. An index stays -1
    // when its stream is no longer polled.
    while (out.fd[0] >= 0 || err.fd[0] >= 0 || in.fd[1] >= 0) {
        pollfd fds[3];
        int n = 0;
        int idx_out = -1, idx_err = -1, idx_in = -1;
        if (out.fd[0] >= 0) { idx_out = n; fds[n++] = {out.fd[0], POLLIN, 0}; }
        if (err.fd[0] >= 0) { idx_err = n; fds[n++] = {err.fd[0], POLLIN, 0}; }
        if (in.fd[1] >= 0) { idx_in = n; fds[n++] = {in.fd[1], POLLOUT, 0}; }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // Each wait is at most one second. For example, 350 ms left gives a 350 ms wait, and 5000
        // ms left gives a 1000 ms wait.
        int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (r < 0) {
            if (errno == EINTR) continue;
            // Any poll error other than EINTR ends the loop and leaves the rest to wait_child.
            break;
        }
        // POLLHUP and POLLERR also lead to a read, so that a closed pipe returns 0 and its end is
        // closed. Each pass reads at most 64 KiB per stream.
        auto drain = [&](int idx, Pipe& p, std::string& sink) {
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            char buf[65536];
            ssize_t k = ::read(p.fd[0], buf, sizeof buf);
            if (k > 0) {
                sink.append(buf, static_cast<size_t>(k));
            } else if (k == 0 || errno != EINTR) {
                p.close_end(0);
            }
        };
        drain(idx_out, out, result.out);
        drain(idx_err, err, result.err);
        if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t k = ::write(in.fd[1], options.input.data() + written, options.input.size() - written);
            if (k > 0) written += static_cast<size_t>(k);
            // A write error other than EINTR or EAGAIN, such as EPIPE when the child closed its
            // stdin, counts the input as fully written. The end is then closed and the loop stops
            // waiting on it.
            if (k < 0 && errno != EINTR && errno != EAGAIN) written = options.input.size();
            if (written >= options.input.size()) in.close_end(1);
        }
    }
    bool timed_out = false;
    rusage usage{};
    int status = wait_child(pid, deadline, timed_out, usage);
    result.timed_out = timed_out;
    // On Linux, ru_maxrss is given in kilobytes.
    result.peak_rss_kib = usage.ru_maxrss;
    // Every assertion that shows the output then also says what was waited for.
    if (timed_out) result.err += "\n[test: " + argv[0] + " still ran after " + seconds_text(limit) + " and was stopped]\n";
    // When the child ended by a signal, exit_code keeps -1. When it exited, signal keeps 0.
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

ProcessResult run_lorewick(const std::vector<std::string>& args, const ProcessOptions& options) {
    // The program path is the build folder plus "/apps/lorewick", and the caller's arguments
    // follow it.
    std::vector<std::string> argv{std::string(LOREWICK_BINARY_DIR) + "/apps/lorewick"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, options);
}

std::optional<pid_t> wait_for_pid_file(const std::string& file, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + time_limit(limit);
    for (;;) {
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The file is read whole on every pass and only parsed once its last character is a
        // newline. A half-written "43" is therefore skipped, and "4321\n" gives 4321. A missing
        // file reads as empty and is retried every 20 ms.
        if (!text.empty() && text.back() == '\n') return std::stoi(text);
        if (std::chrono::steady_clock::now() >= give_up) return std::nullopt;
        ::usleep(20000);
    }
}

pid_t parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "<pid> (<name>) <state> <ppid> ...": the name may hold anything.
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) throw std::runtime_error("no process " + std::to_string(pid));
    // Searches from the last ')' because the name may itself contain ')'. In "17 (a) b) S 9 ...",
    // the text after ") S " begins at name_end + 4, so std::stoi gives 9. A missing process reads
    // as empty text and throws.
    return std::stoi(stat.substr(name_end + 4));
}

namespace {

// This process's children that are still alive (zombies reaped first).
std::vector<pid_t> live_child_pids() {
    // Reaps every finished child first, so that zombies are not listed. Orphans adopted by the
    // subreaper are children here too.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    const pid_t me = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        // Only entries named by digits alone are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        try {
            if (parent_of(pid) == me) out.push_back(pid);
        } catch (const std::exception&) {
            // Ended while we looked.
        }
    }
    ::closedir(proc);
    return out;
}

std::vector<std::string> command_line(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> out;
    // cmdline separates arguments with NUL bytes, and each one becomes an element.
    for (std::string arg; std::getline(in, arg, '\0');) out.push_back(arg);
    return out;
}

// "<pid> <command line>", the line cut short: an agent program's command
// line carries its whole prompt.
std::string shown(pid_t pid, const std::vector<std::string>& args) {
    std::string line = std::to_string(pid);
    for (const auto& a : args) line += " " + a;
    constexpr std::size_t most = 200;
    // A 250-character line comes back as its first 200 characters followed by "...".
    return line.size() > most ? line.substr(0, most) + "..." : line;
}

// The programs a run started itself, by their real paths, and the build
// folder, whose programs are all the project's own.
class OwnPrograms {
public:
    // A program whose path cannot be resolved is dropped from the list.
    explicit OwnPrograms(const std::vector<std::string>& programs) : build_(LOREWICK_BINARY_DIR) {
        for (const auto& p : programs)
            if (auto real = common::files::real_path(p)) real_.push_back(*real);
    }

    // Whether `pid` runs one of them: as its executable, or as a file its
    // command line names (a script run by its interpreter).
    bool runs_one(pid_t pid, const std::vector<std::string>& args) const {
        const std::string proc = "/proc/" + std::to_string(pid);
        // /proc/<pid>/exe resolves to the file the process is running.
        if (is_one(proc + "/exe")) return true;
        for (const auto& a : args)
            if (a.find('/') != std::string::npos && is_one(a.front() == '/' ? a : proc + "/cwd/" + a)) return true;
        return false;
    }

private:
    bool is_one(const std::string& path) const {
        const auto real = common::files::real_path(path);
        if (!real) return false;
        if (std::find(real_.begin(), real_.end(), *real) != real_.end()) return true;
        // A file under the build folder counts only if it is an executable regular file. Folders
        // and data files named in arguments do not count.
        return build_.contains(*real) && ::access(real->c_str(), X_OK) == 0 && common::files::is_file(*real);
    }

    std::vector<std::string> real_;
    common::files::RealFolder build_;
};

}  // namespace

std::vector<std::string> left_running(const std::vector<std::string>& programs, std::chrono::milliseconds moment) {
    const OwnPrograms own(programs);
    const auto give_up = std::chrono::steady_clock::now() + time_limit(moment);
    for (;;) {
        std::vector<std::string> left;
        bool any_own = false;
        for (const pid_t pid : live_child_pids()) {
            const auto args = command_line(pid);
            const bool mine = own.runs_one(pid, args);
            any_own = any_own || mine;
            left.push_back(shown(pid, args) + (mine ? " (the run's own)" : ""));
        }
        // Returns at once when nothing is left or when one of the run's own programs shows up.
        // Other children get rescans every 50 ms until `moment` is over, and whatever is still
        // listed then is returned.
        if (left.empty() || any_own || std::chrono::steady_clock::now() >= give_up) return left;
        ::usleep(50000);
    }
}

}  // namespace test_support
