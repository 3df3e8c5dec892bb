#pragma once
// JSON values, and the one writer of every JSON text the system prints or
// stores, byte for byte the same from run to run. Use ordered_json
// wherever member order is part of a contract: its objects keep their members
// in insertion order and find them through a hash index, so reading a text
// stays linear in its size however many members an object has.

#include <nlohmann/json.hpp>

#include "common/errors.hpp"
#include "common/json_fwd.hpp"
#include "common/ordered_object.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace common {

// Deepest nesting of arrays and objects read or written: the parser keeps its
// own stack, but copying, comparing and writing a value recurse, so a value
// nested without limit would end the process on a stack overflow. Room for
// every file the system reads (a module tree of its deepest modules nests
// this deep).
inline constexpr size_t MAX_JSON_DEPTH = 4000;

// JSON text or a value nested deeper than a reader or writer takes.
class NestingError : public ValueError {
public:
    using ValueError::ValueError;
};

// True when arrays and objects nest deeper than `limit` anywhere in `text`,
// counted on the bytes themselves (texts in quotes skipped), so it holds for
// text that is not JSON at all.
bool nests_deeper_than(std::string_view text, size_t limit);

// Raises NestingError ("invalid JSON: …") when `text` nests deeper than
// `limit`: the check every reader makes before it parses.
void require_nesting_within(std::string_view text, size_t limit = MAX_JSON_DEPTH);

struct DumpOptions {
    // Spaces per level; negative writes everything on one line.
    int indent = -1;
    // Escape every non-ASCII character as \uXXXX.
    bool ensure_ascii = true;
    bool sort_keys = false;
    // Separators; empty means the usual ones: ", " and ": " on one line,
    // "," and ": " when indenting.
    std::optional<std::string> item_separator;
    std::optional<std::string> key_separator;
};

// One line with ", " and ": " between items, every non-ASCII character
// escaped, unless the options say otherwise. A value nested deeper than
// MAX_JSON_DEPTH raises NestingError.
std::string dumps(const ordered_json& value, const DumpOptions& options = {});
std::string dumps(const json& value, const DumpOptions& options = {});
// Two spaces per level, "," and ": " between items, non-ASCII characters
// written as UTF-8: the files the system writes.
std::string dumps_pretty(const ordered_json& value);

// A JSON string literal, quoted and escaped.
std::string quote(std::string_view text, bool ensure_ascii = true);
// Its size in bytes, without writing it.
size_t quoted_size(std::string_view text, bool ensure_ascii = true);

// True when the bytes start with a UTF-8 byte-order mark.
bool has_bom(std::string_view bytes);

// The text form of a value, as messages and prompts show it: a text as
// itself, null as "None", true and false as "True" and "False", numbers in
// decimal (a float in its shortest form, "7.5", "1e-05"); a list or a map as
// ['a', 1] and {'k': None}, texts inside them quoted as common::repr quotes.
std::string text_form(const ordered_json& value);
// The quoted form: text_form, except that a text is quoted as in a list.
std::string repr_form(const ordered_json& value);

// Whether a value counts as given: null, false, a zero number, an empty
// text, an empty list and an empty map do not.
bool is_set(const ordered_json& value);

// Parses JSON text; throws ValueError with a one-line message on bad input.
// A leading UTF-8 byte-order mark is bad input: it is not JSON, and every
// JSON file the system reads treats it alike. Text nesting deeper than
// `max_depth` raises NestingError before it is parsed; only a reader that
// checks the value's depth itself, without recursion, passes more than
// MAX_JSON_DEPTH.
ordered_json loads(std::string_view text, size_t max_depth = MAX_JSON_DEPTH);
// The value of `text`, or a discarded value when it is not JSON or nests
// deeper than MAX_JSON_DEPTH: for readers that pass over a bad line.
ordered_json loads_or_discarded(std::string_view text);

}  // namespace common
