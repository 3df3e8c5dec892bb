/*
 * Tests the updater's change-report stage. LeafReport and its JSON form come first, then
 * build_reports, which turns a diff, the old and new module trees, their component graphs, a
 * repair result, references, reclusterings and adoptions into one report per unit. active_set,
 * fallback_ratios and order_active then pick, weigh and order the reports that need work. Trees
 * are nested JSON objects with "components" and "children", built by the leaf and inner helpers. A
 * World struct holds every input with empty defaults, so each test sets only what it checks.
 * Expected lists are spelled out literally, so they pin down ordering as well as content.
 */
#include "lorewick/src/be/updater/deltabrief.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "common/errors.hpp"
#include "common/log.hpp"

namespace {

using namespace lorewick::updater::deltabrief;
using lorewick::updater::leaf_mode::mode_name;
using common::ordered_json;
using lorewick::graph::Node;
using lorewick::updater::branchmend::RoutingDecision;
using lorewick::updater::ownership::Adoption;
using Ids = std::vector<std::string>;

// Builds a unit node: the given component ids and an empty children object.
ordered_json leaf(const Ids& components) {
    return ordered_json{{"components", components}, {"children", ordered_json::object()}};
}
// Same node shape with sub-modules; the components list is the inner module's own, apart from
// anything its children hold.
ordered_json inner(const Ids& components, ordered_json children) {
    return ordered_json{{"components", components}, {"children", std::move(children)}};
}
// A change record for a rename, keyed by the new id: component_id equals new_id, and tests store
// it in diff.records under new_id beside the matching diff.renamed entry.
lorewick::updater::edgeshift::ChangeRecord renamed_record(const std::string& old_id, const std::string& new_id) {
    lorewick::updater::edgeshift::ChangeRecord r;
    r.component_id = new_id;
    r.change_class = "renamed";
    r.old_id = old_id;
    r.new_id = new_id;
    return r;
}

// depends_on stays unset when deps is empty, so node() yields a node with no dependency list at
// all; the OrderActive loop creates the list on first use for that reason.
Node node(const Ids& deps = {}, std::optional<std::string> name = std::nullopt) {
    Node n;
    if (!deps.empty()) n.depends_on = deps;
    n.name = std::move(name);
    return n;
}

// Keys come out in stored order, which ordered_json keeps as inserted, so comparing this list
// checks the field order of to_dict.
std::vector<std::string> keys_of(const ordered_json& obj) {
    std::vector<std::string> out;
    for (const auto& [k, v] : obj.items()) out.push_back(k);
    return out;
}

// ---- LeafReport ------------------------------------------------------------------

TEST(LeafReport, FreshReportAndItsJsonForm) {
    // With path {"a", "b"} the page is the last path element, "b".
    LeafReport r({"a", "b"});
    EXPECT_EQ(r.mode, Mode::edit);
    EXPECT_TRUE(r.is_empty());
    EXPECT_EQ(r.page(), "b");
    // to_dict writes every field, empty lists and an empty adopted object included, in this fixed
    // order with page last and no undocumented key while that list is empty.
    auto d = r.to_dict();
    EXPECT_EQ(keys_of(d), (Ids{"leaf_path", "mode", "own", "adopted", "up", "context", "refch", "entered", "left",
                               "children_added", "children_removed", "reclustered", "page"}));
    EXPECT_EQ(common::dumps(d),
              R"({"leaf_path": ["a", "b"], "mode": "edit", "own": [], "adopted": {}, "up": [], "context": [], )"
              R"("refch": [], "entered": [], "left": [], "children_added": [], "children_removed": [], )"
              R"("reclustered": false, "page": "b"})");
    // The form is a copy in both directions.
    d["own"].push_back("x");
    EXPECT_TRUE(r.own.empty());
    r.own.push_back("y");
    EXPECT_EQ(d["own"], ordered_json(Ids{"x"}));
    // An empty path has no last element, so its page is named "overview".
    EXPECT_EQ(LeafReport(LeafPath{}).page(), "overview");
}

// The components no page documents yet show in the form only when there
// are some, just before "page"; a form without them (every record written
// before they were kept) reads as none.
TEST(LeafReport, UndocumentedComponentsInTheJsonForm) {
    LeafReport r({"a"});
    r.undocumented = {"x.py::x"};
    const auto d = r.to_dict();
    const Ids keys = keys_of(d);
    ASSERT_GE(keys.size(), 2u);
    EXPECT_EQ(keys[keys.size() - 2], "undocumented");
    EXPECT_EQ(d["undocumented"], ordered_json(Ids{"x.py::x"}));
    // Round trip: from_dict rebuilds an equal report, undocumented included.
    EXPECT_EQ(LeafReport::from_dict(d), r);
    EXPECT_TRUE(LeafReport::from_dict(LeafReport({"a"}).to_dict()).undocumented.empty());
    // A bare string where a list is expected is rejected with ValueError, not read as a
    // one-element list.
    auto bad = d;
    bad["undocumented"] = "x.py::x";
    EXPECT_THROW(LeafReport::from_dict(bad), common::ValueError);
}

TEST(LeafReport, WhatCountsAsEmpty) {
    // context, an adopted rule and remove mode together still leave the report empty: none of them
    // counts toward is_empty.
    LeafReport quiet({"a"});
    quiet.context = {"c"};
    quiet.adopted.insert_or_assign("c", "1:same_file");
    quiet.mode = Mode::remove;
    EXPECT_TRUE(quiet.is_empty());

    using Field = std::vector<std::string> LeafReport::*;
    for (Field f : {&LeafReport::own, &LeafReport::up, &LeafReport::refch, &LeafReport::entered, &LeafReport::left,
                    &LeafReport::children_added, &LeafReport::children_removed, &LeafReport::undocumented}) {
        LeafReport r({"a"});
        (r.*f).push_back("x");
        EXPECT_FALSE(r.is_empty());
    }
    // reclustered is the one flag outside the lists that makes a report non-empty.
    LeafReport re({"a"});
    re.reclustered = true;
    EXPECT_FALSE(re.is_empty());
}

// ---- build_reports ---------------------------------------------------------------

struct World {
    ordered_json old_tree = ordered_json::object();
    ordered_json new_tree = ordered_json::object();
    ComponentGraph old_graph, new_graph;
    EdgeShift diff;
    RepairResult repair;
    UpdateOptions opts;
    // JSON null stands for no references at all; StaleReferences shows refch then stays empty.
    ordered_json refs = nullptr;
    PathSet reclustered;
    Adoptions adopted;

    // Wraps the diff, both trees, both graphs and the options in UpdateInputs and passes the
    // remaining inputs alongside. build is const and rebuilds from the current fields, so a test
    // may change a field and call it again.
    Reports build() const {
        const lorewick::updater::update_inputs::UpdateInputs in(diff, old_tree, new_tree, old_graph, new_graph, opts);
        return build_reports(in, refs, repair, reclustered, adopted);
    }
};

TEST(BuildReports, QuietUpdateGivesOneEmptyReportPerUnit) {
    World w;
    w.old_tree = ordered_json{{"core", inner({}, {{"io", leaf({"a::f"})}, {"net", leaf({"b::g"})}})},
                              {"cli", leaf({"c::h"})}};
    w.new_tree = w.old_tree;
    common::log::LogCapture logs;
    Reports r = w.build();
    // Units are the leaves in depth-first tree order, core/io, core/net, then cli, and each report
    // equals a fresh one for its path.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r.item(0).first, (LeafPath{"core", "io"}));
    EXPECT_EQ(r.item(1).first, (LeafPath{"core", "net"}));
    EXPECT_EQ(r.item(2).first, (LeafPath{"cli"}));
    for (const auto& [p, rep] : r) {
        EXPECT_EQ(rep, LeafReport(p));
    }
    // One log line per build, counting all units and the active ones.
    EXPECT_EQ(logs.messages("lorewick.src.be.updater.deltabrief"),
              (Ids{"Change reports: 3 units, 0 active"}));
    EXPECT_TRUE(active_set(r).empty());
}

TEST(BuildReports, ModesChildrenAndDeletedNodes) {
    World w;
    w.old_tree = ordered_json{{"core", inner({}, {{"b", leaf({"b::x"})}, {"a", leaf({"a::x"})}})},
                              {"was_inner", inner({}, {{"kid", leaf({"k::x"})}})},
                              {"gone", leaf({"g::1", "g::2", "g::3"})},
                              {"kept", leaf({"p::1"})}};
    w.new_tree = ordered_json{{"core", inner({}, {{"c", leaf({"c::x"})}, {"a", leaf({"a::x"})}})},
                              {"was_inner", leaf({"k::x"})},
                              {"fresh", leaf({"f::x"})},
                              {"again", leaf({"r::x"})},
                              {"made", leaf({"m::x"})},
                              {"kept", leaf({"p::1"})}};
    // Only g::1 and g::3 are deleted; g::2 just leaves the node, so it shows in left but not in
    // own.
    w.diff.deleted = {"g::3", "g::1"};
    w.repair.deleted_nodes = {{"core", "b"}, {"gone"}, {"kept"}};
    w.repair.created_leaves = {{"made"}, {"kept"}};
    w.repair.left.insert_or_assign({"gone"}, Ids{"g::1", "g::2", "g::3"});
    w.repair.entered.insert_or_assign({"made"}, Ids{"m::x"});
    w.reclustered = {{"again"}};
    common::log::LogCapture logs;
    Reports r = w.build();

    // Units of the new tree come first in tree order, then deleted_nodes in their given order. A
    // path absent from the old tree is create (core/c, fresh, made) unless it was reclustered,
    // like again. A path listed in created_leaves is create even when the old tree had it, as kept
    // is.
    std::vector<std::string> order;
    for (const auto& [p, rep] : r) order.push_back(lorewick::module_tree::path_key(p) + ":" + std::string(mode_name(rep.mode)));
    // "kept" is a unit of the new tree and keeps its unit report.
    EXPECT_EQ(order, (Ids{"core/c:create", "core/a:edit", "was_inner:edit", "fresh:create", "again:edit",
                          "made:create", "kept:create", "core/b:delete", "gone:delete"}));
    EXPECT_TRUE(r.at({"again"}).reclustered);
    EXPECT_EQ(r.at({"made"}).entered, Ids{"m::x"});
    const LeafReport& gone = r.at({"gone"});
    EXPECT_EQ(gone.own, (Ids{"g::1", "g::3"}));  // old node order, deleted ids only
    EXPECT_EQ(gone.left, (Ids{"g::1", "g::2", "g::3"}));
    EXPECT_TRUE(gone.up.empty() && gone.context.empty() && gone.entered.empty());
    // 8 of 9 are active: every report but core/a, which is edit and empty; was_inner counts
    // through its removed child kid.
    EXPECT_EQ(logs.messages("lorewick.src.be.updater.deltabrief"),
              (Ids{"Change reports: 9 units, 8 active"}));

}

TEST(BuildReports, ChildrenAddedAndRemoved) {
    World w;
    w.old_tree = ordered_json{{"m", inner({}, {{"b", leaf({"x::1"})}, {"a", leaf({"x::2"})}})}, {"n", leaf({"y::1"})}};
    w.new_tree = ordered_json{{"m", leaf({"x::1", "x::2"})}, {"n", leaf({"y::1"})}};
    Reports r = w.build();
    // Removed child names come sorted: the old tree lists b before a.
    EXPECT_EQ(r.at({"m"}).children_removed, (Ids{"a", "b"}));
    EXPECT_TRUE(r.at({"m"}).children_added.empty());
    EXPECT_EQ(r.at({"m"}).mode, Mode::edit);  // an old inner node turned leaf
    EXPECT_TRUE(r.at({"n"}).children_removed.empty());
}

TEST(BuildReports, OwnThroughBothTreesRenamesAndAdoptions) {
    World w;
    w.old_tree = ordered_json{{"A", leaf({"a.py::old", "a.py::del"})}, {"B", leaf({"b.py::x"})}, {"C", leaf({})}};
    w.new_tree = ordered_json{{"A", leaf({"a.py::moved"})}, {"B", leaf({"b.py::x", "a.py::new"})}, {"C", leaf({"c::y"})}};
    w.diff.renamed.insert_or_assign("a.py::old", "a.py::new");
    w.diff.records.insert_or_assign("a.py::new", renamed_record("a.py::old", "a.py::new"));
    w.diff.deleted = {"a.py::del"};
    w.diff.body = {"free::z", "lost::q"};
    auto adopt = [](const std::string& id, LeafPath path, const std::string& rule) {
        return Adoption{RoutingDecision{id, rule, std::move(path), false, ""}, false};
    };
    // free::z is in no tree, so its adoption makes it C's own and records the rule; lost::q is
    // routed to a path that is no unit, so no report takes it, as the loop below checks.
    w.adopted.insert_or_assign("free::z", adopt("free::z", {"C"}, "1:same_file"));
    w.adopted.insert_or_assign("lost::q", adopt("lost::q", {"nowhere"}, "3:neighbor_majority"));
    // Tree-owned ids keep their trees' owners but still carry their rule.
    w.diff.body.insert("b.py::x");
    w.adopted.insert_or_assign("b.py::x", adopt("b.py::x", {"C"}, "2:same_dir"));
    Reports r = w.build();
    // A held a.py::old in the old tree, so the renamed id a.py::new counts as A's own as well,
    // beside the deleted a.py::del.
    EXPECT_EQ(r.at({"A"}).own, (Ids{"a.py::del", "a.py::new"}));
    // B's new tree lists b.py::x before a.py::new, yet the report lists them sorted.
    EXPECT_EQ(r.at({"B"}).own, (Ids{"a.py::new", "b.py::x"}));
    EXPECT_EQ(r.at({"B"}).adopted.at("b.py::x"), "2:same_dir");
    EXPECT_EQ(r.at({"C"}).own, (Ids{"free::z"}));
    EXPECT_EQ(r.at({"C"}).adopted.at("free::z"), "1:same_file");
    for (const auto& [p, rep] : r)
        EXPECT_EQ(std::count(rep.own.begin(), rep.own.end(), "lost::q"), 0) << p[0];

    // A rename within one leaf stands once.
    World s;
    s.old_tree = ordered_json{{"A", leaf({"a::old"})}};
    s.new_tree = ordered_json{{"A", leaf({"a::new"})}};
    s.diff.renamed.insert_or_assign("a::old", "a::new");
    s.diff.records.insert_or_assign("a::new", renamed_record("a::old", "a::new"));
    // Old and new id both map to A, yet only the new id is listed.
    EXPECT_EQ(s.build().at({"A"}).own, Ids{"a::new"});
}

// An inner module lists components of its own (a package's __init__.py):
// a change to one of them reaches that module's page through a report of
// its own, after the units' reports. A quiet inner module gets none.
TEST(BuildReports, AnInnerModulesOwnComponentsReachItsPage) {
    struct Case {
        const char* what;
        Ids old_own, new_own;  // what the inner module lists before and after
        std::function<void(World&)> change;
        Ids own, entered, left;
    };
    // Each case pairs a diff with the lists it yields for pkg. A deleted id is own and left. A
    // renamed one is own under its new id, with the new id entered and the old one left. An added
    // one is own and entered. An interface change is own only.
    const std::vector<Case> cases = {
        {"deleted", {"p::a", "p::d"}, {"p::a"}, [](World& w) { w.diff.deleted = {"p::d"}; }, {"p::d"}, {}, {"p::d"}},
        {"renamed", {"p::a", "p::old"}, {"p::a", "p::new"},
         [](World& w) {
             w.diff.renamed.insert_or_assign("p::old", "p::new");
             w.diff.records.insert_or_assign("p::new", renamed_record("p::old", "p::new"));
         },
         {"p::new"}, {"p::new"}, {"p::old"}},
        {"added", {"p::a"}, {"p::a", "p::b"}, [](World& w) { w.diff.added = {"p::b"}; }, {"p::b"}, {"p::b"}, {}},
        {"interface", {"p::a"}, {"p::a"}, [](World& w) { w.diff.interface = {"p::a"}; }, {"p::a"}, {}, {}},
    };
    for (const auto& c : cases) {
        World w;
        w.old_tree = ordered_json{{"pkg", inner(c.old_own, {{"sub", leaf({"s::x"})}})}, {"cli", leaf({"c::x"})}};
        w.new_tree = ordered_json{{"pkg", inner(c.new_own, {{"sub", leaf({"s::x"})}})}, {"cli", leaf({"c::x"})}};
        c.change(w);
        // note collects the ids of after that are missing from before, keeping after's order; the
        // results fill repair.entered and repair.left for pkg.
        auto note = [&](const Ids& before, const Ids& after, Ids& out) {
            for (const auto& id : after)
                if (std::find(before.begin(), before.end(), id) == before.end()) out.push_back(id);
        };
        Ids entered, left;
        note(c.old_own, c.new_own, entered);
        note(c.new_own, c.old_own, left);
        if (!entered.empty()) w.repair.entered.insert_or_assign({"pkg"}, entered);
        if (!left.empty()) w.repair.left.insert_or_assign({"pkg"}, left);
        Reports r = w.build();
        std::vector<std::string> order;
        for (const auto& [p, rep] : r) order.push_back(lorewick::module_tree::path_key(p));
        EXPECT_EQ(order, (Ids{"pkg/sub", "cli", "pkg"})) << c.what;
        const LeafReport* pkg = r.find({"pkg"});
        ASSERT_TRUE(pkg) << c.what;
        EXPECT_EQ(pkg->own, c.own) << c.what;
        EXPECT_EQ(pkg->entered, c.entered) << c.what;
        EXPECT_EQ(pkg->left, c.left) << c.what;
        EXPECT_EQ(pkg->mode, Mode::edit) << c.what;
        // pkg is the only active report: the units pkg/sub and cli see no change.
        EXPECT_EQ(active_set(r), (std::vector<LeafPath>{{"pkg"}})) << c.what;
        // The ratios weigh leaves: the inner module's page counts for none.
        EXPECT_EQ(fallback_ratios(r, w.new_tree, w.repair).n_active, 0) << c.what;
    }

    World quiet;
    quiet.old_tree = ordered_json{{"pkg", inner({"p::a"}, {{"sub", leaf({"s::x"})}})}};
    quiet.new_tree = quiet.old_tree;
    // s::x belongs to sub, so the body change lands in pkg/sub's own list and pkg gets no report.
    quiet.diff.body = {"s::x"};
    Reports r = quiet.build();
    EXPECT_FALSE(r.contains({"pkg"}));
    EXPECT_EQ(r.at({"pkg", "sub"}).own, Ids{"s::x"});
}

TEST(BuildReports, MovedContractsReachUsersUpToTheHopLimit) {
    World w;
    // chain: u2 -> u1 -> api (u1 uses api, u2 uses u1)
    w.old_tree = ordered_json{{"Api", leaf({"api::f"})}, {"U1", leaf({"u1::f"})}, {"U2", leaf({"u2::f"})},
                              {"Self", leaf({"api::g"})}};
    w.new_tree = w.old_tree;
    w.old_graph["api::f"] = node();
    w.old_graph["api::g"] = node({"api::f"});
    w.old_graph["u1::f"] = node({"api::f"});
    w.old_graph["u2::f"] = node({"u1::f"});
    w.new_graph = w.old_graph;
    w.diff.interface = {"api::f"};
    auto up_of = [&](const char* leaf_name) { return w.build().at({leaf_name}).up; };
    // With default options, U1 uses api::f directly, one hop away, and hears of it; U2 is two hops
    // away and does not. Self hears too, since api::g sits in another leaf than api::f.
    EXPECT_EQ(up_of("U1"), Ids{"api::f"});
    EXPECT_TRUE(up_of("U2").empty());
    EXPECT_EQ(up_of("Self"), Ids{"api::f"});
    EXPECT_TRUE(up_of("Api").empty());  // same leaf as the contract
    // Raising the limit to two hops reaches U2.
    w.opts.k_hop = 2;
    EXPECT_EQ(up_of("U2"), Ids{"api::f"});
    w.opts.k_hop = 0;  // at least one hop
    EXPECT_EQ(up_of("U1"), Ids{"api::f"});
    EXPECT_TRUE(up_of("U2").empty());
    // use_up false silences even the direct user U1.
    w.opts.use_up = false;
    EXPECT_TRUE(up_of("U1").empty());

    // A rename moves the contract of its new id; users of the old id hear of it.
    World r;
    r.old_tree = ordered_json{{"Api", leaf({"api::old"})}, {"User", leaf({"use::f"})}};
    r.new_tree = ordered_json{{"Api", leaf({"api::new"})}, {"User", leaf({"use::f"})}};
    r.old_graph["api::old"] = node();
    r.old_graph["use::f"] = node({"api::old"});
    r.new_graph["api::new"] = node();
    r.new_graph["use::f"] = node();
    r.diff.renamed.insert_or_assign("api::old", "api::new");
    Reports rep = r.build();
    // Only the old graph has User depend on api::old, and the new graph has no edge at all, yet
    // User hears of the move under the new id.
    EXPECT_EQ(rep.at({"User"}).up, Ids{"api::new"});
    EXPECT_TRUE(rep.at({"Api"}).up.empty());
}

TEST(BuildReports, UnownedChangesAreContextOfTheirNeighbours) {
    World w;
    w.old_tree = ordered_json{{"B", leaf({"b::f"})}, {"C", leaf({"c::f"})}, {"D", leaf({"d::f"})}};
    w.new_tree = w.old_tree;
    w.new_graph["b::f"] = node({"x::free", "x::free"});  // a repeat adds nothing
    w.new_graph["x::free"] = node();
    w.old_graph["x::free"] = node({"c::f"});
    w.old_graph["c::f"] = node();
    w.new_graph["d::f"] = node();
    // x::free belongs to no leaf. b::f depends on it in the new graph, and it depends on c::f in
    // the old graph, so B and C both get it as context: edges count in either direction and from
    // either graph.
    w.diff.body = {"x::free", "d::f"};
    Reports r = w.build();
    EXPECT_EQ(r.at({"B"}).context, Ids{"x::free"});
    EXPECT_EQ(r.at({"C"}).context, Ids{"x::free"});
    EXPECT_TRUE(r.at({"D"}).context.empty());  // owned changes are no context
    EXPECT_EQ(r.at({"D"}).own, Ids{"d::f"});
}

TEST(BuildReports, StaleReferences) {
    World w;
    w.old_tree = ordered_json{{"P", leaf({"p::a"})}, {"gone", leaf({"g::x"})}, {"Q", leaf({"q::a"})}};
    w.new_tree = ordered_json{{"P", leaf({"p::a"})}, {"Q", leaf({"q::a"})}};
    w.repair.deleted_nodes = {{"gone"}};
    w.old_graph["g::x"] = node({}, "Gone");
    w.old_graph["p::a"] = node({}, "Shared");
    w.old_graph["q::a"] = node({}, "Shared");
    w.new_graph["p::a"] = node({}, "Alpha");
    w.new_graph["q::a"] = node({}, "Beta");
    w.diff.deleted = {"g::x"};
    w.diff.interface = {"p::a"};
    w.refs = ordered_json{
        {"P", {{"ids", {"p::a", "g::x", "g::x", "other::z"}}, {"links", {"gone", "Q"}}, {"names", {"Gone", "Alpha", "Beta"}}}},
        {"Q", ordered_json::object()}};
    Reports r = w.build();
    // "p::a" is P's own id and stays out.
    EXPECT_EQ(r.at({"P"}).refch, (Ids{"Alpha", "Gone", "g::x", "gone.md"}));
    EXPECT_TRUE(r.at({"Q"}).refch.empty());
    w.refs = nullptr;
    // null refs gives no stale references.
    EXPECT_TRUE(w.build().at({"P"}).refch.empty());

    w.refs = ordered_json{{"P", {{"ids", "p::a"}}}};
    // Each malformed shape raises TypeError: ids given as a string, a non-string name, a leaf
    // entry that is an array, and a top-level array.
    EXPECT_THROW(w.build(), common::TypeError);
    w.refs = ordered_json{{"P", {{"names", {1}}}}};
    EXPECT_THROW(w.build(), common::TypeError);
    w.refs = ordered_json{{"P", ordered_json::array()}};
    EXPECT_THROW(w.build(), common::TypeError);
    w.refs = ordered_json::array();
    EXPECT_THROW(w.build(), common::TypeError);
}

// ---- active set and ratios -------------------------------------------------------

TEST(ActiveSet, ModesAndEmptiness) {
    Reports r;
    r.insert({"edit_only_context"}, LeafReport({"edit_only_context"}));
    r.at({"edit_only_context"}).context = {"x"};
    r.insert({"created"}, LeafReport({"created"}, Mode::create));
    r.insert({"edited"}, LeafReport({"edited"}));
    r.at({"edited"}).own = {"y"};
    r.insert({"deleted"}, LeafReport({"deleted"}, Mode::remove));
    // A report is active in create or remove mode, or when it is non-empty; context alone leaves
    // an edit report inactive. The result keeps insertion order.
    EXPECT_EQ(active_set(r), (std::vector<LeafPath>{{"created"}, {"edited"}, {"deleted"}}));
    EXPECT_TRUE(active_set(Reports{}).empty());
}

TEST(FallbackRatios, CountsAndShares) {
    RepairResult repair;
    // With no leaves in the tree, n_leaves still reads 1 and both shares are zero.
    EXPECT_EQ(common::dumps(fallback_ratios({}, ordered_json::object(), repair).to_dict()),
              R"({"r_leaf": 0.0, "r_tree": 0.0, "n_active": 0, "n_leaves": 1, "n_structural": 0})");

    ordered_json tree{{"a", leaf({"x"})}, {"b", leaf({"y"})}};
    Reports r;
    for (const char* p : {"a", "b", "d1", "d2", "d3"}) r.insert({p}, LeafReport({p}, Mode::remove));
    repair.deleted_nodes = {{"d1"}, {"d2"}, {"d3"}};
    repair.created_leaves = {{"a"}};
    // n_active counts all five remove reports and n_leaves the tree's two leaves. n_structural
    // adds three deleted nodes, one created leaf and the reclustered path b, giving 5. Both shares
    // come to 5/2 = 2.5.
    FallbackRatios f = fallback_ratios(r, tree, repair, {{"b"}});
    EXPECT_EQ(f.n_active, 5);
    EXPECT_EQ(f.n_leaves, 2);
    EXPECT_EQ(f.n_structural, 5);
    EXPECT_DOUBLE_EQ(f.r_leaf, 2.5);
    EXPECT_DOUBLE_EQ(f.r_tree, 2.5);
    // Leaving out the reclustered set is the same as passing an empty one.
    EXPECT_EQ(fallback_ratios(r, tree, repair, {}), fallback_ratios(r, tree, repair));
}

// ---- order ---------------------------------------------------------------------------

struct OrderCase {
    const char* name;
    ordered_json tree;
    // Each pair means the user leaf's component depends on the used leaf's component.
    std::vector<std::pair<std::string, std::string>> uses;  // (user leaf, used leaf)
    std::vector<LeafPath> active;
    std::vector<LeafPath> expected;
};

TEST(OrderActive, DependenciesFirstCyclesByPosition) {
    // Each name becomes a top-level leaf holding the single component name::c.
    auto tree_of = [](const Ids& names) {
        ordered_json t = ordered_json::object();
        for (const auto& n : names) t[n] = leaf({n + "::c"});
        return t;
    };
    // A used leaf goes before its user; among leaves free to go, tree position decides, and paths
    // absent from the tree go after positioned ones. A cycle is broken at its earliest position,
    // but only when nothing else is free, which is why D precedes the blocked A and B. Repeated
    // paths appear once, and self-uses or uses of inactive leaves are ignored.
    std::vector<OrderCase> cases = {
        {"free leaf goes by position", tree_of({"X", "Y", "Z"}), {{"X", "Z"}}, {{"X"}, {"Y"}, {"Z"}},
         {{"Y"}, {"Z"}, {"X"}}},
        {"used first whatever the position", tree_of({"A", "B"}), {{"A", "B"}}, {{"A"}, {"B"}}, {{"B"}, {"A"}}},
        {"cycle broken by position", tree_of({"n0", "n1", "n2", "A", "n4", "B"}), {{"A", "B"}, {"B", "A"}},
         {{"B"}, {"A"}}, {{"A"}, {"B"}}},
        {"no position before a blocked cycle", tree_of({"n0", "A", "B"}), {{"A", "B"}, {"B", "A"}},
         {{"A"}, {"B"}, {"D"}}, {{"D"}, {"A"}, {"B"}}},
        {"no position last", tree_of({"A", "B"}), {}, {{"D"}, {"B"}, {"A"}}, {{"A"}, {"B"}, {"D"}}},
        {"repeats and inactive leaves", tree_of({"A", "B", "C"}), {{"A", "C"}, {"A", "A"}}, {{"B"}, {"A"}, {"B"}},
         {{"A"}, {"B"}}},
        {"empty", tree_of({"A"}), {}, {}, {}},
    };
    // An inner module goes after its active sub-modules, even where one of
    // them uses it (and before the leaves that use it).
    {
        const ordered_json tree{{"pkg", inner({"pkg::c"}, {{"sub", leaf({"sub::c"})}, {"two", leaf({"two::c"})}})},
                                {"app", leaf({"app::c"})}};
        ComponentGraph g;
        g["pkg::c"] = node();
        g["sub::c"] = node({"pkg::c"});
        g["two::c"] = node();
        g["app::c"] = node({"pkg::c"});
        EXPECT_EQ(order_active({{"app"}, {"pkg"}, {"pkg", "two"}, {"pkg", "sub"}}, tree, g),
                  (std::vector<LeafPath>{{"pkg", "sub"}, {"pkg", "two"}, {"pkg"}, {"app"}}));
    }
    // Where a dependency cycle runs through a module and its sub-module,
    // the cycle gives way, not the sub-module-first rule.
    {
        const ordered_json tree{{"pkg", inner({"pkg::c"}, {{"sub", leaf({"sub::c"})}})}, {"app", leaf({"app::c"})}};
        ComponentGraph g;
        g["pkg::c"] = node();
        g["app::c"] = node({"pkg::c"});
        g["sub::c"] = node({"app::c"});
        // sub uses app, which uses pkg, yet sub still comes first: the edge from sub to app is the
        // one dropped, and app goes last.
        EXPECT_EQ(order_active({{"pkg"}, {"app"}, {"pkg", "sub"}}, tree, g),
                  (std::vector<LeafPath>{{"pkg", "sub"}, {"pkg"}, {"app"}}));
    }
    for (const auto& c : cases) {
        ComponentGraph g;
        for (const auto& [name, n] : c.tree.items()) g[name + "::c"] = node();
        for (const auto& [user, used] : c.uses) {
            // Each pair adds used::c to user::c's dependencies; the list is created here on first
            // use because node() leaves it unset.
            Node& n = g[user + "::c"];
            if (!n.depends_on) n.depends_on = Ids{};
            n.depends_on->push_back(used + "::c");
        }
        EXPECT_EQ(order_active(c.active, c.tree, g), c.expected) << c.name;
    }
}

}  // namespace
