// The print-mode Claude Code provider against a fake `claude` that prints
// recorded stream-json events and records how it was started.
#include "kro/providers/claude_code.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "kro/providers/child_process.hpp"
#include "tests/kro/providers/fake_agent.hpp"

using namespace kro::providers::claude_code;
using kro::models::MCPServer;
using kro::models::TextBlock;
using kro::models::ThinkingBlock;
using kro::models::ToolUse;
using kro_test::FakeAgent;

namespace {

const std::string kInit =
    R"({"type":"system","subtype":"init","session_id":"@SID@","cwd":"/w","model":"claude-opus-4-5","tools":["Read"],"mcp_servers":[{"name":"echo","status":"connected"}]})";
// One API message of three blocks: the stream repeats its usage on each.
const std::vector<std::string> kToolTurn = {
    kInit,
    R"({"type":"system","subtype":"thinking_tokens"})",
    R"({"type":"assistant","message":{"id":"msg_1","model":"claude-opus-4-5","content":[{"type":"thinking","thinking":"I should call the echo tool.","signature":"s"}],"stop_reason":null,"usage":{"input_tokens":100,"cache_creation_input_tokens":10,"cache_read_input_tokens":30,"output_tokens":1}},"session_id":"@SID@"})",
    R"({"type":"assistant","message":{"id":"msg_1","model":"claude-opus-4-5","content":[{"type":"text","text":"Calling echo now."}],"stop_reason":null,"usage":{"input_tokens":100,"cache_creation_input_tokens":10,"cache_read_input_tokens":30,"output_tokens":1}},"session_id":"@SID@"})",
    R"({"type":"assistant","message":{"id":"msg_1","model":"claude-opus-4-5","content":[{"type":"tool_use","id":"toolu_1","name":"mcp__echo__echo","input":{"text":"hello-mcp"}}],"stop_reason":null,"usage":{"input_tokens":100,"cache_creation_input_tokens":10,"cache_read_input_tokens":30,"output_tokens":1}},"session_id":"@SID@"})",
    R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":[{"type":"text","text":"echo: hello-mcp"}]}]},"session_id":"@SID@"})",
    R"({"type":"assistant","message":{"id":"msg_2","model":"claude-opus-4-5","content":[{"type":"text","text":"The tool said: echo: hello-mcp. DONE"}],"stop_reason":null,"usage":{"input_tokens":200,"cache_creation_input_tokens":0,"cache_read_input_tokens":50,"output_tokens":1}},"session_id":"@SID@"})",
};
const std::string kResult =
    R"({"type":"result","subtype":"success","is_error":false,"duration_ms":1200,"num_turns":2,"result":"The tool said: echo: hello-mcp. DONE","session_id":"@SID@","total_cost_usd":0.002466,"usage":{"input_tokens":300,"cache_creation_input_tokens":10,"cache_read_input_tokens":80,"output_tokens":60}})";

std::vector<std::string> with(std::vector<std::string> lines, const std::string& extra) {
    lines.push_back(extra);
    return lines;
}

MCPServer stdio_server(const std::string& name) {
    MCPServer s;
    s.name = name;
    s.command = "python3";
    s.args = {"server.py", "--flag"};
    s.env.insert_or_assign("LOG", "/tmp/x");
    return s;
}

}  // namespace

TEST(ClaudeCodeCommand, FirstAndLaterMessages) {
    ClaudeCodeSession plain({}, std::nullopt, std::nullopt, "sid-1");
    EXPECT_EQ(plain._build_command("hi"),
              (std::vector<std::string>{"claude", "-p", "--output-format", "stream-json", "--verbose", "--session-id",
                                        "sid-1"}));

    ClaudeCodeSession full({}, "m1", "be brief", "sid-2", std::vector<std::string>{"Bash", "Write"}, "high", ".",
                           std::vector<std::string>{"mcp__docs"});
    const auto first = full._build_command("-dash first");
    const auto prompt_file = full._ensure_system_prompt_file();
    ASSERT_TRUE(prompt_file);
    EXPECT_EQ(first, (std::vector<std::string>{"claude", "-p", "--output-format", "stream-json", "--verbose",
                                               "--session-id", "sid-2", "--model", "m1", "--effort", "high",
                                               "--system-prompt-file", *prompt_file, "--allowedTools", "mcp__docs",
                                               "--disallowedTools", "Bash,Write"}));
    // The system prompt travels in a private file of the session's folder.
    EXPECT_EQ(common::files::read_bytes(*prompt_file), "be brief");
    struct stat st{};
    ASSERT_EQ(::stat(prompt_file->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Continuing: --resume, and the system prompt is not repeated.
    full._mark_sent();
    EXPECT_EQ(full._build_command("again"),
              (std::vector<std::string>{"claude", "-p", "--output-format", "stream-json", "--verbose", "--resume",
                                        "sid-2", "--model", "m1", "--effort", "high", "--allowedTools", "mcp__docs",
                                        "--disallowedTools", "Bash,Write"}));
    full.end();
    EXPECT_FALSE(common::files::exists(*prompt_file));
    EXPECT_FALSE(common::files::exists(common::paths::dirname(*prompt_file)));

    // Empty values add nothing; a session id is made when none is given.
    ClaudeCodeSession empty({}, "", "", std::nullopt, std::vector<std::string>{}, "");
    auto cmd = empty._build_command("x");
    EXPECT_EQ(cmd.size(), 7u);
    EXPECT_EQ(cmd[6].size(), 36u);
    EXPECT_FALSE(empty._ensure_system_prompt_file());
}

TEST(ClaudeCodeCommand, McpConfigIsPrivateAndRemovedAtEnd) {
    MCPServer remote;
    remote.name = "docs";
    remote.url = "http://127.0.0.1:9/mcp";
    remote.headers.insert_or_assign("Authorization", "Bearer tok-2f9c41d7");
    ClaudeCodeSession session({stdio_server("echo"), remote});
    auto path = session._ensure_mcp_config();
    ASSERT_TRUE(path);
    EXPECT_EQ(session._ensure_mcp_config(), path);  // written once
    struct stat st{};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(common::paths::dirname(*path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto config = common::loads(common::files::read_bytes(*path));
    EXPECT_EQ(config["mcpServers"]["echo"]["command"], "python3");
    EXPECT_EQ(config["mcpServers"]["echo"]["args"][1], "--flag");
    EXPECT_EQ(config["mcpServers"]["echo"]["env"]["LOG"], "/tmp/x");
    EXPECT_EQ(config["mcpServers"]["docs"]["type"], "http");
    EXPECT_EQ(config["mcpServers"]["docs"]["headers"]["Authorization"], "Bearer tok-2f9c41d7");
    EXPECT_FALSE(config["mcpServers"]["echo"].contains("headers"));
    auto cmd = session._build_command("m");
    EXPECT_NE(std::find(cmd.begin(), cmd.end(), *path), cmd.end());
    for (const auto& arg : cmd) EXPECT_EQ(arg.find("tok-2f9c41d7"), std::string::npos) << arg;
    session.end();
    EXPECT_FALSE(common::files::exists(*path));
    EXPECT_FALSE(common::files::exists(common::paths::dirname(*path)));

    ClaudeCodeSession none({});
    EXPECT_FALSE(none._ensure_mcp_config());
}

TEST(ClaudeCodeCommand, UnsafeServerNamesAreRefused) {
    for (const std::string name : {"a.b", "x=y", "", "sp ace", "dot."}) {
        EXPECT_THROW(ClaudeCodeSession({stdio_server(name)}), common::ValueError) << name;
    }
    EXPECT_THROW(ClaudeCodeSession({stdio_server("a"), stdio_server("a")}), common::ValueError);
    EXPECT_NO_THROW(ClaudeCodeSession({stdio_server("Docs_2-x")}));
}

TEST(ClaudeCodeSend, ToolTurnBlocksUsageCostAndResume) {
    FakeAgent fake;
    fake.events(with(kToolTurn, kResult));
    // A descriptor left open without close-on-exec must not reach the child.
    const std::string leak = fake.file("leak-marker");
    int fd = ::open(leak.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);

    ClaudeCodeProvider provider;
    auto session = provider.start_session({stdio_server("echo")}, {{"allowed_tools", {"mcp__echo__echo"}}});
    int steps = 0;
    session->set_step_callback([&](const std::vector<kro::models::ContentBlock>& b) {
        ++steps;
        EXPECT_FALSE(b.empty());
    });
    kro::models::Turn turn = session->send("use the echo tool");
    ::close(fd);

    ASSERT_EQ(turn.output.size(), 4u);
    EXPECT_EQ(std::get<ThinkingBlock>(turn.output[0]).text, "I should call the echo tool.");
    EXPECT_EQ(std::get<TextBlock>(turn.output[1]).text, "Calling echo now.");
    const auto& tool = std::get<ToolUse>(turn.output[2]);
    EXPECT_EQ(tool.name, "mcp__echo__echo");
    EXPECT_EQ(tool.arguments["text"], "hello-mcp");
    EXPECT_EQ(tool.output, "echo: hello-mcp");
    EXPECT_FALSE(tool.is_error);
    EXPECT_EQ(turn.result(), "The tool said: echo: hello-mcp. DONE");
    // The result's totals, counted once, and the program's own price.
    EXPECT_EQ(turn.usage.input_tokens, 300);
    EXPECT_EQ(turn.usage.output_tokens, 60);
    EXPECT_EQ(turn.usage.cache_read_tokens, 80);
    EXPECT_EQ(turn.usage.cache_write_tokens, 10);
    EXPECT_DOUBLE_EQ(turn.usage.cost_usd, 0.002466);
    EXPECT_GE(steps, 5);

    // Started without a shell, the message on standard input and nowhere
    // on the command line, no stray descriptor.
    EXPECT_EQ(fake.read("input"), "use the echo tool");
    EXPECT_EQ(fake.read("fds").find("leak-marker"), std::string::npos) << fake.read("fds");
    auto first = fake.runs().at(0);
    EXPECT_EQ(std::find(first.begin(), first.end(), "use the echo tool"), first.end());

    auto key = session->resume_key();
    ASSERT_TRUE(key);
    session->send("again");
    auto second = fake.runs().at(1);
    EXPECT_EQ(std::find(second.begin(), second.end(), "--session-id"), second.end());
    auto resume = std::find(second.begin(), second.end(), "--resume");
    ASSERT_NE(resume, second.end());
    EXPECT_EQ(*(resume + 1), *key);

    kro::models::Trajectory t = session->end();
    EXPECT_EQ(t.agent, "claude_code");
    EXPECT_EQ(t.model, "claude-opus-4-5");  // learned from the stream
    EXPECT_EQ(t.turns.size(), 2u);
    EXPECT_EQ(t.usage.input_tokens, 600);
    EXPECT_EQ(provider.resume_key_from_trajectory(t), key);

    // A new process continues the stored conversation.
    auto resumed = provider.resume_session({}, "lib-id", *key, t);
    resumed->send("third");
    auto third = fake.runs().at(2);
    EXPECT_NE(std::find(third.begin(), third.end(), "--resume"), third.end());
    EXPECT_EQ(resumed->trajectory().turns.size(), 3u);
}

TEST(ClaudeCodeSend, PromptsOfAnyLengthReachTheProgramWhole) {
    // Each far past the 128 KiB one argument may hold.
    FakeAgent fake;
    fake.events(with(kToolTurn, kResult));
    const std::string system(300 * 1024, 's');
    std::string message(1024 * 1024, 'm');
    message.front() = '-';  // read from standard input, never an option
    ClaudeCodeSession session({}, std::nullopt, system);
    session.send(message);
    EXPECT_EQ(fake.read("input"), message);
    const auto run = fake.runs().at(0);
    auto at = std::find(run.begin(), run.end(), "--system-prompt-file");
    ASSERT_NE(at, run.end());
    EXPECT_EQ(common::files::read_bytes(*(at + 1)), system);
    for (const auto& arg : run) EXPECT_LT(arg.size(), 4096u);
}

TEST(ClaudeCodeSend, UsageCountsOncePerMessageWithoutResultTotals) {
    FakeAgent fake;
    fake.events(with(kToolTurn, R"({"type":"result","subtype":"success","is_error":false,"result":"ok"})"));
    ClaudeCodeSession session({});
    auto turn = session.send("go");
    EXPECT_EQ(turn.usage.input_tokens, 300);  // 100 + 200, not 3 x 100 + 200
    EXPECT_EQ(turn.usage.cache_read_tokens, 80);
    EXPECT_EQ(turn.usage.output_tokens, 2);
}

// Counts past 64 bits, as floats or as sums, stop at the ends of the type.
TEST(ClaudeCodeSend, HugeCountsSaturate) {
    FakeAgent fake;
    fake.events({kInit,
                 R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"a"}],"usage":{"input_tokens":1e300,"output_tokens":9223372036854775807,"cache_read_input_tokens":-1e300,"cache_creation_input_tokens":18446744073709551615}}})",
                 R"({"type":"assistant","message":{"id":"m2","content":[{"type":"text","text":"b"}],"usage":{"input_tokens":5,"output_tokens":5,"cache_read_input_tokens":-5,"cache_creation_input_tokens":1}}})",
                 R"({"type":"result","subtype":"success","is_error":false,"result":"b"})"});
    ClaudeCodeSession session({});
    auto turn = session.send("go");
    EXPECT_EQ(turn.usage.input_tokens, INT64_MAX);
    EXPECT_EQ(turn.usage.output_tokens, INT64_MAX);
    EXPECT_EQ(turn.usage.cache_read_tokens, INT64_MIN);
    EXPECT_EQ(turn.usage.cache_write_tokens, INT64_MAX);
    session.send("again");
    EXPECT_EQ(session.trajectory().usage.input_tokens, INT64_MAX);
}

// A usage limit with an absurd wait is still a usage limit: the longest
// wait the count holds.
TEST(ClaudeCodeSend, UsageLimitWithAnAbsurdWait) {
    FakeAgent fake;
    const std::string text = "You have hit your usage limit. Try again in 99999999999999999999s.";
    fake.events({kInit,
                 R"({"type":"assistant","message":{"id":"x","model":"<synthetic>","content":[{"type":"text","text":")" + text + R"("}]},"error":"rate_limit"})",
                 R"({"type":"result","subtype":"success","is_error":true,"api_error_status":429,"result":")" + text + R"("})"});
    fake.exit_code(1);
    ClaudeCodeSession session({});
    auto turn = session.send("hi");
    EXPECT_EQ(session.detect_usage_limit(turn), INT64_MAX);
}

TEST(ClaudeCodeSend, FailuresCarryTheProgramsMessage) {
    struct Case {
        const char* name;
        std::vector<std::string> events;
        int exit;
        std::string stderr_text;
        std::string expect;
        std::string absent;
    };
    const std::vector<Case> cases = {
        {"auth", {kInit, R"({"type":"result","subtype":"success","is_error":true,"result":"Invalid API key · Fix external API key"})"},
         1, "", "Invalid API key · Fix external API key", ""},
        {"error result with exit 0", {kInit, R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":"boom"})"},
         0, "", "boom", ""},
        {"no result", {kInit}, 0, "", "claude ended without a result", ""},
        {"stderr", {}, 3, "fatal: key sk-ant-secret-0123456789 rejected\n", "claude exited with code 3: fatal: key sk-ant", "0123456789"},
        {"mcp failed", {R"({"type":"system","subtype":"init","session_id":"@SID@","mcp_servers":[{"name":"echo","status":"failed"}]})", kResult},
         0, "", "MCP server 'echo'", ""},
    };
    for (const auto& c : cases) {
        FakeAgent fake;
        fake.events(c.events);
        fake.exit_code(c.exit);
        if (!c.stderr_text.empty()) fake.stderr_text(c.stderr_text);
        ClaudeCodeSession session({});
        try {
            session.send("hi");
            ADD_FAILURE() << c.name << ": no error";
        } catch (const common::RuntimeError& e) {
            std::string what = e.what();
            EXPECT_NE(what.find(c.expect), std::string::npos) << c.name << ": " << what;
            if (!c.absent.empty()) {
                EXPECT_EQ(what.find(c.absent), std::string::npos) << c.name << ": " << what;
            }
        }
        EXPECT_TRUE(session.trajectory().turns.empty()) << c.name;
    }
}

TEST(ClaudeCodeSend, MissingProgramAndWorkingDirectory) {
    FakeAgent fake;
    test_support::ScopedEnv path("PATH", fake.dir());  // no claude here
    ClaudeCodeSession session({});
    try {
        session.send("hi");
        ADD_FAILURE();
    } catch (const common::RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), NOT_FOUND_MESSAGE);
    }
    ClaudeCodeProvider provider;
    EXPECT_THROW(provider.start_session({}, {{"cwd", fake.file("missing")}}), common::NotADirectoryError);
}

TEST(ClaudeCodeSend, UsageLimitIsAnAnswerWithItsWait) {
    FakeAgent fake;
    fake.events({kInit,
                 R"({"type":"assistant","message":{"id":"x","model":"<synthetic>","content":[{"type":"text","text":"API Error: Request rejected (429) · You have hit your usage limit. Your limit resets at 3pm (UTC)."}]},"error":"rate_limit"})",
                 R"({"type":"result","subtype":"success","is_error":true,"api_error_status":429,"result":"API Error: Request rejected (429) · You have hit your usage limit. Your limit resets at 3pm (UTC)."})"});
    fake.exit_code(1);
    ClaudeCodeProvider provider;
    auto minutes = provider.check_limit();
    ASSERT_TRUE(minutes);
    EXPECT_GT(*minutes, 0);
    EXPECT_LE(*minutes, 24 * 60);
    // The probe runs with every built-in tool off.
    auto probe = fake.runs().at(0);
    EXPECT_NE(std::find(probe.begin(), probe.end(), "--disallowedTools"), probe.end());

    ClaudeCodeSession session({});
    auto turn = session.send("hi");
    EXPECT_NE(turn.result().find("usage limit"), std::string::npos);
    // The wait counts to a clock time: a minute may turn between the two reads.
    const auto again = session.detect_usage_limit(turn);
    ASSERT_TRUE(again);
    EXPECT_NEAR(*again, *minutes, 1);
    EXPECT_TRUE(session.trajectory().usage_limited);
    // A plain answer that talks about limits is no limit.
    EXPECT_FALSE(session.detect_usage_limit(kro::models::Turn{"q", {TextBlock{"usage limit"}}, {}, 0}));
}

TEST(ClaudeCodeSend, ChildIsStoppedWhenTheReaderFails) {
    FakeAgent fake;
    fake.events(kToolTurn);
    fake.hang();  // ignores TERM
    ClaudeCodeSession session({});
    session.set_step_callback([](const std::vector<kro::models::ContentBlock>&) {
        throw common::ValueError("stop here");
    });
    EXPECT_THROW(session.send("hi"), common::ValueError);
    pid_t pid = std::stoi(fake.read("pid"));
    EXPECT_NE(::kill(pid, 0), 0);  // gone, and reaped
    EXPECT_EQ(fake.read("term"), "term\n");
    EXPECT_TRUE(kro::providers::child_process::live_processes().empty());
}

TEST(ClaudeCodeProvider, ToolRestrictionsAndModels) {
    ClaudeCodeProvider p;
    EXPECT_EQ(p.resolve_tool_restrictions(kro::models::ToolGroup::ALL), kro::provider::Options::object());
    EXPECT_THROW(p.resolve_tool_restrictions(kro::models::ToolGroup{}), common::ValueError);
    // What is offered is named: a tool the program adds later (or one no
    // deny list names, such as EnterWorktree) is never offered unasked.
    auto reader = p.resolve_tool_restrictions(kro::models::ToolGroup::READER | kro::models::ToolGroup::PARALLEL);
    EXPECT_EQ(reader, (kro::provider::Options{
                          {"tools", {"Read", "Glob", "Grep", "LS", "NotebookRead", "Task", "Agent"}}}));
    ClaudeCodeSession session({}, std::nullopt, std::nullopt, "sid", std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, reader["tools"].get<std::vector<std::string>>());
    const auto cmd = session._build_command("hi");
    const auto at = std::find(cmd.begin(), cmd.end(), "--tools");
    ASSERT_NE(at, cmd.end());
    EXPECT_EQ(*(at + 1), "Read,Glob,Grep,LS,NotebookRead,Task,Agent");
    EXPECT_EQ(std::find(cmd.begin(), cmd.end(), "--disallowedTools"), cmd.end());
    // An empty list offers no built-in tool at all.
    ClaudeCodeSession none({}, std::nullopt, std::nullopt, "sid", std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt, std::vector<std::string>{});
    const auto bare = none._build_command("hi");
    EXPECT_EQ(*(std::find(bare.begin(), bare.end(), "--tools") + 1), "");
    EXPECT_EQ(p.binary_name(), "claude");
    EXPECT_TRUE(p.resolve_model(kro::models::ModelTier::STRONGEST));
}

TEST(ClaudeCodeProvider, ProcessStarterCanBeWrapped) {
    FakeAgent fake;
    fake.events(with(kToolTurn, kResult));
    ProcessStarter original = process_starter();
    process_starter() = [original](const kro::providers::child_process::LaunchSpec& spec) {
        auto changed = spec;
        changed.argv.insert(changed.argv.end(), {"--allowedTools", "mcp__x"});
        return original(changed);
    };
    ClaudeCodeSession session({});
    session.send("hi");
    process_starter() = original;
    auto run = fake.runs().at(0);
    EXPECT_NE(std::find(run.begin(), run.end(), "mcp__x"), run.end());
}

TEST(ClaudeCodeLimits, TheProgramsLimitTexts) {
    const std::pair<std::string, std::optional<int64_t>> cases[] = {
        {"API Error: Request rejected (429) \xC2\xB7 You have hit your usage limit. Retry after 90 seconds", 2},
        {"API Error: 429 usage limit reached. Retry after 3600 seconds", 60},
        {"Claude usage limit reached. Try again in 2 hours", 120},
        {"API Error: 500 Internal server error", std::nullopt},
    };
    for (const auto& [text, minutes] : cases) EXPECT_EQ(detect_usage_limit(text), minutes) << text;
    // A clock time: the wait up to it, within a day.
    auto wait = detect_usage_limit("You've hit your limit \xC2\xB7 resets 3pm");
    ASSERT_TRUE(wait);
    EXPECT_GT(*wait, 0);
    EXPECT_LE(*wait, 24 * 60);
}
