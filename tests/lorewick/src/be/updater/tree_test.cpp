/*
 * Exercises the module tree helpers on nested JSON, where each node holds a components list and a
 * children map. It covers walking, ownership, edits on a copy, batch renames, dependency edges and
 * path texts, plus sanitizing module names and making them unique. The sample tree mixes a branch
 * that repeats a child's component, an empty leaf, a node without children, a non-object member
 * and an empty branch. This shows each helper skipping malformed members and reading missing
 * fields as empty.
 */
#include "lorewick/src/be/updater/tree.hpp"

#include <gtest/gtest.h>

#include <random>
#include <unordered_set>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/module_naming_sanitize.hpp"

namespace T = lorewick::updater::tree;
using common::ordered_json;
using T::LeafPath;

namespace {

// bad is a number, not a node. docs has no children key, and core lists io.py::read, as does its
// child io.
ordered_json sample() {
    return ordered_json::parse(R"({
      "core": {"components": ["c.py::A", "c.py::B", "io.py::read"],
               "children": {
                 "io": {"components": ["io.py::read", "io.py::write"], "children": {}},
                 "cache": {"components": [], "children": {}}}},
      "docs": {"components": ["d.py::Doc"]},
      "bad": 7,
      "empty": {"components": [], "children": {"inner": {"components": []}}}
    })");
}

}  // namespace

TEST(ModuleTree, WalksInPreOrder) {
    auto t = sample();
    // The pre-order walk visits a node before its children, in key order, and skips bad.
    std::vector<LeafPath> expected = {{"core"}, {"core", "io"}, {"core", "cache"}, {"docs"}, {"empty"}, {"empty", "inner"}};
    EXPECT_EQ(T::preorder_paths(t), expected);
    auto nodes = T::iter_nodes(t);
    ASSERT_EQ(nodes.size(), expected.size());
    EXPECT_EQ(T::components_of(*nodes[1].second), (std::vector<std::string>{"io.py::read", "io.py::write"}));
    // unit_paths keeps only nodes without children, so core and empty drop out while their
    // children stay.
    EXPECT_EQ(T::unit_paths(t),
              (std::vector<LeafPath>{{"core", "io"}, {"core", "cache"}, {"docs"}, {"empty", "inner"}}));
    EXPECT_TRUE(T::is_leaf(ordered_json::object()));
    EXPECT_TRUE(T::components_of(ordered_json::object()).empty());
    // node_at returns null for the empty path, for a non-object member and for a missing child.
    EXPECT_EQ(T::node_at(t, {}), nullptr);
    EXPECT_EQ(T::node_at(t, {"bad"}), nullptr);
    EXPECT_EQ(T::node_at(t, {"core", "nope"}), nullptr);
    ASSERT_NE(T::node_at(t, {"core", "io"}), nullptr);
    // The page stem is the last path part, and overview for the root.
    EXPECT_EQ(T::page_stem({"core", "io"}), "io");
    EXPECT_EQ(T::page_stem({}), "overview");
}

TEST(ModuleTree, OwnerMapPrefersDeepestNodeAndResolvesClasses) {
    auto t = sample();
    auto owner = T::owner_map(t);
    // Keys follow the pre-order walk, each id once. io.py::read goes to core/io, the deeper node,
    // even though core lists it first.
    EXPECT_EQ(owner.keys(), (std::vector<std::string>{"c.py::A", "c.py::B", "io.py::read", "io.py::write", "d.py::Doc"}));
    EXPECT_EQ(owner.at("io.py::read"), (LeafPath{"core", "io"}));
    EXPECT_EQ(owner.at("c.py::A"), (LeafPath{"core"}));
    // An id with a member suffix resolves to the owned id before the dots: c.py::A.method.inner
    // reaches c.py::A. An unowned base or an id without :: gives nothing.
    EXPECT_EQ(T::resolve_owner(owner, "c.py::A.method.inner"), (LeafPath{"core"}));
    EXPECT_EQ(T::resolve_owner(owner, "d.py::Doc"), (LeafPath{"docs"}));
    EXPECT_EQ(T::resolve_owner(owner, "d.py::Other.x"), std::nullopt);
    EXPECT_EQ(T::resolve_owner(owner, ""), std::nullopt);
    EXPECT_EQ(T::resolve_owner(owner, "no_separator.x"), std::nullopt);
    // The file part is never cut: "a.b::X" does not resolve through "a".
    owner.insert_or_assign("pkg.mod", {"p"});
    EXPECT_EQ(T::resolve_owner(owner, "pkg.mod::X"), std::nullopt);
}

TEST(ModuleTree, EditsOnACopy) {
    const auto original = sample();
    // copy_tree gives an independent tree, so the original still lists io.py::read below.
    auto t = T::copy_tree(original);
    // rename_component renames the id in every node that lists it and returns whether any did.
    // Here io is renamed as well, as the removal below shows.
    EXPECT_TRUE(T::rename_component(t, "io.py::read", "io2.py::read"));
    EXPECT_FALSE(T::rename_component(t, "nothing", "x"));
    EXPECT_EQ(T::components_of(*T::node_at(t, {"core"})),
              (std::vector<std::string>{"c.py::A", "c.py::B", "io2.py::read"}));
    EXPECT_EQ(T::components_of(*T::node_at(original, {"core"}))[2], "io.py::read");
    // A rename onto an id the node lists already keeps one entry.
    EXPECT_TRUE(T::rename_component(t, "c.py::A", "c.py::B"));
    EXPECT_EQ(T::components_of(*T::node_at(t, {"core"})), (std::vector<std::string>{"c.py::B", "io2.py::read"}));

    // remove_component drops the id from every node, so io loses its renamed entry too.
    T::remove_component(t, "io2.py::read");
    EXPECT_EQ(T::components_of(*T::node_at(t, {"core", "io"})), (std::vector<std::string>{"io.py::write"}));
    T::add_component(t, {"docs"}, "d.py::New");
    // Adding an id that is already listed is ignored.
    T::add_component(t, {"docs"}, "d.py::New");
    EXPECT_EQ(T::components_of(*T::node_at(t, {"docs"})), (std::vector<std::string>{"d.py::Doc", "d.py::New"}));
    // Adding under a missing path throws KeyError.
    EXPECT_THROW(T::add_component(t, {"ghost"}, "x"), common::KeyError);

    // prune_empty removes nodes with no components and no children, children before parents. empty
    // goes only after inner is gone, and the returned list is in removal order.
    auto removed = T::prune_empty(t);
    EXPECT_EQ(removed, (std::vector<LeafPath>{{"core", "cache"}, {"empty", "inner"}, {"empty"}}));
    EXPECT_EQ(T::node_at(t, {"empty"}), nullptr);
    EXPECT_TRUE(t.contains("bad"));  // malformed members are left alone
    std::vector<std::string> kept;
    for (auto it = t.begin(); it != t.end(); ++it) kept.push_back(it.key());
    EXPECT_EQ(kept, (std::vector<std::string>{"core", "docs", "bad"}));
    EXPECT_EQ(T::components_of(*T::node_at(t, {"core", "io"})), (std::vector<std::string>{"io.py::write"}));
    // On a node at hand; `unlisted` only spares the scan.
    T::add_component_to(*T::node_at(t, {"core", "io"}), "io.py::write");
    T::add_component_to(*T::node_at(t, {"core", "io"}), "io.py::seek", true);
    EXPECT_EQ(T::components_of(*T::node_at(t, {"core", "io"})),
              (std::vector<std::string>{"io.py::write", "io.py::seek"}));

    // insert_leaf returns the new path and stores the optional path argument as the node's path
    // field.
    auto path = T::insert_leaf(t, {"core"}, "cache2", {}, "src/cache");
    EXPECT_EQ(path, (LeafPath{"core", "cache2"}));
    EXPECT_EQ((*T::node_at(t, path))["path"], "src/cache");
    EXPECT_EQ(T::insert_leaf(t, {}, "top", {"x"}), (LeafPath{"top"}));
    EXPECT_THROW(T::insert_leaf(t, {"ghost"}, "x", {}), common::KeyError);
    // A name already used under the parent raises ValueError, and so does a name like ../evil.
    EXPECT_THROW(T::insert_leaf(t, {}, "top", {}), common::ValueError);
    EXPECT_THROW(T::insert_leaf(t, {}, "../evil", {}), common::ValueError);
}

TEST(ModuleTree, BatchRenamesMatchOneByOne) {
    // A batch rename must give the same tree and the same set of renamed old ids as applying the
    // pairs one by one, in order.
    common::OrderedMap<std::string, std::string> renames{{"a", "b"}, {"c", "d"}, {"x", "y"}};
    auto tree = ordered_json::parse(R"({"m": {"components": ["c", "a", "b", "q"], "children": {
        "n": {"components": ["d", "c"]}}}})");
    auto one = tree, batch = tree;
    std::unordered_set<std::string> found;
    for (const auto& [o, n] : renames)
        if (T::rename_component(one, o, n)) found.insert(o);
    EXPECT_EQ(T::rename_components(batch, renames), found);
    EXPECT_EQ(one, batch);
    // Chained pairs go one by one.
    common::OrderedMap<std::string, std::string> chain{{"a", "b"}, {"b", "c"}};
    auto t1 = tree, t2 = tree;
    for (const auto& [o, n] : chain) T::rename_component(t1, o, n);
    T::rename_components(t2, chain);
    EXPECT_EQ(t1, t2);
}

TEST(ModuleTree, BatchRenamesMatchOneByOneOnRandomLists) {
    // Lists with repeats, new ids listed before or after their old ids, new
    // ids given twice and chains.
    std::mt19937 rng(11);
    const std::vector<std::string> ids = {"a", "b", "c", "d", "e", "f", "g", "h"};
    std::uniform_int_distribution<size_t> pick(0, ids.size() - 1), len(0, 9), pairs(0, 4);
    for (int round = 0; round < 2000; ++round) {
        ordered_json tree = ordered_json::object();
        // Two flat nodes, each with zero to nine ids drawn with repeats from eight letters.
        for (const char* name : {"m", "n"}) {
            ordered_json list = ordered_json::array();
            for (size_t i = len(rng); i > 0; --i) list.push_back(ids[pick(rng)]);
            tree[name]["components"] = std::move(list);
        }
        common::OrderedMap<std::string, std::string> renames;
        // Zero to four pairs. Self-renames are skipped, and a later pair for the same old id
        // replaces the earlier one.
        for (size_t i = pairs(rng); i > 0; --i) {
            const std::string& o = ids[pick(rng)];
            const std::string& n = ids[pick(rng)];
            if (o != n) renames.insert_or_assign(o, n);
        }
        auto one = tree, batch = tree;
        std::unordered_set<std::string> found;
        for (const auto& [o, n] : renames)
            if (T::rename_component(one, o, n)) found.insert(o);
        ASSERT_EQ(T::rename_components(batch, renames), found) << tree.dump();
        ASSERT_EQ(one, batch) << tree.dump();
    }
}

TEST(ModuleTree, ReverseEdgesAndLeafDependents) {
    lorewick::graph::ComponentGraph g;
    auto add = [&](const std::string& id, std::vector<std::string> deps) {
        lorewick::graph::Node n;
        n.id = id;
        n.depends_on = std::move(deps);
        g.insert_or_assign(id, n);
    };
    // A repeated dependency gives one reverse edge.
    add("io.py::read", {"c.py::A", "c.py::A"});
    add("io.py::write", {"c.py::A.helper", "d.py::Doc"});
    add("d.py::Doc", {"io.py::read"});
    auto rev = T::reverse_edges(g);
    // users_of matches exact ids only: write depends on c.py::A.helper, which does not count as
    // c.py::A.
    EXPECT_EQ(T::users_of(rev, "c.py::A"), (std::vector<std::string>{"io.py::read"}));
    EXPECT_TRUE(T::users_of(rev, "nobody").empty());
    // leaf_dependents maps each owning leaf to the leaves whose components depend on it, resolving
    // members to their owner. Write's use of c.py::A.helper links core/io to core, and Doc's use
    // of io.py::read links core/io to docs.
    auto deps = T::leaf_dependents(sample(), g);
    EXPECT_EQ(deps[{"core"}], (std::set<LeafPath>{{"core", "io"}}));
    EXPECT_EQ(deps[{"docs"}], (std::set<LeafPath>{{"core", "io"}}));
    EXPECT_EQ(deps[(LeafPath{"core", "io"})], (std::set<LeafPath>{{"docs"}}));
}

TEST(ModuleTree, PathTexts) {
    // path_repr follows Python's tuple repr: a one-item tuple gets a trailing comma, and a part
    // containing a single quote is wrapped in double quotes.
    EXPECT_EQ(T::path_repr({"core", "io"}), "('core', 'io')");
    EXPECT_EQ(T::path_repr({"docs"}), "('docs',)");
    EXPECT_EQ(T::path_repr({}), "()");
    EXPECT_EQ(T::path_repr({"it's"}), "(\"it's\",)");
    // path_key joins the parts with slashes. The root gives an empty key and an empty JSON array.
    EXPECT_EQ(T::path_key({"core", "io"}), "core/io");
    EXPECT_EQ(T::path_key({}), "");
    EXPECT_EQ(T::path_json({}).dump(), "[]");
}

TEST(ModuleNaming, SanitizeAlwaysGivesOneSafeComponent) {
    namespace N = lorewick::module_naming;
    // Slashes, backslashes and traversal become underscores or vanish, and leading dots and edge
    // underscores are stripped. Invalid UTF-8 bytes become an underscore, accented letters and
    // hyphens stay, and a name with nothing left becomes module.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cache", "cache"},
        {"Data Access Layer", "Data_Access_Layer"},
        {"../../etc/passwd", "etc_passwd"},
        {"..", "module"},
        {"", "module"},
        {".hidden", "hidden"},
        {"a/b\\c", "a_b_c"},
        {"na\xffme", "na_me"},
        {"caf\u00e9-\u00fcber", "caf\u00e9-\u00fcber"},
        {"__init__", "init"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(N::sanitize_module_name(in), out) << in;
    // The length cap is counted in code points, not bytes.
    EXPECT_EQ(common::cp_len(N::sanitize_module_name(std::string(500, 'x'))), N::MAX_MODULE_NAME_LENGTH);
}

TEST(ModuleNaming, UniqueNames) {
    namespace N = lorewick::module_naming;
    // Every node name in the tree, nested ones included, counts as taken.
    auto taken = N::collect_module_tree_names(sample());
    EXPECT_TRUE(taken.count("io"));
    EXPECT_TRUE(taken.count("inner"));
    EXPECT_EQ(N::resolve_unique_name("fresh", std::nullopt, taken), "fresh");
    // A taken name is first prefixed with its parent (core_io), and otherwise gets _2 appended.
    // overview counts as taken even though no node has that name.
    EXPECT_EQ(N::resolve_unique_name("io", std::string("core"), taken), "core_io");
    EXPECT_EQ(N::resolve_unique_name("io", std::nullopt, taken), "io_2");
    EXPECT_EQ(N::resolve_unique_name("overview", std::nullopt, taken), "overview_2");
    taken.insert("core_io");
    // With core_io taken as well, the name falls back to the numeric suffix.
    EXPECT_EQ(N::resolve_unique_name("io", std::string("core"), taken), "io_2");
    // The parent is sanitized before use, so ../x gives x_io.
    EXPECT_EQ(N::resolve_unique_name("io", std::string("../x"), {"io"}), "x_io");
}
