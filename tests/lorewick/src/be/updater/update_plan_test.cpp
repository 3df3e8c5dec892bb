// The update plan as a library returns it: the same results the steps give
// one by one, and the step lines that the steps log.
#include "lorewick/src/be/updater/update_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/be/updater/options.hpp"
#include "lorewick/src/graph.hpp"
#include "lorewick/src/module_tree.hpp"

namespace {

namespace up = lorewick::updater::update_plan;
namespace paths = common::paths;
using V = std::vector<std::string>;

// These are the same sample docs and graphs as in the CLI test, read from the source tree, so the
// library and the program plan the same change.
const std::string PLAN_EXAMPLES = paths::join(LOREWICK_SOURCE_DIR, "examples");
const std::string PLAN_DOCS = PLAN_EXAMPLES + "/docs";
const std::string PLAN_OLD = PLAN_EXAMPLES + "/graph_old.json";
const std::string PLAN_NEW = PLAN_EXAMPLES + "/graph_new.json";

// The info lines the update steps log while planning.
V logged_steps(const common::log::LogCapture& cap) {
    // Only info records count, and only from loggers named under the updater's namespace; the
    // trailing dot keeps out a logger whose name merely begins with the same letters. Records keep
    // the order in which they were logged, so the result can be compared line by line with
    // plan.steps.
    V out;
    for (const auto& r : cap.records())
        if (r.level == spdlog::level::info && r.logger.starts_with("lorewick.src.be.updater.")) out.push_back(r.message);
    return out;
}

TEST(UpdatePlan, StepLinesAreWhatTheStepsLog) {
    // Each case changes one option, so the check covers plans whose steps differ and not only the
    // default plan.
    struct Case {
        const char* what;
        const char* option;
    } cases[] = {
        {"defaults", nullptr},
        {"no ownership closure", "use_ownership_closure=false"},
        {"strict renames", "tau_ren=1"},
    };
    for (const auto& c : cases) {
        lorewick::updater::options::UpdateOptions opts;
        // apply_assignment takes a key=value assignment like those passed to --option in the CLI
        // test.
        if (c.option) lorewick::updater::options::apply_assignment(opts, c.option);
        // The capture is made anew for each case, before plan_update, so it holds only what this
        // case's planning logged.
        common::log::LogCapture cap;
        // This overload takes the docs folder and the two graph file paths; the tests below pass a
        // parsed tree and graphs instead.
        const up::UpdatePlan plan = up::plan_update(PLAN_DOCS, PLAN_OLD, PLAN_NEW, opts);
        EXPECT_EQ(plan.steps, logged_steps(cap)) << c.what;
        EXPECT_GE(plan.steps.size(), 3u) << c.what;
    }
}

// Changes that no leaf tracks: the ownership closure has its say.
TEST(UpdatePlan, OwnershipLineWhenChangesAreUntracked) {
    // Leaf a tracks only a.py::f. b.py::g, which f depends on, belongs to no leaf and is the only
    // component whose source changes (1 to 2). So exactly one untracked change reaches the
    // ownership closure.
    const auto tree = common::loads(R"({"a": {"components": ["a.py::f"], "children": {}}})");
    // b.py::h has the same source in both graphs, so it is untracked but unchanged and adds
    // nothing to the count.
    auto graph = [](const char* f_body, const char* g_body) {
        return lorewick::graph::graph_from_json(common::loads(
            std::string(R"({"a.py::f": {"relative_path": "a.py", "source_code": ")") + f_body +
            R"(", "depends_on": ["b.py::g"]}, "b.py::g": {"relative_path": "b.py", "source_code": ")" + g_body +
            R"("}, "b.py::h": {"relative_path": "b.py", "source_code": "def h(): pass"}})"));
    };
    common::log::LogCapture cap;
    const up::UpdatePlan plan = up::plan_update(tree, graph("def f(): g()", "def g(): 1"),
                                                graph("def f(): g()", "def g(): 2"), {});
    EXPECT_EQ(plan.steps, logged_steps(cap));
    // There are four steps here, and the ownership closure's line is the third, at index 2.
    ASSERT_EQ(plan.steps.size(), 4u);
    EXPECT_TRUE(plan.steps[2].starts_with("Ownership closure: 1 untracked changed, ")) << plan.steps[2];
}

// A changed component that no leaf tracks and no rule can place (its file
// is in a folder of its own, its neighbours untracked): the closure asks the
// routing callable, as the repair does, when the options allow it.
TEST(UpdatePlan, TheClosureRoutesWhatItsRulesCannotPlace) {
    // x sits in lib/x.py, a file and folder no tracked component shares, and its body changes from
    // 1 to 2. So no rule places it, and only the routing callable can.
    const auto tree = common::loads(R"({"a": {"components": ["a.py::f"], "children": {}}})");
    auto graph = [](const char* body) {
        return lorewick::graph::graph_from_json(common::loads(
            std::string(R"({"a.py::f": {"relative_path": "a.py", "source_code": "def f(): 1"},)") +
            R"("lib/x.py::x": {"relative_path": "lib/x.py", "source_code": ")" + body + R"("}})"));
    };
    const auto old_graph = graph("def x(): 1");
    const auto new_graph = graph("def x(): 2");
    struct Case {
        const char* what;
        bool use_routing_agent;
        bool asked;
        std::optional<std::string> rule;
    } cases[] = {
        {"routing agent on", true, true, "4:routing_agent"},
        {"routing agent off", false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        lorewick::updater::options::UpdateOptions opts;
        opts.use_routing_agent = c.use_routing_agent;
        std::vector<std::optional<std::string>> purposes;
        // The router records the purpose of each call and puts every id it is given in leaf a with
        // the reason "mine". A call therefore shows up both in purposes and as an adoption.
        const lorewick::updater::branchmend::OrphanRouter router =
            [&](const V& ids, const lorewick::updater::branchmend::RoutingContext& context) {
                purposes.push_back(context.purpose);
                std::vector<lorewick::updater::branchmend::RoutingDecision> out;
                for (const auto& id : ids) out.emplace_back(id, "mine", V{"a"});
                return out;
            };
        const up::UpdatePlan plan = up::plan_update(tree, old_graph, new_graph, opts, nullptr, router);
        // With the routing agent off, the callable is never called. With it on, it is called once,
        // for the ownership closure.
        EXPECT_EQ(purposes.size(), c.asked ? 1u : 0u) << c.what;
        if (c.asked && !purposes.empty()) {
            EXPECT_EQ(purposes[0], std::optional<std::string>("ownership")) << c.what;
        }
        const auto* adoption = plan.adoptions.find("lib/x.py::x");
        // find returns null when nothing adopted the component, which maps to no rule. A routed
        // adoption carries the rule 4:routing_agent.
        EXPECT_EQ(adoption ? std::optional<std::string>(adoption->rule()) : std::nullopt, c.rule) << c.what;
        if (c.rule) {
            // The adopted component also appears in the own list of the adopter's report.
            const auto& own = plan.reports.at({"a"}).own;
            EXPECT_NE(std::find(own.begin(), own.end(), "lib/x.py::x"), own.end()) << c.what;
        }
    }
}

// Where new components end up: one in a file whose components an inner
// module owns joins that module; one that neither the rules nor the routing
// answer place is named, with its file, as owned by no module.
TEST(UpdatePlan, NewComponentsJoinTheirFilesModuleOrAreNamedAsUnowned) {
    // pkg owns pkg/__init__.py through its own component a, while sub and other each own one file.
    // The old graph holds just those three components.
    const auto tree = common::loads(R"({"pkg": {"components": ["pkg/__init__.py::a"], "children": {
        "sub": {"components": ["pkg/sub.py::g"], "children": {}},
        "other": {"components": ["pkg/other.py::h"], "children": {}}}}})");
    const auto old_graph = lorewick::graph::graph_from_json(common::loads(R"({
        "pkg/__init__.py::a": {"relative_path": "pkg/__init__.py", "source_code": "def a(): 1"},
        "pkg/sub.py::g": {"relative_path": "pkg/sub.py", "source_code": "def g(): 1"},
        "pkg/other.py::h": {"relative_path": "pkg/other.py", "source_code": "def h(): 1"}})"));
    // with(id, file) copies the old graph's three components and adds one new component at id in
    // file, with a body none of them has.
    auto with = [&](const char* id, const char* file) {
        auto json = common::loads(R"({
            "pkg/__init__.py::a": {"relative_path": "pkg/__init__.py", "source_code": "def a(): 1"},
            "pkg/sub.py::g": {"relative_path": "pkg/sub.py", "source_code": "def g(): 1"},
            "pkg/other.py::h": {"relative_path": "pkg/other.py", "source_code": "def h(): 1"}})");
        json[id] = common::ordered_json{{"relative_path", file}, {"source_code", "def n(): 2"}};
        return lorewick::graph::graph_from_json(json);
    };
    using lorewick::updater::branchmend::OrphanRouter;
    using lorewick::updater::branchmend::RoutingDecision;
    // A component added to pkg/__init__.py joins pkg by its file. One in tools/x.py shares no file
    // or folder with any module: without the agent, or when the agent answers nothing, it stays
    // unowned. When the agent names pkg/other, it joins that leaf.
    struct Case {
        const char* what;
        const char* id;
        const char* file;
        bool routing_agent;
        // The answer of the routing agent: a leaf path, or none for an
        // answer that names no module.
        std::optional<V> answer;
        std::optional<V> owner;  // none: unowned
    } cases[] = {
        {"an inner module's file", "pkg/__init__.py::b", "pkg/__init__.py", false, std::nullopt, V{"pkg"}},
        {"a folder of its own, no routing agent", "tools/x.py::x", "tools/x.py", false, std::nullopt, std::nullopt},
        {"a routing answer naming no module", "tools/x.py::x", "tools/x.py", true, std::nullopt, std::nullopt},
        {"a routing answer naming a leaf", "tools/x.py::x", "tools/x.py", true, V{"pkg", "other"},
         V{"pkg", "other"}},
    };
    for (const auto& c : cases) {
        lorewick::updater::options::UpdateOptions opts;
        opts.use_routing_agent = c.routing_agent;
        // The router returns one decision per id only when the case has an answer; an empty list
        // is how an answer that names no module is modelled.
        const OrphanRouter router = [&](const V& ids, const lorewick::updater::branchmend::RoutingContext&) {
            std::vector<RoutingDecision> out;
            if (c.answer)
                for (const auto& id : ids) out.emplace_back(id, "mine", *c.answer);
            return out;
        };
        const up::UpdatePlan plan = up::plan_update(tree, old_graph, with(c.id, c.file), opts, nullptr, router);
        // Ownership is read from the repaired tree, so the check covers the tree the plan ends
        // with, not just its reports.
        const auto owners = lorewick::module_tree::owner_map(plan.repair.tree);
        const auto* owner = lorewick::module_tree::find_owner(owners, c.id);
        EXPECT_EQ(owner ? std::optional<V>(*owner) : std::nullopt, c.owner) << c.what;
        // The argument only names the folder in the text's first line, as in "Update plan for
        // docs".
        const std::string text = plan.to_text("docs");
        if (c.owner) {
            EXPECT_TRUE(plan.unowned.empty()) << c.what;
            EXPECT_EQ(plan.to_dict()["unowned"], common::ordered_json::array()) << c.what;
            EXPECT_EQ(text.find("owned by no module"), std::string::npos) << c.what;
        } else {
            // Each unowned entry pairs the component id with its file, and to_dict writes it as an
            // object with component_id and file.
            EXPECT_EQ(plan.unowned, (std::vector<up::Unowned>{{c.id, c.file}})) << c.what;
            EXPECT_EQ(plan.to_dict()["unowned"],
                      common::loads(std::string(R"([{"component_id": ")") + c.id + R"(", "file": ")" + c.file +
                                    R"("}])"))
                << c.what;
            // The text states the count in a sentence, then lists each component indented two
            // spaces as "id (file)".
            EXPECT_NE(text.find("1 new component is owned by no module"), std::string::npos) << c.what << text;
            EXPECT_NE(text.find(std::string("  ") + c.id + " (" + c.file + ")\n"), std::string::npos) << text;
            // The hint names the routing agent only when it was not asked for.
            EXPECT_EQ(text.find("use_routing_agent=true") != std::string::npos, !c.routing_agent) << c.what << text;
            // In these unowned cases, waits_for_placement is true exactly when the routing agent
            // was on.
            EXPECT_EQ(plan.waits_for_placement(), c.routing_agent) << c.what;
        }
    }
}

// What the last update left owned by no module is read through the
// change's renames: a component whose file moved goes on under its new id,
// placed by the rules where its new file's module takes it, else named and
// listed; only a deleted one is dropped, and one listed under both its ids
// counts once.
TEST(UpdatePlan, TheLeftOutListIsReadThroughTheRenames) {
    // pkg owns no component itself, and sub and other each own one file. So a component moved into
    // pkg/sub.py has a module that takes it by its file, while one moved under src/tools has none.
    const auto tree = common::loads(R"({"pkg": {"components": [], "children": {
        "sub": {"components": ["pkg/sub.py::g"], "children": {}},
        "other": {"components": ["pkg/other.py::h"], "children": {}}}}})");
    // x keeps this body in the next graph while its id and file change, and the diff counts that
    // as one rename, as asserted below.
    const std::string body = "def x(path):\n    with open(path) as f:\n        return f.read()\n";
    // graph_with adds x under the given id and file, or leaves it out entirely to model a
    // deletion.
    auto graph_with = [&](const std::optional<std::pair<std::string, std::string>>& x) {
        auto json = common::loads(R"({
            "pkg/sub.py::g": {"relative_path": "pkg/sub.py", "source_code": "def g(): 1"},
            "pkg/other.py::h": {"relative_path": "pkg/other.py", "source_code": "def h(): 1"}})");
        if (x) json[x->first] = common::ordered_json{{"relative_path", x->second}, {"source_code", body}};
        return lorewick::graph::graph_from_json(json);
    };
    const std::string x = "tools/x.py::x";
    const auto old_graph = graph_with(std::pair{x, std::string("tools/x.py")});
    // listed is what the last update left owned by no module. dropped is how many of those the
    // plan drops because their component is gone from the next graph.
    struct Case {
        const char* what;
        std::optional<std::pair<std::string, std::string>> next;  // the component in the next graph
        V listed;
        std::optional<V> owner;   // of the new id; none: named as unowned
        std::size_t dropped;
    } cases[] = {
        {"moved to a folder of its own", std::pair{std::string("src/tools/x.py::x"), std::string("src/tools/x.py")},
         {x}, std::nullopt, 0},
        {"listed under both ids", std::pair{std::string("src/tools/x.py::x"), std::string("src/tools/x.py")},
         {x, "src/tools/x.py::x", x}, std::nullopt, 0},
        {"moved into a module's file", std::pair{std::string("pkg/sub.py::x"), std::string("pkg/sub.py")}, {x},
         V{"pkg", "sub"}, 0},
        {"deleted", std::nullopt, {x}, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const lorewick::updater::options::UpdateOptions opts;
        const auto new_graph = graph_with(c.next);
        // The listed ids go in as the last argument. The empty callables and the default prompt
        // budget are passed only to reach it.
        const up::UpdatePlan plan = up::plan_update(tree, old_graph, new_graph, opts, nullptr, {}, {},
                                                    lorewick::config::DEFAULT_PROMPT_BUDGET_TOKENS, c.listed);
        EXPECT_EQ(plan.left_out_dropped, c.dropped);
        // left_out_dropped_line yields a line only when at least one listed component was dropped.
        EXPECT_EQ(plan.left_out_dropped_line().has_value(), c.dropped > 0);
        // A deleted component leaves nothing to place and nothing to name as unowned.
        if (!c.next) {
            EXPECT_TRUE(plan.unowned.empty());
            continue;
        }
        const std::string& moved = c.next->first;
        // Even with x listed twice plus its new id, there is one rename and, below, a single
        // unowned entry.
        ASSERT_EQ(plan.diff.renamed.size(), 1u);
        const auto owners = lorewick::module_tree::owner_map(plan.repair.tree);
        const auto* owner = lorewick::module_tree::find_owner(owners, moved);
        EXPECT_EQ(owner ? std::optional<V>(*owner) : std::nullopt, c.owner);
        if (c.owner) {
            EXPECT_TRUE(plan.unowned.empty());
            // Placed by the rules in pkg/sub, the moved component is listed as undocumented in
            // that leaf's report.
            EXPECT_EQ(plan.reports.at(*c.owner).undocumented, V{moved});
        } else {
            // When left unplaced, it is named under its new id and new file, not under the listed
            // old id.
            EXPECT_EQ(plan.unowned, (std::vector<up::Unowned>{{moved, c.next->second}}));
            EXPECT_NE(plan.to_text("docs").find("\n  " + moved + " (" + c.next->second + ")\n"), std::string::npos)
                << plan.to_text("docs");
        }
    }
}

// The lines on unowned components and the ratios agree in number with what
// they count.
TEST(UpdatePlan, CountedLinesAgreeInNumber) {
    // Each case builds a plan by hand, without calling plan_update, and checks the first unowned
    // line. The wording is singular or plural by count, and the hint in parentheses depends on
    // routing_agent and routing_unasked.
    struct Case {
        std::size_t unowned;
        bool routing_agent;
        const char* line;
        bool unasked = false;  // a plan shown, which asks no model
    };
    const Case cases[] = {
        {1, false,
         "1 new component is owned by no module; no page documents it (no rule places it, and the update finishes "
         "without it; --option use_routing_agent=true lets the routing agent place it, or add it to a module of the "
         "module tree):"},
        {2, false,
         "2 new components are owned by no module; no page documents them (no rule places them, and the update "
         "finishes without them; --option use_routing_agent=true lets the routing agent place them, or add them to a "
         "module of the module tree):"},
        {1, true,
         "1 new component is owned by no module; no page documents it (the routing agent did not place it: the next "
         "update asks it again; or add it to a module of the module tree):"},
        {2, true,
         "2 new components are owned by no module; no page documents them (the routing agent placed none of them: "
         "the next update asks it again; or add them to a module of the module tree):"},
        {1, true,
         "1 new component is owned by no module; no page documents it (the update asks the routing agent to place it "
         "(a plan asks no model); or add it to a module of the module tree):",
         true},
    };
    for (const auto& c : cases) {
        up::UpdatePlan plan;
        plan.routing_agent = c.routing_agent;
        plan.routing_unasked = c.unasked;
        // The ids only need to differ; all of them sit in x.py.
        for (std::size_t i = 0; i < c.unowned; ++i) plan.unowned.push_back({"x.py::f" + std::to_string(i), "x.py"});
        ASSERT_FALSE(plan.unowned_lines().empty());
        EXPECT_EQ(plan.unowned_lines().front(), c.line);
    }
    // The warning of an update that finishes without them.
    up::UpdatePlan left;
    left.unowned.push_back({"x.py::f", "x.py"});
    // left_out_line is the warning form, and it switches between "it" and "them" with the count in
    // the same way.
    EXPECT_TRUE(left.left_out_line().starts_with(
        "1 new component owned by no module is left out: no page documents it (no rule places it"))
        << left.left_out_line();
    left.unowned.push_back({"x.py::g", "x.py"});
    EXPECT_TRUE(left.left_out_line().starts_with(
        "2 new components owned by no module are left out: no page documents them (no rule places them"))
        << left.left_out_line();
    up::UpdatePlan one_leaf;
    // A default plan has no active or structural leaves. With n_leaves set to 1, the count reads
    // "1 leaf", not "1 leaves".
    one_leaf.ratios.n_leaves = 1;
    EXPECT_NE(one_leaf.to_text("docs").find("(0 active, 1 leaf, 0 structural)"), std::string::npos)
        << one_leaf.to_text("docs");
}

// The line on what the routing agent's share left owned by no module
// counts as asked what its prompts listed alone, and the components the
// rules placed beside what an earlier batch placed apart; a run that asked
// it nothing says so. A plan shown says the same of the run to come, and
// which of the components it names wait for a later run.
TEST(UpdatePlan, TheRoutingAgentsShareCountsApartWhatItWasAskedAndWhatTheRulesPlaced) {
    struct Case {
        // asked, beside and later are how many ids go into routing_asked, routing_beside and
        // routing_left. declined is how many asked ids a run leaves unowned. unasked marks a shown
        // plan. room, when set, is the budget the hint names for the next component.
        std::size_t asked, beside, later, declined;
        bool unasked;
        std::optional<std::size_t> room;
        const char* hint;
    };
    // The totals add up: in the first case 2 asked plus 3 later make the 5. In the second, 1 asked
    // plus 2 placed beside make the room for 3, out of 6 once the 3 later are added. The
    // shown-plan cases take the 2600 tokens from routing_budget.
    const Case cases[] = {
        {2, 0, 3, 0, false, std::nullopt,
         "the routing agent was asked about 2 of the 5, as many as this run's prompts have room for at its budget: "
         "the same update again asks it about the rest"},
        {1, 2, 3, 0, false, std::nullopt,
         "this run's prompts have room for 3 of the 6 at its budget: the placement rules placed 2 beside what an "
         "earlier batch placed, and the routing agent was asked about 1: the same update again places the rest the "
         "same way"},
        {0, 2, 3, 0, false, std::nullopt,
         "this run's prompts have room for 2 of the 5 at its budget: the placement rules placed 2 beside what an "
         "earlier batch placed, and this run asked the routing agent nothing: the same update again places the rest "
         "the same way"},
        {0, 0, 3, 0, false, 900,
         "this run asked the routing agent nothing, its prompts having room for none of the 3 at its budget: no leaf "
         "has room for the rest at this budget (the model split none that they would join), so the same update again "
         "places none of them; a budget of 900 tokens has room for the next"},
        {2, 1, 3, 1, false, std::nullopt,
         "this run's prompts have room for 3 of the 6 at its budget: the placement rules placed 1 beside what an "
         "earlier batch placed, and the routing agent was asked about 2 and did not place 1 of those: the next update "
         "asks it again about those, then about the rest"},
        {2, 0, 3, 0, true, std::nullopt,
         "at a budget of 2600 tokens the update's prompts have room for 2 of the 5: it asks the routing agent about "
         "2 (a plan asks no model); the other 3 wait for a later run"},
        {0, 2, 3, 0, true, std::nullopt,
         "at a budget of 2600 tokens the update's prompts have room for 2 of the 5: the placement rules place 2 "
         "beside what an earlier batch placed, and it asks the routing agent nothing; the other 3 wait for a later "
         "run"},
        {0, 0, 3, 0, true, std::nullopt,
         "at a budget of 2600 tokens the update's prompts have room for none of the 3: it asks the routing agent "
         "nothing; they wait for a later run"},
    };
    for (const auto& c : cases) {
        up::UpdatePlan plan;
        plan.routing_agent = true;
        plan.routing_unasked = c.unasked;
        plan.routing_budget = 2600;
        plan.routing_room = c.room;
        // add makes n ids from a stem and an index, such as x.py::later0, and hands each one to
        // also.
        const auto add = [&](std::size_t n, const std::string& stem, auto&& also) {
            for (std::size_t i = 0; i < n; ++i) {
                const std::string id = "x.py::" + stem + std::to_string(i);
                also(id);
            }
        };
        // What a plan names: the asked ones too, which it places nowhere.
        add(c.asked, "asked", [&](const std::string& id) {
            plan.routing_asked.push_back(id);
            // In a run, only the first declined asked ids stay unowned. In a shown plan, every
            // asked id is named.
            if (c.unasked || plan.routing_asked.size() <= c.declined) plan.unowned.push_back({id, "x.py"});
        });
        add(c.beside, "beside", [&](const std::string& id) { plan.routing_beside.push_back(id); });
        add(c.later, "later", [&](const std::string& id) {
            plan.routing_left.insert(id);
            // Components left for later are recorded in routing_left and are also named as
            // unowned.
            plan.unowned.push_back({id, "x.py"});
        });
        // The hint always ends with the advice to add them to a module, whatever the share says
        // before it.
        EXPECT_EQ(plan.unowned_hint(), std::string(c.hint) + "; or add them to a module of the module tree");
        const std::string text = plan.to_text("docs");
        // Only a shown plan marks the later ones as left for a later run; a run lists them bare.
        EXPECT_NE(text.find("  x.py::later0 (x.py)" + std::string(c.unasked ? ": left for a later run" : "") + "\n"),
                  std::string::npos)
            << text;
        if (c.unasked && c.asked > 0) {
            // A shown plan names asked ids as unowned too, so it marks them apart from the ones
            // left for later.
            EXPECT_NE(text.find("  x.py::asked0 (x.py): asked of the routing agent\n"), std::string::npos) << text;
        }
        // to_dict gives the share as three lists, each as long as the case made it.
        const auto share = plan.to_dict()["routing_share"];
        EXPECT_EQ(share["asked"].size(), c.asked);
        EXPECT_EQ(share["placed_beside"].size(), c.beside);
        EXPECT_EQ(share["left_for_later"].size(), c.later);
    }
    // A plan whose rules place the last of the components beside an
    // earlier batch names none owned by no module: the share has a line of
    // its own. A plan without the routing agent has neither.
    up::UpdatePlan last;
    last.routing_agent = true;
    last.routing_unasked = true;
    last.routing_budget = 2600;
    last.routing_beside = {"x.py::f", "x.py::g"};
    // With no unowned entry and 2 placed beside, the text reads room for 2 of the 2, and the share
    // gets a line of its own headed "Routing agent's share".
    EXPECT_NE(last.to_text("docs").find("\nRouting agent's share: at a budget of 2600 tokens the update's prompts "
                                        "have room for 2 of the 2: the placement rules place 2 beside what an earlier "
                                        "batch placed, and it asks the routing agent nothing\n"),
              std::string::npos)
        << last.to_text("docs");
    last.routing_agent = false;
    // Turning the routing agent off drops the routing_share key, even though routing_beside is
    // still set.
    EXPECT_FALSE(last.to_dict().contains("routing_share"));
}

// A component that no module tracked, renamed: the ownership closure adopts
// the new one by its file for this update, so its adopter's page is edited
// for it. It stays untracked: the repaired tree does not list it, and it is
// not named as owned by no module.
TEST(UpdatePlan, ARenamedUntrackedComponentIsAdoptedNotPlaced) {
    // core owns only core/a.py::f, so core/a.py::k in the same file is untracked. The new graph
    // replaces k with k2 of the same body, which the diff takes as one rename.
    const auto tree = common::loads(R"({"core": {"components": ["core/a.py::f"], "children": {}},
        "b1": {"components": ["b/m.py::h"], "children": {}}})");
    const auto old_json = common::loads(R"({
        "core/a.py::f": {"name": "f", "relative_path": "core/a.py", "source_code": "def f(): 1", "depends_on": []},
        "core/a.py::k": {"name": "k", "relative_path": "core/a.py", "source_code": "def k():\n    return 42\n",
                         "depends_on": []},
        "b/m.py::h": {"name": "h", "relative_path": "b/m.py", "source_code": "def h(): 1", "depends_on": []}})");
    auto new_json = old_json;
    new_json.erase("core/a.py::k");
    new_json["core/a.py::k2"] = common::loads(
        R"({"name": "k2", "relative_path": "core/a.py", "source_code": "def k2():\n    return 42\n", "depends_on": []})");
    const auto old_graph = lorewick::graph::graph_from_json(old_json);
    const auto new_graph = lorewick::graph::graph_from_json(new_json);
    // Both settings give the same outcome, so the adoption does not depend on the routing agent.
    for (const bool agent : {false, true}) {
        lorewick::updater::options::UpdateOptions opts;
        opts.use_routing_agent = agent;
        const up::UpdatePlan plan = up::plan_update(tree, old_graph, new_graph, opts);
        ASSERT_EQ(plan.diff.renamed.size(), 1u);
        EXPECT_TRUE(plan.unowned.empty()) << agent;
        EXPECT_EQ(plan.to_text("docs").find("owned by no module"), std::string::npos);
        // The repaired tree equals the input tree, both in the plan and in its dict, so k2 is
        // never added to core's components.
        EXPECT_EQ(plan.repair.tree, tree) << agent;
        EXPECT_EQ(plan.to_dict()["repaired_tree"], tree) << agent;
        ASSERT_TRUE(plan.adoptions.find("core/a.py::k2"));
        EXPECT_EQ(plan.adoptions.find("core/a.py::k2")->leaf_path(), V{"core"});
        // The adoption makes core the only active leaf, and k2 appears in its report's adopted
        // set.
        EXPECT_EQ(plan.order, std::vector<V>{V{"core"}});
        EXPECT_TRUE(plan.reports.at(V{"core"}).adopted.contains("core/a.py::k2"));
    }
}

// The pages' references: a page that names a renamed component, links a
// removed page or names a component whose interface changed is reported.
TEST(UpdatePlan, StaleReferencesOfTheSamplePages) {
    const up::UpdatePlan plan = up::plan_update(PLAN_DOCS, PLAN_OLD, PLAN_NEW, {});
    // In the sample change, get_user was renamed to fetch_user (see the CLI test's change_set),
    // and cache.md is the page of the deleted storage/cache.
    EXPECT_EQ(plan.reports.at({"api", "server", "routes"}).refch, V{"get_user"});
    EXPECT_EQ(plan.reports.at({"storage", "models"}).refch, V{"cache.md"});
    EXPECT_EQ(plan.reports.at({"api", "server", "middleware"}).refch, V{"verify_token"});
}

TEST(UpdatePlan, TextOfTheSamplePlan) {
    const up::UpdatePlan plan = up::plan_update(PLAN_DOCS, PLAN_OLD, PLAN_NEW, {});
    // The whole text is pinned: diff counts, repair counts, report counts, leaves in update order,
    // ratios and road. In every leaf line the key is padded to one common width and the mode to
    // eight characters.
    EXPECT_EQ(plan.to_text("docs"),
              "Update plan for docs\n"
              "  Graph diff: {'added': 2, 'deleted': 1, 'interface': 2, 'body': 4, 'edge': 1, 'renamed': 1}\n"
              "  Tree repair: 1 renamed, 1 removed, 2 routed, 0 orphans, 1 nodes deleted, 0 leaves created, 0 "
              "growth-flagged\n"
              "  Change reports: 9 units, 7 active\n"
              "Active leaves in update order:\n"
              "  1. storage/models           edit    own 2, refch 1, entered 1\n"
              "  2. auth/tokens              edit    own 2, refch 1, entered 1\n"
              "  3. api/server/middleware    edit    own 1, up 1, refch 1\n"
              "  4. cli                      edit    own 1\n"
              "  5. storage/cache            delete  own 1, left 1\n"
              "  6. storage                  edit    own 1, up 1, refch 1, children removed 1\n"
              "  7. api/server/routes        edit    own 2, refch 1, entered 1, left 1\n"
              "Fall-back ratios: r_leaf 0.8571, r_tree 0.1429 (6 active, 7 leaves, 1 structural)\n"
              "Road: incremental update (fall-back above r_leaf 0.9 or r_tree 0.5)\n");
    // order holds each active leaf once, so both have the same size.
    EXPECT_EQ(plan.order.size(), plan.active.size());
    EXPECT_EQ(plan.to_dict()["order"].size(), 7u);
}

// Keys of 24 code points and more, and ten leaves or more: the columns
// still line up, each as wide as its widest entry.
TEST(UpdatePlan, ColumnsLineUpForLongKeysAndManyLeaves) {
    // Starts from a default plan filled with ten reports by hand. Each report has one own
    // component, so every line ends in "own 1".
    up::UpdatePlan plan;
    using lorewick::updater::leaf_mode::Mode;
    const std::vector<std::pair<lorewick::updater::deltabrief::LeafPath, Mode>> leaves = {
        {{"a"}, Mode::edit},
        {{"services", "authentication", "token_store"}, Mode::edit},  // 35 code points
        {{"a_key_of_twenty_four_cps"}, Mode::remove},                 // 24
        {{"b"}, Mode::edit}, {{"c"}, Mode::edit}, {{"d"}, Mode::edit}, {{"e"}, Mode::edit},
        {{"f"}, Mode::edit}, {{"g"}, Mode::edit}, {{"h"}, Mode::edit},
    };
    for (const auto& [path, mode] : leaves) {
        lorewick::updater::deltabrief::LeafReport report(path, mode);
        report.own = {"x"};
        plan.reports.insert_or_assign(path, report);
        plan.order.push_back(path);
    }
    const std::string text = plan.to_text("docs");
    // 31 is the length of the heading line including its newline, so the slice starts at the first
    // leaf line and stops before the ratios line.
    const auto from = text.find("Active leaves in update order:\n") + 31;
    const auto lines = common::splitlines(text.substr(from, text.find("Fall-back") - from));
    ASSERT_EQ(lines.size(), leaves.size());
    // The key column is as wide as the 35-code-point key plus one space. The index is
    // right-aligned to the two digits of 10, so one-digit indices get an extra leading space.
    EXPECT_EQ(lines[0], "   1. a                                   edit    own 1");
    EXPECT_EQ(lines[1], "   2. services/authentication/token_store edit    own 1");
    EXPECT_EQ(lines[2], "   3. a_key_of_twenty_four_cps            delete  own 1");
    EXPECT_EQ(lines[9], "  10. h                                   edit    own 1");
    // Every line has " own 1" at the same offset, which is what lining up means here.
    for (const auto& line : lines) EXPECT_EQ(line.find(" own 1"), lines[0].find(" own 1")) << line;
}

TEST(UpdatePlan, RefusesWhatCannotBePlanned) {
    common::files::TempDir empty("plan-docs");
    // A path that does not exist is refused as not a directory. An existing empty folder gets
    // further and fails for lack of a module tree.
    EXPECT_THROW(up::plan_update(paths::join(empty.path(), "none"), PLAN_OLD, PLAN_NEW, {}), common::NotADirectoryError);
    // try/catch is used instead of EXPECT_THROW so the error's message can be checked as well.
    try {
        up::plan_update(empty.path(), PLAN_OLD, PLAN_NEW, {});
        ADD_FAILURE() << "no error";
    } catch (const common::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("no module tree"), std::string::npos) << e.what();
    }
    // A missing graph file raises FileNotFoundError.
    EXPECT_THROW(up::plan_update(PLAN_DOCS, PLAN_EXAMPLES + "/missing.json", PLAN_NEW, {}), common::FileNotFoundError);
}

// A grown leaf is split as the model's grouping says: each module a new
// leaf under it (named uniquely in the tree), listing only the leaf's own
// components, each once; what no module took stays with the leaf. The new
// leaves' reports say they were re-clustered, and count as structural.
TEST(UpdatePlan, GrownLeafIsSplitAsTheAnswerGroupsIt) {
    // core owns core/x.py::A and util owns util/u.py::U. The new graph adds B, C and D to core's
    // file, so core grows to four components.
    const auto tree = common::loads(R"({"core": {"components": ["core/x.py::A"], "children": {}},
                                        "util": {"components": ["util/u.py::U"], "children": {}}})");
    auto graph = [](const std::vector<std::string>& core_names) {
        auto g = common::loads(R"({"util/u.py::U": {"relative_path": "util/u.py", "source_code": "def U(): pass"}})");
        for (const auto& name : core_names)
            g["core/x.py::" + name] = {{"relative_path", "core/x.py"}, {"source_code", "def " + name + "(): pass"}};
        return lorewick::graph::graph_from_json(g);
    };
    const auto old_graph = graph({"A"});
    // The answer groups A, B and A again under util with path core, and puts C together with
    // util's own U under parse. D is in no group.
    const std::string split =
        R"(<GROUPED_COMPONENTS>{"util": {"path": "core", "components": ["core/x.py::A", "core/x.py::B", )"
        R"("core/x.py::A"]}, "parse": {"components": ["core/x.py::C", "util/u.py::U"]}}</GROUPED_COMPONENTS>)";
    struct Case {
        std::vector<std::string> core;  // the components of core/x.py in the new graph
        std::optional<std::string> answer;
        std::string status;
        std::vector<V> children;
    };
    // A single group gives no split. No answer is unparsable. With only three components the model
    // is not asked at all, and the status is too_small.
    const std::vector<Case> cases = {
        {{"A", "B", "C", "D"}, split, "reclustered", {{"core", "core_util"}, {"core", "parse"}}},
        {{"A", "B", "C", "D"}, "<GROUPED_COMPONENTS>{\"all\": {\"components\": [\"core/x.py::A\"]}}"
                                "</GROUPED_COMPONENTS>", "no_split", {}},
        {{"A", "B", "C", "D"}, std::nullopt, "unparsable", {}},
        {{"A", "B", "C"}, split, "too_small", {}},  // three components: not asked
    };
    for (const auto& c : cases) {
        int asked = 0;
        // ask counts its calls, checks that the prompt names core and lists the new D, and returns
        // the case's answer.
        const auto ask = [&](const std::string& prompt) {
            ++asked;
            EXPECT_NE(prompt.find("These components make up the module \"core\""), std::string::npos);
            EXPECT_NE(prompt.find("core/x.py::D"), std::string::npos);
            return c.answer;
        };
        common::log::LogCapture cap;
        // ask is passed as the seventh argument; the sixth, the routing callable, stays empty.
        const up::UpdatePlan plan = up::plan_update(tree, old_graph, graph(c.core), {}, nullptr, {}, ask);
        EXPECT_EQ(plan.steps, logged_steps(cap));
        ASSERT_EQ(plan.reclustering.size(), 1u) << c.status;
        EXPECT_EQ(recluster::status_name(plan.reclustering[0].status), c.status);
        EXPECT_EQ(asked, c.status == "too_small" ? 0 : 1);
        const auto& core = plan.repair.tree["core"];
        std::vector<V> children;
        for (const auto& path : plan.reclustering[0].children) {
            children.push_back(path);
            EXPECT_TRUE(plan.reports.at(path).reclustered);
            EXPECT_EQ(plan.reports.at(path).mode, lorewick::updater::leaf_mode::Mode::edit);
        }
        EXPECT_EQ(children, c.children);
        // Only the new children count as structural, so n_structural is 2 after the split and 0
        // otherwise.
        EXPECT_EQ(plan.ratios.n_structural, c.children.size());
        if (c.status != "reclustered") {
            // Without a split, core keeps every one of its components and gets no children.
            EXPECT_TRUE(core["children"].empty()) << c.status;
            EXPECT_EQ(core["components"].size(), c.core.size()) << c.status;
            continue;
        }
        // After the split, core keeps only D, the component no group took.
        EXPECT_EQ(core["components"], common::ordered_json::array({"core/x.py::D"}));
        // util is already a top-level module, so the child is named core_util. It lists A once,
        // plus B, and keeps the path the answer gave.
        EXPECT_EQ(core["children"]["core_util"]["components"], common::ordered_json::array({"core/x.py::A", "core/x.py::B"}));
        EXPECT_EQ(core["children"]["core_util"]["path"], "core");
        // parse keeps only C. U is not one of core's components, so it is left out of the child
        // and stays in util, as the next line checks.
        EXPECT_EQ(core["children"]["parse"]["components"], common::ordered_json::array({"core/x.py::C"}));
        EXPECT_EQ(plan.repair.tree["util"]["components"], common::ordered_json::array({"util/u.py::U"}));
        EXPECT_EQ(plan.to_dict()["reclustering"][0]["children"][1], common::ordered_json::array({"core", "parse"}));
    }
}

// A new leaf is found by its name, so it never takes a name whose page it
// does not own: a hand-written page at the top of the folder, a module the
// same update removes (its page goes with it), or the overview's.
TEST(UpdatePlan, NewLeavesTakeNoNameOfAPageTheyDoNotOwn) {
    // The docs folder holds the module tree, notes.md (a page of no module) and gone.md, the page
    // of module gone, whose component is missing from the new graph.
    common::files::TempDir root("plan-names");
    const std::string docs = paths::join(root.path(), "docs");
    common::files::make_dirs(docs);
    common::files::write_atomic(paths::join(docs, "module_tree.json"),
                                R"({"core": {"components": ["core/x.py::A"], "children": {}},
                                    "gone": {"components": ["gone/g.py::G"], "children": {}}})");
    common::files::write_atomic(paths::join(docs, "notes.md"), "# Notes written by hand\n");
    common::files::write_atomic(paths::join(docs, "gone.md"), "# gone\n");
    const std::string old_graph = paths::join(root.path(), "old.json");
    const std::string new_graph = paths::join(root.path(), "new.json");
    common::files::write_atomic(old_graph, R"({"core/x.py::A": {"relative_path": "core/x.py", "source_code": "def A(): pass"},
                                               "gone/g.py::G": {"relative_path": "gone/g.py", "source_code": "def G(): pass"}})");
    // The new graph gives core four components and drops G, so core has grown and the model is
    // asked.
    auto g = common::ordered_json::object();
    for (const char* name : {"A", "B", "C", "D"})
        g[std::string("core/x.py::") + name] = {{"relative_path", "core/x.py"}, {"source_code", std::string("def ") + name + "(): pass"}};
    common::files::write_atomic(new_graph, common::dumps(g));
    // The answer wants leaves named notes, gone, overview and fresh. The first three are names of
    // pages the new leaves would not own, so they get the core_ prefix; fresh is kept as given.
    const auto ask = [](const std::string&) -> std::optional<std::string> {
        return R"(<GROUPED_COMPONENTS>{"notes": {"components": ["core/x.py::A"]}, "gone": {"components": ["core/x.py::B"]},)"
               R"( "overview": {"components": ["core/x.py::C"]}, "fresh": {"components": ["core/x.py::D"]}})"
               R"(</GROUPED_COMPONENTS>)";
    };
    lorewick::updater::options::UpdateOptions opts;
    opts.tau_ren = 1.0;  // "gone" is removed, not renamed into core
    const up::UpdatePlan plan = up::plan_update(docs, old_graph, new_graph, opts, {}, ask);
    ASSERT_EQ(plan.reclustering.size(), 1u) << plan.to_dict().dump();
    EXPECT_EQ(plan.reclustering[0].status, recluster::Status::reclustered);
    EXPECT_EQ(plan.reclustering[0].children,
              (std::vector<V>{{"core", "core_notes"}, {"core", "core_gone"}, {"core", "core_overview"}, {"core", "fresh"}}));
    // gone is removed from the repaired tree, and its name is still not reused for a new leaf.
    EXPECT_FALSE(plan.repair.tree.contains("gone"));
}

}  // namespace
