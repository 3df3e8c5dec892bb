// The related-pages block: dependency counts, relation groups, the block's
// exact text and what counts as already linked.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lorewick/src/be/crosslinker.hpp"
#include "tests/lorewick/src/be/crosslinker_testing.hpp"

namespace cl = lorewick::crosslinker;
using crosslinker_testing::Docs;
using crosslinker_testing::graph_of;
using crosslinker_testing::no_resolve;
using crosslinker_testing::tree;

// Builds a graph whose repeated edges each count once more: app's three edges to b::1 give a count
// of 3. Edges to app's parent core and its descendant deep are counted but never ranked.
TEST(Related, DependencyCountsAndRankings) {
    Docs d;
    for (const char* s : {"app", "b", "a", "c", "B", "core", "sub", "deep", "far"}) d.write(std::string(s) + ".md", "");
    // app depends on b (3), a (3), c (1), B (2), and its parent/child never rank.
    auto t = tree(R"({
        "core": {"components": ["core::x"], "children": {
            "app": {"components": ["app::f"], "children": {"sub": {"components": ["sub::s"],
                     "children": {"deep": {"components": ["deep::d"]}}}}}}},
        "a": {"components": ["a::1"]}, "b": {"components": ["b::1"]}, "c": {"components": ["c::1"]},
        "B": {"components": ["B::1"]}, "far": {"components": ["far::1"]}})");
    auto g = graph_of({{"app::f", {"b::1", "b::1", "b::1", "a::1", "a::1", "a::1", "c::1", "B::1", "B::1",
                                   "core::x", "core::x", "core::x", "core::x", "deep::d", "app::f", "nobody::z"}},
                       {"far::1", {"app::f"}},
                       {"deep::d", {"core::x"}}});
    cl::CrossLinker linker(d.path(), t, &g, no_resolve());
    const cl::DependencyCounts counts = linker.dependency_counts();
    // Looks a pair up in the module's list, with users choosing the direction, and reads a pair
    // that is not listed as 0; app's edge to itself therefore shows as 0.
    auto count_of = [&](const std::string& module, const std::string& other, bool users) -> long {
        for (const auto& [name, count] : counts.list(module, users))
            if (name == other) return count;
        return 0;
    };
    EXPECT_EQ(count_of("app", "b", false), 3);
    EXPECT_EQ(count_of("app", "core", false), 4);
    EXPECT_EQ(count_of("app", "app", false), 0);
    EXPECT_EQ(count_of("b", "app", true), 3);
    // far::1 points at app::f, so from app's side far appears among its users with one edge.
    EXPECT_EQ(count_of("app", "far", true), 1);

    // Groups come in the order Parent, Sub-modules, Depends on, Used by. Sub-modules holds only
    // the direct child sub, not deep. Depends on is ranked by count, highest first: a and b (3
    // each, a first), then B (2), then c (1).
    auto groups = linker.related(std::string("app"), counts);
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0], (std::pair<std::string, std::vector<std::string>>{"Parent", {"core"}}));
    EXPECT_EQ(groups[1], (std::pair<std::string, std::vector<std::string>>{"Sub-modules", {"sub"}}));
    EXPECT_EQ(groups[2], (std::pair<std::string, std::vector<std::string>>{"Depends on", {"a", "b", "B", "c"}}));
    EXPECT_EQ(groups[3], (std::pair<std::string, std::vector<std::string>>{"Used by", {"far"}}));

    // With no module the overview's one group lists the top-level modules in the tree's order
    // rather than by name or count: core comes first and c comes before B.
    auto overview = linker.related(std::nullopt, counts);
    ASSERT_EQ(overview.size(), 1u);
    EXPECT_EQ(overview[0].first, "Modules");
    EXPECT_EQ(overview[0].second, (std::vector<std::string>{"core", "a", "b", "c", "B", "far"}));
}

// m depends once on each of n1 to n7, and n2 has no page.
TEST(Related, RankingIsCutBeforeThePageFilter) {
    Docs d;
    for (const char* s : {"m", "n1", "n3", "n4", "n5", "n6", "n7"}) d.write(std::string(s) + ".md", "");
    auto t = tree(R"({"m": {"components": ["m::x"]}, "n1": {"components": ["n1::x"]}, "n2": {"components": ["n2::x"]},
        "n3": {"components": ["n3::x"]}, "n4": {"components": ["n4::x"]}, "n5": {"components": ["n5::x"]},
        "n6": {"components": ["n6::x"]}, "n7": {"components": ["n7::x"]}})");
    auto g = graph_of({{"m::x", {"n1::x", "n2::x", "n3::x", "n4::x", "n5::x", "n6::x", "n7::x"}}});
    cl::CrossLinker linker(d.path(), t, &g, no_resolve());
    // The ranking keeps five, n1 to n5, and only then drops n2 for having no page, so four remain;
    // n6 and n7 were already cut. Index 2 relies on the empty Parent and Sub-modules groups
    // keeping their places for a top-level module without children.
    auto groups = linker.related(std::string("m"), linker.dependency_counts());
    EXPECT_EQ(groups[2].second, (std::vector<std::string>{"n1", "n3", "n4", "n5"}));
}

TEST(Related, BlockTextAndLinkCount) {
    Docs d;
    d.write("overview.md", "");
    d.write("api.md", "");
    d.write("api/server.md", "");
    d.write("api/client.md", "");
    d.write("data_store.md", "");
    d.write("_internal.md", "");
    d.write("notes.md", "");
    auto t = tree(R"({"api": {"children": {"server": {}, "client": {}}}, "data_store": {}, "_internal": {},
        "gone": {}})");
    // The module gone has no page and notes is in no module, so neither is ever listed.
    cl::CrossLinker linker(d.path(), t, nullptr, no_resolve());
    const cl::DependencyCounts none;

    // Trailing blank lines are cut down to one blank line before the block. The count is the
    // number of links the block lists, here the two sub-modules in tree order.
    auto [text, n] = linker.append_related("api", "Body text\n\n\n", std::string("api"), none);
    EXPECT_EQ(text, "Body text\n\n" + crosslinker_testing::block("- **Sub-modules:** [server](api/server.md), [client](api/client.md)"));
    EXPECT_EQ(n, 2);

    // An empty body still gets the blank line before the block. The parent link climbs out of api/
    // because server's page lies in that folder.
    std::tie(text, n) = linker.append_related("server", "", std::string("server"), none);
    EXPECT_EQ(text, "\n\n" + crosslinker_testing::block("- **Parent:** [api](../api.md)"));
    EXPECT_EQ(n, 1);

    // A trailing space and carriage return are kept as written. Names are shown with underscores
    // turned into spaces and a leading underscore dropped.
    std::tie(text, n) = linker.append_related("overview", "Intro \r", std::nullopt, none);
    EXPECT_EQ(text, "Intro \r\n\n" + crosslinker_testing::block("- **Modules:** [api](api.md), [data store](data_store.md), "
                                                                  "[internal](_internal.md)"));
    EXPECT_EQ(n, 3);

    // Already linked anywhere in the body (other folder, anchor, angle brackets, fenced code): not listed.
    std::tie(text, n) = linker.append_related(
        "overview", "[x](sub/api.md#top)\n```\n[d](<data_store.md>)\n```\n[a](#anchor) [i](_internal.md)\n",
        std::nullopt, none);
    EXPECT_EQ(text, "[x](sub/api.md#top)\n```\n[d](<data_store.md>)\n```\n[a](#anchor) [i](_internal.md)\n");
    EXPECT_EQ(n, 0);

    // Nothing to list: the body comes back exactly.
    std::tie(text, n) = linker.append_related("data_store", "Body\n\n\n", std::string("data_store"), none);
    EXPECT_EQ(text, "Body\n\n\n");
    EXPECT_EQ(n, 0);
    std::tie(text, n) = linker.append_related("notes", "Body", std::nullopt, none);
    EXPECT_EQ(text, "Body");
    EXPECT_EQ(n, 0);
}

TEST(Related, EncodedStemsAndEscapedNames) {
    Docs d;
    d.write("overview.md", "");
    d.write("my page.md", "");
    d.write("a]b.md", "");
    auto t = tree(R"({"my page": {}, "a]b": {}})");
    cl::CrossLinker linker(d.path(), t, nullptr, no_resolve());
    const cl::DependencyCounts none;
    auto [text, n] = linker.append_related("overview", "x\n", std::nullopt, none);
    // The space is percent-encoded in the destination, while the bracket is escaped in the link
    // text and left raw in the destination.
    EXPECT_EQ(text, "x\n\n" + crosslinker_testing::block("- **Modules:** [my page](my%20page.md), [a\\]b](a]b.md)"));
    // Encoded links count as present.
    std::tie(text, n) = linker.append_related("overview", "[p](my%20page.md) [q](a]b.md)", std::nullopt, none);
    EXPECT_EQ(n, 0);
}

// A page that shares a nested module's name but lies at another place than
// the module's own under the folder's recorded layout is a page of its own:
// it gets no related block, and the parent's block does not list it as the
// sub-module. With no layout recorded, either layout's place is the module's.
TEST(Related, APageAwayFromItsModulesPlaceIsNotThatModulesPage) {
    struct Case {
        const char* metadata;
        std::vector<std::string> pages;  // besides api.md
        const char* module_page;         // docs-relative path of notes' page; "" when it has none
    };
    // Under the hierarchical layout notes belongs under api/, so a notes.md at the top is not its
    // page. The flat layout, or no layout recorded, accepts the top-level place.
    const std::vector<Case> cases{
        {R"({"generation_info": {"layout": "hierarchical"}})", {"notes.md"}, ""},
        {R"({"generation_info": {"layout": "hierarchical"}})", {"notes.md", "api/notes.md"}, "api/notes.md"},
        {R"({"generation_info": {"layout": "flat"}})", {"notes.md"}, "notes.md"},
        {R"({"generation_info": {}})", {"notes.md"}, "notes.md"},
    };
    const std::string hand = "# Notes\n\nWritten by hand.\n";
    for (const auto& c : cases) {
        Docs d;
        d.write("metadata.json", c.metadata);
        d.write("api.md", "# API\n");
        for (const auto& rel : c.pages) d.write(rel, hand);
        auto t = tree(R"({"api": {"components": [], "children": {"notes": {"components": []}}}})");
        // Built with only the folder and tree, so the pages found depend on metadata.json alone.
        cl::CrossLinker linker(d.path(), t);
        const std::string what = std::string(c.metadata) + " with " + c.pages.back();
        // A missing module page is compared as the empty path.
        const std::string* page = linker.module_page.find("notes");
        EXPECT_EQ(page ? *linker.page_rel.find(*page) : "", c.module_page) << what;
        linker.run();
        const std::string api = d.read("api.md");
        // An empty module_page is the case where the hand-written notes.md must come through the
        // full run byte for byte.
        if (*c.module_page) {
            EXPECT_NE(api.find("**Sub-modules:** [notes](" + std::string(c.module_page) + ")"), std::string::npos)
                << what << "\n" << api;
        } else {
            EXPECT_EQ(api.find("Sub-modules"), std::string::npos) << what << "\n" << api;
            EXPECT_EQ(d.read("notes.md"), hand) << what;
        }
    }
}
