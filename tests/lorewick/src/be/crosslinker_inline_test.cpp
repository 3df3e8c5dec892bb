// Inline linking: the first mention per section, token boundaries, longest
// terms, refusals, code spans, same-page anchors and protected spans.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lorewick/src/be/crosslinker.hpp"
#include "tests/lorewick/src/be/crosslinker_testing.hpp"

namespace cl = lorewick::crosslinker;
using crosslinker_testing::Docs;
using crosslinker_testing::no_resolve;
using crosslinker_testing::tree;
using Target = cl::detail::Target;

namespace {

// A target is built from a page stem, an optional anchor and a kind; a module target never has an
// anchor.
Target module(const std::string& page) { return Target{page, std::nullopt, "module"}; }
Target component(const std::string& page, std::optional<std::string> anchor) {
    return Target{page, std::move(anchor), "component"};
}

// Flat pages: every page file is its stem followed by ".md"; the page linked
// is "alpha".
class Inline : public ::testing::Test {
protected:
    // Every stem gets an empty page so each target page exists; the linker gets an empty module
    // tree and no graph.
    void SetUp() override {
        for (const char* stem : {"alpha", "beta", "gamma", "foo", "foobar", "widget", "data_store", "data", "store"})
            docs.write(std::string(stem) + ".md", "");
        linker = std::make_unique<cl::CrossLinker>(docs.path(), t, nullptr, no_resolve());
    }
    // Resets the report on every call, so its counts cover only this text, and links the text as
    // the page alpha.
    std::string link(const std::string& text) {
        report = cl::CrossLinkReport{};
        return crosslinker_testing::link_inline(*linker, "alpha", text, prose, code, report);
    }
    // Code-only terms go into the code table alone; every other term goes into both tables.
    void add(const std::string& term, const Target& target, bool in_code = false) {
        if (!in_code) prose.insert_or_assign(term, target);
        code.insert_or_assign(term, target);
    }

    Docs docs;
    cl::ModuleTree t = tree("{}");
    std::unique_ptr<cl::CrossLinker> linker;
    cl::TermTable prose;
    cl::TermTable code;
    cl::CrossLinkReport report;
};

}  // namespace

TEST_F(Inline, FirstMentionPerSection) {
    add("beta", module("beta"));
    const std::string text =
        "# Alpha\n\nUses beta and beta again.\n\n## Details\n\nbeta here too.\n### Sub\nbeta once more.";
    // The ## Details heading starts a new section, so beta is linked again there. The ### Sub
    // heading does not, so the mention under it stays plain, giving two links in all.
    EXPECT_EQ(link(text),
              "# Alpha\n\nUses [beta](beta.md) and beta again.\n\n## Details\n\n[beta](beta.md) here too.\n### Sub\n"
              "beta once more.");
    EXPECT_EQ(report.links_added, 2);
}

TEST_F(Inline, ExistingLinksCount) {
    add("beta", module("beta"));
    // An existing link to beta.md, even spelled ./docs/beta.md#intro, already counts as beta's
    // mention, so the later bare beta is left.
    EXPECT_EQ(link("[the beta page](./docs/beta.md#intro) then beta"), "[the beta page](./docs/beta.md#intro) then beta");
    add("Engine", component("beta", "engine"));
    // A link to beta.md#intro does not count as a mention of Engine, whose anchor is engine.
    EXPECT_EQ(link("[the beta page](./docs/beta.md#intro) then Engine"),
              "[the beta page](./docs/beta.md#intro) then [Engine](beta.md#engine)");
    // A link to beta.md#engine counts both for Engine and for the module page beta.
    EXPECT_EQ(link("[e](beta.md#engine) then Engine"), "[e](beta.md#engine) then Engine");
    EXPECT_EQ(link("[x](beta.md#engine) then beta"), "[x](beta.md#engine) then beta");
}

TEST_F(Inline, TokenBoundaries) {
    add("beta", module("beta"));
    // Left plain: a letter, digit, underscore, hyphen, slash or hash glued to the term, a dot
    // before it, a dot and letter after it, a different case, a backslash escape or a preceding !.
    const std::vector<std::string> plain{"beta_x", "x-beta", "beta-x", "beta-", "beta_", "path/beta", "#beta",
                                        ".beta",  "_beta_", "xbeta",  "ébeta", "beta2", "beta.x",   "beta.md",
                                        "Beta",   "\\beta", "!beta"};
    for (const auto& w : plain) EXPECT_EQ(link("x " + w), "x " + w) << w;
    // Linked: punctuation, 's, emphasis markers, a carriage return, two dots, or a non-ASCII word
    // set off by a space.
    const std::vector<std::pair<std::string, std::string>> linked{
        {"(beta)", "([beta](beta.md))"},   {"beta.", "[beta](beta.md)."},   {"beta,", "[beta](beta.md),"},
        {"beta:", "[beta](beta.md):"},     {"beta's", "[beta](beta.md)'s"}, {"*beta*", "*[beta](beta.md)*"},
        {"é beta", "é [beta](beta.md)"},   {"beta..x", "[beta](beta.md)..x"},
        {"beta\r", "[beta](beta.md)\r"},
    };
    for (const auto& [w, want] : linked) EXPECT_EQ(link("x " + w), "x " + want) << w;
}

TEST_F(Inline, LongestTermFirstAndRefusalEndsTheTerm) {
    add("foo", module("foo"));
    add("foo bar", module("foobar"));
    // The longest term wins. When it is refused at its end, as in bar.baz, barn and bar-x, the
    // shorter foo starting at the same place is linked instead.
    EXPECT_EQ(link("the foo bar module"), "the [foo bar](foobar.md) module");
    EXPECT_EQ(link("foo bar.baz"), "[foo](foo.md) bar.baz");
    EXPECT_EQ(link("foo barn"), "[foo](foo.md) barn");
    EXPECT_EQ(link("foo bar-x"), "[foo](foo.md) bar-x");

    add("foo bar", module("gamma"));
    // foo bar now points at gamma, which is already linked, so it stays plain and hides the foo
    // inside it; the later foo is linked.
    EXPECT_EQ(link("[g](gamma.md) then foo bar and foo"), "[g](gamma.md) then foo bar and [foo](foo.md)");
}

// A refused term hides every shorter term that starts inside it, so the
// text stays as it is on every pass.
TEST_F(Inline, NothingStartingInsideARefusedTermIsLinked) {
    add("data_store", module("data_store"));
    add("data store", module("data_store"));
    add("data", module("data"));
    add("store", module("store"));
    const std::string text = "See [data_store](data_store.md): the data store keeps rows.";
    // data_store is already linked, so data store is refused, and neither data nor store inside it
    // is linked.
    EXPECT_EQ(link(text), text);
    EXPECT_EQ(report.links_added, 0);
}

TEST_F(Inline, ComponentThenModuleAndIdempotence) {
    add("Engine", component("beta", "engine"));
    add("beta", module("beta"));
    std::string once = link("Engine and beta");
    EXPECT_EQ(once, "[Engine](beta.md#engine) and [beta](beta.md)");
    // Run on its own output, linking changes nothing and adds no link.
    EXPECT_EQ(link(once), once);
    EXPECT_EQ(report.links_added, 0);
}

TEST_F(Inline, CodeSpans) {
    add("Widget.render", component("widget", "widgetrender"), true);
    // A single-backtick span of the term, with or without (), is linked whole. The unpadded
    // double-backtick span and the call with an argument stay plain.
    EXPECT_EQ(link("Call `Widget.render()` or ``Widget.render`` or `Widget.render(x)`."),
              "Call [`Widget.render()`](widget.md#widgetrender) or ``Widget.render`` or `Widget.render(x)`.");
    add("beta", module("beta"), true);
    // A double-backtick span with padding spaces is linked, backticks included.
    EXPECT_EQ(link("x `` beta `` y"), "x [`` beta ``](beta.md) y");
    // After a "!" the link would be an image.
    EXPECT_EQ(link("x !`beta` y"), "x !`beta` y");
    // Text inside a code span is never scanned for prose terms.
    add("gamma", module("gamma"));
    EXPECT_EQ(link("`gamma x`"), "`gamma x`");
}

TEST_F(Inline, CodeSpanThatCannotBeALinkTextIsLeft) {
    add("a[", module("beta"), true);
    add("b]", module("gamma"), true);
    add("c[0]", module("foo"), true);
    // Spans with an unmatched bracket stay plain; c[0] has balanced brackets and is linked.
    EXPECT_EQ(link("`a[` and `b]` and `c[0]`"), "`a[` and `b]` and [`c[0]`](foo.md)");
    EXPECT_EQ(report.links_added, 1);
}

TEST_F(Inline, SamePage) {
    add("Engine", component("alpha", "engine"));
    add("alpha", module("alpha"));
    add("Tool", component("alpha", std::nullopt));
    const std::string text =
        "# Alpha\nThe Engine runs; alpha is this page; Tool works.\n## Engine\nEngine is described here.\n## Usage\n"
        "Use the Engine.";
    // On its own page a component links to its anchor alone, while the module alpha and the
    // anchorless Tool stay plain. No link is made in the Engine section itself, only again under
    // Usage.
    EXPECT_EQ(link(text),
              "# Alpha\nThe [Engine](#engine) runs; alpha is this page; Tool works.\n## Engine\nEngine is described "
              "here.\n## Usage\nUse the [Engine](#engine).");
}

TEST_F(Inline, SkippedLinesAndProtectedSpans) {
    add("beta", module("beta"));
    const std::vector<std::string> unchanged{
        "## beta",
        "[beta]: beta.md",
        "<div>beta</div>",
        "  <p>beta",
        "```\nbeta\n```",
        "[beta] is bracketed",
        "[x](y.md) <!-- beta --> <https://beta.example> https://example.com/beta",
        "See [x](beta notes.md) now.",
        "See [a [b [c]] d](x beta now.md) now.",
        "[x](beta and more",
    };
    // Headings, reference definitions, HTML lines, fences, bare brackets, comments, autolinks,
    // URLs and link destinations, even broken ones, are all left alone.
    for (const auto& text : unchanged) EXPECT_EQ(link(text), text) << text;
    // Quotes, table cells and text between inline HTML tags are still linked.
    EXPECT_EQ(link("> beta in quote"), "> [beta](beta.md) in quote");
    EXPECT_EQ(link("| beta | x |"), "| [beta](beta.md) | x |");
    EXPECT_EQ(link("x <b>beta</b>"), "x <b>[beta](beta.md)</b>");
}

TEST_F(Inline, LinkTextsAreEscaped) {
    add("a]b.md", module("beta"));
    add("c\\d", module("gamma"));
    std::string once = link("see a]b.md and c\\d");
    // A ] and a backslash in a link text are escaped with a backslash; a second pass sees the
    // escaped link and adds nothing.
    EXPECT_EQ(once, "see [a\\]b.md](beta.md) and [c\\\\d](gamma.md)");
    EXPECT_EQ(link(once), once);
    EXPECT_EQ(report.links_added, 0);
}

TEST_F(Inline, LinesAndEmptyText) {
    add("beta", module("beta"));
    EXPECT_EQ(link(""), "");
    // A trailing newline is kept, and empty text and blank lines come back unchanged.
    EXPECT_EQ(link("beta\n"), "[beta](beta.md)\n");
    EXPECT_EQ(link("\n\n"), "\n\n");
}

// A term glued to the text of a following link is as glued as it was to the
// word the link now holds.
TEST_F(Inline, TermGluedToAFollowingLinkStaysPlain) {
    add("f(x)", module("foo"));
    add("data", module("data"));
    std::string once = link("then f(x)data here");
    EXPECT_EQ(once, "then f(x)[data](data.md) here");
    // A second pass must leave f(x) plain: linking it now would change text the first pass
    // settled.
    EXPECT_EQ(link(once), once);
    EXPECT_EQ(report.links_added, 0);
}

// Only a link's text counts as what follows a term; any other protected span
// after it is like the end of the text.
TEST_F(Inline, TermBeforeOtherProtectedSpansIsLinked) {
    add("beta", module("beta"));
    const std::vector<std::pair<std::string, std::string>> cases{
        {"x betahttps://example.org/y", "x [beta](beta.md)https://example.org/y"},
        {"x beta.https://example.org/y", "x [beta](beta.md).https://example.org/y"},
        {"x beta`code`", "x [beta](beta.md)`code`"},
        {"x beta[note]", "x [beta](beta.md)[note]"},
    };
    for (const auto& [text, want] : cases) {
        std::string once = link(text);
        // Each result must also come back unchanged from a second pass.
        EXPECT_EQ(once, want) << text;
        EXPECT_EQ(link(once), once) << text;
    }
}

// Another protected span may hide where a link starts; its text still gets
// no link of its own.
TEST_F(Inline, NothingIsLinkedInsideTheTextOfALink) {
    add("store", module("store"));
    for (const char* text : {"https://example.org/x[data store](beta.md) then `store`",
                                   "`code[data` store](beta.md) then `store`"}) {
        std::string once = link(text);
        // No link may have the bare word store as its text, so the store inside the hidden link
        // text stays plain.
        EXPECT_EQ(once.find("[store]"), std::string::npos) << once;
        EXPECT_EQ(link(once), once);
    }
}
