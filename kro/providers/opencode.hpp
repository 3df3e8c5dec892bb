#pragma once
// opencode: every message runs `opencode run --format json` once and builds
// the turn from its JSON event stream as the lines arrive; later messages
// continue opencode's own session with "--session". MCP servers and
// switched-off tools reach the program through a private configuration file
// named in OPENCODE_CONFIG, kept in a run folder of its own (it holds the
// servers' tokens): a run killed before it could remove it leaves it to the
// next run's sweep.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "kro/display.hpp"
#include "kro/logger.hpp"
#include "kro/models.hpp"
#include "kro/provider.hpp"
#include "kro/providers/run_folder.hpp"
#include "kro/providers/session_record.hpp"

namespace kro::providers::opencode {

inline constexpr std::string_view CONFIG_SCHEMA = "https://opencode.ai/config.json";
inline constexpr std::string_view NOT_FOUND_MESSAGE =
    "opencode CLI not found. Install it from https://opencode.ai or make sure the binary is on PATH.";
inline constexpr int64_t DEFAULT_WAIT_MINUTES = 60;
// Linux refuses one argument longer than this (MAX_ARG_STRLEN less the NUL):
// a longer prompt goes on standard input.
inline constexpr std::size_t MAX_ARGUMENT_BYTES = 128 * 1024 - 1;

// Minutes to wait when the text is an opencode usage-limit message ("usage
// limit" or "usagelimit" in any case; "retry after N" seconds gives N/60 + 1
// minutes), else none.
std::optional<int64_t> detect_opencode_usage_limit(std::string_view text);

// The opencode tools each tool group stands for, in table order.
const std::vector<std::pair<models::ToolGroup, std::vector<std::string>>>& TOOL_GROUP_MAP();

namespace detail {

// Install places tried after PATH: ~/.opencode/bin/opencode (the home folder
// of the first call), /usr/local/bin/opencode, /opt/homebrew/bin/opencode.
const std::vector<std::string>& OPENCODE_FALLBACKS();
// The program on PATH, else the first executable fallback, else none.
std::optional<std::string> resolve_opencode_path();
// resolve_opencode_path(), or the bare name "opencode".
std::string find_opencode_binary();

// The configuration document: "$schema", then "mcp" when there are servers,
// then "tools" (each name false) when tools are switched off; one line,
// ", " and ": " separators, non-ASCII escaped.
std::string config_document(const std::vector<models::MCPServer>& servers,
                            const std::vector<std::string>& disabled_tools);
// What "kro-opencode-XXXXXX" run folders are named.
inline constexpr std::string_view CONFIG_FOLDER_PREFIX = "kro-opencode-";
// A configuration file and the run folder (mode 0700) holding it; the folder
// goes, file and all, with `folder`.
struct ConfigFile {
    std::unique_ptr<run_folder::RunFolder> folder;
    std::string path;
};
// Writes the document to a new private file (mode 0600) kro_opencode_*.json
// in a new run folder under the temporary folder.
ConfigFile write_config_file(const std::vector<models::MCPServer>& servers,
                             const std::vector<std::string>& disabled_tools);
// OPENCODE_CONFIG_CONTENT for a run that switches tools off: the host's
// value (when it holds a JSON object) with these tools set to false.
std::string config_content(const std::optional<std::string>& host_value, const std::vector<std::string>& disabled_tools);

}  // namespace detail

// The reader of `opencode run --format json`: text and reasoning parts,
// tool calls (a later event of a call updates it), and the usage and cost of
// each finished step. Line ends are read as text mode reads them ("\r"
// ends a line too); a line that is not a JSON object carries no event, and
// every event ends a step.
class OpencodeReader : public event_reader::EventReader {
public:
    // `model` prices a step that gives no cost; `session_id` is opencode's
    // session id when the session has one already.
    OpencodeReader(std::optional<std::string> model, std::optional<std::string> session_id);

    // ValueError for output that is not UTF-8; RuntimeError "opencode
    // error: ..." for an error event that is no usage limit.
    void read(std::string_view line, event_reader::EventSink& sink) override;
    // Maps one event onto the turn; the usage of a finished step, else none.
    // TypeError for an event that is not an object.
    std::optional<models::UsageStats> read_event(const common::ordered_json& event, event_reader::EventSink& sink);

    // opencode's session id: the given one, else the first the stream named.
    const std::optional<std::string>& session_id() const { return _session_id; }
    // Whether an error event was the usage limit (its notice is a block).
    bool usage_limited() const { return _usage_limited; }
    // The error that stopped the run, as thrown.
    const std::optional<std::string>& failure() const { return _failure; }
    // The lines read, joined by "\n", and how many there were.
    const std::string& raw() const { return _raw; }
    std::size_t raw_lines() const { return _raw_lines; }

private:
    void read_one(std::string_view line, event_reader::EventSink& sink);

    std::optional<std::string> _model;
    std::optional<std::string> _session_id;
    // Tool call id (its JSON text) -> index in blocks.
    std::unordered_map<std::string, std::size_t> _tool_blocks;
    bool _usage_limited = false;
    std::optional<std::string> _failure;
    std::string _raw;
    std::size_t _raw_lines = 0;
};

class OpencodeSession : public session_record::RecordedSession {
public:
    // ValueError for an unsafe server name.
    explicit OpencodeSession(std::vector<models::MCPServer> mcp_servers,
                             std::optional<std::string> model = std::nullopt,
                             std::optional<std::string> system_prompt = std::nullopt,
                             std::optional<std::string> session_id = std::nullopt,
                             std::optional<std::string> reasoning = std::nullopt,
                             std::optional<std::vector<std::string>> disabled_tools = std::nullopt,
                             std::optional<std::string> cwd = std::nullopt);
    // A session dropped without end() still removes its configuration file.
    ~OpencodeSession() override;
    OpencodeSession(const OpencodeSession&) = delete;
    OpencodeSession& operator=(const OpencodeSession&) = delete;

    // One `opencode run`. RuntimeError NOT_FOUND_MESSAGE when the program or
    // the folder is missing; "opencode CLI exited with code N: <stderr>"
    // when it fails without printing a line; "opencode error: ..." for an
    // error event that is no usage limit.
    models::Turn send(const std::string& message) override;
    // Ends the record, then removes the configuration file.
    models::Trajectory end() override;

    // The minutes named by the turn's reply when it is a usage-limit notice.
    std::optional<int64_t> detect_usage_limit(const models::Turn& turn) override;
    // opencode's own session id, once the stream named it (or a resume set it).
    std::optional<std::string> resume_key() const override { return _opencode_session_id; }
    std::string _agent_name() const override { return "opencode"; }

    // The configuration file's path (written when missing), or none when the
    // session needs none.
    std::optional<std::string> _ensure_config();
    // The argument vector of one run for this prompt (the prompt itself is
    // left out when it is too long for the command line).
    std::vector<std::string> _build_command(const std::string& prompt) const;

    // Continues opencode's session `key` from the next send on.
    void _resume(const std::string& key);
    const std::optional<std::string>& _config_path_value() const { return _config_path; }

protected:
    std::string_view _resume_key_name() const override { return "opencode_session_id"; }

private:
    std::optional<std::string> _opencode_session_id;
    std::vector<std::string> _disabled_tools;
    std::optional<std::string> _config_path;
    std::unique_ptr<run_folder::RunFolder> _config_folder;
};

class OpencodeProvider : public provider::Provider {
public:
    // "disabled_tools": opencode tool names switched off for the session.
    static const std::set<std::string>& EXTRA_SESSION_OPTIONS();
    const std::set<std::string>& extra_session_options() const override { return EXTRA_SESSION_OPTIONS(); }

    std::string name() const override { return "opencode"; }
    std::string binary_name() const override { return "opencode"; }
    std::optional<std::string> find_binary() const override;
    std::optional<auth::health::AuthSignal> check_auth() const override;
    std::optional<std::string> resolve_model(models::ModelTier tier) const override;
    // {} for ALL; else {"disabled_tools": the tools of every group left out}
    // ({} when that is none). ValueError for the empty group.
    provider::Options resolve_tool_restrictions(models::ToolGroup tools) const override;
    // Every tool of the table switched off.
    provider::Options _limit_probe_kwargs() const override;

    std::unique_ptr<provider::ProviderSession> start_session(const std::vector<models::MCPServer>& mcp_servers,
                                                             const provider::Options& kwargs = {}) override;
    std::optional<std::string> resume_key_from_trajectory(const models::Trajectory& trajectory) const override;
    // ValueError for an empty key or one starting with "-" (opencode would
    // read it as an option).
    std::unique_ptr<provider::ProviderSession> resume_session(
        const std::vector<models::MCPServer>& mcp_servers, const std::string& session_id,
        const std::string& resume_key, const std::optional<models::Trajectory>& trajectory = std::nullopt,
        const provider::Options& kwargs = {}) override;

    bool supports_interactive() const override { return true; }
    // opencode's own interface on the user's terminal (`opencode run
    // --interactive`), through the terminal bridge. Options: "model",
    // "reasoning", "dangerously_skip_permissions" (absent: true),
    // "disabled_tools", "cwd"; others are ignored. ValueError for a prompt
    // too long for the command line.
    models::InteractiveResult start_interactive(const std::string& initial_prompt,
                                                const std::vector<models::MCPServer>& mcp_servers,
                                                int64_t capture_bytes = 0,
                                                const provider::Options& kwargs = {}) override;

    // The command line of an interactive run.
    static std::vector<std::string> interactive_command(const std::string& initial_prompt,
                                                        const provider::Options& kwargs);
};

}  // namespace kro::providers::opencode
