#pragma once
// Runs a child program for tests: argument vector (no shell), explicit
// environment and working directory, stdout and stderr captured, the child
// always reaped and stopped (TERM, then KILL) when it outlives its time.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct ProcessResult {
    int exit_code = -1;  // exit status, or -1 when ended by a signal
    int signal = 0;      // the ending signal, or 0
    bool timed_out = false;
    long peak_rss_kib = 0;  // the child's largest resident size
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::optional<std::string> cwd;               // default: the caller's
    std::optional<std::vector<std::string>> env;  // "NAME=value"; default: the caller's environment
    std::string input;                            // written to the child's stdin, which is then closed
    // Stretched by time_limit(); a child still running then is stopped, and
    // its `err` ends with a line saying so.
    std::chrono::milliseconds timeout{std::chrono::seconds(120)};
    // Standard output is a pipe whose reader is already gone (`prog | head
    // -1` once head has ended), with SIGPIPE at its default as a shell
    // leaves it: every write there fails. `out` stays empty.
    bool output_closed = false;
    // Standard output is appended to this file (`prog >> FILE`) instead of
    // captured: `out` stays empty.
    std::optional<std::string> output_file;
};

// argv[0] is the program path (not searched on PATH).
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Runs the built `lorewick` program with these arguments.
ProcessResult run_lorewick(const std::vector<std::string>& args, const ProcessOptions& options = {});

// The process id that a started program writes, as a line, into `file`,
// once the line is whole (a shell creates the file before it writes it);
// none when it is not there within `limit`, stretched by time_limit().
std::optional<pid_t> wait_for_pid_file(const std::string& file,
                                       std::chrono::milliseconds limit = std::chrono::seconds(60));

// The process that started `pid` (from /proc); throws when there is none.
pid_t parent_of(pid_t pid);

// What a run left running, each as "<pid> <command line>", with " (the
// run's own)" after a program of the run's own; none when nothing is.
// Called with this process a child subreaper, so that whatever the run left
// behind is among its children (zombies are reaped on the way). A real
// agent program may end before a program it started itself (codex's
// `git`), which then ends by itself a moment later: no fault of the run. A
// program of the run's own is: one of `programs` (the agent programs the
// run was handed, as its executable or as a file its command line names,
// links resolved) or a program of this build (a tool server). Such a child
// is reported at once; any other is given up to `moment` (stretched by
// time_limit()) to end, and what still runs then is reported.
std::vector<std::string> left_running(const std::vector<std::string>& programs,
                                      std::chrono::milliseconds moment = std::chrono::seconds(10));

}  // namespace test_support
