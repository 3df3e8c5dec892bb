#pragma once
// Agent programs as child processes: started from an argument vector (never
// through a shell) with an explicit environment and working directory,
// standard input on /dev/null (or a text given to it) and no descriptor of
// ours but the two output pipes; standard output read line by line as it arrives; always reaped and,
// when it outlives its reader, stopped with TERM and then KILL.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kro::providers::child_process {

struct LaunchSpec {
    // argv[0] is a path, or a name looked up on the PATH of `env`.
    std::vector<std::string> argv;
    // "NAME=value" entries: the child's whole environment.
    std::vector<std::string> env;
    // None: the caller's working directory. Set, it is also the child's PWD.
    std::optional<std::string> cwd;
    // An open descriptor for the child's standard input (the caller keeps
    // and closes it); -1: /dev/null.
    int stdin_fd = -1;
    // Text for the child's standard input when no descriptor is given. It is
    // handed over as an anonymous file, not a pipe: a prompt of any length
    // reaches the child whenever it reads, and nothing of ours has to feed it.
    std::optional<std::string> input;
};

// The longest text one argument may hold: Linux refuses a longer one
// (MAX_ARG_STRLEN counts the terminating NUL) whatever the stack limit is.
inline constexpr std::size_t MAX_ARGUMENT_BYTES = 128 * 1024 - 1;

// How long a child gets between TERM and KILL.
inline constexpr std::chrono::seconds STOP_GRACE{3};

class Child {
public:
    // FileNotFoundError when the program or the working directory does not
    // exist; ValueError naming the sizes when an argument is longer than
    // MAX_ARGUMENT_BYTES (before anything starts); OSError for any other
    // failure to start.
    static std::unique_ptr<Child> start(const LaunchSpec& spec);

    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // Calls `on_line` with each line of standard output (without its line
    // feed; a last line without one comes at the end), collects standard
    // error, then reaps the child and returns its exit code (negative: the
    // signal that ended it). An error thrown by `on_line`, a passed
    // `deadline` (TimeoutError) or an interruption request (request_interrupt,
    // or a signal recorded by common::interrupt while a Watch is held; both
    // throw KeyboardInterrupt) stops the child before it propagates.
    int run(const std::function<void(std::string_view)>& on_line,
            std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

    // Standard output and error read so far (standard error keeps its last
    // 64 KiB).
    const std::string& stdout_text() const { return out_; }
    const std::string& stderr_text() const { return err_; }

    // TERM, up to STOP_GRACE for the child to go, then KILL; reaps it.
    // Does nothing once the child has been reaped.
    void stop();

private:
    Child() = default;
    void close_pipes();

    pid_t pid_ = -1;
    int pidfd_ = -1;  // -1 where the kernel has none
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string out_;
    std::string err_;
};

// The program's environment as "NAME=value" entries.
std::vector<std::string> current_environment();
// `env` without the entries of these names.
std::vector<std::string> without(std::vector<std::string> env, const std::vector<std::string>& names);
// `env` with NAME set to value (replaced when present, else appended).
std::vector<std::string> with(std::vector<std::string> env, std::string_view name, std::string_view value);

// Text of a program shown to the user: key-like tokens ("sk-…", bearer
// tokens) and the values of the credential variables of `env` (and of its
// KRO_MCP_* variables, the MCP servers' headers) are masked,
// then the text is cut to its last `max_chars` code points.
std::string error_text(std::string_view text, const std::vector<std::string>& env = {},
                       std::size_t max_chars = 1000);

// Asks every running Child::run to stop its child and throw
// KeyboardInterrupt; safe to call from a signal handler.
void request_interrupt();
// Forgets an interruption request (tests).
void clear_interrupt();
// Whether an interruption was requested (for loops that drive a child
// themselves).
bool interrupt_requested();

// Children alive right now, kept so that they can be stopped when the
// program exits; Child registers and unregisters its own.
void register_process(pid_t pid);
void unregister_process(pid_t pid);
std::vector<pid_t> live_processes();

}  // namespace kro::providers::child_process
