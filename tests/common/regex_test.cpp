#include "common/regex.hpp"
#include "common/errors.hpp"

#include <gtest/gtest.h>

using common::Regex;

TEST(Regex, NamedGroupsAndLookBehind) {
    Regex re(R"((?<=\[)(?P<name>\w+)(?=\]))");
    auto m = re.search("x [caf\xC3\xA9] y");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group("name"), "caf\xC3\xA9");
    EXPECT_EQ(m->start(), 3u);
}

TEST(Regex, SpaceMeansUnicodeWhitespace) {
    Regex re(R"(a\sb)");
    EXPECT_TRUE(re.fullmatch("a\x1c" "b"));        // the file separator counts as white space
    EXPECT_FALSE(re.fullmatch("a\xE2\x80\x8B" "b"));  // zero-width space does not
    Regex cls(R"([\s,]+)");
    EXPECT_EQ(cls.sub("a, \xC2\xA0" "b", "|"), "a|b");
    Regex neg(R"(\S+)");
    EXPECT_EQ(neg.finditer("ab cd").size(), 2u);
    Regex end(R"(x\Z)");
    EXPECT_FALSE(end.search("x\n"));
    EXPECT_TRUE(end.search("x"));
}

TEST(Regex, EmptyMatchesTouchingOtherMatchesCount) {
    Regex re("x*");
    EXPECT_EQ(re.sub("abxd", "-"), "-a-b--d-");
    Regex word(R"(\b)");
    EXPECT_EQ(word.finditer("ab cd").size(), 4u);
}

TEST(Regex, SubWithCallbackTemplatesAndCount) {
    Regex re(R"((\w+)@(\w+))");
    EXPECT_EQ(re.sub("a@b c@d", R"(\2.\g<1>)"), "b.a d.c");
    EXPECT_EQ(re.sub("a@b c@d", [](const common::Match& m) { return std::string(m.group(1)) + "!"; }, 1), "a! c@d");
    Regex opt(R"(a(b)?)");
    EXPECT_EQ(opt.sub("a", R"([\1])"), "[]");
}

TEST(Regex, AnchoredMatchAndFlagsAndSplit) {
    Regex re("b+", Regex::IGNORECASE);
    EXPECT_FALSE(re.match("abB"));
    EXPECT_TRUE(re.match("abB", 1));
    Regex ml("^x$", Regex::MULTILINE);
    EXPECT_EQ(ml.finditer("x\ny\nx").size(), 2u);
    Regex sep("(,)");
    EXPECT_EQ(sep.split("a,b"), (std::vector<std::string>{"a", ",", "b"}));
    EXPECT_THROW(Regex("("), common::ValueError);
}

TEST(Regex, InvalidUtf8SubjectDoesNotFail) {
    Regex re("b");
    EXPECT_TRUE(re.search("a\xFF" "b"));
}

TEST(Regex, EscapeRoundTrips) {
    std::string raw = "a.b*c(d)[e] f#g\\h";
    Regex re(common::regex_escape(raw));
    EXPECT_TRUE(re.fullmatch(raw));
}

TEST(Regex, AnchoredVariantsSeeTheWholeSubject) {
    Regex alt("a|ab");
    EXPECT_TRUE(alt.fullmatch("ab"));  // backtracks into the second branch
    EXPECT_EQ(alt.match("ab")->group(), "a");
    Regex behind(R"((?<=x)y)");
    EXPECT_TRUE(behind.match("xy", 1));  // look-behind sees text before the start
    EXPECT_FALSE(behind.match("zy", 1));
    EXPECT_FALSE(behind.match("xy", 0));
    Regex named(R"((?P<w>\w+))");
    EXPECT_EQ(named.fullmatch("caf\xC3\xA9")->group("w"), "caf\xC3\xA9");
}
