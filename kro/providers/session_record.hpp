#pragma once
// What every session that runs its program once per message keeps of the
// conversation, and how it keeps it: the settings it was started with, the
// turns and their totals, the trajectory built from them, and the usage of
// the loop that runs the program once and reads its events. Claude Code,
// Codex and opencode sessions derive from RecordedSession; each adds how it
// starts its program, the reader of the program's events
// (event_reader.hpp), and what the end of a run means.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kro/display.hpp"
#include "kro/logger.hpp"
#include "kro/models.hpp"
#include "kro/provider.hpp"
#include "kro/providers/child_process.hpp"
#include "kro/providers/event_reader.hpp"

namespace kro::providers::session_record {

class RecordedSession : public provider::ProviderSession {
public:
    std::optional<std::string> session_id() const override { return _session_id; }
    std::optional<std::string> last_raw_output() const override { return _last_raw_output; }
    void set_step_callback(provider::StepCallback callback) override { _step_callback = std::move(callback); }
    void set_logger(std::shared_ptr<logger::AgentLogger> logger) override { _logger = std::move(logger); }

    // The settings, the turns and their totals; the resume key under the
    // program's metadata name once there is one.
    models::Trajectory trajectory() const override;
    // Stamps the completion time (the first call's) and returns the trajectory.
    models::Trajectory end() override;
    // The wait named by the notice that stopped the latest send, when
    // `turn` is the turn that notice made; none otherwise.
    std::optional<int64_t> detect_usage_limit(const models::Turn& turn) override;

    // The agent key: the trajectory's "agent", the display's and the log's
    // metadata, and the key under which usage is priced.
    virtual std::string _agent_name() const = 0;
    // Shows and logs the start of a send (the metadata on the first one,
    // then the user's message); `display` may be null.
    virtual void _emit_send_preamble(const std::string& message, display::Display* display);

protected:
    // ValueError for an unsafe or repeated server name. A session id is
    // made (a random UUID) when none or an empty one is given; the creation
    // time is now.
    RecordedSession(std::vector<models::MCPServer> mcp_servers, std::optional<std::string> session_id,
                    std::optional<std::string> model, std::optional<std::string> system_prompt,
                    std::optional<std::string> reasoning, std::optional<std::string> cwd);

    // The metadata name of the resume key in stored trajectories.
    virtual std::string_view _resume_key_name() const = 0;

    // Keeps a finished turn (the turns, the usage and duration totals), then
    // shows and logs its end.
    void _record_turn(const models::Turn& turn, display::Display* display);
    // A send the usage limit stopped: a turn holding the program's notice
    // and no usage, recorded and shown; detect_usage_limit reads the wait
    // from it.
    models::Turn _record_limit_turn(const std::string& message, const std::string& notice, int64_t duration_ms,
                                    display::Display* display);
    // Calls the step callback with a copy of the blocks, when there are any.
    void _step(const std::vector<models::ContentBlock>& blocks) const;
    // Runs `child` to its end, reading every line it prints with `reader`:
    // each block and tool result is shown and logged as it arrives, and the
    // step callback is called at the end of each step. Returns the exit
    // code; an error of the reader or of the run stops the child and
    // propagates.
    int _read_run(child_process::Child& child, event_reader::EventReader& reader, display::Display* display);

    std::vector<models::MCPServer> _mcp_servers;
    std::string _session_id;
    std::optional<std::string> _model;
    std::optional<std::string> _system_prompt;
    std::optional<std::string> _reasoning;
    std::optional<std::string> _cwd;
    std::optional<std::string> _last_raw_output;
    std::shared_ptr<logger::AgentLogger> _logger;
    provider::StepCallback _step_callback;
    // The notice of the latest send when the usage limit stopped it.
    std::optional<std::string> _limit_text;
    bool _usage_limited = false;
    std::string _completed_at;
};

}  // namespace kro::providers::session_record
