/*
 * Shows an agent run's events on a console, as much as the current DisplayMode allows. Each event
 * method takes the recursive lock and reads the mode once. Text blocks are held back in
 * _pending_text, so the next text, tool call or turn end prints them first; at turn end the held
 * block is printed in bold. In result mode only the last text is kept, and it is printed in a
 * panel when the turn ends. The process-wide display is built lazily behind its own mutex, and the
 * resolved flag keeps the environment from being read twice.
 */
#include "kro/display.hpp"

#include <cstdlib>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "kro/pricing.hpp"

namespace kro::display {

namespace {

using console::Style;
using console::Text;

// Strings appear without quotes, booleans as "True"/"False", floats through repr_float, and every
// other value through dumps.
std::string value_text(const common::ordered_json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_number_float()) return common::repr_float(v.get<double>());
    return common::dumps(v);
}

Text line(std::string_view prefix, const Style& prefix_style) {
    Text t;
    t.append(prefix, prefix_style);
    return t;
}

}  // namespace

// Falls through to the empty text only for a value outside the four enumerators.
std::string_view to_string(DisplayMode mode) {
    switch (mode) {
        case DisplayMode::FULL: return "full";
        case DisplayMode::SHORT: return "short";
        case DisplayMode::RESULT: return "result";
        case DisplayMode::OFF: return "off";
    }
    return "";
}

// Compares against each mode's value text in turn, so "short" maps to SHORT and "Short" throws.
DisplayMode parse_display_mode(std::string_view value) {
    for (DisplayMode m : {DisplayMode::FULL, DisplayMode::SHORT, DisplayMode::RESULT, DisplayMode::OFF})
        if (to_string(m) == value) return m;
    throw common::ValueError(common::repr(value) + " is not a valid DisplayMode");
}

bool operator==(DisplayMode mode, std::string_view value) { return to_string(mode) == value; }

Display::Display(DisplayMode m, console::Console c) : mode(m), console(std::move(c)) {}

Display::Display(std::string_view m, console::Console c) : Display(parse_display_mode(m), std::move(c)) {}

std::string Display::_truncate(std::string_view text, std::size_t max_len) {
    const std::string one_line = common::strip(common::replace_all(text, "\n", " "));
    if (common::cp_len(one_line) <= max_len) return one_line;
    // With max_len 40 and a 45 code point line, the result keeps the first 39 code points and adds
    // "…", giving exactly 40.
    return common::cp_slice(one_line, 0, max_len > 0 ? max_len - 1 : 0) + "…";
}

std::string Display::_first_n_lines(std::string_view text, std::size_t n) {
    const std::vector<std::string> lines = common::splitlines(text);
    // With n 3, five lines become the first three and "\n… (2 more lines)"; three or fewer are
    // returned as given.
    if (lines.size() <= n) return std::string(text);
    std::vector<std::string> kept(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(n));
    return common::join(kept, "\n") + "\n… (" + std::to_string(lines.size() - n) + " more lines)";
}

void Display::_flush_pending_text(bool bold) {
    if (!_pending_text) return;
    // Gone before printing: a failed print never shows it twice.
    const models::TextBlock block = std::move(*_pending_text);
    _pending_text.reset();
    Text t = line("[Assistant] ", "bold blue");
    // Full mode prints the whole text and the other modes print the truncated line; bold is asked
    // for only when the turn ends.
    t.append(mode == DisplayMode::FULL ? block.text : _truncate(block.text), bold ? Style("bold") : Style());
    console.print(t);
}

void Display::on_metadata(const std::vector<Field>& fields) {
    std::lock_guard lock(_lock);
    if (mode == DisplayMode::OFF) return;
    std::vector<std::string> pairs;
    for (const auto& [name, value] : fields)
        if (common::is_set(value)) pairs.push_back(name + "=" + value_text(value));
    if (pairs.empty()) return;
    Text t = line("[Metadata] ", "dim bold");
    t.append(common::join(pairs, "  "), "dim");
    console.print(t);
}

void Display::on_user_message(std::string_view message) {
    std::lock_guard lock(_lock);
    // The atomic mode is read once, so the check and the choice between whole and truncated text
    // agree even if another thread changes the mode meanwhile.
    const DisplayMode m = mode;
    if (m != DisplayMode::FULL && m != DisplayMode::SHORT) return;
    Text t = line("[User] ", "bold green");
    t.append(m == DisplayMode::FULL ? std::string(message) : _truncate(message), "bold");
    console.print(t);
}

void Display::on_text(const models::TextBlock& block) {
    std::lock_guard lock(_lock);
    const DisplayMode m = mode;
    if (m == DisplayMode::OFF) return;
    if (m == DisplayMode::RESULT) {
        // Each text overwrites the last one, so the panel shows only the turn's final text.
        _last_result_text = block.text;
        return;
    }
    // The previously held block is printed now, and this one waits, because only the block still
    // held at turn end gets the bold style.
    _flush_pending_text();
    _pending_text = block;
}

void Display::on_thinking(const models::ThinkingBlock& block) {
    std::lock_guard lock(_lock);
    const DisplayMode m = mode;
    if (m != DisplayMode::FULL && m != DisplayMode::SHORT) return;
    Text t = line("[Thinking] ", "dim magenta");
    t.append(m == DisplayMode::FULL ? block.text : _truncate(block.text), "dim");
    console.print(t);
}

void Display::on_tool_call(const models::ToolUse& block) {
    std::lock_guard lock(_lock);
    const DisplayMode m = mode;
    if (m != DisplayMode::FULL && m != DisplayMode::SHORT) return;
    // Held text is printed first so that it appears above the tool line it came before.
    _flush_pending_text();
    std::string arguments;
    if (m == DisplayMode::FULL) {
        common::DumpOptions indented;
        indented.indent = 2;
        arguments = common::dumps(block.arguments, indented);
    } else {
        common::DumpOptions compact;
        compact.item_separator = ",";
        compact.key_separator = ":";
        // Short mode dumps the arguments without blanks before cutting, so more of them fit in the
        // 40 code points.
        arguments = _truncate(common::dumps(block.arguments, compact));
    }
    Text t = line("[Tool] ", "bold yellow");
    t.append(block.name, "bold cyan");
    t.append(" ");
    t.append(arguments, "dim");
    console.print(t);
}

void Display::on_tool_result(const models::ToolUse& block) {
    std::lock_guard lock(_lock);
    const DisplayMode m = mode;
    if (m != DisplayMode::FULL && m != DisplayMode::SHORT) return;
    Text t = line("[Result] ", block.is_error ? "bold red" : "bold yellow");
    t.append(block.name, "bold cyan");
    if (!block.output.empty()) {
        t.append("\n");
        // Short mode keeps the first three lines; from_ansi turns the output's colour codes into
        // styles over a dim base.
        const std::string body = m == DisplayMode::FULL ? block.output : _first_n_lines(block.output);
        t.append(Text::from_ansi(body, "dim"));
    }
    console.print(t);
}

void Display::on_turn_end(const std::optional<std::string>& /*result*/, const models::UsageStats& usage,
                          int64_t duration_ms) {
    std::lock_guard lock(_lock);
    const DisplayMode m = mode;
    if (m == DisplayMode::OFF) return;
    if (m == DisplayMode::RESULT) {
        if (!_last_result_text.empty()) {
            const console::Panel panel{Text(_last_result_text), "green", false};
            console.print(panel);
        }
        // Cleared even when nothing was shown, so the next turn cannot show this turn's text.
        _last_result_text.clear();
        return;
    }
    _flush_pending_text(true);
    std::vector<Field> stats = {
        {"duration", std::to_string(duration_ms) + "ms"},
        {"tokens", std::to_string(usage.input_tokens) + "in/" + std::to_string(usage.output_tokens) + "out"},
    };
    // Cost is added only when some model is unpriced or the cost is non-zero.
    if (!usage.unpriced.empty() || usage.cost_usd != 0.0)
        stats.emplace_back("cost", pricing::run_cost_text(usage.cost_usd, usage.unpriced));
    // Re-enters the recursive lock already held here. With 1500 ms and 120/45 tokens the line
    // reads "duration=1500ms  tokens=120in/45out".
    on_metadata(stats);
}

// --- the process-wide display ----------------------------------------------------

namespace {

struct GlobalDisplay {
    std::mutex mutex;
    std::shared_ptr<Display> display;
    // Tells a display that was never decided apart from one decided to be null, whether by
    // set_global_display or by a failed first build.
    bool resolved = false;
};

GlobalDisplay& global() {
    static GlobalDisplay g;
    return g;
}

}  // namespace

std::shared_ptr<Display> get_global_display() {
    GlobalDisplay& g = global();
    std::lock_guard lock(g.mutex);
    if (g.display) return g.display;
    if (g.resolved) return nullptr;
    // Settled before the mode is read: a bad KRO_LOG fails this call only.
    g.resolved = true;
    // An unset variable falls back to "short", but a variable set to the empty text is parsed and
    // throws.
    const char* value = std::getenv(std::string(LOG_ENV_VAR).c_str());
    // If the mode text is invalid, this constructor throws before the assignment, leaving display
    // null with resolved already true.
    g.display = std::make_shared<Display>(std::string_view(value != nullptr ? value : "short"));
    return g.display;
}

void set_global_display(std::shared_ptr<Display> display) {
    GlobalDisplay& g = global();
    std::lock_guard lock(g.mutex);
    g.display = std::move(display);
    // Marks the choice as settled, so a later get never consults the environment, even when
    // display is null.
    g.resolved = true;
}

namespace detail {

void reset_global_display() {
    GlobalDisplay& g = global();
    std::lock_guard lock(g.mutex);
    g.display.reset();
    g.resolved = false;
}

}  // namespace detail

}  // namespace kro::display
