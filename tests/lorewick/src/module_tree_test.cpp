/*
 * Tests the module tree library, which treats a JSON object as a tree of modules: each object
 * member is a module, with a "components" list of ids and a "children" object of sub-modules, and
 * any other member is skipped. Built on that are owner maps from component id to module path,
 * in-place edits, leaf dependency edges drawn from a component graph, path texts and the loader
 * that reads or refuses a docs folder's module_tree.json. Many tests check a fast or iterative
 * routine against a plain reference written here, such as recursion, copied prefixes, one-by-one
 * renames or per-id owner lookups. The random trees come from fixed seeds, so a failing round
 * repeats on every run.
 */
#include "lorewick/src/module_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <unordered_set>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "lorewick/src/module_tree_json.hpp"

namespace T = lorewick::module_tree;
using common::ordered_json;
using T::LeafPath;

namespace {

// "bad" is a member that is not a node, which walks skip. "docs" has no children key.
// "io.py::read" is listed by both core and its child core/io. "empty" holds only an empty child,
// so pruning removes both.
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
    // Pre-order, with each node before its children and siblings in file order; "bad" is missing
    // because it is not an object.
    std::vector<LeafPath> expected = {{"core"}, {"core", "io"}, {"core", "cache"}, {"docs"}, {"empty"}, {"empty", "inner"}};
    std::vector<LeafPath> paths;
    std::vector<const ordered_json*> nodes;
    T::walk(t, [&](const LeafPath& p, const ordered_json& node) {
        paths.push_back(p);
        nodes.push_back(&node);
    });
    EXPECT_EQ(paths, expected);
    EXPECT_EQ(T::components_of(*nodes[1]), (std::vector<std::string>{"io.py::read", "io.py::write"}));
    // Only modules with no module children count as units: core and empty have children, so they
    // are not units, while docs and the three leaves below are.
    EXPECT_EQ(T::unit_paths(t),
              (std::vector<LeafPath>{{"core", "io"}, {"core", "cache"}, {"docs"}, {"empty", "inner"}}));
    EXPECT_EQ(T::unit_count(t), 4u);
    EXPECT_TRUE(T::is_leaf(ordered_json::object()));
    EXPECT_TRUE(T::components_of(ordered_json::object()).empty());
    // The empty path is the root, and node_at returns null for it, just as it does for a member
    // that is not an object or a child that does not exist.
    EXPECT_EQ(T::node_at(t, {}), nullptr);
    EXPECT_EQ(T::node_at(t, {"bad"}), nullptr);
    EXPECT_EQ(T::node_at(t, {"core", "nope"}), nullptr);
    ASSERT_NE(T::node_at(t, {"core", "io"}), nullptr);
    EXPECT_EQ(T::page_stem({"core", "io"}), "io");
    // The empty path gets the overview page; any other path gets its last name alone, so core/io's
    // page stem is io.
    EXPECT_EQ(T::page_stem({}), "overview");
}

TEST(ModuleTree, OwnerMapPrefersDeepestNodeAndResolvesClasses) {
    auto t = sample();
    auto owner = T::owner_map(t);
    // Keys follow first listing in pre-order. io.py::read is first listed by core, but its owner
    // is core/io, because the deepest listing wins.
    EXPECT_EQ(owner.keys(), (std::vector<std::string>{"c.py::A", "c.py::B", "io.py::read", "io.py::write", "d.py::Doc"}));
    EXPECT_EQ(owner.at("io.py::read"), (LeafPath{"core", "io"}));
    EXPECT_EQ(owner.at("c.py::A"), (LeafPath{"core"}));
    // Gathered for a few ids only, the entries are the same.
    const auto some = T::owner_map_among(t, {"io.py::read", "c.py::A", "nobody.py::x"});
    // Ids that nobody lists are dropped, and keys keep the full map's order, so c.py::A comes
    // before io.py::read whatever order they were asked in.
    EXPECT_EQ(some.keys(), (std::vector<std::string>{"c.py::A", "io.py::read"}));
    EXPECT_EQ(some.at("io.py::read"), owner.at("io.py::read"));
    EXPECT_EQ(some.at("c.py::A"), owner.at("c.py::A"));
    // Trailing ".part" pieces after "::" are cut one at a time until an entry matches:
    // "c.py::A.method.inner" becomes "c.py::A.method", then "c.py::A", which core owns.
    EXPECT_EQ(T::resolve_owner(owner, "c.py::A.method.inner"), (LeafPath{"core"}));
    EXPECT_EQ(T::resolve_owner(owner, "d.py::Doc"), (LeafPath{"docs"}));
    EXPECT_EQ(T::resolve_owner(owner, "d.py::Other.x"), std::nullopt);
    EXPECT_EQ(T::resolve_owner(owner, ""), std::nullopt);
    // With no "::" there is nothing to cut, so the id only resolves if it matches an entry
    // exactly.
    EXPECT_EQ(T::resolve_owner(owner, "no_separator.x"), std::nullopt);
    // The file part is never cut: "a.b::X" does not resolve through "a".
    owner.insert_or_assign("pkg.mod", {"p"});
    EXPECT_EQ(T::resolve_owner(owner, "pkg.mod::X"), std::nullopt);
}

// The index answers every lookup as the map does, long ids (beyond a slot)
// and enclosing classes included.
TEST(ModuleTree, OwnerIndexAgreesWithTheMap) {
    auto t = sample();
    // An 80-character file part makes the id longer than what the index keeps beside a slot, so
    // the index must compare these ids in another way.
    const std::string long_id = "pkg/" + std::string(80, 'x') + ".py::Cls";
    T::add_component(t, {"docs"}, long_id);
    auto owner = T::owner_map(t);
    owner.insert_or_assign("pkg.mod", {"p"});
    const T::OwnerIndex index(owner);
    // The index refers to the map it was built over and does not copy it.
    EXPECT_EQ(&index.owner_map(), &owner);
    const std::vector<std::string> ids{"c.py::A",       "io.py::read",    "io.py::write", "d.py::Doc",
                                       "c.py::A.method.inner", "d.py::Other.x", "",           "no_separator.x",
                                       "pkg.mod::X",    "nobody.py::x",   long_id,        long_id + ".meth",
                                       "pkg/x.py::Cls"};
    for (const std::string& cid : ids) {
        EXPECT_EQ(index.find(cid), T::find_owner_position(owner, cid)) << cid;
        EXPECT_EQ(index.owner_of(cid), T::find_owner(owner, cid)) << cid;
    }
    // position() matches exactly and does not cut the id back to an enclosing class, unlike
    // find(): "c.py::A.method" has no position of its own.
    EXPECT_EQ(index.position(long_id), owner.position_of(std::string_view(long_id)));
    EXPECT_EQ(index.position("c.py::A.method"), T::OwnerMap::no_position);
    // A lazy owner map makes its index once, over its own map.
    const T::LazyOwnerMap lazy(t);
    // The same address on both calls shows the index is built on first use and kept.
    EXPECT_EQ(&lazy.index(), &lazy.index());
    EXPECT_EQ(&lazy.index().owner_map(), &lazy.get());
}

TEST(ModuleTree, EditsOnACopy) {
    const auto original = sample();
    auto t = T::copy_tree(original);
    // The rename reaches every node that lists the old id; the remove at the end of this block
    // finds "io2.py::read" in core/io as well. Renaming an id that no node lists returns false.
    EXPECT_TRUE(T::rename_component(t, "io.py::read", "io2.py::read"));
    EXPECT_FALSE(T::rename_component(t, "nothing", "x"));
    EXPECT_EQ(T::components_of(*T::node_at(t, {"core"})),
              (std::vector<std::string>{"c.py::A", "c.py::B", "io2.py::read"}));
    // The copy is deep: the original still lists the old id.
    EXPECT_EQ(T::components_of(*T::node_at(original, {"core"}))[2], "io.py::read");
    // A rename onto an id the node lists already keeps one entry.
    EXPECT_TRUE(T::rename_component(t, "c.py::A", "c.py::B"));
    EXPECT_EQ(T::components_of(*T::node_at(t, {"core"})), (std::vector<std::string>{"c.py::B", "io2.py::read"}));

    // Removes the id from every node that lists it.
    T::remove_component(t, "io2.py::read");
    EXPECT_EQ(T::components_of(*T::node_at(t, {"core", "io"})), (std::vector<std::string>{"io.py::write"}));
    T::add_component(t, {"docs"}, "d.py::New");
    // Adding an id the node already lists changes nothing.
    T::add_component(t, {"docs"}, "d.py::New");
    EXPECT_EQ(T::components_of(*T::node_at(t, {"docs"})), (std::vector<std::string>{"d.py::Doc", "d.py::New"}));
    EXPECT_THROW(T::add_component(t, {"ghost"}, "x"), common::KeyError);

    // Removes modules with no components and no modules below them, children before parents:
    // empty/inner goes first, leaving empty with nothing, so it goes as well. The result lists the
    // paths in the order they were removed.
    auto removed = T::prune_empty(t);
    EXPECT_EQ(removed, (std::vector<LeafPath>{{"core", "cache"}, {"empty", "inner"}, {"empty"}}));
    EXPECT_EQ(T::node_at(t, {"empty"}), nullptr);
    EXPECT_TRUE(t.contains("bad"));  // malformed members are left alone
    std::vector<std::string> kept;
    for (auto it = t.begin(); it != t.end(); ++it) kept.push_back(it.key());
    // Members that are left keep their order, and "bad" stays where it was.
    EXPECT_EQ(kept, (std::vector<std::string>{"core", "docs", "bad"}));
    EXPECT_EQ(T::components_of(*T::node_at(t, {"core", "io"})), (std::vector<std::string>{"io.py::write"}));
    // On a node at hand; `unlisted` only spares the scan.
    T::add_component_to(*T::node_at(t, {"core", "io"}), "io.py::write");
    // The id is not listed yet, so passing true gives the same list that a scan would.
    T::add_component_to(*T::node_at(t, {"core", "io"}), "io.py::seek", true);
    EXPECT_EQ(T::components_of(*T::node_at(t, {"core", "io"})),
              (std::vector<std::string>{"io.py::write", "io.py::seek"}));

    auto path = T::insert_leaf(t, {"core"}, "cache2", {}, "src/cache");
    EXPECT_EQ(path, (LeafPath{"core", "cache2"}));
    // The optional last argument is stored as the new node's "path" member.
    EXPECT_EQ((*T::node_at(t, path))["path"], "src/cache");
    EXPECT_EQ(T::insert_leaf(t, {}, "top", {"x"}), (LeafPath{"top"}));
    EXPECT_THROW(T::insert_leaf(t, {"ghost"}, "x", {}), common::KeyError);
    // A name already used at that level, or one like "../evil", is refused with ValueError, while
    // a missing parent gives KeyError.
    EXPECT_THROW(T::insert_leaf(t, {}, "top", {}), common::ValueError);
    EXPECT_THROW(T::insert_leaf(t, {}, "../evil", {}), common::ValueError);
}

TEST(ModuleTree, BatchRenamesMatchOneByOne) {
    // "a" is renamed onto "b", which m already lists, and "x" is listed by no node, so the
    // returned set must leave it out.
    common::OrderedMap<std::string, std::string> renames{{"a", "b"}, {"c", "d"}, {"x", "y"}};
    auto tree = ordered_json::parse(R"({"m": {"components": ["c", "a", "b", "q"], "children": {
        "n": {"components": ["d", "c"]}}}})");
    auto one = tree, batch = tree;
    std::unordered_set<std::string> found;
    for (const auto& [o, n] : renames)
        if (T::rename_component(one, o, n)) found.insert(o);
    // The batch returns the old ids it found, the same ones that make a single rename return true.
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
        for (const char* name : {"m", "n"}) {
            ordered_json list = ordered_json::array();
            for (size_t i = len(rng); i > 0; --i) list.push_back(ids[pick(rng)]);
            tree[name]["components"] = std::move(list);
        }
        common::OrderedMap<std::string, std::string> renames;
        for (size_t i = pairs(rng); i > 0; --i) {
            const std::string& o = ids[pick(rng)];
            const std::string& n = ids[pick(rng)];
            // Pairs with equal ids are skipped, and insert_or_assign means a repeated old id keeps
            // the last new id while holding its first place.
            if (o != n) renames.insert_or_assign(o, n);
        }
        auto one = tree, batch = tree;
        std::unordered_set<std::string> found;
        for (const auto& [o, n] : renames)
            if (T::rename_component(one, o, n)) found.insert(o);
        // ASSERT ends the test at the first round that differs, dumping that round's tree.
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
    // The repeated dependency must give a single user in the reverse edges.
    add("io.py::read", {"c.py::A", "c.py::A"});
    // "c.py::A.helper" is kept as written in the reverse edges, so users_of("c.py::A") finds only
    // read. leaf_dependents still resolves it to core, and core/io owns write.
    add("io.py::write", {"c.py::A.helper", "d.py::Doc"});
    add("d.py::Doc", {"io.py::read"});
    auto rev = T::reverse_edges(g);
    EXPECT_EQ(T::users_of(rev, "c.py::A"), (std::vector<std::string>{"io.py::read"}));
    EXPECT_TRUE(T::users_of(rev, "nobody").empty());
    auto deps = T::leaf_dependents(sample(), g);
    // Keys are the modules used and values the modules that use them. core owns c.py::A and is no
    // unit, yet it still gets a key, because owners are looked up as the owner map finds them.
    EXPECT_EQ(deps[{"core"}], (std::set<LeafPath>{{"core", "io"}}));
    EXPECT_EQ(deps[{"docs"}], (std::set<LeafPath>{{"core", "io"}}));
    EXPECT_EQ(deps[(LeafPath{"core", "io"})], (std::set<LeafPath>{{"docs"}}));
    // The numbered form holds the same pairs, each once.
    const auto edges = T::leaf_dependency_edges(sample(), g);
    std::set<std::pair<LeafPath, LeafPath>> pairs, want;
    for (const auto& [used, user] : edges.edges)
        EXPECT_TRUE(pairs.emplace(edges.leaves[used], edges.leaves[user]).second);
    for (const auto& [used, users] : deps)
        for (const auto& user : users) want.emplace(used, user);
    EXPECT_EQ(pairs, want);
}

TEST(ModuleTree, LeafEdgesAgreeWithPlainOwnerLookups) {
    // Short ids, ids too long to keep beside their slot, members of listed
    // classes and ids nobody lists; nodes listing an id a parent lists too.
    const std::string long_file = "pkg/" + std::string(70, 'x') + ".py";
    const std::vector<std::string> ids = {"a.py::A", "a.py::A.run", "a.py::A.run.inner", "b.py::f", "b.py::g",
                                          long_file + "::L", long_file + "::L.m", "c.py::gone", "", "d.py::D.x"};
    const std::vector<LeafPath> leaves = {{"p"}, {"p", "q"}, {"r"}, {"s", "t"}};
    std::mt19937 rng(11);
    std::bernoulli_distribution coin(0.35);
    for (int round = 0; round < 200; ++round) {
        ordered_json tree = ordered_json::object();
        for (const auto& leaf : leaves) {
            // Builds each leaf's chain of ancestors, reusing nodes already there, so leaf p is
            // also the parent of p/q. Components go only on the last node of each chain.
            ordered_json* level = &tree;
            for (size_t i = 0; i < leaf.size(); ++i) {
                ordered_json& node = (*level)[leaf[i]];
                if (!node.contains("components")) node["components"] = ordered_json::array();
                if (!node.contains("children")) node["children"] = ordered_json::object();
                if (i + 1 == leaf.size())
                    for (const auto& id : ids)
                        if (coin(rng)) node["components"].push_back(id);
                level = &node["children"];
            }
        }
        lorewick::graph::ComponentGraph g;
        for (const auto& id : ids) {
            lorewick::graph::Node n;
            n.id = id;
            std::vector<std::string> deps;
            for (const auto& dep : ids)
                if (coin(rng)) deps.push_back(dep);
            n.depends_on = std::move(deps);
            g.insert_or_assign(id, n);
        }
        const auto owner = T::owner_map(tree);
        std::set<std::pair<LeafPath, LeafPath>> want, got;
        // Reference: every dependency of an owned component becomes the pair (owner of the
        // dependency, owner of the user), skipping ids with no owner, empty paths and pairs where
        // both owners are the same module.
        for (const auto& [id, node] : g) {
            const LeafPath* user = T::find_owner(owner, id);
            if (!user || user->empty()) continue;
            for (const auto& dep : *node.depends_on) {
                const LeafPath* used = T::find_owner(owner, dep);
                if (used && !used->empty() && *used != *user) want.emplace(*used, *user);
            }
        }
        const auto edges = T::leaf_dependency_edges(tree, g);
        for (const auto& [used, user] : edges.edges)
            ASSERT_TRUE(got.emplace(edges.leaves[used], edges.leaves[user]).second) << tree.dump();
        ASSERT_EQ(got, want) << tree.dump();
    }
}

TEST(ModuleTree, PathTexts) {
    // Text in the form of a Python tuple: a single item keeps its trailing comma, and a name
    // holding an apostrophe is quoted with double quotes.
    EXPECT_EQ(T::path_repr({"core", "io"}), "('core', 'io')");
    EXPECT_EQ(T::path_repr({"docs"}), "('docs',)");
    EXPECT_EQ(T::path_repr({}), "()");
    EXPECT_EQ(T::path_repr({"it's"}), "(\"it's\",)");
    // Names joined by "/"; the root's key is the empty text, and its JSON form is an empty array.
    EXPECT_EQ(T::path_key({"core", "io"}), "core/io");
    EXPECT_EQ(T::path_key({}), "");
    EXPECT_EQ(T::path_json({}).dump(), "[]");
}

namespace {

using Visit = std::vector<std::pair<LeafPath, std::string>>;  // path, value kind

// Pre-order over every member by plain recursion, for comparison.
void members_by_recursion(const ordered_json& level, LeafPath& path, Visit& out) {
    // A member that is not an object ends the recursion at this level, so children given as an
    // array or a number add nothing.
    if (!level.is_object()) return;
    for (auto it = level.begin(); it != level.end(); ++it) {
        path.push_back(it.key());
        // Every member is recorded, nodes and other values alike, with its JSON type name, so a
        // walk that skipped or mistyped a member would differ from this list.
        out.emplace_back(path, it.value().type_name());
        if (it.value().is_object()) {
            auto kids = it.value().find("children");
            if (kids != it.value().end()) members_by_recursion(*kids, path, out);
        }
        path.pop_back();
    }
}

// The page layout's order with a copied prefix per level, for comparison.
std::vector<LeafPath> levels_by_copies(const ordered_json& tree) {
    // A last-in first-out stack of levels: each level's members come out together, and the level
    // pushed last comes out first. For {a: {children: {x}}, b: {children: {y}}} it gives a, b,
    // b/y, a/x.
    std::vector<LeafPath> out;
    std::vector<std::pair<LeafPath, const ordered_json*>> waiting;
    if (tree.is_object()) waiting.emplace_back(LeafPath{}, &tree);
    while (!waiting.empty()) {
        auto [prefix, level] = waiting.back();
        waiting.pop_back();
        for (auto it = level->begin(); it != level->end(); ++it) {
            LeafPath p = prefix;
            p.push_back(it.key());
            out.push_back(p);
            if (it.value().is_object()) {
                auto kids = it.value().find("children");
                if (kids != it.value().end() && kids->is_object()) waiting.emplace_back(p, &*kids);
            }
        }
    }
    return out;
}

ordered_json random_tree(std::mt19937& rng, int depth) {
    // Names are drawn from seven options, so a level may draw one twice, and the later draw
    // overwrites the earlier member.
    std::uniform_int_distribution<int> width(0, 3), kind(0, 9), id(0, 6);
    ordered_json level = ordered_json::object();
    for (int i = width(rng); i > 0; --i) {
        std::string name = "m" + std::to_string(id(rng));
        int k = kind(rng);
        // One kind in ten is a bare number, a member that is not a node.
        if (k == 0) {
            level[name] = 5;  // not a node
            continue;
        }
        ordered_json node = ordered_json::object();
        ordered_json comps = ordered_json::array();
        // Runs only while c is above 3, so a node gets zero to three components.
        for (int c = id(rng); c > 3; --c) comps.push_back("f.py::C" + std::to_string(id(rng)));
        node["components"] = std::move(comps);
        if (depth > 0 && k > 3) node["children"] = random_tree(rng, depth - 1);
        // Kind 1 gives children as an array, which walks must skip; kinds 4 to 9 get object
        // children while depth remains.
        if (k == 1) node["children"] = ordered_json::array();  // not an object
        level[name] = std::move(node);
    }
    return level;
}

// A chain of `depth` modules, each the only child of the one above; the
// deepest lists `bottom`.
ordered_json chain(size_t depth, const std::string& bottom = "") {
    // Built from the bottom up in a loop, so even 100000 levels need no recursion. Names run from
    // m1 at the top to m<depth> at the bottom.
    ordered_json node = ordered_json::object();
    node["components"] = bottom.empty() ? ordered_json::array() : ordered_json::array({bottom});
    for (size_t d = depth; d > 1; --d) {
        ordered_json parent = ordered_json::object();
        parent["components"] = ordered_json::array();
        parent["children"] = ordered_json::object();
        parent["children"]["m" + std::to_string(d)] = std::move(node);
        node = std::move(parent);
    }
    ordered_json tree = ordered_json::object();
    tree["m1"] = std::move(node);
    return tree;
}

// The file text of such a chain, written without a recursive dump.
std::string tree_chain_text(size_t depth) {
    // Same layout as chain(), with no component anywhere; used for text deeper than the parser
    // would allow.
    std::string out;
    for (size_t d = 1; d <= depth; ++d) {
        out += (d == 1 ? "{" : "\"children\": {");
        out += "\"m" + std::to_string(d) + "\": {\"components\": [], ";
    }
    out += "\"children\": {}";
    for (size_t d = 0; d < depth; ++d) out += "}}";
    return out;
}

// The message of the error a docs folder's tree file raises ("" when read).
std::string refusal(const std::string& docs) {
    // Only TreeFileError is caught, and any other exception ends the calling test.
    try {
        T::load_module_tree(docs);
    } catch (const T::TreeFileError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(ModuleTree, WalksAgreeWithPlainRecursionOnRandomTrees) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        const ordered_json t = random_tree(rng, 4);
        Visit want;
        LeafPath path;
        members_by_recursion(t, path, want);
        Visit members;
        // Three walks are compared to the reference: walk_members over every member, walk over
        // object members only, and LevelWalk in the stack order of levels_by_copies.
        T::walk_members(t, [&](const LeafPath& p, const ordered_json& v) { members.emplace_back(p, v.type_name()); });
        ASSERT_EQ(members, want) << t.dump();

        std::vector<LeafPath> nodes, walked;
        for (const auto& [p, kind] : want)
            if (kind == std::string("object")) nodes.push_back(p);
        T::walk(t, [&](const LeafPath& p, const ordered_json&) { walked.push_back(p); });
        EXPECT_EQ(walked, nodes);

        std::vector<LeafPath> levels;
        T::LevelWalk lw(t);
        while (const LeafPath* p = lw.next()) levels.push_back(*p);
        ASSERT_EQ(levels, levels_by_copies(t)) << t.dump();

        // owner_names is owner_map with the owning module's name.
        auto owner = T::owner_map(t);
        auto names = T::owner_names(t);
        ASSERT_EQ(names.keys(), owner.keys());
        // Every owner path is non-empty, so back() is the owning module's own name.
        for (const auto& [cid, p] : owner) EXPECT_EQ(*names.find(cid), p.back());
    }
}

TEST(ModuleTree, VisitorsStopAndEdit) {
    auto t = sample();
    std::vector<LeafPath> seen;
    T::walk(t, [&](const LeafPath& p, const ordered_json&) {
        seen.push_back(p);
        // Returning false stops the whole walk: core/io has size 2 and returns false, so cache and
        // everything after it is never visited.
        return p.size() < 2;  // stop at the first sub-module
    });
    EXPECT_EQ(seen, (std::vector<LeafPath>{{"core"}, {"core", "io"}}));
    // A visitor taking a non-const node may edit it; "bad" stays a number because walks skip it.
    T::walk(t, [](const LeafPath& p, ordered_json& node) { node["depth"] = p.size(); });
    EXPECT_EQ((*T::node_at(t, {"empty", "inner"}))["depth"], 2);
    EXPECT_FALSE(t["bad"].is_object());

    const ordered_json* value = nullptr;
    T::LevelWalk lw(t);
    // Passing a pointer also hands back the member's value together with its path.
    ASSERT_NE(lw.next(&value), nullptr);
    EXPECT_EQ(value, &t["core"]);

    EXPECT_EQ(T::child_names(t["core"]), (std::vector<std::string>{"io", "cache"}));
    EXPECT_TRUE(T::child_names(t["docs"]).empty());
    EXPECT_TRUE(T::child_names(t["bad"]).empty());
    // Top-level names include members that are not nodes, such as "bad", unlike walk.
    EXPECT_EQ(T::top_level_names(t), (std::vector<std::string>{"core", "docs", "bad", "empty"}));
    EXPECT_EQ(T::module_depth(t), 2u);
    EXPECT_EQ(T::module_depth(ordered_json::object()), 0u);
    auto positions = T::preorder_positions(t);
    // Maps each node's address to its index in walk order; docs comes after core, core/io and
    // core/cache, at index 3.
    EXPECT_EQ(positions.at(T::node_at(t, {"docs"})), 3u);
}

TEST(ModuleTree, DeepChainsNeedNoStackPerLevel) {
    // Far deeper than any file may nest: walks, lookups and edits keep their
    // own stacks, so neither depth nor the sanitizers' larger frames matter.
    const size_t depth = 100000;
    // The deepest module lists deep.py::X, so its owner path has all 100000 names.
    ordered_json t = chain(depth, "deep.py::X");
    size_t nodes = 0, longest = 0;
    T::walk(t, [&](const LeafPath& p, const ordered_json&) {
        ++nodes;
        longest = std::max(longest, p.size());
    });
    EXPECT_EQ(nodes, depth);
    EXPECT_EQ(longest, depth);
    EXPECT_EQ(T::module_depth(t), depth);

    size_t levels = 0;
    T::LevelWalk lw(t);
    size_t last = 0;
    while (const LeafPath* p = lw.next()) {
        ++levels;
        last = p->size();
    }
    EXPECT_EQ(levels, depth);
    EXPECT_EQ(last, depth);

    auto owner = T::owner_map(t);
    ASSERT_EQ(owner.size(), 1u);
    EXPECT_EQ(owner.at("deep.py::X").size(), depth);
    EXPECT_EQ(T::unit_paths(t).size(), 1u);

    // An empty leaf beside the deepest node goes; the chain stays.
    LeafPath parent = owner.at("deep.py::X");
    parent.pop_back();
    T::insert_leaf(t, parent, "spare", {});
    auto removed = T::prune_empty(t);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].back(), "spare");
    EXPECT_EQ(T::module_depth(t), depth);
    EXPECT_TRUE(T::rename_component(t, "deep.py::X", "deep.py::Y"));
    // The owner path found before the rename still reaches the node after it.
    EXPECT_EQ(T::components_of(*T::node_at(t, owner.at("deep.py::X"))), (std::vector<std::string>{"deep.py::Y"}));
}

TEST(ModuleTreeFile, AbsentIsEmptyBrokenIsRefused) {
    common::files::TempDir d;
    const std::string file = common::paths::join(d.path(), "module_tree.json");
    // A missing file reads as an empty object, with no error.
    EXPECT_EQ(T::load_module_tree(d.path()), ordered_json::object());

    // Object, "m" object and "components" array add three levels to the MAX_JSON_DEPTH brackets,
    // so the text nests past the limit.
    std::string deep_json = R"({"m": {"components": [)" + std::string(T::MAX_JSON_DEPTH, '[') +
                            std::string(T::MAX_JSON_DEPTH, ']') + "]}}";
    struct Case {
        std::string text;
        const char* fault;
    };
    const std::vector<Case> cases = {
        {"", "it is empty"},
        {" \n\t", "it is empty"},
        {"\xEF\xBB\xBF{}", "it starts with a byte-order mark"},
        {R"({"a": {"components": []},})", "malformed JSON (parse error at line 1, column 26"},
        {"NaN", "malformed JSON"},
        {"{\"a\": {}}\n{}", "malformed JSON"},
        {"[{\"a\": {}}]", "it holds a list, not a JSON object"},
        {"null", "it holds null, not a JSON object"},
        {"\"tree\"", "it holds a text, not a JSON object"},
        {"3", "it holds a number, not a JSON object"},
        {"false", "it holds false, not a JSON object"},
        {"{\"a\": \"\xff\"}", "it is not valid UTF-8"},
        {deep_json, "JSON values nest more than 4000 levels deep"},
    };
    for (const auto& c : cases) {
        common::files::write_atomic(file, c.text);
        const std::string message = refusal(d.path());
        const std::string want = "invalid module tree file " + file + ": " + c.fault;
        // A prefix check, so parser detail after the fault may vary, but the message must stay on
        // one line.
        EXPECT_EQ(message.substr(0, want.size()), want) << c.text.substr(0, 40);
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
    common::files::remove_file(file);
    common::files::make_dirs(file);
    // A folder at the path is refused with the exact message and nothing after it.
    EXPECT_EQ(refusal(d.path()), "invalid module tree file " + file + ": it is a directory");
}

TEST(ModuleTreeFile, NestingBeyondTheLimitIsRefused) {
    auto tree = T::parse_module_tree(tree_chain_text(T::MAX_DEPTH), "t.json");
    EXPECT_EQ(T::module_depth(tree), T::MAX_DEPTH);
    // One level more, and far more (whose JSON also nests past its own
    // limit): the module nesting is what the message names.
    for (size_t depth : {T::MAX_DEPTH + 1, 3 * T::MAX_DEPTH}) {
        try {
            T::parse_module_tree(tree_chain_text(depth), "t.json");
            ADD_FAILURE() << depth;
        } catch (const T::NestingError& e) {
            EXPECT_EQ(std::string(e.what()), "module tree file t.json nests modules more than 1000 levels deep");
        }
    }
}

// Only modules are checked for a page of their own: a member that is not a
// node (a number, a list, a text) is no module, whatever its name.
TEST(ModuleTreeFile, OnlyModulesNeedAPlaceOfTheirOwn) {
    struct Case {
        const char* tree;
        std::vector<std::string> faults;
    };
    // A member that is not a node neither claims a name nor needs one. In the fifth case the
    // top-level x is a number, so y/x takes the name first and y/z/x is the one reported.
    const std::vector<Case> cases = {
        {R"({"x": 5, "y": {"children": {"x": {}}}})", {}},
        {R"({"y": {"children": {"x": {}, "z": {"children": {"x": [1]}}}}})", {}},
        {R"({"overview": "notes", "..": 1, ".hidden": null, "a": {"children": {"a/b": false}}})", {}},
        {R"({"x": {}, "y": {"children": {"x": {}}}})", {"y/x: the name 'x' is taken by x"}},
        {R"({"x": 5, "y": {"children": {"x": {}, "z": {"children": {"x": {}}}}}})",
         {"y/z/x: the name 'x' is taken by y/x"}},
        {R"({"x": 5, "overview": {}})", {"overview: the name 'overview' is the overview page's"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        // line() gives each fault's text as the commands print it, after their two-space indent.
        for (const auto& fault : T::placement_faults(ordered_json::parse(c.tree))) lines.push_back(fault.line());
        EXPECT_EQ(lines, c.faults) << c.tree;
    }
    EXPECT_NO_THROW(T::parse_module_tree(R"({"x": 5, "y": {"children": {"x": {}}}})", "t.json"));
}

// The refusal's first line agrees in number with the modules it names.
TEST(ModuleTreeFile, RefusalCountsItsModules) {
    struct Case {
        const char* tree;
        const char* first_line;
    };
    const Case cases[] = {
        {R"({"overview": {}})", "t.json: 1 module cannot have a page of its own (a module needs"},
        {R"({"overview": {}, "x": {"children": {"x": {}}}})",
         "t.json: 2 modules cannot have a page of their own (a module needs"},
    };
    for (const auto& c : cases) {
        try {
            T::check_placeable(ordered_json::parse(c.tree), "t.json");
            ADD_FAILURE() << c.tree;
        } catch (const T::UnplaceableTreeError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(c.first_line)) << e.what();
        }
    }
}

// The fast road reads a tree file as the general JSON reader does, or leaves
// it to that reader.
TEST(ModuleTreeFile, FastRoadReadsAsTheGeneralReader) {
    const std::vector<std::string> texts = {
        R"({"a": {"components": ["x.py::A", "x.py::b"], "children": {}}, "b": {"children": {}}})",
        R"({"z": {}, "a": {}, "m": {"children": {"q": {}, "c": {}}}})",
        R"({"esc\"aped": ["tab\there", "nl\nx", "\u00e9\u4e2d", "café"], "k": [true, false, null]})",
        R"({"a": 1})",
        R"({"a": -0, "b": 1.5e3})",
        R"({"a": {}, "a": {"children": {}}})",
        "{\"raw\ttab\": {}}",
        "{\"a\":\n\t{}}",
        R"({"s": "\ud83d\ude00", "t": "\udc00"})",
        R"({"a": {}} trailing)",
        R"({"a": [}})",
        R"([1, 2])",
        R"("text")",
        R"({})",
    };
    for (const auto& text : texts) {
        // Empty means the fast road declined and the text goes to the general reader; a value must
        // match that reader's result exactly.
        auto fast = T::read_tree_json(text);
        if (!fast) continue;
        ordered_json general = common::loads(text);
        EXPECT_EQ(fast->dump(), general.dump()) << text;
    }
    // The fast road takes a plain tree and declines a repeated key or a raw tab in a key, so the
    // loop's check above has cases both ways.
    EXPECT_TRUE(T::read_tree_json(texts[0]).has_value());
    EXPECT_FALSE(T::read_tree_json(R"({"a": {}, "a": {}})").has_value());
    EXPECT_FALSE(T::read_tree_json("{\"raw\ttab\": {}}").has_value());
}
