#pragma once
// The live console view of an agent run: metadata, the user's message, the
// assistant's text and thinking, tool calls and results, and per-turn
// statistics, shown as much as the mode asks. Providers take the one
// process-wide display from get_global_display() and call its event methods
// in the order the events happen.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "kro/console.hpp"
#include "kro/models.hpp"

namespace kro::display {

// How much of a run is shown.
enum class DisplayMode {
    FULL,    // "full": every event, texts whole
    SHORT,   // "short": every event, texts cut to one short line
    RESULT,  // "result": metadata lines and each turn's last text in a panel
    OFF      // "off": nothing
};

// The mode's value text: "full", "short", "result", "off".
std::string_view to_string(DisplayMode mode);
// The mode of exactly that value text (case-sensitive, no trimming);
// common::ValueError for anything else, the empty text included.
DisplayMode parse_display_mode(std::string_view value);
// A mode equals its value text.
bool operator==(DisplayMode mode, std::string_view value);

// The environment variable that chooses the mode of the process-wide display.
inline constexpr std::string_view LOG_ENV_VAR = "KRO_LOG";

class Display {
public:
    // A named value of a metadata line.
    using Field = std::pair<std::string, common::ordered_json>;

    explicit Display(DisplayMode mode = DisplayMode::SHORT, console::Console console = console::Console());
    // ValueError when `mode` is not one of the four value texts.
    explicit Display(std::string_view mode, console::Console console = console::Console());

    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    // Read afresh by every event, so a change shows from the next one.
    std::atomic<DisplayMode> mode;
    // Where the lines go; replace it only while no event runs.
    console::Console console;

    // Every event method holds the display's lock for its whole body, so
    // sessions on several threads may share one display: their lines
    // interleave line by line, never inside one. Errors of printing reach
    // the caller with the lock released.

    // "[Metadata] " and the name=value pairs of the values that are set
    // (not null, false, zero or empty), in the given order; nothing when
    // none is set.
    void on_metadata(const std::vector<Field>& fields);
    void on_user_message(std::string_view message);
    // Holds the block until the next text, tool call or turn end shows it
    // (result mode: remembers its text for the turn's panel).
    void on_text(const models::TextBlock& block);
    void on_thinking(const models::ThinkingBlock& block);
    void on_tool_call(const models::ToolUse& block);
    // May come several times for one call as its output grows; each time
    // prints a new result line. The output's own colour codes become styles.
    void on_tool_result(const models::ToolUse& block);
    // Closes the turn: the held text in bold, then duration, tokens and
    // (when non-zero) cost; in result mode the remembered text in a panel.
    // `result` is not shown: the panel holds the last text block's text.
    void on_turn_end(const std::optional<std::string>& result, const models::UsageStats& usage,
                     int64_t duration_ms);

    // `text` on one line: line feeds become blanks, the ends are trimmed,
    // and more than `max_len` code points end in "…" at exactly `max_len`.
    static std::string _truncate(std::string_view text, std::size_t max_len = 40);
    // `text` unchanged when it has at most `n` lines; else its first `n`
    // lines joined by line feeds and "\n… (K more lines)".
    static std::string _first_n_lines(std::string_view text, std::size_t n = 3);

private:
    // Prints the held block, if any; runs only inside event methods.
    void _flush_pending_text(bool bold = false);

    std::recursive_mutex _lock;
    std::optional<models::TextBlock> _pending_text;
    std::string _last_result_text;
};

// The process-wide display, or null. The first call (unless
// set_global_display came first) builds it from KRO_LOG (default "short");
// a value that is not a mode makes that call throw ValueError, and every
// later call then returns null. The environment is read at most once.
std::shared_ptr<Display> get_global_display();
// Makes `display` (null switches display output off) the process-wide
// display from now on; the environment is not read afterwards.
void set_global_display(std::shared_ptr<Display> display);

namespace detail {
// Back to the state of a fresh process: nothing settled yet.
void reset_global_display();
}  // namespace detail

}  // namespace kro::display
