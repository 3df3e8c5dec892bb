#pragma once
// UTF-8 text helpers with the semantics of the host language the product was
// first written in: lengths and positions count code points, whitespace and
// word classes are Unicode-aware, lower-casing uses the full case mapping.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// --- UTF-8 ---------------------------------------------------------------
bool valid_utf8(std::string_view s);
// Replaces every invalid sequence with U+FFFD.
std::string sanitize_utf8(std::string_view s);
// Decodes one code point at byte `i`, advancing `i`. Invalid bytes decode as
// U+FFFD and advance by one byte.
char32_t decode_at(std::string_view s, size_t& i);
std::u32string decode(std::string_view s);
void append_utf8(std::string& out, char32_t cp);
std::string encode(std::u32string_view s);

// Number of code points.
size_t cp_len(std::string_view s);
// Byte offset of code point index `n` (clamped to the end).
size_t cp_offset(std::string_view s, size_t n);
// Code points [start, end) (clamped, like a slice of non-negative bounds).
std::string cp_slice(std::string_view s, size_t start, size_t end = std::string::npos);

// --- character classes -----------------------------------------------------
bool is_space(char32_t c);      // str.isspace
bool is_alpha(char32_t c);      // str.isalpha (categories L*)
bool is_decimal(char32_t c);    // Nd
bool is_alnum(char32_t c);      // letters and numbers (L*, N*)
bool is_word(char32_t c);       // regular-expression \w: alnum or "_"
bool is_printable(char32_t c);  // str.isprintable
// Two-letter Unicode general category, e.g. "Lu", "Nd", "Zs".
std::string category(char32_t c);

// --- case ----------------------------------------------------------------
std::string lower(std::string_view s);  // full case mapping (ICU root)
std::string upper(std::string_view s);
std::string ascii_lower(std::string_view s);

// --- splitting and stripping ---------------------------------------------
// str.splitlines: breaks on \n, \r, \r\n, \v, \f, \x1c-\x1e, \x85, U+2028/9.
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);
// str.split() without a separator: runs of Unicode whitespace.
std::vector<std::string> split_ws(std::string_view s);
// str.split(sep) with a non-empty separator.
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
// round(x, ndigits): correctly rounded, ties to even on the exact value.
double round_half_even(double x, int ndigits);
// repr(float): shortest round-trip form, "1.0", "1e-05", "inf", "nan".
std::string repr_float(double x);

// repr(str): quoted with ' (or " when the text holds ' and no "), escapes
// as the host language writes them.
std::string repr(std::string_view s);

}  // namespace common
