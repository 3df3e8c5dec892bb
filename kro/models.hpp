#pragma once
// The records of one agent run: what providers build, the display shows,
// pricing reads and trajectory files store. Every record has a JSON form
// (`to_dict`) and is rebuilt from it by `from_dict`, which accepts every
// member as optional and refuses a member of the wrong kind with TypeError
// naming it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/ordered_map.hpp"

namespace kro::models {

using common::ordered_json;

// Token counts and cost of one turn or of a whole run. Running totals start
// from the empty record and grow with +.
struct UsageStats {
    int64_t input_tokens = 0;
    int64_t output_tokens = 0;
    int64_t cache_read_tokens = 0;
    int64_t cache_write_tokens = 0;
    double cost_usd = 0.0;
    // "agent/model" when tokens were counted for a pair that has no rate:
    // the cost is then unknown, not 0. A sum keeps the first such pair.
    std::string unpriced;

    UsageStats operator+(const UsageStats& other) const;
    UsageStats& operator+=(const UsageStats& other);
    bool operator==(const UsageStats& other) const = default;

    // {"input_tokens", "output_tokens", "cache_read_tokens",
    //  "cache_write_tokens", "cost_usd"}, then "unpriced" only when it is
    // set: a priced usage keeps the form files have always had, and its
    // cost stays a number for readers that know nothing of the mark. Flat,
    // so a reader can find its end at the first "}" outside a text.
    ordered_json to_dict() const;
    static UsageStats from_dict(const ordered_json& data);
};

struct TextBlock {
    std::string text;
    bool operator==(const TextBlock&) const = default;
};

struct ThinkingBlock {
    std::string text;
    bool operator==(const ThinkingBlock&) const = default;
};

// A tool call; `output` and `is_error` are filled when its result arrives.
struct ToolUse {
    std::string id;
    std::string name;
    ordered_json arguments = ordered_json::object();
    std::string output;
    bool is_error = false;
    bool operator==(const ToolUse&) const = default;
};

using ContentBlock = std::variant<TextBlock, ThinkingBlock, ToolUse>;

// {"type": "text"|"thinking"|"tool_use", ...the block's fields}.
ordered_json block_to_dict(const ContentBlock& block);
ContentBlock block_from_dict(const ordered_json& data);

struct Turn {
    std::string input;
    std::vector<ContentBlock> output;
    UsageStats usage;
    int64_t duration_ms = 0;

    // The reply text of the turn: the text of its last text block, or "".
    std::string result() const;
    bool operator==(const Turn&) const = default;

    // {"input", "output", "usage", "duration_ms"}.
    ordered_json to_dict() const;
    static Turn from_dict(const ordered_json& data);
};

// Sets of tool groups, combined with | and &; the empty set is false.
struct ToolGroup {
    uint32_t bits = 0;

    static const ToolGroup READER;
    static const ToolGroup WRITER;
    static const ToolGroup EXEC;
    static const ToolGroup WEB;
    static const ToolGroup PARALLEL;
    static const ToolGroup INTERACTION;
    static const ToolGroup ALL;  // every group above

    constexpr ToolGroup operator|(ToolGroup o) const { return ToolGroup{bits | o.bits}; }
    constexpr ToolGroup operator&(ToolGroup o) const { return ToolGroup{bits & o.bits}; }
    constexpr ToolGroup& operator|=(ToolGroup o) { bits |= o.bits; return *this; }
    constexpr bool operator==(const ToolGroup&) const = default;
    constexpr explicit operator bool() const { return bits != 0; }
    constexpr bool empty() const { return bits == 0; }

    // Member names joined by "|" ("READER|WRITER"), "ALL" for every group,
    // "" for the empty set.
    std::string names() const;
};

inline constexpr ToolGroup ToolGroup::READER{1u << 0};
inline constexpr ToolGroup ToolGroup::WRITER{1u << 1};
inline constexpr ToolGroup ToolGroup::EXEC{1u << 2};
inline constexpr ToolGroup ToolGroup::WEB{1u << 3};
inline constexpr ToolGroup ToolGroup::PARALLEL{1u << 4};
inline constexpr ToolGroup ToolGroup::INTERACTION{1u << 5};
inline constexpr ToolGroup ToolGroup::ALL{(1u << 6) - 1};

// Abstract model tiers that a provider may translate into a model id.
enum class ModelTier { STRONGEST, BALANCED, FASTEST };

// The member's name: "STRONGEST", "BALANCED", "FASTEST".
std::string_view tier_name(ModelTier tier);
// The member of that exact name; ValueError for any other text.
ModelTier parse_tier(std::string_view name);
// Every member, strongest first.
const std::vector<ModelTier>& all_tiers();

// A tool server handed to an agent: remote when `url` is not empty, else a
// local command with its arguments and environment.
struct MCPServer {
    std::string name;
    std::string url;
    std::string command;
    std::vector<std::string> args;
    common::OrderedMap<std::string, std::string> env;
    // What a client sends with every request to a remote server (its bearer
    // token): a secret handed only to the agent program, never stored with
    // a trajectory nor shown.
    common::OrderedMap<std::string, std::string> headers = {};

    bool is_remote() const { return !url.empty(); }
    bool operator==(const MCPServer&) const = default;

    // {"name", "url", "command", "args", "env"}: never the headers.
    ordered_json to_dict() const;
    static MCPServer from_dict(const ordered_json& data);
};

// What an interactive run leaves: its exit code (negative: the signal that
// ended it) and the captured terminal output.
struct InteractiveResult {
    int exit_code = 0;
    std::string output;
    bool operator==(const InteractiveResult&) const = default;
};

struct Trajectory {
    std::string agent;
    std::string model;
    std::string session_id;
    std::string created_at;    // ISO 8601, may be empty
    std::string completed_at;  // ISO 8601, empty while the run goes on
    bool usage_limited = false;
    std::optional<std::string> system_prompt;
    std::optional<std::string> reasoning;
    std::vector<MCPServer> mcp_servers;
    std::vector<Turn> turns;
    UsageStats usage;
    // A total that a stored file recorded apart from `usage` (for instance
    // with the usage of sub-agents); none when the file had none.
    std::optional<UsageStats> recorded_total_usage;
    int64_t duration_ms = 0;
    common::OrderedMap<std::string, std::string> metadata;

    // The usage of the whole run: the recorded total when there is one,
    // else `usage`.
    UsageStats total_usage() const;
    // The final text of the run: the last turn's result, none when the run
    // has no turn or that result is empty.
    std::optional<std::string> result() const;
    int64_t num_turns() const { return static_cast<int64_t>(turns.size()); }
    // Tool calls over every turn.
    int64_t total_tool_calls() const;

    bool operator==(const Trajectory&) const = default;

    // The stored layout: the short header members first ("agent", "model",
    // "session_id", "created_at", "completed_at", "usage_limited"), then
    // "reasoning", "system_prompt", "mcp_servers", "metadata", then "turns",
    // then "usage" and "total_usage", then "duration_ms".
    ordered_json to_dict() const;
    static Trajectory from_dict(const ordered_json& data);
};

// The text of a trajectory file: to_dict() with an indent of 2, non-ASCII
// characters kept, ending in a line feed.
std::string trajectory_file_text(const Trajectory& trajectory);
// Stores a trajectory file atomically at the place its user named, taken
// only as common::files::write_named_file takes one. Missing folders the
// user typed (made by the check before the run, and removed during it)
// are made again wherever that write may make them. The run is paid for:
// when that write fails, the trajectory is kept in a file of the runner's
// own (~/.kro/unsaved/) and common::kept_file::NotWrittenError says where.
void write_trajectory_file(const std::string& path, const Trajectory& trajectory);
// Reads a trajectory file: FileNotFoundError and the like for a file that
// cannot be read, ValueError for text that is not JSON, and from_dict's
// errors for a value that does not fit.
Trajectory read_trajectory_file(const std::string& path);

}  // namespace kro::models
