#pragma once
// UTF-8 text helpers. Lengths and positions count code points, white space
// and word classes follow Unicode, case mapping is the full one. Text that
// is not valid UTF-8 is read the way sanitize_utf8 repairs it, everywhere.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// --- UTF-8 ---------------------------------------------------------------
bool valid_utf8(std::string_view s);
// The one repair of broken UTF-8: each maximal subpart of an ill-formed
// sequence (the longest start of a well-formed sequence that the bytes
// hold, or else one byte) becomes one U+FFFD, as Unicode recommends.
// "\xE2\x82x" becomes "\uFFFDx"; "\xED\xA0\x80" (a surrogate) three U+FFFD.
std::string sanitize_utf8(std::string_view s);
// Decodes one code point at byte `i` and advances `i` past it. A maximal
// ill-formed subpart decodes as U+FFFD and is passed over whole, so walking
// a text with it sees what sanitize_utf8 makes of it. `valid`, when given,
// tells a real U+FFFD from a replaced one.
char32_t decode_at(std::string_view s, size_t& i, bool* valid = nullptr);
std::u32string decode(std::string_view s);
void append_utf8(std::string& out, char32_t cp);
std::string encode(std::u32string_view s);

// Number of code points (of the repaired text).
size_t cp_len(std::string_view s);
// Byte offset of code point index `n` (clamped to the end).
size_t cp_offset(std::string_view s, size_t n);
// Code points [start, end) (clamped, like a slice of non-negative bounds).
std::string cp_slice(std::string_view s, size_t start, size_t end = std::string::npos);

// --- character classes -----------------------------------------------------
bool is_space(char32_t c);      // Unicode white space and the separators \x1c-\x1f
bool is_alpha(char32_t c);      // letters (categories L*)
bool is_decimal(char32_t c);    // Nd
int decimal_value(char32_t c);  // the value of an Nd digit of any script, -1 for any other code point
bool is_alnum(char32_t c);      // letters and numbers (L*, N*)
bool is_word(char32_t c);       // regular-expression \w: alnum or "_"
bool is_printable(char32_t c);  // not a control, format, separator or unassigned code point (the blank is)
bool is_control(char32_t c);    // Cc: C0, DEL and the C1 controls U+0080-U+009F
// The embeddings, overrides and isolates of bidirectional text (U+202A-U+202E,
// U+2066-U+2069): each reorders what a terminal shows after it on the line.
bool is_bidi_control(char32_t c);
// Leaves a mark where it is shown: not white space, a control, a format
// character, a separator, an unassigned or surrogate code point, nor one
// that is ignorable by default (variation selectors, fillers, joiners).
bool is_visible(char32_t c);
// Two-letter Unicode general category, e.g. "Lu", "Nd", "Zs".
std::string category(char32_t c);

// --- case ----------------------------------------------------------------
std::string lower(std::string_view s);  // full case mapping (ICU root)
std::string upper(std::string_view s);
std::string ascii_lower(std::string_view s);

// --- splitting and stripping ---------------------------------------------
// Lines, broken at \n, \r, \r\n, \v, \f, \x1c-\x1e, \x85, U+2028 and U+2029;
// a break at the very end starts no empty line.
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);
// The words between runs of Unicode white space.
std::vector<std::string> split_ws(std::string_view s);
// The pieces between occurrences of a non-empty separator (empty ones kept).
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

std::string strip(std::string_view s);   // Unicode whitespace
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
std::string strip_chars(std::string_view s, std::string_view chars);  // code points of `chars`
std::string lstrip_chars(std::string_view s, std::string_view chars);
std::string rstrip_chars(std::string_view s, std::string_view chars);

std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
bool contains(std::string_view s, std::string_view needle);

// --- numbers -------------------------------------------------------------
// printf("%.Nf") of a double, e.g. format_fixed(0.125, 2) == "0.12".
std::string format_fixed(double x, int digits);
// A count with its thousands marked: grouped(1234567) == "1,234,567".
std::string grouped(int64_t n);
// A count with the word that agrees with it: counted(1, "page", "pages") ==
// "1 page", counted(0, "page", "pages") == "0 pages".
std::string counted(int64_t n, std::string_view one, std::string_view many);
// x rounded to `ndigits` decimals, correctly, ties to even on the exact value.
double round_half_even(double x, int ndigits);
// Shortest form that reads back to the same double: "1.0", "1e-05", "inf", "nan".
std::string repr_float(double x);

// The quoted literal of a text, as messages show names: in ' (or " when the
// text holds ' and no "), with \\, \t, \n, \r, \xNN, \uNNNN and \UNNNNNNNN
// escapes for what is not printable; each byte that is not UTF-8 as \udcNN.
std::string repr(std::string_view s);

// repr of a text that may be huge (a value from outside quoted in an error
// or a log line): whole when it has at most `max_code_points` code points,
// else the repr of that many followed by "... (N bytes)".
std::string repr_prefix(std::string_view s, size_t max_code_points = 80);

}  // namespace common
