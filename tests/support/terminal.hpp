#pragma once
// A terminal for tests: runs a program on a new pseudo-terminal as its
// controlling terminal and lets the test type, read what was printed,
// resize the window, send signals and look at the terminal's modes.

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct TerminalOptions {
    unsigned short rows = 24;
    unsigned short cols = 80;
    std::optional<std::vector<std::string>> env;  // "NAME=value"; default: the caller's
    std::optional<std::string> cwd;
    bool raw = false;  // start in raw mode (no echo, no output processing)
};

class Terminal {
public:
    // argv[0] is the program's path (not searched on PATH).
    explicit Terminal(const std::vector<std::string>& argv, const TerminalOptions& options = {});
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Sends bytes as if typed on the keyboard.
    void type(std::string_view bytes);
    // Reads until `needle` shows up in what was printed after `from` (a
    // position in screen()); false when it does not within `timeout`
    // (stretched by time_limit()), saying so on stderr.
    bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                  std::size_t from = 0);
    // Reads whatever arrives within `quiet` of the last byte.
    void settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(100));
    // Everything the program printed so far, as bytes.
    const std::string& screen() const { return screen_; }
    // The line after the first occurrence of `prefix` (up to "\r" or "\n").
    std::optional<std::string> line_after(std::string_view prefix) const;

    void resize(unsigned short rows, unsigned short cols);
    void signal(int sig);
    // The terminal's current modes.
    struct termios modes() const;

    // Waits for the program to end: its exit status, or minus the signal
    // that ended it; none (said on stderr) when it still runs after
    // `timeout`, stretched by time_limit().
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    pid_t pid() const { return pid_; }
    int master() const { return master_; }

    // Reads once, waiting at most `timeout`; the number of bytes read
    // (0 at the end of the program's output or on time-out).
    std::size_t read_some(std::chrono::milliseconds timeout, std::string* sink = nullptr);

private:
    int master_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string screen_;
};

// Two modes compare equal when every flag and control character does.
bool same_modes(const struct termios& a, const struct termios& b);

}  // namespace test_support
