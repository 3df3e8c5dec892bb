// `lorewick generate` and `lorewick update` through the real `claude -p` (and
// `codex exec`) and the scripted model: each module's agent writes its page
// with the product's write_page tool, children first, the overview last; a
// second run starts no agent; update agents edit pages within their write
// set; the launch carries the allow-list and the MCP time-outs.

#include <sys/stat.h>

#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "tests/e2e/support/agent_home.hpp"
#include "tests/e2e/support/lorewick_run.hpp"
#include "tests/e2e/support/scripted_model.hpp"
#include "tests/support/process.hpp"

namespace {

using e2e_support::AgentHome;
using e2e_support::Program;
using e2e_support::RunFolders;
using e2e_support::ScriptedModel;
using json = nlohmann::json;
namespace files = common::files;
namespace paths = common::paths;

// Two turns per module: write the page through our tool, then finish. The
// first reply may come `delay` seconds late.
// A leaf's prompt asks to document it; a parent's and the overview's to
// write an overview (`prompt` gives the opening words then).
json page_turns(const std::string& module, const std::string& page, double delay = 0,
                const std::string& prompt = "Document the module") {
    const std::string tool = "^mcp__lorewick_[0-9a-f]+(__|\\.)write_page$";
    return json::array(
        {{{"when", {{"last", "user"}, {"last_re", prompt + " \"" + module + "\""}}},
          {"delay", delay},
          {"blocks",
           {{{"text", "Writing the page of " + module + "."}},
            {{"tool", tool}, {"input", {{"path", page}, {"content", "# " + module + "\n\nAbout " + module + ".\n"}}}}}}},
         {{"when", {{"last", "tool_result"}, {"last_re", "Wrote " + page}}},
          {"blocks", {{{"text", "Page of " + module + " written. DONE"}}}}}});
}

// The turns of several modules' pages, one after another: (module, page,
// the prompt's opening words) as page_turns takes them.
json pages_turns(const std::vector<std::tuple<std::string, std::string, std::string>>& pages) {
    json turns = json::array();
    for (const auto& [module, page, prompt] : pages)
        for (auto& t : page_turns(module, page, 0, prompt)) turns.push_back(t);
    return turns;
}

// Writes `dir`/`name`, a shell script that runs `prologue` and then the real
// program with its (possibly changed) arguments.
void write_wrapper(const std::string& dir, const std::string& name, const std::string& prologue,
                   const std::string& real) {
    files::make_dirs(dir);
    const std::string path = paths::join(dir, name);
    files::write_atomic(path, "#!/bin/sh\n" + prologue + "exec '" + real + "' \"$@\"\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// The longest text of a model request that holds `needle`: the prompt the
// agent program passed on, whatever the API wraps it in.
std::string longest_text_with(const json& value, const std::string& needle) {
    std::string best;
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.find(needle) != std::string::npos) best = text;
    } else if (value.is_structured()) {
        for (const auto& item : value) {
            std::string found = longest_text_with(item, needle);
            if (found.size() > best.size()) best = std::move(found);
        }
    }
    return best;
}

// The longest text holding `needle` that the model was sent in any turn.
std::string prompt_with(const ScriptedModel& server, const std::string& needle) {
    std::string prompt;
    for (const auto& request : server.turn_requests()) {
        std::string found = longest_text_with(request["body"], needle);
        if (found.size() > prompt.size()) prompt = std::move(found);
    }
    return prompt;
}

class KroBridgeE2E : public ::testing::TestWithParam<Program> {};

TEST_P(KroBridgeE2E, GenerateWritesEveryPageThroughTheToolServer) {
    const Program program = GetParam();
    const std::string provider = e2e_support::provider_name(program);
    E2E_PROGRAM(exe, program);
    const json turns = pages_turns({
             {"child", "parent/child.md", "Document the module"},
             {"parent", "parent.md", "Write the overview of the module"},
             {"leaf", "leaf.md", "Document the module"},
             {"work", "overview.md", "Write the overview of the repository"}});
    ScriptedModel server(json{{"turns", turns}});
    AgentHome home(program, server.base_url());

    const RunFolders run("krobridge-e2e");
    run.write_docs(R"({
  "parent": {"components": ["p.py::P"], "children": {"child": {"components": ["c.py::C"], "children": {}}}},
  "leaf": {"components": ["l.py::L"], "children": {}}
})",
                   R"({
  "p.py::P": {"name": "P", "relative_path": "p.py", "source_code": "class P: pass", "depends_on": ["c.py::C"]},
  "c.py::C": {"name": "C", "relative_path": "c.py", "source_code": "class C: pass", "depends_on": []},
  "l.py::L": {"name": "L", "relative_path": "l.py", "source_code": "def L(): pass", "depends_on": []}
})");
    const std::string& docs = run.docs;
    const std::string& graph = run.graph;

    // A wrapper first on the search path records each launch's folder and
    // arguments, then runs the real program.
    const std::string wrapper_dir = run.at("bin");
    const std::string launches = run.at("launches.log");
    write_wrapper(wrapper_dir, e2e_support::program_name(program),
                  "{ echo \"cwd=$(pwd -P)\"; printf '%s\\n' \"$@\"; } >> '" + launches + "'\n", *exe);
    auto options = e2e_support::command_options(home, wrapper_dir);
    auto r = test_support::run_lorewick({"generate", docs, "--graph", graph, "--repo", home.work(), "--provider", provider}, options);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    if (program == Program::codex) {
        // Codex runs in the docs folder, each server with its day-long time-out.
        const std::string log = files::read_text(launches);
        EXPECT_THAT(log, ::testing::HasSubstr("cwd=" + files::real_path(docs).value_or(docs) + "\n"));
        EXPECT_THAT(log, ::testing::ContainsRegex("mcp_servers\\.lorewick_[0-9a-f]+\\.tool_timeout_sec=86400"));
    }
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
// sub-module's page while the parent's call waits. The sub-agent's model
// answers after 305 s, so the parent's tool call lasts over 300 s, which
// the raised MCP tool time-out in the parent's environment allows.
TEST(KroBridgeDelegationE2E, ASubModuleCallStartsASecondAgent) {
    E2E_PROGRAM(exe, Program::claude);
    const std::string tool = "^mcp__lorewick_[0-9a-f]+__";
    json turns = json::array({
        {{"when", {{"last", "user"}, {"last_re", "Document the module \"parent\""}}},
         {"blocks", {{{"tool", tool + "record_sub_modules$"}, {"input", {{"sub_modules", {{"part", {"c.py::C"}}}}}}}}}},
        {{"when", {{"last", "tool_result"}, {"last_re", "Recorded 1 sub-module"}}},
         {"blocks", {{{"tool", tool + "document_sub_module$"}, {"input", {{"name", "part"}}}}}}},
        {{"when", {{"last", "tool_result"}, {"last_re", "Documented sub-module part"}}},
         {"blocks", {{{"tool", tool + "write_page$"}, {"input", {{"path", "parent.md"}, {"content", "# parent\n"}}}}}}},
    });
    for (auto& t : page_turns("part", "parent/part.md", 305)) turns.push_back(t);
    for (auto& t : page_turns("work", "overview.md", 0, "Write the overview of the repository")) turns.push_back(t);
    turns.push_back({{"when", {{"last", "tool_result"}, {"last_re", "Wrote parent.md"}}},
                     {"blocks", {{{"text", "Parent written. DONE"}}}}});
    ScriptedModel server(json{{"turns", turns}});
    AgentHome home(Program::claude, server.base_url());

    const RunFolders run("krobridge-e2e");
    run.write_docs(R"({"parent": {"components": ["p.py::P", "c.py::C"], "children": {}}})",
                   R"({
  "p.py::P": {"name": "P", "relative_path": "p.py", "source_code": "class P: pass", "depends_on": ["c.py::C"]},
  "c.py::C": {"name": "C", "relative_path": "c.py", "source_code": "class C: pass", "depends_on": []}
})");
    const std::string& docs = run.docs;
    const std::string& graph = run.graph;
    auto options = e2e_support::command_options(home, paths::dirname(*exe), std::chrono::seconds(480));
    auto r = test_support::run_lorewick(
        {"generate", docs, "--graph", graph, "--repo", home.work(), "--max-tokens-per-leaf", "0"}, options);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, ::testing::HasSubstr("parent: written (turns 1, tool calls 3"));
    // The sub-agent's run has a line of its own and reaches the total.
    EXPECT_THAT(r.out, ::testing::HasSubstr("parent/part: written by a sub-agent (turns 1, tool calls 1"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("; 3 agent runs, "));
    EXPECT_TRUE(files::is_file(paths::join(docs, "parent/part.md")));
    const auto tree = json::parse(files::read_text(paths::join(docs, "module_tree.json")));
    EXPECT_EQ(tree["parent"]["children"]["part"]["components"], json::array({"c.py::C"}));
    EXPECT_EQ(server.turns_left(), 0);
}

// A parent that splits itself in two: the model first asks for a name that
// another module has and is told to choose again, then records two
// sub-modules and hands each to a sub-agent. The tree the run saves passes
// the ownership check (the ids left the parent), and every page is at its
// module's own place.
TEST(KroBridgeDelegationE2E, TwoSubModulesLeaveATreeTheValidatorAccepts) {
    E2E_PROGRAM(exe, Program::claude);
    const std::string tool = "^mcp__lorewick_[0-9a-f]+__";
    const auto call = [&](const std::string& name, const json& input) {
        return json::array({{{"tool", tool + name + "$"}, {"input", input}}});
    };
    json turns = json::array({
        {{"when", {{"last", "user"}, {"last_re", "Document the module \"parent\""}}},
         {"blocks", call("record_sub_modules", {{"sub_modules", {{"leaf", {"a.py::A"}}, {"part_b", {"b.py::B"}}}}})}},
        {{"when", {{"last", "tool_result"}, {"last_re", "already a module of the tree"}}},
         {"blocks", call("record_sub_modules", {{"sub_modules", {{"part_a", {"a.py::A"}}, {"part_b", {"b.py::B"}}}}})}},
        {{"when", {{"last", "tool_result"}, {"last_re", "Recorded 2 sub-module"}}},
         {"blocks", call("document_sub_module", {{"name", "part_a"}})}},
        {{"when", {{"last", "tool_result"}, {"last_re", "Documented sub-module part_a"}}},
         {"blocks", call("document_sub_module", {{"name", "part_b"}})}},
        {{"when", {{"last", "tool_result"}, {"last_re", "Documented sub-module part_b"}}},
         {"blocks", call("write_page", {{"path", "parent.md"}, {"content", "# parent\n"}})}},
        {{"when", {{"last", "tool_result"}, {"last_re", "Wrote parent.md"}}},
         {"blocks", {{{"text", "Parent written. DONE"}}}}},
    });
    for (const auto& [module, page] : std::vector<std::pair<std::string, std::string>>{
             {"part_a", "parent/part_a.md"}, {"part_b", "parent/part_b.md"}, {"leaf", "leaf.md"}})
        for (auto& t : page_turns(module, page)) turns.push_back(t);
    for (auto& t : page_turns("work", "overview.md", 0, "Write the overview of the repository")) turns.push_back(t);
    ScriptedModel server(json{{"turns", turns}});
    AgentHome home(Program::claude, server.base_url());

    const RunFolders run("krobridge-e2e");
    run.write_docs(R"({
  "parent": {"components": ["p.py::P", "a.py::A", "b.py::B"], "children": {}},
  "leaf": {"components": ["l.py::L"], "children": {}}
})",
                   R"({
  "p.py::P": {"name": "P", "relative_path": "p.py", "source_code": "class P: pass", "depends_on": ["a.py::A", "b.py::B"]},
  "a.py::A": {"name": "A", "relative_path": "a.py", "source_code": "class A: pass", "depends_on": []},
  "b.py::B": {"name": "B", "relative_path": "b.py", "source_code": "class B: pass", "depends_on": []},
  "l.py::L": {"name": "L", "relative_path": "l.py", "source_code": "def L(): pass", "depends_on": []}
})");
    const std::string& docs = run.docs;
    const std::string& graph = run.graph;
    auto options = e2e_support::command_options(home, paths::dirname(*exe));
    auto r = test_support::run_lorewick(
        {"generate", docs, "--graph", graph, "--repo", home.work(), "--max-tokens-per-leaf", "0"}, options);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, ::testing::HasSubstr("parent/part_a: written by a sub-agent"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("parent/part_b: written by a sub-agent"));
    EXPECT_EQ(server.turns_left(), 0);
    const auto tree = json::parse(files::read_text(paths::join(docs, "module_tree.json")));
    EXPECT_EQ(tree["parent"]["components"], json::array({"p.py::P"}));
    EXPECT_EQ(tree["parent"]["children"]["part_a"]["components"], json::array({"a.py::A"}));
    EXPECT_EQ(tree["parent"]["children"]["part_b"]["components"], json::array({"b.py::B"}));
    for (const char* page : {"parent.md", "parent/part_a.md", "parent/part_b.md", "leaf.md", "overview.md"})
        EXPECT_TRUE(files::is_file(paths::join(docs, page))) << page << "\n" << r.out;
    for (const char* stray : {"part_a.md", "part_b.md", "parent/leaf.md"})
        EXPECT_FALSE(files::exists(paths::join(docs, stray))) << stray;

    auto validate = test_support::run_lorewick({"validate", docs}, options);
    EXPECT_EQ(validate.exit_code, 0) << validate.out << validate.err;
}

// `lorewick update` on a copy of the sample docs with the sample graph
// change, each leaf through `claude -p`. A wrapper named `claude`, first on
// the search path, records each launch (arguments, environment) and then
// runs the real program.
TEST(KroBridgeUpdateE2E, LeafUpdatesEditRegenerateAndRemovePages) {
    E2E_PROGRAM(exe, Program::claude);
    const std::string tool = "^mcp__lorewick_[0-9a-f]+__";
    const auto update_of = [](const std::string& leaf) { return "# Update of module `" + leaf + "`"; };
    const auto verdict = [](const std::string& stem, const std::string& v, const std::string& reason) {
        return "Done.\n\n```json\n{\"verdicts\": {\"" + stem + "\": {\"verdict\": \"" + v + "\", \"reason\": \"" +
               reason + "\"}}, \"notes\": \"\"}\n```\n";
    };
    json turns = json::array({
        // routes: its page rewritten in place, then a write outside the
        // write set (cli is no page related to routes), which the tool
        // refuses.
        {{"when", {{"last", "user"}, {"last_re", update_of("routes")}}},
         {"blocks",
          {{{"tool", tool + "write_page$"},
            {"input", {{"content", "# routes\n\nServes /users/<id> through fetch_user.\n"}}},
            {"input_from_last", {{"path", "`routes` at `([^`]+)`"}}}}}}},
        {{"when", {{"last", "tool_result"}, {"last_re", "^Wrote .*routes\\.md"}}},
         {"blocks", {{{"tool", tool + "write_page$"}, {"input", {{"path", "cli.md"}, {"content", "# hijacked\n"}}}}}}},
        {{"when", {{"last", "tool_result"}, {"last_re", "outside the write set"}}},
         {"blocks", {{{"text", verdict("routes", "patch", "get_user became fetch_user")}}}}},
        // middleware: the model fails; the leaf is recorded as failed.
        {{"when", {{"last", "user"}, {"last_re", update_of("middleware")}}},
         {"times", 0},
         {"error", {{"status", 400}, {"message", "scripted failure"}}}},
        // models: the agent asks for a rewrite; the module agent writes it anew.
        {{"when", {{"last", "user"}, {"last_re", update_of("models")}}},
         {"blocks", {{{"text", verdict("models", "rewrite", "the model class grew a field")}}}}},
        {{"when", {{"last", "user"}, {"last_re", "Document the module \"models\""}}},
         {"blocks",
          {{{"tool", tool + "write_page$"},
            {"input", {{"content", "# models\n\nWritten anew.\n"}}},
            {"input_from_last", {{"path", "Page location: write the page of \"[^\"]+\" to \"([^\"]+)\""}}}}}}},
        {{"when", {{"last", "tool_result"}, {"last_re", "^Wrote .*models\\.md"}}},
         {"blocks", {{{"text", "Page of models written."}}}}},
    });
    // Every other leaf: nothing to change.
    json fallback = {{"blocks", {{{"text", "Nothing to change.\n\n```json\n{\"verdicts\": {}, \"notes\": \"\"}\n```\n"}}}}};
    ScriptedModel server(json{{"turns", turns}, {"fallback", fallback}});
    AgentHome home(Program::claude, server.base_url());

    const RunFolders run("krobridge-update-e2e");
    const std::string examples = paths::join(LOREWICK_SOURCE_DIR, "examples");
    const std::string& docs = run.docs;
    ASSERT_TRUE(run.copy_docs(paths::join(examples, "docs")));
    // The example folder keeps some pages away from their modules' places;
    // a page counts as its module's only at its own place.
    auto organized = test_support::run_lorewick({"organize", docs});
    ASSERT_EQ(organized.exit_code, 0) << organized.err;
    const std::string cli_before = files::read_text(paths::join(docs, "cli.md"));

    const std::string wrapper_dir = run.at("bin");
    const std::string launches = run.at("launches.txt");
    write_wrapper(wrapper_dir, "claude",
                         "{ echo '== argv'; printf '%s\\n' \"$@\"; echo '== env'; env; } >> '" + launches + "'\n", *exe);

    auto options = e2e_support::command_options(home, wrapper_dir, std::chrono::seconds(300));
    const std::string& record = run.record;
    auto r = test_support::run_lorewick({"update", docs, "--old", paths::join(examples, "graph_old.json"), "--new",
                                         paths::join(examples, "graph_new.json"), "--repo", home.work(), "--record",
                                         record},
                                        options);
    const std::string all = r.out + r.err;
    EXPECT_EQ(r.exit_code, 1) << all;
    EXPECT_THAT(r.err, ::testing::HasSubstr("a leaf update failed"));

    // Edited: the agent's page, and the write outside the set refused.
    EXPECT_THAT(r.out, ::testing::HasSubstr("routes (edit): ok; patch routes: get_user became fetch_user")) << all;
    EXPECT_EQ(files::read_text(paths::join(docs, "api/server/routes.md")),
              "# routes\n\nServes /users/<id> through fetch_user.\n");
    EXPECT_EQ(files::read_text(paths::join(docs, "cli.md")), cli_before);
    bool refused = false;
    for (const auto& req : server.turn_requests())
        for (const auto& res : req["tool_results"])
            if (res.dump().find("outside the write set") != std::string::npos) refused = true;
    EXPECT_TRUE(refused);

    // Regenerated on the agent's "rewrite" verdict.
    // (Its related pages got no verdict: no-op, said after it.)
    EXPECT_THAT(r.out, ::testing::HasSubstr("storage/models (edit): ok; rewrite models: the model class grew a field"))
        << all;
    EXPECT_THAT(files::read_text(paths::join(docs, "storage/models.md")), ::testing::StartsWith("# models\n\nWritten anew.\n"));

    // Removed with its module.
    EXPECT_FALSE(files::exists(paths::join(docs, "storage/cache.md"))) << all;
    const auto tree = json::parse(files::read_text(paths::join(docs, "module_tree.json")));
    EXPECT_FALSE(tree["storage"]["children"].contains("cache"));

    // The failing leaf is recorded, and the leaf after it still ran.
    const auto failed_at = r.out.find("api/server/middleware (edit): failed: ");
    ASSERT_NE(failed_at, std::string::npos) << all;
    EXPECT_NE(r.out.find("api/server/routes (edit): ok", failed_at), std::string::npos) << all;
    const auto rec = json::parse(files::read_text(record));
    bool failure_recorded = false;
    for (const auto& call : rec["calls"])
        if (call["leaf"] == "middleware" && call["error"].is_string()) failure_recorded = true;
    EXPECT_TRUE(failure_recorded) << rec.dump(2);

    // Every launch carried the allow-list of its tool server and both MCP
    // time-outs.
    const std::string log = files::read_text(launches);
    std::vector<std::string> launch_logs;
    for (std::size_t at = log.find("== argv\n"); at != std::string::npos;) {
        const std::size_t next = log.find("== argv\n", at + 1);
        launch_logs.push_back(log.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    ASSERT_FALSE(launch_logs.empty());
    for (const auto& launch : launch_logs) {
        EXPECT_THAT(launch, ::testing::ContainsRegex("\n--allowedTools\nmcp__lorewick_[0-9a-f]+\n")) << launch;
        EXPECT_THAT(launch, ::testing::HasSubstr("\nMCP_TOOL_TIMEOUT=86400000\n"));
        EXPECT_THAT(launch, ::testing::HasSubstr("\nMCP_TIMEOUT=60000\n"));
    }
}

// Without the allow-list the launch change adds, `claude -p` denies the
// product's tool: a wrapper drops the pair before running the real program,
// and `generate` reports the page missing.
TEST(KroBridgeLaunchE2E, WithoutTheAllowListTheToolIsDeniedAndThePageMissing) {
    E2E_PROGRAM(exe, Program::claude);
    json turns = page_turns("leaf", "leaf.md");
    json fallback = {{"blocks", {{{"text", "The tool was not allowed. DONE"}}}}};
    ScriptedModel server(json{{"turns", turns}, {"fallback", fallback}});
    AgentHome home(Program::claude, server.base_url());

    const RunFolders run("krobridge-e2e");
    run.write_docs(R"({"leaf": {"components": ["l.py::L"], "children": {}}})",
                   R"({"l.py::L": {"name": "L", "relative_path": "l.py", "source_code": "def L(): pass",
                                   "depends_on": []}})");
    const std::string& docs = run.docs;
    const std::string& graph = run.graph;
    const std::string wrapper_dir = run.at("bin");
    write_wrapper(wrapper_dir, "claude",
                         "skip=0\nfor a; do shift\n"
                         "  if [ $skip = 1 ]; then skip=0; continue; fi\n"
                         "  if [ \"$a\" = --allowedTools ]; then skip=1; continue; fi\n"
                         "  set -- \"$@\" \"$a\"\ndone\n",
                         *exe);
    auto options = e2e_support::command_options(home, wrapper_dir);
    auto r = test_support::run_lorewick({"generate", docs, "--graph", graph, "--repo", home.work()}, options);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_FALSE(files::exists(paths::join(docs, "leaf.md")));
    EXPECT_THAT(r.out, ::testing::HasSubstr("leaf: no page written (turns 1, tool calls 1"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("2 pages missing:\n  leaf.md\n")) << r.out << r.err;
    // The model asked for the tool; the program refused to run it.
    bool denied = false;
    for (const auto& req : server.turn_requests())
        for (const auto& res : req["tool_results"])
            if (res.dump().find("requested permissions to use mcp__lorewick_") != std::string::npos) denied = true;
    EXPECT_TRUE(denied);
}

// The programs at their own defaults, which keep MCP tools behind their
// tool search (no ENABLE_TOOL_SEARCH=false here): the model calls
// write_page by the name the request shows it, without searching, and the
// page is written. The repository folder is named like its top module
// ("work"), whose page must not stand in for the overview; the parent's
// run is shown its child's page and the overview's run the top module's.
TEST_P(KroBridgeE2E, AtTheirDefaultsADirectWritePageWritesParentsFromTheirChildrenAndTheOverview) {
    const Program program = GetParam();
    const std::string provider = e2e_support::provider_name(program);
    E2E_PROGRAM(exe, program);
    // How a model names the deferred tool: claude lists "mcp__<server>__write_page",
    // codex only the namespace "mcp__<server>", whose tool it calls by name.
    const json direct = program == Program::claude
                            ? json{{"re", "mcp__lorewick_[0-9a-f]+__write_page"}, {"name", "$0"}}
                            : json{{"re", "mcp__lorewick_[0-9a-f]+"}, {"name", "write_page"}, {"namespace", "$0"}};
    json turns = json::array();
    auto page = [&](const std::string& prompt_re, const std::string& path, const std::string& content) {
        turns.push_back({{"when", {{"last", "user"}, {"last_re", prompt_re}}},
                         {"blocks", {{{"direct", direct}, {"input", {{"path", path}, {"content", content}}}}}}});
        turns.push_back({{"when", {{"last", "tool_result"}, {"last_re", "Wrote " + path}}},
                         {"blocks", {{{"text", "Written. DONE"}}}}});
    };
    page("Document the module \"part\"", "work/part.md", "# part\n\nPART-PAGE-7c1 parses the input.\n");
    page("Write the overview of the module \"work\"[\\s\\S]*PART-PAGE-7c1 parses the input", "work.md",
         "# work\n\nWORK-PAGE-3b9 runs the job.\n");
    page("Write the overview of the repository \"work\"[\\s\\S]*WORK-PAGE-3b9 runs the job", "overview.md",
         "# Overview\n");
    ScriptedModel server(json{{"turns", turns}});
    AgentHome home(program, server.base_url());
    ASSERT_EQ(paths::basename(home.work()), "work");

    const RunFolders run("krobridge-e2e");
    run.write_docs(R"({
  "work": {"components": ["w.py::W"], "children": {"part": {"components": ["p.py::P"], "children": {}}}}
})",
                   R"({
  "w.py::W": {"name": "W", "relative_path": "w.py", "source_code": "class W: pass", "depends_on": ["p.py::P"]},
  "p.py::P": {"name": "P", "relative_path": "p.py", "source_code": "class P: pass", "depends_on": []}
})");
    const std::string& docs = run.docs;
    const std::string& graph = run.graph;
    auto options = e2e_support::command_options(home, paths::dirname(*exe));
    e2e_support::drop_variable(*options.env, "ENABLE_TOOL_SEARCH");
    auto r = test_support::run_lorewick(
        {"generate", docs, "--graph", graph, "--repo", home.work(), "--provider", provider}, options);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, ::testing::HasSubstr("[1/3] work/part: written (turns 1, tool calls 1"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("[2/3] work: written"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("[3/3] work (overview): written"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("Totals: pages 3 written, 0 skipped, 0 missing; "));
    // Our system prompt names the page tool the model called.
    EXPECT_THAT(server.turn_requests().front()["body"].dump(), ::testing::HasSubstr("write_page(path, content)"));
    EXPECT_THAT(files::read_text(paths::join(docs, "work.md")), ::testing::StartsWith("# work\n\nWORK-PAGE-3b9"));
    EXPECT_TRUE(files::is_file(paths::join(docs, "overview.md")));
    EXPECT_EQ(server.turns_left(), 0);
    // No search was made. codex never offered the tool in a request's tool
    // list (it stayed behind its search); claude, told the built-in tools
    // it may offer (--tools), lists MCP tools directly.
    for (const auto& request : server.turn_requests()) {
        EXPECT_EQ(request["turn"].is_null(), false) << request.dump();
        if (program == Program::codex) {
            for (const auto& tool : request["tools"])
                EXPECT_THAT(tool.get<std::string>(), ::testing::Not(::testing::HasSubstr("write_page")));
        }
        EXPECT_THAT(request["body"].dump(), ::testing::Not(::testing::HasSubstr("tool_search_call")));
    }
}

// A module of well over 300 KB of code beside an ordinary one: the prompt
// reaches the program, held to the budget with every component named and
// the cut code marked, and every page is written.
TEST_P(KroBridgeE2E, AModuleOfAnySizeGetsItsPage) {
    const Program program = GetParam();
    const std::string provider = e2e_support::provider_name(program);
    E2E_PROGRAM(exe, program);
    const json turns = pages_turns({
             {"big", "big.md", "Document the module"},
             {"small", "small.md", "Document the module"},
             {"work", "overview.md", "Write the overview of the repository"}});
    ScriptedModel server(json{{"turns", turns}});
    AgentHome home(program, server.base_url());

    const RunFolders run("krobridge-e2e");
    const std::string& docs = run.docs;
    json graph = json::object();
    json big_ids = json::array();
    std::size_t big_bytes = 0;
    for (int i = 0; i < 12; ++i) {
        const std::string file = "big/part" + std::to_string(i) + ".py";
        const std::string id = file + "::Part" + std::to_string(i);
        std::string code = "class Part" + std::to_string(i) + ":\n";
        while (code.size() < 27000) code += "    def step(self, value):\n        return value * 2 + 1\n";
        big_bytes += code.size();
        graph[id] = {{"name", "Part" + std::to_string(i)}, {"relative_path", file}, {"source_code", code},
                     {"depends_on", json::array()}};
        big_ids.push_back(id);
    }
    ASSERT_GE(big_bytes, 300u * 1024u);
    graph["small.py::tidy"] = {{"name", "tidy"}, {"relative_path", "small.py"},
                               {"source_code", "def tidy(text):\n    return text.strip()\n"}, {"depends_on", json::array()}};
    run.write_docs(json{{"big", {{"components", big_ids}, {"children", json::object()}}},
                        {"small", {{"components", {"small.py::tidy"}}, {"children", json::object()}}}}
                       .dump(),
                   graph.dump());
    const std::string& graph_path = run.graph;

    auto options = e2e_support::command_options(home, paths::dirname(*exe));
    auto r = test_support::run_lorewick({"generate", docs, "--graph", graph_path, "--repo", home.work(), "--provider",
                                         provider, "--max-tokens-per-leaf", "100000000"},
                                        options);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const char* page : {"big.md", "small.md", "overview.md"})
        EXPECT_TRUE(files::is_file(paths::join(docs, page))) << page << "\n" << r.out;

    const std::string prompt = prompt_with(server, "Document the module \"big\"");
    ASSERT_FALSE(prompt.empty());
    EXPECT_LE(prompt.size(), 24000u * 4u);
    for (const auto& id : big_ids) EXPECT_NE(prompt.find(id.get<std::string>()), std::string::npos) << id;
    EXPECT_NE(prompt.find("are left out here to keep this prompt within its budget"), std::string::npos);
}

// A library written as one module of 320 components in one file, 250 KB
// of code and more (many small functions, a few large classes): the prompt
// that reaches the program carries the whole code of most components,
// names every one and keeps within the budget; the page is written.
TEST_P(KroBridgeE2E, TheLargestModulesPromptCarriesTheCodeOfMostComponents) {
    const Program program = GetParam();
    const std::string provider = e2e_support::provider_name(program);
    E2E_PROGRAM(exe, program);
    const json turns = pages_turns({{"lib", "lib.md", "Document the module"},
                                    {"work", "overview.md", "Write the overview of the repository"}});
    ScriptedModel server(json{{"turns", turns}});
    AgentHome home(program, server.base_url());

    const RunFolders run("krobridge-e2e");
    json graph = json::object();
    json ids = json::array();
    std::size_t code_bytes = 0;
    const int count = 320;
    for (int i = 0; i < count; ++i) {
        const double x = static_cast<double>((i * 37) % count) / count;
        const std::size_t size = 100 + static_cast<std::size_t>(3600 * x * x * x * x);
        const std::string id = "lib/app.py::Part" + std::to_string(i);
        std::string code = "def part" + std::to_string(i) + "(value):\n";
        while (code.size() < size) code += "    value = value * 3 + 1\n";
        code_bytes += code.size();
        graph[id] = {{"name", "Part" + std::to_string(i)}, {"relative_path", "lib/app.py"}, {"source_code", code},
                     {"depends_on", json::array()}};
        ids.push_back(id);
    }
    ASSERT_GE(code_bytes, 250u * 1024u);
    run.write_docs(json{{"lib", {{"components", ids}, {"children", json::object()}}}}.dump(), graph.dump());

    auto options = e2e_support::command_options(home, paths::dirname(*exe));
    auto r = test_support::run_lorewick({"generate", run.docs, "--graph", run.graph, "--repo", home.work(),
                                         "--provider", provider},
                                        options);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(files::is_file(paths::join(run.docs, "lib.md"))) << r.out;

    const std::string prompt = prompt_with(server, "Document the module \"lib\"");
    ASSERT_FALSE(prompt.empty());
    EXPECT_LE(prompt.size(), 24000u * 4u);
    std::size_t with_code = 0;
    for (const auto& id : ids) {
        const std::string name = id.get<std::string>();
        const bool shown = prompt.find("## Component: " + name + "\n") != std::string::npos;
        with_code += shown;
        EXPECT_TRUE(shown || prompt.find("\n- " + name + " (lib/app.py)") != std::string::npos) << name;
    }
    EXPECT_GT(with_code, ids.size() / 2);
}

INSTANTIATE_TEST_SUITE_P(Programs, KroBridgeE2E, ::testing::Values(Program::claude, Program::codex),
                         [](const auto& info) { return std::string(e2e_support::program_name(info.param)); });

}  // namespace
