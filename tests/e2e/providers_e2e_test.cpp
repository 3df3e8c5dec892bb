// The Claude Code and Codex providers, Agent and `kro run` with the real
// `claude` and `codex` against the scripted model server: a rich turn
// (thinking, text, a call of the program's own file or shell tool, the
// answer) mapped to blocks, usage and cost; the conversation continued by a
// second process; an authentication error failing at once with the
// program's own message; `kro run ... "say hi"` as a user runs it; a prompt
// of a megabyte reaching the model whole; and a tool kit that Agent serves
// over HTTP, called by the program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "kro/agent/agent.hpp"
#include "kro/display.hpp"
#include "kro/providers/claude_code.hpp"
#include "kro/toolkit/toolkit.hpp"
#include "tests/e2e/support/agent_home.hpp"
#include "tests/e2e/support/lorewick_run.hpp"
#include "tests/e2e/support/program_environment.hpp"
#include "tests/e2e/support/scripted_model.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/terminal.hpp"
#include "tests/support/time_limit.hpp"

using e2e_support::AgentHome;
using e2e_support::ProgramEnvironment;
using e2e_support::Program;
using e2e_support::ScriptedModel;
using json = nlohmann::json;
using kro::models::TextBlock;
using kro::models::ThinkingBlock;
using kro::models::ToolUse;

namespace {

constexpr const char* PROVIDERS_MARKER = "NOTES-MARKER-51c2";
constexpr const char* PROVIDERS_PROMPT = "Read notes.txt and tell me the marker";
constexpr const char* PROVIDERS_FINAL = "The notes hold NOTES-MARKER-51c2. DONE";
constexpr const char* FOLLOW_UP = "Which marker did you find?";
constexpr const char* RECALL = "I found NOTES-MARKER-51c2 earlier.";

json providers_tool_turn_script(const std::string& notes) {
    json read_alternatives = json::array({
        {{"name", "^Read$"}, {"input", {{"file_path", notes}}}},             // claude
        {{"name", "^exec_command$"}, {"input", {{"cmd", "cat notes.txt"}}}},  // codex
    });
    return {{"turns",
             json::array({{{"when", {{"last", "user"}, {"last_re", "notes\\.txt"}}},
                           {"blocks", json::array({{{"thinking", "I will read the file."}},
                                                   {{"text", "Reading notes.txt first."}},
                                                   {{"tool", read_alternatives}}})},
                           {"usage", {{"input", 100}, {"output", 20}, {"cache_read", 30}, {"cache_write", 10}}}},
                          {{"when", {{"last", "tool_result"}, {"last_re", PROVIDERS_MARKER}}},
                           {"blocks", json::array({{{"text", PROVIDERS_FINAL}}})},
                           {"usage", {{"input", 200}, {"output", 40}, {"cache_read", 50}}}},
                          {{"when", {{"last", "user"}, {"last_re", "Which marker"}}},
                           {"blocks", json::array({{{"text", RECALL}}})},
                           {"usage", {{"input", 400}, {"output", 10}}}}})}};
}

const json SAY_HI_SCRIPT = json::parse(R"({"fallback": {"blocks": [{"text": "Hello from the scripted model"}],
    "usage": {"input": 1000, "output": 500}}})");
const json PROVIDERS_AUTH_ERROR_SCRIPT = json::parse(R"({"fallback": {"error":
    {"status": 401, "message": "Incorrect API key provided.", "code": "invalid_api_key"}}})");

// The private run folders ("kro-…") in the home's TMPDIR.
std::vector<std::string> run_folders(const AgentHome& home) {
    std::vector<std::string> out;
    for (const auto& name : common::files::list_dir(common::paths::join(home.root(), "tmp")))
        if (name.starts_with("kro-")) out.push_back(name);
    return out;
}

// `kro run ARGS...` in the seeded home, as a second process.
test_support::ProcessResult kro_run(const AgentHome& home, const std::string& exe, std::vector<std::string> args) {
    std::vector<std::string> argv = {std::string(LOREWICK_BINARY_DIR) + "/apps/kro", "run"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_process(
        argv, e2e_support::command_options(home, common::paths::dirname(exe), std::chrono::seconds(120)));
}

// An Agent's options for `provider`, working in the home's empty folder.
kro::agent::AgentOptions agent_options(const std::string& provider, const AgentHome& home) {
    kro::agent::AgentOptions options;
    options.provider = provider;
    options.options["cwd"] = home.work();
    return options;
}

// Codex reports no price: the test's rates for the scripted model.
void price_codex_model(const AgentHome& home) {
    e2e_support::price_model(home, "codex", e2e_support::CODEX_MODEL, 1.25, 0.125, 10.0);
}

struct Case {
    Program program;
    const char* provider;
    const char* tool;
    // After the provider's mapping: the Responses API folds the scripted
    // cache writes (10) into its input count, so codex reports 310.
    int64_t input_tokens;
};

class ProvidersE2E : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(ProvidersE2E, ToolTurnUsageCostAndResumeInASecondProcess) {
    const Case c = GetParam();
    E2E_PROGRAM(exe, c.program);
    ScriptedModel server;
    AgentHome home(c.program, server.base_url());
    const std::string notes = common::paths::join(home.work(), "notes.txt");
    common::files::write_atomic(notes, std::string("marker: ") + PROVIDERS_MARKER + "\n");
    server.load(providers_tool_turn_script(notes));
    price_codex_model(home);
    const std::string saved = common::paths::join(home.root(), "run.json");

    kro::models::Trajectory t;
    {
        ProgramEnvironment env(home, *exe);
        auto options = agent_options(c.provider, home);
        options.save_path = saved;
        kro::agent::Agent agent(options);
        t = agent.run({PROVIDERS_PROMPT});
        ASSERT_EQ(t.turns.size(), 1u);
    }
    const auto& blocks = t.turns[0].output;
    ASSERT_EQ(blocks.size(), 4u) << kro::models::trajectory_file_text(t);
    EXPECT_EQ(std::get<ThinkingBlock>(blocks[0]).text, "I will read the file.");
    EXPECT_EQ(std::get<TextBlock>(blocks[1]).text, "Reading notes.txt first.");
    const auto& call = std::get<ToolUse>(blocks[2]);
    EXPECT_NE(call.name.find(c.tool), std::string::npos) << call.name;
    EXPECT_NE(call.output.find(PROVIDERS_MARKER), std::string::npos) << call.output;
    EXPECT_FALSE(call.is_error);
    EXPECT_EQ(t.result(), PROVIDERS_FINAL);
    // Both requests' usage, each counted once; cached input apart.
    const auto& usage = t.turns[0].usage;
    EXPECT_EQ(usage.input_tokens, c.input_tokens);
    EXPECT_EQ(usage.output_tokens, 60);
    EXPECT_EQ(usage.cache_read_tokens, 80);
    EXPECT_GT(usage.cost_usd, 0.0);
    if (c.program == Program::codex) {
        EXPECT_EQ(t.model, "gpt-5.5");
        EXPECT_DOUBLE_EQ(usage.cost_usd, (310 * 1.25 + 80 * 0.125 + 60 * 10.0) / 1e6);
    } else {
        EXPECT_EQ(usage.cache_write_tokens, 10);
    }

    // A second process continues the conversation from the stored file.
    auto r = kro_run(home, *exe, {c.provider, FOLLOW_UP, "--resume", saved, "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto resumed = kro::models::Trajectory::from_dict(common::loads(r.out));
    ASSERT_EQ(resumed.turns.size(), 2u);
    EXPECT_EQ(resumed.result(), RECALL);
    const auto turns = server.turn_requests();
    ASSERT_EQ(turns.size(), 3u);
    EXPECT_EQ(turns[2]["turn"], 2);
    // The earlier exchange went along with the new message.
    EXPECT_NE(turns[2]["body"].dump().find(PROVIDERS_FINAL), std::string::npos);
}

TEST_P(ProvidersE2E, PromptOfAMegabyteReachesTheModelWhole) {
    const Case c = GetParam();
    E2E_PROGRAM(exe, c.program);
    ScriptedModel server(SAY_HI_SCRIPT);
    AgentHome home(c.program, server.base_url());
    ProgramEnvironment env(home, *exe);
    // A megabyte, far past the 128 KiB that one command-line argument may
    // hold and just within the characters codex takes; the marker at its
    // very end shows that nothing was cut.
    std::string prompt = "-x starts like an option. ";
    while (prompt.size() < 1'040'000) prompt += "component body line of a long module\n";
    prompt += "END-OF-PROMPT-7d1e";
    auto options = agent_options(c.provider, home);
    // claude reads a system prompt from a file: it may be long too.
    if (c.program == Program::claude) options.system_prompt = std::string(200 * 1024, 's') + " SYSTEM-END-51af";
    EXPECT_EQ(kro::agent::Agent(options).completion(prompt).result(), "Hello from the scripted model");
    const auto turns = server.turn_requests();
    ASSERT_GE(turns.size(), 1u);
    const std::string body = turns[0]["body"].dump();
    EXPECT_GT(body.size(), 1'040'000u);
    EXPECT_NE(body.find("END-OF-PROMPT-7d1e"), std::string::npos);
    EXPECT_NE(body.find("-x starts like an option."), std::string::npos);
    if (c.program == Program::claude) {
        EXPECT_NE(body.find("SYSTEM-END-51af"), std::string::npos);
    }
}

TEST_P(ProvidersE2E, AuthenticationErrorFailsAtOnceWithTheProgramsMessage) {
    const Case c = GetParam();
    E2E_PROGRAM(exe, c.program);
    ScriptedModel server(PROVIDERS_AUTH_ERROR_SCRIPT);
    AgentHome home(c.program, server.base_url());
    ProgramEnvironment env(home, *exe);
    auto options = agent_options(c.provider, home);
    try {
        kro::agent::Agent(options).completion("say hi");
        ADD_FAILURE() << "no error";
    } catch (const common::RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Incorrect API key provided."), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find(e2e_support::API_KEY), std::string::npos) << e.what();
    }
    EXPECT_EQ(server.turn_requests().size(), 1u);
}

TEST_P(ProvidersE2E, KroRunSaysHiWithUsageAndCost) {
    const Case c = GetParam();
    E2E_PROGRAM(exe, c.program);
    ScriptedModel server(SAY_HI_SCRIPT);
    AgentHome home(c.program, server.base_url());
    price_codex_model(home);
    auto r = kro_run(home, *exe, {c.provider, "say hi"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Hello from the scripted model"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("tokens=1000in/500out"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cost=$"), std::string::npos) << r.out;
}

// `kro run` on a terminal, stopped by a signal (a hang-up too) while the
// program waits for the model: it stops the program, removes its private
// folder and exits with 128 + the signal's number, as a shell reports a
// program ended by that signal.
TEST_P(ProvidersE2E, KroRunStoppedByASignalExitsWith128PlusItsNumber) {
    const Case c = GetParam();
    E2E_PROGRAM(exe, c.program);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig == SIGINT ? "INT" : sig == SIGTERM ? "TERM" : "HUP");
        ScriptedModel server(json::parse(R"({"fallback": {"delay": 600, "blocks": [{"text": "late"}]}})"));
        AgentHome home(c.program, server.base_url());
        const auto run = e2e_support::command_options(home, common::paths::dirname(*exe));
        test_support::TerminalOptions options;
        options.env = run.env;
        options.cwd = run.cwd;
        test_support::Terminal terminal(
            {std::string(LOREWICK_BINARY_DIR) + "/apps/kro", "run", c.provider, "say hi", "--system-prompt", "Be brief."},
            options);
        const auto give_up = std::chrono::steady_clock::now() + test_support::time_limit(std::chrono::seconds(180));
        while (server.delayed() == 0 && std::chrono::steady_clock::now() < give_up)
            terminal.read_some(std::chrono::milliseconds(100));
        ASSERT_GT(server.delayed(), 0) << "no request waited for the model\n" << terminal.screen();
        terminal.signal(sig);
        const auto status = terminal.wait_exit(std::chrono::seconds(60));
        ASSERT_TRUE(status.has_value()) << terminal.screen();
        EXPECT_EQ(*status, 128 + sig) << terminal.screen();
        EXPECT_THAT(run_folders(home), ::testing::IsEmpty());
    }
}

TEST_P(ProvidersE2E, ToolCallToAnMcpServerOfTheTest) {
    const Case c = GetParam();
    E2E_PROGRAM(exe, c.program);
    ScriptedModel server(json::parse(R"({"turns": [
        {"when": {"last": "user", "last_re": "echo tool"},
         "blocks": [{"thinking": "The echo tool fits."}, {"text": "Calling echo now."},
                    {"tool": "^mcp__echo(__|\\.)echo$", "input": {"text": "hello-mcp"}}],
         "usage": {"input": 100, "output": 20}},
        {"when": {"last": "tool_result", "last_re": "echo: hello-mcp"},
         "blocks": [{"text": "The tool said: echo: hello-mcp. DONE"}],
         "usage": {"input": 200, "output": 40}}]})"));
    AgentHome home(c.program, server.base_url());
    ProgramEnvironment env(home, *exe);
    const std::string log = common::paths::join(home.root(), "mcp.log");
    kro::models::MCPServer echo;
    echo.name = "echo";
    echo.command = common::paths::join({KRO_E2E_DIR, "support", "mcp_echo.sh"});
    echo.env.insert_or_assign("MCP_ECHO_LOG", log);
    auto options = agent_options(c.provider, home);
    options.mcp_servers = {echo};
    if (c.program == Program::claude) options.options["allowed_tools"] = {"mcp__echo__echo"};
    auto t = kro::agent::Agent(options).completion("use the echo tool");
    ASSERT_EQ(t.turns.size(), 1u);
    const auto& blocks = t.turns[0].output;
    ASSERT_EQ(blocks.size(), 4u) << kro::models::trajectory_file_text(t);
    EXPECT_EQ(std::get<ThinkingBlock>(blocks[0]).text, "The echo tool fits.");
    EXPECT_EQ(std::get<TextBlock>(blocks[1]).text, "Calling echo now.");
    const auto& call = std::get<ToolUse>(blocks[2]);
    EXPECT_EQ(call.name, "mcp__echo__echo");
    EXPECT_EQ(call.arguments["text"], "hello-mcp");
    EXPECT_EQ(call.output, "echo: hello-mcp");
    EXPECT_FALSE(call.is_error);
    EXPECT_EQ(t.result(), "The tool said: echo: hello-mcp. DONE");
    EXPECT_EQ(t.turns[0].usage.output_tokens, 60);
    EXPECT_NE(common::files::read_bytes(log).find("tools/call"), std::string::npos);
    if (c.program == Program::codex) {
        // codex keeps MCP tools behind its tool_search for the models it
        // knows: the call came only after the search loaded the tool.
        const auto requests = server.turn_requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_NE(requests[0]["body"].dump().find("\"tool_search\""), std::string::npos);
        EXPECT_NE(requests[1]["body"].dump().find("\"tool_search_output\""), std::string::npos);
        EXPECT_NE(std::find(requests[1]["tools"].begin(), requests[1]["tools"].end(), "mcp__echo.echo"), requests[1]["tools"].end());
    }
}

TEST_P(ProvidersE2E, UsageLimitGivesTheMinutesToWait) {
    const Case c = GetParam();
    E2E_PROGRAM(exe, c.program);
    const auto reset = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch() + std::chrono::minutes(90))
                           .count();
    json error = {{"status", 429},
                  {"message", "You have hit your usage limit. Your limit resets in 90 minutes."},
                  {"type", c.program == Program::codex ? "usage_limit_reached" : "rate_limit_error"},
                  {"headers", {{"x-should-retry", "false"}}},
                  {"extra", {{"resets_at", reset}}}};
    ScriptedModel server(json{{"fallback", {{"error", error}}}});
    AgentHome home(c.program, server.base_url());
    ProgramEnvironment env(home, *exe);
    auto options = agent_options(c.provider, home);
    kro::agent::Agent agent(options);
    auto t = agent.completion("say hi");
    ASSERT_TRUE(agent.usage_limit_minutes()) << kro::models::trajectory_file_text(t);
    EXPECT_GE(*agent.usage_limit_minutes(), 85) << t.result().value_or("");
    EXPECT_LE(*agent.usage_limit_minutes(), 95) << t.result().value_or("");
    EXPECT_TRUE(t.usage_limited);
}

TEST_P(ProvidersE2E, McpServerThatCannotStartFailsTheRun) {
    const Case c = GetParam();
    E2E_PROGRAM(exe, c.program);
    ScriptedModel server(SAY_HI_SCRIPT);
    AgentHome home(c.program, server.base_url());
    ProgramEnvironment env(home, *exe);
    kro::models::MCPServer broken;
    broken.name = "broken";
    broken.command = common::paths::join(home.root(), "no-such-mcp-server");
    auto options = agent_options(c.provider, home);
    options.mcp_servers = {broken};
    try {
        kro::agent::Agent(options).completion("say hi");
        ADD_FAILURE() << "no error";
    } catch (const common::RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("MCP server"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("broken"), std::string::npos) << e.what();
    }
}

namespace {

// A kit of one tool that records the arguments of its calls.
class Ledger : public kro::toolkit::ToolKit {
public:
    static const kro::toolkit::KitClass& klass() {
        using namespace kro::toolkit;
        static const KitClass k = KitClass::derive(
            "Ledger", ToolKit::klass(), {.server_name = "ledger"},
            {tool(std::nullopt, {.description = "Look up a key in the ledger"})(Method{
                .name = "lookup",
                .parameters = {{"self"}, {"key", ParameterKind::POSITIONAL_OR_KEYWORD, "string"}},
                .body = [](ToolKit& self, const ordered_json& kwargs, kro::mcp::Context*) -> ordered_json {
                    const std::string key = kwargs["key"].get<std::string>();
                    static_cast<Ledger&>(self).keys.push_back(key);
                    return "ledger[" + key + "] = 42-ALPHA";
                }})});
        return k;
    }
    const kro::toolkit::KitClass& kit_class() const override { return klass(); }
    std::vector<std::string> keys;  // written on the server's one dispatch thread
};

// Claude Code with an allow-list naming each MCP server of the session, as
// the product's launch hook gives it: the served kit's id is made for the
// run, so no list written beforehand can name it.
class ClaudeAllowingServers : public kro::providers::claude_code::ClaudeCodeProvider {
public:
    std::unique_ptr<kro::provider::ProviderSession> start_session(const std::vector<kro::models::MCPServer>& servers,
                                                                  const kro::provider::Options& kwargs) override {
        kro::provider::Options options = kwargs;
        options["allowed_tools"] = json::array();
        for (const auto& s : servers) options["allowed_tools"].push_back("mcp__" + s.name);
        return ClaudeCodeProvider::start_session(servers, options);
    }
};

}  // namespace

TEST_P(ProvidersE2E, AgentServesAToolKitForTheRun) {
    const Case c = GetParam();
    E2E_PROGRAM(exe, c.program);
    ScriptedModel server(json::parse(R"({"turns": [
        {"when": {"last": "user", "last_re": "ledger"},
         "blocks": [{"text": "Looking it up."}, {"tool": "^mcp__ledger_[0-9a-f]+(__|\\.)lookup$", "input": {"key": "k-7"}}]},
        {"when": {"last": "tool_result", "last_re": "42-ALPHA"},
         "blocks": [{"text": "The ledger says 42-ALPHA. DONE"}]}]})"));
    AgentHome home(c.program, server.base_url());
    ProgramEnvironment env(home, *exe);
    auto kit = std::make_shared<Ledger>();
    auto options = agent_options(c.provider, home);
    if (c.program == Program::claude) {
        kro::provider::register_provider("claude_allowing_servers", [] { return std::make_unique<ClaudeAllowingServers>(); });
        options.provider = "claude_allowing_servers";
    }
    options.tool_servers = {kit};
    auto t = kro::agent::Agent(options).completion("check the ledger for k-7");

    EXPECT_EQ(kit->keys, std::vector<std::string>{"k-7"});
    ASSERT_EQ(t.turns.size(), 1u);
    const auto& blocks = t.turns[0].output;
    ASSERT_EQ(blocks.size(), 3u) << kro::models::trajectory_file_text(t);
    const auto& call = std::get<ToolUse>(blocks[1]);
    EXPECT_THAT(call.name, ::testing::MatchesRegex("mcp__ledger_[0-9a-f]{6}__lookup"));
    EXPECT_EQ(call.arguments["key"], "k-7");
    EXPECT_EQ(call.output, "ledger[k-7] = 42-ALPHA");
    EXPECT_EQ(t.result(), "The ledger says 42-ALPHA. DONE");

    // The method's text is the next request's tool result; the tool was
    // offered under the program's own name for it.
    const auto requests = server.turn_requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_NE(requests.back()["tool_results"].dump().find("ledger[k-7] = 42-ALPHA"), std::string::npos)
        << requests.back()["tool_results"].dump();
    const std::string id = call.name.substr(5, call.name.size() - 5 - 8);
    const std::string offered = c.program == Program::claude ? "mcp__" + id + "__lookup" : "mcp__" + id + ".lookup";
    const auto& tools = requests.back()["tools"];
    EXPECT_NE(std::find(tools.begin(), tools.end(), offered), tools.end()) << tools.dump();
}

// opencode reaches a served kit through its remote entry, the token in the
// entry's headers, and names the tool "<server>_<tool>".
TEST(AgentKitE2E, OpencodeCallsTheServedKitWithItsToken) {
    E2E_PROGRAM(exe, Program::opencode);
    ScriptedModel server(json::parse(R"({"turns": [
        {"when": {"last": "user", "last_re": "ledger", "tools_re": "."},
         "blocks": [{"text": "Looking it up."}, {"tool": "^ledger_[0-9a-f]+_lookup$", "input": {"key": "k-9"}}]},
        {"when": {"last": "tool_result", "last_re": "42-ALPHA"},
         "blocks": [{"text": "The ledger says 42-ALPHA. DONE"}]}]})"));
    AgentHome home(Program::opencode, server.base_url());
    ProgramEnvironment env(home, *exe);
    auto kit = std::make_shared<Ledger>();
    auto options = agent_options("opencode", home);
    options.tool_servers = {kit};
    auto t = kro::agent::Agent(options).completion("check the ledger for k-9");

    EXPECT_EQ(kit->keys, std::vector<std::string>{"k-9"});
    ASSERT_EQ(t.turns.size(), 1u);
    const auto& blocks = t.turns[0].output;
    const auto call = std::find_if(blocks.begin(), blocks.end(),
                                   [](const auto& b) { return std::holds_alternative<ToolUse>(b); });
    ASSERT_NE(call, blocks.end()) << kro::models::trajectory_file_text(t);
    EXPECT_EQ(std::get<ToolUse>(*call).output, "ledger[k-9] = 42-ALPHA");
    EXPECT_EQ(t.result(), "The ledger says 42-ALPHA. DONE");
    const auto requests = server.turn_requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_NE(requests.back()["tool_results"].dump().find("ledger[k-9] = 42-ALPHA"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Programs, ProvidersE2E,
                         ::testing::Values(Case{Program::claude, "claude_code", "Read", 300},
                                           Case{Program::codex, "codex", "shell", 310}),
                         [](const auto& info) { return std::string(e2e_support::program_name(info.param.program)); });
