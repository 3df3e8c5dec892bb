#pragma once
// Claude Code in print mode: every message runs `claude -p --output-format
// stream-json --verbose` once and builds the turn from its event stream as
// the lines arrive. The first message creates Claude Code's session under
// the session id, later ones continue it with --resume. The interactive
// provider derives from these classes and replaces only how a message is
// sent; the hooks it uses are the protected members below.

#include <sys/types.h>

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
#include "kro/providers/run_folder.hpp"
#include "kro/providers/session_record.hpp"

namespace kro::providers::claude_code {

// Starts one `claude` child. Every child of this provider is started through
// process_starter(), so a caller may wrap it once (before sessions run) to
// rewrite command lines; default_process_starter is the plain start.
using ProcessStarter =
    std::function<std::unique_ptr<child_process::Child>(const child_process::LaunchSpec& spec)>;
std::unique_ptr<child_process::Child> default_process_starter(const child_process::LaunchSpec& spec);
ProcessStarter& process_starter();

// The live-children registry: called with every started child right after
// its start and again once it has been stopped and reaped; the children
// still registered are stopped when the program exits.
void _register_process(pid_t pid);
void _unregister_process(pid_t pid);

// Minutes to wait when the text reports a usage limit, else none.
std::optional<int64_t> detect_usage_limit(std::string_view text);

// Variables of an enclosing Claude Code session, never handed to a child:
// `claude` refuses to run nested inside another.
const std::vector<std::string>& NESTED_SESSION_ENV();

// The longest message `claude -p` takes on standard input, in characters
// (10 MiB of ASCII; a character of several bytes counts once): it refuses a
// longer one after starting ("piped stdin input exceeds 10MB").
inline constexpr std::size_t MAX_PIPED_INPUT_CHARS = 10 * 1024 * 1024;

// The message shown when `claude` cannot be started.
inline constexpr std::string_view NOT_FOUND_MESSAGE =
    "claude CLI not found. Install it with: npm install -g @anthropic-ai/claude-code";

// Tool-call id -> position of its ToolUse in the turn's blocks.
using ToolIndex = std::unordered_map<std::string, std::size_t>;

// The content blocks of an "assistant" record, in order.
std::vector<models::ContentBlock> assistant_blocks(const common::ordered_json& record);
// Writes the tool results of a "user" record into their calls (found
// through `tool_blocks`) and hands each call to `on_result`.
void pair_tool_results(const common::ordered_json& record, std::vector<models::ContentBlock>& blocks,
                       const ToolIndex& tool_blocks, const std::function<void(const models::ToolUse&)>& on_result);
// The usage of a "message" object ({} when it has none).
models::UsageStats message_usage(const common::ordered_json& message);

// The reader of `claude -p --output-format stream-json`: the session the
// program names, the assistant's blocks and the tool results paired with
// their calls, each API message's usage once, and the closing result.
class ClaudeReader : public event_reader::EventReader {
public:
    // RuntimeError when the program reports an MCP server that failed to
    // start.
    void read(std::string_view line, event_reader::EventSink& sink) override;
    // The result's usage when the stream ended with one that has it, else
    // the messages' usage.
    models::UsageStats usage() const override;

    // The program's start was read: its session exists from now on.
    bool init_seen() const { return _init_seen; }
    // The session id and the model the program named, once it did.
    const std::optional<std::string>& session_id() const { return _session_id; }
    const std::optional<std::string>& model() const { return _model; }
    bool result_seen() const { return _result_seen; }
    bool result_is_error() const { return _result_is_error; }
    const std::string& result_text() const { return _result_text; }
    // The program's own notice of a failed request, when it gave one.
    const std::string& error_text() const { return _error_text; }
    // The price the program gave for the run, 0 without one.
    double reported_cost() const { return _reported_cost; }

private:
    ToolIndex _tool_blocks;
    bool _init_seen = false;
    std::optional<std::string> _session_id;
    std::optional<std::string> _model;
    bool _result_seen = false;
    bool _result_is_error = false;
    std::string _result_text;
    std::string _error_text;
    std::optional<models::UsageStats> _result_usage;
    double _reported_cost = 0.0;
};

class ClaudeCodeSession : public session_record::RecordedSession {
public:
    // TypeError-free by construction; ValueError for an unsafe server name.
    // A session id is made (a random UUID) when none is given.
    explicit ClaudeCodeSession(std::vector<models::MCPServer> mcp_servers,
                               std::optional<std::string> model = std::nullopt,
                               std::optional<std::string> system_prompt = std::nullopt,
                               std::optional<std::string> session_id = std::nullopt,
                               std::optional<std::vector<std::string>> disallowed_tools = std::nullopt,
                               std::optional<std::string> reasoning = std::nullopt,
                               std::optional<std::string> cwd = std::nullopt,
                               std::optional<std::vector<std::string>> allowed_tools = std::nullopt,
                               std::optional<std::vector<std::string>> tools = std::nullopt);
    // Removes the MCP configuration and system prompt files; a child never
    // outlives a send.
    ~ClaudeCodeSession() override;

    // One `claude` run. RuntimeError with the program's own message when it
    // cannot start, ends non-zero, ends without a result, reports an error
    // result, or one of its MCP servers failed to start. A run stopped by
    // the account's usage limit returns a turn holding the program's notice
    // instead (detect_usage_limit reads it).
    models::Turn send(const std::string& message) override;
    // Removes the session's files, then ends the record.
    models::Trajectory end() override;

    // Claude Code's session id, once a run has created the session.
    std::optional<std::string> resume_key() const override;

    // The argument vector of one run. The message itself is not in it: a
    // run reads it from standard input, so its length has no limit.
    virtual std::vector<std::string> _build_command(const std::string& message);
    // The child's environment: ours without NESTED_SESSION_ENV.
    virtual std::vector<std::string> _child_env() const;

    // --- hooks shared with the interactive provider --------------------------

    // The session's MCP configuration file, written once (mode 0600 in a
    // private folder); none without MCP servers.
    virtual std::optional<std::string> _ensure_mcp_config();
    // The system prompt as a file beside it, written once; none without one.
    std::optional<std::string> _ensure_system_prompt_file();
    // The content blocks of an "assistant" record, in order.
    virtual std::vector<models::ContentBlock> _parse_assistant_blocks(const common::ordered_json& record) const;
    // Appends `parsed` to `blocks`, indexes the tool calls, shows and logs them.
    virtual void _emit_blocks(const std::vector<models::ContentBlock>& parsed,
                              std::vector<models::ContentBlock>& blocks, ToolIndex& tool_blocks,
                              display::Display* display);
    // Writes the tool results of a "user" record into their calls and shows them.
    virtual void _pair_tool_results(const common::ordered_json& record, std::vector<models::ContentBlock>& blocks,
                                    ToolIndex& tool_blocks, display::Display* display);
    // The usage of a "message" object ({} when it has none).
    static models::UsageStats _usage_from_message(const common::ordered_json& message);

    std::string _agent_name() const override { return "claude_code"; }

    // Sessions of the interactive heir set these through the constructor;
    // the provider's resume sets _has_sent.
    void _mark_sent() { _has_sent = true; }

protected:
    std::string_view _resume_key_name() const override { return "claude_session_id"; }

    std::optional<std::vector<std::string>> _disallowed_tools;
    std::optional<std::vector<std::string>> _allowed_tools;
    // The built-in tools the program offers at all ("--tools"); none: its
    // default set.
    std::optional<std::vector<std::string>> _tools;

private:
    void _remove_mcp_config();
    const std::string& _ensure_private_dir();
    std::unique_ptr<run_folder::RunFolder> _private_dir;
    std::optional<std::string> _mcp_config_path;
    std::optional<std::string> _system_prompt_path;
};

class ClaudeCodeProvider : public provider::Provider {
public:
    // "tools" (the built-in tools offered at all), "disallowed_tools" and
    // "allowed_tools": lists of tool names.
    static const std::set<std::string>& EXTRA_SESSION_OPTIONS();
    const std::set<std::string>& extra_session_options() const override { return EXTRA_SESSION_OPTIONS(); }

    std::string name() const override { return "claude_code"; }
    std::string binary_name() const override { return "claude"; }
    // The configured model of the tier (kro configuration, then defaults).
    std::optional<std::string> resolve_model(models::ModelTier tier) const override;
    // {} for ALL; else {"tools": the built-in tools of the groups given}:
    // the program offers nothing else, so a tool a later `claude` adds is
    // never offered unasked. ValueError for the empty group.
    provider::Options resolve_tool_restrictions(models::ToolGroup tools) const override;
    // Every built-in tool off: the probe only answers.
    provider::Options _limit_probe_kwargs() const override;
    std::optional<auth::health::AuthSignal> check_auth() const override;

    std::unique_ptr<provider::ProviderSession> start_session(const std::vector<models::MCPServer>& mcp_servers,
                                                             const provider::Options& kwargs = {}) override;
    std::optional<std::string> resume_key_from_trajectory(const models::Trajectory& trajectory) const override;
    // A session on Claude Code's session `resume_key`: model from the option,
    // else the trajectory's; system prompt and reasoning from the trajectory.
    std::unique_ptr<provider::ProviderSession> resume_session(
        const std::vector<models::MCPServer>& mcp_servers, const std::string& session_id,
        const std::string& resume_key, const std::optional<models::Trajectory>& trajectory = std::nullopt,
        const provider::Options& kwargs = {}) override;
};

// The built-in tools of `claude` by tool group, in group order.
const std::vector<std::pair<models::ToolGroup, std::vector<std::string>>>& TOOLS_BY_GROUP();

}  // namespace kro::providers::claude_code
