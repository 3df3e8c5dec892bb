// The opencode provider with the real `opencode` against the scripted model
// server (OpenAI chat format): sends that continue opencode's session, in
// this process and in a second one; switched-off tools and an MCP server;
// usage-limit notices and failures; prompts the command line could misread.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "kro/display.hpp"
#include "kro/providers/opencode.hpp"
#include "tests/e2e/support/agent_home.hpp"
#include "tests/e2e/support/program_environment.hpp"
#include "tests/e2e/support/scripted_model.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/terminal.hpp"

using e2e_support::AgentHome;
using e2e_support::ProgramEnvironment;
using e2e_support::Program;
using e2e_support::ScriptedModel;
using json = nlohmann::json;
using kro::models::TextBlock;
using kro::models::ToolUse;
using kro::providers::opencode::OpencodeProvider;

namespace {

// Names of opencode's built-in tools; the health probe at the end of the usage-limit test must
// offer none of them.
const std::vector<std::string> NINE = {"read", "glob", "grep", "edit", "write", "bash", "webfetch", "websearch", "task"};

// Reads the recorded request's "tools" array as plain strings; a non-string entry makes get throw.
std::vector<std::string> offered(const json& request) {
    std::vector<std::string> names;
    for (const auto& t : request["tools"]) names.push_back(t.get<std::string>());
    return names;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The provider's private folders ("kro-opencode-…" in the home's TMPDIR,
// each with its configuration file) are gone once its run is over.
void expect_no_private_folder(const AgentHome& home) {
    // Any entry in the home's tmp folder starting with "kro-" or "kro_opencode_" fails the test,
    // which is wider than the folder prefix named above.
    for (const auto& name : common::files::list_dir(common::paths::join(home.root(), "tmp")))
        EXPECT_FALSE(name.starts_with("kro-") || name.starts_with("kro_opencode_")) << name;
}

// Each test opens with this so that `exe` names the opencode program, used later as *exe to build
// PATH and the program environment.
#define REQUIRE_OPENCODE(exe) E2E_PROGRAM(exe, Program::opencode)

}  // namespace

TEST(OpencodeE2E, SendsContinueTheSessionHereAndInASecondProcess) {
    REQUIRE_OPENCODE(exe);
    // Each scripted turn is chosen by a regex on the last user text, so the three questions get
    // three distinct answers.
    ScriptedModel server(json::parse(R"({"turns": [
        {"when": {"last": "user", "last_re": "first question", "tools_re": "."},
         "blocks": [{"thinking": "Thinking hard."}, {"text": "First answer ALPHA"}],
         "usage": {"input": 100, "output": 20, "cache_read": 30, "reasoning": 5}},
        {"when": {"last": "user", "last_re": "second question", "tools_re": "."},
         "blocks": [{"text": "Second answer BETA"}], "usage": {"input": 200, "output": 10}},
        {"when": {"last": "user", "last_re": "third question", "tools_re": "."},
         "blocks": [{"text": "Third answer GAMMA"}], "usage": {"input": 300, "output": 10}}]})"));
    AgentHome home(Program::opencode, server.base_url());
    // Prices are 1.0 input, 0.5 cache read and 2.0 output per million tokens; the first turn costs
    // (100·1.0 + 30·0.5 + 20·2.0) / 1e6 = 0.000155 USD.
    e2e_support::price_model(home, "opencode", e2e_support::OPENCODE_MODEL, 1.0, 0.5, 2.0);
    const std::string saved = common::paths::join(home.root(), "run.json");
    {
        ProgramEnvironment env(home, *exe);
        OpencodeProvider provider;
        auto session = provider.start_session(
            {}, {{"model", e2e_support::OPENCODE_MODEL}, {"system_prompt", "SYSTEM-PROMPT-X"}, {"cwd", home.work()}});
        auto first = session->send("first question");
        ASSERT_FALSE(first.output.empty());
        EXPECT_EQ(first.result(), "First answer ALPHA");
        EXPECT_EQ(first.usage.input_tokens, 100);
        EXPECT_EQ(first.usage.output_tokens, 20);  // reasoning counted as output
        EXPECT_EQ(first.usage.cache_read_tokens, 30);
        EXPECT_DOUBLE_EQ(first.usage.cost_usd, (100 * 1.0 + 30 * 0.5 + 20 * 2.0) / 1e6);
        ASSERT_TRUE(session->resume_key());
        // rfind with position 0 is a prefix test: the resume key must start with "ses_".
        EXPECT_EQ(session->resume_key()->rfind("ses_", 0), 0u);

        auto second = session->send("second question");
        EXPECT_EQ(second.result(), "Second answer BETA");
        // end() closes the session and its trajectory is saved so a separate kro process can
        // resume from it.
        kro::models::write_trajectory_file(saved, session->end());
    }
    auto requests = server.turn_requests();
    // Two sends produce exactly two turn requests.
    ASSERT_EQ(requests.size(), 2u);
    // The system prompt came once, in front of the first message.
    const std::string first_text = requests[0]["last_text"];
    EXPECT_LT(first_text.find("SYSTEM-PROMPT-X"), first_text.find("first question")) << first_text;
    const std::string second_body = requests[1]["body"].dump();
    // find equals rfind only when the prompt occurs at most once, so the second request must not
    // repeat it.
    EXPECT_EQ(second_body.find("SYSTEM-PROMPT-X"), second_body.rfind("SYSTEM-PROMPT-X"));
    // The second request carries the first answer, proving opencode continued the same
    // conversation.
    EXPECT_NE(second_body.find("First answer ALPHA"), std::string::npos);

    // A second process resumes from the stored trajectory.
    test_support::ProcessOptions options;
    options.env = home.environment();
    // The opencode directory goes first on PATH so the child kro runs the same opencode binary
    // under test.
    for (auto& e : *options.env)
        if (e.rfind("PATH=", 0) == 0) e = "PATH=" + common::paths::dirname(*exe) + ":" + e.substr(5);
    options.cwd = home.work();
    options.timeout = std::chrono::seconds(120);
    auto r = test_support::run_process({std::string(LOREWICK_BINARY_DIR) + "/apps/kro", "run", "opencode",
                                        "third question", "--resume", saved, "--json"},
                                       options);
    // On failure, every server request is printed on one line each, with last_text cut to 80
    // characters.
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err << [&] {
        std::string log;
        for (const auto& q : server.requests())
            log += q["path"].dump() + " " + q["turn"].dump() + " " + q["status"].dump() + " " +
                   q["last_text"].dump().substr(0, 80) + "\n";
        return log;
    }();
    auto resumed = kro::models::Trajectory::from_dict(common::loads(r.out));
    // Two turns come from the saved file plus the one just run.
    ASSERT_EQ(resumed.turns.size(), 3u);
    EXPECT_EQ(resumed.result(), "Third answer GAMMA");
    requests = server.turn_requests();
    ASSERT_EQ(requests.size(), 3u);
    // The third request includes the second answer, so history survived across processes.
    EXPECT_NE(requests[2]["body"].dump().find("Second answer BETA"), std::string::npos);
}

TEST(OpencodeE2E, SwitchedOffToolsStayOffAndAnMcpServerIsCalled) {
    REQUIRE_OPENCODE(exe);
    // The first turn calls a tool whose name must match ^echo_echo$, the MCP server name joined to
    // its tool name; the second fires only once the tool result with the echoed text arrives.
    ScriptedModel server(json::parse(R"({"turns": [
        {"when": {"last": "user", "last_re": "echo tool", "tools_re": "."},
         "blocks": [{"text": "Calling echo now."}, {"tool": "^echo_echo$", "input": {"text": "hello-mcp"}}],
         "usage": {"input": 100, "output": 20}},
        {"when": {"last": "tool_result", "last_re": "echo: hello-mcp"},
         "blocks": [{"text": "The tool said: echo: hello-mcp. DONE"}], "usage": {"input": 200, "output": 40}}]})"));
    AgentHome home(Program::opencode, server.base_url());
    // The project's own configuration switches bash back on.
    common::files::write_atomic(common::paths::join(home.work(), "opencode.json"),
                                R"({"tools": {"bash": true, "webfetch": true}})");
    ProgramEnvironment env(home, *exe);
    kro::models::MCPServer echo;
    echo.name = "echo";
    echo.command = common::paths::join({KRO_E2E_DIR, "support", "mcp_echo.sh"});
    OpencodeProvider provider;
    auto session = provider.start_session(
        {echo}, {{"disabled_tools", {"bash", "webfetch", "edit"}}, {"cwd", home.work()}});
    auto turn = session->send("use the echo tool");
    session->end();
    // Three blocks: the opening text, the tool call with its output, and the final text.
    ASSERT_EQ(turn.output.size(), 3u);
    const auto& call = std::get<ToolUse>(turn.output[1]);
    EXPECT_EQ(call.name, "echo_echo");
    EXPECT_EQ(call.arguments["text"], "hello-mcp");
    EXPECT_EQ(call.output, "echo: hello-mcp");
    EXPECT_EQ(turn.result(), "The tool said: echo: hello-mcp. DONE");
    // Only the first request's tool list is checked; "read" stays offered because only three tools
    // were switched off.
    const auto tools = offered(server.turn_requests()[0]);
    EXPECT_TRUE(has(tools, "echo_echo"));
    EXPECT_TRUE(has(tools, "read"));
    for (const char* off : {"bash", "webfetch", "edit"}) EXPECT_FALSE(has(tools, off)) << off;
    expect_no_private_folder(home);
}

TEST(OpencodeE2E, UsageLimitIsANoticeOtherErrorsFailAndTheProbeHasNoTools) {
    REQUIRE_OPENCODE(exe);
    // Requests matching neither error turn, such as the health probe, get the fallback "ok".
    ScriptedModel server(json::parse(R"({"turns": [
        {"when": {"last_re": "first", "tools_re": "."}, "error": {"status": 400, "message": "Usage limit reached. Retry after 90 seconds"}},
        {"when": {"last_re": "second", "tools_re": "."}, "error": {"status": 400, "message": "The model exploded"}}],
        "fallback": {"blocks": [{"text": "ok"}], "usage": {"input": 5, "output": 1}}})"));
    AgentHome home(Program::opencode, server.base_url());
    ProgramEnvironment env(home, *exe);
    OpencodeProvider provider;
    auto session = provider.start_session({}, {{"cwd", home.work()}});
    auto turn = session->send("first");
    // The usage-limit failure comes back as a turn rather than an exception, and
    // detect_usage_limit must give 2 for it.
    EXPECT_EQ(session->detect_usage_limit(turn), 2) << turn.result();
    try {
        // Any other model error is thrown as RuntimeError whose message starts with "opencode
        // error: " and keeps the server's text.
        provider.start_session({}, {{"cwd", home.work()}})->send("second");
        ADD_FAILURE() << "no error";
    } catch (const common::RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("The model exploded"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).rfind("opencode error: ", 0), 0u) << e.what();
    }
    // Passing true makes the health check send a real probe, which the fallback answers, so it is
    // not rate limited.
    auto health = provider.check_health(true);
    EXPECT_TRUE(health.installed);
    EXPECT_TRUE(health.probed);
    EXPECT_EQ(health.rate_limited, false) << health.error.value_or("");
    // The probe is the latest turn request, and it must offer none of the built-in tools.
    const auto probe = server.turn_requests().back();
    for (const auto& name : NINE) EXPECT_FALSE(has(offered(probe), name)) << name;
}

TEST(OpencodeE2E, PromptsStartingWithADashOrTooLongForAnArgumentReachTheModel) {
    REQUIRE_OPENCODE(exe);
    ScriptedModel server(json::parse(R"({"fallback": {"blocks": [{"text": "got it"}], "usage": {"input": 5, "output": 1}}})"));
    AgentHome home(Program::opencode, server.base_url());
    ProgramEnvironment env(home, *exe);
    OpencodeProvider provider;
    // Text that looks like command-line options must arrive as prompt text, not be read as flags.
    const std::string dash = "--version please, -s ses_other";
    // About 200,000 characters framed by markers, to show a prompt too long for one argument still
    // arrives whole.
    const std::string big = "BIG-START " + std::string(200 * 1000, 'x') + " BIG-END";
    for (const std::string& prompt : {dash, big}) {
        auto turn = provider.start_session({}, {{"cwd", home.work()}})->send(prompt);
        EXPECT_EQ(turn.result(), "got it");
        const std::string seen = server.turn_requests().back()["last_text"];
        // Checks the first 20 and last 10 characters, e.g. "BIG-START xxxxxxxxxx" and "xx
        // BIG-END", so neither end was cut off.
        EXPECT_NE(seen.find(prompt.substr(0, 20)), std::string::npos) << seen.substr(0, 200);
        EXPECT_NE(seen.find(prompt.substr(prompt.size() - 10)), std::string::npos);
    }
}

TEST(OpencodeE2E, KroInteractiveShowsTheAnswerOnTheTerminal) {
    REQUIRE_OPENCODE(exe);
    ScriptedModel server(json::parse(R"({"fallback": {"blocks": [{"text": "Hello from the scripted model"}], "usage": {"input": 5, "output": 1}}})"));
    AgentHome home(Program::opencode, server.base_url());
    test_support::TerminalOptions options;
    options.rows = 40;
    options.cols = 120;
    options.env = home.environment();
    // The same PATH rewrite as for the resumed run, so the terminal's kro finds the opencode under
    // test.
    for (auto& e : *options.env)
        if (e.rfind("PATH=", 0) == 0) e = "PATH=" + common::paths::dirname(*exe) + ":" + e.substr(5);
    options.env->push_back("TERM=xterm-256color");
    options.cwd = home.work();
    // "--" ends the options, so "say hi" is taken as the prompt.
    test_support::Terminal term({std::string(LOREWICK_BINARY_DIR) + "/apps/kro", "interactive", "--provider", "opencode",
                                 "--disable-tool", "bash", "--cwd", home.work(), "--", "say hi"},
                                options);
    ASSERT_TRUE(term.wait_for("Hello from the scripted model", std::chrono::seconds(60))) << term.screen();
    term.settle(std::chrono::milliseconds(500));
    // The /exit command is typed with a carriage return, as the Enter key would send it.
    term.type("/exit\r");
    auto code = term.wait_exit(std::chrono::seconds(15));
    // If /exit did not end the program, Ctrl-C (\x03) is sent up to twice, waiting five seconds
    // after each.
    if (!code) {
        term.type("\x03");
        code = term.wait_exit(std::chrono::seconds(5));
    }
    if (!code) {
        term.type("\x03");
        code = term.wait_exit(std::chrono::seconds(5));
    }
    ASSERT_TRUE(code) << term.screen();
    EXPECT_EQ(*code, 0) << term.screen();
    // Even a run ended from the terminal must leave no private folder behind.
    expect_no_private_folder(home);
}
