#pragma once
// Claude Code through its interactive full-screen program: every message
// runs `claude` once on a new pseudo-terminal with the message as its
// initial prompt, and the turn is read from the transcript Claude Code keeps
// under ~/.claude/projects, not from the screen. The screen is only watched
// for what can never lead to an answer (a login request, the usage limit,
// the folder-trust question). The program stays up after answering, so the
// run stops it once the transcript shows the turn complete.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kro/providers/claude_code.hpp"

namespace kro::providers::tuitail {

// Stop reasons of an assistant record that do not end the turn.
const std::set<std::string>& NON_TERMINAL_STOP_REASONS();
// Variables that would replace the subscription login of the local
// `claude`; removed from the child's environment unless told otherwise.
const std::vector<std::string>& SUBSCRIPTION_ENV_OVERRIDES();
inline constexpr double DEFAULT_TIMEOUT_SEC = 3600.0;
// How long the screen may stay unchanged while the transcript does not grow
// before the run gives up: the program redraws its spinner while it waits
// for the model or a tool, so a still screen is one waiting for an answer
// nobody will give.
inline constexpr double DEFAULT_STALL_TIMEOUT_SEC = 30.0;
// Least time between two looks at the transcript and the screen.
inline constexpr double JSONL_POLL_SEC = 0.4;
// The longest single argument the system passes to a program (the limit
// counts the terminating NUL).
inline constexpr std::size_t MAX_ARGUMENT_BYTES = 128 * 1024;

// Labels of the screens that block a turn.
inline constexpr std::string_view AUTH_BLOCKED = "auth_blocked";
inline constexpr std::string_view RATE_LIMIT = "rate_limit";
inline constexpr std::string_view WORKSPACE_TRUST_BLOCKED = "workspace_trust_blocked";
// The one-time confirmations of a profile that never answered them: the
// bypass-permissions mode and an API key found in the environment.
inline constexpr std::string_view BYPASS_PERMISSIONS_BLOCKED = "bypass_permissions_blocked";
inline constexpr std::string_view API_KEY_BLOCKED = "api_key_blocked";

// "●", which the program draws before each answer and tool call of the
// model; its own notices (a refused login, the usage limit) start with
// other glyphs ("⎿", "∷") and reach the transcript as records of their own.
inline constexpr std::string_view ANSWER_MARKER = "\xE2\x97\x8F";

// Terminal output as plain text: operating-system commands and control
// sequences removed (a cursor movement becomes one blank, since the program
// draws blanks that way), carriage returns removed, no-break spaces made
// blanks. Invalid UTF-8 becomes U+FFFD.
std::string _clean_terminal(std::string_view text);

// The blocking screen the terminal text shows: AUTH_BLOCKED, RATE_LIMIT,
// WORKSPACE_TRUST_BLOCKED, BYPASS_PERMISSIONS_BLOCKED, API_KEY_BLOCKED or
// none, the first of them that shows. The program draws the message too, so
// a phrase that `message` itself contains (in compact form) is not looked
// for. A run asks this only of what the program draws before the
// conversation starts (its dialogs), never of the conversation itself,
// where the model's own words would be taken for a screen. The answer
// marker the program draws before the model's words (ANSWER_MARKER) starts
// the conversation too: nothing from it on is read, since a streamed answer
// shows before the transcript records it, and no blocking screen draws it.
// Only a marker drawn after the message counts: one that the message holds
// itself is drawn with it ("> ● list the items") and is no answer, so when
// the message holds one, markers count once the program has drawn the whole
// message (its characters in order, blanks and line breaks aside).
std::optional<std::string> _classify_interactive_block(std::string_view transcript, std::string_view message = {});

namespace detail {

// The cleaning of _clean_terminal over output that arrives in chunks: a
// sequence or character cut by a chunk boundary waits for the rest.
class TerminalCleaner {
public:
    // The plain text of everything fed so far that is complete.
    std::string feed(std::string_view raw);
    // The plain text of what is still held back (an unfinished sequence).
    std::string finish();

private:
    std::string utf8_hold_;  // the start of a multi-byte character
    std::string text_hold_;  // the start of an escape sequence
};

// _classify_interactive_block over output that arrives in chunks: each
// chunk is cleaned and searched once, with a short overlap for phrases cut
// by a boundary, so a poll costs what was drawn since the last one.
class ScreenWatch {
public:
    explicit ScreenWatch(std::string_view message = {});
    void feed(std::string_view raw);
    // Also takes in an unfinished sequence held back (end of output).
    void finish();
    std::optional<std::string> label() const;

private:
    void take(const std::string& clean);

    // Where the answer marker starts in `clean`, if it does; follows the
    // drawing of the message on the way.
    std::size_t answer_marker(std::string_view clean);

    TerminalCleaner cleaner_;
    std::vector<bool> skip_;
    std::vector<bool> seen_;
    std::string lower_tail_;
    std::string compact_tail_;
    bool answered_ = false;  // the answer marker was drawn
    // The message's characters but blanks, when it holds the answer marker,
    // searched for in the screen's characters but blanks (Knuth-Morris-Pratt:
    // `drawn_border_[i]` is the longest border of its first i + 1 bytes).
    std::string drawn_;
    std::vector<std::size_t> drawn_border_;
    std::size_t drawn_matched_ = 0;
    bool message_drawn_ = true;  // markers count from here on
};

// One send's reading of the transcript.
struct TranscriptCursor {
    std::optional<std::string> path;
    int64_t pos = 0;
    models::UsageStats usage;
    // The counts taken so far per message id: the program writes one record
    // per content block, each with the whole message's usage.
    std::unordered_map<std::string, models::UsageStats> counted;
    // Records processed (lines that held a JSON object).
    int64_t records = 0;
    // The blocking screen a notice of the program's own named (see DrainResult).
    std::optional<std::string> notice;
};

}  // namespace detail

// What one drain of the transcript read.
struct DrainResult {
    int64_t pos = 0;
    models::UsageStats usage;  // counts added by this drain
    bool terminal = false;     // a record ended the turn
    int64_t records = 0;
    // AUTH_BLOCKED or RATE_LIMIT when the program wrote a notice of its own
    // (an assistant record of the model "<synthetic>", such as an API error)
    // that names a login or the usage limit; the model's words never count.
    std::optional<std::string> notice;
};

// What one run of the program left.
struct RunResult {
    std::string raw;  // everything drawn, invalid UTF-8 replaced
    models::UsageStats usage;
    int64_t duration_ms = 0;
    bool complete = false;                 // the transcript ended the turn
    std::optional<std::string> block;      // the blocking screen that ended the run
    std::optional<int> exit_code;          // set when the program ended by itself
    bool timed_out = false;
    // The screen stayed unchanged and the transcript did not grow for the
    // stall limit.
    bool stalled = false;
    bool transcript_found = false;
    int64_t records = 0;
};

class TuitailSession : public claude_code::ClaudeCodeSession {
public:
    static constexpr std::string_view _AGENT_NAME = "tuitail";

    // ValueError for a session id that is not a canonical UUID (the program
    // takes nothing else).
    explicit TuitailSession(std::vector<models::MCPServer> mcp_servers,
                            std::optional<std::string> model = std::nullopt,
                            std::optional<std::string> system_prompt = std::nullopt,
                            std::optional<std::string> session_id = std::nullopt,
                            std::optional<std::vector<std::string>> disallowed_tools = std::nullopt,
                            std::optional<std::string> reasoning = std::nullopt,
                            std::optional<std::string> cwd = std::nullopt, double timeout_sec = DEFAULT_TIMEOUT_SEC,
                            bool strip_provider_env = true, double stall_timeout_sec = DEFAULT_STALL_TIMEOUT_SEC);

    // One run of `claude`. RuntimeError when the program cannot start, asks
    // for a login, for the folder to be trusted, to accept the
    // bypass-permissions mode or to use an API key (saying what to do), or
    // ends non-zero before writing anything to the transcript. TimeoutError,
    // naming the screen's last lines, when the time limit passes or the
    // screen and the transcript stay still for the stall limit. The
    // usage-limit screen and an early zero exit return what was read, with
    // a warning.
    models::Turn send(const std::string& message) override;
    // The minutes named by the turn's reply (unless the model wrote that
    // reply in the last send: its words about a limit are no limit), else by
    // the screen of the last send when that send ended on the usage-limit
    // screen.
    std::optional<int64_t> detect_usage_limit(const models::Turn& turn) override;

    std::vector<std::string> _build_command(const std::string& message) override;
    std::vector<std::string> _child_env() const override;
    std::string _agent_name() const override { return std::string(_AGENT_NAME); }

    // The transcript of this session (the newest of several), or none.
    std::optional<std::string> _jsonl_path() const;
    // Its size in bytes; 0 without one.
    int64_t _jsonl_size() const;
    // Takes in the complete lines past `pos`: blocks shown and added, tool
    // results paired, usage counted once per message id of `counted`.
    DrainResult _drain_jsonl(const std::string& path, int64_t pos, std::vector<models::ContentBlock>& blocks,
                             claude_code::ToolIndex& tool_blocks, display::Display* display,
                             std::unordered_map<std::string, models::UsageStats>& counted);
    // Runs `cmd` on a pseudo-terminal until the turn is complete, a blocking
    // screen shows, the program exits or the time limit passes; always stops
    // and reaps the program.
    RunResult _drive_tui(const std::vector<std::string>& cmd, int64_t start_pos,
                         std::vector<models::ContentBlock>& blocks, claude_code::ToolIndex& tool_blocks,
                         display::Display* display, std::string_view message = {});
    // The counts of a "message" object; a count that is not a whole number is 0.
    static models::UsageStats _usage_from_message(const common::ordered_json& message);

    double timeout_sec() const { return _timeout_sec; }
    double stall_timeout_sec() const { return _stall_timeout_sec; }
    bool strip_provider_env() const { return _strip_provider_env; }
    bool has_sent() const { return _has_sent; }
    const std::optional<std::vector<std::string>>& disallowed_tools() const { return _disallowed_tools; }
    const std::optional<std::string>& model() const { return _model; }
    const std::optional<std::string>& system_prompt() const { return _system_prompt; }
    const std::optional<std::string>& reasoning() const { return _reasoning; }
    const std::optional<std::string>& cwd() const { return _cwd; }

private:
    bool _drain(detail::TranscriptCursor& cursor, std::vector<models::ContentBlock>& blocks,
                claude_code::ToolIndex& tool_blocks, display::Display* display);

    double _timeout_sec;
    bool _strip_provider_env;
    double _stall_timeout_sec;
    // The blocking screen that ended the last send, if any.
    std::optional<std::string> _last_block;
    // The texts of the program's own notices read during the current send.
    std::string _notice_text;
    // The reply of the last send when the model wrote it.
    std::optional<std::string> _model_result;
};

class TuitailProvider : public claude_code::ClaudeCodeProvider {
public:
    // The print-mode options but "tools", and "timeout_sec",
    // "strip_provider_env", "stall_timeout_sec".
    static const std::set<std::string>& EXTRA_SESSION_OPTIONS();
    const std::set<std::string>& extra_session_options() const override { return EXTRA_SESSION_OPTIONS(); }
    std::string name() const override { return "tuitail"; }
    // {} for ALL; else {"disallowed_tools": the tools of the groups left
    // out}: the full-screen command line carries a deny list only.
    provider::Options resolve_tool_restrictions(models::ToolGroup tools) const override;

    std::unique_ptr<provider::ProviderSession> start_session(const std::vector<models::MCPServer>& mcp_servers,
                                                             const provider::Options& kwargs = {}) override;
    // Continues Claude Code's session `resume_key`: model from the option,
    // else the trajectory's; system prompt and reasoning from the trajectory.
    std::unique_ptr<provider::ProviderSession> resume_session(
        const std::vector<models::MCPServer>& mcp_servers, const std::string& session_id,
        const std::string& resume_key, const std::optional<models::Trajectory>& trajectory = std::nullopt,
        const provider::Options& kwargs = {}) override;
};

}  // namespace kro::providers::tuitail
