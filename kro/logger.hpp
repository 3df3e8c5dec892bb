#pragma once
// Logging of kro: the named loggers of its modules (shared with the rest of
// the code base, so tests capture records with LogCapture) and the agent
// event log, which writes one line per agent event to an AgentLogger.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "kro/models.hpp"

namespace kro::logger {

using common::log::get_logger;
using common::log::LogCapture;
using common::log::Record;

// Receives one-line summaries of an agent run's events. The default writes
// them to the named logger `name` (info for events, error for errors); a
// subclass may send them elsewhere.
class AgentLogger {
public:
    explicit AgentLogger(std::string name = "kro.agent");
    virtual ~AgentLogger() = default;

    virtual void info(const std::string& line);
    virtual void error(const std::string& line);

    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::shared_ptr<spdlog::logger> logger_;
};

// Each function does nothing when `logger` is null. Texts are put on one
// line (line breaks become blanks) and cut to 200 characters.
void log_metadata(AgentLogger* logger, const std::vector<std::pair<std::string, std::string>>& fields);
void log_user_message(AgentLogger* logger, std::string_view message);
void log_text(AgentLogger* logger, const models::TextBlock& block);
void log_thinking(AgentLogger* logger, const models::ThinkingBlock& block);
void log_tool_call(AgentLogger* logger, const models::ToolUse& block);
void log_tool_result(AgentLogger* logger, const models::ToolUse& block);
void log_turn_end(AgentLogger* logger, const models::UsageStats& usage, int64_t duration_ms);

}  // namespace kro::logger
