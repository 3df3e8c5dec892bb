// Link repair: page links pointed at the right file and anchor, dangling
// links unwrapped, everything else left as written.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "lorewick/src/be/crosslinker.hpp"
#include "tests/lorewick/src/be/crosslinker_testing.hpp"

namespace cl = lorewick::crosslinker;
using crosslinker_testing::Docs;
using crosslinker_testing::no_resolve;
using crosslinker_testing::tree;

namespace {

class Repair : public ::testing::Test {
protected:
    void SetUp() override {
        docs.write("guide.md", "## Setup\n## Usage\n");
        docs.write("core/data_store.md", "## Getting Started\n");
        docs.write("notes.txt", "n");
        linker = std::make_unique<cl::CrossLinker>(docs.path(), t, nullptr, no_resolve());
    }
    std::string repair(const std::string& text, const std::string& stem = "guide") {
        report = cl::CrossLinkReport{};
        return crosslinker_testing::repair(*linker, stem, text, report);
    }

    Docs docs;
    cl::ModuleTree t = tree(R"({"core": {"children": {"data_store": {}}}, "guide": {}})");
    std::unique_ptr<cl::CrossLinker> linker;
    cl::CrossLinkReport report;
};

}  // namespace

TEST_F(Repair, Table) {
    struct Case {
        std::string in;
        std::string out;
        long repaired;
        long removed;
    };
    const std::vector<Case> cases{
        {"[s](core/data_store.md#getting-started)", "[s](core/data_store.md#getting-started)", 0, 0},
        {"[s](<core/data_store.md>)", "[s](<core/data_store.md>)", 0, 0},
        {"[s](data_store.md)", "[s](core/data_store.md)", 1, 0},
        {"[s](/abs/Data%20Store.md)", "[s](core/data_store.md)", 1, 0},
        {"[s](Data-Store.md)", "[s](core/data_store.md)", 1, 0},
        {"[s](docs\\core\\data_store.md)", "[s](core/data_store.md)", 1, 0},
        {"[s](/abs/Data Store.md)", "[s](/abs/Data Store.md)", 0, 0},
        {"[s](core/data_store.md#Getting%20Started)", "[s](core/data_store.md#getting-started)", 1, 0},
        {"[s](core/data_store.md#old-section)", "[s](core/data_store.md)", 1, 0},
        {"[s](data_store.md \"T\")", "[s](core/data_store.md \"T\")", 1, 0},
        {"[x](#Setup)", "[x](#setup)", 1, 0},
        {"[x](#Setup \"t\")", "[x](#setup)", 1, 0},
        {"[x](#setup)", "[x](#setup)", 0, 0},
        {"[x](#nowhere)", "x", 0, 1},
        {"[x](#)", "[x](#)", 0, 0},
        {"[x]()", "[x]()", 0, 0},
        {"[**Gone** page](gone.md#a)", "**Gone** page", 0, 1},
        {"![diagram](gone.md)", "![diagram](gone.md)", 0, 0},
        {"[site](ftp://files/gone.md)", "[site](ftp://files/gone.md)", 0, 0},
        {"[mail](mailto:team)", "[mail](mailto:team)", 0, 0},
        {"[v](<http:gone.md>)", "[v](<http:gone.md>)", 0, 0},
        {"[f](notes.txt)", "[f](notes.txt)", 0, 0},
        {"[d](sub/)", "[d](sub/)", 0, 0},
        {"[s](DATA_STORE.MD)", "[s](core/data_store.md)", 1, 0},
        {"[a [b] c](data_store.md)", "[a [b] c](core/data_store.md)", 1, 0},
        {"[g](guide.md)", "[g](guide.md)", 0, 0},
        {"`[s](data_store.md)` in code", "`[s](core/data_store.md)` in code", 1, 0},
        {"> [s](data_store.md) and [x](#nowhere)", "> [s](core/data_store.md) and x", 1, 1},
        {"\\[s](gone.md)", "\\[s](gone.md)", 0, 0},
        {"[C:\\](gone.md)", "[C:\\](gone.md)", 0, 0},
        {"", "", 0, 0},
        {"no links here", "no links here", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repair(c.in), c.out) << c.in;
        EXPECT_EQ(report.links_repaired, c.repaired) << c.in;
        EXPECT_EQ(report.links_removed, c.removed) << c.in;
    }
}

TEST_F(Repair, FromANestedPage) {
    EXPECT_EQ(repair("[g](guide.md)", "data_store"), "[g](../guide.md)");
    EXPECT_EQ(report.links_repaired, 1);
    EXPECT_EQ(repair("[self](data_store.md)", "data_store"), "[self](data_store.md)");
}

// Markdown files beside a nested page that are no pages (the tree names no
// module for them) are the author's: a link to one stays as written, even
// when a page elsewhere has its name; a link to a missing one goes.
TEST_F(Repair, FilesBesideANestedPageThatAreNoPages) {
    docs.write("core/guide.md", "not the guide page");
    docs.write("core/notes.md", "n");
    linker = std::make_unique<cl::CrossLinker>(docs.path(), t, nullptr, no_resolve());
    EXPECT_EQ(repair("[g](guide.md) [n](notes.md) [m](missing.md)", "data_store"), "[g](guide.md) [n](notes.md) m");
    EXPECT_EQ(report.links_repaired, 0);
    EXPECT_EQ(report.links_removed, 1);
    EXPECT_EQ(repair("[g](core/guide.md) [n](core/notes.md)"), "[g](core/guide.md) [n](core/notes.md)");
}

TEST_F(Repair, FencedCodeIsLeftAlone) {
    const std::string text = "```\n[s](data_store.md)\n```\n[s](data_store.md)\n";
    EXPECT_EQ(repair(text), "```\n[s](data_store.md)\n```\n[s](core/data_store.md)\n");
    EXPECT_EQ(report.links_repaired, 1);
}

TEST_F(Repair, SecondRepairChangesNothing) {
    const std::string text = "[s](Data-Store.md#Getting%20Started) [x](#Usage) [y](#zzz) [a](gone.md)\n";
    std::string once = repair(text);
    std::string twice = repair(once);
    EXPECT_EQ(twice, once);
    EXPECT_EQ(report.links_repaired + report.links_removed, 0);

    // The links inside an unwrapped text are repaired in the same pass.
    once = repair("[a [b](x.md) c](gone.md) [d [e](data_store.md)](gone.md)");
    EXPECT_EQ(once, "a b c d [e](core/data_store.md)");
    EXPECT_EQ(report.links_removed, 3);
    EXPECT_EQ(report.links_repaired, 1);
    EXPECT_EQ(repair(once), once);
}

// Removing a dead link never leaves text that reads as a link the author
// never wrote: the freed text is escaped where it would, and when even that
// forms one, the dead links of that line stay.
TEST_F(Repair, UnwrappingFormsNoNewLink) {
    struct Case {
        std::string in;
        std::string out;
        long removed;
    };
    const std::vector<Case> cases{
        {"See [x][(gone.md) y](gone.md).", "See [x]\\(gone.md) y.", 1},
        {"See [x][(core/data_store.md) y](gone.md).", "See [x]\\(core/data_store.md) y.", 1},
        {"[[b]](gone.md)(guide.md) and [z](gone.md)", "\\[b\\](guide.md) and z", 2},
        {"[p [[a](gone.md)] q](guide.md)", "[p [[a](gone.md)] q](guide.md)", 0},
        {"[x] (gone.md) [y](gone.md)", "[x] (gone.md) y", 1},
    };
    for (const auto& c : cases) {
        const std::string once = repair(c.in);
        EXPECT_EQ(once, c.out) << c.in;
        EXPECT_EQ(report.links_removed, c.removed) << c.in;
        EXPECT_EQ(report.links_repaired, 0) << c.in;
        EXPECT_EQ(repair(once), once) << c.in;
        EXPECT_EQ(report.links_removed + report.links_repaired, 0) << c.in;
    }
}

// Links to files that exist but are not pages are the author's: neither
// unwrapped nor pointed at a page of the same name.
TEST(RepairOtherFiles, ExistingFilesThatAreNotPagesStay) {
    Docs d;
    d.write("docs/guide.md", "g");
    d.write("docs/api.md", "a");
    d.write("docs/guides/api.md", "user's own page");
    d.write("docs/guides/intro.md", "user's own page");
    d.write("README.md", "repository readme");
    auto t = tree(R"({"guide": {}, "api": {}})");
    cl::CrossLinker linker(d.file("docs"), t, nullptr, no_resolve());
    cl::CrossLinkReport report;
    const std::string text = "[r](../README.md) [i](guides/intro.md) [a](guides/api.md) [b](other/api.md) [c](../api.md)";
    EXPECT_EQ(crosslinker_testing::repair(linker, "guide", text, report),
              "[r](../README.md) [i](guides/intro.md) [a](guides/api.md) [b](api.md) [c](api.md)");
    EXPECT_EQ(report.links_repaired, 2);
    EXPECT_EQ(report.links_removed, 0);
}

// Destinations are written through the shared encoder; a literal backslash is
// a folder separator, an encoded one part of a file name.
TEST(RepairEncoding, WrittenDestinationsAreEncoded) {
    Docs d;
    d.write("guide.md", "g");
    d.write("my page.md", "## Top Part\n");
    d.write("a\\b.md", "b");
    d.write("v%41.md", "v");
    auto t = tree("{}");
    cl::CrossLinker linker(d.path(), t, nullptr, no_resolve());
    const std::vector<std::tuple<std::string, std::string, long>> cases{
        {"[p](My%20Page.md#Top%20Part)", "[p](my%20page.md#top-part)", 1},
        {"[p](my%20page.md#top-part)", "[p](my%20page.md#top-part)", 0},
        {"[p](<my page.md>)", "[p](<my page.md>)", 0},
        {"[b](a%5Cb.md)", "[b](a%5Cb.md)", 0},
        {"[b](x/a%5Cb.md)", "[b](a%5Cb.md)", 1},
        {"[v](v%2541.md)", "[v](v%2541.md)", 0},
        {"[v](V%2541.md)", "[v](v%2541.md)", 1},
    };
    for (const auto& [in, want, repaired] : cases) {
        cl::CrossLinkReport report;
        EXPECT_EQ(crosslinker_testing::repair(linker, "guide", in, report), want) << in;
        EXPECT_EQ(report.links_repaired, repaired) << in;
        EXPECT_EQ(report.links_removed, 0) << in;
    }
}
