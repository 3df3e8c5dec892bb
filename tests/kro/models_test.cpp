/*
 * Tests the records of an agent run: UsageStats token and cost counts and their sums, a Turn's
 * content blocks and its result text, and a Trajectory of turns with its counts, its JSON form and
 * its file. sample_trajectory builds one run that uses each kind of content block, two MCP
 * servers, non-ASCII text and a metadata entry, and the round-trip, unpriced and layout tests all
 * start from it. The last two tests cover the ToolGroup flag set and the ModelTier names.
 */
#include "kro/models.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"

using namespace kro::models;
using common::ordered_json;

namespace {

// The second turn holds only a failed tool call and no text, which leaves the run without a
// result.
Trajectory sample_trajectory() {
    Trajectory t;
    t.agent = "opencode";
    t.model = "openai/gpt-5.5";
    t.session_id = "s-1";
    t.created_at = "2025-11-02T10:00:00+00:00";
    t.completed_at = "2025-11-02T10:01:00+00:00";
    t.usage_limited = true;
    t.system_prompt = "Be brief.";
    t.reasoning = std::nullopt;
    MCPServer local{"docs", "", "docs-server", {"--root", "/srv"}, {}};
    local.env.insert_or_assign("Z_FIRST", "1");
    // The layout test expects this non-ASCII value written as-is, not escaped.
    local.env.insert_or_assign("A_SECOND", "é");
    t.mcp_servers = {local, MCPServer{"web", "http://127.0.0.1:9/mcp", "", {}, {}}};
    Turn first;
    first.input = "Résumé [bold]please[/]";
    first.output = {ThinkingBlock{"plan"}, TextBlock{"looking"},
                    ToolUse{"call-1", "read", ordered_json{{"path", "a.md"}, {"lines", {1, 2}}}, "ok", false},
                    TextBlock{"done \xF0\x9F\x8E\x89"}};
    first.usage = UsageStats{100, 20, 40, 3, 0.01, {}};
    first.duration_ms = 512;
    Turn second;
    second.input = "again";
    second.output = {ToolUse{"call-2", "bash", ordered_json::object(), "boom", true}};
    second.usage = UsageStats{10, 2, 0, 0, 0.0, {}};
    second.duration_ms = 88;
    t.turns = {first, second};
    // The summed usage is 110 input tokens, 22 output and a cost of 0.01, numbers the layout test
    // looks for in total_usage.
    t.usage = first.usage + second.usage;
    t.duration_ms = 600;
    t.metadata.insert_or_assign("opencode_session_id", "ses_1");
    return t;
}

}  // namespace

TEST(Models, UsageAddsEveryFieldFromTheEmptyRecord) {
    UsageStats total;
    // A default record has every count at 0, a cost of 0.0 and no unpriced mark.
    EXPECT_EQ(total, (UsageStats{0, 0, 0, 0, 0.0, {}}));
    UsageStats a{1, 2, 3, 4, 0.5, {}};
    UsageStats b{10, 20, 30, 40, 0.25, {}};
    EXPECT_EQ(a + b, (UsageStats{11, 22, 33, 44, 0.75, {}}));
    total += a;
    total += b;
    EXPECT_EQ(total, a + b);
    EXPECT_EQ(a, (UsageStats{1, 2, 3, 4, 0.5, {}}));  // + leaves its operands alone
}

TEST(Models, UsageSumsStopAtTheEndsOfTheCount) {
    const UsageStats big{INT64_MAX, INT64_MAX - 1, INT64_MIN, 5, 0.0, {}};
    // Sums saturate instead of wrapping: INT64_MAX + 1 stays INT64_MAX, (INT64_MAX - 1) + 2 stops
    // at INT64_MAX, INT64_MIN + -1 stays INT64_MIN, and 5 + -5 is an ordinary 0.
    EXPECT_EQ(big + (UsageStats{1, 2, -1, -5, 0.0, {}}), (UsageStats{INT64_MAX, INT64_MAX, INT64_MIN, 0, 0.0, {}}));
}

TEST(Models, TurnResultIsTheLastTextBlock) {
    Turn t;
    // The result is the last TextBlock's text even when a thinking block follows it, and empty
    // when there is no text block.
    EXPECT_EQ(t.result(), "");
    t.output = {TextBlock{"first"}, ToolUse{"1", "read", ordered_json::object(), "", false}, TextBlock{"last"},
                ThinkingBlock{"afterthought"}};
    EXPECT_EQ(t.result(), "last");
    t.output = {ThinkingBlock{"only thinking"}};
    EXPECT_EQ(t.result(), "");
}

TEST(Models, TrajectoryCountsAndFinalText) {
    Trajectory t = sample_trajectory();
    EXPECT_EQ(t.num_turns(), 2);
    EXPECT_EQ(t.total_tool_calls(), 2);
    // Only the last turn counts, so the first turn's text is not the run's result.
    EXPECT_EQ(t.result(), std::nullopt);  // the last turn has no text
    t.turns.back().output.push_back(TextBlock{"bye"});
    EXPECT_EQ(t.result(), "bye");
    EXPECT_EQ(Trajectory{}.result(), std::nullopt);
    // With no recorded total, total_usage is the summed usage.
    EXPECT_EQ(t.total_usage(), t.usage);
}

TEST(Models, TrajectoryRoundTripsThroughItsJsonAndItsFile) {
    const Trajectory t = sample_trajectory();
    EXPECT_EQ(Trajectory::from_dict(t.to_dict()), t);

    common::files::TempDir dir;
    const std::string path = common::paths::join(dir.path(), "trajectory.json");
    write_trajectory_file(path, t);
    EXPECT_EQ(read_trajectory_file(path), t);

    // A total recorded apart from the usage (sub-agents) survives the trip.
    Trajectory with_total = t;
    // A recorded total replaces usage in total_usage, while usage itself reads back unchanged.
    with_total.recorded_total_usage = UsageStats{999, 1, 0, 0, 2.5, {}};
    Trajectory back = Trajectory::from_dict(with_total.to_dict());
    EXPECT_EQ(back.total_usage(), (UsageStats{999, 1, 0, 0, 2.5, {}}));
    EXPECT_EQ(back.usage, t.usage);
}

// A turn that no rate priced keeps that mark in the file, so that a reader
// tells it from a free turn; a priced usage keeps the members files have
// always had, and a file written before the mark existed reads as priced.
TEST(Models, AnUnpricedUsageIsStoredApartFromAFreeOne) {
    struct Case {
        UsageStats usage;
        std::string stored;
    };
    // Only the mark adds a member: a zero cost without a mark and a non-zero cost are stored with
    // the five counts and cost alone, and parsing each text gives back the same record.
    const Case cases[] = {
        {UsageStats{5, 6, 0, 0, 0.0, "codex/gpt-5.5"},
         R"({"input_tokens":5,"output_tokens":6,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,)"
         R"("unpriced":"codex/gpt-5.5"})"},
        {UsageStats{5, 6, 0, 0, 0.0, {}},
         R"({"input_tokens":5,"output_tokens":6,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0})"},
        {UsageStats{5, 6, 0, 0, 0.25, {}},
         R"({"input_tokens":5,"output_tokens":6,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.25})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.usage.to_dict().dump(), c.stored);
        EXPECT_EQ(UsageStats::from_dict(ordered_json::parse(c.stored)), c.usage) << c.stored;
    }

    Trajectory t = sample_trajectory();
    t.turns[1].usage.unpriced = "codex/gpt-5.5";
    // Summing carries the second turn's mark into the run's usage, which total_usage then shows
    // after the file round trip.
    t.usage = t.turns[0].usage + t.turns[1].usage;
    common::files::TempDir dir;
    const std::string path = common::paths::join(dir.path(), "trajectory.json");
    write_trajectory_file(path, t);
    const Trajectory back = read_trajectory_file(path);
    EXPECT_EQ(back.turns[0].usage.unpriced, "");
    EXPECT_EQ(back.turns[1].usage.unpriced, "codex/gpt-5.5");
    EXPECT_EQ(back.total_usage().unpriced, "codex/gpt-5.5");
    EXPECT_EQ(back, t);
}

TEST(Models, TrajectoryFileKeepsTheStoredLayout) {
    const std::string text = trajectory_file_text(sample_trajectory());
    // Top-level members in this order, each on its own line indented by two.
    const std::vector<std::string> order = {"agent",       "model",         "session_id",  "created_at",
                                            "completed_at", "usage_limited", "reasoning",   "system_prompt",
                                            "mcp_servers", "metadata",      "turns",       "usage",
                                            "total_usage", "duration_ms"};
    size_t at = 0;
    // Each key is searched from just past the previous match, so a missing or reordered member
    // fails; the newline and two spaces in the pattern pin the indent.
    for (const auto& key : order) {
        size_t found = text.find("\n  \"" + key + "\": ", at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found + 1;
    }
    EXPECT_EQ(text.substr(0, 2), "{\n");
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");
    EXPECT_NE(text.find("\n  \"total_usage\": {"), std::string::npos);
    EXPECT_NE(text.find("\"A_SECOND\": \"é\""), std::string::npos);  // non-ASCII kept
    // The run's usage object is flat: its first "}" closes it.
    size_t total = text.rfind("\n  \"total_usage\": {");
    // Cutting at the first closing brace covers the whole object only because it holds no nested
    // object.
    std::string blob = text.substr(total, text.find('}', total) - total);
    // 110 is 100 + 10 input tokens, and 0.01 is 0.01 + 0.0 of cost.
    EXPECT_NE(blob.find("\"input_tokens\": 110"), std::string::npos);
    EXPECT_NE(blob.find("\"cost_usd\": 0.01"), std::string::npos);
}

TEST(Models, EveryMemberIsOptionalAndNullMeansAbsent) {
    EXPECT_EQ(Trajectory::from_dict(ordered_json::object()), Trajectory{});
    ordered_json nulls = ordered_json::object();
    // A member set to null reads the same as one left out.
    for (const char* key : {"agent", "model", "turns", "usage", "total_usage", "duration_ms", "metadata",
                            "system_prompt", "mcp_servers", "usage_limited"})
        nulls[key] = nullptr;
    EXPECT_EQ(Trajectory::from_dict(nulls), Trajectory{});
    // A text block with no text member reads as an empty text.
    Turn turn = Turn::from_dict(ordered_json::parse(R"({"output": [{"type": "text"}]})"));
    EXPECT_EQ(turn.result(), "");
    EXPECT_EQ(turn.output.size(), 1u);
    // Counts stored as whole floats by other writers are counts.
    EXPECT_EQ(UsageStats::from_dict(ordered_json::parse(R"({"input_tokens": 12.0, "cost_usd": 1})")),
              (UsageStats{12, 0, 0, 0, 1.0, {}}));
}

TEST(Models, FromDictRefusesMembersOfTheWrongKind) {
    struct Case {
        const char* json;
        const char* kind;
        const char* message;
    };
    // Each input must throw a common::Error whose kind() matches and whose message contains the
    // text; a whole float is accepted, but 1.5 is a ValueError and true a TypeError.
    const Case cases[] = {
        {R"([])", "TypeError", "Trajectory must be built from an object, not an array"},
        {R"({"model": 5})", "TypeError", "Trajectory.model must be a string, not an integer"},
        {R"({"turns": {}})", "TypeError", "Trajectory.turns must be an array, not an object"},
        {R"({"turns": ["x"]})", "TypeError", "Turn must be built from an object, not a string"},
        {R"({"usage_limited": "true"})", "TypeError", "Trajectory.usage_limited must be a boolean"},
        {R"({"duration_ms": 1.5})", "ValueError", "Trajectory.duration_ms must be a whole number"},
        {R"({"duration_ms": true})", "TypeError", "Trajectory.duration_ms must be an integer, not a boolean"},
        {R"({"usage": {"cost_usd": "1"}})", "TypeError", "UsageStats.cost_usd must be a number"},
        {R"({"metadata": {"k": 1}})", "TypeError", "Trajectory.metadata[\"k\"] must be a string"},
        {R"({"mcp_servers": [{"args": [1]}]})", "TypeError", "MCPServer.args[] must be a string"},
        {R"({"turns": [{"output": [{"text": "x"}]}]})", "KeyError", "ContentBlock has no \"type\""},
        {R"({"turns": [{"output": [{"type": "image"}]}]})", "ValueError", "unknown content block type \"image\""},
        {R"({"turns": [{"output": [{"type": "tool_use", "arguments": []}]}]})", "TypeError",
         "ToolUse.arguments must be an object"},
    };
    for (const auto& c : cases) {
        try {
            Trajectory::from_dict(ordered_json::parse(c.json));
            ADD_FAILURE() << "accepted " << c.json;
        } catch (const common::Error& e) {
            EXPECT_STREQ(e.kind(), c.kind) << c.json;
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.json << ": " << e.what();
        }
    }
}

TEST(Models, ToolGroupsCombineAsSets) {
    const ToolGroup every = ToolGroup::READER | ToolGroup::WRITER | ToolGroup::EXEC | ToolGroup::WEB |
                            ToolGroup::PARALLEL | ToolGroup::INTERACTION;
    EXPECT_EQ(every, ToolGroup::ALL);
    // An empty set converts to false and is empty(), a single group converts to true, and two
    // different groups share nothing.
    EXPECT_FALSE(ToolGroup{});
    EXPECT_TRUE(ToolGroup{}.empty());
    EXPECT_TRUE(ToolGroup::READER);
    EXPECT_FALSE(ToolGroup::READER & ToolGroup::WRITER);
    EXPECT_EQ((ToolGroup::READER | ToolGroup::EXEC) & ToolGroup::EXEC, ToolGroup::EXEC);
    EXPECT_NE(ToolGroup::READER | ToolGroup::WRITER, ToolGroup::ALL);
    // names() joins group names with "|", and the full set prints as "ALL" instead of six names.
    EXPECT_EQ((ToolGroup::READER | ToolGroup::WEB).names(), "READER|WEB");
    EXPECT_EQ(ToolGroup::ALL.names(), "ALL");
}

TEST(Models, ModelTierNames) {
    EXPECT_EQ(tier_name(ModelTier::STRONGEST), "STRONGEST");
    // Each tier's name parses back to that tier; parsing is case-sensitive, so the lowercase name
    // throws.
    for (ModelTier t : all_tiers()) EXPECT_EQ(parse_tier(tier_name(t)), t);
    EXPECT_THROW(parse_tier("strongest"), common::ValueError);
}
