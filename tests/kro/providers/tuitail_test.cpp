// The interactive Claude Code provider against a fake `claude` that writes
// transcript lines, draws screens and records how it was started.
#include "kro/providers/tuitail.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "kro/pricing.hpp"
#include "kro/provider.hpp"
#include "kro/providers/child_process.hpp"
#include "tests/kro/providers/fake_claude_tui.hpp"
#include "tests/support/time_limit.hpp"

namespace tuitail_tests {

using namespace kro::providers::tuitail;
using kro::models::ContentBlock;
using kro::models::MCPServer;
using kro::models::TextBlock;
using kro::models::ThinkingBlock;
using kro::models::ToolUse;
using kro::models::UsageStats;
using kro_test::FakeClaudeTui;
namespace claude_code = kro::providers::claude_code;

namespace {

const std::string SID = "0b7e4c1a-3d2f-4a5b-9c8d-1e2f3a4b5c6d";

std::string assistant(const std::string& id, const std::string& content, const std::string& stop,
                      const std::string& usage = R"({"input_tokens":10,"output_tokens":5})",
                      const std::string& model = "claude-sonnet-4-5") {
    return R"({"type":"assistant","message":{"id":")" + id + R"(","model":")" + model + R"(","content":[)" +
           content + R"(],"stop_reason":)" + stop + R"(,"usage":)" + usage + "}}";
}
std::string text(const std::string& t) { return R"({"type":"text","text":")" + t + R"("})"; }

// The record mix of one turn with a tool call: the program writes a record
// per content block, each carrying the whole message's usage.
const std::string U1 =
    R"({"input_tokens":100,"output_tokens":20,"cache_read_input_tokens":30,"cache_creation_input_tokens":10})";
const std::string U2 = R"({"input_tokens":200,"output_tokens":40,"cache_read_input_tokens":50})";
const std::vector<std::string> TOOL_TURN = {
    R"({"type":"user","message":{"role":"user","content":"use the echo tool"}})",
    assistant("msg_1", R"({"type":"thinking","thinking":"I should call echo."})", R"("tool_use")", U1),
    assistant("msg_1", text("Calling echo."), R"("tool_use")", U1),
    assistant("msg_1", R"({"type":"tool_use","id":"toolu_1","name":"mcp__echo__echo","input":{"text":"hi"}})",
              R"("tool_use")", U1),
    R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":[{"type":"text","text":"echo: hi"}]}]}})",
    R"({"type":"last-prompt","lastPrompt":"use the echo tool"})",
    assistant("msg_2", text("DONE"), R"("end_turn")", U2),
};

std::vector<std::string> lines_of(const std::vector<std::string>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back("line " + r);
    return out;
}

// A session over the fake program; its time limit is the test's own (one
// that a busy machine needs) unless a case sets one.
std::unique_ptr<TuitailSession> session(const FakeClaudeTui& fake,
                                        double timeout = static_cast<double>(test_support::time_limit_seconds(30)),
                                        bool strip = true) {
    return std::make_unique<TuitailSession>(std::vector<MCPServer>{}, std::nullopt, std::nullopt, SID, std::nullopt,
                                            std::nullopt, fake.work(), timeout, strip);
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

// --- terminal text ------------------------------------------------------------------

TEST(TuitailScreen, CleanTerminal) {
    const std::pair<std::string, std::string> cases[] = {
        {"\x1b]0;title\x07\x1b[1;32mok\x1b[0m\r\n", "ok\n"},
        {"a\xC2\xA0" "b", "a b"},
        {"\x1b]0;never ended", "\x1b]0;never ended"},
        {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
        // Blanks drawn as cursor moves stay blanks; colours leave nothing.
        {"No\x1b[1Cconversation\x1b[17Gfound", "No conversation found"},
        {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
        {"\x1b(B plain \x1b", "\x1b(B plain \x1b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(_clean_terminal(in), out) << common::repr(in);
}

TEST(TuitailScreen, ClassifiesBlockingScreens) {
    struct Case {
        std::string screen;
        std::string message;
        std::optional<std::string> label;
    };
    const Case cases[] = {
        {"Usage limit reached\nFailed to authenticate", "", "auth_blocked"},
        {"API Error: 403 forbidden", "", "auth_blocked"},
        {"APIError:403forbidden", "", "auth_blocked"},
        {"Failedtoauthenticate", "", "auth_blocked"},
        {"usage_limit reached", "", "rate_limit"},
        {"Doyoutrust this\nFOLDER", "", "workspace_trust_blocked"},
        {"Please Run  /Login to continue", "", "auth_blocked"},
        {"PLEASE RUN /LOG\xC4\xB0N", "", "auth_blocked"},  // a capital dotted I lowers to i and a dot
        {"You've hit your limit \xC2\xB7 resets 3pm", "", "rate_limit"},
        {"You've\x1b[1Chit\x1b[1Cyour\x1b[1Climit", "", "rate_limit"},
        {"You are out of usage", "", "rate_limit"},
        {"DO YOU TRUST the files\nin this Folder?", "", "workspace_trust_blocked"},
        {"Workspace Trust required", "", "workspace_trust_blocked"},
        {"\xE2\x9D\xAF No, exit\n  Yes,\x1b[1CI\x1b[1Ctrust\x1b[1Cthis\x1b[1Cfolder", "", "workspace_trust_blocked"},
        {"all good", "", std::nullopt},
        // The program draws the message: what it says is no screen.
        {"> tell me about the usage limit", "Tell me about the USAGE-limit", std::nullopt},
        {"> do you trust this folder?", "do you trust this folder?", std::nullopt},
        {"> usage limit\nFailed to authenticate", "usage limit", "auth_blocked"},
        {"\xff\xfe usage limit", "", "rate_limit"},
        {"WARNING: Claude Code running in Bypass Permissions mode\n  1. No, exit\n  2. Yes, I accept", "",
         "bypass_permissions_blocked"},
        // The status line of that mode, once accepted, is no question.
        {"\xE2\x8F\xB5\xE2\x8F\xB5 bypass permissions on (shift+tab to cycle)", "", std::nullopt},
        {"Bypass Permissions mode", "", std::nullopt},
        {"Do you want to use\x1b[1Cthis API key?", "", "api_key_blocked"},
        {"> do you want to use this api key?", "Do you want to use this API key?", std::nullopt},
        // The model's answer, drawn after its marker, is no screen; a
        // dialog drawn before the marker still is.
        {"> explain\n\xE2\x97\x8F When the login fails the page shows Failed to authenticate to the user.", "",
         std::nullopt},
        {"\xE2\x97\x8F Done.\nYou have hit your usage limit", "", std::nullopt},
        {"Do you trust this folder?\n\xE2\x97\x8F Yes", "", "workspace_trust_blocked"},
        {"Failed to auth\x1b[1C\xE2\x97\x8F enticate", "", std::nullopt},
        // A marker the message holds is drawn with the message: the screen
        // after it is still read, and only a marker after the whole message
        // (blanks and line breaks aside) starts the answer.
        {"\xE2\x9D\xAF \xE2\x97\x8F list the items\n  \xE2\x8E\xBF  Not logged in \xC2\xB7 Please run /login",
         "\xE2\x97\x8F list the items", "auth_blocked"},
        {"> \xE2\x97\x8F list the\n  items\x1b[1C\xE2\x97\x8F\nFailed to authenticate", "\xE2\x97\x8F list the items \xE2\x97\x8F",
         "auth_blocked"},
        {"\xE2\x97\x8F Failed to authenticate", "\xE2\x97\x8F list the items", "auth_blocked"},
        {"> \xE2\x97\x8F list the items\n\xE2\x97\x8F Failed to authenticate is what the code says", "\xE2\x97\x8F list the items",
         std::nullopt},
        {"> items \xE2\x97\x8F\xE2\x97\x8F Failed to authenticate is what the code says", "items \xE2\x97\x8F",
         std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_classify_interactive_block(c.screen, c.message), c.label) << common::repr(c.screen);
}

// The drawn message is followed across chunks cut anywhere, also inside
// the marker, a sequence or a character.
TEST(TuitailScreen, AMessageWithTheMarkerIsFollowedAcrossChunks) {
    const std::string message = "\xE2\x97\x8F list the items";
    const std::string drawn = "\x1b[2J\xE2\x9D\xAF \xE2\x97\x8F list\x1b[1Cthe items\r\n";
    const std::string notice = "  \xE2\x8E\xBF  Please run /login\r\n";
    const std::string answer = "\xE2\x97\x8F " + notice;
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {drawn + notice, "auth_blocked"},
        {drawn + answer, std::nullopt},
    };
    for (const auto& [raw, label] : cases) {
        for (std::size_t cut = 0; cut <= raw.size(); ++cut) {
            detail::ScreenWatch watch(message);
            watch.feed(raw.substr(0, cut));
            watch.feed(raw.substr(cut));
            watch.finish();
            EXPECT_EQ(watch.label(), label) << common::repr(raw) << " cut at " << cut;
        }
    }
}

TEST(TuitailScreen, ChunksGiveWhatTheWholeGives) {
    const std::string raw =
        "\x1b]0;t\x07\x1b[2J\x1b[1;1H\xE2\x9C\xBB usage\x1b[1Climit \xC2\xA0\r\n\x1b[31mFailed to authenticate\x1b[0m";
    for (std::size_t cut = 0; cut <= raw.size(); ++cut) {
        detail::TerminalCleaner cleaner;
        std::string got = cleaner.feed(raw.substr(0, cut));
        got += cleaner.feed(raw.substr(cut));
        got += cleaner.finish();
        EXPECT_EQ(got, _clean_terminal(raw)) << cut;
        detail::ScreenWatch watch;
        watch.feed(raw.substr(0, cut));
        watch.feed(raw.substr(cut));
        watch.finish();
        EXPECT_EQ(watch.label(), "auth_blocked") << cut;
    }
}

// --- command line and session options -------------------------------------------------

TEST(TuitailSession, CommandLines) {
    TuitailSession plain({}, std::nullopt, "be brief", SID);
    EXPECT_EQ(plain._build_command("-x"),
              (std::vector<std::string>{"claude", "--session-id", SID, "--dangerously-skip-permissions",
                                        "--system-prompt", "be brief", "--", "-x"}));
    plain._mark_sent();
    EXPECT_EQ(plain._build_command("more"),
              (std::vector<std::string>{"claude", "--resume", SID, "--dangerously-skip-permissions", "--", "more"}));

    TuitailSession full({}, "claude-opus-4-5", std::nullopt, SID, std::vector<std::string>{"Bash", "Write"}, "high");
    EXPECT_EQ(full._build_command("m"),
              (std::vector<std::string>{"claude", "--session-id", SID, "--dangerously-skip-permissions", "--model",
                                        "claude-opus-4-5", "--effort", "high", "--disallowedTools", "Bash,Write",
                                        "--", "m"}));
    TuitailSession empty({}, "", "", SID, std::vector<std::string>{}, "");
    EXPECT_EQ(empty._build_command("m").size(), 6u);

    MCPServer echo;
    echo.name = "echo";
    echo.command = "mcp_echo";
    TuitailSession with_mcp({echo}, std::nullopt, std::nullopt, SID);
    auto cmd = with_mcp._build_command("m");
    ASSERT_EQ(cmd.size(), 8u);
    EXPECT_EQ(cmd[4], "--mcp-config");
    EXPECT_TRUE(common::files::is_file(cmd[5]));

    // One argument past the system's limit is named before anything starts.
    try {
        plain._build_command(std::string(MAX_ARGUMENT_BYTES, 'a'));
        FAIL();
    } catch (const common::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("the message"), std::string::npos) << e.what();
    }
    EXPECT_NO_THROW(plain._build_command(std::string(MAX_ARGUMENT_BYTES - 1, 'a')));
}

TEST(TuitailSession, SessionIdsAreUuids) {
    EXPECT_THROW(TuitailSession({}, std::nullopt, std::nullopt, "not-a-uuid"), common::ValueError);
    EXPECT_THROW(TuitailSession({}, std::nullopt, std::nullopt, "*"), common::ValueError);
    TuitailSession made({});
    EXPECT_EQ(made.session_id()->size(), 36u);
    EXPECT_EQ(made.timeout_sec(), 3600.0);
    EXPECT_TRUE(made.strip_provider_env());
    TuitailProvider provider;
    EXPECT_THROW(provider.resume_session({}, "s", "../x"), common::ValueError);
}

// --- transcript -----------------------------------------------------------------------

TEST(TuitailTranscript, SearchFindsTheNewestOutsideDotFolders) {
    FakeClaudeTui fake;
    TuitailSession s({}, std::nullopt, std::nullopt, SID);
    EXPECT_EQ(s._jsonl_path(), std::nullopt);
    EXPECT_EQ(s._jsonl_size(), 0);
    auto put = [&](const std::string& rel, const std::string& bytes, int age_s) {
        std::string path = common::paths::join(fake.projects(), rel);
        common::files::make_dirs(common::paths::dirname(path));
        common::files::write_atomic(path, bytes);
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - age_s;
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        return path;
    };
    put("a/" + SID + ".jsonl", "old\n", 100);
    std::string newest = put("b/deep/" + SID + ".jsonl", "newer\n", 50);
    put(".hidden/" + SID + ".jsonl", "hidden\n", 0);
    put("c/" + SID + ".jsonl.bak", "other\n", 0);
    // A folder link is not followed.
    common::files::TempDir outside("kro-outside");
    common::files::write_atomic(common::paths::join(outside.path(), SID + ".jsonl"), "outside\n");
    ASSERT_EQ(::symlink(outside.path().c_str(), common::paths::join(fake.projects(), "link").c_str()), 0);
    EXPECT_EQ(s._jsonl_path(), newest);
    EXPECT_EQ(s._jsonl_size(), 6);
}

TEST(TuitailTranscript, DrainRules) {
    FakeClaudeTui fake;
    TuitailSession s({}, std::nullopt, std::nullopt, SID);
    std::vector<std::vector<ContentBlock>> steps;
    s.set_step_callback([&](const std::vector<ContentBlock>& b) { steps.push_back(b); });
    const std::string path = fake.transcript(SID);
    common::files::make_dirs(common::paths::dirname(path));
    std::vector<ContentBlock> blocks;
    claude_code::ToolIndex tools;
    std::unordered_map<std::string, UsageStats> counted;
    auto drain = [&](int64_t pos) { return s._drain_jsonl(path, pos, blocks, tools, nullptr, counted); };

    // Records before any block cause no step; a partial line waits.
    const std::string first = R"({"type":"system","subtype":"x"})" "\r\n  \n" "not json\n";
    const std::string second = assistant("m1", text("hello"), "null", R"({"input_tokens":7,"output_tokens":3.5})");
    common::files::write_atomic(path, first + second.substr(0, 20));
    auto r = drain(0);
    EXPECT_EQ(r.pos, static_cast<int64_t>(first.size()));
    EXPECT_FALSE(r.terminal);
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(drain(r.pos).pos, r.pos);  // no newline: nothing consumed

    // The rest of the line: a block, the model learned, a fraction counts 0.
    common::files::write_atomic(path, first + second + "\n");
    r = drain(r.pos);
    EXPECT_EQ(r.pos, static_cast<int64_t>(first.size() + second.size() + 1));
    EXPECT_EQ(r.usage.input_tokens, 7);
    EXPECT_EQ(r.usage.output_tokens, 0);
    EXPECT_EQ(s.model(), "claude-sonnet-4-5");
    ASSERT_EQ(steps.size(), 1u);

    // The same message again replaces its counts; a terminal record followed
    // by a tool_use record still ends the turn; odd records are skipped.
    const std::string more =
        assistant("m1", text("again"), "null", R"({"input_tokens":9,"output_tokens":4})") + "\n" +
        R"([1,2])" "\n" R"({"type":"assistant","message":"text"})" "\n" +
        R"({"type":"assistant","message":{"stop_reason":["x"]}})" "\n" +
        assistant("m2", text("done"), R"("end_turn")", R"({"input_tokens":1,"cache_read_input_tokens":null})",
                  "<synthetic>") + "\n" +
        assistant("m3", text("after"), R"("tool_use")", "{}") + "\n" +
        R"({"type":"other"})" "\n";
    const int64_t before = r.pos;
    common::files::write_atomic(path, common::files::read_bytes(path) + more);
    steps.clear();
    r = drain(before);
    EXPECT_TRUE(r.terminal);
    EXPECT_EQ(r.usage.input_tokens, 2 + 1);   // 9 replaces 7, then 1
    EXPECT_EQ(r.usage.output_tokens, 4);
    EXPECT_EQ(blocks.size(), 4u);
    EXPECT_EQ(steps.size(), 4u);  // one per record that held an object of the right shape
    EXPECT_EQ(s.model(), "claude-sonnet-4-5");

    // A shrunk file yields nothing.
    common::files::write_atomic(path, "{}\n");
    EXPECT_EQ(drain(r.pos).pos, r.pos);

    // Stop reasons.
    const std::pair<std::string, bool> reasons[] = {
        {"null", false}, {R"("tool_use")", false}, {R"("pause_turn")", false},
        {R"("end_turn")", true}, {R"("stop_sequence")", true}};
    for (const auto& [stop, done] : reasons) {
        common::files::write_atomic(path, assistant("x", text("t"), stop) + "\n");
        EXPECT_EQ(drain(0).terminal, done) << stop;
    }
    common::files::write_atomic(path, R"({"type":"assistant","message":{"content":[]}})" "\n");
    EXPECT_FALSE(drain(0).terminal);

    // The program's own notices never name the model.
    TuitailSession fresh({}, std::nullopt, std::nullopt, SID);
    common::files::write_atomic(path, assistant("e", text("API Error"), R"("stop_sequence")", "{}", "<synthetic>") + "\n");
    fresh._drain_jsonl(path, 0, blocks, tools, nullptr, counted);
    EXPECT_EQ(fresh.model(), std::nullopt);
}

// --- runs -----------------------------------------------------------------------------

TEST(TuitailRun, ToolTurnThenResume) {
    FakeClaudeTui fake;
    auto steps = lines_of(TOOL_TURN);
    steps.insert(steps.begin() + 3, "sleep 0.5");
    // A line written in two goes is read once whole.
    steps[1] = "part " + TOOL_TURN[1].substr(0, 30);
    steps.insert(steps.begin() + 2, {"sleep 0.5", "line " + TOOL_TURN[1].substr(30)});
    fake.script(steps, 1);
    fake.script(lines_of({R"({"type":"user","message":{"content":"again"}})",
                          assistant("msg_3", text("SECOND"), R"("end_turn")",
                                    R"({"input_tokens":5,"output_tokens":1})")}),
                2);
    kro::pricing::detail::set_baked_pricing_path(
        common::paths::join({LOREWICK_SOURCE_DIR, "kro", "defaults", "pricing.json"}));
    test_support::ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-secret-value");
    test_support::ScopedEnv nested("CLAUDECODE", "1");
    test_support::ScopedEnv color("NO_COLOR", "0");
    int leak = ::open(fake.file("leak-marker").c_str(), O_CREAT | O_WRONLY, 0600);

    auto s = session(fake);
    int callbacks = 0;
    s->set_step_callback([&](const std::vector<ContentBlock>&) { ++callbacks; });
    auto turn = s->send("use the echo tool");
    ::close(leak);

    ASSERT_EQ(turn.output.size(), 4u);
    EXPECT_EQ(std::get<ThinkingBlock>(turn.output[0]).text, "I should call echo.");
    EXPECT_EQ(std::get<TextBlock>(turn.output[1]).text, "Calling echo.");
    const auto& tool = std::get<ToolUse>(turn.output[2]);
    EXPECT_EQ(tool.output, "echo: hi");
    EXPECT_EQ(turn.result(), "DONE");
    EXPECT_EQ(turn.usage.input_tokens, 300);
    EXPECT_EQ(turn.usage.output_tokens, 60);
    EXPECT_EQ(turn.usage.cache_read_tokens, 80);
    EXPECT_EQ(turn.usage.cache_write_tokens, 10);
    UsageStats unpriced = turn.usage;
    unpriced.cost_usd = 0;
    EXPECT_DOUBLE_EQ(turn.usage.cost_usd, kro::pricing::compute_cost("claude_code", "claude-sonnet-4-5", unpriced));
    EXPECT_GT(turn.usage.cost_usd, 0);
    kro::pricing::detail::set_baked_pricing_path(std::nullopt);
    EXPECT_GE(callbacks, 5);
    EXPECT_TRUE(s->has_sent());

    // How the program was started.
    EXPECT_EQ(fake.runs().at(0), (std::vector<std::string>{"--session-id", SID, "--dangerously-skip-permissions",
                                                           "--", "use the echo tool"}));
    const std::string env = fake.read("env");
    EXPECT_NE(env.find("\nNO_COLOR=1\n"), std::string::npos);
    EXPECT_EQ(env.find("ANTHROPIC_API_KEY"), std::string::npos);
    EXPECT_EQ(env.find("CLAUDECODE"), std::string::npos);
    EXPECT_EQ(fake.read("cwd"), fake.work() + "\n");
    EXPECT_EQ(fake.read("tty"), "yes\n");
    EXPECT_EQ(fake.read("fds").find("leak-marker"), std::string::npos) << fake.read("fds");
    EXPECT_EQ(fake.read("fds").find("ptmx"), std::string::npos) << fake.read("fds");
    // It stayed up after the turn and was stopped with TERM.
    EXPECT_EQ(fake.read("term"), "term\n");
    EXPECT_FALSE(alive(std::stoi(fake.read("pid"))));
    EXPECT_TRUE(kro::providers::child_process::live_processes().empty());

    // The next message continues the session and reads only new records.
    auto second = s->send("again");
    EXPECT_EQ(second.result(), "SECOND");
    EXPECT_EQ(second.output.size(), 1u);
    EXPECT_EQ(second.usage.input_tokens, 5);
    EXPECT_EQ(fake.runs().at(1).at(0), "--resume");
    auto t = s->trajectory();
    EXPECT_EQ(t.agent, "tuitail");
    EXPECT_EQ(t.turns.size(), 2u);
    EXPECT_EQ(t.usage.input_tokens, 305);
    EXPECT_EQ(t.metadata.at("claude_session_id"), SID);

    // A new process resumes from the saved trajectory.
    TuitailProvider provider;
    fake.script(lines_of({assistant("msg_4", text("THIRD"), R"("end_turn")")}), 3);
    auto resumed = provider.resume_session({}, "kro-id", SID, t, {{"cwd", fake.work()}});
    EXPECT_EQ(resumed->send("third").result(), "THIRD");
    EXPECT_EQ(fake.runs().at(2).at(0), "--resume");
    EXPECT_EQ(resumed->trajectory().turns.size(), 3u);
}

TEST(TuitailRun, KeepsProviderVariablesWhenAsked) {
    FakeClaudeTui fake;
    fake.script(lines_of({assistant("m", text("ok"), R"("end_turn")")}));
    test_support::ScopedEnv key("ANTHROPIC_BASE_URL", "http://127.0.0.1:9");
    test_support::ScopedEnv nested("CLAUDE_CODE_ENTRYPOINT", "cli");
    session(fake, static_cast<double>(test_support::time_limit_seconds(30)), false)->send("hi");
    EXPECT_NE(fake.read("env").find("ANTHROPIC_BASE_URL=http://127.0.0.1:9"), std::string::npos);
    EXPECT_EQ(fake.read("env").find("CLAUDE_CODE_ENTRYPOINT"), std::string::npos);
}

TEST(TuitailRun, EndsWithoutACompleteTurn) {
    struct Case {
        std::vector<std::string> script;
        double timeout;
        std::string warning;
    };
    const Case cases[] = {
        // Exits by itself: not signalled, what it wrote is read.
        {{"line " + assistant("m", text("partial"), "null"), "exit 0"}, 30.0, "exited with code 0"},
        {{"exit 0"}, 30.0, "exited with code 0"},
    };
    for (const auto& c : cases) {
        FakeClaudeTui fake;
        fake.script(c.script);
        auto s = session(fake, c.timeout);
        common::log::LogCapture capture;
        auto turn = s->send("hi");
        bool warned = false;
        for (const auto& rec : capture.records())
            warned |= rec.level == spdlog::level::warn && rec.message.find(c.warning) != std::string::npos;
        EXPECT_TRUE(warned) << c.warning;
        EXPECT_EQ(fake.read("term"), "");
        EXPECT_FALSE(alive(std::stoi(fake.read("pid"))));
    }
    // No transcript: an empty turn, and the session is started anew next time.
    FakeClaudeTui fake;
    fake.script({"exit 0"});
    auto s = session(fake);
    auto turn = s->send("hi");
    EXPECT_TRUE(turn.output.empty());
    EXPECT_EQ(turn.usage, UsageStats{});
    EXPECT_FALSE(s->has_sent());
    s->send("hi");
    EXPECT_EQ(fake.runs().at(1).at(0), "--session-id");
}

// A turn cut off is never taken for an answer: the time limit, and a screen
// that stays the same while the transcript does not grow (a dialog nobody
// answers), fail with the screen's last lines, and the program is stopped.
TEST(TuitailRun, ATurnThatNeverCompletesFails) {
    struct Case {
        std::vector<std::string> script;
        double timeout;
        double stall;
        std::string error;
    };
    const Case cases[] = {
        {{"line " + assistant("m", text("partial"), "null")}, 0.0, 30.0, "within the time limit of 0 seconds"},
        {{"show screen"}, 30.0, 1.0, "claude showed the same screen for 1 seconds"},
        {{"line {\"type\":\"user\",\"message\":{\"content\":\"hi\"}}", "show screen"}, 30.0, 1.0,
         "claude showed the same screen for 1 seconds"},
    };
    for (const auto& c : cases) {
        FakeClaudeTui fake;
        fake.write("screen", "Welcome aboard\r\n  Pick a colour theme\r\n\xE2\x9D\xAF 1. Dark mode\r\n");
        fake.script(c.script);
        TuitailSession s({}, std::nullopt, std::nullopt, SID, std::nullopt, std::nullopt, fake.work(), c.timeout,
                         true, c.stall);
        try {
            s.send("hi");
            ADD_FAILURE() << c.error;
        } catch (const common::TimeoutError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.error), std::string::npos) << what;
            if (c.timeout > 0) {
                EXPECT_NE(what.find("Pick a colour theme / \xE2\x9D\xAF 1. Dark mode"), std::string::npos) << what;
            }
        }
        EXPECT_TRUE(s.trajectory().turns.empty());
        // A program stopped at once may not have written its number yet.
        if (const std::string pid = fake.read("pid"); !pid.empty()) {
            EXPECT_FALSE(alive(std::stoi(pid)));
        }
        EXPECT_TRUE(kro::providers::child_process::live_processes().empty());
    }
    // A program slow to draw its first screen is not stalled.
    FakeClaudeTui slow;
    slow.write("screen", "ready\r\n");
    slow.script({"sleep 2", "show screen", "line " + assistant("m", text("late"), R"("end_turn")")});
    TuitailSession s({}, std::nullopt, std::nullopt, SID, std::nullopt, std::nullopt, slow.work(), 30.0, true, 1.0);
    EXPECT_EQ(s.send("hi").result(), "late");
}

// Once the conversation has started, the screen shows the model's words:
// an answer that speaks of a login, a usage limit, a folder to trust or the
// bypass mode is an answer, not a screen. The program's own notices are
// read from the transcript instead.
TEST(TuitailRun, TheModelsWordsAreNoScreen) {
    const std::string words =
        "Failed to authenticate means API Error: 403; please run /login. You have hit your usage limit. "
        "Do you trust this folder? Bypass Permissions mode: Yes, I accept. Do you want to use this API key?";
    FakeClaudeTui fake;
    fake.write("answer", "\xE2\x97\x8F " + words + "\r\n");
    fake.script({"line {\"type\":\"user\",\"message\":{\"content\":\"explain\"}}", "show answer", "sleep 1",
                 "line " + assistant("m", text(words), R"("end_turn")")});
    auto s = session(fake);
    auto turn = s->send("explain");
    EXPECT_EQ(turn.result(), words);
    EXPECT_EQ(s->detect_usage_limit(turn), std::nullopt);

    // A streamed answer is drawn before the transcript records anything of
    // the turn, as the real program draws it.
    const std::string login = "When the login fails the page shows Failed to authenticate to the user.";
    FakeClaudeTui streamed;
    streamed.write("answer", "\x1b[2J\x1b[H> document the auth module\r\n\r\n\xE2\x97\x8F " + login + "\r\n");
    streamed.script({"show answer", "sleep 0.5", "line {\"type\":\"user\",\"message\":{\"content\":\"document\"}}",
                     "line " + assistant("m", text(login), R"("end_turn")")});
    EXPECT_EQ(session(streamed)->send("document the auth module").result(), login);

    // The program's own notice of a refused login, in the transcript.
    FakeClaudeTui refused;
    refused.script({"line {\"type\":\"user\",\"message\":{\"content\":\"hi\"}}",
                    "line " + assistant("e", text("Invalid API key \u00b7 Please run /login"), R"("stop_sequence")",
                                        "{}", "<synthetic>")});
    try {
        session(refused)->send("hi");
        ADD_FAILURE() << "no error";
    } catch (const common::RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("(auth_blocked)"), std::string::npos) << e.what();
    }
}

TEST(TuitailRun, KillsAProgramThatIgnoresTerm) {
    FakeClaudeTui fake;
    fake.script({"ignore_term", "line " + assistant("m", text("ok"), R"("end_turn")")});
    auto started = std::chrono::steady_clock::now();
    auto turn = session(fake)->send("hi");
    EXPECT_EQ(turn.result(), "ok");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(fake.read("term"), "term\n");
    EXPECT_FALSE(alive(std::stoi(fake.read("pid"))));
}

TEST(TuitailRun, AnInterruptStopsTheProgram) {
    FakeClaudeTui fake;
    fake.script({"sleep 0.1"});
    auto s = session(fake);
    // The interrupt comes once the program runs (it has written its pid),
    // however slowly a busy machine starts it.
    std::thread interrupter([&fake] {
        const auto give_up = std::chrono::steady_clock::now() + test_support::time_limit(std::chrono::seconds(30));
        while (fake.read("pid").empty() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kro::providers::child_process::request_interrupt();
    });
    EXPECT_THROW(s->send("hi"), common::KeyboardInterrupt);
    interrupter.join();
    kro::providers::child_process::clear_interrupt();
    EXPECT_EQ(fake.read("term"), "term\n");
    EXPECT_FALSE(alive(std::stoi(fake.read("pid"))));
    EXPECT_TRUE(kro::providers::child_process::live_processes().empty());
    EXPECT_TRUE(s->trajectory().turns.empty());
}

// A message that holds the answer marker is drawn with it ("> ● list the
// items"): the notice drawn after the message still fails the turn at once,
// long before the time limit, and the stall limit plays no part.
TEST(TuitailRun, AMarkerInTheMessageLeavesTheScreenChecked) {
    FakeClaudeTui fake;
    fake.write("screen", "\xE2\x9D\xAF \xE2\x97\x8F list the items\r\n  \xE2\x8E\xBF  Not logged in \xC2\xB7 Please run /login\r\n");
    fake.script({"show screen"});
    TuitailSession s({}, std::nullopt, std::nullopt, SID, std::nullopt, std::nullopt, fake.work(),
                     static_cast<double>(test_support::time_limit_seconds(30)), true, 3600.0);
    std::string why = "no error";
    try {
        s.send("\xE2\x97\x8F list the items");
    } catch (const common::Error& e) {
        why = e.what();
    }
    EXPECT_NE(why.find("claude asks for a login"), std::string::npos) << why;
    EXPECT_NE(why.find("(auth_blocked)"), std::string::npos) << why;
    EXPECT_FALSE(alive(std::stoi(fake.read("pid"))));
}

TEST(TuitailRun, FailuresNameTheirReason) {
    struct Case {
        std::vector<std::string> script;
        std::string screen;
        std::string error;
    };
    const Case cases[] = {
        {{"show screen", "exit 1"},
         "\x1b[1m--dangerously-skip-permissions cannot be used with root/sudo privileges\x1b[0m\r\n",
         "claude exited with code 1: --dangerously-skip-permissions cannot be used with root/sudo privileges"},
        {{"show screen"}, "Invalid API key \xC2\xB7 Please\x1b[1Crun\x1b[1C/login\r\n", "(auth_blocked)"},
        {{"show screen"}, "Quick safety check\r\n\xE2\x9D\xAF No, exit\r\n  Yes, I trust this folder\r\n",
         "(workspace_trust_blocked)"},
        // The one-time confirmations of a new profile, with what to do.
        {{"show screen"},
         "WARNING: Claude Code running in Bypass\x1b[1CPermissions\x1b[1Cmode\r\n\xE2\x9D\xAF 1. No, exit\r\n"
         "  2. Yes, I accept\r\n",
         "skipDangerousModePermissionPrompt\": true in ~/.claude/settings.json (bypass_permissions_blocked)"},
        {{"show screen"},
         "Detected a custom API key in your environment\r\nDo you want to use this API key?\r\n  1. Yes\r\n",
         "run `claude` once and answer it, or leave ANTHROPIC_API_KEY out of its environment (api_key_blocked)"},
    };
    for (const auto& c : cases) {
        FakeClaudeTui fake;
        fake.write("screen", c.screen);
        fake.script(c.script);
        auto s = session(fake);
        try {
            s->send("hi");
            ADD_FAILURE() << c.error;
        } catch (const common::RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        EXPECT_FALSE(s->has_sent());
        EXPECT_TRUE(s->trajectory().turns.empty());
        EXPECT_FALSE(alive(std::stoi(fake.read("pid"))));
    }
    FakeClaudeTui fake;
    test_support::ScopedEnv path("PATH", "/nonexistent");
    try {
        session(fake)->send("hi");
        FAIL();
    } catch (const common::RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), claude_code::NOT_FOUND_MESSAGE);
    }
}

TEST(TuitailRun, UsageLimitScreenAndMessagesAboutIt) {
    FakeClaudeTui fake;
    fake.write("limit", "\xE2\x88\xB7 You've\x1b[1Chit\x1b[1Cyour\x1b[1Climit \xC2\xB7 resets in 90 minutes\r\n");
    fake.write("echo", "> -what is a usage limit?\r\n");
    fake.script({"show limit"}, 1);
    fake.script({"show echo", "sleep 0.9", "line " + assistant("m", text("A usage limit is a cap."), R"("end_turn")")},
                2);
    auto s = session(fake);
    auto limited = s->send("hi");
    EXPECT_TRUE(limited.output.empty());
    EXPECT_EQ(s->detect_usage_limit(limited), 90);

    // A message mentioning the limit gets its answer; the answer's own words
    // are not taken for the screen.
    auto answered = s->send("-what is a usage limit?");
    EXPECT_EQ(answered.result(), "A usage limit is a cap.");
    EXPECT_EQ(fake.runs().at(1).back(), "-what is a usage limit?");
    EXPECT_EQ(s->detect_usage_limit(kro::models::Turn{"x", {TextBlock{"fine"}}, {}, 0}), std::nullopt);
}

// --- provider -------------------------------------------------------------------------

// The full-screen command line carries a deny list: the group's tools
// reach it as the session option it reads.
TEST(TuitailProvider, ToolGroupsBecomeItsDenyList) {
    TuitailProvider provider;
    using kro::models::ToolGroup;
    EXPECT_EQ(provider.resolve_tool_restrictions(ToolGroup::ALL), kro::provider::Options::object());
    const auto reader = provider.resolve_tool_restrictions(ToolGroup::READER);
    ASSERT_TRUE(reader.contains("disallowed_tools"));
    EXPECT_FALSE(reader.contains("tools"));
    const auto off = reader["disallowed_tools"].get<std::vector<std::string>>();
    EXPECT_THAT(off, ::testing::Contains("Bash"));
    EXPECT_THAT(off, ::testing::Not(::testing::Contains("Read")));
    EXPECT_FALSE(provider.extra_session_options().count("tools"));
}

TEST(TuitailProvider, StartsAndResumesSessions) {
    TuitailProvider provider;
    EXPECT_EQ(provider.name(), "tuitail");
    EXPECT_EQ(std::string(TuitailSession::_AGENT_NAME), "tuitail");
    for (const char* name : {"disallowed_tools", "timeout_sec", "strip_provider_env"})
        EXPECT_TRUE(provider.extra_session_options().count(name)) << name;

    auto plain = provider.start_session({});
    auto* s = dynamic_cast<TuitailSession*>(plain.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->timeout_sec(), 3600.0);
    EXPECT_TRUE(s->strip_provider_env());
    EXPECT_FALSE(s->model() || s->system_prompt() || s->reasoning() || s->cwd() || s->disallowed_tools());

    auto opts = provider.start_session(
        {}, {{"timeout_sec", 60}, {"strip_provider_env", false}, {"disallowed_tools", common::ordered_json::array({"Bash"})}, {"model", "m"}});
    s = dynamic_cast<TuitailSession*>(opts.get());
    EXPECT_EQ(s->timeout_sec(), 60.0);
    EXPECT_FALSE(s->strip_provider_env());
    EXPECT_EQ(s->disallowed_tools(), std::vector<std::string>{"Bash"});
    EXPECT_THROW(provider.start_session({}, {{"timeout_sec", "soon"}}), common::TypeError);
    EXPECT_THROW(provider.start_session({}, {{"cwd", "/nonexistent/folder"}}), common::NotADirectoryError);

    kro::models::Trajectory t;
    t.model = "claude-opus-4-5";
    t.system_prompt = "be brief";
    t.reasoning = "";
    t.turns.push_back(kro::models::Turn{"a", {TextBlock{"b"}}, {}, 5});
    auto resumed = provider.resume_session({}, "kro", SID, t, {{"model", ""}, {"system_prompt", "no"}});
    s = dynamic_cast<TuitailSession*>(resumed.get());
    EXPECT_EQ(s->model(), "claude-opus-4-5");
    EXPECT_EQ(s->system_prompt(), "be brief");
    EXPECT_EQ(s->reasoning(), std::nullopt);
    EXPECT_TRUE(s->has_sent());
    EXPECT_EQ(s->trajectory().turns.size(), 1u);
    EXPECT_EQ(s->_build_command("x").at(1), "--resume");
    auto bare = provider.resume_session({}, "kro", SID, std::nullopt, {{"model", "m"}});
    s = dynamic_cast<TuitailSession*>(bare.get());
    EXPECT_EQ(s->model(), "m");
    EXPECT_EQ(s->system_prompt(), std::nullopt);
    EXPECT_TRUE(s->has_sent());
    EXPECT_TRUE(s->trajectory().turns.empty());

    // A limit the reply names wins without reading the screen.
    EXPECT_EQ(s->detect_usage_limit(kro::models::Turn{
                  "x", {TextBlock{"API Error: Request rejected (429) \xC2\xB7 usage limit. Retry after 120 seconds"}},
                  {}, 0}),
              2);
}

}  // namespace tuitail_tests
