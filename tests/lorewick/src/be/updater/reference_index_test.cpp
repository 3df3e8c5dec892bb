/*
 * Tests how the reference index names graph nodes and what it records for each docs page. For each
 * page it records the component ids written in full, the links to other docs pages, and the bare
 * names that the old or new graph defines.
 */
#include "lorewick/src/be/updater/reference_index.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "tests/support/docs_folder.hpp"

namespace {

using namespace lorewick::updater::reference_index;
using lorewick::graph::ComponentGraph;
using lorewick::graph::Node;

TEST(ReferenceIndex, UniqueNames) {
    ComponentGraph g;
    g["a.py::Cache"] = Node{};
    g["b.py::Cache"] = Node{};
    g["a.py::Store.load"] = Node{};
    Node named;
    named.name = "Loader";
    g["c.py::X"] = named;
    EXPECT_EQ(name_of("a.py::Store.load", g.at("a.py::Store.load")), "load");
    // Cache is dropped because two nodes in the graph share that short name. An explicit name
    // field wins over the id (Loader), the part after the last dot gives load, and an id missing
    // from the graph adds nothing.
    EXPECT_EQ(unique_names_of(g, {"a.py::Cache", "a.py::Store.load", "c.py::X", "missing"}),
              (std::set<std::string>{"Loader", "load"}));
    EXPECT_TRUE(unique_names_of(g, {}).empty());
}

// What each page refers to, read as the cross-linker reads names.
struct PageReferences : test_support::DocsFolder {};

TEST_F(PageReferences, IdsLinksAndNamesOfEachPage) {
    ComponentGraph old_g, new_g;
    old_g["pkg/a.py::load_rows"] = Node{};
    old_g["pkg/a.py::run"] = Node{};
    new_g["pkg/b.py::RowCache"] = Node{};
    // Expected: the full id pkg/a.py::load_rows, relative .md links turned into page stems with
    // the anchor dropped (the https link is skipped), and names from either graph, with RowCache
    // read out of RowCache.get.
    put("alpha.md",
        "# alpha\n\nCalls pkg/a.py::load_rows. Then load_rows and `run` (but not run in prose).\n"
        "RowCache.get is documented in [beta](sub/beta.md#top); see also [site](https://x.org/c.md) and "
        "[overview](overview.md).\n");
    put("sub/beta.md", "# beta\n\nNothing here.\n");
    put("module_tree.json", R"({"sub": {"components": [], "children": {"beta": {"components": [], "children": {}}}}})");
    const auto index = build_reference_index(d, old_g, new_g);
    EXPECT_EQ(index.dump(), common::ordered_json::parse(R"({"alpha": {
        "ids": ["pkg/a.py::load_rows"],
        "links": ["beta", "overview"],
        "names": ["RowCache", "load_rows", "run"]}})").dump());
    // The tree at hand finds the same pages (the nested one included).
    const auto tree = common::ordered_json::parse(
        R"({"sub": {"components": [], "children": {"beta": {"components": [], "children": {}}}}})");
    // Passing the tree directly gives the same index as reading module_tree.json from the folder.
    EXPECT_EQ(build_reference_index(d, old_g, new_g, tree).dump(), index.dump());
}

}  // namespace
