#pragma once
// JSON as the agent programs' own files hold it, read and written so that
// staged copies keep their meaning: integers of any size survive, the
// last of two equal keys wins (in the first one's place), and the writer
// escapes every non-ASCII character with lower-case hex.

#include <string>
#include <string_view>

#include "common/json.hpp"

namespace kro::auth::json_text {

using common::ordered_json;

// Parses JSON text. An integer that does not fit 64 bits is kept as its
// digits (see is_big_int). Bad input throws common::ValueError "invalid
// JSON at line L, column C" (C counts code points): the message never
// quotes the text, which may be a secret. Text nested deeper than
// common::MAX_JSON_DEPTH throws common::NestingError.
ordered_json parse(std::string_view text);

// True for an integer that parse() kept as its digits.
bool is_big_int(const ordered_json& value);

// The value as JSON text: one line with ", " and ": " (indent < 0), or one
// member per line with "," and ": "
// (indent >= 0); ASCII only; floats in their shortest form ("100000.0",
// "1e-07"); integers exact.
std::string dump(const ordered_json& value, int indent = -1);

// The value as a summary shows it: a text as itself, null as "None", true
// and false as "True" and "False", numbers in decimal (floats in their
// shortest form); lists and maps in their JSON form.
std::string to_text(const ordered_json& value);

// A number (true and false count as 1 and 0) as a double; TypeError for
// anything else, ValueError when it is too large for one.
double to_double(const ordered_json& value);

}  // namespace kro::auth::json_text
