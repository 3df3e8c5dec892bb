/*
 * Checks the scripted test backend against how the real backend should behave. The module agent
 * skips a page that already exists and keeps last_usage from the last run that finished. The
 * update agent writes the scripted pages, reports writes outside its allowed set, and refuses
 * paths that leave the docs folder.
 */
#include "tests/support/scripted_backend.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "lorewick/src/be/updater/pagestore.hpp"

namespace {

using namespace lorewick::updater;
namespace files = common::files;
namespace paths = common::paths;

TEST(ScriptedBackend, ModuleAgentSkipsExistingPagesLikeTheRealOne) {
    files::TempDir tmp;
    scripted::ScriptedBackend backend;
    lorewick::graph::ComponentGraph graph;
    lorewick::backend::ModuleTree tree = common::ordered_json::object();
    // last_usage starts empty and is set only once a run completes.
    EXPECT_FALSE(backend.last_usage);
    backend.run_module_agent_on(tree, "core", graph, {}, {"core"}, tmp.path());
    EXPECT_TRUE(pagestore::page_exists(tmp.path(), "core"));
    ASSERT_TRUE(backend.last_usage);

    // A marker value shows whether later runs overwrite last_usage: neither the skipped run nor
    // the failing run touches it.
    backend.last_usage = common::ordered_json{{"marker", 1}};
    backend.run_module_agent_on(tree, "core", graph, {}, {"core"}, tmp.path());
    EXPECT_TRUE(backend.calls.back().skipped);
    EXPECT_EQ(backend.last_usage, (common::ordered_json{{"marker", 1}}));

    // A failing run keeps the usage of the last finished one.
    scripted::Step failing;
    // The queued step throws OSError when the module agent runs it.
    failing.fail = scripted::fail_with<common::OSError>("disk full");
    backend.module_steps.push_back(failing);
    EXPECT_THROW(backend.run_module_agent_on(tree, "io", graph, {}, {"io"}, tmp.path()), common::OSError);
    EXPECT_EQ(backend.last_usage, (common::ordered_json{{"marker", 1}}));
}

TEST(ScriptedBackend, UpdateAgentWritesAndReportsWritesOutsideItsSet) {
    files::TempDir tmp;
    scripted::ScriptedBackend backend;
    scripted::Step step;
    step.write_pages = {{"core", "# core\n"}, {"io", "# io\n"}};
    step.reply = "done";
    backend.update_steps.push_back(step);
    lorewick::backend::LoreWickDeps deps;
    deps.absolute_docs_path = tmp.path();
    deps.allowed_write_paths = std::set<std::string>{pagestore::page_path(tmp.path(), "core")};
    auto reply = backend.run_update_agent("sys", "user", deps);
    EXPECT_EQ(reply.text, "done");
    // The two scripted page writes count as two tool calls.
    EXPECT_EQ(reply.meta["tool_calls"], 2);
    // io.md is still written but is reported as outside the write set.
    EXPECT_EQ(backend.calls.back().outside_write_set, (std::vector<std::string>{pagestore::page_path(tmp.path(), "io")}));
    // may_write normalizes the path, so ./core.md matches the allowed core page.
    EXPECT_TRUE(deps.may_write(tmp.path() + "/./core.md"));
    EXPECT_FALSE(deps.may_write(tmp.path() + "/io.md"));

    scripted::Step escape;
    escape.write_files = {{"../outside.md", "x"}};
    backend.update_steps.push_back(escape);
    // A relative path that climbs out of the docs folder raises ValueError, and no file appears
    // next to the folder.
    EXPECT_THROW(backend.run_update_agent("sys", "user", deps), common::ValueError);
    EXPECT_FALSE(files::exists(paths::join(paths::dirname(tmp.path()), "outside.md")));
}

}  // namespace
