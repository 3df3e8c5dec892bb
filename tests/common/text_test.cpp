#include "common/text.hpp"

#include <gtest/gtest.h>

using namespace common;

TEST(Text, CodePointLengthsAndSlices) {
    EXPECT_EQ(cp_len("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);
    EXPECT_EQ(cp_slice("h\xC3\xA9llo", 1, 3), "\xC3\xA9l");
    EXPECT_EQ(cp_slice("abc", 5, 9), "");
    EXPECT_FALSE(valid_utf8("\xC3"));
    EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));  // surrogate
    EXPECT_EQ(sanitize_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

// One repair of broken UTF-8 everywhere: each maximal subpart of an
// ill-formed sequence is one U+FFFD, and walking the text code point by code
// point sees the same; a name shows each broken byte as its own escape.
TEST(Text, BrokenUtf8IsRepairedByMaximalSubparts) {
    const std::string R = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        std::string bytes, repaired, shown;
    } cases[] = {
        {"a\xFF" "b", "a" + R + "b", "'a\\udcffb'"},
        {"\xE2\x82x", R + "x", "'\\udce2\\udc82x'"},     // a cut-off sequence is one
        {"\xE2\x82", R, "'\\udce2\\udc82'"},             // also at the end
        {"\xF0\x90\x80" "A", R + "A", "'\\udcf0\\udc90\\udc80A'"},
        {"\xED\xA0\x80", R + R + R, "'\\udced\\udca0\\udc80'"},  // a surrogate: the lead byte alone
        {"\xF0\x80\x80", R + R + R, "'\\udcf0\\udc80\\udc80'"},  // overlong
        {"\xE0\x9F\x80", R + R + R, "'\\udce0\\udc9f\\udc80'"},
        {"\xC0\xAF", R + R, "'\\udcc0\\udcaf'"},
        {"\xF4\x90\x80\x80", R + R + R + R, "'\\udcf4\\udc90\\udc80\\udc80'"},  // above U+10FFFF
        {"\x80\x80", R + R, "'\\udc80\\udc80'"},
        {"\xF5z", R + "z", "'\\udcf5z'"},
        {"\xF1\x80\x80\xE2\x82\xAC", R + "\xE2\x82\xAC", "'\\udcf1\\udc80\\udc80\xE2\x82\xAC'"},
        {R, R, "'" + R + "'"},  // a real U+FFFD stays and is valid
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_utf8(c.bytes), c.repaired) << repr(c.bytes);
        EXPECT_EQ(valid_utf8(c.bytes), c.bytes == c.repaired) << repr(c.bytes);
        EXPECT_EQ(decode(c.bytes), decode(c.repaired)) << repr(c.bytes);
        EXPECT_EQ(cp_len(c.bytes), cp_len(c.repaired)) << repr(c.bytes);
        EXPECT_EQ(repr(c.bytes), c.shown);
    }
}

TEST(Text, Splitlines) {
    using V = std::vector<std::string>;
    EXPECT_EQ(splitlines("a\nb\r\nc\rd\x0b" "e\xE2\x80\xA8" "f\n"), (V{"a", "b", "c", "d", "e", "f"}));
    EXPECT_EQ(splitlines("a\r\n\nb", true), (V{"a\r\n", "\n", "b"}));
    EXPECT_EQ(splitlines(""), V{});
    EXPECT_EQ(splitlines("\n"), V{""});
}

TEST(Text, StripAndSplitUseUnicodeWhitespace) {
    EXPECT_EQ(strip("\xC2\xA0 x y\xE3\x80\x80\n"), "x y");
    EXPECT_EQ(split_ws(" a\xE2\x80\x83" "b  c "), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(strip_chars("--a-b--", "-"), "a-b");
    EXPECT_EQ(rstrip("x\xE2\x80\x8B"), "x\xE2\x80\x8B");  // zero-width space is not whitespace
    // Bytes that are not UTF-8 are kept, wherever they stand.
    EXPECT_EQ(strip(" a\xFF \x80\xE3\x80\x80"), "a\xFF \x80");
    EXPECT_EQ(strip("\xE3\x80\x80 \xC2\xA0"), "");
    EXPECT_EQ(rstrip("\x80\x80\x80 "), "\x80\x80\x80");
    EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
}

TEST(Text, CaseMappingIsFull) {
    EXPECT_EQ(lower("ABC"), "abc");
    EXPECT_EQ(lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(lower("\xC4\xB0"), "i\xCC\x87");  // capital I with dot above
    EXPECT_EQ(upper("stra\xC3\x9F" "e"), "STRASSE");
}

TEST(Text, Classes) {
    EXPECT_TRUE(is_word(U'_'));
    EXPECT_TRUE(is_word(U'\u00e9'));
    EXPECT_TRUE(is_word(U'\u0663'));
    EXPECT_FALSE(is_word(U'-'));
    EXPECT_TRUE(is_space(U'\u2003'));
    EXPECT_FALSE(is_space(U'\u200b'));
    EXPECT_EQ(category(U'A'), "Lu");
    EXPECT_EQ(category(U'\u0301'), "Mn");
}

TEST(Text, ControlsAndVisibleCharacters) {
    for (char32_t c : {U'\0', U'\n', U'\x1b', U'\x7f', U'\u0080', U'\u0085', U'\u009b', U'\u009f'})
        EXPECT_TRUE(is_control(c)) << static_cast<unsigned>(c);
    for (char32_t c : {U' ', U'~', U'\u00a0', U'\u00a1', U'\u200b'}) EXPECT_FALSE(is_control(c)) << static_cast<unsigned>(c);
    // Marks that show: letters, digits, punctuation, symbols, combining
    // marks, private use.
    for (char32_t c : {U'a', U'~', U'\u00e9', U'\u0301', U'\u0663', U'\u2014', U'\u4e2d', U'\U0001f600', U'\ue000'})
        EXPECT_TRUE(is_visible(c)) << static_cast<unsigned>(c);
    // White space, controls, format characters, separators, fillers and
    // other code points ignorable by default, unassigned ones.
    for (char32_t c : {U' ', U'\t', U'\x7f', U'\u0085', U'\u009b', U'\u00a0', U'\u00ad', U'\u034f', U'\u115f',
                       U'\u180e', U'\u2003', U'\u200b', U'\u200d', U'\u2028', U'\u2060', U'\u3000', U'\u3164',
                       U'\ufe0f', U'\ufeff', U'\uffa0', U'\U000e0041', char32_t{0x0378}})
        EXPECT_FALSE(is_visible(c)) << std::hex << static_cast<unsigned>(c);
    // The controls that reorder the rest of a line, and marks beside them
    // that do not.
    for (char32_t c : {U'\u202a', U'\u202b', U'\u202c', U'\u202d', U'\u202e', U'\u2066', U'\u2067', U'\u2068',
                       U'\u2069'})
        EXPECT_TRUE(is_bidi_control(c)) << std::hex << static_cast<unsigned>(c);
    for (char32_t c : {U'a', U'\u05d0', U'\u200e', U'\u200f', U'\u2029', U'\u206a', U'\u061c'})
        EXPECT_FALSE(is_bidi_control(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Text, Numbers) {
    EXPECT_EQ(format_fixed(0.125, 2), "0.12");
    EXPECT_EQ(format_fixed(1.005, 2), "1.00");
    EXPECT_DOUBLE_EQ(round_half_even(2.675, 2), 2.67);
    EXPECT_DOUBLE_EQ(round_half_even(0.5, 0), 0.0);
    EXPECT_DOUBLE_EQ(round_half_even(1.5, 0), 2.0);
    struct {
        double v;
        const char* s;
    } cases[] = {{1.0, "1.0"}, {0.1, "0.1"}, {1e-05, "1e-05"}, {0.0001, "0.0001"}, {1e16, "1e+16"},
                 {123456789012345.0, "123456789012345.0"}, {-2.5, "-2.5"}, {0.3333333333333333, "0.3333333333333333"}};
    for (auto& c : cases) EXPECT_EQ(repr_float(c.v), c.s);
}

TEST(Text, CountedAgreesWithItsNumber) {
    EXPECT_EQ(counted(0, "leaf", "leaves"), "0 leaves");
    EXPECT_EQ(counted(1, "leaf", "leaves"), "1 leaf");
    EXPECT_EQ(counted(2, "page", "pages"), "2 pages");
    EXPECT_EQ(counted(1001, "page", "pages"), "1001 pages");
}

TEST(Text, Repr) {
    EXPECT_EQ(repr("a"), "'a'");
    EXPECT_EQ(repr("it's"), "\"it's\"");
    EXPECT_EQ(repr("a\nb\\"), "'a\\nb\\\\'");
    EXPECT_EQ(repr("\xC3\xA9\x01"), "'\xC3\xA9\\x01'");
    EXPECT_EQ(repr("\xE2\x80\xA8"), "'\\u2028'");
}

TEST(Text, ReprPrefixQuotesTheStartOfAHugeText) {
    EXPECT_EQ(repr_prefix("short"), "'short'");
    EXPECT_EQ(repr_prefix(std::string(80, 'a')), repr(std::string(80, 'a')));
    EXPECT_EQ(repr_prefix(std::string(4'000'000, 'a')), repr(std::string(80, 'a')) + "... (4000000 bytes)");
    // Cut at a code point, never inside one.
    EXPECT_EQ(repr_prefix("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "'\xC3\xA9\xC3\xA9'... (6 bytes)");
}
