/*
 * Turns each agent event into one line of text for an AgentLogger. Every free function returns at
 * once when the logger is null; otherwise it flattens its texts through one_line and passes a
 * prefixed line to info. AgentLogger looks up its named logger once, at construction, and forwards
 * each line to it.
 */
#include "kro/logger.hpp"

#include "common/json.hpp"
#include "common/text.hpp"
#include "kro/pricing.hpp"

namespace kro::logger {

namespace {

constexpr size_t kMaxChars = 200;

// Joins the lines with single blanks and trims the ends. A 250 code point result keeps 199 of them
// plus "…", exactly 200.
std::string one_line(std::string_view text) {
    std::string flat;
    for (const std::string& line : common::splitlines(text)) {
        if (!flat.empty()) flat += ' ';
        flat += line;
    }
    flat = common::strip(flat);
    if (common::cp_len(flat) <= kMaxChars) return flat;
    return common::cp_slice(flat, 0, kMaxChars - 1) + "\u2026";
}

}  // namespace

// name_ is declared before logger_, so it is already set when get_logger reads it.
AgentLogger::AgentLogger(std::string name) : name_(std::move(name)), logger_(get_logger(name_)) {}

// Passing the line as an argument to "{}" keeps braces inside it from being read as format fields.
void AgentLogger::info(const std::string& line) { logger_->info("{}", line); }

void AgentLogger::error(const std::string& line) { logger_->error("{}", line); }

void log_metadata(AgentLogger* logger, const std::vector<std::pair<std::string, std::string>>& fields) {
    if (!logger) return;
    std::string line = "metadata:";
    for (const auto& [name, value] : fields)
        if (!value.empty()) line += " " + name + "=" + one_line(value);
    logger->info(line);
}

void log_user_message(AgentLogger* logger, std::string_view message) {
    if (logger) logger->info("user: " + one_line(message));
}

void log_text(AgentLogger* logger, const models::TextBlock& block) {
    if (logger) logger->info("text: " + one_line(block.text));
}

void log_thinking(AgentLogger* logger, const models::ThinkingBlock& block) {
    if (logger) logger->info("thinking: " + one_line(block.text));
}

void log_tool_call(AgentLogger* logger, const models::ToolUse& block) {
    if (!logger) return;
    common::DumpOptions compact;
    compact.item_separator = ",";
    compact.key_separator = ":";
    compact.ensure_ascii = false;
    // The name and the arguments are each cut separately, so the line can exceed 200 characters.
    logger->info("tool_call: " + one_line(block.name) + " " + one_line(common::dumps(block.arguments, compact)));
}

void log_tool_result(AgentLogger* logger, const models::ToolUse& block) {
    if (!logger) return;
    // The status word comes from is_error; the output is appended only when it is non-empty.
    std::string line = "tool_result: " + one_line(block.name) + (block.is_error ? " error" : " ok");
    if (!block.output.empty()) line += ": " + one_line(block.output);
    logger->info(line);
}

void log_turn_end(AgentLogger* logger, const models::UsageStats& usage, int64_t duration_ms) {
    if (!logger) return;
    std::string line = "turn_end: duration=" + std::to_string(duration_ms) + "ms tokens=" +
                       std::to_string(usage.input_tokens) + "in/" + std::to_string(usage.output_tokens) + "out";
    // Uses the same rule as the console display: cost appears only when something is unpriced or
    // the cost is non-zero.
    if (!usage.unpriced.empty() || usage.cost_usd != 0.0)
        line += " cost=" + pricing::run_cost_text(usage.cost_usd, usage.unpriced);
    logger->info(line);
}

}  // namespace kro::logger
