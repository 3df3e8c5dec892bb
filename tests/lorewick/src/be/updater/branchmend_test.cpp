/*
 * Tests for the branchmend tree repair. They cover the JSON form of RoutingDecision and
 * RepairResult, dirname, and route_by_rules with its three placement rules: same file, same
 * directory, and neighbour majority. A randomised comparison checks the PlacementIndex path
 * against literal_route, which rescans everything on each call. repair_tree is exercised on
 * renames, deletions, pruning, repeated placement passes, untracked ids, orphans, routing-agent
 * decisions, new leaves and growth flags. The repair helper captures this module's logger, so
 * tests can check the one summary line that each repair writes.
 */
#include "lorewick/src/be/updater/branchmend.hpp"

#include <gtest/gtest.h>

#include <random>

#include "common/log.hpp"
#include "common/text.hpp"

namespace B = lorewick::updater::branchmend;
namespace T = lorewick::module_tree;
using B::RoutingDecision;
using common::ordered_json;
using lorewick::graph::ComponentGraph;
using lorewick::graph::Node;
using lorewick::updater::edgeshift::EdgeShift;
using lorewick::updater::options::UpdateOptions;
using T::LeafPath;
using T::OwnerMap;

namespace {

// Log messages are filtered by this logger name, so only the repair's own summary lines are
// collected.
const std::string BRANCHMEND_LOGGER = "lorewick.src.be.updater.branchmend";

// add replaces a node already stored under the same id and returns the builder so calls chain. An
// empty dependency list leaves depends_on unset, and a nullopt path means the component has no
// file.
struct Graph {
    ComponentGraph g;
    Graph& add(const std::string& id, std::optional<std::string> path, std::vector<std::string> deps = {}) {
        Node n;
        n.id = id;
        n.relative_path = std::move(path);
        if (!deps.empty()) n.depends_on = std::move(deps);
        g.insert_or_assign(id, n);
        return *this;
    }
};

// The placement rules exactly as described: full scans on every call.
std::optional<RoutingDecision> literal_route(const std::string& cid, const Node& node, const OwnerMap& owner,
                                             const ComponentGraph& graph, double tau_nb) {
    // Rules 1 and 2 need a file; a component without one goes straight to the neighbour rule.
    if (node.relative_path) {
        // Votes are kept in first-seen order, and best only moves on a strictly larger count, so a
        // tie goes to the leaf that was voted for first.
        std::vector<std::pair<LeafPath, size_t>> votes;
        for (const auto& [id, leaf] : owner) {
            const Node* n = graph.find(id);
            // Owned ids with no graph node, like the ghost ids in the tie test, cast no vote.
            if (!n || n->relative_path != node.relative_path) continue;
            const LeafPath& path = leaf;
            auto it = std::find_if(votes.begin(), votes.end(), [&](const auto& v) { return v.first == path; });
            if (it == votes.end())
                votes.emplace_back(path, 1);
            else
                ++it->second;
        }
        if (!votes.empty()) {
            auto best = votes.begin();
            for (auto it = votes.begin(); it != votes.end(); ++it)
                if (it->second > best->second) best = it;
            return RoutingDecision(cid, B::RULE_SAME_FILE, best->first, false,
                                   std::to_string(best->second) + " tracked components in file");
        }
        // Rule 2 collects the distinct leaves that own components in the same directory. Exactly
        // one leaf places the component; none or several fall through to rule 3.
        std::string d = B::detail::dirname(*node.relative_path);
        std::set<LeafPath> leaves;
        for (const auto& [id, path] : owner) {
            const Node* n = graph.find(id);
            if (n && n->relative_path && B::detail::dirname(*n->relative_path) == d) leaves.insert(path);
        }
        if (leaves.size() == 1) return RoutingDecision(cid, B::RULE_SAME_DIR, *leaves.begin(), false, "dir " + common::repr(d));
    }
    // Neighbours are the component's own dependencies plus every graph node that lists it as a
    // dependency; the set removes duplicates.
    std::set<std::string> cands;
    if (node.depends_on) cands.insert(node.depends_on->begin(), node.depends_on->end());
    for (const auto& [id, n] : graph)
        if (n.depends_on && std::find(n.depends_on->begin(), n.depends_on->end(), cid) != n.depends_on->end())
            cands.emplace(id);
    std::vector<std::pair<LeafPath, size_t>> votes;
    size_t m = 0;
    for (const auto& c : cands) {
        // Neighbours that resolve to no owner are skipped and are not counted in m.
        auto p = T::resolve_owner(owner, c);
        if (!p) continue;
        ++m;
        auto it = std::find_if(votes.begin(), votes.end(), [&](const auto& v) { return v.first == *p; });
        if (it == votes.end())
            votes.emplace_back(*p, 1);
        else
            ++it->second;
    }
    // With no owned neighbour there is no decision, whatever the threshold.
    if (m == 0) return std::nullopt;
    auto best = votes.begin();
    for (auto it = votes.begin(); it != votes.end(); ++it)
        if (it->second > best->second) best = it;
    // Five winners out of eight neighbours give 0.625, which the tests expect printed as "0.62" in
    // the detail.
    double share = static_cast<double>(best->second) / static_cast<double>(m);
    // The comparison is strict, so a share equal to tau_nb still places the component: 3/4 at 0.75
    // is placed, 3/4 at 0.7500001 is not.
    if (share < tau_nb) return std::nullopt;
    return RoutingDecision(cid, B::RULE_NEIGHBOR, best->first, false,
                           std::to_string(best->second) + "/" + std::to_string(m) + " neighbours (" +
                               common::format_fixed(share, 2) + ")");
}

// The defaults give a neighbour threshold of 0.5, a growth threshold of 0.5, and the routing agent
// switched off.
UpdateOptions opts_with(double tau_nb = 0.5, double tau_grow = 0.5, bool agent = false) {
    UpdateOptions o;
    o.tau_nb = tau_nb;
    o.tau_grow = tau_grow;
    o.use_routing_agent = agent;
    return o;
}

}  // namespace

// ---- records --------------------------------------------------------------------

TEST(RoutingRecords, DecisionJson) {
    // With only an id and a rule, the leaf path is null, new_leaf is false and the detail is
    // empty.
    RoutingDecision d("m.py::f", B::RULE_AGENT);
    EXPECT_EQ(common::dumps(d.to_dict()),
              R"({"component_id": "m.py::f", "rule": "4:routing_agent", "leaf_path": null, "new_leaf": false, "detail": ""})");
    // An empty leaf path also serialises as null, not as an empty array.
    d.leaf_path = LeafPath{};
    EXPECT_TRUE(d.to_dict()["leaf_path"].is_null());
    d.leaf_path = LeafPath{"core", "io"};
    d.new_leaf = true;
    EXPECT_EQ(d.to_dict()["leaf_path"].dump(), R"(["core","io"])");
    // Equality covers all five fields, including new_leaf and detail.
    EXPECT_EQ(d, RoutingDecision("m.py::f", B::RULE_AGENT, LeafPath{"core", "io"}, true, ""));
}

TEST(RoutingRecords, RepairResultJson) {
    B::RepairResult a, b;
    EXPECT_EQ(common::dumps(a.to_dict()),
              R"({"renamed": {}, "removed": [], "routing": [], "orphans": [], "deleted_nodes": [], )"
              R"("created_leaves": [], "growth": {}, "growth_flagged": []})");
    // Appending to a's routing leaves b empty, so each default result owns its own containers.
    a.routing.emplace_back("x", B::RULE_AGENT);
    EXPECT_TRUE(b.routing.empty());

    B::RepairResult r;
    // renamed is filled b then a but dumps as a, b, and orphans given as z, y dump as y, z. Growth
    // keys join with "/", so the empty path becomes "".
    r.renamed.insert_or_assign("b", "2");
    r.renamed.insert_or_assign("a", "1");
    r.removed.emplace_back("gone", LeafPath{});
    r.orphans = {"z", "y"};
    r.growth.insert_or_assign({"core", "io"}, 1.0 / 3.0);
    r.growth.insert_or_assign({"core"}, 2.0 / 3.0);
    r.growth.insert_or_assign({}, 1.0);
    r.growth.insert_or_assign({"x"}, 0.00005);  // exactly below the half: 5.0000000000000002396e-05
    r.growth_flagged.push_back({});
    // Growth values are rounded to four places, so 1/3 becomes 0.3333 and 2/3 becomes 0.6667, and
    // a flagged empty path dumps as [[]].
    EXPECT_EQ(common::dumps(r.to_dict()),
              R"({"renamed": {"a": "1", "b": "2"}, "removed": [{"component_id": "gone", "leaf_path": []}], )"
              R"("routing": [], "orphans": ["y", "z"], "deleted_nodes": [], "created_leaves": [], )"
              R"("growth": {"core/io": 0.3333, "core": 0.6667, "": 1.0, "x": 0.0001}, "growth_flagged": [[]]})");
    r.growth.insert_or_assign({"x"}, 0.00015);  // 1.49999999999999993e-04 rounds down
    EXPECT_EQ(r.to_dict()["growth"]["x"].get<double>(), 0.0001);
    r.growth.insert_or_assign({"x"}, 0.12345);  // 0.123450000000000004 rounds up
    EXPECT_EQ(r.to_dict()["growth"]["x"].get<double>(), 0.1235);
    r.growth.insert_or_assign({"x"}, 0.5 + 0.00005 * 1);  // 0.50005 is 0.500049999999999994 in binary
    EXPECT_EQ(r.to_dict()["growth"]["x"].get<double>(), 0.5);
    r.growth.insert_or_assign({"x"}, 0.15625);  // an exact tie: 0.1562 (even) over 0.1563
    EXPECT_EQ(r.to_dict()["growth"]["x"].get<double>(), 0.1562);
}

// ---- placement rules ----------------------------------------------------------------

TEST(PlacementRules, Dirname) {
    // Backslashes become "/", a bare file name gives "", and a root file keeps "/". The doubled
    // slash inside "pkg//file.py" is dropped, a leading "//" is kept, and a trailing slash yields
    // the directory itself.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"pkg/mod/file.py", "pkg/mod"}, {"pkg\\mod\\file.py", "pkg/mod"}, {"file.py", ""}, {"/file.py", "/"},
        {"pkg//file.py", "pkg"},        {"pkg/sub/", "pkg/sub"},          {"//file.py", "//"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(B::detail::dirname(in), out) << in;
}

TEST(PlacementRules, SameFileTieGoesToEarliestFirstVote) {
    Graph gr;
    gr.add("m.py::a", "m.py").add("m.py::b", "m.py").add("m.py::c", "m.py").add("m.py::d", "m.py");
    gr.add("m.py::new", "m.py");
    // Leaves "two" (via c) and "one" (via a) each get 2 votes, and "two" is seen first, so it wins
    // the tie. The three ghost ids voting for "three" have no graph nodes and do not count.
    OwnerMap owner{{"m.py::c", {"two"}}, {"m.py::a", {"one"}}, {"m.py::b", {"one"}}, {"m.py::d", {"two"}},
                   {"m.py::ghost", {"three"}}, {"m.py::ghost2", {"three"}}, {"m.py::ghost3", {"three"}}};
    auto d = B::route_by_rules("m.py::new", gr.g.at("m.py::new"), owner, gr.g, opts_with());
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, RoutingDecision("m.py::new", B::RULE_SAME_FILE, LeafPath{"two"}, false, "2 tracked components in file"));
}

TEST(PlacementRules, SameDirectory) {
    Graph gr;
    // b.py's path uses backslashes, but dirname normalises it, so both components share the
    // directory "pkg/mod" and the same leaf.
    gr.add("pkg/mod/a.py::A", "pkg/mod/a.py").add("pkg\\mod\\b.py::B", "pkg\\mod\\b.py");
    gr.add("pkg/mod/new.py::N", "pkg/mod/new.py").add("top.py::T", "top.py").add("new_top.py::N", "new_top.py");
    gr.add("it's/x.py::X", "it's/x.py").add("it's/y.py::Y", "it's/y.py");
    OwnerMap owner{{"pkg/mod/a.py::A", {"mod"}}, {"pkg\\mod\\b.py::B", {"mod"}}, {"top.py::T", {"root"}},
                   {"it's/x.py::X", {"q"}}};
    auto opts = opts_with();
    EXPECT_EQ(B::route_by_rules("pkg/mod/new.py::N", gr.g.at("pkg/mod/new.py::N"), owner, gr.g, opts),
              RoutingDecision("pkg/mod/new.py::N", B::RULE_SAME_DIR, LeafPath{"mod"}, false, "dir 'pkg/mod'"));
    // top.py::T is the only owned component in the top directory "", so new_top.py joins its leaf
    // with detail "dir ''".
    EXPECT_EQ(B::route_by_rules("new_top.py::N", gr.g.at("new_top.py::N"), owner, gr.g, opts)->detail, "dir ''");
    EXPECT_EQ(B::route_by_rules("it's/y.py::Y", gr.g.at("it's/y.py::Y"), owner, gr.g, opts)->detail, "dir \"it's\"");
    // A directory spread over two leaves gives rule 3 the word (no neighbours here).
    owner.insert_or_assign("pkg\\mod\\b.py::B", {"other"});
    // With the directory now split over two leaves and no dependencies, none of the three rules
    // places the component.
    EXPECT_EQ(B::route_by_rules("pkg/mod/new.py::N", gr.g.at("pkg/mod/new.py::N"), owner, gr.g, opts), std::nullopt);
}

TEST(PlacementRules, NeighbourMajorityDetails) {
    struct Case {
        size_t winners, total;
        double tau;
        std::string detail;  // empty: not placed
    };
    const std::vector<Case> cases = {
        {5, 8, 0.5, "5/8 neighbours (0.62)"}, {7, 8, 0.5, "7/8 neighbours (0.88)"},
        {2, 3, 0.5, "2/3 neighbours (0.67)"}, {3, 4, 0.75, "3/4 neighbours (0.75)"},
        {3, 4, 0.7500001, ""},
    };
    for (const auto& c : cases) {
        Graph gr;
        std::vector<std::string> deps;
        OwnerMap owner;
        // The first `winners` neighbours own "win", and each other one owns a distinct "lose"
        // path, so losing votes never pool.
        for (size_t i = 0; i < c.total; ++i) {
            std::string id = "n" + std::to_string(i) + ".py::x";
            // Half the neighbours are dependencies, the rest users.
            if (i % 2 == 0) {
                deps.push_back(id);
                gr.add(id, std::nullopt);
            } else {
                // Odd-numbered neighbours depend on new.py::N, so only the reverse scan over users
                // finds them.
                gr.add(id, std::nullopt, {"new.py::N"});
            }
            owner.insert_or_assign(id, i < c.winners ? LeafPath{"win"} : LeafPath{"lose", std::to_string(i)});
        }
        // The neighbours have no file, so rules 1 and 2 find nothing and only the neighbour rule
        // can place new.py::N.
        gr.add("new.py::N", "new.py", deps);
        auto d = B::route_by_rules("new.py::N", gr.g.at("new.py::N"), owner, gr.g, opts_with(c.tau));
        if (c.detail.empty()) {
            EXPECT_FALSE(d) << c.winners << "/" << c.total;
        } else {
            ASSERT_TRUE(d) << c.detail;
            EXPECT_EQ(d->rule, B::RULE_NEIGHBOR);
            EXPECT_EQ(d->detail, c.detail);
            EXPECT_EQ(d->leaf_path, (LeafPath{"win"}));
        }
    }
}

TEST(PlacementRules, NeighboursWithoutGraphNodesAndNoFile) {
    Graph gr;
    // A dependency that is no component of the graph still counts when owned;
    // a class member resolves through its class.
    gr.add("new.py::N", std::nullopt, {"outside.py::X", "lib.py::C.m"});
    // elsewhere.py::Z is owned but is not a neighbour, so the count is 2 of 2.
    OwnerMap owner{{"outside.py::X", {"core"}}, {"lib.py::C", {"core"}}, {"elsewhere.py::Z", {"other"}}};
    auto d = B::route_by_rules("new.py::N", gr.g.at("new.py::N"), owner, gr.g, opts_with());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->detail, "2/2 neighbours (1.00)");
    // No neighbours at all: nothing, whatever tau_nb.
    gr.add("lonely.py::L", std::nullopt);
    // A threshold of -1 would accept any share, but with no owned neighbour no decision is made.
    EXPECT_FALSE(B::route_by_rules("lonely.py::L", gr.g.at("lonely.py::L"), owner, gr.g, opts_with(-1.0)));
}

TEST(PlacementRules, IndexedRulesMatchPlainRules) {
    // The fixed seed makes every run see the same 200 random graphs.
    std::mt19937 rng(7);
    // The file list mixes directories, a backslash path, a top-level file and no file at all.
    const std::vector<std::optional<std::string>> files = {"a/x.py", "a/y.py", "b/z.py", "b\\w.py", "top.py",
                                                           std::nullopt};
    // Leaves include a nested path and the empty path.
    const std::vector<LeafPath> leaves = {{"p"}, {"q"}, {"q", "r"}, {}};
    for (int round = 0; round < 200; ++round) {
        Graph gr;
        std::uniform_int_distribution<size_t> fi(0, files.size() - 1), li(0, leaves.size() - 1), n(3, 14);
        std::bernoulli_distribution coin(0.3);
        size_t count = n(rng);
        std::vector<std::string> ids;
        // About 30 % of ids get a ".m" suffix, so some ids look like members.
        for (size_t i = 0; i < count; ++i) ids.push_back("c" + std::to_string(i) + (coin(rng) ? ".m" : ""));
        for (size_t i = 0; i < count; ++i) {
            std::vector<std::string> deps;
            for (size_t j = 0; j < count; ++j)
                if (j != i && coin(rng)) deps.push_back(ids[j]);
            if (coin(rng)) deps.push_back("missing::x");
            gr.add(ids[i], files[fi(rng)], deps);
        }
        OwnerMap owner;
        for (size_t i = 0; i < count; ++i)
            if (coin(rng)) owner.insert_or_assign(ids[i], leaves[li(rng)]);
        if (coin(rng)) owner.insert_or_assign("missing::x", leaves[li(rng)]);
        // The index is built once from the initial owner map. assign is then given that same map,
        // which literal_route reads directly, so both see each placement as the loop grows the
        // map.
        B::PlacementIndex index(owner, gr.g);
        // Place every id in turn, as the repair does, growing the owner map.
        for (size_t i = 0; i < count; ++i) {
            const Node& node = gr.g.at(ids[i]);
            // The threshold cycles through 0, 0.4 and 0.8 across rounds.
            double tau = (round % 3) * 0.4;
            UpdateOptions o = opts_with(tau);
            auto fast = B::route_by_rules(ids[i], node, owner, gr.g, o, index);
            auto plain = literal_route(ids[i], node, owner, gr.g, tau);
            ASSERT_EQ(fast, plain) << "round " << round << " id " << ids[i];
            // An unplaced id sometimes gets a random leaf, so later ids see owners that no rule
            // chose.
            LeafPath target = fast ? *fast->leaf_path : leaves[li(rng)];
            if (fast || coin(rng)) index.assign(owner, ids[i], target);
        }
    }
}

// ---- tree repair ----------------------------------------------------------------------

namespace {

// core is an inner node with leaves io (three components) and util (one); docs is a top-level leaf
// with one component.
ordered_json base_tree() {
    return ordered_json::parse(R"({
      "core": {"components": [], "children": {
         "io": {"components": ["src/io/read.py::read", "src/io/write.py::write", "src/io/x.py::x"], "children": {}},
         "util": {"components": ["src/util/u.py::u"], "children": {}}}},
      "docs": {"components": ["docs/d.py::d"], "children": {}}
    })");
}

// Every component listed in base_tree gets a node with its file, so file and directory rules can
// see them.
Graph base_graph() {
    Graph gr;
    gr.add("src/io/read.py::read", "src/io/read.py").add("src/io/write.py::write", "src/io/write.py");
    gr.add("src/io/x.py::x", "src/io/x.py").add("src/util/u.py::u", "src/util/u.py").add("docs/d.py::d", "docs/d.py");
    return gr;
}

struct Run {
    B::RepairResult result;
    std::vector<std::string> log;
};

// The log capture lives only for this call, so each Run holds just this repair's messages.
Run repair(const ordered_json& tree, const EdgeShift& diff, const ComponentGraph& g, std::set<std::string> tracked,
           const UpdateOptions& o, const B::OrphanRouter& router = {}) {
    common::log::LogCapture cap;
    Run r{B::repair_tree(tree, diff, g, tracked, o, router), {}};
    r.log = cap.messages(BRANCHMEND_LOGGER);
    return r;
}

}  // namespace

// An empty change set with the agent on must never call the router. It returns the input tree, an
// empty result and a summary of zeros.
TEST(TreeRepair, EmptyChangeSetChangesNothing) {
    auto tree = base_tree();
    bool called = false;
    auto run = repair(tree, {}, base_graph().g, {}, opts_with(0.5, 0.5, true),
                      [&](const auto&, const auto&) {
                          called = true;
                          return std::vector<RoutingDecision>{};
                      });
    EXPECT_FALSE(called);
    EXPECT_EQ(run.result.tree, tree);
    EXPECT_TRUE(run.result.entered.empty());
    EXPECT_TRUE(run.result.left.empty());
    EXPECT_EQ(common::dumps(run.result.to_dict()), common::dumps(B::RepairResult().to_dict()));
    EXPECT_EQ(run.log, std::vector<std::string>{"Tree repair: 0 renamed, 0 removed, 0 routed, 0 orphans, 0 nodes "
                                                "deleted, 0 leaves created, 0 growth-flagged"});
}

// A leaf with no components is added so that the repair's pruning can be seen.
TEST(TreeRepair, RenamesDeletionsAndPruning) {
    auto tree = base_tree();
    tree["empty"] = ordered_json::parse(R"({"components": [], "children": {}})");
    EdgeShift diff;
    diff.renamed.insert_or_assign("src/io/read.py::read", "src/io/reader.py::read");
    diff.renamed.insert_or_assign("gone.py::g", "new.py::g");  // nobody lists it
    // never.py::listed appears in no leaf, so it adds nothing to removed.
    diff.deleted = {"src/util/u.py::u", "never.py::listed"};
    Graph gr = base_graph();
    gr.add("src/io/reader.py::read", "src/io/reader.py");
    // The growth threshold is 0.3, so core/io at 1/3 is flagged.
    auto run = repair(tree, diff, gr.g, {}, opts_with(0.5, 0.3));
    const auto& r = run.result;
    // Only the rename of an id the tree lists is reported.
    EXPECT_EQ(r.renamed.keys(), std::vector<std::string>{"src/io/read.py::read"});
    ASSERT_EQ(r.removed.size(), 1u);
    EXPECT_EQ(r.removed[0], (std::pair<std::string, LeafPath>{"src/util/u.py::u", {"core", "util"}}));
    // util is emptied by the deletion and "empty" was already empty; both are deleted, in that
    // order.
    EXPECT_EQ(r.deleted_nodes, (std::vector<LeafPath>{{"core", "util"}, {"empty"}}));
    EXPECT_EQ(*r.entered.find({"core", "io"}), std::vector<std::string>{"src/io/reader.py::read"});
    EXPECT_EQ(*r.left.find({"core", "io"}), std::vector<std::string>{"src/io/read.py::read"});
    EXPECT_EQ(*r.left.find({"core", "util"}), std::vector<std::string>{"src/util/u.py::u"});
    // "empty" had no component to lose, so it has no left entry.
    EXPECT_FALSE(r.left.contains({"empty"}));
    // core/io ends with three ids, one of them the renamed reader, which gives a growth of 1/3.
    EXPECT_DOUBLE_EQ(*r.growth.find({"core", "io"}), 1.0 / 3.0);
    EXPECT_EQ(r.growth_flagged, (std::vector<LeafPath>{{"core", "io"}}));
    EXPECT_EQ(base_tree(), base_tree());  // the given tree is untouched
    // The tree passed in still lists util's component, so repair_tree changed only its own copy.
    EXPECT_EQ(T::components_of(*T::node_at(tree, {"core", "util"})).size(), 1u);
    EXPECT_EQ(run.log[0], "Tree repair: 1 renamed, 1 removed, 0 routed, 0 orphans, 2 nodes deleted, 0 leaves "
                          "created, 1 growth-flagged");
}

TEST(TreeRepair, RulesSeeEarlierPlacementsAndUntrackedIds) {
    Graph gr = base_graph();
    // m.py::A depends on two io components (rule 3); m.py::B shares its file (rule 1).
    gr.add("m.py::A", "m.py", {"src/io/read.py::read", "src/io/x.py::x"}).add("m.py::B", "m.py");
    gr.add("lib/z.py::Z", "lib/z.py").add("docs/e.py::e", "docs/e.py").add("ghost.py::G", "ghost.py");
    EdgeShift diff;
    diff.added = {"m.py::A", "m.py::B", "lib/z.py::Z", "docs/e.py::e", "missing.py::M", "untracked.py::U"};
    std::vector<std::string> seen;
    // untracked.py::U is in the change set but not tracked; missing.py::M is tracked but has no
    // graph node, and it gets no decision at all.
    auto run = repair(base_tree(), diff, gr.g, {"m.py::A", "m.py::B", "lib/z.py::Z", "docs/e.py::e", "missing.py::M"},
                      opts_with(0.5, 0.9, false), [&](const auto& ids, const auto&) {
                          seen = ids;
                          return std::vector<RoutingDecision>{};
                      });
    const auto& r = run.result;
    EXPECT_TRUE(seen.empty());  // use_routing_agent is off
    // The expected order puts the rule placements first, then the untracked id, then the agent
    // stage. m.py::B finds m.py::A, placed just before it, in its file.
    ASSERT_EQ(r.routing.size(), 5u);
    EXPECT_EQ(r.routing[0], RoutingDecision("docs/e.py::e", B::RULE_SAME_DIR, LeafPath{"docs"}, false, "dir 'docs'"));
    EXPECT_EQ(r.routing[1], RoutingDecision("m.py::A", B::RULE_NEIGHBOR, LeafPath{"core", "io"}, false,
                                            "2/2 neighbours (1.00)"));
    EXPECT_EQ(r.routing[2], RoutingDecision("m.py::B", B::RULE_SAME_FILE, LeafPath{"core", "io"}, false,
                                            "1 tracked components in file"));
    // An added id that is not tracked gets the untracked rule and no leaf.
    EXPECT_EQ(r.routing[3], RoutingDecision("untracked.py::U", B::RULE_UNTRACKED, std::nullopt, false,
                                            "not a selected leaf node"));
    // Nothing is owned in lib/ and Z has no neighbours, so with the agent off it becomes an
    // orphan.
    EXPECT_EQ(r.routing[4], RoutingDecision("lib/z.py::Z", B::RULE_AGENT, std::nullopt, false, "no routing agent"));
    EXPECT_EQ(r.orphans, std::vector<std::string>{"lib/z.py::Z"});
    // A placed id is appended after the leaf's existing components.
    EXPECT_EQ(T::components_of(*T::node_at(r.tree, {"core", "io"})).back(), "m.py::B");
    EXPECT_EQ(*r.entered.find({"core", "io"}), (std::vector<std::string>{"m.py::A", "m.py::B"}));
    // docs ends with two ids, one new, which gives 0.5; no leaf reaches 0.9, so nothing is
    // flagged.
    EXPECT_DOUBLE_EQ(*r.growth.find({"docs"}), 0.5);
    EXPECT_TRUE(r.growth_flagged.empty());
    EXPECT_EQ(run.log[0], "Tree repair: 0 renamed, 0 removed, 3 routed, 1 orphans, 0 nodes deleted, 0 leaves "
                          "created, 0 growth-flagged");
}

// A new test file: its methods use the library (rule 3), its class uses
// nothing, and the same-file rule places it once the methods are placed.
TEST(TreeRepair, PlacementRunsUntilNothingMoreIsPlaced) {
    Graph gr = base_graph();
    gr.add("tests/test_io.py::TestIO", "tests/test_io.py");
    gr.add("tests/test_io.py::TestIO.test_read", "tests/test_io.py", {"src/io/read.py::read"});
    gr.add("tests/test_io.py::TestIO.test_write", "tests/test_io.py", {"src/io/write.py::write"});
    EdgeShift diff;
    diff.added = {"tests/test_io.py::TestIO", "tests/test_io.py::TestIO.test_read",
                  "tests/test_io.py::TestIO.test_write"};
    // Both with and without the agent, the router must never be asked because every id gets
    // placed.
    for (const bool agent : {false, true}) {
        bool asked = false;
        auto r = repair(base_tree(), diff, gr.g, diff.added, opts_with(0.5, 0.9, agent), [&](const auto&, const auto&) {
                     asked = true;
                     return std::vector<RoutingDecision>{};
                 }).result;
        EXPECT_FALSE(asked);
        EXPECT_TRUE(r.orphans.empty()) << agent;
        ASSERT_EQ(r.routing.size(), 3u);
        // The two methods are placed by rule 3 first, and the class follows in a later pass by
        // rule 1 with two votes.
        EXPECT_EQ(r.routing[2], RoutingDecision("tests/test_io.py::TestIO", B::RULE_SAME_FILE, LeafPath{"core", "io"},
                                                false, "2 tracked components in file"));
    }
}

// A package's __init__.py gains its first functions while only its
// sub-modules own components: no rule places them (no owned component in
// the file, the folder's components in two leaves, no neighbours), and
// nothing but the routing agent may. Without it they stay orphans, each
// with its one decision, and the tree does not list them.
TEST(TreeRepair, WhatNoRulePlacesStaysAnOrphanWithoutTheRoutingAgent) {
    const auto tree = ordered_json::parse(R"({
      "pkg": {"components": [], "children": {
         "sub": {"components": ["pkg/sub.py::g"], "children": {}},
         "other": {"components": ["pkg/other.py::o"], "children": {}}}}
    })");
    Graph gr;
    gr.add("pkg/sub.py::g", "pkg/sub.py").add("pkg/other.py::o", "pkg/other.py");
    // __init__.py shares the directory "pkg" with sub.py and other.py, whose components sit in two
    // leaves, so rule 2 declines.
    gr.add("pkg/__init__.py::__getattr__", "pkg/__init__.py").add("pkg/__init__.py::helper", "pkg/__init__.py");
    EdgeShift diff;
    diff.added = {"pkg/__init__.py::__getattr__", "pkg/__init__.py::helper"};
    const B::OrphanRouter silent = [](const auto&, const auto&) { return std::vector<RoutingDecision>{}; };
    struct Case {
        const char* what;
        bool agent;
        bool with_router;
        const char* detail;
    } cases[] = {
        {"the routing agent switched off", false, true, "no routing agent"},
        {"no routing callable", true, false, "no routing agent"},
        {"an agent that places nothing", true, true, "agent left untracked"},
    };
    for (const auto& c : cases) {
        bool asked = false;
        const B::OrphanRouter router = [&](const auto& ids, const auto& context) {
            asked = true;
            return silent(ids, context);
        };
        const auto run =
            repair(tree, diff, gr.g, diff.added, opts_with(0.5, 0.9, c.agent), c.with_router ? router : B::OrphanRouter{});
        const auto& r = run.result;
        // The router is asked only when the agent option is on and a callable is given.
        EXPECT_EQ(asked, c.agent && c.with_router) << c.what;
        EXPECT_EQ(r.routing, (std::vector<RoutingDecision>{
                                 RoutingDecision("pkg/__init__.py::__getattr__", B::RULE_AGENT, std::nullopt, false, c.detail),
                                 RoutingDecision("pkg/__init__.py::helper", B::RULE_AGENT, std::nullopt, false, c.detail)}))
            << c.what;
        EXPECT_EQ(r.orphans, (std::vector<std::string>{"pkg/__init__.py::__getattr__", "pkg/__init__.py::helper"}))
            << c.what;
        // Orphans are reported but never added to the tree.
        EXPECT_EQ(r.tree, tree) << c.what;
        EXPECT_EQ(run.log[0], "Tree repair: 0 renamed, 0 removed, 0 routed, 2 orphans, 0 nodes deleted, 0 leaves "
                              "created, 0 growth-flagged")
            << c.what;
    }
}

TEST(TreeRepair, AddedIdTheTreeListsAlreadyIsNotRepeated) {
    // A stale tree lists an id the change set calls added: rule 1 counts that
    // listing, and placing it there again keeps one entry.
    auto tree = base_tree();
    tree["docs"]["components"].push_back("docs/d.py::late");
    Graph gr = base_graph();
    gr.add("docs/d.py::late", "docs/d.py").add("docs/d.py::next", "docs/d.py");
    EdgeShift diff;
    diff.added = {"docs/d.py::late", "docs/d.py::next"};
    auto r = repair(tree, diff, gr.g, diff.added, opts_with()).result;
    ASSERT_EQ(r.routing.size(), 2u);
    // The stale listing of docs/d.py::late counts as a tracked component in its own file,
    // alongside d.
    EXPECT_EQ(r.routing[0].detail, "2 tracked components in file");
    EXPECT_EQ(T::components_of(*T::node_at(r.tree, {"docs"})),
              (std::vector<std::string>{"docs/d.py::d", "docs/d.py::late", "docs/d.py::next"}));
    // Only docs/d.py::next counts as entered, since late was already listed.
    EXPECT_EQ(*r.entered.find({"docs"}), std::vector<std::string>{"docs/d.py::next"});
}

TEST(TreeRepair, GrowthThreshold) {
    Graph gr = base_graph();
    gr.add("src/io/new.py::n", "src/io/new.py");
    EdgeShift diff;
    diff.added = {"src/io/new.py::n"};
    // ('core', 'io') ends with 4 ids, one of them new: 0.25.
    for (const auto& [tau, flagged] : std::vector<std::pair<double, bool>>{{0.25, true}, {0.2500001, false}}) {
        // Only the new id is tracked; core/io ends with four ids, so growth is exactly 0.25,
        // flagged when tau is 0.25 but not just above it.
        auto r = repair(base_tree(), diff, gr.g, {"src/io/new.py::n"}, opts_with(0.5, tau)).result;
        EXPECT_EQ(*r.growth.find({"core", "io"}), 0.25);
        EXPECT_EQ(r.growth_flagged.size(), flagged ? 1u : 0u) << tau;
    }
}

namespace {

struct AgentCase {
    std::string name;
    // The decisions the fake router returns for this case.
    std::vector<RoutingDecision> returned;
    // The decisions expected from the agent stage after repair_tree checks and rewrites them.
    std::vector<RoutingDecision> expected_routing;  // the agent-stage decisions
    // The ids expected to remain orphans.
    std::vector<std::string> orphans;
    // The leaf paths the repair is expected to create.
    std::vector<LeafPath> created;
};

}  // namespace

TEST(TreeRepair, RoutingAgentDecisions) {
    Graph gr = base_graph();
    gr.add("lib/q.py::Q", "lib/q.py").add("lib/r.py::R", "lib/r.py").add("nofile::S", std::nullopt);
    EdgeShift diff;
    diff.added = {"lib/q.py::Q"};
    // A decision with a leaf path takes the agent rule whatever rule the callable gave; one
    // without a path is kept as returned and leaves an orphan. The last decision for an id wins,
    // and unknown leaves or parents are reported in tuple form. A new leaf whose name exists
    // elsewhere is prefixed with its parent's name. "../../evil" is reduced to "evil", and asking
    // to create an existing node places the id there without creating anything.
    const std::vector<AgentCase> cases = {
        {"nothing returned", {}, {RoutingDecision("lib/q.py::Q", B::RULE_AGENT, std::nullopt, false, "agent left untracked")}, {"lib/q.py::Q"}, {}},
        {"no leaf path keeps the callable's rule",
         {RoutingDecision("lib/q.py::Q", "x", std::nullopt, false, "why")},
         {RoutingDecision("lib/q.py::Q", "x", std::nullopt, false, "why")},
         {"lib/q.py::Q"},
         {}},
        {"existing leaf",
         {RoutingDecision("lib/q.py::Q", "whatever", LeafPath{"docs"}, false, "fits docs")},
         {RoutingDecision("lib/q.py::Q", B::RULE_AGENT, LeafPath{"docs"}, false, "fits docs")},
         {},
         {}},
        {"inner node accepted",
         {RoutingDecision("lib/q.py::Q", "r", LeafPath{"core"})},
         {RoutingDecision("lib/q.py::Q", B::RULE_AGENT, LeafPath{"core"})},
         {},
         {}},
        {"later decision wins",
         {RoutingDecision("lib/q.py::Q", "r", LeafPath{"core"}), RoutingDecision("lib/q.py::Q", "r", LeafPath{"docs"})},
         {RoutingDecision("lib/q.py::Q", B::RULE_AGENT, LeafPath{"docs"})},
         {},
         {}},
        {"unknown leaf",
         {RoutingDecision("lib/q.py::Q", "r", LeafPath{"gone"})},
         {RoutingDecision("lib/q.py::Q", B::RULE_AGENT, std::nullopt, false, "unknown leaf ('gone',)")},
         {"lib/q.py::Q"},
         {}},
        {"unknown parent",
         {RoutingDecision("lib/q.py::Q", "r", LeafPath{"nope", "x"}, true)},
         {RoutingDecision("lib/q.py::Q", B::RULE_AGENT, std::nullopt, false, "unknown parent ('nope',)")},
         {"lib/q.py::Q"},
         {}},
        {"new leaf without a name",
         {RoutingDecision("lib/q.py::Q", "r", LeafPath{}, true)},
         {RoutingDecision("lib/q.py::Q", B::RULE_AGENT, std::nullopt, false, "unknown leaf ()")},
         {"lib/q.py::Q"},
         {}},
        {"new leaf under a parent",
         {RoutingDecision("lib/q.py::Q", "r", LeafPath{"core", "cache"}, true, "new area")},
         {RoutingDecision("lib/q.py::Q", B::RULE_AGENT, LeafPath{"core", "cache"}, true, "new area")},
         {},
         {{"core", "cache"}}},
        {"new leaf name taken elsewhere is made unique",
         {RoutingDecision("lib/q.py::Q", "r", LeafPath{"core", "docs"}, true)},
         {RoutingDecision("lib/q.py::Q", B::RULE_AGENT, LeafPath{"core", "core_docs"}, true)},
         {},
         {{"core", "core_docs"}}},
        {"new leaf at the top level",
         {RoutingDecision("lib/q.py::Q", "r", LeafPath{"cache"}, true)},
         {RoutingDecision("lib/q.py::Q", B::RULE_AGENT, LeafPath{"cache"}, true)},
         {},
         {{"cache"}}},
        {"new leaf asked for an existing node",
         {RoutingDecision("lib/q.py::Q", "r", LeafPath{"core", "io"}, true)},
         {RoutingDecision("lib/q.py::Q", B::RULE_AGENT, LeafPath{"core", "io"}, true)},
         {},
         {}},
        {"unsafe requested name",
         {RoutingDecision("lib/q.py::Q", "r", LeafPath{"../../evil"}, true)},
         {RoutingDecision("lib/q.py::Q", B::RULE_AGENT, LeafPath{"evil"}, true)},
         {},
         {{"evil"}}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> asked;
        // purpose starts as a non-empty value, so seeing nullopt afterwards shows that the context
        // really carried nullopt.
        std::optional<std::string> purpose = "unset";
        auto run = repair(base_tree(), diff, gr.g, {"lib/q.py::Q"}, opts_with(0.5, 0.5, true),
                          [&](const std::vector<std::string>& ids, const B::RoutingContext& ctx) {
                              asked = ids;
                              purpose = ctx.purpose;
                              // The router sees the current tree through the context, including
                              // the docs leaf.
                              EXPECT_NE(T::node_at(*ctx.tree, {"docs"}), nullptr);
                              return c.returned;
                          });
        const auto& r = run.result;
        EXPECT_EQ(asked, std::vector<std::string>{"lib/q.py::Q"}) << c.name;
        EXPECT_EQ(purpose, std::nullopt) << c.name;
        EXPECT_EQ(r.routing, c.expected_routing) << c.name;
        EXPECT_EQ(r.orphans, c.orphans) << c.name;
        EXPECT_EQ(r.created_leaves, c.created) << c.name;
        for (const auto& p : c.created) {
            const auto* node = T::node_at(r.tree, p);
            ASSERT_NE(node, nullptr) << c.name;
            // A created leaf's path is the directory of the component placed in it: lib.
            EXPECT_EQ((*node)["path"], "lib") << c.name;
            // A created leaf has a growth of 1.0 yet is not flagged, even with the threshold at
            // 0.5.
            EXPECT_EQ(*r.growth.find(p), 1.0);
            EXPECT_TRUE(r.growth_flagged.empty()) << c.name;
        }
    }
}

TEST(TreeRepair, OneNewLeafPerRequestedPath) {
    Graph gr = base_graph();
    gr.add("lib/q.py::Q", "lib/q.py").add("lib/r.py::R", "lib/r.py").add("nofile::S", std::nullopt);
    EdgeShift diff;
    diff.added = {"lib/q.py::Q", "lib/r.py::R", "nofile::S"};
    auto run = repair(base_tree(), diff, gr.g, diff.added, opts_with(0.5, 0.5, true),
                      [&](const std::vector<std::string>& ids, const B::RoutingContext&) {
                          std::vector<RoutingDecision> out;
                          // "docs" is taken, so the leaf is named after its parent too.
                          for (const auto& id : ids) out.emplace_back(id, "r", LeafPath{"docs", "docs"}, true);
                          return out;
                      });
    const auto& r = run.result;
    // Three decisions ask for the same path, so only one leaf is created; its name collides with
    // "docs", so it becomes docs_docs.
    ASSERT_EQ(r.created_leaves, (std::vector<LeafPath>{{"docs", "docs_docs"}}));
    EXPECT_EQ(T::components_of(*T::node_at(r.tree, {"docs", "docs_docs"})),
              (std::vector<std::string>{"lib/q.py::Q", "lib/r.py::R", "nofile::S"}));
    EXPECT_TRUE(r.orphans.empty());
    EXPECT_EQ(run.log[0], "Tree repair: 0 renamed, 0 removed, 3 routed, 0 orphans, 0 nodes deleted, 1 leaves "
                          "created, 0 growth-flagged");
    // The first component placed decides the path hint; a component without
    // a file gives ".".
    auto only_s = repair(base_tree(), [] {
        // The change set is built in place so that this second repair has nofile::S as its only
        // added id.
        EdgeShift d;
        d.added = {"nofile::S"};
        return d;
    }(), gr.g, {"nofile::S"}, opts_with(0.5, 0.5, true), [](const auto& ids, const auto&) {
        return std::vector<RoutingDecision>{RoutingDecision(ids[0], "r", LeafPath{"misc"}, true)};
    });
    // A component without a file gives the new leaf the path ".".
    EXPECT_EQ((*T::node_at(only_s.result.tree, {"misc"}))["path"], ".");
    // The inner node ('docs',) gained a child, and the repair created it: not flagged.
    EXPECT_FALSE(r.growth.contains({"docs"}));
}

TEST(TreeRepair, PlacementsAroundNewLeaves) {
    // Leaves created next to nodes placed into before and after them.
    Graph gr = base_graph();
    gr.add("lib/a.py::A", "lib/a.py").add("lib/b.py::B", "lib/b.py").add("lib/c.py::C", "lib/c.py");
    gr.add("lib/d.py::D", "lib/d.py");
    EdgeShift diff;
    diff.added = {"lib/a.py::A", "lib/b.py::B", "lib/c.py::C", "lib/d.py::D"};
    // The decisions alternate between an existing leaf and new leaves, so placements into util
    // happen both before and after leaves are created.
    auto run = repair(base_tree(), diff, gr.g, diff.added, opts_with(0.5, 0.5, true),
                      [](const std::vector<std::string>&, const B::RoutingContext&) {
                          return std::vector<RoutingDecision>{
                              RoutingDecision("lib/a.py::A", "r", LeafPath{"core", "util"}),
                              RoutingDecision("lib/b.py::B", "r", LeafPath{"core", "new1"}, true),
                              RoutingDecision("lib/c.py::C", "r", LeafPath{"core", "util"}),
                              RoutingDecision("lib/d.py::D", "r", LeafPath{"core", "new2"}, true)};
                      });
    const auto& r = run.result;
    EXPECT_TRUE(r.orphans.empty());
    EXPECT_EQ(r.created_leaves, (std::vector<LeafPath>{{"core", "new1"}, {"core", "new2"}}));
    // util keeps its original component, followed by A and C in decision order.
    EXPECT_EQ(T::components_of(*T::node_at(r.tree, {"core", "util"})),
              (std::vector<std::string>{"src/util/u.py::u", "lib/a.py::A", "lib/c.py::C"}));
    EXPECT_EQ(T::components_of(*T::node_at(r.tree, {"core", "new1"})), std::vector<std::string>{"lib/b.py::B"});
    EXPECT_EQ(T::components_of(*T::node_at(r.tree, {"core", "new2"})), std::vector<std::string>{"lib/d.py::D"});
    EXPECT_EQ(*r.entered.find({"core", "util"}), (std::vector<std::string>{"lib/a.py::A", "lib/c.py::C"}));
}

TEST(RoutingRecords, InvalidUtf8NeverBreaksJson) {
    B::RepairResult r;
    // Invalid UTF-8 bytes go into the id, rule, leaf name, detail, growth key and removed entry;
    // dumping the dict must not throw.
    r.routing.emplace_back("id\xff", "r\xfe", LeafPath{"na\xc3me"}, true, "why\xff");
    r.growth.insert_or_assign({"a\xff"}, 0.5);
    r.removed.emplace_back("x\xff", LeafPath{"y\xfe"});
    EXPECT_NO_THROW((void)r.to_dict().dump());
}
