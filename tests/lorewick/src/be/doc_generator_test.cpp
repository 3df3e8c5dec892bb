// Generating a docs folder's pages with an in-process agent that writes
// each page through the kit it is given, as an agent program would through
// the kit's tool server.

#include "lorewick/src/be/doc_generator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <optional>

#include "common/files.hpp"
#include "common/interrupt.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "lorewick/src/be/kro_toolkit.hpp"
#include "tests/kro/providers/fake_agent.hpp"

namespace {

using common::ordered_json;
using lorewick::doc_generator::ModuleOutcome;
namespace files = common::files;
namespace paths = common::paths;
using ::testing::ElementsAre;

struct DocGenerator : ::testing::Test {
    kro_test::FakeAgent fake;  // `claude` on the search path, never started here
    files::TempDir root{"docgen"};
    lorewick::graph::ComponentGraph graph;
    std::vector<std::string> started;  // module names, in run order
    std::set<std::string> fail;        // modules whose agent fails
    std::set<std::string> no_page;     // modules whose agent writes nothing
    std::set<std::string> limited;     // modules whose agent hits the usage limit
    // Modules whose agent had turns no rate priced, with what its priced turns cost.
    std::map<std::string, double> unpriced;
    // Modules whose agent program ends by the TERM that stops the run (it
    // shares the run's process group): the run records the signal, the
    // program's exit reads as a failure.
    std::set<std::string> signalled;
    // Modules whose agent records these sub-modules and has each documented
    // by a sub-agent before writing its own page.
    std::map<std::string, ordered_json> delegate;
    std::map<std::string, std::pair<std::string, std::string>> prompts;  // module -> (system, user)
    std::optional<std::string> layout;  // the layout the run writes in

    std::string docs() const { return paths::join(root.path(), "docs"); }
    std::string repo() const { return paths::join(root.path(), "shop"); }

    void SetUp() override {
        files::make_dirs(docs());
        files::make_dirs(repo());
        files::write_atomic(paths::join(docs(), "module_tree.json"), R"({
  "api": {"components": ["api.py::f"], "children": {"routes": {"components": ["routes.py::g"], "children": {}}}},
  "cli": {"components": ["cli.py::h"], "children": {}}
})");
    }

    std::unique_ptr<lorewick::krobridge::KroBridge> bridge() {
        lorewick::config::Config c;
        c.repo_path = repo();
        c.layout = layout;
        auto runner = [this](const kro::agent::AgentOptions& options, const std::string& prompt) {
            auto* kit = dynamic_cast<lorewick::kro_toolkit::KroToolKit*>(options.tool_servers.at(0).get());
            const auto& deps = kit->deps();
            started.push_back(deps.current_module_name);
            prompts[deps.current_module_name] = {options.system_prompt.value_or(""), prompt};
            if (fail.count(deps.current_module_name)) throw common::RuntimeError("model overloaded");
            if (signalled.count(deps.current_module_name)) {
                ::raise(SIGTERM);
                throw common::RuntimeError("claude exited with code -15");
            }
            kro::models::Trajectory t;
            if (limited.count(deps.current_module_name)) {
                t.turns.push_back(kro::models::Turn{
                    "go", {kro::models::TextBlock{"You have hit your usage limit. Your limit resets in 90 minutes."}}, {}, 0});
                t.usage_limited = true;
                return t;
            }
            if (auto d = delegate.find(deps.current_module_name); d != delegate.end() && kit->allow_subagent()) {
                kit->record_sub_modules(d->second);
                // A failed tool is the agent's to see; it carries on.
                for (auto it = d->second.begin(); it != d->second.end(); ++it) {
                    try {
                        kit->document_sub_module(it.key());
                    } catch (const std::exception&) {
                    }
                }
            }
            if (!no_page.count(deps.current_module_name)) {
                std::string page;
                for (const auto& p : deps.path_to_current_module)
                    page = layout == std::optional<std::string>("flat") ? p : page + (page.empty() ? "" : "/") + p;
                if (page.empty()) page = "overview";
                kit->write_page(page + ".md", "# " + deps.current_module_name + "\n\nPage of " +
                                                  deps.current_module_name + ". See the routes and the cli.\n");
            }
            t.turns.emplace_back();
            t.usage.cost_usd = 0.25;
            t.usage.input_tokens = 10;
            t.usage.output_tokens = 5;
            if (auto u = unpriced.find(deps.current_module_name); u != unpriced.end()) {
                t.usage.cost_usd = u->second;
                t.usage.unpriced = "claude_code/m";
            }
            return t;
        };
        auto b = std::make_unique<lorewick::krobridge::KroBridge>(c, runner);
        b->require_tool_server_reached = false;
        return b;
    }
};

// The totals line agrees in number with each count it shows.
TEST(DocGeneratorTotals, LineAgreesInNumber) {
    struct Case {
        long runs, turns, tool_calls, unpriced;
        const char* text;
    };
    const Case cases[] = {
        {1, 1, 1, 1, "1 agent run, 1 turn, 1 tool call, 0 tokens, cost unknown (1 run without a rate)"},
        {2, 2, 0, 2, "2 agent runs, 2 turns, 0 tool calls, 0 tokens, cost unknown (2 runs without a rate)"},
    };
    for (const auto& c : cases) {
        lorewick::doc_generator::Totals totals;
        totals.runs = c.runs;
        totals.turns = c.turns;
        totals.tool_calls = c.tool_calls;
        totals.unpriced_runs = c.unpriced;
        EXPECT_THAT(totals.line(), ::testing::HasSubstr(std::string("; ") + c.text + "; elapsed")) << totals.line();
    }
}

// A run with turns no rate priced still costs what its priced turns cost:
// its line and the totals show that part and say what the sum leaves out.
// Only a run with nothing priced has an unknown cost.
TEST_F(DocGenerator, TheTotalsSumThePricedTurnsOfEveryRun) {
    struct Case {
        std::map<std::string, double> unpriced;
        const char* cli;     // the cost on cli's line
        const char* totals;  // the cost on the totals line
        std::optional<double> sum;
    };
    const std::map<std::string, double> nothing_priced = {{"routes", 0}, {"api", 0}, {"cli", 0}, {"shop", 0}};
    const Case cases[] = {
        {{}, "cost $0.2500", "cost $1.0000", 1.0},
        {{{"cli", 0.0001}}, "cost $0.0001 + turns with no rate for claude_code/m", "cost $0.7501 + 1 run without a rate",
         0.7501},
        {{{"cli", 0.0001}, {"api", 0}}, "cost $0.0001 + turns with no rate for claude_code/m",
         "cost $0.5001 + 2 runs without a rate", 0.5001},
        {nothing_priced, "cost unknown (no rate for claude_code/m)", "cost unknown (4 runs without a rate)", std::nullopt},
    };
    for (const auto& c : cases) {
        files::remove_tree(docs());
        SetUp();
        unpriced = c.unpriced;
        auto backend = bridge();
        const auto result = lorewick::doc_generator::generate(*backend, docs(), graph, {});
        ASSERT_EQ(result.modules.size(), 4u);
        EXPECT_EQ(result.modules[2].line(), std::string("[3/4] cli: written (turns 1, tool calls 0, ") + c.cli + ")");
        EXPECT_THAT(result.totals.line(), ::testing::HasSubstr(std::string("60 tokens, ") + c.totals + "; elapsed"));
        ASSERT_EQ(result.totals.cost_usd.has_value(), c.sum.has_value()) << c.totals;
        if (c.sum) {
            EXPECT_NEAR(*result.totals.cost_usd, *c.sum, 1e-12);
        }
        EXPECT_EQ(result.totals.unpriced_runs, static_cast<long>(c.unpriced.size()));
    }
}

TEST_F(DocGenerator, WritesChildrenFirstThenTheOverviewAndSkipsOnTheSecondRun) {
    auto backend = bridge();
    std::vector<std::string> lines;
    auto result = lorewick::doc_generator::generate(*backend, docs(), graph,
                                                    [&](const ModuleOutcome& m) { lines.push_back(m.line()); });
    EXPECT_THAT(started, ElementsAre("routes", "api", "cli", "shop"));
    EXPECT_THAT(lines, ElementsAre("[1/4] api/routes: written (turns 1, tool calls 0, cost $0.2500)",
                                   "[2/4] api: written (turns 1, tool calls 0, cost $0.2500)",
                                   "[3/4] cli: written (turns 1, tool calls 0, cost $0.2500)",
                                   "[4/4] shop (overview): written (turns 1, tool calls 0, cost $0.2500)"));
    EXPECT_TRUE(result.missing.empty());
    EXPECT_EQ(result.totals.written, 4);
    EXPECT_EQ(result.totals.turns, 4);
    EXPECT_EQ(result.totals.tokens, 4 * 15);
    EXPECT_EQ(result.totals.cost_usd, 1.0);
    EXPECT_THAT(result.totals.line(),
                ::testing::MatchesRegex("Totals: pages 4 written, 0 skipped, 0 missing; 4 agent runs, 4 turns, 0 tool calls, 60 "
                                        "tokens, cost \\$1\\.0000; elapsed [0-9.]+s"));
    const ordered_json first = result.modules.front().to_json();
    EXPECT_EQ(first["type"], "module");
    EXPECT_EQ(first["index"], 1);
    EXPECT_EQ(first["count"], 4);
    EXPECT_EQ(first["module"], "api/routes");
    EXPECT_EQ(first["status"], "written");
    EXPECT_EQ(first["tokens"], 15);
    ASSERT_TRUE(result.crosslink);
    EXPECT_TRUE(files::is_file(paths::join(docs(), "api/routes.md")));
    EXPECT_TRUE(files::is_file(paths::join(docs(), "overview.md")));

    started.clear();
    lines.clear();
    result = lorewick::doc_generator::generate(*backend, docs(), graph,
                                               [&](const ModuleOutcome& m) { lines.push_back(m.line()); });
    EXPECT_TRUE(started.empty());
    EXPECT_THAT(lines, ::testing::Each(::testing::HasSubstr("skipped (page exists)")));
    EXPECT_EQ(result.totals.skipped, 4);
    EXPECT_EQ(result.totals.written, 0);
    EXPECT_FALSE(result.totals.cost_usd);
    EXPECT_EQ(result.totals.to_json()["cost_usd"], nullptr);
}

// A hand-written page at the docs root that shares a nested module's name is
// not that module's page: it does not make the run skip the module, does not
// count as its page, is not shown to the parent's run, and the cross-linker neither adds the module's related
// block to it nor links it as the module's page. Where the root is the
// module's own place (flat docs), it is the module's page.
TEST_F(DocGenerator, AModulePageCountsOnlyAtItsOwnPlace) {
    const std::string hand = "# Routing notes\n\nWritten by hand.\n";
    struct Case {
        const char* layout;
        bool writes;  // whether the routes agent writes its page
        const char* routes_line;
        std::vector<std::string> missing;
        const char* linked_from_api;  // where api's page links the routes module; "" when nowhere
    };
    const std::vector<Case> cases{
        {"hierarchical", true, "[1/4] api/routes: written (turns 1, tool calls 0, cost $0.2500)", {}, "api/routes.md"},
        {"hierarchical", false, "[1/4] api/routes: no page written (turns 1, tool calls 0, cost $0.2500)", {"api/routes.md"}, ""},
        {"flat", true, "[1/4] api/routes: skipped (page exists)", {}, "routes.md"},
    };
    for (const auto& c : cases) {
        files::remove_tree(docs());
        SetUp();
        files::write_atomic(paths::join(docs(), "routes.md"), hand);
        layout = c.layout;
        no_page.clear();
        if (!c.writes) no_page.insert("routes");
        auto backend = bridge();
        std::vector<std::string> lines;
        auto result = lorewick::doc_generator::generate(*backend, docs(), graph,
                                                        [&](const ModuleOutcome& m) { lines.push_back(m.line()); });
        ASSERT_FALSE(lines.empty()) << c.layout;
        EXPECT_EQ(lines.front(), c.routes_line) << c.layout;
        EXPECT_EQ(result.missing, c.missing) << c.layout;
        ASSERT_TRUE(result.crosslink) << c.layout;
        // The parent's run is shown the child's page, and only that.
        const bool own_place = std::string(c.layout) == "flat";
        EXPECT_EQ(prompts["api"].second.find("Written by hand") != std::string::npos, own_place) << c.layout;
        if (!own_place) {
            EXPECT_EQ(files::read_text(paths::join(docs(), "routes.md")), hand) << c.layout;
        }
        const std::string api = files::read_text(paths::join(docs(), "api.md"));
        if (*c.linked_from_api)
            EXPECT_THAT(api, ::testing::HasSubstr("[routes](" + std::string(c.linked_from_api) + ")")) << c.layout;
        else
            EXPECT_THAT(api, ::testing::Not(::testing::HasSubstr("routes.md"))) << c.layout;
    }
}

// Children are written first, so a parent's run is shown its children's
// pages and the overview's run the top-level pages; every run's system
// prompt names the page tools.
TEST_F(DocGenerator, ParentsAndTheOverviewAreShownThePagesBelowThem) {
    auto backend = bridge();
    lorewick::doc_generator::generate(*backend, docs(), graph);
    ASSERT_EQ(prompts.size(), 4u);
    const auto& [api_system, api_user] = prompts["api"];
    EXPECT_THAT(api_user, ::testing::StartsWith("Write the overview of the module \"api\""));
    EXPECT_THAT(api_user, ::testing::HasSubstr(R"("docs": "# routes\n\nPage of routes.)"));
    EXPECT_THAT(api_user, ::testing::Not(::testing::HasSubstr("Page of cli.")));
    const auto& overview_user = prompts["shop"].second;
    EXPECT_THAT(overview_user, ::testing::StartsWith("Write the overview of the repository \"shop\""));
    EXPECT_THAT(overview_user, ::testing::HasSubstr(R"("docs": "# api\n\nPage of api.)"));
    EXPECT_THAT(overview_user, ::testing::HasSubstr(R"("docs": "# cli\n\nPage of cli.)"));
    // A leaf gets the module prompt with its place in the tree.
    EXPECT_THAT(prompts["routes"].second, ::testing::StartsWith("Document the module \"routes\""));
    for (const auto& [module, texts] : prompts)
        EXPECT_THAT(texts.first, ::testing::HasSubstr("- write_page(path, content): write a whole page")) << module;
}

TEST_F(DocGenerator, AFailedModuleIsReportedTheOthersProceedAndItsPageIsMissing) {
    fail = {"routes"};
    no_page = {"cli"};
    auto backend = bridge();
    std::vector<std::string> lines;
    auto result = lorewick::doc_generator::generate(*backend, docs(), graph,
                                                    [&](const ModuleOutcome& m) { lines.push_back(m.line()); });
    EXPECT_THAT(started, ElementsAre("routes", "api", "cli", "shop"));
    EXPECT_EQ(lines.front(), "[1/4] api/routes: failed: RuntimeError: model overloaded");
    EXPECT_THAT(lines, ::testing::Contains("[3/4] cli: no page written (turns 1, tool calls 0, cost $0.2500)"));
    EXPECT_THAT(result.missing, ElementsAre("api/routes.md", "cli.md"));
    EXPECT_EQ(result.totals.failed, 1);
    EXPECT_EQ(result.totals.missing, 2);
    EXPECT_EQ(result.modules.front().to_json()["error"], "RuntimeError: model overloaded");
    // The pages that exist are cross-linked all the same.
    ASSERT_TRUE(result.crosslink);
    EXPECT_TRUE(result.crosslink->complete());
}

// A module run whose program ended by the signal that stops the run is
// stopped, not failed: no later run starts, and nothing is reported missing.
TEST_F(DocGenerator, AModuleRunEndedByTheStoppingSignalIsStoppedNotFailed) {
    signalled = {"routes"};
    auto backend = bridge();
    std::vector<std::string> lines;
    std::optional<lorewick::doc_generator::GenerateResult> result;
    {
        common::interrupt::Watch watch;
        result = lorewick::doc_generator::generate(*backend, docs(), graph,
                                                   [&](const ModuleOutcome& m) { lines.push_back(m.line()); });
        EXPECT_EQ(common::interrupt::pending(), SIGTERM);
    }
    common::interrupt::clear();
    EXPECT_THAT(started, ElementsAre("routes"));
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.front(), ::testing::StartsWith("[1/4] api/routes: stopped: interrupted"));
    EXPECT_TRUE(result->interrupted);
    EXPECT_EQ(result->totals.failed, 0);
    EXPECT_FALSE(result->crosslink);
}

// The usage limit: no later module run starts, and the stop is said once.
TEST_F(DocGenerator, TheUsageLimitStopsStartingModuleRuns) {
    limited = {"api"};
    auto backend = bridge();
    std::vector<std::string> lines;
    auto result = lorewick::doc_generator::generate(*backend, docs(), graph,
                                                    [&](const ModuleOutcome& m) { lines.push_back(m.line()); });
    EXPECT_THAT(started, ElementsAre("routes", "api"));
    EXPECT_THAT(lines, ElementsAre("[1/4] api/routes: written (turns 1, tool calls 0, cost $0.2500)",
                                   "[2/4] api: stopped: usage limit reached: retry in 90 minutes; 2 module runs not started"));
    EXPECT_EQ(result.usage_limit_minutes, 90);
    EXPECT_TRUE(result.stopped());
    EXPECT_FALSE(result.crosslink);
    EXPECT_EQ(result.totals.runs, 1);
    EXPECT_EQ(result.totals.cost_usd, 0.25);
}

// A sub-module that a sub-agent wrote gets a line of its own with its run's
// cost, and every run reaches the total.
TEST_F(DocGenerator, DelegatedRunsGetTheirOwnLinesAndReachTheTotal) {
    for (auto [id, file] : {std::pair{"cli.py::h", "cli.py"}, std::pair{"cmd.py::k", "cmd.py"}}) {
        lorewick::graph::Node n;
        n.id = id;
        n.relative_path = file;
        n.source_code = "def x(): pass";
        graph.insert(id, n);
    }
    const std::string tree = R"({
  "api": {"components": ["api.py::f"], "children": {}},
  "cli": {"components": ["cli.py::h", "cmd.py::k"], "children": {}}
})";
    files::write_atomic(paths::join(docs(), "module_tree.json"), tree);
    delegate["cli"] = ordered_json{{"cmd", {"cmd.py::k"}}};
    auto backend = bridge();
    std::vector<std::string> lines;
    auto result = lorewick::doc_generator::generate(*backend, docs(), graph,
                                                    [&](const ModuleOutcome& m) { lines.push_back(m.line()); });
    EXPECT_THAT(started, ElementsAre("api", "cli", "cmd", "shop"));
    EXPECT_THAT(lines, ElementsAre("[1/3] api: written (turns 1, tool calls 0, cost $0.2500)",
                                   "[2/3] cli/cmd: written by a sub-agent (turns 1, tool calls 0, cost $0.2500)",
                                   "[2/3] cli: written (turns 1, tool calls 0, cost $0.2500)",
                                   "[3/3] shop (overview): written (turns 1, tool calls 0, cost $0.2500)"));
    EXPECT_EQ(result.totals.runs, 4);
    EXPECT_EQ(result.totals.cost_usd, 1.0);
    EXPECT_THAT(result.totals.line(), ::testing::StartsWith("Totals: pages 4 written, 0 skipped, 0 missing; 4 agent runs,"));
    EXPECT_TRUE(result.missing.empty());

    // The sub-agent meets the usage limit; the parent's agent finishes its
    // page, and no later run starts.
    for (const char* page : {"cli.md", "cli/cmd.md", "overview.md"}) files::remove_file(paths::join(docs(), page));
    files::write_atomic(paths::join(docs(), "module_tree.json"), tree);
    limited = {"cmd"};
    started.clear();
    lines.clear();
    result = lorewick::doc_generator::generate(*backend, docs(), graph,
                                               [&](const ModuleOutcome& m) { lines.push_back(m.line()); });
    EXPECT_THAT(started, ElementsAre("cli", "cmd"));
    EXPECT_THAT(lines, ElementsAre("[1/3] api: skipped (page exists)", "[2/3] cli: written (turns 1, tool calls 0, cost $0.2500)",
                                   "[2/3] cli: stopped: usage limit reached: retry in 90 minutes; 1 module run not started"));
    EXPECT_EQ(result.usage_limit_minutes, 90);
}

TEST(DocGeneratorOrder, PostOrderThenOverview) {
    auto order = lorewick::doc_generator::run_order(common::loads(
        R"({"a": {"children": {"b": {"children": {"c": {}}}, "d": {}}}, "e": {}, "../x": {}})"));
    using P = std::vector<std::string>;
    EXPECT_THAT(order, ElementsAre(P{"a", "b", "c"}, P{"a", "b"}, P{"a", "d"}, P{"a"}, P{"e"}, P{}));
}

}  // namespace
