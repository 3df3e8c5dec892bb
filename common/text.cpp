/*
 * Text helpers over UTF-8 held in std::string. decode_at is the one decoder that the validating,
 * counting, slicing, line-splitting, whitespace-splitting, stripping and repr functions step
 * through, so they agree on where a code point ends and how an ill-formed sequence is skipped.
 * Character classes use fixed tests for ASCII and ICU general categories above it. Case mapping
 * sanitises the text and round-trips it through UTF-16 for ICU, while ASCII-only input takes a
 * byte loop. The number helpers use printf and to_chars for fixed, grouped and shortest round-trip
 * text.
 */
#include "common/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/errors.hpp"

namespace common {

// --- UTF-8 ---------------------------------------------------------------

char32_t decode_at(std::string_view s, size_t& i, bool* valid) {
    // Reads one code point at byte i and moves i past it; i must be below s.size(). Anything
    // ill-formed returns U+FFFD, sets *valid to false, and skips the lead byte plus the
    // continuation bytes that were accepted. For example, E2 82 followed by 'A' moves i by 2 and
    // leaves 'A' for the next call.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    const unsigned char c = p[i];
    if (valid) *valid = true;
    if (c < 0x80) {
        ++i;
        return c;
    }
    // The bytes allowed after the lead byte: the second one's range rules out
    // overlong forms, surrogates and code points above U+10FFFF.
    size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2, cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3, cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // Continuation bytes and C0, C1 and F5..FF cannot start a sequence. With need 0 the loop
        // below reads nothing, so exactly one byte is skipped.
        need = 0, cp = 0;
    }
    size_t k = 1;
    for (; k <= need && i + k < n; ++k) {
        const unsigned char cc = p[i + k];
        if (k == 1 ? (cc < lo || cc > hi) : (cc & 0xC0) != 0x80) break;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // k passes need only when every required byte was present and in range. A sequence cut off by
    // the end of s leaves k at most need.
    if (need > 0 && k > need) {
        i += k;
        return cp;
    }
    // An ill-formed sequence: its maximal subpart (at least the lead byte).
    i += k;
    if (valid) *valid = false;
    return 0xFFFD;
}

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    bool ok = true;
    while (i < s.size()) {
        // Eight ASCII bytes at a time, which most text is.
        if (i + 8 <= s.size()) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        // Stops at the first ill-formed sequence; a sequence truncated at the end of s counts as
        // ill-formed too.
        decode_at(s, i, &ok);
        if (!ok) return false;
    }
    return true;
}

// Valid input is returned unchanged after one scan. Otherwise each ill-formed maximal subpart,
// however many bytes long, is replaced by the same three-byte sequence, while valid characters are
// copied byte for byte.
std::string sanitize_utf8(std::string_view s) {
    if (valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    size_t i = 0;
    bool ok = true;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            out.push_back(s[i++]);
            continue;
        }
        const size_t at = i;
        decode_at(s, i, &ok);
        if (ok)
            out.append(s.substr(at, i - at));
        else
            out += "\xEF\xBF\xBD";
    }
    return out;
}

// Ill-formed subparts come out as U+FFFD, one per subpart, so encode(decode(s)) gives back s only
// when s is valid.
std::u32string decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) out.push_back(decode_at(s, i));
    return out;
}

// Picks 1 to 4 bytes by range. For example, U+00E9 is below 0x800, so it becomes 0xC0 | (0xE9 >>
// 6) = 0xC3 followed by 0x80 | (0xE9 & 0x3F) = 0xA9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encode(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

// Counts the code points that decode_at would yield; each ill-formed subpart counts as one.
size_t cp_len(std::string_view s) {
    size_t n = 0;
    size_t i = 0;
    while (i < s.size()) {
        decode_at(s, i);
        ++n;
    }
    return n;
}

// Returns the byte offset of code point n, or s.size() when s has fewer. For example, in a
// two-byte character followed by "!", n = 1 gives 2.
size_t cp_offset(std::string_view s, size_t n) {
    size_t i = 0;
    while (n > 0 && i < s.size()) {
        decode_at(s, i);
        --n;
    }
    return i;
}

// Works in code point indices, half-open: end = npos means up to the end, and end <= start gives
// "". The end offset is measured from b, so only end - start more code points are decoded.
std::string cp_slice(std::string_view s, size_t start, size_t end) {
    size_t b = cp_offset(s, start);
    if (end == std::string::npos) return std::string(s.substr(b));
    if (end <= start) return {};
    size_t e = b + cp_offset(s.substr(b), end - start);
    return std::string(s.substr(b, e - b));
}

// --- character classes -----------------------------------------------------

bool is_space(char32_t c) {
    // These are the code points that the regex \s translation lists; 0x1C..0x1F count even though
    // Unicode's White_Space property leaves them out.
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_alpha(char32_t c) {
    // (c | 0x20) folds 'A'..'Z' onto 'a'..'z', so one range test covers both cases. Above ASCII,
    // any letter category (Lu, Ll, Lt, Lm, Lo) counts.
    if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0;
}

bool is_decimal(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    // Only the Nd category counts, so digits in other number categories such as No are not
    // decimal.
    return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

// Returns -1 for anything that is_decimal rejects, so callers can test a single value.
int decimal_value(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9' ? static_cast<int>(c - '0') : -1;
    return is_decimal(c) ? u_charDigitValue(static_cast<UChar32>(c)) : -1;
}

bool is_alnum(char32_t c) {
    if (c < 0x80) return is_alpha(c) || (c >= '0' && c <= '9');
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool is_word(char32_t c) { return c == '_' || is_alnum(c); }

// Space is the only separator that counts as printable. Controls, format characters, surrogates,
// private use, unassigned code points and every other Zs, Zl or Zp character do not count, so
// U+00A0 is not printable.
bool is_printable(char32_t c) {
    if (c == ' ') return true;
    if (c < 0x80) return c > 0x20 && c < 0x7F;
    auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    constexpr auto bad = U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CS_MASK | U_GC_CO_MASK |
                         U_GC_CN_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK | U_GC_ZS_MASK;
    return (mask & bad) == 0;
}

// Covers the C0 range, DEL and the C1 range 0x80..0x9F.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_bidi_control(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

// Differs from is_printable in three ways: White_Space and Default_Ignorable code points are
// hidden, space itself is not visible, and private-use characters count as visible because Co is
// not in the mask.
bool is_visible(char32_t c) {
    if (c < 0x80) return c > 0x20 && c < 0x7F;
    const auto u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_WHITE_SPACE) || u_hasBinaryProperty(u, UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
        return false;
    constexpr auto unseen = U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CS_MASK | U_GC_CN_MASK | U_GC_ZL_MASK |
                            U_GC_ZP_MASK | U_GC_ZS_MASK;
    return (U_GET_GC_MASK(u) & unseen) == 0;
}

// u_charType's value indexes the table, so the names must follow ICU's UCharCategory order;
// out-of-range values read as "Cn".
std::string category(char32_t c) {
    static const char* names[] = {
        "Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Me", "Mc", "Nd", "Nl", "No", "Zs", "Zl", "Zp",
        "Cc", "Cf", "Co", "Cs", "Pd", "Ps", "Pe", "Pc", "Po", "Sm", "Sc", "Sk", "So", "Pi", "Pf"};
    int t = u_charType(static_cast<UChar32>(c));
    if (t < 0 || t >= static_cast<int>(sizeof(names) / sizeof(names[0]))) return "Cn";
    return names[t];
}

// --- case ----------------------------------------------------------------

namespace {
// Converts to UTF-16 in two passes (measure, then fill), then maps with fn into a buffer of 3 *
// length + 4 units, retrying once at the size ICU reports if that overflows, and converts back in
// two passes. Sanitising first keeps the UTF-8 conversion from failing on ill-formed bytes.
template <typename Fn>
std::string icu_case(std::string_view s, Fn fn) {
    std::string clean = sanitize_utf8(s);
    UErrorCode err = U_ZERO_ERROR;
    int32_t ulen = 0;
    u_strFromUTF8(nullptr, 0, &ulen, clean.data(), static_cast<int32_t>(clean.size()), &err);
    // The measuring call reports U_BUFFER_OVERFLOW_ERROR by design, so err is reset before each
    // real call.
    err = U_ZERO_ERROR;
    std::u16string src(static_cast<size_t>(ulen), u'\0');
    u_strFromUTF8(src.data(), ulen, nullptr, clean.data(), static_cast<int32_t>(clean.size()), &err);
    std::u16string dst(src.size() * 3 + 4, u'\0');
    err = U_ZERO_ERROR;
    int32_t dlen = fn(dst.data(), static_cast<int32_t>(dst.size()), src.data(), ulen, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        dst.assign(static_cast<size_t>(dlen) + 1, u'\0');
        err = U_ZERO_ERROR;
        dlen = fn(dst.data(), static_cast<int32_t>(dst.size()), src.data(), ulen, &err);
    }
    if (U_FAILURE(err)) throw RuntimeError("case mapping failed");
    std::string out;
    int32_t olen = 0;
    err = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &olen, dst.data(), dlen, &err);
    out.assign(static_cast<size_t>(olen), '\0');
    err = U_ZERO_ERROR;
    u_strToUTF8(out.data(), olen, nullptr, dst.data(), dlen, &err);
    return out;
}
bool is_ascii(std::string_view s) {
    for (char ch : s)
        if (static_cast<unsigned char>(ch) >= 0x80) return false;
    return true;
}
}  // namespace

std::string ascii_lower(std::string_view s) {
    // Changes only 'A'..'Z'; every other byte, including those of multi-byte characters, is copied
    // unchanged.
    std::string out(s);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    return out;
}

std::string lower(std::string_view s) {
    // ASCII-only text takes the byte loop. Other text is mapped with the root locale (""), so the
    // result does not depend on the process's locale.
    if (is_ascii(s)) return ascii_lower(s);
    return icu_case(s, [](UChar* d, int32_t dc, const UChar* sr, int32_t sl, UErrorCode* e) {
        return u_strToLower(d, dc, sr, sl, "", e);
    });
}

std::string upper(std::string_view s) {
    if (is_ascii(s)) {
        std::string out(s);
        for (char& ch : out)
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
        return out;
    }
    return icu_case(s, [](UChar* d, int32_t dc, const UChar* sr, int32_t sl, UErrorCode* e) {
        return u_strToUpper(d, dc, sr, sl, "", e);
    });
}

// --- splitting and stripping ---------------------------------------------

namespace {
// These are the line ends for splitlines: vertical characters only, so tab, 0x1F, space and the
// other horizontal separators of is_space are excluded.
bool is_line_break(char32_t c) {
    switch (c) {
        case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
        case 0x85: case 0x2028: case 0x2029:
            return true;
        default:
            return false;
    }
}
}  // namespace

// A "\r\n" pair is one break, and with keepends the break's bytes stay on the line. A final break
// adds no empty line: "a\nb\n" gives "a", "b", "\n" gives "", and "" gives nothing.
std::vector<std::string> splitlines(std::string_view s, bool keepends) {
    std::vector<std::string> out;
    size_t start = 0;
    size_t i = 0;
    while (i < s.size()) {
        size_t at = i;
        char32_t c = decode_at(s, i);
        if (!is_line_break(c)) continue;
        size_t end_of_break = i;
        if (c == '\r' && i < s.size() && s[i] == '\n') end_of_break = ++i;
        out.emplace_back(s.substr(start, (keepends ? end_of_break : at) - start));
        start = end_of_break;
    }
    if (start < s.size()) out.emplace_back(s.substr(start));
    return out;
}

// Splits on runs of is_space characters. Leading and trailing runs give no empty words, so "  a  b
// " gives "a", "b" and an all-space string gives none.
std::vector<std::string> split_ws(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    size_t word_start = std::string::npos;
    while (i < s.size()) {
        size_t at = i;
        char32_t c = decode_at(s, i);
        if (is_space(c)) {
            if (word_start != std::string::npos) {
                out.emplace_back(s.substr(word_start, at - word_start));
                word_start = std::string::npos;
            }
        } else if (word_start == std::string::npos) {
            word_start = at;
        }
    }
    if (word_start != std::string::npos) out.emplace_back(s.substr(word_start));
    return out;
}

// Splits at every non-overlapping occurrence, left to right, so n separators give n + 1 parts:
// "a,,b" gives "a", "", "b", and "" gives one empty part.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
    if (sep.empty()) throw ValueError("empty separator");
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) break;
        out.emplace_back(s.substr(start, pos - start));
        start = pos + sep.size();
    }
    out.emplace_back(s.substr(start));
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += sep;
        out += parts[k];
    }
    return out;
}

namespace {
// b ends at the first code point failing pred, or at s.size() when all pass; e walks back from the
// end. On the left, ill-formed bytes reach pred as U+FFFD.
template <typename Pred>
std::string strip_impl(std::string_view s, bool left, bool right, Pred pred) {
    size_t b = 0;
    size_t e = s.size();
    if (left) {
        size_t i = 0;
        while (i < s.size()) {
            size_t at = i;
            if (!pred(decode_at(s, i))) {
                b = at;
                break;
            }
            b = i;
        }
    }
    if (right) {
        // Walk back one code point at a time: the text between stays unread.
        while (e > b) {
            // Backs up over at most three continuation bytes to find a lead byte. If the bytes
            // from there do not decode to one valid code point ending exactly at e, stripping
            // stops, so ill-formed bytes at the end are never stripped.
            size_t start = e - 1;
            while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
            size_t i = start;
            bool valid = true;
            const char32_t c = decode_at(s, i, &valid);
            if (!valid || i != e || !pred(c)) break;
            e = start;
        }
    }
    if (e < b) e = b;
    return std::string(s.substr(b, e - b));
}
}  // namespace

std::string strip(std::string_view s) { return strip_impl(s, true, true, is_space); }
std::string lstrip(std::string_view s) { return strip_impl(s, true, false, is_space); }
std::string rstrip(std::string_view s) { return strip_impl(s, false, true, is_space); }

namespace {
// The set is decoded once and captured by value, so the predicate owns its copy.
auto in_set(std::string_view chars) {
    std::u32string set = decode(chars);
    return [set](char32_t c) { return set.find(c) != std::u32string::npos; };
}
}  // namespace

std::string strip_chars(std::string_view s, std::string_view chars) {
    // Each code point of chars is stripped on its own, in any order, not as a substring.
    return strip_impl(s, true, true, in_set(chars));
}
std::string lstrip_chars(std::string_view s, std::string_view chars) {
    return strip_impl(s, true, false, in_set(chars));
}
std::string rstrip_chars(std::string_view s, std::string_view chars) {
    return strip_impl(s, false, true, in_set(chars));
}

// Matches are found left to right without overlap, and inserted text is never searched again, so
// replacing "aa" with "a" in "aaaa" gives "aa".
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(s);
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t pos = s.find(from, start);
        if (pos == std::string_view::npos) break;
        out.append(s.substr(start, pos - start));
        out.append(to);
        start = pos + from.size();
    }
    out.append(s.substr(start));
    return out;
}

bool contains(std::string_view s, std::string_view needle) {
    return s.find(needle) != std::string_view::npos;
}

// --- numbers -------------------------------------------------------------

std::string format_fixed(double x, int digits) {
    // glibc's printf rounds the exact binary value, ties to even.
    int n = std::snprintf(nullptr, 0, "%.*f", digits, x);
    // The first snprintf measured the length; this buffer has room for the NUL, which the resize
    // then drops.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), "%.*f", digits, x);
    out.resize(static_cast<size_t>(n));
    return out;
}

// Puts a comma before each digit whose number of digits to its right is a multiple of three,
// skipping the sign: -1234567 gives "-1,234,567".
std::string grouped(int64_t n) {
    const std::string digits = std::to_string(n);
    const size_t sign = n < 0 ? 1 : 0;
    std::string out = digits.substr(0, sign);
    for (size_t i = sign; i < digits.size(); ++i) {
        if (i > sign && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

// Only n == 1 takes `one`, so zero and negative counts take `many`: counted(0, "file", "files")
// gives "0 files".
std::string counted(int64_t n, std::string_view one, std::string_view many) {
    std::string out = std::to_string(n);
    out.push_back(' ');
    out.append(n == 1 ? one : many);
    return out;
}

// Non-finite values, and requests for more than 300 digits, come back unchanged. Negative ndigits
// scales down and rounds, so 250 with -2 gives nearbyint(2.5) = 2, then 200. Otherwise printf
// rounds the exact binary value and strtod reads the result back, so 2.675 with 2 gives 2.67,
// since the stored double lies just below 2.675.
double round_half_even(double x, int ndigits) {
    if (!std::isfinite(x)) return x;
    if (ndigits > 300) return x;
    if (ndigits < 0) {
        double p = std::pow(10.0, -ndigits);
        double y = x / p;
        double r = std::nearbyint(y);  // default rounding mode: ties to even
        return r * p;
    }
    std::string s = format_fixed(x, ndigits);
    return std::strtod(s.c_str(), nullptr);
}

// to_chars in scientific form gives the shortest round-trip digits. These are laid out plainly
// when the decimal exponent is from -4 to 15, and in exponent form otherwise with at least two
// exponent digits. For example, 1e16 gives "1e+16", 123.5 gives "123.5", 100.0 gives "100.0" and
// 0.0001 gives "0.0001".
std::string repr_float(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci looks like "-1.2345e+05": split sign, digits and exponent.
    bool neg = sci[0] == '-';
    if (neg) sci.erase(0, 1);
    size_t epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    int exp = std::atoi(sci.c_str() + epos + 1);
    std::string digits;
    for (char ch : mant)
        if (ch != '.') digits.push_back(ch);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string out = neg ? "-" : "";
    const int nd = static_cast<int>(digits.size());
    if (exp < -4 || exp >= 16) {
        out += digits.substr(0, 1);
        if (nd > 1) out += "." + digits.substr(1);
        char e[16];
        std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out += e;
    } else if (exp < 0) {
        out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    } else if (exp + 1 >= nd) {
        out += digits + std::string(static_cast<size_t>(exp + 1 - nd), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<size_t>(exp + 1)) + "." + digits.substr(static_cast<size_t>(exp + 1));
    }
    return out;
}

// Quotes at most max_code_points code points; when the text is cut, the byte length of the whole
// string follows the quoted prefix.
std::string repr_prefix(std::string_view s, size_t max_code_points) {
    const size_t cut = cp_offset(s, max_code_points);
    if (cut >= s.size()) return repr(s);
    return repr(s.substr(0, cut)) + "... (" + std::to_string(s.size()) + " bytes)";
}

// Uses single quotes unless the text holds a single quote and no double quote, and escapes the
// chosen quote and backslash. Printable non-ASCII characters keep their UTF-8 bytes; other
// characters become escapes sized to the code point.
std::string repr(std::string_view s) {
    bool has_single = s.find('\'') != std::string_view::npos;
    bool has_double = s.find('"') != std::string_view::npos;
    char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    size_t i = 0;
    while (i < s.size()) {
        size_t at = i;
        bool valid = true;
        char32_t c = decode_at(s, i, &valid);
        if (!valid) {
            // Each byte that is not UTF-8 shows as the surrogate escape that
            // names it, so two different broken names never look alike.
            for (size_t k = at; k < i; ++k) {
                char b[16];
                std::snprintf(b, sizeof b, "\\udc%02x", static_cast<unsigned char>(s[k]));
                out += b;
            }
            continue;
        }
        if (c == static_cast<char32_t>(quote) || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned>(c));
            out += b;
        } else if (c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else if (is_printable(c)) {
            out.append(s.substr(at, i - at));
        } else if (c <= 0xFF) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned>(c));
            out += b;
        } else if (c <= 0xFFFF) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned>(c));
            out += b;
        } else {
            char b[12];
            std::snprintf(b, sizeof b, "\\U%08x", static_cast<unsigned>(c));
            out += b;
        }
    }
    out.push_back(quote);
    return out;
}

}  // namespace common
