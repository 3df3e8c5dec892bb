// `lorewick mcp` as real clients start it over stdio: the npm MCP client
// (sessions, exact get_prompt replies, sources read back from disk, error
// results, the workspace gone at the end of input), and `claude -p`, which
// opens a session, calls both tools and reads a written source with its own
// file tool.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/env_paths.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "tests/e2e/support/agent_home.hpp"
#include "tests/e2e/support/scripted_model.hpp"
#include "tests/support/process.hpp"
#include "tests/support/time_limit.hpp"

namespace lorewick_mcp_e2e {

using e2e_support::AgentHome;
using e2e_support::Program;
using e2e_support::ScriptedModel;
using json = nlohmann::json;
using common::paths::join;

namespace {

// Path of the built program that both tests start as the MCP server over stdio.
const std::string LOREWICK = std::string(LOREWICK_BINARY_DIR) + "/apps/lorewick";
// Put into Alpha's source so a read-back can be recognised; the second test's last scripted turn
// waits for a tool result holding it.
constexpr const char* MARKER = "SOURCE-MARKER-7f3e";

// A repository with a component graph of two components.
void write_repo(const std::string& repo) {
    // Two components keyed by id: Alpha has a path, a language and a source padded with blank
    // lines; beta has only a name and a source.
    const json graph = {{"pkg/a.py::Alpha",
                         {{"name", "Alpha"},
                          {"relative_path", "pkg/a.py"},
                          {"language", "python"},
                          {"source_code", std::string("\n\nclass Alpha:\n    marker = '") + MARKER + "'\n\n"}}},
                        {"pkg/b.py::beta", {{"name", "beta"}, {"source_code", "def beta(): pass"}}}};
    // Written at the repository's top as graph.json, the graph_path both tests pass relative to
    // the repository.
    common::files::write_atomic(join(repo, "graph.json"), graph.dump());
}

// Run by node: it starts `lorewick mcp` in the repository, calls the tools through the SDK client,
// reads back the files read_code_components wrote, closes the client and prints all replies as one
// JSON object. The SDK is loaded relative to E2E_DIR's package.json. `transport._process` keeps
// the child so its exit code can be read after close. Any failed call makes it exit 1 with the
// error on stderr.
const char* CLIENT = R"JS(
const { createRequire } = require('module');
const fs = require('fs');
const path = require('path');
const r = createRequire(process.env.E2E_DIR + '/package.json');
const { Client } = r('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = r('@modelcontextprotocol/sdk/client/stdio.js');
(async () => {
  const out = {};
  const transport = new StdioClientTransport({ command: process.env.LOREWICK, args: ['mcp'],
                                               cwd: process.env.REPO, stderr: 'pipe' });
  const client = new Client({ name: 'e2e', version: '1.0.0' });
  await client.connect(transport);
  const child = transport._process;
  const text = (reply) => reply.content[0].text;
  const call = (name, args) => client.callTool({ name, arguments: args });
  out.server = client.getServerVersion();
  out.tools = (await client.listTools()).tools.map((t) => t.name);
  const analyzed = JSON.parse(text(await call('analyze_repo', { repo_path: process.env.REPO, graph_path: 'graph.json' })));
  out.analyzed = analyzed;
  out.workspace_there = fs.existsSync(analyzed.workspace);
  out.cluster_case = text(await call('get_prompt', { prompt_type: 'Cluster' }));
  out.seven = text(await call('get_prompt', { prompt_type: 7 }));
  out.user = text(await call('get_prompt', { prompt_type: 'user', variables: { module_name: 'pkg' } }));
  out.unknown_session = text(await call('read_code_components', { session_id: 's\u00e9', component_ids: [] }));
  const read = JSON.parse(text(await call('read_code_components',
      { session_id: analyzed.session_id, component_ids: ['pkg/a.py::Alpha', 'gone::x'] })));
  out.read = read;
  out.sources = {};
  for (const [name, id] of Object.entries(read.files)) out.sources[id] = fs.readFileSync(path.join(read.source_dir, name), 'utf8');
  out.missing_argument = await call('read_code_components', { component_ids: [] });
  await client.close();
  out.exit_code = child.exitCode;
  out.signal = child.signalCode;
  console.log(JSON.stringify(out));
})().catch((e) => { console.error(e); process.exit(1); });
)JS";

}  // namespace

// Each check reads one field of the script's output; the script takes the session id and workspace
// from analyze_repo's reply.
TEST(LorewickMcpE2E, NpmClientOverStdio) {
    const std::string e2e_dir = KRO_E2E_DIR;
    E2E_REQUIRE(common::files::exists(join({e2e_dir, "node_modules", "@modelcontextprotocol", "sdk"})),
                "the npm MCP client (@modelcontextprotocol/sdk)");
    const auto node = common::env_paths::which("node");
    E2E_REQUIRE(node.has_value(), "node");

    common::files::TempDir repo;
    write_repo(repo.path());
    const std::string script = join(repo.path(), "client.cjs");
    std::ofstream(script) << CLIENT;
    test_support::ProcessOptions run;
    // Only these four variables: PATH so programs are found, the rest read by the script through
    // process.env; an unset PATH becomes empty.
    run.env = std::vector<std::string>{"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""),
                                       "E2E_DIR=" + e2e_dir, "LOREWICK=" + LOREWICK, "REPO=" + repo.path()};
    const auto result = test_support::run_process({*node, script}, run);
    // The stderr shown is the script's caught error.
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // The script prints one JSON line, so all of stdout parses as one value.
    const json out = json::parse(result.out);

    EXPECT_EQ(out["server"]["name"], "lorewick");
    // Array equality compares in order, so the tools must be listed in this order.
    EXPECT_EQ(out["tools"], json({"analyze_repo", "get_prompt", "read_code_components", "close_session"}));
    EXPECT_EQ(out["analyzed"]["component_count"], 2);
    EXPECT_TRUE(out["workspace_there"].get<bool>());
    // prompt_type is matched by case: "Cluster" is refused, and the reply lists the known types in
    // this order.
    EXPECT_EQ(out["cluster_case"],
              R"({"error": "Unknown prompt_type: Cluster", "available_types": ["cluster", "system_complex", )"
              R"("system_leaf", "user", "overview_module", "overview_repo"]})");
    // A number as prompt_type is refused too; only the message is checked here.
    EXPECT_NE(out["seven"].get<std::string>().find(R"("Unknown prompt_type: 7")"), std::string::npos);
    const std::string user = out["user"].get<std::string>();
    // rfind at position 0 tests a prefix: indented JSON starting with prompt_type, then
    // description.
    EXPECT_EQ(user.rfind("{\n  \"prompt_type\": \"user\",\n  \"description\": ", 0), 0u) << user;
    // The user prompt holds a placeholder pointing at read_code_components instead of the
    // component code.
    EXPECT_NE(user.find("<CORE_COMPONENT_CODES placeholder \xE2\x80\x94 use read_code_components"), std::string::npos);
    // The unknown id comes back with its non-ASCII letter escaped, which the raw string keeps as
    // the six characters.
    EXPECT_EQ(out["unknown_session"], R"({"error": "Session s\u00e9 not found or expired."})");

    // Of the two ids asked for, one is written and the unknown one is listed, not an error.
    EXPECT_EQ(out["read"]["written"], 1);
    EXPECT_EQ(out["read"]["not_found"], json({"gone::x"}));
    EXPECT_EQ(out["read"]["source_dir"], out["analyzed"]["workspace"].get<std::string>() + "/sources");
    // The written file drops the blank lines around the source and starts with two comment lines
    // naming the id and the language.
    EXPECT_EQ(out["sources"]["pkg/a.py::Alpha"],
              std::string("// Component: pkg/a.py::Alpha\n// Language: python\nclass Alpha:\n    marker = '") +
                  MARKER + "'");
    // A missing session_id comes back as a tool error result carrying the key error's text, not as
    // a failed call.
    EXPECT_EQ(out["missing_argument"]["isError"], true);
    EXPECT_EQ(out["missing_argument"]["content"][0]["text"], "KeyError: 'session_id'");

    // Closing the client ends the server's input: it exits by itself and
    // its sessions' folders are gone.
    EXPECT_EQ(out["exit_code"], 0);
    // The sessions' folders live under the repository's .lorewick, which must be gone once the
    // server has exited.
    EXPECT_FALSE(common::files::exists(join(repo.path(), ".lorewick")));
}

// ScriptedModel stands in for the model and answers each request by the first turn whose `when`
// matches; four turns mean four requests.
TEST(LorewickMcpE2E, ClaudeCallsBothToolsAndReadsASource) {
    E2E_PROGRAM(exe, Program::claude);
    ScriptedModel server;
    AgentHome home(Program::claude, server.base_url());
    // The repository is the agent's work folder, so repo_path matches where claude runs.
    const std::string repo = home.work();
    write_repo(repo);
    // The session id and the written file's place come from the tools'
    // replies, so the script takes them from the newest input.
    const json session_id = R"re("session_id": "([0-9a-f]{32})")re";
    // Read's path joins the captured source_dir and the first file name of the read reply as
    // "$1/$2", giving a file inside that sources folder.
    const json written_file = {{"re", R"re("source_dir": "([^"]+)",\s*"files": \{\s*"([^"]+)")re"}, {"as", "$1/$2"}};
    // The prompt triggers analyze_repo; its reply (component_index) triggers read_code_components
    // with the session id it carried; that reply (source_dir) triggers Read and get_prompt
    // together; a result holding MARKER ends the run with text.
    server.load(json{
        {"turns",
         json::array(
             {{{"when", {{"last", "user"}, {"last_re", "Document"}}},
               {"blocks", json::array({{{"tool", "^mcp__lorewick__analyze_repo$"},
                                        {"input", {{"repo_path", repo}, {"graph_path", "graph.json"}}}}})}},
              {{"when", {{"last", "tool_result"}, {"last_re", "component_index"}}},
               {"blocks", json::array({{{"tool", "^mcp__lorewick__read_code_components$"},
                                        {"input", {{"component_ids", {"pkg/a.py::Alpha"}}}},
                                        {"input_from_last", {{"session_id", session_id}}}}})}},
              {{"when", {{"last", "tool_result"}, {"last_re", "source_dir"}}},
               {"blocks", json::array({{{"text", "Reading the written source and the prompt."}},
                                       {{"tool", "^Read$"}, {"input_from_last", {{"file_path", written_file}}}},
                                       {{"tool", "^mcp__lorewick__get_prompt$"},
                                        {"input", {{"prompt_type", "system_leaf"},
                                                   {"variables", {{"module_name", "pkg"}}}}}}})}},
              {{"when", {{"last", "tool_result"}, {"last_re", MARKER}}},
               {"blocks", json::array({{{"text", "The page is ready. DONE"}}})}}})}});

    const std::string config = join(home.root(), "mcp.json");
    // claude, not the test, starts this server from the config.
    common::files::write_atomic(
        config, json{{"mcpServers", {{"lorewick", {{"type", "stdio"}, {"command", LOREWICK}, {"args", {"mcp"}}}}}}}.dump());
    auto argv = home.print_command(*exe, "Document the pkg module");
    // The options go before the prompt, the last element, with -- ending the options; only the
    // listed tools are allowed.
    argv.insert(argv.end() - 1, {"--mcp-config", config, "--strict-mcp-config", "--allowedTools",
                                 "mcp__lorewick__analyze_repo,mcp__lorewick__get_prompt,"
                                 "mcp__lorewick__read_code_components,Read", "--"});
    const auto run = e2e_support::run_agent(argv, home);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    // No turn left means the conversation reached the marker.
    ASSERT_EQ(server.turns_left(), 0) << run.describe();

    // What each tool call got back, as the next request carried it.
    const auto requests = server.turn_requests();
    // One request per turn: requests[2] follows read_code_components, requests[3] carries the Read
    // and get_prompt results in the order the blocks asked for them.
    ASSERT_EQ(requests.size(), 4u);
    const std::string read = requests[2]["last_text"].get<std::string>();
    EXPECT_NE(read.find("\"written\": 1"), std::string::npos) << read;
    const json results = requests[3]["tool_results"];
    ASSERT_EQ(results.size(), 2u) << results.dump();
    // claude read the file the tool wrote, with its own file tool.
    const std::string source = results[0]["content"].get<std::string>();
    EXPECT_NE(source.find("// Component: pkg/a.py::Alpha"), std::string::npos) << source;
    EXPECT_NE(source.find(MARKER), std::string::npos) << source;
    // The second result is get_prompt's reply.
    const std::string prompt = results[1]["content"].get<std::string>();
    EXPECT_NE(prompt.find("\"prompt_type\": \"system_leaf\""), std::string::npos) << prompt;
    // The system_leaf prompt for module_name pkg names the page pkg.md.
    EXPECT_NE(prompt.find("pkg.md"), std::string::npos) << prompt;
    // The program ended its server: the session's folder goes with it.
    const auto limit = test_support::time_limit(std::chrono::seconds(30));
    // The server may still be cleaning up after claude exits, so poll every 50 ms until the folder
    // is gone or the limit passes.
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (common::files::exists(join(repo, ".lorewick")) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Reports how long it waited when the folder stayed.
    EXPECT_FALSE(common::files::exists(join(repo, ".lorewick")))
        << "the session's folder was still there " << test_support::seconds_text(limit) << " after the run";
}

}  // namespace lorewick_mcp_e2e
