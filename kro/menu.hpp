#pragma once
// An arrow-key menu on the user's terminal: a title, one line per option,
// a highlight moved with the arrow keys (or k and j), Enter to choose.

#include <optional>
#include <string>
#include <vector>

namespace kro::menu {

// Shows `title` and `options` on standard output (a terminal) and reads keys
// from standard input (a terminal, put in raw mode for the call). Returns
// the index chosen with Enter, or none when the user cancels (q, Q, Esc,
// end of input). `default_index` is clamped into the options.
//
// Control characters of the texts show as "?" and lines are cut to the
// terminal's width, so that every option takes exactly one line.
//
// Throws common::ValueError for an empty list and common::RuntimeError when
// standard input or output is not a terminal (nothing written in both);
// KeyboardInterrupt on Ctrl-C or SIGINT, SystemExit on SIGTERM, after the
// terminal is restored and a line feed written; a SIGHUP ends the process by
// that signal after the same clean-up.
std::optional<int> select_from_menu(const std::string& title, const std::vector<std::string>& options,
                                    int default_index = 0);

namespace detail {

// `text` as one line of at most `width` terminal cells, control characters
// and broken UTF-8 shown as "?".
std::string visible_line(const std::string& text, std::size_t width);

}  // namespace detail

}  // namespace kro::menu
