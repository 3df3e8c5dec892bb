// The Codex provider against a fake `codex` that prints recorded
// `exec --json` events and records how it was started.
#include "kro/providers/codex.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "kro/providers/child_process.hpp"
#include "tests/kro/providers/fake_agent.hpp"

using namespace kro::providers::codex;
using kro::models::MCPServer;
using kro::models::TextBlock;
using kro::models::ThinkingBlock;
using kro::models::ToolUse;
using kro_test::FakeAgent;

namespace {

const std::vector<std::string> kCodexToolTurn = {
    R"({"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-bbab2a035a53"})",
    R"({"type":"turn.started"})",
    R"({"type":"item.completed","item":{"id":"item_0","type":"reasoning","text":"I should call the echo tool."}})",
    R"({"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":"Calling echo now."}})",
    R"({"type":"item.started","item":{"id":"item_2","type":"mcp_tool_call","server":"echo","tool":"echo","arguments":{"text":"hello-mcp"},"result":null,"error":null,"status":"in_progress"}})",
    R"({"type":"item.completed","item":{"id":"item_2","type":"mcp_tool_call","server":"echo","tool":"echo","arguments":{"text":"hello-mcp"},"result":{"content":[{"type":"text","text":"echo: hello-mcp"}],"structured_content":null},"error":null,"status":"completed"}})",
    R"({"type":"item.completed","item":{"id":"item_3","type":"command_execution","command":"ls","aggregated_output":"nope","exit_code":2,"status":"failed"}})",
    R"({"type":"item.completed","item":{"id":"item_4","type":"agent_message","text":"The tool said: echo: hello-mcp. DONE"}})",
    R"({"type":"turn.completed","usage":{"input_tokens":390,"cached_input_tokens":80,"cache_write_input_tokens":0,"output_tokens":60,"reasoning_output_tokens":5}})",
};

MCPServer server(const std::string& name) {
    MCPServer s;
    s.name = name;
    s.command = "python3";
    s.args = {"srv.py", "say \"hi\""};
    s.env.insert_or_assign("K", "v");
    return s;
}

}  // namespace

TEST(CodexCommand, FirstResumeAndMcpSettings) {
    MCPServer remote;
    remote.name = "docs";
    remote.url = "http://127.0.0.1:9/mcp";
    CodexSession session({server("echo"), remote}, "gpt-5", "be brief", "lib", "high", std::nullopt, "read-only");
    EXPECT_EQ(session._build_command("-x"),
              (std::vector<std::string>{"codex", "exec", "--json", "--skip-git-repo-check", "--model", "gpt-5",
                                        "--sandbox", "read-only", "-c", "model_reasoning_effort=\"high\"", "-c",
                                        "developer_instructions=\"be brief\"", "-c",
                                        "mcp_servers.echo.command=\"python3\"", "-c",
                                        "mcp_servers.echo.args=[\"srv.py\", \"say \\\"hi\\\"\"]", "-c",
                                        "mcp_servers.echo.env={\"K\" = \"v\"}", "-c",
                                        "mcp_servers.echo.default_tools_approval_mode=\"approve\"", "-c", "mcp_servers.echo.required=true", "-c",
                                        "mcp_servers.docs.url=\"http://127.0.0.1:9/mcp\"", "-c",
                                        "mcp_servers.docs.default_tools_approval_mode=\"approve\"", "-c", "mcp_servers.docs.required=true", "-"}));
    session._resume_thread("T-1");
    auto resumed = session._build_command("next");
    EXPECT_EQ(std::vector<std::string>(resumed.end() - 3, resumed.end()),
              (std::vector<std::string>{"resume", "T-1", "-"}));

    CodexSession plain({});
    EXPECT_EQ(plain._build_command("hi"),
              (std::vector<std::string>{"codex", "exec", "--json", "--skip-git-repo-check", "-"}));

    EXPECT_THROW(CodexSession({server("a.b")}), common::ValueError);
    EXPECT_THROW(CodexSession({server("a=b")}), common::ValueError);
}

TEST(CodexCommand, HeadersTravelInTheChildsEnvironmentOnly) {
    MCPServer remote;
    remote.name = "docs";
    remote.url = "http://127.0.0.1:9/mcp";
    remote.headers.insert_or_assign("Authorization", "Bearer tok-2f9c41d7");
    remote.headers.insert_or_assign("X-Trace", "trace-77aa01");
    MCPServer local = server("echo");
    local.headers.insert_or_assign("Authorization", "Bearer ignored-for-a-command");
    CodexSession session({local, remote});
    auto cmd = session._build_command("m");
    for (const auto& arg : cmd) {
        EXPECT_EQ(arg.find("tok-2f9c41d7"), std::string::npos) << arg;
        EXPECT_EQ(arg.find("trace-77aa01"), std::string::npos) << arg;
    }
    auto has = [&](const std::string& arg) { return std::find(cmd.begin(), cmd.end(), arg) != cmd.end(); };
    EXPECT_TRUE(has("mcp_servers.docs.bearer_token_env_var=\"KRO_MCP_TOKEN_1\""));
    EXPECT_TRUE(has("mcp_servers.docs.env_http_headers={\"X-Trace\" = \"KRO_MCP_HEADER_1_0\"}"));
    EXPECT_TRUE(has("mcp_servers.docs.default_tools_approval_mode=\"approve\""));

    auto vars = mcp_header_variables(session._mcp_servers_list());
    ASSERT_EQ(vars.size(), 2u);
    EXPECT_EQ(vars[0].variable, "KRO_MCP_TOKEN_1");
    EXPECT_EQ(vars[0].value, "tok-2f9c41d7");
    EXPECT_EQ(vars[1].variable, "KRO_MCP_HEADER_1_0");
    EXPECT_EQ(vars[1].value, "trace-77aa01");

    // Only the child sees them, and its failure text does not show them.
    FakeAgent fake;
    fake.events(kCodexToolTurn);
    session.send("hi");
    EXPECT_EQ(fake.read("mcp-env"), "KRO_MCP_TOKEN_1=tok-2f9c41d7\nKRO_MCP_HEADER_1_0=trace-77aa01\n");
    EXPECT_EQ(std::getenv("KRO_MCP_TOKEN_1"), nullptr);
    EXPECT_EQ(kro::providers::child_process::error_text("got tok-2f9c41d7", {"KRO_MCP_TOKEN_1=tok-2f9c41d7"}), "got ***");
}

TEST(CodexCommand, McpArgumentsComeFromOneReplaceableFunction) {
    McpConfigArgs original = mcp_config_args();
    mcp_config_args() = [original](const CodexSession& s) {
        auto args = original(s);
        for (const auto& srv : s._mcp_servers_list()) {
            args.push_back("-c");
            args.push_back("mcp_servers." + srv.name + ".tool_timeout_sec=86400");
        }
        return args;
    };
    CodexSession session({server("a"), server("b")});
    auto args = session._mcp_config_args();
    mcp_config_args() = original;
    EXPECT_EQ(args.at(args.size() - 3), "mcp_servers.a.tool_timeout_sec=86400");
    EXPECT_EQ(args.back(), "mcp_servers.b.tool_timeout_sec=86400");
    auto cmd = session._build_command("m");
    EXPECT_EQ(std::count(cmd.begin(), cmd.end(), "mcp_servers.a.tool_timeout_sec=86400"), 0);
}

TEST(CodexSend, LongMessageOnStandardInputLongSystemPromptRefusedBeforeStart) {
    FakeAgent fake;
    fake.events(kCodexToolTurn);
    const std::string message(1024 * 1024, 'm');
    CodexSession session({}, std::nullopt, "be brief");
    session.send(message);
    EXPECT_EQ(fake.read("input"), message);
    const auto run = fake.runs().at(0);
    for (const auto& arg : run) EXPECT_LT(arg.size(), 4096u);

    // codex takes its instructions on the command line only: one too long
    // fails with both sizes named, and no program starts.
    CodexSession wordy({}, std::nullopt, std::string(200 * 1024, 's'));
    try {
        wordy.send("hi");
        ADD_FAILURE() << "no error";
    } catch (const common::ValueError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("204800 bytes"));
        EXPECT_THAT(e.what(), ::testing::HasSubstr(std::to_string(kro::providers::child_process::MAX_ARGUMENT_BYTES)));
    }
    // Nor does a message longer than codex accepts.
    try {
        session.send(std::string(MAX_INPUT_CHARS + 1, 'm'));
        ADD_FAILURE() << "no error";
    } catch (const common::ValueError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr(std::to_string(MAX_INPUT_CHARS + 1) + " characters"));
        EXPECT_THAT(e.what(), ::testing::HasSubstr("at most " + std::to_string(MAX_INPUT_CHARS)));
    }
    EXPECT_EQ(fake.runs().size(), 1u);
}

TEST(CodexSend, EventsUsageAndResume) {
    FakeAgent fake;
    fake.events(kCodexToolTurn);
    CodexProvider provider;
    auto session = provider.start_session({server("echo")}, {{"model", "gpt-5"}});
    std::size_t last_step = 0;
    session->set_step_callback([&](const std::vector<kro::models::ContentBlock>& b) { last_step = b.size(); });
    auto turn = session->send("use the echo tool");

    ASSERT_EQ(turn.output.size(), 5u);
    EXPECT_EQ(std::get<ThinkingBlock>(turn.output[0]).text, "I should call the echo tool.");
    EXPECT_EQ(std::get<TextBlock>(turn.output[1]).text, "Calling echo now.");
    const auto& mcp = std::get<ToolUse>(turn.output[2]);
    EXPECT_EQ(mcp.name, "mcp__echo__echo");
    EXPECT_EQ(mcp.arguments["text"], "hello-mcp");
    EXPECT_EQ(mcp.output, "echo: hello-mcp");
    EXPECT_FALSE(mcp.is_error);
    const auto& shell = std::get<ToolUse>(turn.output[3]);
    EXPECT_EQ(shell.name, "shell");
    EXPECT_TRUE(shell.is_error);
    EXPECT_EQ(turn.result(), "The tool said: echo: hello-mcp. DONE");
    EXPECT_EQ(last_step, 5u);
    // Input counts include the cached ones; they are stored apart.
    EXPECT_EQ(turn.usage.input_tokens, 310);
    EXPECT_EQ(turn.usage.cache_read_tokens, 80);
    EXPECT_EQ(turn.usage.output_tokens, 60);
    EXPECT_EQ(fake.read("input"), "use the echo tool");

    EXPECT_EQ(session->resume_key(), "0199a213-81c0-7800-8aa1-bbab2a035a53");
    session->send("again");
    auto second = fake.runs().at(1);
    EXPECT_EQ(std::vector<std::string>(second.end() - 3, second.end()),
              (std::vector<std::string>{"resume", "0199a213-81c0-7800-8aa1-bbab2a035a53", "-"}));
    EXPECT_EQ(fake.read("input"), "again");

    auto t = session->end();
    EXPECT_EQ(t.agent, "codex");
    EXPECT_EQ(t.usage.input_tokens, 620);
    auto key = provider.resume_key_from_trajectory(t);
    ASSERT_TRUE(key);
    auto resumed = provider.resume_session({}, t.session_id, *key, t);
    resumed->send("third");
    auto third = fake.runs().at(2);
    EXPECT_EQ(third.at(third.size() - 2), *key);
    EXPECT_EQ(resumed->trajectory().turns.size(), 3u);
    EXPECT_EQ(resumed->trajectory().model, "gpt-5");
}

// Counts past 64 bits, as floats, sums or the input less the cached, stop
// at the ends of the type.
TEST(CodexSend, HugeCountsSaturate) {
    FakeAgent fake;
    fake.events({R"({"type":"thread.started","thread_id":"t"})",
                 R"({"type":"item.completed","item":{"id":"i","type":"agent_message","text":"ok"}})",
                 R"({"type":"turn.completed","usage":{"input_tokens":9223372036854775807,"cached_input_tokens":-5,"output_tokens":1e300,"cache_write_input_tokens":9223372036854775807}})",
                 R"({"type":"turn.completed","usage":{"input_tokens":1,"cached_input_tokens":0,"output_tokens":1,"cache_write_input_tokens":1}})"});
    CodexSession session({});
    auto turn = session.send("go");
    EXPECT_EQ(turn.usage.input_tokens, INT64_MAX);
    EXPECT_EQ(turn.usage.output_tokens, INT64_MAX);
    EXPECT_EQ(turn.usage.cache_write_tokens, INT64_MAX);
}

TEST(CodexSend, UsageLimitWithAnAbsurdWait) {
    FakeAgent fake;
    const std::string text = "You’ve hit your usage limit. Try again in 99999999999999999999 hours.";
    fake.events({R"({"type":"thread.started","thread_id":"t"})", R"({"type":"error","message":")" + text + R"("})",
                 R"({"type":"turn.failed","error":{"message":")" + text + R"("}})"});
    fake.exit_code(1);
    CodexSession session({});
    auto turn = session.send("hi");
    EXPECT_EQ(session.detect_usage_limit(turn), INT64_MAX);
}

TEST(CodexSend, ModelUsedIsReadFromTheSessionFileForPricing) {
    FakeAgent fake;
    fake.events(kCodexToolTurn);
    common::files::TempDir home("kro-codex-home");
    test_support::ScopedEnv codex_home("CODEX_HOME", home.path());
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char day[32];
    std::strftime(day, sizeof day, "%Y/%m/%d", &tm);
    const std::string dir = common::paths::join({home.path(), "sessions", day});
    common::files::make_dirs(dir);
    common::files::write_atomic(
        common::paths::join(dir, "rollout-2026-01-01T00-00-00-0199a213-81c0-7800-8aa1-bbab2a035a53.jsonl"),
        "{\"type\":\"session_meta\",\"payload\":{}}\n{\"type\":\"turn_context\",\"payload\":{\"model\":\"gpt-5\"}}\n");
    CodexSession session({});
    auto turn = session.send("hi");
    EXPECT_EQ(session.trajectory().model, "gpt-5");
}

TEST(CodexSend, FailuresAndUsageLimit) {
    struct Case {
        const char* name;
        std::vector<std::string> events;
        int exit;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {"401", {R"({"type":"thread.started","thread_id":"t"})", R"({"type":"error","message":"Reconnecting... 1/5"})",
                 R"({"type":"turn.failed","error":{"message":"unexpected status 401 Unauthorized: Incorrect API key provided."}})"},
         1, "Incorrect API key provided."},
        {"failed turn, exit 0", {R"({"type":"turn.failed","error":{"message":"boom"}})"}, 0, "boom"},
        {"no turn end", {R"({"type":"thread.started","thread_id":"t"})"}, 0, "without finishing the turn"},
        {"mcp", {R"({"type":"thread.started","thread_id":"t"})",
                 R"({"type":"error","message":"MCP client for `echo` failed to start: program not found"})"},
         0, "could not start an MCP server: MCP client for `echo` failed to start"},
    };
    for (const auto& c : cases) {
        FakeAgent fake;
        fake.events(c.events);
        fake.exit_code(c.exit);
        CodexSession session({});
        try {
            session.send("hi");
            ADD_FAILURE() << c.name;
        } catch (const common::RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << c.name << ": " << e.what();
        }
    }

    {
        // A required server that cannot start ends codex before its thread.
        FakeAgent fake;
        fake.exit_code(1);
        fake.stderr_text(
            "WARNING: proceeding, even though we could not create PATH aliases\nReading additional input from stdin...\n"
            "Error: thread/start: error creating thread: Fatal error: required MCP servers failed to initialize: "
            "broken: No such file or directory (os error 2)\n\nStack backtrace:\n   0: <unknown>\n");
        CodexSession session({server("broken")});
        try {
            session.send("hi");
            ADD_FAILURE();
        } catch (const common::RuntimeError& e) {
            std::string what = e.what();
            EXPECT_NE(what.find("could not start an MCP server"), std::string::npos) << what;
            EXPECT_NE(what.find("broken: No such file"), std::string::npos) << what;
            EXPECT_EQ(what.find("backtrace"), std::string::npos) << what;
        }
    }

    FakeAgent fake;
    fake.events({R"({"type":"thread.started","thread_id":"t"})",
                 R"({"type":"error","message":"You’ve hit your usage limit. Upgrade to Pro, or try again in 2 hours 5 minutes."})",
                 R"({"type":"turn.failed","error":{"message":"You’ve hit your usage limit. Upgrade to Pro, or try again in 2 hours 5 minutes."}})"});
    fake.exit_code(1);
    CodexProvider provider;
    EXPECT_EQ(provider.check_limit(), 125);
    auto probe = fake.runs().at(0);
    EXPECT_NE(std::find(probe.begin(), probe.end(), "read-only"), probe.end());
}

TEST(CodexProvider, ToolRestrictionsAndOptions) {
    CodexProvider p;
    using kro::models::ToolGroup;
    EXPECT_EQ(p.resolve_tool_restrictions(ToolGroup::ALL), kro::provider::Options::object());
    EXPECT_EQ(p.resolve_tool_restrictions(ToolGroup::READER | ToolGroup::EXEC)["sandbox"], "read-only");
    EXPECT_EQ(p.resolve_tool_restrictions(ToolGroup::READER | ToolGroup::WRITER)["sandbox"], "workspace-write");
    EXPECT_THROW(p.resolve_tool_restrictions(ToolGroup{}), common::ValueError);
    EXPECT_THROW(p.start_session({}, {{"sandbox", "everything"}}), common::ValueError);
}

// codex names no list of built-in tools to offer: every switch it has for a
// tool outside the groups goes off, and those of no group always.
TEST(CodexProvider, ToolsOutsideTheGroupsAreSwitchedOff) {
    CodexProvider p;
    using kro::models::ToolGroup;
    using V = std::vector<std::string>;
    const auto agent = p.resolve_tool_restrictions(ToolGroup::READER | ToolGroup::PARALLEL | ToolGroup::EXEC);
    EXPECT_EQ(agent["disabled_features"].get<V>(), V{"goals"});
    EXPECT_EQ(agent["web_search"], "disabled");
    const auto reader = p.resolve_tool_restrictions(ToolGroup::READER);
    EXPECT_EQ(reader["disabled_features"].get<V>(), (V{"goals", "shell_tool", "unified_exec", "multi_agent"}));
    const auto web = p.resolve_tool_restrictions(ToolGroup::READER | ToolGroup::WEB);
    EXPECT_FALSE(web.contains("web_search"));

    CodexSession session({}, std::nullopt, std::nullopt, "sid", std::nullopt, std::nullopt, "read-only",
                         reader["disabled_features"].get<V>(), "disabled");
    const V cmd = session._build_command("hi");
    const V want_tail = {"--sandbox", "read-only", "--disable", "goals", "--disable", "shell_tool", "--disable",
                         "unified_exec", "--disable", "multi_agent", "-c", "web_search=\"disabled\"", "-"};
    ASSERT_GE(cmd.size(), want_tail.size());
    EXPECT_EQ(V(cmd.end() - static_cast<long>(want_tail.size()), cmd.end()), want_tail);
    // Each name is one argument of its own.
    EXPECT_THROW(p.start_session({}, {{"disabled_features", {"goals --x"}}}), common::ValueError);
    EXPECT_THROW(p.start_session({}, {{"disabled_features", {""}}}), common::ValueError);
}
