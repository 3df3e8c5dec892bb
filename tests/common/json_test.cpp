/*
 * Tests the common JSON layer. Compact writing uses ", " and ": " separators, escapes non-ASCII
 * and astral characters, writes special floats as bare words and repairs invalid UTF-8.
 * `quoted_size` is checked against `quote`. Reading rejects malformed text and byte-order marks,
 * and depth is limited both before parsing and when writing. The Python-like `text_form` and
 * `repr_form` are covered, along with the truthiness rule of `is_set`.
 */
#include "common/json.hpp"
#include "common/errors.hpp"

#include <gtest/gtest.h>

#include <cmath>

using common::ordered_json;

TEST(Json, DumpsMatchesHostDefaults) {
    ordered_json v = {{"b", 1}, {"a", {1.5, 2.0, nullptr, true}}, {"t", "caf\xC3\xA9 \"q\"\n"}};
    EXPECT_EQ(common::dumps(v), R"({"b": 1, "a": [1.5, 2.0, null, true], "t": "caf\u00e9 \"q\"\n"})");
    common::DumpOptions sorted;
    sorted.sort_keys = true;
    // `sort_keys` reorders object keys only at output, so "a" comes before "b".
    EXPECT_EQ(common::dumps(ordered_json{{"b", 1}, {"a", 2}}, sorted), R"({"a": 2, "b": 1})");
}

TEST(Json, PrettyKeepsNonAsciiAndEscapesAstral) {
    ordered_json v = {{"k", "\xC3\xA9\xF0\x9F\x98\x80"}, {"e", ordered_json::array()}, {"o", ordered_json::object()}};
    // Pretty writing keeps raw UTF-8 bytes, indents by two spaces and writes empty containers as
    // [] and {}.
    EXPECT_EQ(common::dumps_pretty(v), "{\n  \"k\": \"\xC3\xA9\xF0\x9F\x98\x80\",\n  \"e\": [],\n  \"o\": {}\n}");
    // Compact writing escapes an astral character as a surrogate pair.
    EXPECT_EQ(common::dumps(ordered_json("\xF0\x9F\x98\x80")), "\"\\ud83d\\ude00\"");
}

TEST(Json, SpecialFloatsAndInvalidUtf8) {
    // NaN and infinities are written as bare words, and a small exponent gets two digits, as in
    // "1e-07".
    EXPECT_EQ(common::dumps(ordered_json(NAN)), "NaN");
    EXPECT_EQ(common::dumps(ordered_json(-INFINITY)), "-Infinity");
    EXPECT_EQ(common::dumps(ordered_json(1e-7)), "1e-07");
    // The stray 0xFF byte is replaced by U+FFFD, not rejected.
    EXPECT_EQ(common::dumps(ordered_json(std::string("a\xFF"))), "\"a\\ufffd\"");
}

// What a text takes in JSON is known without writing it: escapes, astral
// characters as two, invalid UTF-8 as its repair, in either writing.
TEST(Json, AQuotedTextsSizeIsThatOfItsWriting) {
    // The texts cover empty, plain, control and escaped characters, two-, three- and four-byte
    // sequences, and a truncated sequence followed by an invalid byte.
    for (const std::string& text : {std::string(""), std::string("plain"), std::string("q\"b\\n\n\t\x01\x7f"),
                                   std::string("\xc3\xa9t\xc3\xa9"), std::string("\xe6\xa8\xa1\xe5\x9d\x97"),
                                   std::string("\xf0\x9d\x90\x80x"), std::string("bad\xe2\x82x\xff")}) {
        for (const bool ascii : {true, false}) {
            SCOPED_TRACE(common::quote(text) + (ascii ? " escaped" : " as UTF-8"));
            EXPECT_EQ(common::quoted_size(text, ascii), common::quote(text, ascii).size());
        }
    }
}

TEST(Json, LoadsAndBom) {
    EXPECT_TRUE(common::has_bom("\xEF\xBB\xBF{}"));
    EXPECT_FALSE(common::has_bom("{}"));
    EXPECT_EQ(common::loads(R"({"x": [1]})")["x"][0], 1);
    EXPECT_THROW(common::loads("{"), common::ValueError);
    // A byte-order mark is not JSON, in every file read.
    EXPECT_THROW(common::loads("\xEF\xBB\xBF{}"), common::ValueError);
}

// Nesting is counted on the bytes, texts skipped, so a reader refuses deep
// text before building a value that copying or writing could not survive.
TEST(Json, NestingPastTheLimitIsRefused) {
    const auto nest = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const size_t limit = common::MAX_JSON_DEPTH;
    // In the escaped-quote case the outer array plus nest(limit) makes limit+1 levels. In the
    // escaped-backslash case the string ends, so the outer array plus nest(limit-1) makes exactly
    // limit. Leading unmatched closers never raise the depth above 1.
    const struct {
        std::string text;
        bool deeper;
    } cases[] = {
        {nest(limit), false},
        {nest(limit + 1), true},
        {std::string(limit + 1, '['), true},                      // never closed
        {R"({"a": ")" + std::string(limit + 1, '{') + R"("})", false},  // inside a text
        {R"(["\"", )" + nest(limit) + "]", true},                   // an escaped quote ends no text
        {R"(["\\", )" + nest(limit - 1) + "]", false},              // an escaped backslash does
        {std::string(limit + 1, ']') + "[]", false},
    };
    for (const auto& c : cases) {
        const std::string shown = c.text.substr(0, 12);
        EXPECT_EQ(common::nests_deeper_than(c.text, limit), c.deeper) << shown;
        if (c.deeper) {
            // A text that is too deep throws `NestingError` from `loads`, while
            // `loads_or_discarded` returns a discarded value instead.
            EXPECT_THROW(common::loads(c.text), common::NestingError) << shown;
            EXPECT_TRUE(common::loads_or_discarded(c.text).is_discarded()) << shown;
        }
    }
    // A second argument to `loads` sets its own limit: 11 levels against a limit of 10 is refused.
    EXPECT_THROW(common::loads(nest(11), 10), common::NestingError);
    EXPECT_EQ(common::dumps(common::loads(nest(limit))), nest(limit));
    // A value built deeper than any reader takes is not written either.
    ordered_json deep = ordered_json::array();
    // Wrapping the starting empty array limit times gives limit+1 levels, one past what a reader
    // accepts.
    for (size_t i = 0; i < limit; ++i) {
        ordered_json outer = ordered_json::array();
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    EXPECT_THROW(common::dumps(deep), common::NestingError);
}

TEST(Json, TextForms) {
    // Strings are bare at the top level but quoted inside containers, with single quotes unless
    // the text holds one. Whole floats keep ".0".
    const std::vector<std::pair<ordered_json, std::string>> cases = {
        {nullptr, "None"},
        {true, "True"},
        {false, "False"},
        {7, "7"},
        {-3, "-3"},
        {7.5, "7.5"},
        {7.0, "7.0"},
        {1e-5, "1e-05"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {ordered_json::array({"a", 1, nullptr, "it's"}), R"(['a', 1, None, "it's"])"},
        {ordered_json{{"k", false}, {"j", ordered_json::array()}}, "{'k': False, 'j': []}"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(common::text_form(value), text) << value.dump();
    // `repr_form` quotes a string even at the top level.
    EXPECT_EQ(common::repr_form("x"), "'x'");
}

TEST(Json, IsSet) {
    // Null, false, zero, the empty string and empty containers are unset. Any non-empty container
    // counts as set, even one holding only unset members.
    for (const ordered_json& v : {ordered_json(nullptr), ordered_json(false), ordered_json(0), ordered_json(0.0),
                                  ordered_json(""), ordered_json::array(), ordered_json::object()})
        EXPECT_FALSE(common::is_set(v)) << v.dump();
    for (const ordered_json& v : {ordered_json(true), ordered_json(-1), ordered_json(0.5), ordered_json(" "),
                                  ordered_json::array({0}), ordered_json{{"a", nullptr}}})
        EXPECT_TRUE(common::is_set(v)) << v.dump();
}
