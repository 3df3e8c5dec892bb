/*
 * Tests for the claimaudit JSON reader, each parsing its own text with Document::parse and reading
 * the result through root() and the Value accessors. The tests cover member order, repeated keys,
 * escapes, lone surrogates and numbers outside double range. They also cover the plain() and
 * holds_lone_surrogate() flags, and the exact messages and positions of ParseError,
 * common::UnicodeDecodeError and DepthError. The helpers first_invalid_utf8 and
 * find_lone_surrogate are tested directly at every offset around the block boundaries used for
 * fast scanning. Deep-nesting cases check that parsing depth does not depend on the call stack.
 */
#include "lorewick/templates/docs/claimaudit_json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace {

using lorewick::claimaudit::json::Document;
using lorewick::claimaudit::json::Kind;
using lorewick::claimaudit::json::ParseError;

// Collects an object's keys by index from 0 to size()-1, so a test can compare both the set of
// keys and the order in which they are stored.
std::vector<std::string> keys_of(const lorewick::claimaudit::json::Value& v) {
    std::vector<std::string> out;
    for (size_t i = 0; i < v.size(); ++i) out.emplace_back(v.key(i));
    return out;
}

// Spaces, CR LF and a tab between members must all count as whitespace, and keys must come back in
// text order (z, a, m), not sorted.
TEST(ClaimauditJson, ReadsNestedValuesInDocumentOrder) {
    Document doc = Document::parse(
        " {\"z\": [1, -2.5e3, true, false, null, \"s\"],\r\n\t\"a\": {\"k\": \"v\"}, \"m\": {}} ");
    auto root = doc.root();
    ASSERT_TRUE(root.is_object());
    EXPECT_EQ(keys_of(root), (std::vector<std::string>{"z", "a", "m"}));
    auto z = root.value(0);
    ASSERT_EQ(z.size(), 6u);
    EXPECT_EQ(z.item(0).as_number(), 1.0);
    // -2.5e3 is read as -2.5 × 1000 = -2500.
    EXPECT_EQ(z.item(1).as_number(), -2500.0);
    EXPECT_TRUE(z.item(2).as_bool());
    EXPECT_FALSE(z.item(3).as_bool());
    EXPECT_TRUE(z.item(4).is_null());
    EXPECT_EQ(z.item(5).as_string(), "s");
    EXPECT_EQ(root.find("a")->find("k")->as_string(), "v");
    EXPECT_EQ(root.find("m")->size(), 0u);
    EXPECT_FALSE(root.find("missing").has_value());
}

TEST(ClaimauditJson, AcceptsNonFiniteConstantsAndOverflow) {
    // Values past double range saturate: 1e999 and 0.0000001e400 (that is, 1e393) become infinity,
    // while 1e-999 and 10e-400 (1e-399) become zero instead of failing.
    Document doc = Document::parse("[NaN, Infinity, -Infinity, 1e999, -1e999, 1e-999, 0.0000001e400, 10e-400]");
    auto a = doc.root();
    // NaN compares unequal to itself, so it is checked with isnan rather than EXPECT_EQ.
    EXPECT_TRUE(std::isnan(a.item(0).as_number()));
    EXPECT_EQ(a.item(1).as_number(), INFINITY);
    EXPECT_EQ(a.item(2).as_number(), -INFINITY);
    EXPECT_EQ(a.item(3).as_number(), INFINITY);
    EXPECT_EQ(a.item(4).as_number(), -INFINITY);
    EXPECT_EQ(a.item(5).as_number(), 0.0);
    EXPECT_EQ(a.item(6).as_number(), INFINITY);
    EXPECT_EQ(a.item(7).as_number(), 0.0);
}

// A repeated key keeps the slot of its first appearance and takes the value of its last one. For
// "a" = 1, 3, 5 the result is 5 at index 0, and size() counts each key once.
TEST(ClaimauditJson, RepeatedKeyKeepsFirstPlaceAndLastValue) {
    // Small objects (linear lookup) and large ones (hashed lookup) alike.
    for (int extra : {0, 20}) {
        std::string text = "{\"a\": 1, \"b\": 2";
        for (int i = 0; i < extra; ++i) text += ", \"k" + std::to_string(i) + "\": 0";
        text += ", \"a\": 3, \"b\": 4, \"a\": 5}";
        Document doc = Document::parse(text);
        auto root = doc.root();
        // With extra = 20 the keys k0 to k19 sit between a and b and the repeats, giving 22
        // members. Streaming extra labels which of the two passes failed.
        ASSERT_EQ(root.size(), 2u + static_cast<size_t>(extra)) << extra;
        EXPECT_EQ(root.key(0), "a");
        EXPECT_EQ(root.value(0).as_number(), 5.0);
        EXPECT_EQ(root.key(1), "b");
        EXPECT_EQ(root.value(1).as_number(), 4.0);
    }
}

TEST(ClaimauditJson, DecodesEscapes) {
    Document doc = Document::parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC", "\ud83d\ude00", "raw é €"])");
    auto a = doc.root();
    EXPECT_EQ(a.item(0).as_string(), "\"\\/\b\f\n\r\t");
    EXPECT_EQ(a.item(1).as_string(), "\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(a.item(2).as_string(), "\xF0\x9F\x98\x80");
    EXPECT_EQ(a.item(3).as_string(), "raw \xC3\xA9 \xE2\x82\xAC");
}

TEST(ClaimauditJson, KeepsLoneSurrogates) {
    using lorewick::claimaudit::json::find_lone_surrogate;
    // Only a high surrogate escaped right before a low one makes a pair.
    Document doc = Document::parse(R"(["\ud800", "a\udc00\ud800b", "\ud800\u0041", "\ud800\n", "\uD83D\uDE00"])");
    auto a = doc.root();
    EXPECT_EQ(a.item(0).as_string(), "\xED\xA0\x80");
    EXPECT_EQ(a.item(1).as_string(), "a\xED\xB0\x80\xED\xA0\x80" "b");
    EXPECT_EQ(a.item(2).as_string(), "\xED\xA0\x80" "A");
    EXPECT_EQ(a.item(3).as_string(), "\xED\xA0\x80\n");
    EXPECT_EQ(a.item(4).as_string(), "\xF0\x9F\x98\x80");

    // find_lone_surrogate gives the byte offset of the first such sequence. In item(1), "a"
    // occupies byte 0, so the low surrogate is at 1. Searching from offset 2 skips it and finds
    // the high surrogate at 1 + 3 = 4.
    EXPECT_EQ(find_lone_surrogate(a.item(1).as_string()), 1u);
    EXPECT_EQ(find_lone_surrogate(a.item(1).as_string(), 2), 4u);
    // Other three-byte and four-byte sequences are not reported, so the result is empty.
    EXPECT_FALSE(find_lone_surrogate("\xED\x9F\xBF \xF0\x9F\x98\x80 \xEE\x80\x80").has_value());
}

TEST(ClaimauditJson, TellsWhetherALoneSurrogateWasRead) {
    const std::pair<std::string, bool> cases[] = {
        {R"(["\uD83D\uDE00", "\u00e9", "raw \u20AC"])", false},
        {R"({"k": "\ud800x"})", true},
        {R"({"\udc00": 1})", true},  // in a key
        {R"(["\ud800\u0041"])", true},
    };
    for (const auto& [text, lone] : cases) EXPECT_EQ(Document::parse(text).holds_lone_surrogate(), lone) << text;
}

// Plain: nothing that strict JSON readers read by rules of their own.
TEST(ClaimauditJson, TellsWhetherTheTextIsPlain) {
    const std::pair<std::string, bool> cases[] = {
        {R"({"a": {"components": ["x", "\u00e9\n"], "children": {}}, "b": [true, false, null, {}, []]})", true},
        {R"("just a text")", true},
        {R"({"a": {"b": "c"}, "b": {"b": "c"}})", true},  // a key again, in another object
        {R"({"a": [0]})", false},
        {R"({"a": -2.5e3})", false},
        {R"({"a": 1e999})", false},
        {R"({"a": NaN})", false},
        {R"([-Infinity])", false},
        {R"({"a": {}, "a": {}})", false},
        {R"({"k1": 1, "k2": 2, "k3": 3, "k4": 4, "k5": 5, "k6": 6, "k7": 7, "k8": 8, "k9": 9, "k1": 0})", false},
        {R"({"k1": "", "k2": "", "k3": "", "k4": "", "k5": "", "k6": "", "k7": "", "k8": "", "k9": "", "k9": ""})",
         false},  // repeated past the point where keys are looked up by hash
        {R"(["\uD83D\uDE00"])", false},
        {R"({"\udc00": "x"})", false},
    };
    for (const auto& [text, plain] : cases) EXPECT_EQ(Document::parse(text).plain(), plain) << text;
}

// Pairs an input with the exact what() text it must produce.
struct Rejection {
    std::string text;
    std::string what;
};

TEST(ClaimauditJson, RejectsWithPositionedMessages) {
    const std::vector<Rejection> cases = {
        {"\xEF\xBB\xBF{}", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
        {"", "Expecting value: line 1 column 1 (char 0)"},
        {"  ", "Expecting value: line 1 column 3 (char 2)"},
        {"{", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
        {"{1:2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
        {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
        {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
        {"{\"a\":1 \"b\":2}", "Expecting ',' delimiter: line 1 column 8 (char 7)"},
        {"[1,]", "Illegal trailing comma before end of array: line 1 column 3 (char 2)"},
        {"{\"a\":1,}", "Illegal trailing comma before end of object: line 1 column 7 (char 6)"},
        {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
        {"\"a\\", "Unterminated string starting at: line 1 column 1 (char 0)"},
        {"\"a\tb\"", "Invalid control character at: line 1 column 3 (char 2)"},
        {"\"\\x\"", "Invalid \\escape: line 1 column 2 (char 1)"},
        {"\"\\u12\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
        {"\"\\u12x4\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
        {"\"\\ud800\\u12\"", "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
        {"{} x", "Extra data: line 1 column 4 (char 3)"},
        {"\xC2\xA0{}", "Expecting value: line 1 column 1 (char 0)"},  // NBSP is not JSON whitespace
        {"01", "Extra data: line 1 column 2 (char 1)"},
        {"1.", "Extra data: line 1 column 2 (char 1)"},
        {"-", "Expecting value: line 1 column 1 (char 0)"},
        {"+1", "Expecting value: line 1 column 1 (char 0)"},
        {"nul", "Expecting value: line 1 column 1 (char 0)"},
        {"-NaN", "Expecting value: line 1 column 1 (char 0)"},
        {"{\n  \"a\": ?}", "Expecting value: line 2 column 8 (char 9)"},
        {"{\r\n  \"a\": ?}", "Expecting value: line 2 column 8 (char 9)"},  // CR LF is one line feed
        {"{\r  \"a\": ?}", "Expecting value: line 2 column 8 (char 9)"},    // so is a lone CR
        {"[\r\n\"a\r\nb\"]", "Invalid control character at: line 2 column 3 (char 4)"},
        {"{\"\xC3\xA9\": ?}", "Expecting value: line 1 column 7 (char 6)"},  // positions count code points
    };
    // Only ParseError is caught, so a success or any other exception type fails the case.
    for (const auto& c : cases) {
        try {
            Document::parse(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const ParseError& e) {
            EXPECT_EQ(std::string(e.what()), c.what) << c.text;
        }
    }
}

// Malformed UTF-8 must surface as common::UnicodeDecodeError with byte positions, not code-point
// positions. Raw surrogate bytes are refused here even though escaped ones are kept. A truncated
// or broken multi-byte sequence names the range of its valid prefix, for example bytes 2-4 for
// three bytes of a four-byte sequence.
TEST(ClaimauditJson, InvalidUtf8IsADecodeErrorNotASyntaxError) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\"A\xFF\": {}}", "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte"},
        {"[\"\xC0\x80\"]", "'utf-8' codec can't decode byte 0xc0 in position 2: invalid start byte"},
        {"[\"\xED\xA0\x80\"]", "'utf-8' codec can't decode byte 0xed in position 2: invalid continuation byte"},
        // A problem covering several bytes names their range.
        {"[\"\xE2\x82", "'utf-8' codec can't decode bytes in position 2-3: unexpected end of data"},
        {"[\"\xF0\x9F\x98", "'utf-8' codec can't decode bytes in position 2-4: unexpected end of data"},
        {"[\"\xF0", "'utf-8' codec can't decode byte 0xf0 in position 2: unexpected end of data"},
        {"\xE2\x82x", "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte"},
        {"\xF0\x9F\x98x", "'utf-8' codec can't decode bytes in position 0-2: invalid continuation byte"},
        {"\xF0\x8F\x98\x80", "'utf-8' codec can't decode byte 0xf0 in position 0: invalid continuation byte"},
        {"\xE2x", "'utf-8' codec can't decode byte 0xe2 in position 0: invalid continuation byte"},
        {"\xE0\x9F", "'utf-8' codec can't decode byte 0xe0 in position 0: invalid continuation byte"},
    };
    for (const auto& [text, what] : cases) {
        try {
            Document::parse(text);
            ADD_FAILURE() << "accepted";
        } catch (const ParseError&) {
            // A separate ParseError handler makes a misclassified error fail while showing the
            // message that was expected.
            ADD_FAILURE() << "reported as a syntax error: " << what;
        } catch (const common::UnicodeDecodeError& e) {
            EXPECT_EQ(std::string(e.what()), what);
        }
    }
}

TEST(ClaimauditJson, FindsInvalidUtf8WhereverItFallsInALongAsciiRun) {
    using lorewick::claimaudit::json::first_invalid_utf8;
    // ASCII is read in blocks of many bytes: every offset within such a block.
    for (size_t at = 0; at < 40; ++at) {
        const std::string run(at, 'x');
        EXPECT_EQ(first_invalid_utf8(run + "\xFF" + std::string(12, 'y')), at) << at;
        EXPECT_EQ(first_invalid_utf8(run + "\xC3\xA9" + run + "\x80" + run), 2 * at + 2) << at;
        // A sequence cut off at the end of input is reported at its first byte, which is at.
        EXPECT_EQ(first_invalid_utf8(run + "\xE2\x82"), at) << at;
        EXPECT_FALSE(first_invalid_utf8(run + "\xC3\xA9\xF0\x9F\x98\x80" + run + "\xE2\x82\xAC").has_value()) << at;
    }
}

TEST(ClaimauditJson, StringsEndWhereverTheirLastPlainRunStops) {
    // Plain runs are read in blocks of many bytes: every offset within such a block.
    for (size_t at = 0; at < 20; ++at) {
        const std::string run(at, 'x'), tail(9, 'y');
        Document doc = Document::parse("[\"" + run + "\", \"" + run + "\\n" + tail + "\", \"" + run +
                                       "\\u00e9\xC3\xA9" + tail + "\"]");
        const auto a = doc.root();
        EXPECT_EQ(a.item(0).as_string(), run);
        EXPECT_EQ(a.item(1).as_string(), run + "\n" + tail);
        EXPECT_EQ(a.item(2).as_string(), run + "\xC3\xA9\xC3\xA9" + tail);
        try {
            Document::parse("[\"" + run + "\x1F" + tail + "\"]");
            ADD_FAILURE() << "accepted a control character after " << at;
        } catch (const ParseError& e) {
            // The control character follows the opening bracket and quote, so its 0-based position
            // is 2 + at. pos() and msg() expose the parts of what() separately.
            EXPECT_EQ(e.pos(), at + 2);
            EXPECT_EQ(e.msg(), "Invalid control character at");
        }
    }
}

// 200000 levels must parse without using a stack frame per level. The loop then descends depth - 1
// times to reach the innermost empty array.
TEST(ClaimauditJson, DeepNestingNeedsNoStack) {
    const size_t depth = 200000;
    std::string text(depth, '[');
    text += std::string(depth, ']');
    Document doc = Document::parse(text);
    auto v = doc.root();
    for (size_t i = 0; i + 1 < depth; ++i) v = v.item(0);
    EXPECT_EQ(v.size(), 0u);

    std::string objects;
    for (size_t i = 0; i < depth; ++i) objects += "{\"c\":";
    objects += "1" + std::string(depth, '}');
    EXPECT_NO_THROW(Document::parse(objects));
    // Brackets that are never closed must still end in a ParseError, not a crash.
    EXPECT_THROW(Document::parse(std::string(depth, '[')), ParseError);
}

// The second argument to parse is the deepest nesting allowed. The outermost container is level 1,
// so "[1, {\"a\": [2]}, [[]]]" reaches exactly 3 and passes, while nested(4) exceeds 3.
TEST(ClaimauditJson, DepthLimit) {
    using lorewick::claimaudit::json::DepthError;
    auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_NO_THROW(Document::parse(nested(3), 3));
    EXPECT_NO_THROW(Document::parse("[1, {\"a\": [2]}, [[]]]", 3));
    EXPECT_THROW(Document::parse(nested(4), 3), DepthError);
    EXPECT_THROW(Document::parse("[{\"a\": {\"b\": 1}}]", 2), DepthError);
    // Even where the text would fail later: the limit is met first.
    EXPECT_THROW(Document::parse(std::string(10, '['), 5), DepthError);
    // DepthError exposes the configured limit through limit(), and its message states that limit.
    EXPECT_THAT([&] { (void)Document::parse(nested(10), 5); },
                testing::Throws<DepthError>(testing::AllOf(
                    testing::Property(&DepthError::limit, 5u),
                    testing::Property(&std::exception::what,
                                      testing::StrEq("arrays and objects nest more than 5 levels deep")))));
}

// Each accessor checks the kind first. Using a member on the wrong kind throws common::TypeError;
// an index past the end of an array throws std::out_of_range.
TEST(ClaimauditJson, AccessorsRefuseOtherKinds) {
    Document doc = Document::parse("{\"a\": [1]}");
    auto root = doc.root();
    EXPECT_EQ(root.kind(), Kind::Object);
    EXPECT_THROW(root.as_string(), common::TypeError);
    EXPECT_THROW(root.item(0), common::TypeError);
    EXPECT_THROW(root.value(0).find("x"), common::TypeError);
    // item(0) is the number 1, so calling size() on it is a kind mismatch.
    EXPECT_THROW(root.value(0).item(0).size(), common::TypeError);
    EXPECT_THROW(root.value(0).item(1), std::out_of_range);
}

}  // namespace
