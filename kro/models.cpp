/*
 * Converts the run records between their structs and ordered_json. The helpers each read one
 * member. `member` treats absent and null alike, so a missing field keeps its default, while a
 * present value of the wrong JSON kind raises TypeError naming record and key through wrong_kind.
 * Each from_dict starts from a default record, fills it through these helpers and calls the
 * from_dict of nested records. to_dict writes either explicitly or through COMMON_JSON_RECORD. The
 * file functions at the end join these with pretty JSON text and the kept-file writer.
 */
#include "kro/models.hpp"

#include <cmath>
#include <limits>

#include "common/errors.hpp"
#include "common/json_record.hpp"
#include "common/files.hpp"
#include "common/kept_file.hpp"
#include "common/saturating.hpp"

namespace kro::models {

namespace {

// The signed and unsigned integer kinds reach the default branch.
const char* kind_name(const ordered_json& v) {
    switch (v.type()) {
        case ordered_json::value_t::null: return "null";
        case ordered_json::value_t::object: return "an object";
        case ordered_json::value_t::array: return "an array";
        case ordered_json::value_t::string: return "a string";
        case ordered_json::value_t::boolean: return "a boolean";
        case ordered_json::value_t::number_float: return "a float";
        case ordered_json::value_t::binary: return "binary data";
        default: return "an integer";
    }
}

// Builds messages such as "Turn.duration_ms must be an integer, not a string".
[[noreturn]] void wrong_kind(std::string_view record, std::string_view key, const char* wanted,
                             const ordered_json& got) {
    throw common::TypeError(std::string(record) + "." + std::string(key) + " must be " + wanted + ", not " +
                            kind_name(got));
}

// Every from_dict calls this first, so a non-object fails before any member is read, e.g. "Turn
// must be built from an object, not an array".
const ordered_json& require_object(std::string_view record, const ordered_json& data) {
    if (!data.is_object())
        throw common::TypeError(std::string(record) + " must be built from an object, not " + kind_name(data));
    return data;
}

// The member `key`, or nullptr when it is absent or null: every member is
// optional, and null stands for "not recorded".
const ordered_json* member(const ordered_json& data, std::string_view key) {
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) return nullptr;
    return &*it;
}

void read_text(std::string_view record, const ordered_json& data, std::string_view key, std::string& out) {
    if (const ordered_json* v = member(data, key)) {
        if (!v->is_string()) wrong_kind(record, key, "a string", *v);
        out = v->get<std::string>();
    }
}

// The optional is set only when the member is present, so absent or null leaves it none.
void read_text(std::string_view record, const ordered_json& data, std::string_view key,
               std::optional<std::string>& out) {
    if (const ordered_json* v = member(data, key)) {
        if (!v->is_string()) wrong_kind(record, key, "a string", *v);
        out = v->get<std::string>();
    }
}

void read_int(std::string_view record, const ordered_json& data, std::string_view key, int64_t& out) {
    const ordered_json* v = member(data, key);
    if (!v) return;
    // Signed integers are taken as they are.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
        out = v->get<int64_t>();
        return;
    }
    // Unsigned values above INT64_MAX are refused as out of range rather than wrapped into
    // negatives.
    if (v->is_number_unsigned()) {
        uint64_t u = v->get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            throw common::ValueError(std::string(record) + "." + std::string(key) + " is out of range");
        out = static_cast<int64_t>(u);
        return;
    }
    if (v->is_number_float()) {
        // Other writers store counts as 12.0; a fraction is no count.
        double d = v->get<double>();
        // The 9.2e18 bound stays below 2^63 (about 9.223e18), so the cast cannot overflow. 12.0
        // becomes 12, while 12.5, NaN or 1e19 raise ValueError.
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
            out = static_cast<int64_t>(d);
            return;
        }
        throw common::ValueError(std::string(record) + "." + std::string(key) + " must be a whole number");
    }
    // Strings, booleans, arrays and objects end here with TypeError.
    wrong_kind(record, key, "an integer", *v);
}

void read_bool(std::string_view record, const ordered_json& data, std::string_view key, bool& out) {
    if (const ordered_json* v = member(data, key)) {
        if (!v->is_boolean()) wrong_kind(record, key, "a boolean", *v);
        out = v->get<bool>();
    }
}

// The caller iterates the returned array; nullptr for an absent or null member makes it skip the
// loop.
const ordered_json* read_array(std::string_view record, const ordered_json& data, std::string_view key) {
    const ordered_json* v = member(data, key);
    if (v && !v->is_array()) wrong_kind(record, key, "an array", *v);
    return v;
}

// Every value must be a string; a wrong one is named by the member with its quoted key appended.
// insert_or_assign replaces any entry `out` already holds under the same key.
void read_text_map(std::string_view record, const ordered_json& data, std::string_view key,
                   common::OrderedMap<std::string, std::string>& out) {
    const ordered_json* v = member(data, key);
    if (!v) return;
    if (!v->is_object()) wrong_kind(record, key, "an object", *v);
    for (auto it = v->begin(); it != v->end(); ++it) {
        if (!it->is_string())
            wrong_kind(record, std::string(key) + "[" + common::quote(it.key()) + "]", "a string", *it);
        out.insert_or_assign(it.key(), it->get<std::string>());
    }
}

// An empty map still becomes {}, so "metadata" is written as an object, never null.
ordered_json text_map(const common::OrderedMap<std::string, std::string>& map) {
    ordered_json out = ordered_json::object();
    for (const auto& [k, v] : map) out[k] = v;
    return out;
}

ordered_json optional_text(const std::optional<std::string>& v) {
    // An absent optional is written as null, which `member` reads back as absent, so the round
    // trip keeps none.
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

// --- UsageStats -------------------------------------------------------------

UsageStats UsageStats::operator+(const UsageStats& other) const {
    UsageStats sum = *this;
    sum += other;
    return sum;
}

UsageStats& UsageStats::operator+=(const UsageStats& other) {
    // Counts come from other programs: a sum past 64 bits stays at the end.
    input_tokens = common::saturating_add(input_tokens, other.input_tokens);
    output_tokens = common::saturating_add(output_tokens, other.output_tokens);
    cache_read_tokens = common::saturating_add(cache_read_tokens, other.cache_read_tokens);
    cache_write_tokens = common::saturating_add(cache_write_tokens, other.cache_write_tokens);
    // Cost is a plain double sum with no saturation.
    cost_usd += other.cost_usd;
    // Order matters: a + b keeps a's unpriced mark when set and takes b's only when a has none.
    if (unpriced.empty()) unpriced = other.unpriced;
    return *this;
}

// The macro covers only the five listed members; to_dict adds `unpriced` itself.
COMMON_JSON_RECORD(UsageStats, input_tokens, output_tokens, cache_read_tokens, cache_write_tokens, cost_usd)

ordered_json UsageStats::to_dict() const {
    ordered_json out = *this;
    // Added only when set, so a priced usage keeps the older layout.
    if (!unpriced.empty()) out["unpriced"] = unpriced;
    return out;
}

UsageStats UsageStats::from_dict(const ordered_json& data) {
    constexpr std::string_view rec = "UsageStats";
    require_object(rec, data);
    UsageStats u;
    read_int(rec, data, "input_tokens", u.input_tokens);
    read_int(rec, data, "output_tokens", u.output_tokens);
    read_int(rec, data, "cache_read_tokens", u.cache_read_tokens);
    read_int(rec, data, "cache_write_tokens", u.cache_write_tokens);
    // Any JSON number is accepted here, integers included, and read as a double.
    if (const ordered_json* v = member(data, "cost_usd")) {
        if (!v->is_number()) wrong_kind(rec, "cost_usd", "a number", *v);
        u.cost_usd = v->get<double>();
    }
    read_text(rec, data, "unpriced", u.unpriced);
    return u;
}

// --- content blocks ---------------------------------------------------------

ordered_json block_to_dict(const ContentBlock& block) {
    // ordered_json keeps insertion order, so "type" is always the first key.
    ordered_json out = ordered_json::object();
    if (const auto* t = std::get_if<TextBlock>(&block)) {
        out["type"] = "text";
        out["text"] = t->text;
    } else if (const auto* th = std::get_if<ThinkingBlock>(&block)) {
        out["type"] = "thinking";
        out["text"] = th->text;
    } else {
        // With three alternatives, anything neither text nor thinking must be a ToolUse.
        const auto& tu = std::get<ToolUse>(block);
        out["type"] = "tool_use";
        out["id"] = tu.id;
        out["name"] = tu.name;
        out["arguments"] = tu.arguments;
        out["output"] = tu.output;
        out["is_error"] = tu.is_error;
    }
    return out;
}

ContentBlock block_from_dict(const ordered_json& data) {
    constexpr std::string_view rec = "ContentBlock";
    require_object(rec, data);
    const ordered_json* type = member(data, "type");
    // Unlike every other member, "type" is required: absent or null is a KeyError.
    if (!type) throw common::KeyError("ContentBlock has no \"type\"");
    if (!type->is_string()) wrong_kind(rec, "type", "a string", *type);
    const std::string kind = type->get<std::string>();
    if (kind == "text") {
        TextBlock b;
        // The record name switches to the block's kind, so errors say "TextBlock.text" rather than
        // "ContentBlock.text".
        read_text("TextBlock", data, "text", b.text);
        return b;
    }
    if (kind == "thinking") {
        ThinkingBlock b;
        read_text("ThinkingBlock", data, "text", b.text);
        return b;
    }
    if (kind == "tool_use") {
        constexpr std::string_view tr = "ToolUse";
        ToolUse b;
        read_text(tr, data, "id", b.id);
        read_text(tr, data, "name", b.name);
        if (const ordered_json* a = member(data, "arguments")) {
            if (!a->is_object()) wrong_kind(tr, "arguments", "an object", *a);
            // The arguments object is copied whole; its contents are not checked.
            b.arguments = *a;
        }
        read_text(tr, data, "output", b.output);
        read_bool(tr, data, "is_error", b.is_error);
        return b;
    }
    // An unknown kind fails instead of being skipped, so one such block fails the whole turn, and
    // so the trajectory that holds it.
    throw common::ValueError("unknown content block type " + common::quote(kind));
}

// --- Turn -------------------------------------------------------------------

std::string Turn::result() const {
    // Walks backwards so the last text block wins even when thinking or tool blocks follow it.
    for (auto it = output.rbegin(); it != output.rend(); ++it)
        if (const auto* t = std::get_if<TextBlock>(&*it)) return t->text;
    return "";
}

// A block's members depend on its kind, so it writes its own map; a turn
// lists its blocks as any other member.
[[maybe_unused]] inline void to_json(ordered_json& out, const ContentBlock& block) { out = block_to_dict(block); }

// The macro writes `output` through the to_json overload above, so each block gets its type-tagged
// form.
COMMON_JSON_RECORD(Turn, input, output, usage, duration_ms)
ordered_json Turn::to_dict() const { return *this; }

Turn Turn::from_dict(const ordered_json& data) {
    constexpr std::string_view rec = "Turn";
    require_object(rec, data);
    Turn t;
    read_text(rec, data, "input", t.input);
    if (const ordered_json* blocks = read_array(rec, data, "output"))
        for (const auto& b : *blocks) t.output.push_back(block_from_dict(b));
    // A usage that is not an object fails with a TypeError naming UsageStats.
    if (const ordered_json* u = member(data, "usage")) t.usage = UsageStats::from_dict(*u);
    read_int(rec, data, "duration_ms", t.duration_ms);
    return t;
}

// --- ToolGroup and ModelTier ------------------------------------------------

std::string ToolGroup::names() const {
    // ALL is checked first so a full set prints as "ALL" rather than the six names joined.
    if (*this == ALL) return "ALL";
    static const std::pair<ToolGroup, const char*> members[] = {
        {READER, "READER"}, {WRITER, "WRITER"}, {EXEC, "EXEC"},
        {WEB, "WEB"},       {PARALLEL, "PARALLEL"}, {INTERACTION, "INTERACTION"},
    };
    std::string out;
    for (const auto& [g, n] : members) {
        // Names come out in the table's bit order: bits 0b101 give "READER|EXEC". Bits outside the
        // six groups are not named.
        if ((*this & g).empty()) continue;
        if (!out.empty()) out += "|";
        out += n;
    }
    return out;
}

std::string_view tier_name(ModelTier tier) {
    switch (tier) {
        case ModelTier::STRONGEST: return "STRONGEST";
        case ModelTier::BALANCED: return "BALANCED";
        case ModelTier::FASTEST: return "FASTEST";
    }
    // Reached only for a value outside the three enumerators.
    return "";
}

ModelTier parse_tier(std::string_view name) {
    // Matching is exact and case-sensitive, so "balanced" raises ValueError.
    for (ModelTier t : all_tiers())
        if (tier_name(t) == name) return t;
    throw common::ValueError("unknown model tier " + common::quote(name));
}

const std::vector<ModelTier>& all_tiers() {
    static const std::vector<ModelTier> tiers = {ModelTier::STRONGEST, ModelTier::BALANCED, ModelTier::FASTEST};
    return tiers;
}

// --- MCPServer --------------------------------------------------------------

COMMON_JSON_RECORD(MCPServer, name, url, command, args, env)
ordered_json MCPServer::to_dict() const { return *this; }

MCPServer MCPServer::from_dict(const ordered_json& data) {
    constexpr std::string_view rec = "MCPServer";
    require_object(rec, data);
    MCPServer s;
    read_text(rec, data, "name", s.name);
    read_text(rec, data, "url", s.url);
    read_text(rec, data, "command", s.command);
    if (const ordered_json* a = read_array(rec, data, "args")) {
        for (const auto& item : *a) {
            // A wrong argument is named "args[]", without its index.
            if (!item.is_string()) wrong_kind(rec, "args[]", "a string", item);
            s.args.push_back(item.get<std::string>());
        }
    }
    read_text_map(rec, data, "env", s.env);
    return s;
}

// --- Trajectory -------------------------------------------------------------

UsageStats Trajectory::total_usage() const { return recorded_total_usage ? *recorded_total_usage : usage; }

std::optional<std::string> Trajectory::result() const {
    if (turns.empty()) return std::nullopt;
    std::string r = turns.back().result();
    // An empty reply text counts as no result.
    if (r.empty()) return std::nullopt;
    return r;
}

int64_t Trajectory::total_tool_calls() const {
    // Counts every ToolUse block, including ones whose result never arrived.
    int64_t n = 0;
    for (const auto& t : turns)
        for (const auto& b : t.output)
            if (std::holds_alternative<ToolUse>(b)) ++n;
    return n;
}

ordered_json Trajectory::to_dict() const {
    ordered_json out = ordered_json::object();
    out["agent"] = agent;
    out["model"] = model;
    out["session_id"] = session_id;
    out["created_at"] = created_at;
    out["completed_at"] = completed_at;
    out["usage_limited"] = usage_limited;
    out["reasoning"] = optional_text(reasoning);
    out["system_prompt"] = optional_text(system_prompt);
    ordered_json servers = ordered_json::array();
    for (const auto& s : mcp_servers) servers.push_back(s.to_dict());
    out["mcp_servers"] = std::move(servers);
    out["metadata"] = text_map(metadata);
    ordered_json ts = ordered_json::array();
    for (const auto& t : turns) ts.push_back(t.to_dict());
    out["turns"] = std::move(ts);
    out["usage"] = usage.to_dict();
    // Without a recorded total this writes `usage` twice. from_dict then finds the two equal and
    // leaves recorded_total_usage none, so the round trip keeps the record unchanged.
    out["total_usage"] = total_usage().to_dict();
    out["duration_ms"] = duration_ms;
    return out;
}

Trajectory Trajectory::from_dict(const ordered_json& data) {
    constexpr std::string_view rec = "Trajectory";
    require_object(rec, data);
    Trajectory t;
    read_text(rec, data, "agent", t.agent);
    read_text(rec, data, "model", t.model);
    read_text(rec, data, "session_id", t.session_id);
    read_text(rec, data, "created_at", t.created_at);
    read_text(rec, data, "completed_at", t.completed_at);
    read_bool(rec, data, "usage_limited", t.usage_limited);
    read_text(rec, data, "reasoning", t.reasoning);
    read_text(rec, data, "system_prompt", t.system_prompt);
    if (const ordered_json* servers = read_array(rec, data, "mcp_servers"))
        for (const auto& s : *servers) t.mcp_servers.push_back(MCPServer::from_dict(s));
    read_text_map(rec, data, "metadata", t.metadata);
    if (const ordered_json* turns = read_array(rec, data, "turns"))
        for (const auto& turn : *turns) t.turns.push_back(Turn::from_dict(turn));
    if (const ordered_json* u = member(data, "usage")) t.usage = UsageStats::from_dict(*u);
    if (const ordered_json* u = member(data, "total_usage")) {
        // This relies on `usage` having been read just above; a total equal to it is treated as no
        // recorded total.
        UsageStats total = UsageStats::from_dict(*u);
        // Written back only when it says more than `usage` does.
        if (!(total == t.usage)) t.recorded_total_usage = total;
    }
    read_int(rec, data, "duration_ms", t.duration_ms);
    return t;
}

std::string trajectory_file_text(const Trajectory& trajectory) {
    // The trailing line feed makes the file end with a newline.
    return common::dumps_pretty(trajectory.to_dict()) + "\n";
}

// The text is built before any write starts, so a failure in to_dict leaves no file behind.
void write_trajectory_file(const std::string& path, const Trajectory& trajectory) {
    // A kept trajectory ends in ".traj.json", as `kro stats` finds stored
    // runs: the paid run is counted in its folder too.
    common::kept_file::write_named_or_keep(path, trajectory_file_text(trajectory), "kro", "trajectory.traj.json",
                                           common::files::MissingFolders::made);
}

Trajectory read_trajectory_file(const std::string& path) {
    // A JSON syntax error from loads surfaces before from_dict sees any value.
    return Trajectory::from_dict(common::loads(common::files::read_text(path, false)));
}

}  // namespace kro::models
