// The record every print-mode session keeps: each model message's usage
// counted once, and the stored trajectory under each program's names.
#include "kro/providers/session_record.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "common/json.hpp"
#include "common/paths.hpp"
#include "kro/providers/claude_code.hpp"
#include "kro/providers/codex.hpp"
#include "kro/providers/opencode.hpp"
#include "tests/kro/providers/fake_agent.hpp"

using kro::models::UsageStats;
using kro::providers::event_reader::MessageUsage;

namespace {

UsageStats tokens(int64_t input, int64_t output, int64_t cache_read = 0, int64_t cache_write = 0) {
    return UsageStats{input, output, cache_read, cache_write, 0.0, {}};
}

}  // namespace

TEST(MessageUsage, EachMessageCountsOnce) {
    constexpr int64_t most = INT64_MAX;
    struct Report {
        const char* id;  // nullptr: a report without an id
        UsageStats usage;
    };
    struct Case {
        const char* name;
        std::vector<Report> reports;
        UsageStats total;
    };
    const std::vector<Case> cases = {
        {"nothing reported", {}, tokens(0, 0)},
        {"one message on every block of it", {{"m1", tokens(100, 1, 30)}, {"m1", tokens(100, 1, 30)}, {"m1", tokens(100, 1, 30)}}, tokens(100, 1, 30)},
        {"a later report of a message replaces its earlier one", {{"m1", tokens(7, 3)}, {"m2", tokens(1, 1)}, {"m1", tokens(9, 4)}}, tokens(10, 5)},
        {"reports without an id each count", {{nullptr, tokens(2, 1)}, {nullptr, tokens(2, 1)}, {"", tokens(5, 0)}}, tokens(9, 2)},
        {"sums stop at the ends of the type", {{"m1", tokens(most, 1, -most, 1)}, {"m2", tokens(5, most, -5, most)}}, UsageStats{most, most, INT64_MIN, most, 0.0, {}}},
        {"a replaced huge count no longer weighs", {{"m1", tokens(most, 0)}, {"m2", tokens(5, 0)}, {"m1", tokens(10, 0)}}, tokens(15, 0)},
    };
    for (const auto& c : cases) {
        MessageUsage usage;
        for (const auto& r : c.reports) r.id ? usage.add(r.id, r.usage) : usage.add(r.usage);
        EXPECT_EQ(usage.total(), c.total) << c.name;
    }
    // Costs add up like the counts.
    MessageUsage priced;
    priced.add("a", UsageStats{1, 0, 0, 0, 0.25, {}});
    priced.add("a", UsageStats{1, 0, 0, 0, 0.5, {}});
    priced.add(UsageStats{0, 0, 0, 0, 0.25, {}});
    EXPECT_EQ(priced.total(), (UsageStats{1, 0, 0, 0, 0.75, {}}));
}

// One run of each program, a message's usage in several events where the
// program repeats it: the turn counts it once, and the trajectory carries the
// program's agent name, its resume key under its own name and the totals.
TEST(RecordedSession, EachProgramsTrajectory) {
    const std::string sid = "5b0c2f4e-8d1a-4c3b-9e7f-0a1b2c3d4e5f";
    const std::string thread = "0199a213-81c0-7800-8aa1-bbab2a035a53";
    struct Case {
        const char* agent;
        std::function<std::unique_ptr<kro::provider::ProviderSession>()> start;
        std::vector<std::string> events;
        const char* key_name;
        std::string key;
        common::ordered_json system_prompt;
    };
    const std::vector<Case> cases = {
        {"claude_code",
         [&] { return std::make_unique<kro::providers::claude_code::ClaudeCodeSession>(
                   std::vector<kro::models::MCPServer>{}, std::nullopt, std::nullopt, sid); },
         {R"({"type":"system","subtype":"init","session_id":"@SID@","model":"claude-opus-4-5"})",
          R"({"type":"assistant","message":{"id":"m1","content":[{"type":"thinking","thinking":"t"}],"usage":{"input_tokens":10,"output_tokens":2}}})",
          R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"a"}],"usage":{"input_tokens":10,"output_tokens":2}}})",
          R"({"type":"assistant","message":{"id":"m2","content":[{"type":"text","text":"done"}],"usage":{"input_tokens":5,"output_tokens":1}}})",
          R"({"type":"result","subtype":"success","is_error":false,"result":"done"})"},
         "claude_session_id", sid, nullptr},
        {"codex",
         [] { return std::make_unique<kro::providers::codex::CodexSession>(std::vector<kro::models::MCPServer>{},
                                                                            "gpt-5"); },
         {R"({"type":"thread.started","thread_id":")" + thread + R"("})",
          R"({"type":"item.completed","item":{"id":"i1","type":"agent_message","text":"done"}})",
          R"({"type":"turn.completed","usage":{"input_tokens":15,"cached_input_tokens":0,"output_tokens":3}})"},
         "codex_thread_id", thread, nullptr},
        {"opencode",
         [] { return std::make_unique<kro::providers::opencode::OpencodeSession>(
                   std::vector<kro::models::MCPServer>{}); },
         {R"({"type":"text","sessionID":"ses_abc","part":{"text":"done"}})",
          R"({"type":"step_finish","sessionID":"ses_abc","part":{"cost":0,"tokens":{"input":10,"output":2}}})",
          R"({"type":"step_finish","sessionID":"ses_abc","part":{"cost":0,"tokens":{"input":5,"output":1}}})"},
         "opencode_session_id", "ses_abc", ""},
    };
    for (const auto& c : cases) {
        kro_test::FakeAgent fake;
        const std::string script =
            common::paths::join({LOREWICK_TESTS_DIR, "kro", "providers", "fake_agent.sh"});
        ASSERT_EQ(::symlink(script.c_str(), common::paths::join(fake.bin(), "opencode").c_str()), 0);
        fake.events(c.events);
        auto session = c.start();
        const auto turn = session->send("go");
        EXPECT_EQ(turn.result(), "done") << c.agent;
        EXPECT_EQ(turn.usage.input_tokens, 15) << c.agent;
        EXPECT_EQ(turn.usage.output_tokens, 3) << c.agent;

        const auto t = session->end();
        EXPECT_EQ(t.agent, c.agent);
        ASSERT_NE(t.metadata.find(c.key_name), nullptr) << c.agent;
        EXPECT_EQ(*t.metadata.find(c.key_name), c.key) << c.agent;
        EXPECT_EQ(t.metadata.size(), 1u) << c.agent;
        EXPECT_EQ(t.to_dict()["system_prompt"], c.system_prompt) << c.agent;
        ASSERT_EQ(t.turns.size(), 1u) << c.agent;
        EXPECT_EQ(t.usage, turn.usage) << c.agent;
        EXPECT_EQ(t.duration_ms, turn.duration_ms) << c.agent;
        EXPECT_FALSE(t.completed_at.empty()) << c.agent;
        EXPECT_EQ(session->end().completed_at, t.completed_at) << c.agent;  // stamped once
    }
}
