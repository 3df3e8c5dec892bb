// The host's update run with a scripted backend: the leaves in order, what
// the agents see of the tree, failures, and what a successful update leaves
// in the docs folder.
#include "lorewick/src/be/updater/leaf_updates.hpp"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // Step{.field = ...} in the scripts

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/hash.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/docs_metadata.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/be/prompt_template.hpp"
#include "lorewick/src/be/updater/prompt_floor.hpp"
#include "lorewick/src/be/updater/routing_agent.hpp"
#include "lorewick/src/be/updater/update_progress.hpp"
#include "lorewick/src/file_manager.hpp"
#include "tests/support/docs_folder.hpp"
#include "tests/support/scripted_backend.hpp"

namespace {

using namespace lorewick::updater;
using common::ordered_json;
using scripted::ScriptedBackend;
using scripted::Step;
using LeafPathT = std::vector<std::string>;
namespace files = common::files;
namespace paths = common::paths;

ordered_json host_node(const std::string& path, const std::string& name, std::vector<std::string> deps = {},
                  const std::string& code = "") {
    return ordered_json{{"name", name},
                        {"component_type", "function"},
                        {"relative_path", path},
                        {"depends_on", deps},
                        {"source_code", code.empty() ? "def " + name + "():\n    return 1\n" : code}};
}

ordered_json module_tree_path(const std::vector<std::string>& path) { return ordered_json(path); }

ordered_json host_leaf(std::vector<std::string> ids) {
    return ordered_json{{"components", ids}, {"children", ordered_json::object()}};
}

// core/alpha (a.py::f, a.py::g), core/beta (b.py::h, using a.py::f) and
// gone (c.py::k); the new graph drops c.py::k and changes the body of
// a.py::f.
struct HostRun : test_support::DocsFolder {
    std::string old_graph, new_graph;
    lorewick::config::Config config;
    options::UpdateOptions opts;
    ScriptedBackend backend;

    void SetUp() override {
        DocsFolder::SetUp();
        ordered_json old_g{{"a.py::f", host_node("a.py", "f")},
                           {"a.py::g", host_node("a.py", "g")},
                           {"b.py::h", host_node("b.py", "h", {"a.py::f"})},
                           {"c.py::k", host_node("c.py", "k")}};
        ordered_json new_g = old_g;
        new_g.erase("c.py::k");
        new_g["a.py::f"]["source_code"] = "def f():\n    return 2\n";
        old_graph = paths::join(tmp.path(), "old.json");
        new_graph = paths::join(tmp.path(), "new.json");
        files::write_atomic(old_graph, old_g.dump());
        files::write_atomic(new_graph, new_g.dump());
        ordered_json core{{"components", ordered_json::array()},
                          {"children", {{"alpha", host_leaf({"a.py::f", "a.py::g"})}, {"beta", host_leaf({"b.py::h"})}}}};
        tree_is(ordered_json{{"core", core}, {"gone", host_leaf({"c.py::k"})}});
        files::write_atomic(at("metadata.json"), R"({"generation_info": {"layout": "hierarchical"}})");
        put("overview.md", "# Overview\n\nSee [core](core.md) and [gone](gone.md).\n");
        put("core.md", "# core\n\nAlpha is in [alpha](core/alpha.md); gone is [gone](gone.md).\n");
        put("core/alpha.md", "# alpha\n");
        put("core/beta.md", "# beta\n");
        put("gone.md", "# gone\n");
        config.repo_path = tmp.path();
        config.layout = "hierarchical";
        // Both leaves of this small tree are active (r_leaf 1): the tests go
        // the incremental road unless they lower the thresholds.
        opts.fallback_r_leaf = 2;
    }
    void tree_is(const ordered_json& tree) { lorewick::file_manager::save_json(tree, at("module_tree.json")); }
    ordered_json tree_on_disk() { return common::loads(read("module_tree.json")); }
    leaf_updates::UpdateRun run(const branchmend::OrphanRouter& router = {}) {
        return leaf_updates::run_update(backend, config, d, old_graph, new_graph, opts, {}, {}, router);
    }
    leaf_updates::UpdateRun run_update_with(const branchmend::OrphanRouter& router,
                                            const lorewick::updater::Complete& complete) {
        return leaf_updates::run_update(backend, config, d, old_graph, new_graph, opts, {}, {}, router, complete);
    }
    // A new component that no rule places: its folder and file are its own,
    // and it uses nothing.
    void add_unplaceable() {
        ordered_json new_g = common::loads(files::read_text(new_graph));
        new_g["tools/x.py::x"] =
            host_node("tools/x.py", "x", {}, "def x(path):\n    with open(path) as f:\n        return f.read()\n");
        files::write_atomic(new_graph, new_g.dump());
    }
    // Runs the update at the budget one refusal names, from 300 tokens: the
    // refusal comes before any model call. `asked`: what `complete` notes.
    // False when no run came of it.
    bool run_at_the_figure_named(const branchmend::OrphanRouter& router, const lorewick::updater::Complete& complete,
                                 const std::vector<std::string>& asked, leaf_updates::UpdateRun& r,
                                 std::size_t& budget) {
        budget = 300;
        for (int refusals = 0; refusals < 2; ++refusals) {
            config.prompt_budget_tokens = static_cast<int>(budget);
            try {
                r = leaf_updates::run_update(backend, config, d, old_graph, new_graph, opts, {}, {}, router, complete);
                EXPECT_EQ(refusals, 1);
                return true;
            } catch (const prompt_floor::BudgetTooSmall& e) {
                const std::string message = e.what();
                SCOPED_TRACE(message);
                EXPECT_TRUE(asked.empty());
                EXPECT_TRUE(backend.calls.empty());
                const std::string lead = "the smallest budget that fits is ";
                const auto at_number = message.find(lead);
                if (at_number == std::string::npos) break;
                budget = std::stoul(message.substr(at_number + lead.size()));
            }
        }
        ADD_FAILURE() << "the budget named is not one that fits";
        return false;
    }
    // Holds each edit prompt the backend was sent, and each leaf's module
    // prompt as the backend would build it, to `budget`; returns how many
    // module prompts there were.
    int expect_backend_prompts_within(std::size_t budget) {
        const auto graph = lorewick::graph::graph_from_json(common::loads(files::read_text(new_graph)));
        namespace pt = lorewick::prompt_template;
        int modules = 0;
        for (const auto& call : backend.calls) {
            std::size_t bytes = call.system_prompt.size() + call.user_prompt.size();
            if (call.kind == "module") {
                const auto* node = lorewick::module_tree::node_at(call.tree, call.module_path);
                if (call.skipped || !node || !lorewick::module_tree::is_leaf(*node)) continue;
                ++modules;
                const std::string system =
                    pt::format_leaf_system_prompt(call.module_name, config.get_prompt_addition(), call.module_path,
                                                  "hierarchical") +
                    "\n\n" + pt::format_page_tools_note(false);
                bytes = system.size() + pt::format_user_prompt(call.module_name, call.core_component_ids, graph,
                                                               call.tree, call.module_path, "hierarchical",
                                                               system.size(), budget)
                                            .size();
            }
            EXPECT_LE(bytes, budget * 4) << call.kind << " " << call.module_name;
        }
        return modules;
    }
    // A routing agent that places nothing.
    static std::vector<branchmend::RoutingDecision> places_nothing(const std::vector<std::string>&,
                                                                   const branchmend::RoutingContext&) {
        return {};
    }
};

// The module agent of a leaf reads the tree from the docs folder: it finds
// the repaired one, and the sub-modules it records there stay.
TEST_F(HostRun, ModuleRunsSeeTheRepairedTreeAndWhatTheyRecordIsKept) {
    files::remove_file(at("core/alpha.md"));
    ordered_json recorded = tree_on_disk();
    recorded.erase("gone");
    recorded["core"]["children"]["alpha"]["children"]["parts"] = host_leaf({"a.py::g"});
    backend.module_steps.push_back(Step{.record_tree = recorded});
    const auto r = run();
    ASSERT_FALSE(r.failed()) << r.leaves.front().line();
    const auto module_call = std::find_if(backend.calls.begin(), backend.calls.end(),
                                          [](const scripted::Call& c) { return c.kind == "module"; });
    ASSERT_NE(module_call, backend.calls.end());
    EXPECT_EQ(module_call->module_name, "alpha");
    EXPECT_FALSE(module_call->tree.contains("gone")) << module_call->tree.dump();
    EXPECT_TRUE(tree_on_disk()["core"]["children"]["alpha"]["children"].contains("parts")) << read("module_tree.json");
    EXPECT_FALSE(tree_on_disk().contains("gone"));
}

// A run that ends early keeps the repaired tree and the record of its plan:
// the next update of the same graphs does only what is left.
TEST_F(HostRun, AnInterruptedRunKeepsTheRepairedTreeForTheNext) {
    backend.update_steps.push_back(Step{.fail = scripted::cancel()});
    const auto result = run();
    EXPECT_TRUE(result.interrupted);
    EXPECT_TRUE(result.tree_saved);
    EXPECT_FALSE(tree_on_disk().contains("gone"));
    ASSERT_TRUE(update_progress::load(d));
    const auto again = run();
    EXPECT_TRUE(again.plan.resumed);
    EXPECT_TRUE(again.plan.steps.front().starts_with("Resuming an update that stopped: ")) << again.plan.steps.front();
    EXPECT_FALSE(again.failed());
    EXPECT_EQ(again.plan.order, result.plan.order);
    EXPECT_FALSE(update_progress::load(d));
    EXPECT_TRUE(leaf_updates::documented_graph(d, old_graph, new_graph).at_new());
}

// Docs that document the new graph are told by its digest alone: neither
// graph is parsed, so not even a file that is no graph stops the answer.
TEST_F(HostRun, DocsAtTheNewGraphAreToldByItsDigestAlone) {
    for (const std::string text : {"not a graph", "[1, 2]", "{\"a\": "}) {
        SCOPED_TRACE(text);
        files::write_atomic(old_graph, text);
        files::write_atomic(new_graph, text);
        files::write_atomic(at("metadata.json"), R"({"generation_info": {"layout": "hierarchical", "graph_digest": ")" +
                                                     common::sha1_hex(text) + "\"}}");
        const auto plan = leaf_updates::plan_now(d, old_graph, new_graph, opts);
        ASSERT_EQ(plan.steps.size(), 1u);
        EXPECT_TRUE(plan.steps.front().starts_with("Nothing to update")) << plan.steps.front();
        EXPECT_TRUE(plan.order.empty());
        EXPECT_THROW(leaf_updates::plan_now(d, old_graph, new_graph, opts, /*force=*/true), common::ValueError);
    }
}

// After a failed leaf the retry with the same graphs runs that leaf alone,
// with the report it had (the deleted leaf and the ids that left are facts
// the repaired tree no longer shows); the tree is repaired once. What a plan
// says follows: the rest of the update, then nothing.
TEST_F(HostRun, ARetryRunsOnlyWhatFailed) {
    const auto plan_before = leaf_updates::plan_now(d, old_graph, new_graph, opts);
    EXPECT_FALSE(plan_before.resumed);
    backend.update_steps.push_back(Step{.fail = scripted::fail_with<common::RuntimeError>("boom")});
    const auto first = run();
    ASSERT_TRUE(first.failed());
    ASSERT_GE(first.plan.order.size(), 2u);
    const auto failed_leaf = first.leaves.front().path;
    EXPECT_EQ(first.leaves.front().line().find("failed: RuntimeError: boom") != std::string::npos, true)
        << first.leaves.front().line();
    const std::string repaired = read("module_tree.json");

    const auto plan_mid = leaf_updates::plan_now(d, old_graph, new_graph, opts);
    EXPECT_TRUE(plan_mid.resumed);
    // Nothing stopped the run: its leaves failed.
    EXPECT_TRUE(plan_mid.steps.front().starts_with("Resuming an update whose leaves failed: ")) << plan_mid.steps.front();
    EXPECT_EQ(plan_mid.order, std::vector<LeafPathT>{failed_leaf});
    EXPECT_NE(plan_mid.to_text(d).find("1 of " + std::to_string(first.plan.order.size())), std::string::npos)
        << plan_mid.to_text(d);

    backend.calls.clear();
    const auto retry = run();
    EXPECT_FALSE(retry.failed());
    ASSERT_EQ(retry.leaves.size(), 1u);
    EXPECT_EQ(retry.leaves[0].path, failed_leaf);
    EXPECT_EQ(retry.plan.reports.at(failed_leaf), first.plan.reports.at(failed_leaf));
    EXPECT_EQ(read("module_tree.json"), repaired);
    EXPECT_TRUE(leaf_updates::documented_graph(d, old_graph, new_graph).at_new());

    const auto plan_after = leaf_updates::plan_now(d, old_graph, new_graph, opts);
    EXPECT_TRUE(plan_after.order.empty());
    EXPECT_NE(plan_after.to_text(d).find("Nothing to update"), std::string::npos) << plan_after.to_text(d);
    EXPECT_FALSE(leaf_updates::plan_now(d, old_graph, new_graph, opts, /*force=*/true).order.empty());
}

// The JSON form of a plan says what its first line says: a fresh plan, the
// rest of an update with what is done and left, or nothing to do.
TEST_F(HostRun, ThePlanSaysWhatARunWouldDo) {
    using common::loads;
    EXPECT_EQ(leaf_updates::plan_now(d, old_graph, new_graph, opts).to_dict()["state"], loads(R"({"kind": "fresh"})"));
    backend.update_steps.push_back(Step{.fail = scripted::fail_with<common::RuntimeError>("boom")});
    const auto first = run();
    ASSERT_TRUE(first.failed());
    const auto mid = leaf_updates::plan_now(d, old_graph, new_graph, opts).to_dict()["state"];
    EXPECT_EQ(mid["kind"], "resume");
    EXPECT_EQ(mid["left"], ordered_json::array({module_tree_path(first.leaves.front().path)}));
    ASSERT_EQ(mid["done"].size(), first.plan.order.size() - 1);
    ASSERT_FALSE(run().failed());
    EXPECT_EQ(leaf_updates::plan_now(d, old_graph, new_graph, opts).to_dict()["state"],
              loads(R"({"kind": "nothing"})"));
}

// An update whose leaves all ran but whose new component still waits for the
// routing agent did not stop: its next run says it finishes it, in words
// that agree with the number of its leaves (none when the new component was
// the only change).
TEST_F(HostRun, AResumeWithNoLeafLeftDoesNotSayItStopped) {
    for (const bool only_unowned : {false, true}) {
        SCOPED_TRACE(only_unowned);
        files::remove_tree(d);
        SetUp();
        if (only_unowned) files::write_atomic(new_graph, files::read_text(old_graph));
        add_unplaceable();
        opts.use_routing_agent = true;
        const auto first = run(places_nothing);
        ASSERT_FALSE(first.failed());
        ASSERT_TRUE(first.incomplete());
        ASSERT_EQ(first.plan.order.empty(), only_unowned);
        const auto again = leaf_updates::plan_now(d, old_graph, new_graph, opts);
        ASSERT_TRUE(again.resumed);
        EXPECT_TRUE(again.order.empty());
        EXPECT_EQ(again.steps.front(),
                  only_unowned ? "Finishing an update that had no leaf to update, the tree repaired by the first run"
                               : "Finishing an update whose " + std::to_string(first.plan.order.size()) +
                                     " leaves are all done, the tree repaired by the first run");
        EXPECT_EQ(again.to_dict()["state"]["left"], ordered_json::array());
    }
}

// A record counts only for the update it was made for: other graphs, or a
// tree changed since (a component placed by hand), plan afresh.
TEST_F(HostRun, ARecordOfAnotherUpdateIsIgnored) {
    backend.update_steps.push_back(Step{.fail = scripted::fail_with<common::RuntimeError>("boom")});
    ASSERT_TRUE(run().failed());
    const auto progress = update_progress::load(d);
    ASSERT_TRUE(progress);
    const auto tree = tree_on_disk();
    const auto resumes = [&](const std::string& old_digest, const ordered_json& on_disk) {
        return update_progress::start_from(d, old_digest, progress->new_digest, on_disk).progress.has_value();
    };
    EXPECT_TRUE(resumes(progress->old_digest, tree));
    EXPECT_FALSE(resumes(progress->new_digest, tree));
    auto edited = tree;
    edited["core"]["children"]["beta"]["components"].push_back("x.py::placed");
    EXPECT_FALSE(resumes(progress->old_digest, edited));
    // A damaged record is no record, nor one whose leaves reach out of the
    // docs folder or run in a mode no update has.
    auto outward = progress->to_dict();
    outward["order"][0] = common::ordered_json::array({"..", "etc"});
    outward["reports"][0]["leaf_path"] = outward["order"][0];
    auto unknown_mode = progress->to_dict();
    unknown_mode["reports"][0]["mode"] = "erase";
    for (const std::string& text : {std::string(R"({"old_digest": 1})"), outward.dump(), unknown_mode.dump()}) {
        files::write_atomic(at(update_progress::PROGRESS_FILENAME), text);
        EXPECT_FALSE(update_progress::load(d)) << text;
    }
    EXPECT_FALSE(run().plan.resumed);
}

// A regeneration that completes without the page is a failed leaf, and a
// failed update neither cross-links nor records the new graph.
TEST_F(HostRun, ARegenerationWithoutAPageFails) {
    files::remove_file(at("core/alpha.md"));
    backend.module_steps.push_back(Step{.no_page = true});
    const auto r = run();
    ASSERT_TRUE(r.failed());
    const auto alpha = std::find_if(r.leaves.begin(), r.leaves.end(),
                                    [](const auto& l) { return l.path == std::vector<std::string>{"core", "alpha"}; });
    ASSERT_NE(alpha, r.leaves.end());
    EXPECT_EQ(alpha->line(), "core/alpha (edit): failed: no page written");
    EXPECT_FALSE(r.crosslink);
    EXPECT_EQ(lorewick::docs_metadata::documented_graph(d), std::nullopt);
}

// A successful update cross-links the folder (no link to the removed page
// is left) and records the new graph beside the layout.
TEST_F(HostRun, ASuccessfulUpdateCrossLinksAndRecordsTheGraph) {
    const auto r = run();
    ASSERT_FALSE(r.failed());
    EXPECT_FALSE(has("gone.md"));
    ASSERT_TRUE(r.crosslink);
    EXPECT_EQ(read("core.md").find("gone.md"), std::string::npos) << read("core.md");
    EXPECT_EQ(read("overview.md").find("gone.md"), std::string::npos) << read("overview.md");
    const auto meta = common::loads(read("metadata.json"));
    EXPECT_EQ(meta["generation_info"]["layout"], "hierarchical");
    EXPECT_EQ(meta["generation_info"]["graph_digest"], lorewick::docs_metadata::graph_digest(new_graph));
    const auto documented = leaf_updates::documented_graph(d, old_graph, new_graph);
    EXPECT_TRUE(documented.at_new());
    EXPECT_FALSE(documented.elsewhere());
}

// A new component that no rule places, without the routing agent: no rerun
// could place it, so the update finishes without it, names it (the plan,
// the record) and records the new graph; the next update has nothing to do.
TEST_F(HostRun, ComponentsNoRulePlacesAreLeftOutWithoutTheRoutingAgent) {
    add_unplaceable();
    const auto r = run();
    ASSERT_FALSE(r.failed());
    EXPECT_FALSE(r.incomplete());
    EXPECT_TRUE(r.succeeded());
    ASSERT_EQ(r.plan.unowned.size(), 1u);
    EXPECT_EQ(r.plan.unowned[0].line(), "tools/x.py::x (tools/x.py)");
    EXPECT_EQ(r.record.unowned, std::vector<std::string>{"tools/x.py::x"});
    EXPECT_EQ(r.record.to_dict()["unowned"], ordered_json::array({"tools/x.py::x"}));
    EXPECT_TRUE(leaf_updates::documented_graph(d, old_graph, new_graph).at_new());
    EXPECT_FALSE(update_progress::load(d));
    EXPECT_TRUE(leaf_updates::plan_now(d, old_graph, new_graph, opts).nothing_to_do);
}

// New components without the routing agent: a test file whose class uses
// nothing but whose methods use the library joins the library's leaf (the
// rules are asked again once the methods are placed); a package's first
// function in its `__init__.py` (its folder's components in two leaves, no
// neighbours) is placed by no rule and left out, named. Either way the
// update finishes in one run, records the new graph, and the next has
// nothing to do.
TEST_F(HostRun, NewComponentsArePlacedOrLeftOutInOneRun) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, ordered_json>> added;
        std::optional<std::vector<std::string>> owner;  // of every added component; none: left out
    };
    const std::vector<Case> cases = {
        {"a test file",
         {{"tests/test_a.py::TestA", host_node("tests/test_a.py", "TestA", {}, "class TestA:\n    pass\n")},
          {"tests/test_a.py::TestA.test_f",
           host_node("tests/test_a.py", "test_f", {"pkg/a.py::f"}, "def test_f(self):\n    assert f()\n")}},
         std::vector<std::string>{"pkg", "alpha"}},
        {"a package's first function",
         {{"pkg/__init__.py::__getattr__",
           host_node("pkg/__init__.py", "__getattr__", {}, "def __getattr__(name):\n    raise AttributeError(name)\n")}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ordered_json old_g{{"pkg/a.py::f", host_node("pkg/a.py", "f")},
                                 {"pkg/b.py::h", host_node("pkg/b.py", "h", {}, "def h():\n    return 2\n")}};
        ordered_json new_g = old_g;
        for (const auto& [id, node] : c.added) new_g[id] = node;
        files::write_atomic(old_graph, old_g.dump());
        files::write_atomic(new_graph, new_g.dump());
        const ordered_json tree{{"pkg",
                                 {{"components", ordered_json::array()},
                                  {"children", {{"alpha", host_leaf({"pkg/a.py::f"})}, {"beta", host_leaf({"pkg/b.py::h"})}}}}}};
        tree_is(tree);
        files::write_atomic(at("metadata.json"), R"({"generation_info": {"layout": "hierarchical"}})");
        put("pkg.md", "# pkg\n");
        put("pkg/alpha.md", "# alpha\n");
        put("pkg/beta.md", "# beta\n");
        const auto r = run();
        ASSERT_FALSE(r.failed()) << r.failed_modules().front();
        EXPECT_TRUE(r.succeeded());
        const auto owners = lorewick::module_tree::owner_map(tree_on_disk());
        std::vector<std::string> left_out;
        for (const auto& [id, node] : c.added) {
            const auto* owner = lorewick::module_tree::find_owner(owners, id);
            EXPECT_EQ(owner ? std::optional<std::vector<std::string>>(*owner) : std::nullopt, c.owner) << id;
            if (!c.owner) left_out.push_back(id);
        }
        std::vector<std::string> named;
        for (const auto& u : r.plan.unowned) named.push_back(u.component_id);
        EXPECT_EQ(named, left_out);
        EXPECT_EQ(r.record.unowned, left_out);
        if (c.owner) {
            EXPECT_NE(std::find(r.plan.order.begin(), r.plan.order.end(), *c.owner), r.plan.order.end());
        } else {
            EXPECT_EQ(tree_on_disk(), tree);
        }
        EXPECT_TRUE(leaf_updates::documented_graph(d, old_graph, new_graph).at_new());
        EXPECT_TRUE(leaf_updates::plan_now(d, old_graph, new_graph, opts).nothing_to_do);
    }
}

// A component that no module tracked, renamed: the ownership closure adopts
// the new one for this update only. Its adopter's page is edited for it,
// once; the saved tree does not list it, it is not named as owned by no
// module, and the update records the new graph.
TEST_F(HostRun, ARenamedUntrackedComponentIsAdoptedForOneUpdate) {
    // The rename is the only change: the adopter's leaf runs for it alone.
    ordered_json old_g = common::loads(files::read_text(old_graph));
    old_g["a.py::k"] = host_node("a.py", "k", {}, "def k():\n    return sum(range(42))\n");
    ordered_json new_g = old_g;
    new_g.erase("a.py::k");
    new_g["a.py::k2"] = host_node("a.py", "k2", {}, "def k2():\n    return sum(range(42))\n");
    files::write_atomic(old_graph, old_g.dump());
    files::write_atomic(new_graph, new_g.dump());
    const auto r = run();
    ASSERT_EQ(r.plan.diff.renamed.size(), 1u);
    ASSERT_FALSE(r.failed());
    EXPECT_TRUE(r.succeeded());
    EXPECT_TRUE(r.plan.unowned.empty());
    EXPECT_TRUE(r.record.unowned.empty());
    const LeafPathT alpha{"core", "alpha"};
    ASSERT_EQ(r.leaves.size(), 1u);
    EXPECT_EQ(r.leaves[0].path, alpha);
    EXPECT_TRUE(r.plan.reports.at(alpha).adopted.contains("a.py::k2"));
    EXPECT_EQ(common::dumps(tree_on_disk()).find("a.py::k2"), std::string::npos) << tree_on_disk().dump();
    EXPECT_TRUE(leaf_updates::documented_graph(d, old_graph, new_graph).at_new());
    EXPECT_TRUE(leaf_updates::plan_now(d, old_graph, new_graph, opts).nothing_to_do);
}

// With the routing agent, a component it did not place waits for it: the
// update says so and does not record the new graph, so the next update
// asks the agent again, and when it places the component, finishes.
TEST_F(HostRun, ComponentsOwnedByNoModuleKeepTheGraphUnrecorded) {
    add_unplaceable();
    opts.use_routing_agent = true;
    const auto r = run(places_nothing);
    ASSERT_FALSE(r.failed());
    EXPECT_TRUE(r.incomplete());
    ASSERT_EQ(r.plan.unowned.size(), 1u);
    EXPECT_EQ(r.plan.unowned[0].line(), "tools/x.py::x (tools/x.py)");
    EXPECT_EQ(lorewick::docs_metadata::documented_graph(d), std::nullopt);

    // Asked again, the routing agent places it: the update runs the leaf
    // that received it and records the graph; no other leaf runs.
    const branchmend::OrphanRouter router = [](const std::vector<std::string>& ids, const branchmend::RoutingContext&) {
        std::vector<branchmend::RoutingDecision> out;
        for (const auto& id : ids) out.emplace_back(id, "mine", LeafPathT{"core", "beta"});
        return out;
    };
    const auto placed = leaf_updates::run_update(backend, config, d, old_graph, new_graph, opts, {}, {}, router);
    EXPECT_FALSE(placed.failed());
    EXPECT_FALSE(placed.incomplete());
    ASSERT_EQ(placed.leaves.size(), 1u);
    EXPECT_EQ(placed.leaves[0].path, (LeafPathT{"core", "beta"}));
    const auto& beta = placed.plan.reports.at(LeafPathT{"core", "beta"});
    EXPECT_NE(std::find(beta.own.begin(), beta.own.end(), "tools/x.py::x"), beta.own.end());
    const auto listed = tree_on_disk()["core"]["children"]["beta"]["components"];
    EXPECT_NE(std::find(listed.begin(), listed.end(), "tools/x.py::x"), listed.end()) << listed.dump();
    EXPECT_TRUE(leaf_updates::documented_graph(d, old_graph, new_graph).at_new());
    EXPECT_FALSE(update_progress::load(d));
}

// The component the routing agent left unplaced, added to a module by hand
// as the output says: the record goes on with that tree; nothing is placed
// twice, and only that module's page is edited again, for that component
// alone, told that no page documents it yet.
TEST_F(HostRun, AComponentPlacedByHandIsDocumentedByItsModuleAlone) {
    add_unplaceable();
    opts.use_routing_agent = true;
    ASSERT_TRUE(run(places_nothing).incomplete());
    auto tree = tree_on_disk();
    tree["core"]["children"]["beta"]["components"].push_back("tools/x.py::x");
    tree_is(tree);
    backend.calls.clear();
    int asked = 0;
    const branchmend::OrphanRouter counting = [&](const std::vector<std::string>& ids,
                                                  const branchmend::RoutingContext& context) {
        ++asked;
        return places_nothing(ids, context);
    };
    const auto again = run(counting);
    EXPECT_TRUE(again.plan.resumed);
    EXPECT_FALSE(again.plan.record_unusable);
    const LeafPathT beta{"core", "beta"};
    ASSERT_EQ(again.leaves.size(), 1u);
    EXPECT_EQ(again.leaves[0].path, beta);
    const auto& report = again.plan.reports.at(beta);
    EXPECT_EQ(report.undocumented, std::vector<std::string>{"tools/x.py::x"});
    EXPECT_EQ(report.own, std::vector<std::string>{"tools/x.py::x"});
    ASSERT_EQ(backend.calls.size(), 1u);
    EXPECT_NE(backend.calls[0].user_prompt.find("No page documents these components of the module yet"),
              std::string::npos)
        << backend.calls[0].user_prompt;
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(again.plan.unowned.empty());
    EXPECT_TRUE(again.succeeded());
    EXPECT_EQ(tree_on_disk(), tree);
    EXPECT_TRUE(leaf_updates::documented_graph(d, old_graph, new_graph).at_new());
    EXPECT_FALSE(update_progress::load(d));
}

// An update that leaves a component owned by no module keeps its id in the
// metadata beside the graph it records. Each remedy its output offers then
// has the component documented by the page of the module that receives it,
// and by no other: the same update again with the routing agent (the docs
// document NEW already), or the component added to a module by hand before
// the same update again or the next one. The folder then lists nothing.
TEST_F(HostRun, EachRemedyForALeftOutComponentHasItsModulePageDocumentIt) {
    struct Case {
        const char* what;
        bool routing_agent;    // else the component is added to core/beta by hand
        bool later_graph;      // the next update, from NEW to a graph where a.py::g changed too
    };
    const LeafPathT alpha{"core", "alpha"}, beta{"core", "beta"};
    const std::string x = "tools/x.py::x";
    for (const Case c : {Case{"the same update with the routing agent", true, false},
                         Case{"placed by hand, the same update", false, false},
                         Case{"placed by hand, the next update", false, true},
                         Case{"the next update with the routing agent", true, true}}) {
        SCOPED_TRACE(c.what);
        // Each case from the fixture's folder as it starts.
        opts = {};
        SetUp();
        add_unplaceable();
        const auto first = run();
        ASSERT_TRUE(first.succeeded());
        const auto meta = common::loads(read("metadata.json"));
        EXPECT_EQ(meta["generation_info"]["unowned"], ordered_json::array({x})) << meta.dump();
        // Nothing to do until a remedy is taken; the plan still names it.
        const auto nothing = leaf_updates::plan_now(d, old_graph, new_graph, opts);
        EXPECT_TRUE(nothing.nothing_to_do);
        EXPECT_NE(nothing.to_text(d).find("1 new component is owned by no module; no page documents it (no rule "),
                  std::string::npos)
            << nothing.to_text(d);

        std::string from = old_graph, to = new_graph;
        if (c.later_graph) {
            ordered_json newer = common::loads(files::read_text(new_graph));
            newer["a.py::g"]["source_code"] = "def g():\n    return 3\n";
            from = new_graph;
            to = paths::join(tmp.path(), "newer.json");
            files::write_atomic(to, newer.dump());
        }
        if (c.routing_agent) {
            opts.use_routing_agent = true;
        } else {
            auto tree = tree_on_disk();
            tree["core"]["children"]["beta"]["components"].push_back(x);
            tree_is(tree);
        }
        const lorewick::graph::GraphFile from_file(from), to_file(to);
        const auto plan = leaf_updates::plan_now(d, from_file, to_file, opts);
        ASSERT_FALSE(plan.nothing_to_do);
        EXPECT_EQ(plan.placing, !c.later_graph);
        if (plan.placing) {
            EXPECT_TRUE(plan.steps.front().starts_with("The docs already document ")) << plan.steps.front();
            EXPECT_NE(plan.steps.front().find("only the 1 component the last update left owned by no module"),
                      std::string::npos)
                << plan.steps.front();
        }
        // A plan asks no agent: the routing agent's component is still to place.
        if (!c.routing_agent) {
            EXPECT_NE(std::find(plan.order.begin(), plan.order.end(), beta), plan.order.end());
            EXPECT_NE(plan.to_text(d).find("undocumented 1"), std::string::npos) << plan.to_text(d);
        }

        backend.calls.clear();
        const branchmend::OrphanRouter to_beta = [&](const std::vector<std::string>& ids,
                                                     const branchmend::RoutingContext&) {
            EXPECT_EQ(ids, std::vector<std::string>{x});
            std::vector<branchmend::RoutingDecision> out;
            for (const auto& id : ids) out.emplace_back(id, "mine", beta);
            return out;
        };
        const auto& start = leaf_updates::update_from(d, from_file, to_file, opts, false);
        const auto placed =
            leaf_updates::run_update(backend, config, d, start, to_file, opts, {}, {}, to_beta);
        ASSERT_FALSE(placed.failed());
        EXPECT_TRUE(placed.succeeded());
        std::vector<LeafPathT> ran;
        for (const auto& leaf : placed.leaves) ran.push_back(leaf.path);
        const std::vector<LeafPathT> expected =
            c.later_graph ? std::vector<LeafPathT>{alpha, beta} : std::vector<LeafPathT>{beta};
        EXPECT_EQ(ran, expected);
        EXPECT_EQ(placed.plan.reports.at(beta).undocumented, std::vector<std::string>{x});
        const auto beta_call =
            std::find_if(backend.calls.begin(), backend.calls.end(),
                         [](const scripted::Call& call) { return call.current_module_name == "beta"; });
        ASSERT_NE(beta_call, backend.calls.end());
        EXPECT_NE(beta_call->user_prompt.find("No page documents these components of the module yet"),
                  std::string::npos)
            << beta_call->user_prompt;
        EXPECT_NE(beta_call->user_prompt.find("`" + x + "`"), std::string::npos);
        const auto listed = tree_on_disk()["core"]["children"]["beta"]["components"];
        EXPECT_NE(std::find(listed.begin(), listed.end(), x), listed.end()) << listed.dump();
        EXPECT_TRUE(placed.plan.unowned.empty());
        const auto after = common::loads(read("metadata.json"));
        EXPECT_FALSE(after["generation_info"].contains("unowned")) << after.dump();
        EXPECT_EQ(after["generation_info"]["graph_digest"], lorewick::docs_metadata::graph_digest(to));
        EXPECT_TRUE(leaf_updates::plan_now(d, from, to, opts).nothing_to_do);
        EXPECT_FALSE(update_progress::load(d));
    }
}

// The routing agent that again places nothing: the docs keep documenting
// NEW and keep the list, and the run says that no page documents the
// component; without the agent and with nothing placed by hand the docs
// have nothing to do.
TEST_F(HostRun, ALeftOutComponentTheRoutingAgentDoesNotPlaceStaysListed) {
    add_unplaceable();
    ASSERT_TRUE(run().succeeded());
    const std::string before = read("metadata.json");
    opts.use_routing_agent = true;
    const lorewick::graph::GraphFile old_file(old_graph), new_file(new_graph);
    const auto& start = leaf_updates::update_from(d, old_file, new_file, opts, false);
    EXPECT_EQ(start.path(), new_graph);
    backend.calls.clear();
    const auto r = leaf_updates::run_update(backend, config, d, start, new_file, opts, {}, {}, places_nothing);
    EXPECT_TRUE(r.plan.placing);
    EXPECT_TRUE(r.incomplete());
    EXPECT_TRUE(r.leaves.empty());
    EXPECT_TRUE(backend.calls.empty());
    ASSERT_EQ(r.plan.unowned.size(), 1u);
    EXPECT_EQ(read("metadata.json"), before);
    // Asked again, it places the component, and that one page is edited.
    const branchmend::OrphanRouter to_beta = [](const std::vector<std::string>& ids,
                                                const branchmend::RoutingContext&) {
        std::vector<branchmend::RoutingDecision> out;
        for (const auto& id : ids) out.emplace_back(id, "mine", LeafPathT{"core", "beta"});
        return out;
    };
    const auto again = leaf_updates::run_update(backend, config, d, start, new_file, opts, {}, {}, to_beta);
    EXPECT_TRUE(again.succeeded());
    ASSERT_EQ(again.leaves.size(), 1u);
    EXPECT_EQ(again.leaves[0].path, (LeafPathT{"core", "beta"}));
    EXPECT_FALSE(common::loads(read("metadata.json"))["generation_info"].contains("unowned"));
}

// A component the last update left out whose file the next update moves
// (the diff pairs its two ids as a rename) goes on under its new id: no
// rule places it, so that update names it, drops nothing and lists it
// under the new id; the routing agent, asked by the same update again, then
// has it documented on the page of the module that receives it alone.
TEST_F(HostRun, ALeftOutComponentWhoseFileMovesStaysListedUnderItsNewId) {
    add_unplaceable();
    ASSERT_TRUE(run().succeeded());
    const std::string x = "tools/x.py::x", moved = "src/tools/x.py::x";
    ordered_json newer = common::loads(files::read_text(new_graph));
    ordered_json node = newer[x];
    node["relative_path"] = "src/tools/x.py";
    newer.erase(x);
    newer[moved] = node;
    const std::string newer_graph = paths::join(tmp.path(), "newer.json");
    files::write_atomic(newer_graph, newer.dump());
    const lorewick::graph::GraphFile from(new_graph), to(newer_graph);

    const auto plan = leaf_updates::plan_now(d, from, to, opts);
    ASSERT_EQ(plan.diff.renamed.size(), 1u);
    EXPECT_EQ(plan.left_out_dropped, 0u);
    ASSERT_EQ(plan.unowned.size(), 1u);
    EXPECT_EQ(plan.unowned[0].line(), moved + " (src/tools/x.py)");
    const std::string text = plan.to_text(d);
    EXPECT_NE(text.find("1 new component is owned by no module; no page documents it (no rule places it"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n  " + moved + " (src/tools/x.py)\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("dropped"), std::string::npos) << text;

    const auto moving = leaf_updates::run_update(backend, config, d, from, to, opts);
    EXPECT_TRUE(moving.succeeded());
    EXPECT_EQ(moving.plan.left_out_dropped, 0u);
    EXPECT_EQ(moving.record.unowned, std::vector<std::string>{moved});
    const auto meta = common::loads(read("metadata.json"));
    EXPECT_EQ(meta["generation_info"]["unowned"], ordered_json::array({moved})) << meta.dump();
    EXPECT_EQ(meta["generation_info"]["graph_digest"], lorewick::docs_metadata::graph_digest(newer_graph));

    // The routing remedy: the docs document the newer graph already, and
    // the agent is asked about the component under its new id.
    opts.use_routing_agent = true;
    const auto& start = leaf_updates::update_from(d, from, to, opts, false);
    EXPECT_EQ(start.path(), newer_graph);
    backend.calls.clear();
    const LeafPathT beta{"core", "beta"};
    const branchmend::OrphanRouter to_beta = [&](const std::vector<std::string>& ids,
                                                 const branchmend::RoutingContext&) {
        EXPECT_EQ(ids, std::vector<std::string>{moved});
        std::vector<branchmend::RoutingDecision> out;
        for (const auto& id : ids) out.emplace_back(id, "mine", beta);
        return out;
    };
    const auto placed = leaf_updates::run_update(backend, config, d, start, to, opts, {}, {}, to_beta);
    EXPECT_TRUE(placed.succeeded());
    ASSERT_EQ(placed.leaves.size(), 1u);
    EXPECT_EQ(placed.leaves[0].path, beta);
    EXPECT_EQ(placed.plan.reports.at(beta).undocumented, std::vector<std::string>{moved});
    ASSERT_EQ(backend.calls.size(), 1u);
    EXPECT_NE(backend.calls[0].user_prompt.find("`" + moved + "`"), std::string::npos);
    EXPECT_FALSE(common::loads(read("metadata.json"))["generation_info"].contains("unowned"));
}

// The list read against the tree too: of `[an id a module holds, x, x]`
// the plan counts x once, and says how many of the components it documents
// a module holds now, so its count agrees with the one component it names
// as owned by no module; the held one is its module's to document.
TEST_F(HostRun, TheLeftOutCountSaysHowManyAModuleHoldsNow) {
    add_unplaceable();
    ASSERT_TRUE(run().succeeded());
    const std::string x = "tools/x.py::x";
    auto meta = common::loads(read("metadata.json"));
    meta["generation_info"]["unowned"] = ordered_json::array({"a.py::g", x, x});
    files::write_atomic(at("metadata.json"), meta.dump());
    opts.use_routing_agent = true;
    const auto plan = leaf_updates::plan_now(d, old_graph, new_graph, opts);
    ASSERT_TRUE(plan.placing);
    EXPECT_TRUE(plan.steps.front().ends_with(
        ": the update documents only the 2 components the last update left owned by no module (1 of them is in a "
        "module now)"))
        << plan.steps.front();
    ASSERT_EQ(plan.unowned.size(), 1u);
    EXPECT_EQ(plan.unowned[0].component_id, x);
    EXPECT_EQ(plan.unowned_lines().front().substr(0, 40), "1 new component is owned by no module; n");
    EXPECT_EQ(plan.left_out_dropped, 0u);
    EXPECT_EQ(plan.reports.at(LeafPathT{"core", "alpha"}).undocumented, std::vector<std::string>{"a.py::g"});
}

// The list in the metadata: a folder written before it was kept reads as
// listing nothing; a list that is not one of ids is refused, naming the
// file, before any agent runs, and the folder is left as it was.
TEST_F(HostRun, TheMetadataListOfLeftOutComponentsIsReadStrictly) {
    EXPECT_TRUE(lorewick::updater::docs_facts::DocsFacts(d).left_unowned().empty());
    for (const std::string bad : {R"("tools/x.py::x")", R"([1])", R"([""])", R"({"a": 1})"}) {
        SCOPED_TRACE(bad);
        const std::string meta = R"({"generation_info": {"layout": "hierarchical", "unowned": )" + bad + "}}";
        files::write_atomic(at("metadata.json"), meta);
        try {
            run();
            ADD_FAILURE() << "the run went on";
        } catch (const common::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("metadata.json: generation_info.unowned is not a list"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(backend.calls.empty());
        EXPECT_EQ(read("metadata.json"), meta);
    }
    // A graph recorded with nothing left out (as `generate` records one)
    // drops the list and keeps every other member.
    files::write_atomic(at("metadata.json"),
                        R"({"generation_info": {"layout": "hierarchical", "unowned": ["x.py::x"], "by": "me"}})");
    lorewick::docs_metadata::record_generation(d, "hierarchical", std::string(40, 'a'));
    EXPECT_EQ(common::loads(read("metadata.json")),
              common::loads(R"({"generation_info": {"layout": "hierarchical", "by": "me", "graph_digest": ")" +
                            std::string(40, 'a') + "\"}}"));
}

// A record that cannot be used is set aside before anything else: when that
// fails, the run ends at once, naming where the record was to go, and
// neither an agent nor the routing agent has run.
TEST_F(HostRun, ARecordThatCannotBeSetAsideEndsTheRunAtOnce) {
    backend.update_steps.push_back(Step{.fail = scripted::fail_with<common::RuntimeError>("boom")});
    ASSERT_TRUE(run().failed());
    auto edited = tree_on_disk();
    edited["core"]["children"]["beta"]["components"].push_back("a.py::g");
    tree_is(edited);
    const std::string record = read(update_progress::PROGRESS_FILENAME);
    folder(update_progress::UNUSABLE_FILENAME);
    backend.calls.clear();
    opts.use_routing_agent = true;
    add_unplaceable();
    int asked = 0;
    const branchmend::OrphanRouter counting = [&](const std::vector<std::string>&, const branchmend::RoutingContext&) {
        ++asked;
        return std::vector<branchmend::RoutingDecision>{};
    };
    try {
        run(counting);
        ADD_FAILURE() << "the run went on";
    } catch (const common::OSError& e) {
        EXPECT_NE(std::string(e.what()).find(at(update_progress::UNUSABLE_FILENAME) + ":"), std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(backend.calls.empty());
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(read(update_progress::PROGRESS_FILENAME), record);
    EXPECT_EQ(tree_on_disk(), edited);
}

// Each leaf's agent may write its related pages: the ancestors (the
// overview included) and the pages tied to its changed components.
TEST_F(HostRun, LeavesGetTheirRelatedPages) {
    const auto r = run();
    ASSERT_FALSE(r.failed());
    using V = std::vector<std::string>;
    EXPECT_EQ(*r.record.write_sets.find("alpha"), (V{"alpha", "beta", "core", "overview"}));
    EXPECT_EQ(*r.record.write_sets.find("gone"), (V{"gone", "overview"}));
    const auto alpha = std::find_if(backend.calls.begin(), backend.calls.end(),
                                    [](const scripted::Call& c) { return c.current_module_name == "alpha"; });
    ASSERT_NE(alpha, backend.calls.end());
    EXPECT_NE(alpha->user_prompt.find("`beta` at `core/beta.md` (roles: uses-changed)"), std::string::npos)
        << alpha->user_prompt;
    EXPECT_NE(alpha->user_prompt.find("`core` at `core.md` (roles: ancestor)"), std::string::npos);
    ASSERT_TRUE(alpha->allowed_write_paths);
    EXPECT_TRUE(alpha->allowed_write_paths->contains(paths::abspath(at("core/beta.md"))));
    // The deleted leaf's parent (the overview) goes to the agent in mode
    // "delete".
    const auto gone = std::find_if(backend.calls.begin(), backend.calls.end(),
                                   [](const scripted::Call& c) { return c.current_module_name == "gone"; });
    ASSERT_NE(gone, backend.calls.end());
    EXPECT_NE(gone->user_prompt.find("(mode: delete)"), std::string::npos);
    EXPECT_TRUE(gone->allowed_write_paths->contains(paths::abspath(at("overview.md"))));
}

// Without related pages for the agent, the legacy invalidation removes the
// ancestor pages of a deleted leaf; the update writes them anew.
TEST_F(HostRun, InvalidatedAncestorsAreWrittenAnew) {
    opts.agent_patches_related = false;
    const auto r = run();
    ASSERT_FALSE(r.failed()) << (r.regenerated.empty() ? "" : r.regenerated.front().line());
    ASSERT_EQ(r.regenerated.size(), 1u);
    EXPECT_EQ(r.regenerated[0].line(),
              "overview (regenerate): ok; create overview: ancestor page written anew after invalidation");
    const auto overview = std::find_if(backend.calls.begin(), backend.calls.end(),
                                       [](const scripted::Call& c) { return c.kind == "module"; });
    ASSERT_NE(overview, backend.calls.end());
    // Named after the repository, as `generate` names the overview's run.
    EXPECT_EQ(overview->module_name, common::paths::basename(config.repo_path));
    EXPECT_TRUE(overview->module_path.empty());
    EXPECT_TRUE(has("overview.md"));
    EXPECT_EQ(std::count(r.record.pages_removed.begin(), r.record.pages_removed.end(), "overview"), 1);
}

// A module run that leaves no page after the invalidation fails the leaf
// whose run removed it.
TEST_F(HostRun, AnAncestorNotWrittenAnewFailsTheLeaf) {
    opts.agent_patches_related = false;
    backend.module_steps.push_back(Step{.no_page = true});
    const auto r = run();
    ASSERT_TRUE(r.failed());
    const auto gone = std::find_if(r.leaves.begin(), r.leaves.end(),
                                   [](const auto& l) { return l.path == std::vector<std::string>{"gone"}; });
    ASSERT_NE(gone, r.leaves.end());
    EXPECT_EQ(gone->line(), "gone (delete): failed: overview: no page written");
}

// A page that names a removed component is reported and handed to its
// leaf's agent with what became of the reference.
TEST_F(HostRun, APageNamingARemovedComponentIsEdited) {
    put("core/beta.md", "# beta\n\nBeta calls `c.py::k` when it needs k.\n");
    const auto r = run();
    ASSERT_FALSE(r.failed());
    const auto* beta = r.plan.reports.find({"core", "beta"});
    ASSERT_TRUE(beta);
    EXPECT_EQ(beta->refch, std::vector<std::string>{"c.py::k"});
    const auto call = std::find_if(backend.calls.begin(), backend.calls.end(),
                                   [](const scripted::Call& c) { return c.current_module_name == "beta"; });
    ASSERT_NE(call, backend.calls.end());
    EXPECT_NE(call->user_prompt.find("## Stale references on the page"), std::string::npos);
    EXPECT_NE(call->user_prompt.find("- `c.py::k`: removed\n"), std::string::npos) << call->user_prompt;
}

// Above a fall-back threshold every module page is written anew, children
// first and the overview last; the page whose run fails keeps its old text,
// the removed module's page goes, and a page of no module is not touched.
// The pass still links every page: none points at the removed one, and the
// new graph is not recorded.
TEST_F(HostRun, AFullRebuildWritesEveryPageAndLosesNone) {
    opts.fallback_r_tree = 0.1;  // one deleted leaf of three
    put("guide.md", "# A guide\n");
    const std::string old_core = read("core.md");
    // Runs: core/alpha, core/beta, core, overview.
    backend.module_steps.push_back(Step{});
    backend.module_steps.push_back(Step{});
    backend.module_steps.push_back(Step{.fail = scripted::fail_with<common::RuntimeError>("overloaded")});
    bool told = false;
    const auto r = leaf_updates::run_update(backend, config, d, old_graph, new_graph, opts, {},
                                            [&](const update_plan::UpdatePlan& plan) { told = plan.full_rebuild; });
    EXPECT_TRUE(told);
    std::vector<std::string> lines;
    for (const auto& leaf : r.leaves) lines.push_back(leaf.line());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "core/alpha (rebuild): ok; create alpha: full rebuild",
                         "core/beta (rebuild): ok; create beta: full rebuild",
                         "core (rebuild): failed: RuntimeError: overloaded",
                         "overview (rebuild): ok; create overview: full rebuild",
                     }));
    EXPECT_TRUE(read("core/alpha.md").starts_with("# alpha\n\nWhat the module does.\n"));
    EXPECT_NE(old_core.find("[gone](gone.md)"), std::string::npos);
    EXPECT_EQ(read("core.md").find("gone.md"), std::string::npos);
    EXPECT_TRUE(read("core.md").starts_with("# core\n\nAlpha is in [alpha](core/alpha.md)"));
    EXPECT_FALSE(has("gone.md"));
    EXPECT_EQ(read("guide.md"), "# A guide\n");
    EXPECT_EQ(test_support::dangling_links(d), std::vector<std::string>{});
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(r.failed_modules(), std::vector<std::string>{"core"});
    ASSERT_TRUE(r.crosslink);
    EXPECT_GE(r.crosslink->links_removed, 1);
    EXPECT_FALSE(r.succeeded());
    EXPECT_FALSE(lorewick::docs_metadata::documented_graph(d).has_value() &&
                 *lorewick::docs_metadata::documented_graph(d) == lorewick::docs_metadata::graph_digest(new_graph));
}

// A page the closing cross-linking pass cannot write may keep a link to a
// page the update removed: the pass says which and why, and the docs are
// not recorded as documenting the new graph.
TEST_F(HostRun, APageTheLastPassCannotWriteKeepsTheNewGraphUnrecorded) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"not UTF-8",
         [this] { put("notes.md", "# notes\n\nSee [gone](gone.md) \xff.\n"); },
         "not valid UTF-8"},
        {"outside the docs",
         [this] {
             const std::string outside = paths::join(tmp.path(), "outside.md");
             files::write_atomic(outside, "# notes\n\nSee [gone](gone.md).\n");
             ASSERT_EQ(::symlink(outside.c_str(), at("notes.md").c_str()), 0);
         },
         "outside the docs directory"},
    };
    const std::string metadata = read("metadata.json");
    const std::string tree = read("module_tree.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        files::write_atomic(at("metadata.json"), metadata);
        tree_is(common::loads(tree));
        put("gone.md", "# gone\n");
        if (::unlink(at("notes.md").c_str()) != 0) {
            ASSERT_EQ(errno, ENOENT);
        }
        c.setup();
        const auto r = run();
        ASSERT_FALSE(r.failed());
        ASSERT_TRUE(r.crosslink);
        EXPECT_FALSE(r.crosslink->complete());
        ASSERT_EQ(r.crosslink->warnings.size(), 1u);
        EXPECT_EQ(r.crosslink->warnings[0].page, "notes.md");
        EXPECT_NE(r.crosslink->warnings[0].reason.find(c.reason), std::string::npos) << r.crosslink->warnings[0].reason;
        EXPECT_FALSE(r.succeeded());
        EXPECT_NE(lorewick::docs_metadata::documented_graph(d).value_or(""),
                  lorewick::docs_metadata::graph_digest(new_graph));
    }
}

// The pages of a removed module and of its sub-modules go, and so does the
// folder that held the sub-modules' pages.
TEST_F(HostRun, AFullRebuildRemovesTheFoldersItsRemovalsEmptied) {
    opts.fallback_r_tree = 0.1;
    tree_is(ordered_json{{"core", common::loads(read("module_tree.json"))["core"]},
                         {"gone", {{"components", ordered_json::array()}, {"children", {{"sub", host_leaf({"c.py::k"})}}}}}});
    put("gone/sub.md", "# sub\n");
    const auto r = run();
    ASSERT_FALSE(r.failed()) << r.failed_modules().front();
    EXPECT_FALSE(has("gone.md"));
    EXPECT_FALSE(has("gone/sub.md"));
    EXPECT_FALSE(files::exists(at("gone")));
    EXPECT_TRUE(has("core/alpha.md"));
}

// A rebuild in which a module run failed keeps a record of the modules it
// wrote: the next run writes only the failed module's page, then records the
// new graph; a plan in between says what is left.
TEST_F(HostRun, ARetryAfterAFailedRebuildRunsOnlyTheFailedModule) {
    opts.fallback_r_tree = 0.1;
    // Runs: core/alpha, core/beta, core, overview.
    backend.module_steps.push_back(Step{});
    backend.module_steps.push_back(Step{});
    backend.module_steps.push_back(Step{.fail = scripted::fail_with<common::RuntimeError>("overloaded")});
    const auto first = run();
    ASSERT_EQ(first.failed_modules(), std::vector<std::string>{"core"});
    const std::string alpha = read("core/alpha.md");
    const auto plan = leaf_updates::plan_now(d, old_graph, new_graph, opts);
    EXPECT_TRUE(plan.resumed);
    EXPECT_TRUE(plan.full_rebuild);
    EXPECT_EQ(plan.order, std::vector<LeafPathT>{{"core"}});
    EXPECT_EQ(plan.steps.front(), "Resuming a full rebuild: 3 of 4 module pages written, the tree repaired by the "
                                  "first run");

    backend.calls.clear();
    const auto retry = run();
    EXPECT_FALSE(retry.failed());
    std::vector<std::string> lines;
    for (const auto& leaf : retry.leaves) lines.push_back(leaf.line());
    EXPECT_EQ(lines, std::vector<std::string>{"core (rebuild): ok; create core: full rebuild"});
    const auto module_runs = std::count_if(backend.calls.begin(), backend.calls.end(),
                                           [](const scripted::Call& c) { return c.kind == "module"; });
    EXPECT_EQ(module_runs, 1);
    EXPECT_EQ(read("core/alpha.md"), alpha);
    EXPECT_FALSE(has("gone.md"));
    EXPECT_TRUE(retry.succeeded());
    EXPECT_TRUE(leaf_updates::documented_graph(d, old_graph, new_graph).at_new());
    EXPECT_FALSE(update_progress::load(d));
}

// A record that cannot be used is set aside with a line, and the update
// plans afresh from the tree as it stood before the stopped run: the
// module the change deleted (which the stopped run took out of the tree)
// is still reported and its page removed. A component placed by hand in
// the tree since stays placed.
TEST_F(HostRun, AnUnusableRecordIsSetAsideAndTheChangeIsPlannedFromTheTreeBefore) {
    backend.update_steps.push_back(Step{.fail = scripted::cancel()});
    ASSERT_TRUE(run().interrupted);
    ASSERT_TRUE(has("gone.md"));
    ASSERT_FALSE(tree_on_disk().contains("gone"));
    const std::string record = read(update_progress::PROGRESS_FILENAME);
    auto twice = common::loads(record);
    twice["order"].push_back(twice["order"][0]);
    auto elsewhere = common::loads(record);
    elsewhere["order"][0] = ordered_json::array({"core", "nowhere"});
    elsewhere["reports"][0]["leaf_path"] = elsewhere["order"][0];
    auto all_done = common::loads(record);
    all_done["done"] = all_done["order"];
    all_done["done"].push_back(all_done["order"][0]);
    auto ghost = common::loads(record);
    ghost["unowned"] = ordered_json::array({ordered_json{{"component_id", "ghost.py::g"}, {"file", "ghost.py"}}});
    auto owned = common::loads(record);
    owned["unowned"] = ordered_json::array({ordered_json{{"component_id", "a.py::f"}, {"file", "a.py"}}});
    struct Case {
        const char* what;
        std::function<void()> tamper;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"tree edited by hand",
         [&] {
             auto edited = tree_on_disk();
             edited["core"]["children"]["beta"]["components"].push_back("a.py::g");
             edited["core"]["children"]["alpha"]["components"] = ordered_json::array({"a.py::f"});
             tree_is(edited);
         },
         "the module tree was changed since"},
        {"a leaf listed twice", [&] { files::write_atomic(at(update_progress::PROGRESS_FILENAME), twice.dump()); },
         "is listed twice"},
        {"a leaf that is no module", [&] { files::write_atomic(at(update_progress::PROGRESS_FILENAME), elsewhere.dump()); },
         "is no module of the tree"},
        {"a leaf done twice", [&] { files::write_atomic(at(update_progress::PROGRESS_FILENAME), all_done.dump()); },
         "done twice"},
        {"unowned: an id of no graph", [&] { files::write_atomic(at(update_progress::PROGRESS_FILENAME), ghost.dump()); },
         "ghost.py::g, which is no component of the new graph"},
        {"unowned: an id its tree owns", [&] { files::write_atomic(at(update_progress::PROGRESS_FILENAME), owned.dump()); },
         "a.py::f, which its tree owns"},
    };
    const std::string repaired = read("module_tree.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        files::write_atomic(at(update_progress::PROGRESS_FILENAME), record);
        files::write_atomic(at("module_tree.json"), repaired);
        put("gone.md", "# gone\n");
        files::write_atomic(at("metadata.json"), R"({"generation_info": {"layout": "hierarchical"}})");
        c.tamper();
        const auto plan = leaf_updates::plan_now(d, old_graph, new_graph, opts);
        EXPECT_FALSE(plan.resumed);
        EXPECT_TRUE(plan.record_unusable);
        EXPECT_NE(plan.steps.front().find(c.reason), std::string::npos) << plan.steps.front();
        EXPECT_NE(std::find(plan.order.begin(), plan.order.end(), LeafPathT{"gone"}), plan.order.end());
        const auto r = run();
        ASSERT_FALSE(r.failed()) << r.failed_modules().front();
        EXPECT_TRUE(r.plan.steps.front().starts_with("The update record update_progress.json cannot be used (")) << r.plan.steps.front();
        const auto gone = std::find_if(r.leaves.begin(), r.leaves.end(),
                                       [](const auto& l) { return l.path == LeafPathT{"gone"}; });
        ASSERT_NE(gone, r.leaves.end());
        EXPECT_EQ(gone->mode, leaf_mode::Mode::remove);
        EXPECT_FALSE(has("gone.md"));
        EXPECT_EQ(read("overview.md").find("gone.md"), std::string::npos);
        EXPECT_TRUE(has(update_progress::UNUSABLE_FILENAME));
        EXPECT_FALSE(update_progress::load(d));
        EXPECT_TRUE(leaf_updates::documented_graph(d, old_graph, new_graph).at_new());
    }
}

// After an unusable record, what the tree on disk placed that the fresh plan
// leaves unowned (a component added by hand) stays where it was placed.
TEST(KeepPlacements, UnownedComponentsKeepTheirPlaceOnDisk) {
    const auto repaired = common::loads(R"({"core": {"components": ["a.py::f"], "children": {}}})");
    const auto on_disk = common::loads(R"({"core": {"components": ["a.py::f", "t.py::x", "gone.py::g"],
        "children": {}}, "hand": {"components": ["h.py::h"], "children": {}}})");
    lorewick::graph::ComponentGraph graph;
    for (const char* id : {"a.py::f", "t.py::x", "h.py::h"}) graph[id] = lorewick::graph::Node{};
    auto tree = repaired;
    EXPECT_EQ(update_progress::keep_placements(tree, on_disk, graph), 1u);
    EXPECT_EQ(tree, common::loads(R"({"core": {"components": ["a.py::f", "t.py::x"], "children": {}}})"));
}

// A rebuild cut short puts every old page and the old tree back.
TEST_F(HostRun, AnInterruptedRebuildPutsEveryPageBack) {
    opts.fallback_r_leaf = 0;
    const std::string tree_before = read("module_tree.json");
    backend.module_steps.push_back(Step{});
    backend.module_steps.push_back(Step{.fail = scripted::cancel()});
    const auto result = run();
    EXPECT_TRUE(result.interrupted);
    EXPECT_EQ(read("module_tree.json"), tree_before);
    EXPECT_EQ(read("core/alpha.md"), "# alpha\n");
    EXPECT_EQ(read("gone.md"), "# gone\n");
    EXPECT_EQ(read("overview.md").find("# Overview"), 0u);
}

}  // namespace

namespace {

// A budget below what the prompts need whatever is cut is refused before
// any model call (the routing agent's included), naming the smallest budget
// that fits, and the docs stay as they were; at the budget named the update
// runs, each edit prompt within it.
TEST_F(HostRun, ABudgetBelowWhatThePromptsNeedIsRefusedBeforeAnyModelCall) {
    add_unplaceable();
    opts.use_routing_agent = true;
    int routed = 0;
    const auto router = [&](const std::vector<std::string>& ids, const branchmend::RoutingContext& context) {
        ++routed;
        return places_nothing(ids, context);
    };
    const std::string tree_before = read("module_tree.json");
    std::size_t budget = 300;
    for (int refusals = 0;; ++refusals) {
        ASSERT_LT(refusals, 3) << "the budget named is not one that fits";
        config.prompt_budget_tokens = static_cast<int>(budget);
        try {
            run(router);
            break;
        } catch (const prompt_floor::BudgetTooSmall& e) {
            const std::string message = e.what();
            SCOPED_TRACE(message);
            if (refusals == 0) {
                EXPECT_TRUE(backend.calls.empty());
                EXPECT_EQ(routed, 0);
            }
            EXPECT_EQ(read("module_tree.json"), tree_before);
            EXPECT_FALSE(files::exists(at(update_progress::PROGRESS_FILENAME)));
            const std::string lead = "the smallest budget that fits is ";
            const auto at_number = message.find(lead);
            ASSERT_NE(at_number, std::string::npos);
            const std::size_t named = std::stoul(message.substr(at_number + lead.size()));
            ASSERT_GT(named, budget);
            budget = named;
        }
    }
    EXPECT_GT(budget, 300u);
    ASSERT_FALSE(backend.calls.empty());
    for (const auto& call : backend.calls)
        if (call.kind == "update") {
            EXPECT_LE(call.system_prompt.size() + call.user_prompt.size(), budget * 4);
        }
}

}  // namespace

namespace {

// The budget a refusal names fits every prompt of the run, the plan's own
// included: the routing agent's, and the request to split a leaf grown by
// eighty components with long names, which no cut makes fewer. One
// refusal, before any model call, names it, on either road. The plan of
// the update refuses the same budget in the same words, and is made at the
// budget named.
TEST_F(HostRun, OneRefusalNamesABudgetAtWhichEveryPromptOfTheRunFits) {
    for (const bool full_rebuild : {false, true}) {
        SCOPED_TRACE(full_rebuild ? "full rebuild" : "incremental");
        // The folder as the fixture makes it, each road from the start.
        files::remove_tree(d);
        SetUp();
        add_unplaceable();
        ordered_json new_g = common::loads(files::read_text(new_graph));
        for (int i = 0; i < 80; ++i) {
            const std::string name = "handle_incoming_request_of_a_kind_that_the_service_learned_about_when_it_"
                                     "last_read_its_settings_from_the_shared_configuration_store_" +
                                     std::to_string(i);
            new_g["a.py::" + name] = host_node("a.py", name);
        }
        files::write_atomic(new_graph, new_g.dump());
        opts.use_routing_agent = true;
        if (full_rebuild) opts.fallback_r_leaf = 0;
        std::vector<std::string> asked;
        // The routing agent places the new component before the leaf is
        // split: the tree the split's prompt shows has grown by it.
        const lorewick::updater::Complete complete = [&](const std::string& prompt) -> std::optional<std::string> {
            asked.push_back(prompt);
            if (prompt.starts_with("You place new components"))
                return "```json\n{\"placements\": {\"tools/x.py::x\": \"core/beta\"}}\n```";
            return std::nullopt;
        };
        std::size_t budget = 300;
        int refusals = 0;
        for (;; ++refusals) {
            ASSERT_LT(refusals, 2) << "the budget named is not one that fits";
            config.prompt_budget_tokens = static_cast<int>(budget);
            if (refusals > 0) {
                EXPECT_NO_THROW(leaf_updates::plan_now(d, old_graph, new_graph, opts, false, budget));
            }
            try {
                leaf_updates::run_update(backend, config, d, old_graph, new_graph, opts, {}, {},
                                         routing_agent::make_router(complete, budget), complete);
                break;
            } catch (const prompt_floor::BudgetTooSmall& e) {
                const std::string message = e.what();
                SCOPED_TRACE(message);
                EXPECT_TRUE(asked.empty());
                EXPECT_TRUE(backend.calls.empty());
                try {
                    leaf_updates::plan_now(d, old_graph, new_graph, opts, false, budget);
                    ADD_FAILURE() << "the plan took a budget the run refused";
                } catch (const prompt_floor::BudgetTooSmall& refused) {
                    EXPECT_EQ(refused.what(), message);
                }
                const std::string lead = "the smallest budget that fits is ";
                const auto at_number = message.find(lead);
                ASSERT_NE(at_number, std::string::npos);
                budget = std::stoul(message.substr(at_number + lead.size()));
            }
        }
        EXPECT_EQ(refusals, 1);
        const auto asked_with = [&](const std::string& opening) {
            return std::count_if(asked.begin(), asked.end(),
                                 [&](const std::string& p) { return p.starts_with(opening); });
        };
        EXPECT_GE(asked_with("You place new components"), 1);
        EXPECT_EQ(asked_with("Group the components below into modules"), 1);
        for (const auto& prompt : asked) {
            EXPECT_LE(prompt.size(), budget * 4) << prompt.substr(0, 60);
        }
        for (const auto& call : backend.calls)
            if (call.kind == "update") {
                EXPECT_LE(call.system_prompt.size() + call.user_prompt.size(), budget * 4);
            }
        backend.calls.clear();
    }
}

// With the routing agent, a plan says its share whatever it has to place:
// docs that document the new graph already have nothing to place, and the
// share lists none, at the budget the plan is made at. Its text says no
// more than without the agent.
TEST_F(HostRun, APlanWithNothingToPlaceSaysAShareOfNone) {
    ASSERT_TRUE(run().succeeded());
    const auto without = leaf_updates::plan_now(d, old_graph, new_graph, opts);
    opts.use_routing_agent = true;
    const auto plan = leaf_updates::plan_now(d, old_graph, new_graph, opts, false, 5000);
    ASSERT_TRUE(plan.nothing_to_do);
    EXPECT_EQ(common::dumps(plan.to_dict()["routing_share"]),
              R"({"budget_tokens": 5000, "asked": [], "placed_beside": [], "left_for_later": []})");
    EXPECT_EQ(plan.to_text(d), without.to_text(d));
}

// A leaf split by the answer gains the leaves it names, and the tree every
// later prompt shows grows by them: a module's prompt (core/beta's eighty
// components fill the tree it shows) and, with core/beta grown too, its
// own split request (which names eighty long names); so it does when the
// tree's names are non-ASCII, each character written as an escape. The
// budget one refusal names holds every prompt of the run, on either road.
TEST_F(HostRun, TheFigureNamedFitsThePromptsWhoseTreeAnEarlierSplitGrew) {
    struct Case {
        const char* name;
        bool beta_grows;  // else beta held its components before
        std::string stem;  // of beta's components' names, numbered
    };
    const std::vector<Case> cases = {
        {"a later split request", true,
         "answer_a_request_of_a_kind_that_the_service_learned_about_when_it_last_read_its_settings_from_the_shared_"
         "configuration_store_"},
        {"a module prompt", false, "answer_a_request_the_service_learned_about_from_its_settings_"},
        // Whole, the tree is written with each of these characters escaped
        // in six bytes.
        {"a tree of non-ASCII names", false,
         "\u5904\u7406\u6765\u81ea\u5171\u4eab\u914d\u7f6e\u5b58\u50a8\u7684\u8bf7\u6c42\u5e76\u8fd4\u56de\u7ed3"
         "\u679c_"},
    };
    for (const auto& [c, full_rebuild] :
         {std::pair{cases[0], false}, std::pair{cases[0], true}, std::pair{cases[1], false},
          std::pair{cases[1], true}, std::pair{cases[2], false}, std::pair{cases[2], true}}) {
        SCOPED_TRACE(std::string(c.name) + (full_rebuild ? ", full rebuild" : ", incremental"));
        files::remove_tree(d);
        SetUp();
        // core/alpha grows by six short names.
        ordered_json old_g = common::loads(files::read_text(old_graph));
        ordered_json new_g = common::loads(files::read_text(new_graph));
        ordered_json tree = tree_on_disk();
        std::vector<std::string> alpha_new;
        for (int i = 0; i < 6; ++i) {
            alpha_new.push_back("a.py::p" + std::to_string(i));
            const std::string name = "p" + std::to_string(i);
            new_g[alpha_new.back()] =
                host_node("a.py", name, {}, "def " + name + "(rows):\n    return [r * " + name + " for r in rows]\n");
        }
        for (int i = 0; i < 80; ++i) {
            const std::string name = c.stem + std::to_string(i);
            new_g["b.py::" + name] = host_node("b.py", name);
            if (c.beta_grows) continue;
            old_g["b.py::" + name] = new_g["b.py::" + name];
            tree["core"]["children"]["beta"]["components"].push_back("b.py::" + name);
        }
        files::write_atomic(old_graph, old_g.dump());
        files::write_atomic(new_graph, new_g.dump());
        tree_is(tree);
        // The new leaves are structural changes: the incremental road is
        // kept whatever their share.
        opts.fallback_r_tree = 2;
        if (full_rebuild) opts.fallback_r_leaf = 0;
        // Three groups of alpha's components, each a module with a path.
        ordered_json groups = ordered_json::object();
        for (int g = 0; g < 3; ++g)
            groups["part_" + std::to_string(g)] = {
                {"path", "a/package/folder/for/the/part/number/" + std::to_string(g)},
                {"components", {alpha_new[2 * g], alpha_new[2 * g + 1]}}};
        std::vector<std::string> asked;
        const lorewick::updater::Complete complete = [&](const std::string& prompt) -> std::optional<std::string> {
            asked.push_back(prompt);
            if (common::contains(prompt, "make up the module \"alpha\""))
                return "<GROUPED_COMPONENTS>" + groups.dump() + "</GROUPED_COMPONENTS>";
            return std::nullopt;
        };
        std::size_t budget = 0;
        leaf_updates::UpdateRun r;
        if (!run_at_the_figure_named({}, complete, asked, r, budget)) return;
        EXPECT_FALSE(r.failed());
        EXPECT_EQ(r.plan.full_rebuild, full_rebuild);
        ASSERT_EQ(r.plan.reclustering.size(), c.beta_grows ? 2u : 1u);
        EXPECT_EQ(r.plan.reclustering[0].children.size(), 3u);
        ASSERT_EQ(asked.size(), r.plan.reclustering.size());
        if (c.beta_grows) {
            EXPECT_TRUE(common::contains(asked[1], "part_0")) << "the later request shows no split";
        }
        for (const auto& prompt : asked) EXPECT_LE(prompt.size(), budget * 4) << prompt.substr(0, 60);
        // The leaves' module prompts, as the backend would build them.
        const int modules = expect_backend_prompts_within(budget);
        EXPECT_GE(modules, 3);
        backend.calls.clear();
    }
}

// What the routing agent places before the splits grows the prompts after
// it: the leaf that receives the components lists them, and the tree every
// prompt shows holds them, in a leaf of the tree or in a leaf the answer
// asks for, whose own prompt repeats its name and whose entry the tree and a
// grown leaf's split request show. The budget one refusal names holds every
// prompt of the run, and keeps room for new leaves only where the routing
// callable may ask for them.
TEST_F(HostRun, TheFigureNamedFitsThePromptsAfterTheRoutingAgentPlaced) {
    struct Case {
        const char* name;
        bool new_leaves;  // else into core/beta
        bool beta_grows;  // by eighty long names, so that its split request needs most
        bool full_rebuild;
    };
    std::size_t figure_in_the_tree = 0;
    std::size_t figure_with_new_leaves = 0;
    for (const Case& c : {Case{"into a leaf of the tree", false, false, true},
                          Case{"into new leaves", true, false, false}, Case{"into new leaves", true, false, true},
                          Case{"into new leaves, then a split", true, true, false}}) {
        SCOPED_TRACE(std::string(c.name) + (c.full_rebuild ? ", full rebuild" : ", incremental"));
        files::remove_tree(d);
        SetUp();
        backend.calls.clear();
        // Eight components no rule places, each in a deep folder of its own.
        ordered_json new_g = common::loads(files::read_text(new_graph));
        ordered_json placements = ordered_json::object();
        for (int i = 0; i < 8; ++i) {
            const std::string file = "tools_" + std::to_string(i) + "/a/deep/folder/of/the/repository/export.py";
            const std::string name = "export_rows_of_a_kind_the_service_learned_about_" + std::to_string(i);
            new_g[file + "::" + name] = host_node(file, name);
            placements[file + "::" + name] = "core/beta";
        }
        for (int i = 0; c.beta_grows && i < 80; ++i) {
            const std::string name = "answer_a_request_of_a_kind_that_the_service_learned_about_when_it_last_read_"
                                     "its_settings_" +
                                     std::to_string(i);
            new_g["b.py::" + name] = host_node("b.py", name);
        }
        files::write_atomic(new_graph, new_g.dump());
        opts.use_routing_agent = true;
        opts.fallback_r_tree = 2;
        if (c.full_rebuild) opts.fallback_r_leaf = 0;
        std::vector<std::string> asked;
        const lorewick::updater::Complete complete = [&](const std::string& prompt) -> std::optional<std::string> {
            asked.push_back(prompt);
            if (prompt.starts_with("You place new components"))
                return "```json\n{\"placements\": " + placements.dump() + "}\n```";
            return std::nullopt;
        };
        // Each component in a leaf of its own under core, named as long as
        // a name may be.
        const branchmend::OrphanRouter new_leaves = [](const std::vector<std::string>& ids,
                                                       const branchmend::RoutingContext&) {
            std::vector<branchmend::RoutingDecision> out;
            for (const auto& id : ids)
                out.emplace_back(id, branchmend::RULE_AGENT,
                                 LeafPathT{"core", std::string(78, 'n') + std::to_string(10 + out.size())}, true);
            return out;
        };
        std::size_t budget = 0;
        leaf_updates::UpdateRun r;
        if (!run_at_the_figure_named(c.new_leaves ? new_leaves : routing_agent::make_router(complete, 300), complete,
                                     asked, r, budget))
            continue;
        if (c.full_rebuild && !c.beta_grows) (c.new_leaves ? figure_with_new_leaves : figure_in_the_tree) = budget;
        EXPECT_FALSE(r.failed());
        // The figure named has room for what the routing agent places of
        // the first component: what the prompts hold no more of waits for
        // a later run.
        const std::size_t placed = 8 - r.plan.routing_left.size();
        EXPECT_GE(placed, 1u);
        EXPECT_EQ(r.plan.unowned.size(), r.plan.routing_left.size());
        EXPECT_EQ(r.plan.repair.created_leaves.size(), c.new_leaves ? placed : 0u);
        // core/beta, grown by what it received, is asked to split too.
        EXPECT_EQ(r.plan.reclustering.size(), c.new_leaves && !c.beta_grows ? 0u : 1u);
        for (const auto& prompt : asked) EXPECT_LE(prompt.size(), budget * 4) << prompt.substr(0, 60);
        const int modules = expect_backend_prompts_within(budget);
        EXPECT_GE(modules, c.new_leaves ? static_cast<int>(placed) : 2);
    }
    EXPECT_LT(figure_in_the_tree, figure_with_new_leaves);
}

// Components no rule places, each in a deep new folder of its own, with
// long names; and the routing agent's answer for them.
struct ManyNew {
    std::vector<std::string> ids;

    void add_to(ordered_json& new_g, int count) {
        for (int i = 0; i < count; ++i) {
            const std::string number = std::to_string(1000 + i);
            std::string file = "integrations/partner_feed_" + number + "/";
            for (int deep = 0; deep < 4; ++deep) file += "inbound_adapters_for_partners_that_send_their_catalogue_nightly/";
            file += "synchronisation_handlers.py";
            const std::string name = "synchronise_inbound_partner_feed_records_with_the_local_catalogue_" + number;
            new_g[file + "::" + name] = host_node(file, name, {},
                                                  "def " + name + "(feed, catalogue):\n    for row in feed.rows():\n"
                                                  "        catalogue.upsert(row)\n");
            ids.push_back(file + "::" + name);
        }
    }
    // Every component, wherever the prompt asks about it, to `leaf`.
    std::string placed_in(const std::string& leaf) const {
        ordered_json placements = ordered_json::object();
        for (const auto& id : ids) placements[id] = leaf;
        return "```json\n{\"placements\": " + placements.dump() + "}\n```";
    }
    // A grouping of them (and of `more`) in modules of ten.
    std::string grouped(const std::vector<std::string>& more) const {
        ordered_json groups = ordered_json::object();
        for (std::size_t at = 0; at < ids.size(); at += 10)
            groups["feeds_" + std::to_string(at / 10)] = {
                {"path", "integrations"},
                {"components", std::vector<std::string>(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                                        ids.begin() + static_cast<std::ptrdiff_t>(
                                                                          std::min(at + 10, ids.size())))}};
        groups["more"] = {{"path", "."}, {"components", more}};
        return "<GROUPED_COMPONENTS>" + groups.dump() + "</GROUPED_COMPONENTS>";
    }
};

// With the routing agent, the budget a refusal names holds what it places
// of the first component it is asked about, however many wait: the figure
// is the same for ten and for sixty, and the refusal says how
// much of it is the routing agent's share and what the run needs without
// it. A leaf the run splits (core/alpha, grown by two hundred long names) would
// otherwise have to name them all in its split request.
TEST_F(HostRun, TheFigureNamedWithTheRoutingAgentDoesNotGrowWithTheComponentsItPlaces) {
    std::vector<std::string> refusals;
    for (const int count : {10, 60}) {
        SCOPED_TRACE(count);
        files::remove_tree(d);
        SetUp();
        ordered_json new_g = common::loads(files::read_text(new_graph));
        for (int i = 0; i < 200; ++i) {
            const std::string name = "handle_incoming_request_of_a_kind_that_the_service_learned_about_" +
                                     std::to_string(i);
            new_g["a.py::" + name] = host_node("a.py", name);
        }
        ManyNew many;
        many.add_to(new_g, count);
        files::write_atomic(new_graph, new_g.dump());
        opts.use_routing_agent = true;
        int asked = 0;
        const lorewick::updater::Complete complete = [&](const std::string&) -> std::optional<std::string> {
            ++asked;
            return std::nullopt;
        };
        config.prompt_budget_tokens = 1;
        try {
            run_update_with(routing_agent::make_router(complete, 1), complete);
            ADD_FAILURE() << "not refused";
        } catch (const prompt_floor::BudgetTooSmall& e) {
            refusals.push_back(e.what());
        }
        EXPECT_EQ(asked, 0);
        EXPECT_TRUE(backend.calls.empty());
    }
    ASSERT_EQ(refusals.size(), 2u);
    EXPECT_EQ(refusals[0], refusals[1]);
    EXPECT_TRUE(common::contains(refusals[0], " of them the routing agent's share (")) << refusals[0];
    EXPECT_TRUE(common::contains(refusals[0], " tokens without the routing agent)")) << refusals[0];
    // At the figure without the routing agent the run is still refused; at
    // the figure named, it runs.
    const auto figure = [&](const std::string& lead) {
        const auto at = refusals[0].find(lead);
        return at == std::string::npos ? 0 : std::stoul(refusals[0].substr(at + lead.size()));
    };
    const std::size_t named = figure("the smallest budget that fits is ");
    const std::size_t without = figure("of them the routing agent's share (");
    EXPECT_GT(named, without);
    EXPECT_GT(without, 1u);
}

// The routing agent is asked about as many of forty components in new
// folders as the prompts after its answer have room for, wherever it
// puts them: every prompt of the run stays within the budget, the split
// request of the leaf that receives them too (one the run splits anyway,
// or one they grow). The update finishes, the rest listed as left owned by
// no module, and the same update again asks about them, until every one
// is placed.
TEST_F(HostRun, TheRoutingAgentPlacesWhatThePromptsHoldAndTheRestWaitsForTheNextRun) {
    for (const bool alpha_grows : {true, false}) {
        SCOPED_TRACE(alpha_grows ? "a leaf the run splits anyway" : "a leaf they grow");
        files::remove_tree(d);
        SetUp();
        ordered_json new_g = common::loads(files::read_text(new_graph));
        std::vector<std::string> alpha_new;
        for (int i = 0; alpha_grows && i < 6; ++i) {
            alpha_new.push_back("a.py::p" + std::to_string(i));
            new_g[alpha_new.back()] = host_node("a.py", "p" + std::to_string(i));
        }
        ManyNew many;
        many.add_to(new_g, 40);
        files::write_atomic(new_graph, new_g.dump());
        opts.use_routing_agent = true;
        opts.fallback_r_tree = 2;
        const std::size_t budget = 6000;
        config.prompt_budget_tokens = static_cast<int>(budget);
        std::vector<std::string> asked;
        std::string target = alpha_grows ? "core/alpha" : "core/beta";
        const lorewick::updater::Complete complete = [&](const std::string& prompt) -> std::optional<std::string> {
            asked.push_back(prompt);
            if (prompt.starts_with("You place new components")) return many.placed_in(target);
            return many.grouped(alpha_new);
        };
        std::size_t left = many.ids.size();
        // One run where the leaf is split anyway; until the end otherwise.
        for (int runs = 0; left > 0 && (runs == 0 || !alpha_grows); ++runs) {
            ASSERT_LT(runs, 5) << left << " left";
            const auto r = run_update_with(routing_agent::make_router(complete, budget), complete);
            EXPECT_TRUE(r.succeeded());
            EXPECT_FALSE(r.failed());
            for (const auto& prompt : asked) EXPECT_LE(prompt.size(), budget * 4) << prompt.substr(0, 60);
            expect_backend_prompts_within(budget);
            // What was left is listed for the next run, and named.
            const ordered_json listed =
                common::loads(read("metadata.json"))["generation_info"].value("unowned", ordered_json::array());
            EXPECT_EQ(listed.size(), r.plan.routing_left.size());
            EXPECT_LT(listed.size(), left);
            if (runs == 0) {
                EXPECT_GT(listed.size(), 0u);
                // The leaf that received them is split.
                EXPECT_EQ(std::count_if(r.plan.reclustering.begin(), r.plan.reclustering.end(),
                                        [&](const recluster::Outcome& o) {
                                            return o.status == recluster::Status::reclustered &&
                                                   lorewick::module_tree::path_key(o.leaf) == target;
                                        }),
                          1);
            }
            left = listed.size();
            asked.clear();
            backend.calls.clear();
            // The next answer names a leaf of the tree as it is now.
            const ordered_json tree = tree_on_disk();
            for (const auto& path : lorewick::module_tree::unit_paths(tree))
                if (lorewick::module_tree::is_leaf(*lorewick::module_tree::node_at(tree, path)))
                    target = lorewick::module_tree::path_key(path);
        }
        if (alpha_grows) continue;
        // Each one is in a module of the tree now.
        const auto owners = lorewick::module_tree::owner_map(tree_on_disk());
        for (const auto& id : many.ids) EXPECT_TRUE(lorewick::module_tree::find_owner(owners, id)) << id;
    }
}

// The ids of `ids` a routing prompt lists among the components to place,
// in order (none for any other prompt).
std::vector<std::string> listed_to_place(const std::string& prompt, const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    if (!prompt.starts_with("You place new components")) return out;
    std::string listed = prompt.substr(prompt.find("## Components to place"));
    listed = listed.substr(0, listed.find("End your answer"));
    for (const auto& id : ids)
        if (common::contains(listed, "`" + id + "`")) out.push_back(id);
    return out;
}

// How many times `part` is in `text`.
std::size_t times_in(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Components that share one new folder, each a one-class file, and one
// other component in a folder of its own (tools/x.py::x); a scripted model
// that places every component it is asked about in one leaf of the tree as
// it is, and answers a split request by halving what it names, or with
// nothing that parses.
struct OneFolder {
    std::vector<std::string> ids;  // the folder's, then tools/x.py::x

    void add_to(ordered_json& new_g, int count) {
        for (int i = 0; i < count; ++i) {
            const std::string number = std::to_string(1000 + i);
            const std::string file = "handlers/inbound_partner_feed_handler_number_" + number + ".py";
            const std::string name = "InboundPartnerFeedRequestHandlerThatSynchronisesTheLocalCatalogue" + number;
            new_g[file + "::" + name] = host_node(file, name);
            ids.push_back(file + "::" + name);
        }
        new_g["tools/x.py::x"] = host_node("tools/x.py", "x");
        ids.push_back("tools/x.py::x");
    }
    // Each of `ids` the prompt names, to `leaf`.
    std::string placed_in(const std::string& prompt, const std::string& leaf) const {
        ordered_json placements = ordered_json::object();
        for (const auto& id : ids)
            if (common::contains(prompt, id)) placements[id] = leaf;
        return "```json\n{\"placements\": " + placements.dump() + "}\n```";
    }
    // The leaf's components the prompt names (ours and the fixture's), in
    // two modules by turns.
    std::string halved(const std::string& prompt) const {
        std::vector<std::string> named;
        for (const auto& id : ids)
            if (common::contains(prompt, id.substr(id.find("::") + 2))) named.push_back(id);
        for (const std::string id : {"a.py::f", "a.py::g", "b.py::h"})
            if (common::contains(prompt, id.substr(id.find("::") + 2) + "`")) named.push_back(id);
        ordered_json groups = ordered_json::object();
        for (std::size_t i = 0; i < named.size(); ++i)
            groups[i % 2 ? "odd" : "even"]["components"].push_back(named[i]);
        for (auto& [name, group] : groups.items()) group["path"] = "handlers";
        return "<GROUPED_COMPONENTS>" + groups.dump() + "</GROUPED_COMPONENTS>";
    }
};

// The budget a refusal at one token names, with the routing agent.
std::size_t figure_named(const std::function<void()>& run_once) {
    try {
        run_once();
    } catch (const prompt_floor::BudgetTooSmall& e) {
        const std::string message = e.what();
        const std::string lead = "the smallest budget that fits is ";
        const auto at = message.find(lead);
        if (at != std::string::npos) return std::stoul(message.substr(at + lead.size()));
    }
    ADD_FAILURE() << "not refused";
    return 0;
}

// Forty left-out components in one new folder: the routing agent places a
// batch, and the same update again places the folder's others beside it
// by the folder rule, each run as many as the prompts after it (the grown
// leaf's split request among them) have room for at the budget the first
// refusal named. No run is refused. Where the model splits the leaves they
// grow, every component ends placed; where its answer does not parse, the
// runs go on until no leaf has room, and the last says so, names what is
// left and promises no further run. No run promises what the next does
// not do, and each counts as asked what the routing agent's prompts listed
// alone (a run that asked it nothing says so), the rest of its batch as
// placed by the rules. The plan made before each run, at the same budget,
// says what the run then does: what it asks the routing agent about, what
// the rules place beside, what waits for a later run; its JSON agrees.
TEST_F(HostRun, RunAgainAtTheFigureNamedTheSameUpdatePlacesAFolderInBatchesUntilDoneOrNoRoom) {
    for (const bool splits : {true, false}) {
        SCOPED_TRACE(splits ? "the model splits" : "the split answer does not parse");
        files::remove_tree(d);
        SetUp();
        ordered_json new_g = common::loads(files::read_text(new_graph));
        OneFolder folder;
        folder.add_to(new_g, 40);
        files::write_atomic(new_graph, new_g.dump());
        opts.use_routing_agent = true;
        std::string target = "core/beta";
        std::vector<std::string> asked;
        const lorewick::updater::Complete complete = [&](const std::string& prompt) -> std::optional<std::string> {
            asked.push_back(prompt);
            if (prompt.starts_with("You place new components")) return folder.placed_in(prompt, target);
            if (!splits) return "no grouping here";
            return folder.halved(prompt);
        };
        const auto router = [&](std::size_t budget) { return routing_agent::make_router(complete, budget); };
        config.prompt_budget_tokens = 1;
        const std::size_t budget = figure_named([&] { run_update_with(router(1), complete); });
        ASSERT_GT(budget, 1u);
        EXPECT_TRUE(asked.empty());
        config.prompt_budget_tokens = static_cast<int>(budget);
        std::size_t left = folder.ids.size();
        bool promised = false;
        bool said_no_room = false;
        int runs = 0;
        for (; left > 0 && runs < 60; ++runs) {
            SCOPED_TRACE("run " + std::to_string(runs + 1));
            asked.clear();
            backend.calls.clear();
            const update_plan::UpdatePlan plan = leaf_updates::plan_now(d, old_graph, new_graph, opts, false, budget);
            EXPECT_TRUE(asked.empty());
            leaf_updates::UpdateRun r;
            try {
                r = run_update_with(router(budget), complete);
            } catch (const prompt_floor::BudgetTooSmall& e) {
                FAIL() << "refused: " << e.what();
            }
            EXPECT_TRUE(r.succeeded());
            for (const auto& prompt : asked) EXPECT_LE(prompt.size(), budget * 4) << prompt.substr(0, 60);
            expect_backend_prompts_within(budget);
            const ordered_json listed =
                common::loads(read("metadata.json"))["generation_info"].value("unowned", ordered_json::array());
            const std::string hint = r.plan.unowned.empty() ? "" : r.plan.unowned_hint();
            // A run after one that promised places more.
            if (promised) {
                EXPECT_LT(listed.size(), left) << hint;
            }
            promised = common::contains(hint, "the same update again asks it about the rest") ||
                       common::contains(hint, "the same update again places the rest the same way");
            said_no_room = common::contains(hint, "no leaf has room for the rest at this budget");
            if (!listed.empty()) {
                EXPECT_TRUE(promised || said_no_room) << hint;
            }
            // Asked: what the routing prompts listed, each placed; the
            // rest of what the run placed, the rules placed beside.
            std::vector<std::string> routed;
            for (const auto& prompt : asked)
                for (const auto& id : listed_to_place(prompt, folder.ids)) routed.push_back(id);
            EXPECT_EQ(r.plan.routing_asked, routed);
            // (The first run's count of what waited is the folder's whole
            // list, one of which the change renames.)
            if (runs > 0) {
                EXPECT_EQ(r.plan.routing_beside.size() + routed.size(), left - listed.size());
            }
            if (!r.plan.routing_left.empty()) {
                const std::string claim = "the routing agent was asked about ";
                const auto at = hint.find(claim);
                if (routed.empty()) {
                    EXPECT_EQ(at, std::string::npos) << hint;
                    EXPECT_TRUE(common::contains(hint, "this run asked the routing agent nothing")) << hint;
                } else {
                    ASSERT_NE(at, std::string::npos) << hint;
                    EXPECT_EQ(std::stoul(hint.substr(at + claim.size())), routed.size()) << hint;
                }
                if (!r.plan.routing_beside.empty()) {
                    EXPECT_TRUE(common::contains(hint, "the placement rules placed " +
                                                           std::to_string(r.plan.routing_beside.size()) +
                                                           " beside what an earlier batch placed"))
                        << hint;
                }
            }
            // The plan said so: it names as owned by no module what the
            // routing agent is asked about and what waits; the rules place
            // the rest beside.
            EXPECT_EQ(plan.routing_asked, routed);
            EXPECT_EQ(plan.routing_beside, r.plan.routing_beside);
            EXPECT_EQ(plan.routing_left, r.plan.routing_left);
            std::set<std::string> waiting(r.plan.routing_left.begin(), r.plan.routing_left.end());
            waiting.insert(routed.begin(), routed.end());
            std::set<std::string> named;
            for (const auto& u : plan.unowned) named.insert(u.component_id);
            EXPECT_EQ(named, waiting);
            const ordered_json share = plan.to_dict()["routing_share"];
            EXPECT_EQ(share["asked"], ordered_json(routed));
            EXPECT_EQ(share["placed_beside"], ordered_json(r.plan.routing_beside));
            EXPECT_EQ(share["left_for_later"].size(), r.plan.routing_left.size());
            EXPECT_EQ(share["budget_tokens"], budget);
            const std::string text = plan.to_text(d);
            const std::size_t in_batch = routed.size() + r.plan.routing_beside.size();
            if (!r.plan.routing_left.empty() || !r.plan.routing_beside.empty()) {
                EXPECT_TRUE(common::contains(text, "have room for " +
                                                       (in_batch ? std::to_string(in_batch) : std::string("none")) +
                                                       " of the " +
                                                       std::to_string(in_batch + r.plan.routing_left.size()) + ":"))
                    << text;
                EXPECT_TRUE(common::contains(
                    text, routed.empty() ? "it asks the routing agent nothing"
                                         : "it asks the routing agent about " + std::to_string(routed.size())))
                    << text;
                EXPECT_EQ(common::contains(text, "the placement rules place " +
                                                     std::to_string(r.plan.routing_beside.size()) + " beside"),
                          !r.plan.routing_beside.empty())
                    << text;
            }
            if (!r.plan.routing_left.empty()) {
                EXPECT_EQ(times_in(text, ": left for a later run\n"), r.plan.routing_left.size()) << text;
                EXPECT_EQ(times_in(text, ": asked of the routing agent\n"), routed.size()) << text;
            }
            // Every one listed is named in the run's lines.
            EXPECT_EQ(listed.size(), r.plan.unowned.size());
            const bool placed_none = listed.size() == left;
            left = listed.size();
            if (said_no_room && placed_none) break;
            // The next answer names the leaf of the tree as it is now that
            // holds most of the folder, or the first leaf.
            const ordered_json tree = tree_on_disk();
            const auto owners = lorewick::module_tree::owner_map(tree);
            target.clear();
            for (const auto& id : folder.ids)
                if (const auto* at = lorewick::module_tree::find_owner(owners, id)) target = lorewick::module_tree::path_key(*at);
            if (target.empty()) target = "core/beta";
        }
        EXPECT_LT(runs, 60);
        const auto owners = lorewick::module_tree::owner_map(tree_on_disk());
        if (splits) {
            EXPECT_EQ(left, 0u);
            for (const auto& id : folder.ids) EXPECT_TRUE(lorewick::module_tree::find_owner(owners, id)) << id;
        } else {
            // What is left, the last run named, saying no leaf has room.
            EXPECT_TRUE(left == 0 || said_no_room) << left;
            EXPECT_LT(left, folder.ids.size());
        }
    }
}

// The run that says no leaf has room for the rest at its budget keeps its
// word: a leaf that one more component flags as grown (a low tau_grow),
// whose split answer does not parse, leaves its split request, and the tree
// a split may grow, no room at the figure the first refusal named. No run
// at that figure is refused; the one that says so names what is left, the
// same update again places none and says so again, and at the budget the
// line names the next run places the next one.
TEST_F(HostRun, ARunThatSaysNoLeafHasRoomIsFollowedByOneThatPlacesNoneUntilTheBudgetItNames) {
    ordered_json new_g = common::loads(files::read_text(new_graph));
    OneFolder folder;
    folder.add_to(new_g, 6);
    files::write_atomic(new_graph, new_g.dump());
    opts.use_routing_agent = true;
    opts.tau_grow = 0.05;
    std::size_t routing_calls = 0;
    const lorewick::updater::Complete complete = [&](const std::string& prompt) -> std::optional<std::string> {
        if (!prompt.starts_with("You place new components")) return "no grouping here";
        ++routing_calls;
        return folder.placed_in(prompt, "core/beta");
    };
    config.prompt_budget_tokens = 1;
    const std::size_t budget = figure_named([&] { run_update_with(routing_agent::make_router(complete, 1), complete); });
    ASSERT_GT(budget, 1u);
    const std::string no_room = "no leaf has room for the rest at this budget";
    const auto run_at = [&](std::size_t tokens) {
        config.prompt_budget_tokens = static_cast<int>(tokens);
        leaf_updates::UpdateRun r;
        try {
            r = run_update_with(routing_agent::make_router(complete, tokens), complete);
        } catch (const prompt_floor::BudgetTooSmall& e) {
            ADD_FAILURE() << "refused: " << e.what();
        }
        EXPECT_TRUE(r.succeeded());
        return r;
    };
    leaf_updates::UpdateRun r;
    std::size_t left = folder.ids.size();
    for (int runs = 0; left > 0; ++runs) {
        ASSERT_LT(runs, 4) << "no run said no leaf has room";
        r = run_at(budget);
        ASSERT_LT(r.plan.unowned.size(), left) << r.plan.unowned_hint();
        left = r.plan.unowned.size();
        if (left > 0 && common::contains(r.plan.unowned_hint(), no_room)) break;
    }
    ASSERT_GT(left, 0u);
    // It names every one left, and the budget that has room for the next.
    const std::string hint = r.plan.unowned_hint();
    EXPECT_TRUE(common::contains(hint, "the same update again places none of them")) << hint;
    const std::vector<std::string> lines = r.plan.unowned_lines();
    const auto owners = lorewick::module_tree::owner_map(tree_on_disk());
    std::size_t named = 0;
    for (const auto& id : folder.ids)
        if (!lorewick::module_tree::find_owner(owners, id))
            named += std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return common::contains(l, id); });
    EXPECT_EQ(named, left);
    const std::string lead = "a budget of ";
    ASSERT_TRUE(common::contains(hint, lead)) << hint;
    const std::size_t roomy = std::stoul(hint.substr(hint.find(lead) + lead.size()));
    EXPECT_GT(roomy, budget);
    // The same update again: not refused, places none, says so again.
    routing_calls = 0;
    r = run_at(budget);
    EXPECT_EQ(r.plan.unowned.size(), left);
    EXPECT_EQ(routing_calls, 0u);
    EXPECT_TRUE(common::contains(r.plan.unowned_hint(), no_room)) << r.plan.unowned_hint();
    // At the budget the line names, the next one is placed.
    r = run_at(roomy);
    EXPECT_LT(r.plan.unowned.size(), left) << r.plan.unowned_hint();
}

// Left-out components in folders of their own, with short names, and a
// routing agent that places in core/beta the first `places` of those it is
// asked about (all of them when none is given): the ids each prompt asks
// about, in order.
struct ShortNew {
    std::vector<std::string> ids;
    std::vector<std::vector<std::string>> asked;
    std::optional<std::size_t> places;

    void add_to(ordered_json& new_g, int count) {
        for (int i = 0; i < count; ++i) {
            const std::string name = "f" + std::to_string(i);
            const std::string file = "tool_" + std::to_string(i) + "/" + name + ".py";
            new_g[file + "::" + name] = host_node(file, name);
            ids.push_back(file + "::" + name);
        }
    }
    lorewick::updater::Complete complete() {
        return [this](const std::string& prompt) -> std::optional<std::string> {
            if (!prompt.starts_with("You place new components")) return "no grouping here";
            const std::vector<std::string> named = listed_to_place(prompt, ids);
            asked.push_back(named);
            ordered_json placements = ordered_json::object();
            for (std::size_t i = 0; i < named.size() && i < places.value_or(named.size()); ++i)
                placements[named[i]] = "core/beta";
            return "```json\n{\"placements\": " + placements.dump() + "}\n```";
        };
    }

    // Six of them in the new graph, the routing agent on (tau_grow 0.75),
    // and the budget of `run` set to the figure the same update names at a
    // budget of 1 token, which it returns.
    std::size_t at_the_figure_named(HostRun& run, const lorewick::updater::Complete& complete) {
        ordered_json new_g = common::loads(files::read_text(run.new_graph));
        add_to(new_g, 6);
        files::write_atomic(run.new_graph, new_g.dump());
        run.opts.use_routing_agent = true;
        run.opts.tau_grow = 0.75;
        run.config.prompt_budget_tokens = 1;
        const std::size_t budget = figure_named(
            [&] { run.run_update_with(routing_agent::make_router(complete, 1), complete); });
        run.config.prompt_budget_tokens = static_cast<int>(budget);
        return budget;
    }
};

// A run the routing agent answered for part of its batch (it placed the
// first and declined the other) that stops at its first page: resumed at
// the figure named, it asks the routing agent about the one declined
// alone, not about what the first run left for later, and its line says
// what the next update does.
TEST_F(HostRun, AResumedRunAsksTheRoutingAgentAboutItsOwnBatchAlone) {
    ShortNew fresh;
    const auto complete = fresh.complete();
    const std::size_t budget = fresh.at_the_figure_named(*this, complete);
    const auto run_again = [&] {
        fresh.asked.clear();
        leaf_updates::UpdateRun r;
        try {
            r = run_update_with(routing_agent::make_router(complete, budget), complete);
        } catch (const prompt_floor::BudgetTooSmall& e) {
            ADD_FAILURE() << "refused: " << e.what();
        }
        return r;
    };
    fresh.places = 1;
    backend.update_steps.push_back(Step{.fail = scripted::cancel()});
    auto r = run_again();
    ASSERT_TRUE(r.interrupted);
    ASSERT_EQ(fresh.asked.size(), 1u);
    const std::vector<std::string> batch = fresh.asked[0];
    ASSERT_GE(batch.size(), 2u);
    const std::set<std::string> later = r.plan.routing_left;
    ASSERT_FALSE(later.empty());
    const auto progress = update_progress::load(d);
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->later, later);
    // Resumed, it asks about the declined ones of its batch alone (and
    // they are declined again).
    fresh.places = 0;
    r = run_again();
    EXPECT_TRUE(r.plan.resumed);
    EXPECT_FALSE(r.failed());
    ASSERT_EQ(fresh.asked.size(), 1u);
    EXPECT_EQ(fresh.asked[0], std::vector<std::string>(batch.begin() + 1, batch.end()));
    EXPECT_TRUE(common::contains(r.plan.left_out_line(),
                                 "did not place " + std::to_string(batch.size() - 1) +
                                     " of those: the next update asks it again about those, then about the rest"))
        << r.plan.left_out_line();
    EXPECT_EQ(r.plan.routing_left, later);
    // Placed now, the record is done, and the line says the same update
    // again asks about the rest.
    fresh.places.reset();
    r = run_again();
    ASSERT_EQ(fresh.asked.size(), 1u);
    EXPECT_EQ(fresh.asked[0], std::vector<std::string>(batch.begin() + 1, batch.end()));
    EXPECT_EQ(r.plan.unowned.size(), later.size());
    EXPECT_TRUE(common::contains(r.plan.left_out_line(), "the same update again asks it about the rest"))
        << r.plan.left_out_line();
    EXPECT_FALSE(update_progress::load(d));
}

// A thousand left-out components in one new folder: the figure a refusal
// names is the one for two hundred (past the tree's room it grows no
// more), and the runs at the default budget are not
// refused: the first asks the routing agent about a batch, the next places
// the folder's others beside it, as many as the prompts have room for.
TEST_F(HostRun, AThousandInOneFolderNeedNoLargerBudgetAndAreNotRefusedAtTheDefault) {
    std::vector<std::size_t> figures;
    for (const int count : {200, 1000}) {
        SCOPED_TRACE(count);
        files::remove_tree(d);
        SetUp();
        ordered_json new_g = common::loads(files::read_text(new_graph));
        OneFolder folder;
        folder.add_to(new_g, count);
        files::write_atomic(new_graph, new_g.dump());
        opts.use_routing_agent = true;
        const lorewick::updater::Complete complete = [&](const std::string& prompt) -> std::optional<std::string> {
            if (prompt.starts_with("You place new components")) return folder.placed_in(prompt, "core/beta");
            return std::nullopt;
        };
        config.prompt_budget_tokens = 1;
        figures.push_back(figure_named([&] { run_update_with(routing_agent::make_router(complete, 1), complete); }));
        if (count != 1000) continue;
        config.prompt_budget_tokens = lorewick::config::DEFAULT_PROMPT_BUDGET_TOKENS;
        std::size_t left = folder.ids.size();
        for (int runs = 0; runs < 2; ++runs) {
            SCOPED_TRACE("run " + std::to_string(runs + 1));
            leaf_updates::UpdateRun r;
            try {
                r = run_update_with(routing_agent::make_router(complete, lorewick::config::DEFAULT_PROMPT_BUDGET_TOKENS),
                                    complete);
            } catch (const prompt_floor::BudgetTooSmall& e) {
                FAIL() << "refused: " << e.what();
            }
            EXPECT_TRUE(r.succeeded());
            const std::size_t listed = r.plan.unowned.size();
            EXPECT_LT(listed, left);
            EXPECT_GT(listed, 0u);
            left = listed;
        }
    }
    ASSERT_EQ(figures.size(), 2u);
    EXPECT_EQ(figures[0], figures[1]);
}

// The figure named with the routing agent holds for the runs after the
// first: left-out components in folders of their own, the first by id with
// the shortest line, and the others longer. Each run at that figure places
// one, the same update again is not refused, and the last places the rest.
TEST_F(HostRun, TheFigureNamedHoldsForTheRunsAfterTheFirst) {
    ordered_json new_g = common::loads(files::read_text(new_graph));
    std::vector<std::string> ids;
    for (const std::size_t length : {1u, 40u, 120u}) {
        const std::string name = "f" + std::string(length, 'x');
        const std::string file = "tool_" + std::to_string(ids.size()) + "/" + name + ".py";
        new_g[file + "::" + name] = host_node(file, name);
        ids.push_back(file + "::" + name);
    }
    files::write_atomic(new_graph, new_g.dump());
    opts.use_routing_agent = true;
    // Every page written anew: the prompts the routing agent's share holds.
    opts.fallback_r_leaf = 0;
    const lorewick::updater::Complete complete = [&](const std::string& prompt) -> std::optional<std::string> {
        ordered_json placements = ordered_json::object();
        for (const auto& id : ids)
            if (common::contains(prompt, id)) placements[id] = "core/beta";
        return "```json\n{\"placements\": " + placements.dump() + "}\n```";
    };
    config.prompt_budget_tokens = 1;
    const std::size_t budget = figure_named([&] { run_update_with(routing_agent::make_router(complete, 1), complete); });
    config.prompt_budget_tokens = static_cast<int>(budget);
    std::size_t left = ids.size();
    for (int runs = 0; left > 0; ++runs) {
        ASSERT_LT(runs, 4) << left << " left";
        leaf_updates::UpdateRun r;
        try {
            r = run_update_with(routing_agent::make_router(complete, budget), complete);
        } catch (const prompt_floor::BudgetTooSmall& e) {
            FAIL() << "run " << runs + 1 << " refused: " << e.what();
        }
        EXPECT_TRUE(r.succeeded());
        EXPECT_LT(r.plan.unowned.size(), left);
        left = r.plan.unowned.size();
    }
}

// The figure named holds where the batches go to a leaf whose page is
// edited rather than written anew: its edit prompt lists every component
// the earlier runs placed in it. Left-out components in folders of their
// own, with short names, all placed in core/beta: run again and again at
// the figure named, no run is refused, and each places some until every
// one is placed or the run names what is left with the no-room line.
TEST_F(HostRun, TheFigureNamedHoldsForALeafWhosePageIsEdited) {
    ShortNew fresh;
    const auto complete = fresh.complete();
    const std::size_t budget = fresh.at_the_figure_named(*this, complete);
    const std::string no_room = "no leaf has room for the rest at this budget";
    std::size_t left = fresh.ids.size();
    for (int runs = 0; left > 0; ++runs) {
        ASSERT_LT(runs, 8) << left << " left";
        SCOPED_TRACE("run " + std::to_string(runs + 1));
        leaf_updates::UpdateRun r;
        try {
            r = run_update_with(routing_agent::make_router(complete, budget), complete);
        } catch (const prompt_floor::BudgetTooSmall& e) {
            FAIL() << "refused at " << budget << ": " << e.what();
        }
        EXPECT_TRUE(r.succeeded());
        if (r.plan.unowned.size() == left) {
            EXPECT_TRUE(common::contains(r.plan.unowned_hint(), no_room)) << r.plan.unowned_hint();
            break;
        }
        EXPECT_LT(r.plan.unowned.size(), left) << r.plan.unowned_hint();
        left = r.plan.unowned.size();
    }
}

}  // namespace

namespace {

// A leaf whose change is run in parts records each part as it finishes: a
// run stopped (or failed) in the third part keeps the first two, and the
// retry asks only for what they did not cover. The page the first part
// patched is still reported patched once the leaf is done.
TEST_F(HostRun, ARetryOfALeafEditedInPartsAsksOnlyWhatItsFinishedPartsLeft) {
    struct Case {
        const char* name;
        bool stop;  // else the third part fails and the rest go on
    };
    for (const Case& c : {Case{"stopped", true}, Case{"failed", false}}) {
        SCOPED_TRACE(c.name);
        files::remove_tree(d);
        SetUp();
        ordered_json old_g = common::loads(files::read_text(old_graph));
        ordered_json new_g = common::loads(files::read_text(new_graph));
        ordered_json tree = tree_on_disk();
        std::vector<std::string> changed{"a.py::f"};
        for (int i = 0; i < 400; ++i) {
            const std::string name = "h" + std::to_string(i);
            old_g["a.py::" + name] = host_node("a.py", name);
            new_g["a.py::" + name] = host_node("a.py", name, {}, "def " + name + "():\n    return 2\n");
            tree["core"]["children"]["alpha"]["components"].push_back("a.py::" + name);
            changed.push_back("a.py::" + name);
        }
        files::write_atomic(old_graph, old_g.dump());
        files::write_atomic(new_graph, new_g.dump());
        tree_is(tree);
        config.prompt_budget_tokens = 2600;
        backend.calls.clear();
        const auto alpha_prompts = [&] {
            std::vector<std::string> out;
            for (const auto& call : backend.calls)
                if (call.kind == "update" && call.current_module_name == "alpha") out.push_back(call.user_prompt);
            return out;
        };
        const auto named = [](const std::vector<std::string>& prompts, const std::string& id) {
            return std::any_of(prompts.begin(), prompts.end(),
                               [&](const std::string& p) { return p.find("### `" + id + "`") != std::string::npos; });
        };
        const auto script = [&] {
            const auto prompts = alpha_prompts();
            if (backend.calls.back().current_module_name != "alpha") return;
            if (prompts.size() == 1) files::write_atomic(at("core/alpha.md"), "# alpha\n\nPatched in run 1.\n");
            if (prompts.size() != 3) return;
            if (c.stop) scripted::cancel()();
            throw common::RuntimeError("boom");
        };
        for (int i = 0; i < 100; ++i) backend.update_steps.push_back(Step{.fail = script});

        const auto first = run();
        const std::vector<std::string> before = alpha_prompts();
        ASSERT_GE(before.size(), 3u);
        const std::string lead = "This is run 1 of ";
        const auto at_count = before[0].find(lead);
        ASSERT_NE(at_count, std::string::npos) << before[0];
        const std::size_t runs = std::stoul(before[0].substr(at_count + lead.size()));
        ASSERT_GE(runs, 4u);
        EXPECT_EQ(before.size(), c.stop ? 3u : runs);
        EXPECT_EQ(first.interrupted, c.stop);
        const auto progress = update_progress::load(d);
        ASSERT_TRUE(progress);
        const auto* parts = progress->parts_done.find(LeafPathT{"core", "alpha"});
        ASSERT_NE(parts, nullptr) << progress->to_dict().dump();
        // Covered: what the finished parts named (every part but the third
        // when the rest went on after it failed).
        const std::set<std::string> covered(parts->covered.own.begin(), parts->covered.own.end());
        std::vector<std::string> wrong;
        for (const auto& id : changed) {
            const bool finished = c.stop ? named({before[0], before[1]}, id) : !named({before[2]}, id);
            if (covered.contains(id) != finished) wrong.push_back(id);
        }
        EXPECT_TRUE(wrong.empty()) << wrong.size() << " ids, the first " << wrong.front();

        backend.calls.clear();
        backend.update_steps.clear();
        const auto retry = run();
        EXPECT_FALSE(retry.failed());
        const std::vector<std::string> after = alpha_prompts();
        ASSERT_FALSE(after.empty());
        if (c.stop) {
            EXPECT_LE(after.size(), runs - 2);
        }
        // The retry names each id the finished parts did not cover, and
        // none they did.
        wrong.clear();
        for (const auto& id : changed)
            if (named(after, id) == covered.contains(id)) wrong.push_back(id);
        EXPECT_TRUE(wrong.empty()) << wrong.size() << " ids, the first " << wrong.front();
        const lorewick::updater::records::PageVerdict* last = nullptr;
        for (const auto& v : retry.record.verdicts)
            if (v.page == "alpha" || v.page == "core/alpha") last = &v;
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->verdict, "patch") << last->reason;
        EXPECT_FALSE(update_progress::load(d));
    }
}

}  // namespace
