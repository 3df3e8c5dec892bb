#pragma once
// Codex: every message runs `codex exec --json` once (the first starts a
// thread, later ones continue it with `exec resume`) and builds the turn
// from the JSON event stream as the lines arrive. MCP servers travel on the
// command line as "-c" settings.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "kro/display.hpp"
#include "kro/logger.hpp"
#include "kro/models.hpp"
#include "kro/provider.hpp"
#include "kro/providers/child_process.hpp"
#include "kro/providers/event_reader.hpp"
#include "kro/providers/session_record.hpp"

namespace kro::providers::codex {

// The longest message `codex exec` accepts, in characters (code points):
// it refuses a longer one after starting ("input_too_large").
inline constexpr std::size_t MAX_INPUT_CHARS = 1048576;

class CodexSession;

// Builds the "-c" arguments that give a session its MCP servers. One
// replaceable function: a caller may wrap it once (before sessions run), for
// instance to add a setting per server.
using McpConfigArgs = std::function<std::vector<std::string>(const CodexSession& session)>;
std::vector<std::string> default_mcp_config_args(const CodexSession& session);
McpConfigArgs& mcp_config_args();

// A header of a remote MCP server, carried to `codex` in a variable of the
// child's environment: the servers' tokens never reach its command line.
struct HeaderVariable {
    std::string server;
    std::string header;
    std::string variable;  // KRO_MCP_TOKEN_<n> for a bearer token, else KRO_MCP_HEADER_<n>_<m>
    std::string value;     // a bearer token without its "Bearer " prefix
    bool bearer = false;
};
// The header variables of the servers, in order (n: the server's place).
std::vector<HeaderVariable> mcp_header_variables(const std::vector<models::MCPServer>& servers);

// A text as a TOML basic string ("..." with escapes).
std::string toml_string(std::string_view text);

// Minutes to wait when the text reports a usage limit, else none.
std::optional<int64_t> detect_usage_limit(std::string_view text);

inline constexpr std::string_view NOT_FOUND_MESSAGE = "codex CLI not found. Install it with: npm install -g @openai/codex";

// The reader of `codex exec --json`: messages, reasoning and tool calls as
// their items complete (a tool call shows when it starts), the usage of each
// finished turn, the thread id, and how the turn ended.
class CodexReader : public event_reader::EventReader {
public:
    // RuntimeError when the program reports an MCP server that could not
    // start.
    void read(std::string_view line, event_reader::EventSink& sink) override;

    // The thread the run started or continued, once the stream named it.
    const std::optional<std::string>& thread_id() const { return _thread_id; }
    bool turn_completed() const { return _turn_completed; }
    bool turn_failed() const { return _turn_failed; }
    // The failed turn's message, and the latest error event's.
    const std::string& failure_text() const { return _failure_text; }
    const std::string& last_error() const { return _last_error; }

private:
    void read_item(const std::string& type, const common::ordered_json& item, event_reader::EventSink& sink);
    void read_error(std::string message);

    std::optional<std::string> _thread_id;
    std::unordered_map<std::string, std::size_t> _tool_blocks;  // item id -> index in blocks
    bool _turn_completed = false;
    bool _turn_failed = false;
    std::string _failure_text;
    std::string _last_error;
};

class CodexSession : public session_record::RecordedSession {
public:
    // ValueError for an unsafe server name.
    explicit CodexSession(std::vector<models::MCPServer> mcp_servers, std::optional<std::string> model = std::nullopt,
                          std::optional<std::string> system_prompt = std::nullopt,
                          std::optional<std::string> session_id = std::nullopt,
                          std::optional<std::string> reasoning = std::nullopt,
                          std::optional<std::string> cwd = std::nullopt,
                          std::optional<std::string> sandbox = std::nullopt,
                          std::vector<std::string> disabled_features = {},
                          std::optional<std::string> web_search = std::nullopt);

    // One `codex exec` run. RuntimeError with the program's own message when
    // it cannot start, ends non-zero, ends without a finished turn, reports a
    // failed turn, or could not start one of its MCP servers; ValueError
    // before it starts for a message over MAX_INPUT_CHARS or a system prompt
    // too long (_build_command). A run stopped
    // by the usage limit returns a turn holding the program's notice.
    models::Turn send(const std::string& message) override;

    // Codex's thread id, once the first run has started the thread.
    std::optional<std::string> resume_key() const override { return _thread_id; }
    std::string _agent_name() const override { return "codex"; }

    // The extra arguments for the MCP servers: mcp_config_args() applied to
    // this session.
    std::vector<std::string> _mcp_config_args() const;
    // The argument vector of one run; the message is read from standard
    // input ("-"). ValueError, naming both sizes, for a system prompt longer
    // than one argument may be.
    std::vector<std::string> _build_command(const std::string& message) const;

    const std::vector<models::MCPServer>& _mcp_servers_list() const { return _mcp_servers; }
    // Continues the thread `thread_id` from the next send on.
    void _resume_thread(const std::string& thread_id);

protected:
    std::string_view _resume_key_name() const override { return "codex_thread_id"; }

private:
    // The model the program used, read from its session file when the
    // session named none (pricing needs it).
    std::optional<std::string> _model_from_session_file() const;

    std::optional<std::string> _sandbox;
    // Features switched off for the run ("--disable NAME"), and the
    // web_search setting ("-c web_search=...") when one is given.
    std::vector<std::string> _disabled_features;
    std::optional<std::string> _web_search;
    std::optional<std::string> _thread_id;
};

class CodexProvider : public provider::Provider {
public:
    // "sandbox": read-only, workspace-write or danger-full-access;
    // "disabled_features": feature names; "web_search": its setting.
    static const std::set<std::string>& EXTRA_SESSION_OPTIONS();
    const std::set<std::string>& extra_session_options() const override { return EXTRA_SESSION_OPTIONS(); }

    std::string name() const override { return "codex"; }
    std::optional<std::string> resolve_model(models::ModelTier tier) const override;
    // {} for ALL; a read-only sandbox unless WRITER is in the group, and a
    // workspace-write sandbox when it is; the features of the groups left
    // out (and those of no group) disabled, web search off without WEB.
    // ValueError for the empty group.
    provider::Options resolve_tool_restrictions(models::ToolGroup tools) const override;
    provider::Options _limit_probe_kwargs() const override;
    std::optional<auth::health::AuthSignal> check_auth() const override;

    std::unique_ptr<provider::ProviderSession> start_session(const std::vector<models::MCPServer>& mcp_servers,
                                                             const provider::Options& kwargs = {}) override;
    std::optional<std::string> resume_key_from_trajectory(const models::Trajectory& trajectory) const override;
    std::unique_ptr<provider::ProviderSession> resume_session(
        const std::vector<models::MCPServer>& mcp_servers, const std::string& session_id,
        const std::string& resume_key, const std::optional<models::Trajectory>& trajectory = std::nullopt,
        const provider::Options& kwargs = {}) override;
};

// The features of `codex` that offer the built-in tools of a group.
const std::vector<std::pair<models::ToolGroup, std::vector<std::string>>>& FEATURES_BY_GROUP();
// Features whose tools belong to no group: off unless every group is asked.
const std::vector<std::string>& ALWAYS_OFF_FEATURES();

}  // namespace kro::providers::codex
