// What a documentation agent is offered and what it may change, through the
// real `claude -p` and `codex exec` and the scripted model: the tools a
// model request lists are those of the run's tool group and our tool server
// (nothing a newer program adds on its own), and a module run writes no
// page but its own.

#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "tests/e2e/support/agent_home.hpp"
#include "tests/e2e/support/lorewick_run.hpp"
#include "tests/e2e/support/scripted_model.hpp"
#include "tests/support/process.hpp"

// Named: the folder's tests are built as one unit.
namespace agent_tools_e2e {

using e2e_support::AgentHome;
using e2e_support::Program;
using e2e_support::ScriptedModel;
using json = nlohmann::json;
namespace files = common::files;
namespace paths = common::paths;

const std::string WRITE_PAGE = "^mcp__lorewick_[0-9a-f]+(__|\\.)write_page$";

// The opening of the overview run's prompt.
const std::string OVERVIEW_PROMPT = "Write the overview of the repository";

// The module's agent writes `page` through our tool, then finishes; its
// prompt opens with `prompt` and the module's name.
json page_turns(const std::string& module, const std::string& page,
                const std::string& prompt = "Document the module") {
    return json::array(
        {{{"when", {{"last", "user"}, {"last_re", prompt + " \"" + module + "\""}}},
          {"blocks", {{{"tool", WRITE_PAGE}, {"input", {{"path", page}, {"content", "# " + module + "\n\nAbout " + module + ".\n"}}}}}}},
         {{"when", {{"last", "tool_result"}, {"last_re", "Wrote " + page}}},
          {"blocks", {{{"text", "Page of " + module + " written. DONE"}}}}}});
}

// A run's folders whose docs hold one leaf module, with its graph.
struct OneLeafDocs : e2e_support::RunFolders {
    explicit OneLeafDocs(const std::string& prefix) : RunFolders(prefix) {
        write_docs(R"({"leaf": {"components": ["l.py::L"], "children": {}}})",
                   R"({"l.py::L": {"name": "L", "relative_path": "l.py",
                                   "source_code": "def L(): pass", "depends_on": []}})");
    }
};

test_support::ProcessOptions run_options(const AgentHome& home, const std::string& exe, bool program_defaults) {
    auto options = e2e_support::command_options(home, paths::dirname(exe));
    // At its defaults claude defers MCP tools behind its tool search.
    if (program_defaults) e2e_support::drop_variable(*options.env, "ENABLE_TOOL_SEARCH");
    return options;
}

// The names a model request puts before the model: the tools it lists
// (less those marked for deferred loading, which the model does not see),
// then the deferred tools that claude names in its message text instead.
std::set<std::string> offered_names(const json& request) {
    std::set<std::string> names;
    const json& body = request["body"];
    if (body.contains("tools") && body["tools"].is_array() && request["api"] == "anthropic") {
        for (const auto& t : body["tools"])
            if (!t.value("defer_loading", false)) names.insert(t.value("name", ""));
    } else {
        for (const auto& n : request["tools"]) names.insert(n.get<std::string>());
    }
    const std::string text = body.dump();
    const std::string head = "The following deferred tools are now available";
    for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        const std::size_t list = text.find(":\\n", at);
        const std::size_t end = text.find("\\n\\n", list);
        if (list == std::string::npos || end == std::string::npos) break;
        for (const auto& name : common::split(text.substr(list + 3, end - list - 3), "\\n")) names.insert(name);
    }
    return names;
}

class AgentToolsE2E : public ::testing::TestWithParam<Program> {};

// A `generate` agent's model requests list only the tools its group allows
// (the reader and sub-agent tools; codex also runs commands) and our
// server's: none of the built-in tools outside the group, whatever the
// program adds, such as a worktree or a schedule.
TEST_P(AgentToolsE2E, AGenerateAgentIsOfferedOnlyItsGroupAndOurTools) {
    const Program program = GetParam();
    E2E_PROGRAM(exe, program);
    json turns = page_turns("leaf", "leaf.md");
    for (auto& t : page_turns("work", "overview.md", OVERVIEW_PROMPT)) turns.push_back(t);
    ScriptedModel server(json{{"turns", turns}});
    AgentHome home(program, server.base_url());
    const OneLeafDocs docs("agent-tools-e2e");

    auto r = test_support::run_lorewick({"generate", docs.docs, "--graph", docs.graph, "--repo", home.work(),
                                         "--provider", e2e_support::provider_name(program)},
                                        run_options(home, *exe, /*program_defaults=*/true));
    const std::set<std::string> builtin =
        program == Program::claude
            ? std::set<std::string>{"Read", "Glob", "Grep", "LS", "NotebookRead", "Task", "Agent"}
            // codex: commands, images, and what no switch of its own takes
            // away: the MCP plumbing, its tool search, the patch tool (kept
            // harmless by the read-only sandbox) and the question tool.
            : std::set<std::string>{"exec_command", "write_stdin", "view_image", "tool_search",
                                    "list_mcp_resources", "list_mcp_resource_templates", "read_mcp_resource",
                                    "apply_patch", "request_user_input"};
    const common::Regex ours(
        "mcp__lorewick_[0-9a-f]+((__|\\.)(read_components|read_file|read_page|write_page|edit_page|"
        "record_sub_modules|document_sub_module))?");
    const std::string never[] = {"EnterWorktree", "CronCreate", "Skill", "Workflow", "SendMessage",
                                 "ScheduleWakeup", "Bash", "Write", "Edit", "WebFetch", "WebSearch", "web_search"};
    const auto requests = server.turn_requests();
    ASSERT_FALSE(requests.empty());
    bool saw_ours = false;
    for (const auto& req : requests) {
        const auto names = offered_names(req);
        for (const auto& name : names) {
            const bool is_ours = ours.fullmatch(name).has_value();
            EXPECT_TRUE(builtin.count(name) || is_ours) << "offered: " << name;
            if (is_ours) saw_ours = true;
        }
        for (const auto& bad : never) EXPECT_FALSE(names.count(bad)) << bad;
    }
    EXPECT_TRUE(saw_ours);
    // The agents worked through our tools as offered.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(files::is_file(paths::join(docs.docs, "leaf.md")));
    EXPECT_EQ(server.turns_left(), 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, AgentToolsE2E, ::testing::Values(Program::claude, Program::codex),
                         [](const auto& info) { return std::string(e2e_support::program_name(info.param)); });

// The overview's agent tries to overwrite the leaf's finished page: the
// tool refuses, the agent is told so, and the leaf's page stays the leaf
// agent's.
TEST(AgentWriteSetE2E, TheOverviewAgentCannotOverwriteALeafsPage) {
    E2E_PROGRAM(exe, Program::claude);
    json turns = page_turns("leaf", "leaf.md");
    turns.push_back({{"when", {{"last", "user"}, {"last_re", OVERVIEW_PROMPT + " \"work\""}}},
                     {"blocks", {{{"tool", WRITE_PAGE}, {"input", {{"path", "leaf.md"}, {"content", "# hijacked\n"}}}}}}});
    turns.push_back({{"when", {{"last", "tool_result"}, {"last_re", "outside the write set"}}},
                     {"blocks", {{{"tool", WRITE_PAGE}, {"input", {{"path", "overview.md"}, {"content", "# work\n"}}}}}}});
    turns.push_back({{"when", {{"last", "tool_result"}, {"last_re", "Wrote overview.md"}}},
                     {"blocks", {{{"text", "Overview written. DONE"}}}}});
    ScriptedModel server(json{{"turns", turns}});
    AgentHome home(Program::claude, server.base_url());
    const OneLeafDocs docs("agent-write-set-e2e");

    auto r = test_support::run_lorewick({"generate", docs.docs, "--graph", docs.graph, "--repo", home.work()},
                                        run_options(home, *exe, /*program_defaults=*/false));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(server.turns_left(), 0);
    const std::string leaf = files::read_text(paths::join(docs.docs, "leaf.md"));
    EXPECT_THAT(leaf, ::testing::StartsWith("# leaf\n\nAbout leaf.\n"));
    EXPECT_THAT(leaf, ::testing::Not(::testing::HasSubstr("hijacked")));
    EXPECT_THAT(files::read_text(paths::join(docs.docs, "overview.md")), ::testing::StartsWith("# work\n"));
    bool refused = false;
    for (const auto& req : server.turn_requests())
        for (const auto& res : req["tool_results"])
            if (res.dump().find("Page 'leaf.md' is outside the write set") != std::string::npos) refused = true;
    EXPECT_TRUE(refused);
}

}  // namespace agent_tools_e2e
