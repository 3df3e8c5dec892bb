// The routing agent: its prompt, the answers it accepts, and what a failed
// call or an answer naming no leaf leaves (orphans), through the update plan.
#include "lorewick/src/be/updater/routing_agent.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "lorewick/src/be/updater/update_plan.hpp"

namespace {

using namespace lorewick::updater;
using common::ordered_json;

// A leaf node: the given component ids and an empty children map.
ordered_json routing_leaf(std::vector<std::string> ids) {
    return ordered_json{{"components", ids}, {"children", ordered_json::object()}};
}

// Graph JSON for a one-line function at the given path. Every node here shares the name x.
ordered_json routing_node(const std::string& path) {
    return ordered_json{{"name", "x"}, {"component_type", "function"}, {"relative_path", path},
                        {"source_code", "def x():\n    return 1\n"}};
}

// tools/x.py::helper is new, in a folder no leaf owns, with no neighbour:
// no rule places it.
struct RoutingAgent : ::testing::Test {
    // core is a branch whose only leaf is core/alpha, and cli is a top-level leaf. Neither owns
    // anything under tools/.
    ordered_json tree{{"core", {{"components", ordered_json::array()},
                                {"children", {{"alpha", routing_leaf({"a.py::f"})}}}}},
                      {"cli", routing_leaf({"cli.py::main"})}};
    lorewick::graph::ComponentGraph old_graph =
        lorewick::graph::graph_from_json(ordered_json{{"a.py::f", routing_node("a.py")}, {"cli.py::main", routing_node("cli.py")}});
    // Only the new graph has tools/x.py::helper, so it is the one component that needs placing.
    lorewick::graph::ComponentGraph new_graph = lorewick::graph::graph_from_json(ordered_json{
        {"a.py::f", routing_node("a.py")}, {"cli.py::main", routing_node("cli.py")}, {"tools/x.py::helper", routing_node("tools/x.py")}});
    options::UpdateOptions opts;
    std::vector<std::string> prompts;

    void SetUp() override { opts.use_routing_agent = true; }

    // Runs plan_update with a router built from the given completion and records every prompt sent
    // to it, so tests can count and inspect the prompts.
    update_plan::UpdatePlan plan(routing_agent::Complete complete) {
        return update_plan::plan_update(tree, old_graph, new_graph, opts, nullptr,
                                        routing_agent::make_router([&, complete](const std::string& p) {
                                            prompts.push_back(p);
                                            return complete(p);
                                        }));
    }
    // Returns the JSON of the routing decision for the helper, or an empty string when the plan
    // holds none.
    static std::string decision_of(const update_plan::UpdatePlan& p) {
        for (const auto& d : p.repair.routing)
            if (d.component_id == "tools/x.py::helper") return d.to_dict().dump();
        return "";
    }
};

// The routing agent's answers place into leaves of the tree it was shown,
// so an update's budget keeps room for new leaves only for other callables.
TEST(RoutingAgentRouter, OnlyAnotherRoutingCallableMayAskForNewLeaves) {
    const routing_agent::Complete silent = [](const std::string&) { return std::optional<std::string>(); };
    // A router made by make_router and an empty OrphanRouter both answer false. Only a different
    // routing callable answers true.
    EXPECT_FALSE(routing_agent::may_ask_for_new_leaves(routing_agent::make_router(silent)));
    EXPECT_FALSE(routing_agent::may_ask_for_new_leaves(branchmend::OrphanRouter()));
    const branchmend::OrphanRouter other = [](const std::vector<std::string>&, const branchmend::RoutingContext&) {
        return std::vector<branchmend::RoutingDecision>{};
    };
    EXPECT_TRUE(routing_agent::may_ask_for_new_leaves(other));
}

TEST_F(RoutingAgent, AnAnswerNamingALeafPlacesTheComponent) {
    // The reply puts prose before a fenced json block, and the placement is read from that block.
    const auto p = plan([](const std::string&) {
        return std::optional<std::string>("It is a command-line helper.\n```json\n"
                                          R"({"placements": {"tools/x.py::helper": "cli"}})"
                                          "\n```\n");
    });
    // There is exactly one completion call for the one unplaced component.
    ASSERT_EQ(prompts.size(), 1u);
    // The prompt lists each leaf by its slash-joined path with its components, and lists the
    // component to place with its type and file.
    EXPECT_NE(prompts[0].find("- `core/alpha`: `a.py::f`\n"), std::string::npos) << prompts[0];
    EXPECT_NE(prompts[0].find("- `tools/x.py::helper` (function, tools/x.py)\n"), std::string::npos);
    EXPECT_TRUE(p.repair.orphans.empty());
    // The decision records rule 4:routing_agent and the leaf as a one-element path. The component
    // is appended after cli's existing entry.
    EXPECT_EQ(decision_of(p), R"({"component_id":"tools/x.py::helper","rule":"4:routing_agent",)"
                              R"("leaf_path":["cli"],"new_leaf":false,"detail":"routing agent"})");
    EXPECT_EQ(p.repair.tree["cli"]["components"], (ordered_json{"cli.py::main", "tools/x.py::helper"}));
}

TEST_F(RoutingAgent, WhatPlacesNothingLeavesAnOrphan) {
    // core names a branch, not a leaf, so that placement is refused, just like a null placement,
    // prose without JSON, no reply and a thrown error.
    const std::vector<std::pair<const char*, routing_agent::Complete>> cases = {
        {"no leaf of that path", [](const std::string&) { return std::optional<std::string>(R"({"placements": {"tools/x.py::helper": "core"}})"); }},
        {"null", [](const std::string&) { return std::optional<std::string>(R"({"placements": {"tools/x.py::helper": null}})"); }},
        {"not JSON", [](const std::string&) { return std::optional<std::string>("Put it in cli."); }},
        {"no answer", [](const std::string&) { return std::optional<std::string>(); }},
        {"failed call", [](const std::string&) -> std::optional<std::string> { throw common::RuntimeError("overloaded"); }},
    };
    for (const auto& [what, complete] : cases) {
        const auto p = plan(complete);
        // Every case leaves the helper as the only orphan, and the decision detail says the agent
        // left it untracked.
        EXPECT_EQ(p.repair.orphans, std::vector<std::string>{"tools/x.py::helper"}) << what;
        EXPECT_NE(decision_of(p).find("agent left untracked"), std::string::npos) << what << decision_of(p);
    }
}

TEST_F(RoutingAgent, OffMeansNoCall) {
    // With the agent off, the completion is never called even though it would answer, and the
    // decision says there is no routing agent.
    opts.use_routing_agent = false;
    const auto p = plan([](const std::string&) { return std::optional<std::string>("{}"); });
    EXPECT_TRUE(prompts.empty());
    EXPECT_NE(decision_of(p).find("no routing agent"), std::string::npos);
}

}  // namespace
