/*
 * Keeps what a session started with and what each of its runs produced. _emit_send_preamble shows
 * and logs the start of a send. _read_run runs the child and feeds each line to the program's
 * reader through a Shown sink, which passes blocks and tool results to the display and log and
 * hands each finished step to the step callback. _record_turn, or _record_limit_turn when a usage
 * limit stopped the send, then keeps the turn and its totals. trajectory() builds a snapshot from
 * these fields, and end() adds the completion time. _limit_text links _record_limit_turn to
 * detect_usage_limit.
 */
#include "kro/providers/session_record.hpp"

#include <functional>

#include "kro/providers/session_support.hpp"
#include "kro/providers/usage_limit.hpp"

namespace kro::providers::session_record {

namespace support = session_support;

// --- the session's record ---------------------------------------------------------

RecordedSession::RecordedSession(std::vector<models::MCPServer> mcp_servers, std::optional<std::string> session_id,
                                 std::optional<std::string> model, std::optional<std::string> system_prompt,
                                 std::optional<std::string> reasoning, std::optional<std::string> cwd)
    : _mcp_servers(std::move(mcp_servers)),
      _session_id(session_id && !session_id->empty() ? *session_id : support::uuid4()),
      _model(std::move(model)),
      _system_prompt(std::move(system_prompt)),
      _reasoning(std::move(reasoning)),
      _cwd(std::move(cwd)) {
    // Checks the member, not the parameter, which was moved from; a bad name throws before the
    // creation time is set.
    support::check_server_names(_mcp_servers);
    _created_at = support::iso_now();
}

models::Trajectory RecordedSession::trajectory() const {
    models::Trajectory t;
    t.agent = _agent_name();
    t.model = _model.value_or("");
    t.session_id = _session_id;
    t.created_at = _created_at;
    t.completed_at = _completed_at;
    t.usage_limited = _usage_limited;
    t.system_prompt = _system_prompt;
    t.reasoning = _reasoning;
    t.mcp_servers = _mcp_servers;
    t.turns = _turns;
    t.usage = _total_usage;
    t.duration_ms = _total_duration_ms;
    // resume_key() comes from the derived session, so a session without a key, or with an empty
    // one, writes no metadata entry.
    if (auto key = resume_key(); key && !key->empty()) t.metadata[std::string(_resume_key_name())] = *key;
    return t;
}

models::Trajectory RecordedSession::end() {
    // Only the first call stamps the time, so a later end() returns the same completion time.
    if (_completed_at.empty()) _completed_at = support::iso_now();
    return trajectory();
}

std::optional<int64_t> RecordedSession::detect_usage_limit(const models::Turn& turn) {
    // The turn's text must equal the stored notice exactly, so a turn from any other send gets no
    // wait.
    if (!_limit_text || turn.result() != *_limit_text) return std::nullopt;
    return usage_limit::detect(*_limit_text);
}

void RecordedSession::_emit_send_preamble(const std::string& message, display::Display* display) {
    // The agent, model and session metadata go out only while _has_sent is false; the user's
    // message goes out on every call.
    if (!_has_sent) {
        const std::string agent = _agent_name(), model = _model.value_or("");
        if (display) display->on_metadata({{"agent", agent}, {"model", model}, {"session", _session_id}});
        logger::log_metadata(_logger.get(), {{"agent", agent}, {"model", model}, {"session", _session_id}});
    }
    if (display) display->on_user_message(message);
    logger::log_user_message(_logger.get(), message);
}

void RecordedSession::_record_turn(const models::Turn& turn, display::Display* display) {
    _turns.push_back(turn);
    _total_usage = _total_usage + turn.usage;
    _total_duration_ms += turn.duration_ms;
    std::string result = turn.result();
    // An empty reply reaches the display as no reply at all.
    if (display)
        display->on_turn_end(result.empty() ? std::nullopt : std::optional<std::string>(result), turn.usage,
                             turn.duration_ms);
    logger::log_turn_end(_logger.get(), turn.usage, turn.duration_ms);
}

models::Turn RecordedSession::_record_limit_turn(const std::string& message, const std::string& notice,
                                                 int64_t duration_ms, display::Display* display) {
    _limit_text = notice;
    _usage_limited = true;
    // The turn carries empty usage, so the usage totals get nothing real from a limited send.
    models::Turn turn{message, {models::TextBlock{notice}}, models::UsageStats{}, duration_ms};
    if (display) display->on_text(models::TextBlock{notice});
    _record_turn(turn, display);
    return turn;
}

void RecordedSession::_step(const std::vector<models::ContentBlock>& blocks) const {
    // The callback takes its own copy; empty steps never reach it.
    if (_step_callback && !blocks.empty()) _step_callback(std::vector<models::ContentBlock>(blocks));
}

namespace {

// What a run reads, shown to the display, written to the agent log and
// handed to the step callback as it arrives.
class Shown : public event_reader::EventSink {
public:
    Shown(display::Display* display, logger::AgentLogger* log,
          const std::function<void(const std::vector<models::ContentBlock>&)>& step)
        : display_(display), log_(log), step_(step) {}
    void block_added(const models::ContentBlock& block) override { support::show_block(block, display_, log_); }
    void tool_result(const models::ToolUse& tool) override { support::show_tool_result(tool, display_, log_); }
    void step(const std::vector<models::ContentBlock>& blocks) override { step_(blocks); }

private:
    display::Display* display_;
    logger::AgentLogger* log_;
    // Held by reference: _read_run's local `step` outlives this sink.
    const std::function<void(const std::vector<models::ContentBlock>&)>& step_;
};

}  // namespace

int RecordedSession::_read_run(child_process::Child& child, event_reader::EventReader& reader,
                               display::Display* display) {
    // Routed through _step so that empty steps are dropped and a missing callback is skipped.
    const std::function<void(const std::vector<models::ContentBlock>&)> step =
        [this](const std::vector<models::ContentBlock>& blocks) { _step(blocks); };
    Shown shown(display, _logger.get(), step);
    // Each printed line goes to the reader as it arrives; whatever the reader throws leaves
    // child.run.
    return child.run([&](std::string_view line) { reader.read(line, shown); });
}

}  // namespace kro::providers::session_record
