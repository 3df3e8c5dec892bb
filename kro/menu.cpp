/*
 * Runs an arrow-key menu on the terminal. select_from_menu checks its arguments, switches standard
 * input to raw mode and lets a Menu draw the title and options, then react to keys until Enter, a
 * cancel key or end of input. Keys arrive one byte at a time through read_key, which polls in
 * short slices so that a pending interrupt is noticed. Whatever ends the run, the terminal mode is
 * restored and a line feed written before any held error goes to common::interrupt::finish.
 */
#include "kro/menu.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/text.hpp"
#include "kro/console.hpp"

namespace kro::menu {

namespace {

constexpr int kIn = 0;
constexpr int kOut = 1;
// How long the rest of an escape sequence may take to arrive.
constexpr int kEscapeWaitMs = 50;
// Longest wait between two looks at the interrupt record.
constexpr int kPollMs = 200;

using common::interrupt::Interrupted;

void write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(kOut, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            common::raise_os_error(errno, "<stdout>");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Waits up to `ms` for input; true when a read will not block.
bool readable(int ms) {
    pollfd p{kIn, POLLIN, 0};
    const int r = ::poll(&p, 1, ms);
    if (r < 0) {
        // EINTR counts as "not readable", so the caller loops back and checks the interrupt record
        // instead of failing.
        if (errno == EINTR) return false;
        common::raise_os_error(errno, "<stdin>");
    }
    return r > 0;
}

// Reads up to `n` bytes; "" at the end of input.
std::string read_bytes(std::size_t n) {
    // Two bytes are enough because callers ask for at most two: one key byte, or the two bytes
    // after Esc. `n` must not exceed this.
    char buf[2];
    for (;;) {
        const ssize_t r = ::read(kIn, buf, n);
        if (r >= 0) return std::string(buf, static_cast<std::size_t>(r));
        if (errno == EINTR) {
            // A signal interrupted the read. When the interrupt record has one pending, the menu
            // ends; otherwise the read is retried.
            if (common::interrupt::pending()) throw Interrupted{};
            continue;
        }
        // A terminal that hung up reads as its end.
        if (errno == EIO) return {};
        common::raise_os_error(errno, "<stdin>");
    }
}

// One key's byte, waiting in slices so that a signal is seen in time.
std::string read_key() {
    for (;;) {
        if (common::interrupt::pending()) throw Interrupted{};
        if (readable(kPollMs)) return read_bytes(1);
    }
}

class Menu {
public:
    Menu(const std::string& title, const std::vector<std::string>& options, int idx)
        : idx_(idx), n_(static_cast<int>(options.size())) {
        const std::size_t width = static_cast<std::size_t>(console::terminal_width(kOut));
        title_ = detail::visible_line(title, width);
        // " ❯ " takes three cells.
        for (const auto& o : options) lines_.push_back(detail::visible_line(o, width > 3 ? width - 3 : 0));
    }

    void render(bool first) const {
        std::string out;
        // After the first draw the cursor sits on the last option line, so moving up n_ lines
        // returns it to the title line. Each line is then cleared with ESC[2K and redrawn, and the
        // selected one is drawn in cyan.
        if (!first) out += "\x1b[" + std::to_string(n_) + "A";
        out += "\r\x1b[2K" + title_;
        for (int i = 0; i < n_; ++i) {
            out += "\n\r\x1b[2K";
            const std::string line = std::string(" ") + (i == idx_ ? "❯" : " ") + " " + lines_[static_cast<std::size_t>(i)];
            out += i == idx_ ? "\x1b[36m" + line + "\x1b[0m" : line;
        }
        write_all(out);
    }

    std::optional<int> run() {
        render(true);
        for (;;) {
            const std::string key = read_key();
            if (key.empty()) return std::nullopt;
            const char c = key[0];
            if (c == '\r' || c == '\n') return idx_;
            // Raw mode turns off signal generation, so Ctrl-C arrives here as byte 0x03 and
            // becomes KeyboardInterrupt.
            if (c == '\x03') throw common::KeyboardInterrupt{};
            if (c == 'q' || c == 'Q') return std::nullopt;
            if (c == '\x1b') {
                // A lone Esc has nothing after it within kEscapeWaitMs and cancels the menu. Up
                // and down arrows send ESC [ A and ESC [ B; their two remaining bytes are read
                // together, and any other pair is read and ignored.
                if (!readable(kEscapeWaitMs)) {
                    if (common::interrupt::pending()) throw Interrupted{};
                    return std::nullopt;
                }
                const std::string rest = read_bytes(2);
                if (rest == "[A") move(-1);
                if (rest == "[B") move(+1);
                continue;
            }
            if (c == 'k') move(-1);
            if (c == 'j') move(+1);
        }
    }

private:
    void move(int step) {
        // Wraps around both ends. Adding n_ keeps the result non-negative, because % of a negative
        // value is negative in C++. Example: with n_ = 3, idx_ = 0 and step -1, (-1 % 3 + 3) % 3 =
        // 2.
        idx_ = ((idx_ + step) % n_ + n_) % n_;
        render(false);
    }

    std::string title_;
    std::vector<std::string> lines_;
    int idx_;
    int n_;
};

}  // namespace

namespace detail {

std::string visible_line(const std::string& text, std::size_t width) {
    std::string out;
    std::size_t used = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        bool valid = true;
        const char32_t c = common::decode_at(text, i, &valid);
        // C0 and C1 control codes and undecodable bytes take one cell and print as '?', so they
        // cannot move the cursor or split the one-line layout.
        const bool control = c < 0x20 || (c >= 0x7F && c < 0xA0) || !valid;
        const std::size_t cells = control ? 1 : static_cast<std::size_t>(console::cell_width(c));
        // Stops at the first character that would overflow. A two-cell character with one cell
        // left is dropped, along with everything after it.
        if (used + cells > width) break;
        if (control)
            out.push_back('?');
        else
            common::append_utf8(out, c);
        used += cells;
    }
    return out;
}

}  // namespace detail

std::optional<int> select_from_menu(const std::string& title, const std::vector<std::string>& options,
                                    int default_index) {
    if (options.empty()) throw common::ValueError("select_from_menu requires at least one option");
    if (!::isatty(kIn) || !::isatty(kOut))
        throw common::RuntimeError("select_from_menu requires an interactive terminal (tty).");
    const int n = static_cast<int>(options.size());
    // Clamps the default into [0, n-1]. For example, 7 with three options selects 2, and -1
    // selects 0.
    const int idx = std::max(std::min(default_index, n - 1), 0);

    struct termios old_attrs {};
    // The original mode is read before anything changes, so it can be restored below.
    if (::tcgetattr(kIn, &old_attrs) != 0) common::raise_os_error(errno, "<stdin>");
    common::interrupt::Watch watch;
    std::optional<int> result;
    std::exception_ptr error;
    try {
        struct termios raw = old_attrs;
        ::cfmakeraw(&raw);
        // TCSAFLUSH discards input typed before the menu appeared, so it is not taken as a choice.
        if (::tcsetattr(kIn, TCSAFLUSH, &raw) != 0) common::raise_os_error(errno, "<stdin>");
        result = Menu(title, options, idx).run();
    } catch (...) {
        error = std::current_exception();
    }
    // The terminal goes back to its mode whatever ended the call; a failure
    // here must not hide the reason the call ends.
    if (::tcsetattr(kIn, TCSADRAIN, &old_attrs) != 0 && !error && errno != EIO) {
        try {
            common::raise_os_error(errno, "<stdin>");
        } catch (...) {
            error = std::current_exception();
        }
    }
    try {
        // Moves below the last option line so later output starts on a fresh line.
        write_all("\n");
    } catch (...) {
        if (!error) error = std::current_exception();
    }
    // Any held error is handed over only after every clean-up step has run; result is returned
    // only when finish returns.
    common::interrupt::finish(error);
    return result;
}

}  // namespace kro::menu
