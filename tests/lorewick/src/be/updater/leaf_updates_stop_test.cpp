// An update of a copy of the sample docs, run with a scripted backend: what
// stops it at a leaf (the usage limit, an interruption) leaves that leaf and
// every later one not done and removes nothing after it; the repaired tree
// and the record of what finished stay, and the next update does the rest.
#include "lorewick/src/be/updater/leaf_updates.hpp"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // Step{.field = ...} in the scripts

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <optional>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/interrupt.hpp"
#include "common/paths.hpp"
#include "common/json.hpp"
#include "lorewick/src/be/updater/options.hpp"
#include "lorewick/src/be/updater/recluster.hpp"
#include "lorewick/src/be/updater/routing_agent.hpp"
#include "lorewick/src/be/updater/update_progress.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scripted_backend.hpp"

namespace leaf_updates_tests {
namespace {

using namespace lorewick::updater;
using scripted::ScriptedBackend;
using scripted::Step;
using ::testing::Each;
using ::testing::HasSubstr;
namespace files = common::files;
namespace paths = common::paths;

const std::string EXAMPLES = paths::join(LOREWICK_SOURCE_DIR, "examples");

struct LeafUpdates : ::testing::Test {
    files::TempDir tmp;
    std::string docs = paths::join(tmp.path(), "docs");
    lorewick::config::Config config;
    ScriptedBackend backend;
    std::vector<std::string> lines;

    void SetUp() override {
        ASSERT_EQ(test_support::run_process({"/bin/cp", "-R", EXAMPLES + "/docs", docs}).exit_code, 0);
        config.repo_path = tmp.path();
    }
    std::string tree_text() const { return files::read_text(paths::join(docs, "module_tree.json")); }
    leaf_updates::UpdateRun update() {
        return leaf_updates::run_update(backend, config, docs, EXAMPLES + "/graph_old.json",
                                        EXAMPLES + "/graph_new.json", {},
                                        [&](const leaf_updates::LeafOutcome& leaf) { lines.push_back(leaf.line()); });
    }
};

TEST_F(LeafUpdates, AStopAtTheFirstLeafLeavesEveryLeafNotDoneAndThePagesAsTheyWere) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string not_done;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"usage limit", [] { throw lorewick::backend::UsageLimitError(42); },
         "not done: usage limit reached: retry in 42 minutes",
         "UsageLimitError: usage limit reached: retry in 42 minutes"},
        {"interruption", [] { throw common::KeyboardInterrupt(); }, "not done: interrupted",
         "Interrupted: the run was stopped by a signal"},
    };
    const std::string tree_before = tree_text();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        backend.calls.clear();
        backend.update_steps.push_back(Step{.fail = c.fail});
        const auto run = update();
        ASSERT_EQ(run.leaves.size(), 7u);
        EXPECT_THAT(lines, Each(HasSubstr(c.not_done)));
        EXPECT_TRUE(run.failed());
        EXPECT_EQ(run.usage_limit_minutes.has_value(), c.name == std::string("usage limit"));
        EXPECT_EQ(run.interrupted, c.name == std::string("interruption"));
        // One call, recorded with its error; no later leaf ran.
        EXPECT_EQ(backend.calls.size(), 1u);
        ASSERT_EQ(run.record.calls.size(), 1u);
        EXPECT_EQ(run.record.calls[0].error, c.error);
        EXPECT_EQ(run.record.to_dict()["calls"][0]["error"], c.error);
        // The deleted leaf at the end kept its page; the tree is the
        // repaired one, recorded with a plan of which nothing is done.
        EXPECT_TRUE(files::is_file(paths::join(docs, "storage/cache.md")));
        EXPECT_TRUE(run.record.pages_removed.empty());
        EXPECT_TRUE(run.tree_saved);
        EXPECT_NE(tree_text(), tree_before);
        const auto progress = update_progress::load(docs);
        ASSERT_TRUE(progress);
        EXPECT_EQ(progress->order.size(), 7u);
        EXPECT_TRUE(progress->done.empty());
    }
}

TEST_F(LeafUpdates, ALimitMidwayKeepsTheLeavesDoneBeforeIt) {
    backend.update_steps.push_back(Step{});
    backend.update_steps.push_back(Step{.fail = [] { throw lorewick::backend::UsageLimitError(5); }});
    const auto run = update();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_THAT(lines[0], HasSubstr(": ok"));
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_THAT(lines[i], HasSubstr("not done: usage limit reached: retry in 5 minutes")) << i;
    EXPECT_EQ(run.usage_limit_minutes, 5);
    EXPECT_EQ(backend.calls.size(), 2u);
    EXPECT_TRUE(files::is_file(paths::join(docs, "storage/cache.md")));
    EXPECT_TRUE(run.tree_saved);

    // The next update does the six leaves not done, in the same order, and
    // repairs nothing again; a finished update leaves no record.
    const std::string repaired = tree_text();
    const auto first = run.plan.order;
    lines.clear();
    backend.calls.clear();
    const auto rest = update();
    EXPECT_TRUE(rest.plan.resumed);
    EXPECT_EQ(rest.plan.order, std::vector<std::vector<std::string>>(first.begin() + 1, first.end()));
    for (const auto& path : rest.plan.order) EXPECT_EQ(rest.plan.reports.at(path), run.plan.reports.at(path));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_THAT(lines, Each(HasSubstr(": ok")));
    EXPECT_FALSE(rest.failed());
    EXPECT_EQ(tree_text(), repaired);
    EXPECT_FALSE(files::exists(paths::join(docs, "storage/cache.md")));
    EXPECT_FALSE(update_progress::load(docs));
}

// A signal recorded while the program watches for one (between two leaves,
// where no agent program runs to notice it) stops the update before the
// next leaf.
TEST_F(LeafUpdates, ASignalRecordedBetweenLeavesStopsBeforeTheNextOne) {
    {
        common::interrupt::Watch watch;
        ASSERT_EQ(::raise(SIGTERM), 0);
        ASSERT_EQ(common::interrupt::pending(), SIGTERM);
        const auto run = update();
        EXPECT_TRUE(run.interrupted);
        EXPECT_TRUE(backend.calls.empty());
        EXPECT_THAT(lines, Each(HasSubstr("not done: interrupted")));
        EXPECT_TRUE(run.tree_saved);
    }
    common::interrupt::clear();
    lines.clear();
    const auto run = update();
    EXPECT_FALSE(run.interrupted);
    EXPECT_TRUE(run.tree_saved);
    EXPECT_FALSE(files::exists(paths::join(docs, "storage/cache.md")));
}

// The sample's new graph with `extra` components, written into `folder`.
std::string new_graph_with(const std::string& folder, const common::ordered_json& extra) {
    auto graph = common::loads(files::read_text(EXAMPLES + "/graph_new.json"));
    for (auto it = extra.begin(); it != extra.end(); ++it) graph[it.key()] = it.value();
    const std::string path = paths::join(folder, "graph_extra.json");
    files::write_atomic(path, graph.dump());
    return path;
}

common::ordered_json component(const std::string& name, const std::string& file) {
    return {{"name", name}, {"component_type", "class"}, {"relative_path", file},
            {"depends_on", common::ordered_json::array()}, {"source_code", "class " + name + ":\n    pass\n"}};
}

// A model call whose program ends by the signal that stops the run (the
// program shares the run's process group, so a Ctrl-C or a hang-up reaches
// both): the call fails while the signal is recorded. That is the stop, not
// an answer: neither "no placement" for the routing call nor a leaf left as
// it is by the re-clustering call, before which no page and no tree change;
// nor a failed leaf run.
TEST_F(LeafUpdates, AModelCallEndedByTheStoppingSignalStopsTheUpdate) {
    const auto signalled = [](const std::string&) -> std::optional<std::string> {
        ::raise(SIGTERM);
        throw common::RuntimeError("claude exited with code -15");
    };
    const std::string unplaceable =
        new_graph_with(tmp.path(), {{"tools/x.py::helper", component("helper", "tools/x.py")}});
    common::ordered_json grown = common::ordered_json::object();
    for (const char* name : {"Role", "Permission", "Token"})
        grown[std::string("webapp/storage/models.py::") + name] = component(name, "webapp/storage/models.py");
    struct Case {
        const char* name;
        std::string new_graph;
        bool routing;
        bool reclustering;
    };
    const std::vector<Case> cases = {
        {"routing call", unplaceable, true, false},
        {"re-clustering call", "", false, true},
        {"leaf run", EXAMPLES + "/graph_new.json", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(test_support::run_process({"/bin/rm", "-rf", docs}).exit_code, 0);
        ASSERT_EQ(test_support::run_process({"/bin/cp", "-R", EXAMPLES + "/docs", docs}).exit_code, 0);
        const std::string new_graph = c.reclustering ? new_graph_with(tmp.path(), grown) : c.new_graph;
        const std::string tree_before = tree_text();
        lines.clear();
        backend.calls.clear();
        backend.update_steps.clear();
        if (!c.routing && !c.reclustering)
            backend.update_steps.push_back(Step{.fail = [&] { signalled(""); }});
        options::UpdateOptions opts;
        opts.use_routing_agent = c.routing;
        leaf_updates::UpdateRun run;
        {
            common::interrupt::Watch watch;
            run = leaf_updates::run_update(
                backend, config, docs, EXAMPLES + "/graph_old.json", new_graph, opts,
                [&](const leaf_updates::LeafOutcome& leaf) { lines.push_back(leaf.line()); }, {},
                c.routing ? routing_agent::make_router(signalled) : branchmend::OrphanRouter{},
                c.reclustering ? recluster::Complete(signalled) : recluster::Complete{});
            EXPECT_EQ(common::interrupt::pending(), SIGTERM);
        }
        common::interrupt::clear();
        EXPECT_TRUE(run.interrupted);
        if (c.routing || c.reclustering) {
            EXPECT_TRUE(backend.calls.empty());
            EXPECT_TRUE(lines.empty());
            EXPECT_FALSE(run.tree_saved);
            EXPECT_EQ(tree_text(), tree_before);
            EXPECT_FALSE(update_progress::load(docs));
        } else {
            ASSERT_EQ(lines.size(), 7u);
            EXPECT_THAT(lines, Each(HasSubstr("not done: interrupted")));
            ASSERT_EQ(run.record.calls.size(), 1u);
            EXPECT_EQ(run.record.calls[0].error, "Interrupted: the run was stopped by a signal");
        }
    }
}

}  // namespace
}  // namespace leaf_updates_tests
