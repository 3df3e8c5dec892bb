/*
 * Checks the one-line records the kro::logger helpers write for agent events, read back through
 * LogCapture under the logger's name, and that each helper writes nothing when given a null
 * logger.
 */
#include "kro/logger.hpp"

#include <gtest/gtest.h>

using namespace kro::models;
using namespace kro::logger;

TEST(AgentLog, OneLinePerEventAndNothingWithoutALogger) {
    LogCapture capture;
    // With a null logger the helpers write nothing, so the capture must still be empty.
    log_text(nullptr, TextBlock{"ignored"});
    log_turn_end(nullptr, UsageStats{}, 1);
    EXPECT_TRUE(capture.records().empty());

    AgentLogger logger("kro.test_agent");
    // The empty model value is left out of the metadata line.
    log_metadata(&logger, {{"agent", "opencode"}, {"model", ""}, {"session", "ses_1"}});
    log_user_message(&logger, "first line\nsecond line");
    // 250 characters are cut to 199 plus an ellipsis, 200 in all.
    log_text(&logger, TextBlock{std::string(250, 'x')});
    log_thinking(&logger, ThinkingBlock{"  plan  "});
    log_tool_call(&logger, ToolUse{"1", "read", {{"path", "é.md"}}, "", false});
    log_tool_result(&logger, ToolUse{"1", "read", {}, "no such file\nat all", true});
    log_tool_result(&logger, ToolUse{"2", "glob", {}, "", false});
    // A nonzero cost prints with four decimals; zero cost alone prints none, zero cost with an
    // unpriced model prints unknown, and both print the sum and the model.
    log_turn_end(&logger, UsageStats{120, 34, 0, 0, 0.0123, {}}, 512);
    log_turn_end(&logger, UsageStats{1, 2, 0, 0, 0.0, {}}, 3);
    log_turn_end(&logger, UsageStats{1, 2, 0, 0, 0.0, "codex/gpt-5.5"}, 4);
    log_turn_end(&logger, UsageStats{1, 2, 0, 0, 0.5, "codex/gpt-5.5"}, 5);
    logger.error("opencode error: Boom");
    EXPECT_EQ(capture.messages("kro.test_agent"),
              (std::vector<std::string>{
                  "metadata: agent=opencode session=ses_1",
                  "user: first line second line",
                  "text: " + std::string(199, 'x') + "\u2026",
                  "thinking: plan",
                  "tool_call: read {\"path\":\"é.md\"}",
                  "tool_result: read error: no such file at all",
                  "tool_result: glob ok",
                  "turn_end: duration=512ms tokens=120in/34out cost=$0.0123",
                  "turn_end: duration=3ms tokens=1in/2out",
                  "turn_end: duration=4ms tokens=1in/2out cost=unknown (no rate for codex/gpt-5.5)",
                  "turn_end: duration=5ms tokens=1in/2out cost=$0.5000 + turns with no rate for codex/gpt-5.5",
                  "opencode error: Boom",
              }));
    EXPECT_EQ(capture.records().back().level, spdlog::level::err);
}
