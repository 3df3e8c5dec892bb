// Markdown structure: heading slugs, headings, fenced code, plain heading
// text, the link pattern, link text escapes and the managed blocks.
#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "common/regex.hpp"
#include "lorewick/src/be/markdown.hpp"

namespace md = lorewick::markdown;

TEST(GithubSlug, Table) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"`CrossLinker.run()` method", "crosslinkerrun-method"},
        {"Install <code>pip</code> now", "install-pip-now"},
        {"What's new? (2.0)", "whats-new-20"},
        {"A  B", "a--b"},
        {"A\tB", "ab"},
        {"A\u00a0B", "ab"},
        {"Größe & Überblick", "größe--überblick"},
        {"Café déjà vu", "café-déjà-vu"},
        {"日本語の見出し", "日本語の見出し"},
        {"e\u0301t\u00e9", "e\u0301t\u00e9"},
        {"🚀 Launch", "-launch"},
        {"<!-- note --> Intro", "intro"},
        {"a < b", "a--b"},
        {"A++ & B#", "a--b"},
        {"x²", "x²"},
        {"½ half", "½-half"},
        {"!!!...", ""},
        {"<br/>", ""},
        {"\u0130stanbul", "i\u0307stanbul"},
        {"`run()` <em>fast</em>  path: Größe!", "run-fast--path-größe"},
        {"snake_case-and--dash", "snake_case-and--dash"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(md::github_slug(text), want) << text;
}

TEST(ParseHeadings, LevelsRawTextAndDuplicateSuffixes) {
    auto h = md::parse_headings("# A\n## A\n## A-1\n### A\n");
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[0], (md::Heading{1, "A", "a"}));
    EXPECT_EQ(h[1], (md::Heading{2, "A", "a-1"}));
    EXPECT_EQ(h[2], (md::Heading{2, "A-1", "a-1"}));
    EXPECT_EQ(h[3], (md::Heading{3, "A", "a-2"}));

    h = md::parse_headings("## A-1\n## A\n## A\n");
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0].slug, "a-1");
    EXPECT_EQ(h[1].slug, "a");
    EXPECT_EQ(h[2].slug, "a-1");
}

TEST(ParseHeadings, WhatCountsAsAHeading) {
    struct Case {
        std::string line;
        bool found;
        int level;
        std::string raw;
        std::string slug;
    };
    const std::vector<Case> cases{
        {"###### six ######", true, 6, "six", "six"},
        {"####### seven", false, 0, "", ""},
        {"#Title", false, 0, "", ""},
        {"#", false, 0, "", ""},
        {"# ", true, 1, "", ""},
        {"   ## three spaces", true, 2, "three spaces", "three-spaces"},
        {"    ## four spaces", false, 0, "", ""},
        {"\t## tab", true, 2, "tab", "tab"},
        {"## Win\r", true, 2, "Win", "win"},
        {"## Title ##", true, 2, "Title", "title"},
        {"## C# notes", true, 2, "C# notes", "c-notes"},
        {"## Foo#", true, 2, "Foo#", "foo"},
        {"## `code` and **bold**", true, 2, "`code` and **bold**", "code-and-bold"},
        {"## See [Foo](foo.md)", true, 2, "See [Foo](foo.md)", "see-foofoomd"},
        {"Setext\n===", false, 0, "", ""},
    };
    for (const auto& c : cases) {
        auto h = md::parse_headings(c.line);
        ASSERT_EQ(h.size(), c.found ? 1u : 0u) << c.line;
        if (!c.found) continue;
        EXPECT_EQ(h[0].level, c.level) << c.line;
        EXPECT_EQ(h[0].raw_text, c.raw) << c.line;
        EXPECT_EQ(h[0].slug, c.slug) << c.line;
    }
}

// The heading reader finds what the heading pattern finds, also on lines
// whose white space runs are long enough to exhaust a backtracking search.
TEST(AtxHeading, ReadsWhatThePatternReads) {
    auto by_pattern = [](const std::string& line) -> std::string {
        auto m = md::HEADING_RE().search(line);
        return m ? std::to_string(m->group(1).size()) + "|" + m->str(2) : "-";
    };
    auto by_reader = [](const std::string& line) -> std::string {
        auto h = md::atx_heading(line);
        return h ? std::to_string(h->level) + "|" + std::string(h->text) : "-";
    };
    const std::vector<std::string> pieces{"#", "##", " ", "\t", "\u00a0", "\u3000", "\r", "a", "C#", "x y", "`"};
    std::mt19937 rng(5);
    for (int round = 0; round < 20000; ++round) {
        std::string line;
        size_t n = rng() % 12;
        for (size_t i = 0; i < n; ++i) line += pieces[rng() % pieces.size()];
        ASSERT_EQ(by_reader(line), by_pattern(line)) << line;
    }
    EXPECT_EQ(by_reader("# a" + std::string(100000, ' ') + "b"), "1|a" + std::string(100000, ' ') + "b");
    EXPECT_EQ(by_reader("## x" + std::string(100000, ' ') + "##  "), "2|x");
}

TEST(ParseHeadings, SkipsFencedCodeAndUnclosedFences) {
    EXPECT_TRUE(md::parse_headings("```\n# not a heading\n```\n").empty());
    auto h = md::parse_headings("# Top\n~~~\n# no\n");
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].raw_text, "Top");
}

TEST(ParseHeadings, SkipsTheManagedBlockButNotAStrayMarker) {
    const std::string block = md::RELATED_START + "\n## Related pages\n\n- x\n" + md::RELATED_END + "\n";
    auto h = md::parse_headings("# Page\n## Related pages\n\n" + block);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[1].slug, "related-pages");  // the author's own heading keeps its slug

    // A start marker without its end marker is the author's text.
    h = md::parse_headings(md::RELATED_START + "\n## Mine\n");
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].slug, "mine");
}

namespace {
std::vector<bool> code_flags(const std::string& text) {
    std::vector<bool> out;
    for (const auto& l : md::iter_lines(text)) out.push_back(l.in_code);
    return out;
}
}  // namespace

TEST(IterLines, Fences) {
    using V = std::vector<bool>;
    const std::vector<std::pair<std::string, V>> cases{
        {"```text\ncode\n```\nafter", V{true, true, true, false}},
        {"```\nx\n~~~\nx", V{true, true, true, true}},              // tildes do not close backticks
        {"````\nx\n```\nx\n`````\ny", V{true, true, true, true, true, false}},
        {"```\nx\n``` not closing\n```   \ny", V{true, true, true, true, false}},
        {"```x```\nstill code", V{true, true}},
        {"    ```\nplain", V{false, false}},
        {"> ```\nplain", V{false, false}},
        {"~~~\n~~~~\nafter", V{true, true, false}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(code_flags(text), want) << text;
}

TEST(IterLines, SplitsOnLineFeedOnly) {
    auto lines = md::iter_lines("");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].index, 0u);
    EXPECT_EQ(lines[0].line, "");
    EXPECT_FALSE(lines[0].in_code);

    lines = md::iter_lines("a\r\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].line, "a\r");
    EXPECT_EQ(lines[1].line, "");
    EXPECT_EQ(lines[1].index, 1u);
}

TEST(Plain, ReducesHeadingTextToWords) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"[Foo](foo.md) bar", "Foo bar"},
        {"![alt](img.png) x", "alt x"},
        {"`code` **b** _u_", "code b _u_"},
        {"[x](y 'z')", "[x](y 'z')"},
        {"[x][ref]", "[x][ref]"},
        {"[a [b](c)](d)", "a [b](c)"},
        {"\\[x](y.md)", "\\[x](y.md)"},  // an escaped bracket opens no link
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(md::plain(text), want) << text;
}

TEST(LinkPattern, ReadsABackslashAndTheNextCharacterAsOneUnit) {
    auto links = [](const std::string& line) {
        std::vector<std::string> out;
        md::for_each_link(line, [&](const md::Link& link) { out.emplace_back(link.whole); });
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(links("[a\\]b.md](a]b.md)"), V{"[a\\]b.md](a]b.md)"});
    EXPECT_EQ(links("[C:\\](x.md)"), V{});
    EXPECT_EQ(links("\\[x](y.md)"), V{});
    EXPECT_EQ(links("\\\\[x](y.md)"), V{"[x](y.md)"});
    EXPECT_EQ(links("\\![x](y.png)"), V{"[x](y.png)"});
    EXPECT_EQ(links("[s](docs\\core\\data_store.md)"), V{"[s](docs\\core\\data_store.md)"});
    EXPECT_EQ(links("[t](a.md \"ti\\\"tle\")"), V{"[t](a.md \"ti\\\"tle\")"});
}

namespace {

// What a reading found, in one comparable line per match.
using Found = std::vector<std::string>;

std::string show(size_t start, size_t end, std::initializer_list<std::string_view> parts) {
    std::string out = std::to_string(start) + "-" + std::to_string(end);
    for (auto p : parts) out += "|" + std::string(p);
    return out;
}

Found links_by_pattern(std::string_view text) {
    const auto& re = md::LINK_RE();
    Found out;
    md::for_each_unescaped(re, text, [&](const common::Match& m) {
        out.push_back(show(m.start(), m.end(), {m.group("img"), m.group("text"), m.group("href"),
                                                 m.matched("title") ? m.group("title") : "-"}));
    });
    return out;
}

Found links_by_scanner(std::string_view text) {
    Found out;
    md::for_each_link(text, [&](const md::Link& l) {
        EXPECT_EQ(l.whole, text.substr(l.start, l.end - l.start));
        out.push_back(show(l.start, l.end, {l.img, l.text, l.href, l.title.empty() ? "-" : l.title}));
    });
    return out;
}

const char* const kKinds[] = {"code", "link", "ref", "comment", "auto", "html", "url", "dest"};

Found spans_by_pattern(std::string_view text) {
    Found out;
    md::for_each_unescaped(md::PROTECTED_RE(), text, [&](const common::Match& m) {
        std::string kind;
        for (const char* k : kKinds)
            if (m.matched(k)) kind = k;
        out.push_back(show(m.start(), m.end(), {kind, m.group("body")}));
    });
    return out;
}

Found spans_by_scanner(std::string_view text) {
    Found out;
    md::for_each_protected(text, [&](const md::ProtectedSpan& sp) {
        EXPECT_EQ(sp.whole, text.substr(sp.start, sp.end - sp.start));
        out.push_back(show(sp.start, sp.end, {kKinds[sp.kind], sp.body}));
    });
    return out;
}

// Texts of fewer than `most` random pieces, `rounds` of them: the scanner
// and the patterns read each alike.
void readings_agree(const std::vector<std::string>& pieces, unsigned seed, int rounds, size_t most) {
    std::mt19937 rng(seed);
    for (int round = 0; round < rounds; ++round) {
        std::string text;
        size_t n = rng() % most;
        for (size_t i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
        ASSERT_EQ(links_by_scanner(text), links_by_pattern(text)) << text;
        ASSERT_EQ(spans_by_scanner(text), spans_by_pattern(text)) << text;
    }
}

}  // namespace

// The one-pass readings find exactly what the patterns find, on texts made
// of the pieces that matter to them (escapes, brackets, runs of backticks,
// white space that is not ASCII, line feeds).
TEST(SpanScanner, ReadsWhatThePatternsRead) {
    const std::vector<std::string> pieces{
        "[", "]", "(", ")", "\\", "!", "`", "``", "```", "<", ">", "\"", " ", "\n", "a", "x.md", "#",
        "<!--", "-->", "http://", "https:", "mailto:", "<a", "</b", "\u00a0", "\u2003", "\u00e9", "\t", "](", "-",
        "h", "/", "](<", ">)", " \"", "\")", "][", "[x]"};
    readings_agree(pieces, 20240611, 40000, 24);
}

// The same on texts with long stretches between the places that matter: a
// loop the scanner follows place by place for a short way and one it reads
// from its table must stop at the same place.
TEST(SpanScanner, ReadsWhatThePatternsReadAcrossLongStretches) {
    const std::vector<std::string> pieces{"[", "]", "(", ")", "\\", "`", "<", ">", "\"", " ", "\n", "](", " \"",
                                          "\")", "http://", "<!--", "-->", "\u2003", std::string(200, 'a'),
                                          std::string(130, ' '), std::string(90, 'x') + "\u00e9",
                                          std::string(300, '\\')};
    readings_agree(pieces, 20251214, 6000, 16);
}

// Lines that make a backtracking search rescan to the end of the line from
// every "[", "<" or backtick: the readings still agree.
TEST(SpanScanner, LongHostileLines) {
    auto times = [](const std::string& piece, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += piece;
        return out;
    };
    const std::vector<std::string> lines{
        times("\\[", 1500),         times("a \\[x\\] ", 400),  times("[", 1500) + "](x)",
        times("[a](<", 500),        times("<!--", 600),         times("<a", 1000),
        times("<http:x", 400),      times("[a](b \"", 400),      times("`", 700) + "x" + times("`", 300),
        times("``x", 500),          times("](", 800),           times("[a]", 700) + "(",
        times("[a [b] ", 400) + "](c)", times("\\![x](", 400)};
    for (const auto& line : lines) {
        EXPECT_EQ(links_by_scanner(line), links_by_pattern(line)) << line.substr(0, 40);
        EXPECT_EQ(spans_by_scanner(line), spans_by_pattern(line)) << line.substr(0, 40);
    }
}

TEST(EscapeLinkText, EscapesBracketsAndBackslashes) {
    EXPECT_EQ(md::escape_link_text("a]b [c] d\\e"), "a\\]b \\[c\\] d\\\\e");
    EXPECT_TRUE(md::is_link_text(md::escape_link_text("x]y[z\\")));
    EXPECT_TRUE(md::is_link_text("`a[0]`"));
    EXPECT_FALSE(md::is_link_text("`a[`"));
    EXPECT_FALSE(md::is_link_text("`a]`"));
}

// Link text is read as the text part of the link pattern reads it, on
// random texts of the characters that matter to it.
TEST(EscapeLinkText, LinkTextReadsAsThePatternReadsIt) {
    const common::Regex pattern(R"((?:[^\[\]\\]|\\.|\[(?:[^\[\]\\]|\\.)*\])*)");
    const std::vector<std::string> pieces{"[", "]", "\\", "a", "`", "\n", "\r", " ", "\u00e9", "\u2003", "[]", "\\["};
    std::mt19937 rng(77);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (size_t i = 0, n = rng() % 10; i < n; ++i) text += pieces[rng() % pieces.size()];
        ASSERT_EQ(md::is_link_text(text), pattern.fullmatch(text).has_value()) << text;
    }
}

TEST(ManagedBlocks, FindAndRemove) {
    const std::string S = md::RELATED_START;
    const std::string E = md::RELATED_END;
    const std::string b = S + "\nold\n" + E;
    const std::string fence = "```";
    // (page, page without the blocks that can go)
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Body\n\n" + b + "\n", "Body"},
        {"Body\n\n" + b + "\n\n", "Body\n"},
        {"a\n" + b + "\n" + b + "\n", "a"},
        // Text after a removed block stays a paragraph of its own.
        {"Body\n\n" + b + "\nUser notes\n", "Body\n\nUser notes\n"},
        {"Body\n\n" + b + "\n\nUser notes\n", "Body\n\nUser notes\n"},
        {"Body\n\n" + b + "\n\n\n\nUser notes", "Body\n\nUser notes"},
        {"a\n" + b + "\n" + b + "\nUser notes", "a\n\nUser notes"},
        {b + "\nUser notes", "User notes"},
        {"Body\n" + b + " trailing\n", "Body\n\n trailing\n"},
        // Text put before the start marker keeps its line.
        {"x " + b + "\n", "x"},
        {"Body\nnotes" + S + "\nold\n" + E + "\nmore\n", "Body\nnotes\n\nmore\n"},
        // Fences opened and closed inside the block go with it.
        {"Body\n" + S + "\n" + fence + "\ncode\n" + fence + "\n" + E + "\n", "Body"},
        // A stray start marker, and what follows it, stay; the block after it goes.
        {S + "\nmine\n\n" + b + "\n", S + "\nmine"},
        // A lone end marker, markers on one line and markers in fenced code
        // are text, not blocks.
        {"x " + E + "\n", "x " + E + "\n"},
        {"See `" + S + "` and `" + E + "`.\n", "See `" + S + "` and `" + E + "`.\n"},
        {fence + "\n" + b + "\n" + fence + "\n", fence + "\n" + b + "\n" + fence + "\n"},
    };
    for (const auto& [page, body] : cases) EXPECT_EQ(md::remove_related_blocks(page), body) << page;
    EXPECT_EQ(md::first_related_block("x\n" + S + "\n" + b + "\n"), b);
    EXPECT_EQ(md::first_related_block("x"), std::nullopt);
}

// A block whose removal would change how the rest of the page reads is
// found but kept, with the reason.
TEST(ManagedBlocks, KeptBlocksSayWhy) {
    const std::string S = md::RELATED_START;
    const std::string E = md::RELATED_END;
    const std::vector<std::pair<std::string, std::string>> cases{
        {"text " + S + " more\nold\n" + E + "\n", "start marker"},
        {"## Title " + S + "\nold\n" + E + "\n", "start marker"},
        {S + "\n```\n" + E + "\n```\nx\n", "code fence"},
        {S + "\n~~~\nold\n" + E + "\n", "code fence"},
        {S + "\nold\n" + E + "```\ncode\n```\n", "follows its end marker"},
        {S + "\nold\n" + E + "## Title\n", "follows its end marker"},
    };
    for (const auto& [page, why] : cases) {
        auto blocks = md::find_related_blocks(page);
        ASSERT_EQ(blocks.size(), 1u) << page;
        EXPECT_NE(blocks[0].kept_because.find(why), std::string_view::npos) << page;
        EXPECT_EQ(md::remove_related_blocks(page), page);
        EXPECT_EQ(md::first_related_block(page), std::nullopt);
        // Its lines are no prose and hold no heading of the page.
        EXPECT_TRUE(md::block_lines(page, 2).at(1)) << page;
    }
    EXPECT_TRUE(md::parse_headings("## Title " + S + "\nold\n" + E + "\n").empty());
}
