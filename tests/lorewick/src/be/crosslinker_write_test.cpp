// What the pass writes and what it never writes: pages whose files lie
// outside the docs folder, pages that are not UTF-8, and pages whose write
// fails. Nothing outside the docs folder ever changes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "common/files.hpp"
#include "lorewick/src/be/crosslinker.hpp"
#include "tests/lorewick/src/be/crosslinker_testing.hpp"
#include "tests/support/planted_files.hpp"

namespace cl = lorewick::crosslinker;
using crosslinker_testing::Docs;
using crosslinker_testing::no_resolve;
using crosslinker_testing::snapshot;
using crosslinker_testing::tree;

namespace {


cl::CrossLinkReport write_pass(const Docs& d, const cl::ModuleTree& t) {
    const auto outside = d.outside_files();
    auto report = cl::crosslink_docs(d.path(), t, nullptr, no_resolve());
    EXPECT_EQ(d.outside_files(), outside);
    return report;
}

void link(const std::string& target, const std::string& link_path) {
    ASSERT_EQ(::symlink(target.c_str(), link_path.c_str()), 0) << link_path;
}

// The pages a report's notes name, in order.
std::vector<std::string> written_pages_of(const std::vector<cl::PageNote>& notes) {
    std::vector<std::string> out;
    for (const auto& n : notes) out.push_back(n.page);
    return out;
}

}  // namespace

// A page that is a link to a file outside the docs folder, and a page in a
// linked folder that leads outside, are link targets like any page, but
// the pass neither writes them (nor a temporary file beside them) nor
// counts what it would have changed there.
TEST(Write, PagesWhoseFilesLieOutsideTheDocsFolderAreReadButNeverWritten) {
    Docs d;
    d.write_outside("notes.md", "# Notes\n\nPlain notes on the api.\n");
    d.write_outside("api/x.md", "# X\n\n## Rows\n\nUses the api and [gone](gone.md).\n");
    d.write("api.md", "# API\n");
    d.write("z.md", "See [n](NOTES.md), [x](api/X.md#rows) and the api.\n");
    link(d.outside("notes.md"), d.file("notes.md"));
    link(d.outside("api"), d.file("api"));
    const auto t = tree(R"({"api": {"children": {"x": {}}}})");

    auto first = write_pass(d, t);
    EXPECT_EQ(d.read("z.md"), "See [n](notes.md), [x](api/x.md#rows) and the [api](api.md).\n");
    EXPECT_EQ(d.read("api.md"), "# API\n\n" + crosslinker_testing::block("- **Sub-modules:** [x](api/x.md)"));
    EXPECT_EQ(first.pages_changed, (std::vector<std::string>{"api", "z"}));
    EXPECT_EQ(first.links_added, 1);
    EXPECT_EQ(first.links_repaired, 2);
    EXPECT_EQ(first.links_removed, 0);
    EXPECT_EQ(first.related_added, 1);
    EXPECT_EQ(written_pages_of(first.warnings), (std::vector<std::string>{"notes.md", "api/x.md"}));
    for (const auto& w : first.warnings) EXPECT_NE(w.reason.find("outside the docs directory"), std::string::npos);
    EXPECT_TRUE(first.pages_unwritten.empty());

    const auto after_first = snapshot(d.path());
    auto second = write_pass(d, t);
    EXPECT_EQ(second.summary(), crosslinker_testing::NOTHING_CHANGED);
    EXPECT_EQ(second.warnings, first.warnings);
    EXPECT_EQ(snapshot(d.path()), after_first);
}

// A page that is not UTF-8 is left as it is, with a warning naming it; it
// stays a link target, its headings read as far as they can be.
TEST(Write, APageThatIsNotUtf8IsSkippedWithAWarning) {
    Docs d;
    d.write("bad.md", "# Bad\n\ncaf\xe9 and the api\n");
    d.write("a.md", "[b](BAD.md#bad) and the api\n");
    d.write("api.md", "# API\n");
    const auto t = tree(R"({"api": {}})");

    auto r = write_pass(d, t);
    EXPECT_EQ(d.read("bad.md"), "# Bad\n\ncaf\xe9 and the api\n");
    EXPECT_EQ(d.read("a.md"), "[b](bad.md#bad) and the [api](api.md)\n");
    EXPECT_EQ(r.pages_changed, (std::vector<std::string>{"a"}));
    EXPECT_EQ(r.links_added, 1);
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0], (cl::PageNote{"bad", "bad.md", "skipped: not valid UTF-8"}));

    auto again = write_pass(d, t);
    EXPECT_EQ(again.summary(), crosslinker_testing::NOTHING_CHANGED);
    EXPECT_EQ(again.warnings, r.warnings);
}

// A page no reader takes (a FIFO, a device, a sparse file of gigabytes) is
// refused unread and never written, with a warning naming it; it stays a
// link target, and a link's anchor into it (its headings unknown) is kept.
TEST(Write, APageNoReaderTakesIsSkippedAndStaysALinkTarget) {
    for (const auto& plant : test_support::planted_files()) {
        Docs d;
        ASSERT_NO_FATAL_FAILURE(plant.plant(d.file("big.md")));
        d.write("a.md", "[b](BIG.md#usage) and the api\n");
        d.write("api.md", "# API\n");
        const auto t = tree(R"({"api": {}})");

        auto r = write_pass(d, t);
        EXPECT_EQ(d.read("a.md"), "[b](big.md#usage) and the [api](api.md)\n") << plant.name;
        EXPECT_EQ(r.pages_changed, (std::vector<std::string>{"a"})) << plant.name;
        ASSERT_EQ(r.warnings.size(), 1u) << plant.name;
        EXPECT_EQ(r.warnings[0].page, "big.md") << plant.name;
        EXPECT_NE(r.warnings[0].reason.find(plant.refusal), std::string::npos) << r.warnings[0].reason;
        EXPECT_EQ(write_pass(d, t).summary(), crosslinker_testing::NOTHING_CHANGED) << plant.name;
    }
}

// Every page is computed before the first write; a write that fails is
// reported with its error and the other pages are written all the same.
TEST(Write, AFailedWriteIsReportedAndTheOtherPagesAreWritten) {
    Docs d;
    d.write("a.md", "[x](M.md)");
    d.write("sub/m.md", "[x](A.md)");
    d.write("z.md", "[x](A.md)");
    const auto t = tree(R"({"sub": {"children": {"m": {}}}})");
    cl::CrossLinker linker(d.path(), t, nullptr, no_resolve());
    // The folder of "m" turns into a file before the pages are written.
    common::files::rename_path(d.file("sub"), d.file("sub.away"));
    d.write("sub", "not a folder");
    const auto outside = d.outside_files();

    auto r = linker.run();
    EXPECT_EQ(r.pages_changed, (std::vector<std::string>{"a", "z"}));
    ASSERT_EQ(r.pages_unwritten.size(), 1u);
    EXPECT_EQ(r.pages_unwritten[0].stem, "m");
    EXPECT_EQ(r.pages_unwritten[0].page, "sub/m.md");
    EXPECT_NE(r.pages_unwritten[0].reason.find("Not a directory"), std::string::npos) << r.pages_unwritten[0].reason;
    EXPECT_EQ(d.read("a.md"), "[x](sub/m.md)");
    EXPECT_EQ(d.read("z.md"), "[x](a.md)");
    EXPECT_EQ(d.read("sub"), "not a folder");
    EXPECT_EQ(d.read("sub.away/m.md"), "[x](A.md)");
    EXPECT_EQ(r.links_repaired, 3);  // counted where computed, written or not
    EXPECT_EQ(d.outside_files(), outside);
}

// Two pages that are one file (one a link to the other) are written in page
// order: the file ends as the later page made it, on every run.
TEST(Write, PagesThatAreOneFileAreWrittenInPageOrder) {
    for (int run = 0; run < 5; ++run) {
        Docs d;
        d.write("a.md", "# A\n\nSee a.md here.\n");
        link("a.md", d.file("b.md"));
        for (int i = 0; i < 20; ++i) d.write("p" + std::to_string(i) + ".md", "# P\n\nSee a.md and b.md.\n");
        auto t = tree("{}");
        write_pass(d, t);
        // Page "a" cannot link itself; page "b", written last, links "a".
        EXPECT_EQ(d.read("a.md"), "# A\n\nSee [a.md](a.md) here.\n");
    }
}
