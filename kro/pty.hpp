#pragma once
// The terminal bridge: runs an agent program's own full-screen interface on
// the user's terminal through a new pseudo-terminal, keeps the last bytes of
// what it printed, and always hands the terminal back as it was.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/ordered_map.hpp"
#include "kro/models.hpp"

namespace kro::pty {

// Runs `cmd` (its first element looked up on the PATH of the child's
// environment) with standard input, output and error on a new
// pseudo-terminal, copying bytes between it and the caller's terminal
// (standard input in raw mode, standard output) until the program's output
// ends. Window-size changes reach the program with SIGWINCH.
//
// `env` adds to (or replaces in) the inherited environment, in its order;
// `cwd` none or empty keeps the caller's directory; `capture_bytes` > 0 keeps
// only that many last bytes of output, 0 or less everything. `on_exit` runs
// once at the very end, after the terminal is restored, whenever a child was
// started or standard input turned out not to be a terminal.
//
// Throws common::ValueError for an empty `cmd` or a text holding a NUL byte,
// common::RuntimeError when a bridge is already running in this process,
// common::OSError when standard output or input is not a terminal or the
// pseudo-terminal cannot be made, KeyboardInterrupt / SystemExit after
// SIGINT / SIGTERM (the child stopped, the terminal restored); a SIGHUP ends
// the process by that signal after the same clean-up.
models::InteractiveResult drive_interactive_pty(
    const std::vector<std::string>& cmd,
    const std::optional<common::OrderedMap<std::string, std::string>>& env = std::nullopt,
    const std::optional<std::string>& cwd = std::nullopt, std::int64_t capture_bytes = 0,
    const std::function<void()>& on_exit = nullptr);

namespace detail {

// Copies the window size of standard output onto `master_fd`; throws
// common::OSError when either request fails.
void copy_winsize(int master_fd);

// The window-change handler: copies the size as above and sends SIGWINCH to
// the running child; its own failures are ignored.
void on_winch(int signum);

// The last `limit` bytes of everything pushed (everything when `limit` is 0).
// Memory stays at `limit`; a push costs its own length, whatever the limit.
class TailBuffer {
public:
    explicit TailBuffer(std::size_t limit) : limit_(limit) {}
    void push(const char* data, std::size_t n);
    std::string str() const;
    std::size_t size() const { return limit_ == 0 ? all_.size() : filled_; }
    std::size_t capacity() const { return limit_ == 0 ? all_.capacity() : ring_.capacity(); }

private:
    std::size_t limit_;
    std::string all_;           // limit 0
    std::vector<char> ring_;    // limit > 0, allocated on first push
    std::size_t head_ = 0;      // next write position in ring_
    std::size_t filled_ = 0;
};

}  // namespace detail

}  // namespace kro::pty
