// `lorewick generate` through the real `claude -p` and the scripted model:
// each module's agent writes its page with the product's write_page tool,
// children first, the overview last; a second run starts no agent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "tests/e2e/support/agent_home.hpp"
#include "tests/e2e/support/scripted_model.hpp"
#include "tests/support/process.hpp"

namespace {

using e2e_support::AgentHome;
using e2e_support::Program;
using e2e_support::ScriptedModel;
using json = nlohmann::json;
namespace files = common::files;
namespace paths = common::paths;

// Two turns per module: write the page through our tool, then finish.
json page_turns(const std::string& module, const std::string& page) {
    const std::string tool = "^mcp__lorewick_[0-9a-f]+(__|\\.)write_page$";
    return json::array(
        {{{"when", {{"last", "user"}, {"last_re", "Document the module \"" + module + "\""}}},
          {"blocks",
           {{{"text", "Writing the page of " + module + "."}},
            {{"tool", tool}, {"input", {{"path", page}, {"content", "# " + module + "\n\nAbout " + module + ".\n"}}}}}}},
         {{"when", {{"last", "tool_result"}, {"last_re", "Wrote " + page}}},
          {"blocks", {{{"text", "Page of " + module + " written. DONE"}}}}}});
}

class KroBridgeE2E : public ::testing::TestWithParam<Program> {};

TEST_P(KroBridgeE2E, GenerateWritesEveryPageThroughTheToolServer) {
    const Program program = GetParam();
    const std::string provider = program == Program::claude ? "claude-code" : "codex";
    const auto exe = e2e_support::find_program(program);
    if (!exe) GTEST_SKIP() << e2e_support::program_name(program) << " is not installed: run `make e2e-deps`";
    json turns = json::array();
    for (const auto& [module, page] : std::vector<std::pair<std::string, std::string>>{
             {"child", "parent/child.md"}, {"parent", "parent.md"}, {"leaf", "leaf.md"}, {"work", "overview.md"}})
        for (auto& t : page_turns(module, page)) turns.push_back(t);
    ScriptedModel server(json{{"turns", turns}});
    AgentHome home(program, server.base_url());

    files::TempDir root("krobridge-e2e");
    const std::string docs = paths::join(root.path(), "docs");
    files::make_dirs(docs);
    files::write_atomic(paths::join(docs, "module_tree.json"), R"({
  "parent": {"components": ["p.py::P"], "children": {"child": {"components": ["c.py::C"], "children": {}}}},
  "leaf": {"components": ["l.py::L"], "children": {}}
})");
    const std::string graph = paths::join(root.path(), "graph.json");
    files::write_atomic(graph, R"({
  "p.py::P": {"name": "P", "relative_path": "p.py", "source_code": "class P: pass", "depends_on": ["c.py::C"]},
  "c.py::C": {"name": "C", "relative_path": "c.py", "source_code": "class C: pass", "depends_on": []},
  "l.py::L": {"name": "L", "relative_path": "l.py", "source_code": "def L(): pass", "depends_on": []}
})");

    test_support::ProcessOptions options;
    options.cwd = home.work();
    options.env = home.environment();
    for (auto& e : *options.env)
        if (e.rfind("PATH=", 0) == 0) e = "PATH=" + paths::dirname(*exe) + ":" + e.substr(5);
    options.timeout = std::chrono::seconds(240);
    auto r = test_support::run_lorewick({"generate", docs, "--graph", graph, "--repo", home.work(), "--provider", provider}, options);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, ::testing::HasSubstr("parent/child: written (turns 1, tool calls 1"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("work (overview): written"));
    for (const char* page : {"parent/child.md", "parent.md", "leaf.md", "overview.md"})
        EXPECT_TRUE(files::is_file(paths::join(docs, page))) << page << "\n" << r.out;
    EXPECT_EQ(server.turns_left(), 0);
    // The model's text, then the related-pages block of the cross-linking pass.
    const std::string child = files::read_text(paths::join(docs, "parent/child.md"));
    EXPECT_THAT(child, ::testing::StartsWith("# child\n\nAbout child.\n"));
    EXPECT_THAT(child, ::testing::HasSubstr("[parent](../parent.md)"));

    // Every page exists: the second run starts no agent.
    const auto before = server.turn_requests().size();
    r = test_support::run_lorewick({"generate", docs, "--graph", graph, "--repo", home.work(), "--provider", provider}, options);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(server.turn_requests().size(), before);
}

// A delegating parent: its agent records a sub-module and hands it to a
// sub-agent, a second `claude` started by the tool call, which writes the
// sub-module's page while the parent's call waits.
TEST(KroBridgeDelegationE2E, ASubModuleCallStartsASecondAgent) {
    const auto exe = e2e_support::find_program(Program::claude);
    if (!exe) GTEST_SKIP() << "claude is not installed: run `make e2e-deps`";
    const std::string tool = "^mcp__lorewick_[0-9a-f]+__";
    json turns = json::array({
        {{"when", {{"last", "user"}, {"last_re", "Document the module \"parent\""}}},
         {"blocks", {{{"tool", tool + "record_sub_modules$"}, {"input", {{"sub_modules", {{"part", {"c.py::C"}}}}}}}}}},
        {{"when", {{"last", "tool_result"}, {"last_re", "Recorded 1 sub-module"}}},
         {"blocks", {{{"tool", tool + "document_sub_module$"}, {"input", {{"name", "part"}}}}}}},
        {{"when", {{"last", "tool_result"}, {"last_re", "Documented sub-module part"}}},
         {"blocks", {{{"tool", tool + "write_page$"}, {"input", {{"path", "parent.md"}, {"content", "# parent\n"}}}}}}},
    });
    for (auto& t : page_turns("part", "parent/part.md")) turns.push_back(t);
    for (auto& t : page_turns("work", "overview.md")) turns.push_back(t);
    turns.push_back({{"when", {{"last", "tool_result"}, {"last_re", "Wrote parent.md"}}},
                     {"blocks", {{{"text", "Parent written. DONE"}}}}});
    ScriptedModel server(json{{"turns", turns}});
    AgentHome home(Program::claude, server.base_url());

    files::TempDir root("krobridge-e2e");
    const std::string docs = paths::join(root.path(), "docs");
    files::make_dirs(docs);
    files::write_atomic(paths::join(docs, "module_tree.json"),
                        R"({"parent": {"components": ["p.py::P", "c.py::C"], "children": {}}})");
    const std::string graph = paths::join(root.path(), "graph.json");
    files::write_atomic(graph, R"({
  "p.py::P": {"name": "P", "relative_path": "p.py", "source_code": "class P: pass", "depends_on": ["c.py::C"]},
  "c.py::C": {"name": "C", "relative_path": "c.py", "source_code": "class C: pass", "depends_on": []}
})");
    test_support::ProcessOptions options;
    options.cwd = home.work();
    options.env = home.environment();
    for (auto& e : *options.env)
        if (e.rfind("PATH=", 0) == 0) e = "PATH=" + paths::dirname(*exe) + ":" + e.substr(5);
    options.timeout = std::chrono::seconds(240);
    auto r = test_support::run_lorewick(
        {"generate", docs, "--graph", graph, "--repo", home.work(), "--max-tokens-per-leaf", "0"}, options);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, ::testing::HasSubstr("parent: written (turns 1, tool calls 3"));
    EXPECT_TRUE(files::is_file(paths::join(docs, "parent/part.md")));
    const auto tree = json::parse(files::read_text(paths::join(docs, "module_tree.json")));
    EXPECT_EQ(tree["parent"]["children"]["part"]["components"], json::array({"c.py::C"}));
    EXPECT_EQ(server.turns_left(), 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, KroBridgeE2E, ::testing::Values(Program::claude, Program::codex),
                         [](const auto& info) { return std::string(e2e_support::program_name(info.param)); });

}  // namespace
