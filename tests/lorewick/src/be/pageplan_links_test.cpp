// Link targets between pages: relative paths, the shared destination
// encoding, percent-decoding and the rewriting of whole pages.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "lorewick/src/be/pageplan.hpp"

namespace pp = lorewick::pageplan;

namespace {

// Five pages over three directory levels, so links between them need "../" steps and subdirectory
// prefixes.
pp::PageMap auth_map() {
    return pp::PageMap{{"overview", "overview.md"},
                       {"auth", "auth.md"},
                       {"login", "auth/login.md"},
                       {"cache", "auth/cache.md"},
                       {"store", "auth/cache/store.md"}};
}

// The default page sits in auth/, so results are relative to that directory.
std::string rewrite(const std::string& text, const std::string& page = "auth/login.md") {
    return pp::rewrite_page_links(text, page, auth_map());
}

}  // namespace

// relative_link gives the path of the second page as seen from the directory of the first. For
// example, auth/cache/store.md to overview.md climbs two directories. A page linking to itself
// gets just its file name.
TEST(RelativeLink, WorkedTable) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"overview.md", "auth/cache/store.md", "auth/cache/store.md"},
        {"auth/cache/store.md", "overview.md", "../../overview.md"},
        {"auth/login.md", "auth/cache.md", "cache.md"},
        {"auth.md", "auth/login.md", "auth/login.md"},
        {"auth/login.md", "auth.md", "../auth.md"},
        {"auth/cache.md", "auth/cache/store.md", "cache/store.md"},
        {"auth/login.md", "auth/login.md", "login.md"},
        {"auth.md", "auth.md", "auth.md"},
        // Not produced by callers, but normalised all the same.
        {"a//b/./c.md", "a/b/x/../d.md", "d.md"},
        {"a/b.md", "a", "."},
    };
    // In the last case, the target "a" is the directory holding "a/b.md", so the result is ".".
    for (const auto& [from, to, want] : cases) EXPECT_EQ(pp::relative_link(from, to), want) << from << " -> " << to;
}

// Spaces, "#", "%", parentheses, backslash, angle brackets, control characters and Unicode spaces
// are percent-encoded. Unicode spaces are encoded by their UTF-8 bytes. Slashes and other
// non-ASCII letters stay as written.
TEST(LinkDestination, EncodesWhatWouldBreakALink) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"api/server.md", "api/server.md"},
        {"my page.md", "my%20page.md"},
        {"C#.md", "C%23.md"},
        {"v%41.md", "v%2541.md"},
        {"f(x).md", "f%28x%29.md"},
        {"a\\b.md", "a%5Cb.md"},
        {"<x>.md", "%3Cx%3E.md"},
        {"tab\there.md", "tab%09here.md"},
        {"nbsp\u00a0x.md", "nbsp%C2%A0x.md"},
        {"ideo\u3000x.md", "ideo%E3%80%80x.md"},
        {"caf\u00e9/ü.md", "caf\u00e9/ü.md"},  // other non-ASCII text stays readable
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(pp::encode_link_path(path), want) << path;
    // link_destination encodes the path, then appends "#" and the anchor unchanged. Without an
    // anchor, no "#" is added.
    EXPECT_EQ(pp::link_destination("a b/c.md", "usage-notes"), "a%20b/c.md#usage-notes");
    EXPECT_EQ(pp::link_destination("c.md"), "c.md");
}

// unquote decodes %XX runs as UTF-8. Bytes that do not form valid UTF-8 become U+FFFD, while
// malformed escapes, a trailing "%" and "+" stay as written.
TEST(Unquote, DecodesPercentRunsAsUtf8) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"my%20page.md", "my page.md"},
        {"a%2Fstore.md", "a/store.md"},
        {"a%2fb", "a/b"},
        {"caf%C3%A9", "caf\u00e9"},
        {"100%", "100%"},
        {"%zz%4", "%zz%4"},
        {"a+b", "a+b"},
        {"%FF", "\uFFFD"},
        {"%E2%82x", "\uFFFDx"},  // a cut-off sequence is one replacement character
        {"%E2%82%AC", "\u20AC"},
        {"v%2541", "v%41"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(pp::unquote(in), want) << in;
    // Every encoded stem decodes back to itself, which the link rewriting below depends on.
    for (std::string stem : {"my page", "C#", "v%41", "f(x)", "a\\b", "tab\tx", "100%"})
        EXPECT_EQ(pp::unquote(pp::encode_link_path(stem)), stem);
}

// Only the file stem of a destination picks the page, and the directories in a stale link are
// ignored. For example, "../wrong/dir/store.md#usage" has stem store, which maps to
// auth/cache/store.md, so from auth/ it becomes "cache/store.md#usage". Padding, angle brackets,
// double-quoted titles, images, inline code and a case-different stem are all handled.
TEST(RewritePageLinks, PointsLinksAtTheRightPage) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"[s](../wrong/dir/store.md#usage)", "auth/login.md", "[s](cache/store.md#usage)"},
        {"[o](overview.md)", "auth/login.md", "[o](../overview.md)"},
        {"[x](store.md)", "overview.md", "[x](auth/cache/store.md)"},
        {"[x](login.md)", "auth/login.md", "[x](login.md)"},
        {"[x](  store.md  )", "auth/login.md", "[x](  cache/store.md  )"},
        {"[x](<store.md>)", "auth/login.md", "[x](<cache/store.md>)"},
        {"[x](store.md \"The store\")", "auth/login.md", "[x](cache/store.md \"The store\")"},
        {"[x](STORE.md)", "auth/login.md", "[x](cache/store.md)"},
        {"[y](a%2Fstore.md)", "auth/login.md", "[y](cache/store.md)"},
        {"![img](store.md)", "auth/login.md", "![img](cache/store.md)"},
        {"see `[x](store.md)` here", "auth/login.md", "see `[x](cache/store.md)` here"},
        {"[a](store.md) and [b](auth.md)", "auth/login.md", "[a](cache/store.md) and [b](../auth.md)"},
    };
    for (const auto& [in, page, want] : cases) EXPECT_EQ(rewrite(in, page), want) << in;
}

TEST(RewritePageLinks, LeavesWhatItDoesNotOwn) {
    // Left alone: anything with "://", absolute paths, stems not in the map, single-quoted titles,
    // nested brackets in the text, query strings, endings other than lowercase ".md", and bare
    // text that is not a link.
    for (std::string in : {"[x](https://example.org/store.md)", "[x](a/b://store.md)", "[y](/abs/store.md)",
                           "[z](missing.md)", "[t](store.md 'single')", "[a [b] c](store.md)", "[q](store.md?x)",
                           "[q](store.md.bak)", "[w](my store.md)", "[w](<my store.md>)", "plain store.md text",
                           "[u](store.MD)"})
        EXPECT_EQ(rewrite(in), in);
}

// An exact stem match wins. Otherwise the case-insensitive match takes the entry inserted last,
// here "Store" over "store".
TEST(RewritePageLinks, CaseInsensitiveFallbackTakesTheLastStem) {
    pp::PageMap map = auth_map();
    map.insert("Store", "x/Store.md");
    EXPECT_EQ(pp::rewrite_page_links("[x](STORE.md)", "auth/login.md", map), "[x](../x/Store.md)");
    EXPECT_EQ(pp::rewrite_page_links("[x](store.md)", "auth/login.md", map), "[x](cache/store.md)");
    EXPECT_EQ(pp::rewrite_page_links("[x](Store.md)", "auth/login.md", map), "[x](../x/Store.md)");
}

// A line whose first non-blank text is ``` or ~~~ switches fencing on or off, whichever marker
// opened it, even after a tab or four spaces. Marker lines and fenced lines keep their links, and
// the last fence stays open to the end of the text.
TEST(RewritePageLinks, FencesProtectTheirLines) {
    const std::string in =
        "```python\n[x](store.md)\n~~~\n[x](store.md)\n\t```\n[x](store.md)\n    ~~~ [x](store.md)\n[x](store.md)\n"
        "```\n[x](store.md)\n";
    const std::string want =
        "```python\n[x](store.md)\n~~~\n[x](cache/store.md)\n\t```\n[x](store.md)\n    ~~~ [x](store.md)\n"
        "[x](cache/store.md)\n```\n[x](store.md)\n";
    EXPECT_EQ(rewrite(in), want);
}

// Empty input gives empty output.
TEST(RewritePageLinks, KeepsLineEndsAndIsIdempotent) {
    EXPECT_EQ(rewrite(""), "");
    // CRLF and lone CR line ends come back unchanged.
    EXPECT_EQ(rewrite("a\r\n[x](store.md)\r\nb\r[o](overview.md)"),
              "a\r\n[x](cache/store.md)\r\nb\r[o](../overview.md)");
    const std::string once = rewrite("[s](../wrong/store.md#u) [o](overview.md)\n[x](STORE.md)\n");
    // A second pass over already repaired text changes nothing.
    EXPECT_EQ(rewrite(once), once);
}

TEST(RewritePageLinks, EncodedDestinationsSurviveLaterMoves) {
    pp::PageMap map{{"overview", "overview.md"}, {"my page", "docs folder/my page.md"}};
    // The destination is decoded to the stem "my page" before lookup, and the new path is encoded
    // again.
    const std::string first = pp::rewrite_page_links("[x](my%20page.md)", "overview.md", map);
    EXPECT_EQ(first, "[x](docs%20folder/my%20page.md)");
    EXPECT_EQ(pp::rewrite_page_links(first, "overview.md", map), first);
    // The page moves again: the encoded link is still recognised and retargeted.
    map.insert_or_assign("my page", "my page.md");
    EXPECT_EQ(pp::rewrite_page_links(first, "overview.md", map), "[x](my%20page.md)");
    // From sub/a.md the page is one directory up.
    EXPECT_EQ(pp::rewrite_page_links(first, "sub/a.md", map), "[x](../my%20page.md)");
}

TEST(RewritePageLinks, AwkwardStemsPointAtTheirOwnFile) {
    pp::PageMap map{{"overview", "overview.md"}};
    // Each stem needs encoding in a destination, one of them already contains "%41", and all sit
    // under lang/.
    for (std::string stem : {"C#", "v%41", "f(x)", "a\\b", "tab\tname"}) map.insert(stem, "lang/" + stem + ".md");
    for (std::string stem : {"C#", "v%41", "f(x)", "a\\b", "tab\tname"}) {
        const std::string dest = pp::encode_link_path("lang/" + stem + ".md");
        // Whatever a stale link looked like, the result decodes to the page's own path...
        const std::string out = pp::rewrite_page_links("[p](old/" + dest.substr(5) + ")", "overview.md", map);
        EXPECT_EQ(out, "[p](" + dest + ")") << stem;
        EXPECT_EQ(pp::unquote(dest), "lang/" + stem + ".md");
        // ...and stays stable on the next pass.
        EXPECT_EQ(pp::rewrite_page_links(out, "overview.md", map), out) << stem;
    }
}
