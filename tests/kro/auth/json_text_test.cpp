// The agents' JSON read and written without losing meaning.
#include "kro/auth/json_text.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"

namespace json_text = kro::auth::json_text;
using common::ordered_json;

TEST(AuthJsonText, RoundTripsKeepMeaningAndBigIntegers) {
    struct Case {
        std::string in, compact;
    };
    const Case cases[] = {
        {"{\"b\":1,\"a\":2}", "{\"b\": 1, \"a\": 2}"},
        {"{\"a\":1,\"b\":2,\"a\":3}", "{\"a\": 3, \"b\": 2}"},
        {"[18446744073709551615, 18446744073709551616, -9223372036854775809]",
         "[18446744073709551615, 18446744073709551616, -9223372036854775809]"},
        {"[1.0, 1e22, 1E-7, -0.0, 2.50]", "[1.0, 1e+22, 1e-07, -0.0, 2.5]"},
        {"\"\\/\\b\\u0001\\u2028\"", "\"/\\b\\u0001\\u2028\""},
        {"[[], {}]", "[[], {}]"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_text::dump(json_text::parse(c.in)), c.compact) << c.in;
    EXPECT_EQ(json_text::dump(json_text::parse("{\"a\": [1, {}], \"b\": {\"c\": 123456789012345678901234567890}}"), 2),
              "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": {\n    \"c\": 123456789012345678901234567890\n  }\n}");
    EXPECT_THROW(json_text::parse("{\"a\": 1e400}"), common::ValueError);
    EXPECT_THROW(json_text::parse("[1,]"), common::ValueError);
}

TEST(AuthJsonText, TruthAndSummaryTextOfEveryKindOfValue) {
    struct Case {
        std::string json;
        bool set;
        std::string text;
    };
    const Case cases[] = {
        {"null", false, "None"},        {"false", false, "False"},   {"true", true, "True"},
        {"0", false, "0"},              {"0.0", false, "0.0"},       {"-3", true, "-3"},
        {"2.5", true, "2.5"},           {"\"\"", false, ""},         {"\"x\"", true, "x"},
        {"[]", false, "[]"},            {"{}", false, "{}"},         {"[1]", true, "[1]"},
        {"99999999999999999999", true, "99999999999999999999"},
    };
    for (const auto& c : cases) {
        const ordered_json v = json_text::parse(c.json);
        EXPECT_EQ(common::is_set(v), c.set) << c.json;
        EXPECT_EQ(json_text::to_text(v), c.text) << c.json;
    }
    EXPECT_EQ(json_text::to_double(json_text::parse("99999999999999999999")), 1e20);
    EXPECT_THROW(json_text::to_double(json_text::parse("\"1\"")), common::TypeError);
}

// The library's own message quotes what it read last, a token in a
// credential file: only the place of the fault is told.
TEST(AuthJsonText, ParseErrorsNameThePlaceNeverTheText) {
    const std::pair<std::string, std::string> cases[] = {
        {"{\"accessToken\": \"sk-ant-oat01-SECRET", "invalid JSON at line 1, column 37"},
        {"{\n  \"accessToken\": \"sk-ant-oat01-SECRET\n}", "invalid JSON at line 2, column 38"},
        {"{\"\u00e9\": sk-ant-oat01-SECRET}", "invalid JSON at line 1, column 7"},
        {"[1e400, \"sk-ant-oat01-SECRET\"]", "invalid JSON at line 1, column 6"},
    };
    for (const auto& [text, message] : cases) {
        try {
            json_text::parse(text);
            ADD_FAILURE() << text << ": parsed";
        } catch (const common::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), message) << text;
        }
    }
}
