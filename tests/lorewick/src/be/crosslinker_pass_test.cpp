// The whole pass: what it writes, what it counts, and that a second pass
// over its own output writes and counts nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/crosslinker.hpp"
#include "tests/lorewick/src/be/crosslinker_testing.hpp"

namespace cl = lorewick::crosslinker;
using crosslinker_testing::Docs;
using crosslinker_testing::graph_of;
using crosslinker_testing::no_resolve;
using crosslinker_testing::snapshot;
using crosslinker_testing::tree;

namespace {

const std::string kPassStart = cl::RELATED_START;
const std::string kPassEnd = cl::RELATED_END;

// One pass, which never changes a file outside the docs folder.
cl::CrossLinkReport pass(const Docs& d, const cl::ModuleTree& t, const cl::Components* g = nullptr) {
    const auto outside = d.outside_files();
    auto report = cl::crosslink_docs(d.path(), t, g, no_resolve());
    EXPECT_EQ(d.outside_files(), outside);
    return report;
}

}  // namespace

TEST(Pass, EmptyDocsFolder) {
    Docs d;
    auto r = pass(d, tree("{}"));
    EXPECT_EQ(r.summary(), crosslinker_testing::NOTHING_CHANGED);
    EXPECT_TRUE(snapshot(d.path()).empty());
}

TEST(Pass, LinksRepairsAddsBlocksAndSecondPassDoesNothing) {
    Docs d;
    d.write("overview.md", "# Overview\n\nThe api module and the data store.\n");
    d.write("api.md", "# API\n\nServes requests through the Server class. See [old](Data-Store.md#Rows).\n");
    d.write("api/server.md", "# Server\n\n## Server\n\nUses `open_store` and [gone](gone.md).\n");
    d.write("data_store.md", "# Data store\n\n## Rows\n\n## open_store\n\nOpens it.\n");
    auto t = tree(R"({"api": {"components": ["a.py::create"], "children": {"server": {"components": ["s.py::Server"]}}},
                     "data_store": {"components": ["d.py::open_store"]}})");
    auto g = graph_of({{"s.py::Server", {"d.py::open_store"}}, {"a.py::create", {}}, {"d.py::open_store", {}}});
    auto first = pass(d, t, &g);
    EXPECT_EQ(first.pages_changed, (std::vector<std::string>{"api", "data_store", "overview", "server"}));
    EXPECT_EQ(first.links_repaired, 1);
    EXPECT_EQ(first.links_removed, 1);

    EXPECT_EQ(d.read("api/server.md"),
              "# Server\n\n## Server\n\nUses [`open_store`](../data_store.md#open_store) and gone.\n\n" +
                  crosslinker_testing::block("- **Parent:** [api](../api.md)"));
    EXPECT_EQ(d.read("overview.md"),
              "# Overview\n\nThe [api](api.md) module and the [data store](data_store.md).\n");
    EXPECT_EQ(d.read("data_store.md"),
              "# Data store\n\n## Rows\n\n## open_store\n\nOpens it.\n\n" +
                  crosslinker_testing::block("- **Used by:** [server](api/server.md)"));

    auto before = snapshot(d.path());
    auto second = pass(d, t, &g);
    EXPECT_EQ(second.summary(), crosslinker_testing::NOTHING_CHANGED);
    EXPECT_EQ(snapshot(d.path()), before);
}

TEST(Pass, CrLfPageIsWrittenOnlyWhenItChanges) {
    Docs d;
    d.write("same.md", "one\r\ntwo\r\n");
    d.write("other.md", "x\r\n[s](SAME.md)\r\n");
    auto r = pass(d, tree("{}"));
    EXPECT_EQ(r.pages_changed, (std::vector<std::string>{"other"}));
    EXPECT_EQ(r.links_repaired, 1);
    EXPECT_EQ(d.read("same.md"), "one\r\ntwo\r\n");
    EXPECT_EQ(d.read("other.md"), "x\n[s](same.md)\n");
}

TEST(Pass, ManagedBlockIsRebuiltAndCountedOnlyWhenItChanges) {
    Docs d;
    auto t = tree(R"({"m": {"children": {"a": {}, "b": {}, "c": {}}}})");
    d.write("m.md", "Body\n");
    for (const char* s : {"a", "b", "c"}) d.write(std::string("m/") + s + ".md", "x\n");
    auto r = pass(d, t);
    EXPECT_EQ(r.related_added, 3 + 3);  // m lists three, each sub-module its parent
    EXPECT_EQ(d.read("m.md"), "Body\n\n" + crosslinker_testing::block("- **Sub-modules:** [a](m/a.md), [b](m/b.md), [c](m/c.md)"));

    // Unchanged block: removed and rebuilt to the same text; not written, not counted.
    r = pass(d, t);
    EXPECT_EQ(r.summary(), crosslinker_testing::NOTHING_CHANGED);

    // The body now links a sub-module: the block loses it and counts its new size.
    d.write("m.md", "Body with [b](m/b.md)\n\n" + crosslinker_testing::block("- **Sub-modules:** [a](m/a.md), [b](m/b.md), [c](m/c.md)"));
    r = pass(d, t);
    EXPECT_EQ(r.pages_changed, (std::vector<std::string>{"m"}));
    EXPECT_EQ(r.related_added, 2);
    EXPECT_EQ(d.read("m.md"), "Body with [b](m/b.md)\n\n" + crosslinker_testing::block("- **Sub-modules:** [a](m/a.md), [c](m/c.md)"));

    // Everything linked: the block is dropped.
    d.write("m.md", "Body [a](m/a.md) [b](m/b.md) [c](m/c.md)\n\n" + crosslinker_testing::block("- **Sub-modules:** [a](m/a.md)"));
    r = pass(d, t);
    EXPECT_EQ(r.related_added, 0);
    EXPECT_EQ(d.read("m.md"), "Body [a](m/a.md) [b](m/b.md) [c](m/c.md)\n");
}

TEST(Pass, RepairAloneWritesThePageAndPagesAreWrittenInStemOrder) {
    Docs d;
    d.write("b.md", "[x](A.md)");
    d.write("a.md", "[y](B.md)");
    auto r = pass(d, tree("{}"));
    EXPECT_EQ(r.pages_changed, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.links_repaired, 2);
    EXPECT_EQ(d.read("b.md"), "[x](a.md)");
}

TEST(Pass, LaterModuleWinsASharedPage) {
    Docs d;
    d.write("shared.md", "Text\n");
    d.write("p.md", "p\n");
    d.write("q.md", "q\n");
    auto t = tree(R"({"p": {"children": {"x": {}}}, "q": {"children": {"y": {}}}})");
    auto resolve = [](const std::string&, const std::string& name,
                      const cl::ModuleTree&) -> std::optional<std::string> {
        if (name == "x" || name == "y") return "shared.md";
        return std::nullopt;
    };
    cl::crosslink_docs(d.path(), t, nullptr, resolve);
    EXPECT_EQ(d.read("shared.md"), "Text\n\n" + crosslinker_testing::block("- **Parent:** [q](q.md)"));
}

// Page stems that need encoding in a destination or escaping in a link text
// link once and then stay as they are.
TEST(Pass, SpecialStemsAreStableOverThreePasses) {
    Docs d;
    const std::vector<std::string> stems{"my page", "v%41", "C#", "f(x)", "a]b", "a\\b", "[x]"};
    std::string mentions = "Mentions:";
    for (const auto& s : stems) mentions += " " + s + ".md,";
    d.write("overview.md", mentions + "\n");
    for (const auto& s : stems) d.write(s + ".md", "# " + s + "\nSee overview.md\n");
    std::string tree_json = "{";
    for (const auto& s : stems) tree_json += (tree_json.size() > 1 ? "," : "") + common::quote(s) + ": {}";
    auto t = tree(tree_json + "}");

    auto first = pass(d, t);
    // Each page links the overview; the overview links every page file name
    // but "[x].md", which starts with no word and is listed in its block.
    EXPECT_EQ(first.links_added, static_cast<long>(2 * stems.size() - 1));
    const std::string overview = d.read("overview.md");
    EXPECT_NE(overview.find("[my page.md](my%20page.md)"), std::string::npos) << overview;
    EXPECT_NE(overview.find("[v%41.md](v%2541.md)"), std::string::npos) << overview;
    EXPECT_NE(overview.find("[C#.md](C%23.md)"), std::string::npos) << overview;
    EXPECT_NE(overview.find("[f(x).md](f%28x%29.md)"), std::string::npos) << overview;
    EXPECT_NE(overview.find("[a\\]b.md](a]b.md)"), std::string::npos) << overview;
    EXPECT_NE(overview.find("[a\\\\b.md](a%5Cb.md)"), std::string::npos) << overview;
    EXPECT_NE(overview.find("- **Modules:** [\\[x\\]]([x].md)"), std::string::npos) << overview;
    auto after_first = snapshot(d.path());
    for (int i = 0; i < 2; ++i) {
        auto again = pass(d, t);
        EXPECT_EQ(again.summary(), crosslinker_testing::NOTHING_CHANGED) << "pass " << i + 2;
        EXPECT_EQ(snapshot(d.path()), after_first) << "pass " << i + 2;
    }
}

TEST(Pass, StrayMarkersAndTextAfterABlockAreKept) {
    Docs d;
    d.write("overview.md", "Intro\n" + kPassStart + "\nmy notes\n\n" + kPassStart + "\nold\n" + kPassEnd + "\nAfter the block\n");
    d.write("m.md", "m\n");
    auto t = tree(R"({"m": {}})");
    pass(d, t);
    EXPECT_EQ(d.read("overview.md"),
              "Intro\n" + kPassStart + "\nmy notes\n\nAfter the block\n\n" + crosslinker_testing::block("- **Modules:** [m](m.md)"));
    auto after_first = snapshot(d.path());
    EXPECT_EQ(pass(d, t).summary(), crosslinker_testing::NOTHING_CHANGED);
    EXPECT_EQ(snapshot(d.path()), after_first);
}

// Removing a block between a stray start and a stray end marker would pair
// them: the page's blocks are then left as they stand.
TEST(Pass, StrayMarkersAroundABlockNeverPair) {
    Docs d;
    const std::string text = "Intro\n" + kPassStart + "\nmine\n" + kPassStart + "\nold\n" + kPassEnd + "\nmore of mine\n" + kPassEnd + "\n";
    d.write("overview.md", text);
    d.write("m.md", "m\n");
    auto t = tree(R"({"m": {}})");
    for (int i = 0; i < 3; ++i) {
        pass(d, t);
        EXPECT_EQ(d.read("overview.md"), text);
    }
}

// An old block comes out whole, the editor's text after it keeping its own
// paragraph, or, where taking it out would change how the rest of the page
// reads, it stays alone with a warning: never beside a new one.
TEST(Pass, OldBlocksAreReplacedOrLeftAloneButNeverDoubled) {
    const std::string S = kPassStart;
    const std::string E = kPassEnd;
    const std::string fence = "```";
    const std::string stale = S + "\n## Related pages\n\n- **Parent:** [m](m.md)\n" + E;
    const std::string fresh = crosslinker_testing::block("- **Modules:** [m](m.md)");
    struct Case {
        std::string page;
        std::string after;  // empty: the page stays as it is
        std::string warning;
    };
    const std::vector<Case> cases{
        {"Intro\n\n" + stale + "\n\nEditor notes\n", "Intro\n\nEditor notes\n\n" + fresh, ""},
        {"Intro\n\n" + stale + "\nEditor notes\n", "Intro\n\nEditor notes\n\n" + fresh, ""},
        {"Intro\n\n" + stale + " glued notes\n", "Intro\n\n glued notes\n\n" + fresh, ""},
        {"Intro" + stale + "\n", "Intro\n\n" + fresh, ""},
        {"Intro\n\n" + S + "\n" + fence + "\nold\n" + fence + "\n" + E + "\n", "Intro\n\n" + fresh, ""},
        // A block written as an example in fenced code is no block.
        {"Intro\n\n" + fence + "\n" + S + "\n- [x](x.md)\n" + E + "\n" + fence + "\n",
         "Intro\n\n" + fence + "\n" + S + "\n- [x](x.md)\n" + E + "\n" + fence + "\n\n" + fresh, ""},
        {"Intro " + S + " see m\n## Related pages\n" + E + "\n", "", "start marker"},
        {"Intro\n\n" + S + "\n## Related pages\n\n" + fence + "\n- m\n" + E + "\n", "", "code fence"},
        {"Intro\n\n" + stale + "## Notes on m\n", "", "end marker"},
        {"Intro\n\n" + stale + fence + "\ncode\n" + fence + "\n", "", "end marker"},
        // Where an earlier pass left a new block beside a kept one, the kept
        // one stays alone.
        {"Intro\n\n" + stale + "## Notes\n\n" + fresh, "Intro\n\n" + stale + "## Notes\n", "end marker"},
        // A block added after an open fence would read as code.
        {"Intro\n\n" + fence + "\ncode\n", "", "code fence"},
        {"Intro\n\n" + fence + "\ncode\n\n" + fresh, "", ""},
        // The link outside the fences is repaired all the same.
        {S + "\n" + fence + "\n" + E + "\n" + fence + "\n[x](#nowhere)\n" + fence + "\n[y](#nowhere)\n",
         S + "\n" + fence + "\n" + E + "\n" + fence + "\nx\n" + fence + "\n[y](#nowhere)\n", "code fence"},
    };
    const auto t = tree(R"({"m": {}})");
    for (const auto& c : cases) {
        Docs d;
        d.write("overview.md", c.page);
        d.write("m.md", "m\n");
        const std::string after = c.after.empty() ? c.page : c.after;
        for (int i = 1; i <= 2; ++i) {
            auto r = pass(d, t);
            EXPECT_EQ(d.read("overview.md"), after) << "pass " << i << " of:\n" << c.page;
            if (i == 2) {
                EXPECT_EQ(r.summary(), crosslinker_testing::NOTHING_CHANGED) << c.page;
            }
            if (c.warning.empty()) {
                EXPECT_TRUE(r.warnings.empty()) << c.page << (r.warnings.empty() ? "" : r.warnings[0].reason);
            } else {
                ASSERT_EQ(r.warnings.size(), 1u) << c.page;
                EXPECT_EQ(r.warnings[0].page, "overview.md");
                EXPECT_NE(r.warnings[0].reason.find(c.warning), std::string::npos) << r.warnings[0].reason;
            }
        }
    }
}

TEST(Pass, BlockHeadingIsNoHeadingOfThePage) {
    Docs d;
    d.write("overview.md", "[r](#related-pages)\n\n" + crosslinker_testing::block("- **Modules:** [m](m.md)"));
    d.write("m.md", "m\n");
    auto t = tree(R"({"m": {}})");
    auto r = pass(d, t);
    EXPECT_EQ(r.links_removed, 1);
    EXPECT_EQ(d.read("overview.md"), "r\n\n" + crosslinker_testing::block("- **Modules:** [m](m.md)"));
    EXPECT_EQ(pass(d, t).summary(), crosslinker_testing::NOTHING_CHANGED);
}

TEST(Pass, DocumentedExceptions) {
    // A dangling link whose text holds a link: the inner link is repaired
    // in the same pass, so the next one finds nothing to do.
    Docs d;
    d.write("p.md", "[a [b](x.md) c](gone.md)\n");
    auto r = pass(d, tree("{}"));
    EXPECT_EQ(r.links_removed, 2);
    EXPECT_EQ(d.read("p.md"), "a b c\n");
    r = pass(d, tree("{}"));
    EXPECT_EQ(r.links_removed, 0);
    EXPECT_EQ(d.read("p.md"), "a b c\n");

    // A heading whose link repair rewrites: its slug changes after the other
    // pages' anchors were checked, so the anchor goes in the second pass.
    Docs e;
    e.write("t.md", "## See [q](old/q.md)\n");
    e.write("q.md", "q\n");
    e.write("u.md", "[t](t.md#see-qoldqmd)\n");
    r = pass(e, tree("{}"));
    EXPECT_EQ(e.read("t.md"), "## See [q](q.md)\n");
    EXPECT_EQ(e.read("u.md"), "[t](t.md#see-qoldqmd)\n");
    r = pass(e, tree("{}"));
    EXPECT_EQ(e.read("u.md"), "[t](t.md)\n");
    EXPECT_EQ(r.links_repaired, 1);
}

// Pages holding one long line of escaped brackets, bracketed words, or a
// heading with a run of white space long enough to exhaust a backtracking
// search: the pass leaves those lines as they are and still links the
// mention below them.
TEST(Pass, LongLinesOfBracketsAndWhiteSpace) {
    auto times = [](const std::string& piece, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    const std::vector<std::string> lines{
        times("\\[", 10000),
        times("a \\[x\\] ", 2500),
        times("[a](<", 4000),
        times("<!--", 5000),
        "## wide" + std::string(100000, ' ') + "heading",
    };
    for (const auto& line : lines) {
        Docs d;
        d.write("beta.md", "# Beta\n");
        const std::string page = "# Alpha\n\n" + line + "\n\nUses beta.\n";
        d.write("alpha.md", page);
        auto t = tree(R"({"alpha": {}, "beta": {}})");
        auto r = pass(d, t);
        EXPECT_EQ(r.links_added, 1) << line.substr(0, 20);
        EXPECT_EQ(d.read("alpha.md"), "# Alpha\n\n" + line + "\n\nUses [beta](beta.md).\n") << line.substr(0, 20);
        EXPECT_EQ(pass(d, t).summary(), crosslinker_testing::NOTHING_CHANGED) << line.substr(0, 20);
    }
}

// A repair that turns a line into a heading, or a heading into plain text,
// changes the anchors that the later steps link to; a repair elsewhere on
// the page leaves them as read. (In a folder of a few pages and in one large
// enough for the terms to be made beside the repair.)
TEST(Pass, RepairsThatMakeOrUnmakeHeadingsMoveComponentAnchors) {
    const struct {
        std::string store_page;
        std::string expect_link;
    } cases[] = {
        {"# Data store\n\n[## load_rows](gone.md)\n\nReads [rows](gone.md).\n", "[load_rows](data_store.md#load_rows)"},
        {"# Data store\n\n## [load_rows](gone.md) in [x](gone.md)\n", "[load_rows](data_store.md#load_rows-in-x)"},
        {"# Data store\n\n## load_rows\n\nReads [rows](gone.md).\n", "[load_rows](data_store.md#load_rows)"},
        {"# Data store\n\nReads [load_rows](gone.md).\n", "[load_rows](data_store.md)"},
    };
    auto t = tree(R"({"api": {"components": []}, "data_store": {"components": ["d.py::load_rows"]}})");
    for (const int other_pages : {0, 40}) {
        for (const auto& c : cases) {
            Docs d;
            d.write("api.md", "# API\n\nCalls load_rows.\n");
            d.write("data_store.md", c.store_page);
            for (int i = 0; i < other_pages; ++i) d.write("other" + std::to_string(i) + ".md", "# Other\n");
            pass(d, t);
            EXPECT_NE(common::files::read_text(common::paths::join(d.path(), "api.md")).find(c.expect_link),
                      std::string::npos)
                << other_pages << " " << c.store_page
                << common::files::read_text(common::paths::join(d.path(), "api.md"));
        }
    }
}
