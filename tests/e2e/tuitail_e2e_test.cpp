// The interactive Claude Code provider with the real full-screen `claude`
// against the scripted model server: a turn read from Claude Code's own
// transcript, continued in the same session and in a second process; the
// usage limit; and the screens that can never lead to an answer failing in
// seconds with their reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "kro/agent/agent.hpp"
#include "kro/display.hpp"
#include "kro/providers/child_process.hpp"
#include "kro/providers/tuitail.hpp"
#include "tests/e2e/support/agent_home.hpp"
#include "tests/e2e/support/program_environment.hpp"
#include "tests/e2e/support/scripted_model.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/time_limit.hpp"

namespace tuitail_e2e {

using e2e_support::AgentHome;
using e2e_support::ProgramEnvironment;
using e2e_support::Program;
using e2e_support::ScriptedModel;
using json = nlohmann::json;
using kro::models::TextBlock;
using kro::models::ThinkingBlock;
using kro::models::ToolUse;
namespace tuitail = kro::providers::tuitail;

namespace {

constexpr const char* MARKER = "TUI-MARKER-7d1e";
constexpr const char* FINAL = "The notes hold TUI-MARKER-7d1e. DONE";
constexpr const char* RECALL = "I found TUI-MARKER-7d1e earlier.";
constexpr const char* MODEL = "claude-sonnet-4-5";

// The program also asks the model for a title, offering no tools: only
// requests that offer the program's own tools take a scripted turn.
const json TITLE = {{"blocks", json::array({{{"text", "Notes"}}})}};

json tool_turn_script(const std::string& notes) {
    return {{"fallback", TITLE},
            {"turns",
             json::array({{{"when", {{"last", "user"}, {"last_re", "notes\\.txt"}, {"tools_re", "^Read$"}}},
                           {"blocks", json::array({{{"thinking", "I will read the file."}},
                                                   {{"text", "Reading notes.txt first."}},
                                                   {{"tool", "^Read$"}, {"input", {{"file_path", notes}}}}})},
                           {"usage", {{"input", 100}, {"output", 20}, {"cache_read", 30}, {"cache_write", 10}}}},
                          {{"when", {{"last", "tool_result"}, {"last_re", MARKER}, {"tools_re", "^Read$"}}},
                           {"blocks", json::array({{{"text", FINAL}}})},
                           {"usage", {{"input", 200}, {"output", 40}, {"cache_read", 50}}}},
                          {{"when", {{"last", "user"}, {"last_re", "Which marker"}, {"tools_re", "^Read$"}}},
                           {"blocks", json::array({{{"text", RECALL}}})},
                           {"usage", {{"input", 400}, {"output", 10}}}},
                          {{"when", {{"last", "user"}, {"last_re", "once more"}, {"tools_re", "^Read$"}}},
                           {"blocks", json::array({{{"text", "Once more: TUI-MARKER-7d1e."}}})},
                           {"usage", {{"input", 500}, {"output", 5}}}}})}};
}

// The requests that took a scripted turn (not the title requests).
std::vector<json> scripted_requests(const ScriptedModel& server) {
    std::vector<json> out;
    for (const auto& r : server.turn_requests())
        if (r["turn"].is_number()) out.push_back(r);
    return out;
}

std::unique_ptr<kro::provider::ProviderSession> start(const AgentHome& home, kro::provider::Options options = {}) {
    if (!options.contains("cwd")) options["cwd"] = home.work();
    options["timeout_sec"] = test_support::time_limit_seconds(300);
    return tuitail::TuitailProvider().start_session({}, options);
}

std::string failure_of(kro::provider::ProviderSession& session, const std::string& message) {
    try {
        session.send(message);
    } catch (const common::RuntimeError& e) {
        return e.what();
    }
    return "no error";
}

#define NEED_CLAUDE(exe) E2E_PROGRAM(exe, Program::claude)

}  // namespace

TEST(TuitailE2E, ToolTurnFromTheTranscriptThenResumed) {
    NEED_CLAUDE(exe);
    ScriptedModel server;
    AgentHome home(Program::claude, server.base_url());
    const std::string notes = common::paths::join(home.work(), "notes.txt");
    common::files::write_atomic(notes, std::string("marker: ") + MARKER + "\n");
    server.load(tool_turn_script(notes));
    const std::string saved = common::paths::join(home.root(), "run.json");
    // The provider prices with Claude Code's rates.
    e2e_support::price_model(home, "claude_code", MODEL, 3.0, 0.3, 15.0);

    kro::models::Trajectory t;
    {
        ProgramEnvironment env(home, *exe);
        auto session = start(home, {{"model", MODEL},
                                    {"system_prompt", "Answer tersely."},
                                    {"disallowed_tools", json::array({"WebFetch"})}});
        int steps = 0;
        session->set_step_callback([&](const auto&) { ++steps; });
        auto turn = session->send("Read notes.txt and tell me the marker");
        ASSERT_EQ(turn.output.size(), 4u) << tuitail::_clean_terminal(*session->last_raw_output());
        EXPECT_EQ(std::get<ThinkingBlock>(turn.output[0]).text, "I will read the file.");
        EXPECT_EQ(std::get<TextBlock>(turn.output[1]).text, "Reading notes.txt first.");
        const auto& call = std::get<ToolUse>(turn.output[2]);
        EXPECT_EQ(call.name, "Read");
        EXPECT_NE(call.output.find(MARKER), std::string::npos) << call.output;
        EXPECT_EQ(turn.result(), FINAL);
        EXPECT_EQ(turn.usage.input_tokens, 300);
        EXPECT_EQ(turn.usage.output_tokens, 60);
        EXPECT_EQ(turn.usage.cache_read_tokens, 80);
        EXPECT_EQ(turn.usage.cache_write_tokens, 10);
        EXPECT_GT(turn.usage.cost_usd, 0.0);
        EXPECT_GE(steps, 4);
        // No claude is left once the turn is in.
        EXPECT_TRUE(kro::providers::child_process::live_processes().empty());

        auto second = session->send("Which marker did you find?");
        EXPECT_EQ(second.result(), RECALL);
        EXPECT_EQ(second.output.size(), 1u);
        EXPECT_EQ(second.usage.input_tokens, 400);
        t = session->end();
        common::files::write_atomic(saved, kro::models::trajectory_file_text(t));
    }
    const auto requests = scripted_requests(server);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["model"], MODEL);
    EXPECT_NE(requests[0]["system"].dump().find("Answer tersely."), std::string::npos);
    EXPECT_EQ(std::find(requests[0]["tools"].begin(), requests[0]["tools"].end(), "WebFetch"),
              requests[0]["tools"].end());
    EXPECT_NE(std::find(requests[0]["tools"].begin(), requests[0]["tools"].end(), "Read"), requests[0]["tools"].end());

    // A second process continues the conversation from the stored file.
    test_support::ProcessOptions options;
    options.env = home.environment();
    for (auto& e : *options.env)
        if (e.rfind("PATH=", 0) == 0) e = "PATH=" + common::paths::dirname(*exe) + ":" + e.substr(5);
    options.cwd = home.work();
    options.timeout = std::chrono::seconds(120);
    auto r = test_support::run_process(
        {std::string(LOREWICK_BINARY_DIR) + "/apps/kro", "run", "tuitail", "once more", "--resume", saved, "--json"},
        options);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto resumed = kro::models::Trajectory::from_dict(common::loads(r.out));
    ASSERT_EQ(resumed.turns.size(), 3u);
    EXPECT_EQ(resumed.turns[2].output.size(), 1u);
    EXPECT_EQ(resumed.result(), "Once more: TUI-MARKER-7d1e.");
    EXPECT_NE(scripted_requests(server).at(3)["body"].dump().find(RECALL), std::string::npos);
}

TEST(TuitailE2E, UsageLimitAndAMessageAboutIt) {
    NEED_CLAUDE(exe);
    json error = {{"status", 429},
                  {"message", "You have hit your usage limit. Your limit resets in 90 minutes."},
                  {"type", "rate_limit_error"},
                  {"headers", {{"x-should-retry", "false"}}}};
    ScriptedModel server(json{{"fallback", TITLE}, {"turns", json::array({{{"when", {{"last_re", "hi$"}, {"tools_re", "^Read$"}}}, {"error", error}},
                                                     {{"when", {{"last_re", "usage limit"}, {"tools_re", "^Read$"}}},
                                                      {"delay", 2},
                                                      {"blocks", json::array({{{"text", "A cap on use."}}})},
                                                      {"usage", {{"input", 10}, {"output", 2}}}}})}});
    AgentHome home(Program::claude, server.base_url());
    ProgramEnvironment env(home, *exe);
    auto session = start(home);
    auto limited = session->send("hi");
    auto minutes = session->detect_usage_limit(limited);
    ASSERT_TRUE(minutes) << limited.result();
    EXPECT_EQ(*minutes, 90);

    auto answered = session->send("-what is a usage limit?");
    EXPECT_EQ(answered.result(), "A cap on use.");
    EXPECT_EQ(session->detect_usage_limit(answered), std::nullopt);
}

TEST(TuitailE2E, BlockedRunsFailInSecondsWithTheirReason) {
    NEED_CLAUDE(exe);
    ScriptedModel server(json::parse(R"({"fallback": {"blocks": [{"text": "hello"}]}})"));
    AgentHome home(Program::claude, server.base_url());
    ProgramEnvironment env(home, *exe);

    // A folder the program was never told to trust.
    const std::string untrusted = common::paths::join(home.root(), "elsewhere");
    common::files::make_dirs(untrusted);
    auto s = start(home, {{"cwd", untrusted}});
    EXPECT_NE(failure_of(*s, "hi").find("workspace_trust_blocked"), std::string::npos);

    // A conversation that does not exist.
    auto resumed = tuitail::TuitailProvider().resume_session(
        {}, "kro", "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f", std::nullopt, {{"cwd", home.work()}});
    EXPECT_NE(failure_of(*resumed, "hi").find("claude exited with code 1: No conversation found"), std::string::npos)
        << failure_of(*resumed, "hi");

    if (::geteuid() == 0) {
        env.unset("IS_SANDBOX");
        auto root = start(home);
        const std::string why = failure_of(*root, "hi");
        EXPECT_NE(why.find("claude exited with code 1: --dangerously-skip-permissions cannot be used"),
                  std::string::npos)
            << why;
    }
    EXPECT_TRUE(kro::providers::child_process::live_processes().empty());
}

// The model's own words about a login, a usage limit or a folder to trust
// are an answer, not a screen of the program: the turn completes.
TEST(TuitailE2E, AnAnswerAboutLoginsAndLimitsIsNoScreen) {
    NEED_CLAUDE(exe);
    const std::string words =
        "Failed to authenticate is what the login code says; please run /login after you hit your usage limit. "
        "Do you trust this folder?";
    ScriptedModel server(json{{"fallback", TITLE},
                              {"turns", json::array({{{"when", {{"last_re", "explain"}, {"tools_re", "^Read$"}}},
                                                      {"blocks", json::array({{{"text", words}}})},
                                                      {"usage", {{"input", 10}, {"output", 30}}}}})}});
    AgentHome home(Program::claude, server.base_url());
    ProgramEnvironment env(home, *exe);
    auto session = start(home);
    auto turn = session->send("explain the login code");
    EXPECT_EQ(turn.result(), words) << tuitail::_clean_terminal(session->last_raw_output().value_or(""));
    EXPECT_EQ(turn.usage.output_tokens, 30);
    EXPECT_EQ(session->detect_usage_limit(turn), std::nullopt);
    EXPECT_TRUE(kro::providers::child_process::live_processes().empty());
}

// The program's own login screen (a profile with no key and no login):
// the turn fails at once naming it. The model's words about logins above
// are no such screen, and neither is the answer marker of a message that
// holds one: the program draws "> ● list the items" before its notice.
TEST(TuitailE2E, TheProgramsLoginScreenFailsTheTurn) {
    NEED_CLAUDE(exe);
    ScriptedModel server(json{{"fallback", TITLE}});
    AgentHome home(Program::claude, server.base_url());
    ProgramEnvironment env(home, *exe);
    const std::string settings = common::paths::join(home.home(), ".claude/settings.json");
    auto config = common::loads(common::files::read_bytes(settings));
    config["env"].erase("ANTHROPIC_API_KEY");
    common::files::write_atomic(settings, config.dump(2) + "\n");

    for (const std::string message : {"explain the login code", "\xE2\x97\x8F list the items"}) {
        SCOPED_TRACE(message);
        // At once, by the check of the screen, not by the stall limit.
        auto session = start(home);
        std::string why = "no error";
        try {
            session->send(message);
        } catch (const common::Error& e) {
            why = e.what();
        }
        EXPECT_NE(why.find("claude asks for a login"), std::string::npos) << why;
        EXPECT_NE(why.find("(auth_blocked)"), std::string::npos) << why;
    }
    EXPECT_TRUE(server.turn_requests().empty());
    EXPECT_TRUE(kro::providers::child_process::live_processes().empty());
}

namespace {

// A profile that never accepted the bypass-permissions mode, or never
// answered whether to use the API key in its environment.
void forget(const std::string& path, const std::string& key) {
    auto config = common::loads(common::files::read_bytes(path));
    config.erase(key);
    common::files::write_atomic(path, config.dump(2) + "\n");
}

void forget_bypass_acceptance(const AgentHome& home) {
    forget(common::paths::join(home.home(), ".claude/settings.json"), "skipDangerousModePermissionPrompt");
    forget(common::paths::join(home.home(), ".claude.json"), "bypassPermissionsModeAccepted");
}

void forget_key_answer(const AgentHome& home) {
    forget(common::paths::join(home.home(), ".claude.json"), "customApiKeyResponses");
}

}  // namespace

// The one-time confirmations of a new profile fail the turn at once and say
// what to do; the time limit is never waited out.
TEST(TuitailE2E, FirstRunConfirmationsFailAtOnceSayingWhatToDo) {
    NEED_CLAUDE(exe);
    ScriptedModel server(json::parse(R"({"fallback": {"blocks": [{"text": "hello"}]}})"));
    {
        AgentHome home(Program::claude, server.base_url());
        forget_bypass_acceptance(home);
        ProgramEnvironment env(home, *exe);
        auto s = start(home, {{"stall_timeout_sec", 3600}});
        const std::string why = failure_of(*s, "hi");
        EXPECT_NE(why.find("skipDangerousModePermissionPrompt"), std::string::npos) << why;
        EXPECT_NE(why.find("(bypass_permissions_blocked)"), std::string::npos) << why;
    }
    {
        AgentHome home(Program::claude, server.base_url());
        forget_key_answer(home);
        ProgramEnvironment env(home, *exe);
        // The key reaches the program from its environment.
        auto s = start(home, {{"strip_provider_env", false}, {"stall_timeout_sec", 3600}});
        const std::string why = failure_of(*s, "hi");
        EXPECT_NE(why.find("(api_key_blocked)"), std::string::npos) << why;
        EXPECT_NE(why.find("answer it"), std::string::npos) << why;
    }
    EXPECT_TRUE(server.turn_requests().empty());
    EXPECT_TRUE(kro::providers::child_process::live_processes().empty());
}

// A screen nobody answers and no check knows (the first-run choice of a
// colour theme) fails once it has stayed the same for the stall limit,
// naming what it shows, long before the time limit.
TEST(TuitailE2E, AnUnknownScreenFailsAfterTheStallLimit) {
    NEED_CLAUDE(exe);
    ScriptedModel server(json::parse(R"({"fallback": {"blocks": [{"text": "hello"}]}})"));
    AgentHome home(Program::claude, server.base_url());
    forget(common::paths::join(home.home(), ".claude.json"), "hasCompletedOnboarding");
    ProgramEnvironment env(home, *exe);
    auto s = tuitail::TuitailProvider().start_session(
        {}, {{"cwd", home.work()}, {"timeout_sec", 600}, {"stall_timeout_sec", 5}});
    try {
        s->send("hi");
        ADD_FAILURE() << "no error";
    } catch (const common::TimeoutError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("claude showed the same screen for 5 seconds"), std::string::npos) << what;
        EXPECT_NE(what.find("theme"), std::string::npos) << what;
    }
    EXPECT_TRUE(server.turn_requests().empty());
    EXPECT_TRUE(kro::providers::child_process::live_processes().empty());
}

// A model that takes its time is no stalled screen: the program redraws its
// spinner meanwhile, so a short stall limit still lets the turn complete.
TEST(TuitailE2E, ASlowModelIsNoStall) {
    NEED_CLAUDE(exe);
    ScriptedModel server(json{{"fallback", TITLE},
                              {"turns", json::array({{{"when", {{"last_re", "slowly"}, {"tools_re", "^Read$"}}},
                                                      {"delay", 8},
                                                      {"blocks", json::array({{{"text", "Done at last."}}})}}})}});
    AgentHome home(Program::claude, server.base_url());
    ProgramEnvironment env(home, *exe);
    auto session = start(home, {{"stall_timeout_sec", 3}});
    EXPECT_EQ(session->send("answer slowly").result(), "Done at last.");
}

// `kro providers --live` with such a profile reports the confirmation in the
// full-screen provider's row instead of waiting for an hour.
TEST(TuitailE2E, LiveProbeReportsTheConfirmation) {
    NEED_CLAUDE(exe);
    ScriptedModel server(json::parse(R"({"fallback": {"blocks": [{"text": "ok"}]}})"));
    AgentHome home(Program::claude, server.base_url());
    forget_bypass_acceptance(home);
    // Only claude on the search path: the other programs have no server here.
    const std::string bin = common::paths::join(home.root(), "bin");
    common::files::make_dirs(bin);
    ASSERT_EQ(::symlink(exe->c_str(), common::paths::join(bin, "claude").c_str()), 0);
    test_support::ProcessOptions options;
    options.env = home.environment();
    for (auto& e : *options.env)
        if (e.rfind("PATH=", 0) == 0) e = "PATH=" + bin + ":" + e.substr(5);
    options.cwd = home.work();
    options.timeout = std::chrono::seconds(300);
    auto r = test_support::run_process({std::string(LOREWICK_BINARY_DIR) + "/apps/kro", "providers", "--live"}, options);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(r.timed_out);
    std::string tuitail_row;
    for (const auto& line : common::split(r.out, "\n"))
        if (line.find("tuitail") != std::string::npos) tuitail_row += line + "\n";
    EXPECT_NE(tuitail_row.find("error: claude asks to accept the bypass-permissions mode"), std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.out.find("(bypass_permissions_blocked)"), std::string::npos) << r.out;
}

}  // namespace tuitail_e2e
