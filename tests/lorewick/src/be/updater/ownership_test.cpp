/*
 * Tests close_ownership, which collects changed ids that no leaf of the old or new module tree
 * owns and tries to place each one. It first uses rules such as the same file or a dependency
 * neighbour, then an optional routing callable, and writes one summary log line. The
 * OwnershipWorld fixture holds matching old and new component graphs plus an empty diff that each
 * test fills in. The close helper builds an UpdateInputs from that state, wraps the callable so it
 * records calls and checks its context, runs the closure and captures the log lines.
 */
#include "lorewick/src/be/updater/ownership.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/assertion_error.hpp"
#include "common/log.hpp"

namespace own = lorewick::updater::ownership;
namespace B = lorewick::updater::branchmend;
namespace T = lorewick::module_tree;
using B::RoutingDecision;
using common::ordered_json;
using lorewick::graph::ComponentGraph;
using lorewick::graph::Node;
using lorewick::updater::edgeshift::EdgeShift;
using lorewick::updater::options::UpdateOptions;
using T::LeafPath;

namespace {

const std::string OWNERSHIP_LOGGER = "lorewick.src.be.updater.ownership";

// Inserts or replaces a node; depends_on is set only when dependencies are given.
void add(ComponentGraph& g, const std::string& id, std::optional<std::string> path,
         std::vector<std::string> deps = {}) {
    Node n;
    n.id = id;
    n.relative_path = std::move(path);
    if (!deps.empty()) n.depends_on = std::move(deps);
    g.insert_or_assign(id, n);
}

// The old tree's core leaf also owns src/left.py::L, which the new tree drops, so L is owned only
// in the old state.
ordered_json old_tree() {
    return ordered_json::parse(R"({"core": {"components": ["src/a.py::A", "src/left.py::L"], "children": {}},
                                   "docs": {"components": ["doc/d.py::D"], "children": {}}})");
}
ordered_json new_tree() {
    return ordered_json::parse(R"({"core": {"components": ["src/a.py::A"], "children": {}},
                                   "docs": {"components": ["doc/d.py::D"], "children": {}}})");
}

// Both graphs hold A, D and L, so ids that a test adds to only one graph show which state the
// closure reads.
struct OwnershipWorld {
    ComponentGraph old_g, new_g;
    EdgeShift diff;
    OwnershipWorld() {
        for (auto* g : {&old_g, &new_g}) {
            add(*g, "src/a.py::A", "src/a.py");
            add(*g, "doc/d.py::D", "doc/d.py");
        }
        add(old_g, "src/left.py::L", "src/left.py");
        add(new_g, "src/left.py::L", "src/left.py");
    }
};

// By default both the routing agent and the ownership closure are switched on.
UpdateOptions opts(bool agent = true, bool closure = true) {
    UpdateOptions o;
    o.use_routing_agent = agent;
    o.use_ownership_closure = closure;
    return o;
}

// The adopted field holds the closure's result. The log field keeps only lines from the ownership
// logger. The calls field counts callable invocations, and asked holds the ids from the last call.
struct OwnershipOutcome {
    own::Adoptions adopted;
    std::vector<std::string> log;
    int calls = 0;
    std::vector<std::string> asked;
};

// When with_router is false, the router stays empty. This makes it possible to test a closure that
// has no callable even though the agent switch is on.
OwnershipOutcome close(const OwnershipWorld& w, const UpdateOptions& o, std::vector<RoutingDecision> reply = {},
              const B::RepairResult* repair = nullptr, bool with_router = true) {
    OwnershipOutcome out;
    common::log::LogCapture cap;
    B::OrphanRouter router;
    if (with_router)
        router = [&](const std::vector<std::string>& ids, const B::RoutingContext& ctx) {
            ++out.calls;
            out.asked = ids;
            EXPECT_EQ(ctx.purpose, own::PURPOSE_OWNERSHIP);
            EXPECT_EQ(*ctx.tree, new_tree());
            EXPECT_TRUE(ctx.owner->contains("src/a.py::A"));
            return reply;
        };
    const ordered_json before = old_tree(), after = new_tree();
    const lorewick::updater::update_inputs::UpdateInputs in(w.diff, before, after, w.old_g, w.new_g, o);
    out.adopted = own::close_ownership(in, router, repair);
    out.log = cap.messages(OWNERSHIP_LOGGER);
    return out;
}

}  // namespace

// An Adoption serializes the rule as "1:same_file" and carries the deleted flag. A decision
// without a leaf path makes leaf_path() fail with an AssertionError that has an empty message.
TEST(Ownership, AdoptionRecord) {
    own::Adoption a(RoutingDecision("x.py::f", B::RULE_SAME_FILE, LeafPath{"core", "io"}, false, "1 tracked components in file"), true);
    EXPECT_EQ(common::dumps(a.to_dict()),
              R"({"component_id": "x.py::f", "rule": "1:same_file", "leaf_path": ["core", "io"], )"
              R"("detail": "1 tracked components in file", "deleted": true})");
    own::Adoption bad(RoutingDecision("x", "r"));
    EXPECT_THAT([&] { (void)bad.leaf_path(); },
                testing::Throws<common::AssertionError>(
                    testing::AllOf(testing::Property(&common::Error::kind, testing::StrEq("AssertionError")),
                                   testing::Property(&std::exception::what, testing::StrEq("")))));
}

TEST(Ownership, NothingToDo) {
    OwnershipWorld w;
    add(w.new_g, "src/a.py::B", "src/a.py");
    w.diff.added = {"src/a.py::B"};
    // Switched off: no candidates are even looked for.
    auto off = close(w, opts(true, false));
    // With the closure switched off, neither adoptions nor a log line are produced, even though B
    // is unowned.
    EXPECT_TRUE(off.adopted.empty());
    EXPECT_TRUE(off.log.empty());
    // Every changed id owned in one of the trees: no log line.
    OwnershipWorld owned;
    // An id with a member suffix counts as owned when its class "src/a.py::A" is owned.
    owned.diff.body = {"src/a.py::A.method"};  // resolves through its class
    owned.diff.interface = {"src/left.py::L"};  // owned only in the old tree
    owned.diff.deleted = {"doc/d.py::D"};
    auto none = close(owned, opts());
    EXPECT_TRUE(none.adopted.empty());
    EXPECT_TRUE(none.log.empty());
    EXPECT_EQ(none.calls, 0);
}

// Rule 1 places Helper in core because A shares its file. X and Y are sent to the callable in diff
// order. The callable's own rule text "made-up" is replaced by RULE_AGENT, while its detail is
// kept. Keys list the rule adoptions before the agent's. In the log, 3 untracked ids minus 2
// adopted leave 1 as context.
TEST(Ownership, RulesThenAgentWithLogLine) {
    OwnershipWorld w;
    add(w.new_g, "src/a.py::Helper", "src/a.py");         // rule 1 -> core
    add(w.new_g, "lib/x.py::X", "lib/x.py");              // the callable places it
    add(w.new_g, "lib/y.py::Y", "lib/y.py");              // stays without owner
    w.diff.body = {"src/a.py::Helper", "lib/x.py::X", "lib/y.py::Y"};
    auto out = close(w, opts(), {RoutingDecision("lib/x.py::X", "made-up", LeafPath{"docs"}, false, "agent says")});
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.asked, (std::vector<std::string>{"lib/x.py::X", "lib/y.py::Y"}));
    ASSERT_EQ(out.adopted.keys(), (std::vector<std::string>{"src/a.py::Helper", "lib/x.py::X"}));
    EXPECT_EQ(out.adopted.at("src/a.py::Helper").rule(), B::RULE_SAME_FILE);
    EXPECT_EQ(out.adopted.at("lib/x.py::X").rule(), B::RULE_AGENT);
    EXPECT_EQ(out.adopted.at("lib/x.py::X").decision.detail, "agent says");
    EXPECT_FALSE(out.adopted.at("lib/x.py::X").deleted);
    EXPECT_EQ(out.log, std::vector<std::string>{"Ownership closure: 3 untracked changed, 2 adopted "
                                                "{'1:same_file': 1, '4:routing_agent': 1}, 1 left as context"});
}

// Deleted ids are looked up in the old graph and matched against the old tree. Gone shares
// src/a.py with A, which the old core leaf owns, so Gone is adopted into core with deleted set. Z,
// which nothing places, is not sent to the callable.
TEST(Ownership, DeletedComponentsUseTheOldState) {
    OwnershipWorld w;
    add(w.old_g, "src/a.py::Gone", "src/a.py");  // same file as an old-tree component
    add(w.old_g, "far/z.py::Z", "far/z.py");     // nothing places it
    w.diff.deleted = {"src/a.py::Gone", "far/z.py::Z"};
    auto out = close(w, opts());
    ASSERT_EQ(out.adopted.size(), 1u);
    const auto& a = out.adopted.at("src/a.py::Gone");
    EXPECT_TRUE(a.deleted);
    EXPECT_EQ(a.leaf_path(), (LeafPath{"core"}));
    EXPECT_EQ(out.calls, 0);  // deleted ids never reach the callable
    EXPECT_EQ(out.log[0], "Ownership closure: 2 untracked changed, 1 adopted {'1:same_file': 1}, 1 left as context");
}

// N is in neither graph, so it still counts as untracked but is never adopted or routed. When a
// repair result already routed U as untracked, U is left out of the candidates entirely. The
// untracked_changed calls show this directly: with the repair only N remains, and without it U
// returns.
TEST(Ownership, CandidatesLeftOut) {
    OwnershipWorld w;
    w.diff.interface = {"nowhere.py::N"};  // in neither graph: dropped
    add(w.new_g, "new.py::U", "new.py");
    w.diff.added = {"new.py::U"};
    B::RepairResult repair;
    repair.routing.emplace_back("new.py::U", B::RULE_UNTRACKED, std::nullopt, false, "not a selected leaf node");
    auto out = close(w, opts(), {}, &repair);
    EXPECT_TRUE(out.adopted.empty());
    EXPECT_EQ(out.calls, 0);
    EXPECT_EQ(out.log[0], "Ownership closure: 1 untracked changed, 0 adopted {}, 1 left as context");
    auto ids = own::untracked_changed(w.diff, T::owner_map(old_tree()), T::owner_map(new_tree()), &repair);
    EXPECT_EQ(ids, std::vector<std::string>{"nowhere.py::N"});
    ids = own::untracked_changed(w.diff, T::owner_map(old_tree()), T::owner_map(new_tree()), nullptr);
    EXPECT_EQ(ids, (std::vector<std::string>{"new.py::U", "nowhere.py::N"}));
}

TEST(Ownership, CallableDecisionsThatChangeNothing) {
    OwnershipWorld w;
    add(w.new_g, "src/a.py::Placed", "src/a.py");
    add(w.new_g, "lib/x.py::X", "lib/x.py");
    w.diff.body = {"src/a.py::Placed", "lib/x.py::X"};
    // The callable's decision is ignored when the id was already placed by a rule or was never
    // asked. It is also ignored when the decision is flagged as a new leaf, has no path, points to
    // a node absent from the new tree, or points to the empty top level. Each of these leaves X
    // unowned.
    const std::vector<RoutingDecision> ignored = {
        RoutingDecision("src/a.py::Placed", "r", LeafPath{"docs"}),  // placed by rule 1 already
        RoutingDecision("other.py::O", "r", LeafPath{"docs"}),       // never unplaced
        RoutingDecision("lib/x.py::X", "r", LeafPath{"fresh"}, true),  // new leaf
        RoutingDecision("lib/x.py::X", "r"),                           // no leaf path
        RoutingDecision("lib/x.py::X", "r", LeafPath{"ghost"}),        // no such node
        RoutingDecision("lib/x.py::X", "r", LeafPath{}),               // the top level is no node
    };
    auto out = close(w, opts(), ignored);
    EXPECT_EQ(out.adopted.keys(), std::vector<std::string>{"src/a.py::Placed"});
    EXPECT_EQ(out.adopted.at("src/a.py::Placed").leaf_path(), (LeafPath{"core"}));

    // Of two acceptable decisions for one id, the first wins.
    auto two = close(w, opts(), {RoutingDecision("lib/x.py::X", "r", LeafPath{"docs"}, false, "first"),
                                 RoutingDecision("lib/x.py::X", "r", LeafPath{"core"}, false, "second")});
    EXPECT_EQ(two.adopted.at("lib/x.py::X").decision.detail, "first");

    // Without the agent switch, or without a callable, nothing is asked but the line is written.
    auto quiet = close(w, opts(false), {RoutingDecision("lib/x.py::X", "r", LeafPath{"docs"})});
    EXPECT_EQ(quiet.calls, 0);
    EXPECT_EQ(quiet.log[0], "Ownership closure: 2 untracked changed, 1 adopted {'1:same_file': 1}, 1 left as context");
    // Without a callable only the rule adoption of Placed remains.
    auto no_router = close(w, opts(), {}, nullptr, false);
    EXPECT_EQ(no_router.adopted.size(), 1u);
}

// A node without a file cannot use the same-file rule, yet it causes no failure. N depends on A,
// which core owns, so rule 3 places it as a neighbour. M has neither a file nor dependencies, so
// it is the only id asked of the callable, whose empty reply leaves it unowned.
TEST(Ownership, ComponentsWithoutFileNeverAbort) {
    OwnershipWorld w;
    add(w.new_g, "nofile::N", std::nullopt, {"src/a.py::A"});  // rule 3 places it
    add(w.new_g, "nofile::M", std::nullopt);
    w.diff.added = {"nofile::N", "nofile::M"};
    auto out = close(w, opts());
    ASSERT_EQ(out.adopted.size(), 1u);
    EXPECT_EQ(out.adopted.at("nofile::N").rule(), B::RULE_NEIGHBOR);
    EXPECT_EQ(out.asked, std::vector<std::string>{"nofile::M"});
}
