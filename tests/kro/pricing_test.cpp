/*
 * Tests rate lookup and cost computing for (agent, model) pairs, where rates come from a baked
 * JSON table and from per-field user overrides in the user configuration. Each test of the Pricing
 * fixture points the baked path at its own temporary file and runs under a temporary home, so
 * saved overrides never reach a real configuration. TearDown drops the path override afterwards.
 * rates() turns a lookup into JSON for comparison, and warnings() keeps only the kro.pricing
 * records at warn or above. Around these, the tests cover odd table entries, agent aliases, dated
 * model ids, unpriced marks, editing and removing overrides, and the sorted listing.
 */
#include "kro/pricing.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "kro/config.hpp"
#include "kro/logger.hpp"
#include "tests/kro/scoped_home.hpp"

using common::ordered_json;
using kro::models::UsageStats;
namespace pricing = kro::pricing;

namespace {

std::vector<std::string> warnings(const kro::logger::LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records())
        if (r.logger == "kro.pricing" && r.level >= spdlog::level::warn) out.push_back(r.message);
    return out;
}

// One full entry beside odd ones: an integer rate, a boolean rate, a model entry that is a number,
// a metadata string and an agent that is an array.
constexpr const char* kBaked = R"({
  "_comment": "test rates",
  "opencode": {
    "openai/gpt-5.5": {"input": 5.0, "cached_input": 0.5, "output": 30.0, "cache_write": 9.0},
    "Zeta": {"input": 1},
    "alpha": {"input": true},
    "broken": 7
  },
  "claude_code": {"claude-x": {"input": 3.0, "cached_input": 0.3, "output": 15.0}},
  "list_agent": [1, 2]
})";

// A baked table in a temporary folder and a temporary home for every test.
class Pricing : public ::testing::Test {
protected:
    void SetUp() override { use_baked(kBaked); }
    void TearDown() override { pricing::detail::set_baked_pricing_path(std::nullopt); }

    // The unreadable-table test calls this once per bad text and expects a fresh warning each
    // pass.
    void use_baked(const std::string& text) {
        baked_path_ = common::paths::join(dir_.path(), "pricing.json");
        common::files::write_atomic(baked_path_, text);
        pricing::detail::set_baked_pricing_path(baked_path_);
    }
    static ordered_json rates_of(const pricing::Rates& rates) {
        ordered_json out = ordered_json::object();
        for (const auto& [k, v] : rates) out[k] = v;
        return out;
    }
    static ordered_json rates(std::string_view agent, std::string_view model) {
        return rates_of(pricing::get_pricing(agent, model));
    }
    // Saves a user configuration whose only member is this pricing table.
    void set_user(const ordered_json& table) { kro::config::save_user_config({{"pricing", table}}); }

    common::files::TempDir dir_{"kro-pricing"};
    std::string baked_path_;
    kro_test::ScopedHome home_;
};

}  // namespace

TEST_F(Pricing, CostOfKnownAndUnknownPairs) {
    // The baked cache_write is not among the looked-up rates.
    EXPECT_EQ(rates("opencode", "openai/gpt-5.5"), ordered_json::parse(R"({"input": 5.0, "cached_input": 0.5,
              "output": 30.0})"));
    const UsageStats turn{1200, 300, 800, 5000, 0.0, {}};  // cache writes are never priced
    // Rates are per million tokens: 1200 input at 5.0 is 0.006, 300 output at 30.0 is 0.009 and
    // 800 cache reads at 0.5 is 0.0004, 0.0154 in all; the 5000 cache writes add nothing. Next,
    // 2,000,000 input tokens at 5.0 give exactly 10.0.
    EXPECT_DOUBLE_EQ(pricing::compute_cost("opencode", "openai/gpt-5.5", turn), 0.0154);
    EXPECT_EQ(pricing::compute_cost("opencode", "openai/gpt-5.5", UsageStats{2'000'000, 0, 0, 0, 0.0, {}}), 10.0);

    struct Case {
        const char* agent;
        const char* model;
        const char* expected;
    };
    // claude and claude-code are both looked up as claude_code; every other miss gives an empty
    // object.
    const Case cases[] = {
        {"opencode", "nope", "{}"},
        {"nobody", "openai/gpt-5.5", "{}"},
        {"opencode", "Zeta", R"({"input": 1.0})"},    // an integer rate is a float
        {"opencode", "alpha", R"({"input": 1.0})"},   // true counts as 1.0
        {"opencode", "broken", "{}"},                 // a model entry that is no object
        {"_comment", "test rates", "{}"},             // metadata is no agent
        {"list_agent", "0", "{}"},
        {"claude", "claude-x", R"({"input": 3.0, "cached_input": 0.3, "output": 15.0})"},  // alias
        {"claude-code", "claude-x", R"({"input": 3.0, "cached_input": 0.3, "output": 15.0})"},
    };
    for (const auto& c : cases) EXPECT_EQ(rates(c.agent, c.model), ordered_json::parse(c.expected)) << c.agent;
    // compute_cost gives 0.0 for a missing rate; only price_usage marks the usage as unpriced.
    EXPECT_EQ(pricing::compute_cost("nobody", "x", UsageStats{1000, 1000, 1000, 0, 0.0, {}}), 0.0);
    EXPECT_EQ(pricing::compute_cost("_comment", "x", UsageStats{1000, 0, 0, 0, 0.0, {}}), 0.0);
}

TEST_F(Pricing, AUsageWithoutARateIsMarkedUnpricedNotFree) {
    struct Case {
        const char* agent;
        const char* model;
        UsageStats usage;
        double cost;
        const char* unpriced;
        const char* text;
    };
    // The first case prices 1000 input and 100 output at 5.0 and 30.0 per million: 0.005 + 0.003 =
    // 0.008.
    const Case cases[] = {
        {"opencode", "openai/gpt-5.5", {1000, 100, 0, 0, 0.0, {}}, 0.008, "", "cost $0.0080"},
        // A pair with some rate is priced, missing fields at 0.
        {"opencode", "Zeta", {1000, 100, 0, 0, 0.0, {}}, 0.001, "", "cost $0.0010"},
        {"codex", "gpt-5.5", {1000, 100, 0, 0, 0.0, {}}, 0.0, "codex/gpt-5.5",
         "cost unknown (no rate for codex/gpt-5.5)"},
        // Named as the caller named the agent, though looked up as claude_code.
        {"claude", "claude-y", {0, 0, 5, 0, 0.0, {}}, 0.0, "claude/claude-y",
         "cost unknown (no rate for claude/claude-y)"},
        {"tuitail", "claude-y", {0, 0, 5, 0, 0.0, {}}, 0.0, "tuitail/claude-y",
         "cost unknown (no rate for tuitail/claude-y)"},
        {"codex", "", {1, 0, 0, 0, 0.0, {}}, 0.0, "codex/(no model)", "cost unknown (no rate for codex/(no model))"},
        // Nothing a rate would price: the cost is known to be 0.
        {"codex", "gpt-5.5", {0, 0, 0, 70, 0.0, {}}, 0.0, "", "cost $0.0000"},
        // A mark left by an earlier pricing does not stick.
        {"opencode", "openai/gpt-5.5", {0, 0, 0, 0, 0.0, "codex/gpt-5.5"}, 0.0, "", "cost $0.0000"},
    };
    for (const auto& c : cases) {
        UsageStats usage = c.usage;
        // price_usage fills cost_usd and unpriced in place; cost_text shows four decimals or names
        // the missing pair.
        pricing::price_usage(c.agent, c.model, usage);
        EXPECT_DOUBLE_EQ(usage.cost_usd, c.cost) << c.agent << "/" << c.model;
        EXPECT_EQ(usage.unpriced, c.unpriced) << c.agent << "/" << c.model;
        EXPECT_EQ(pricing::cost_text(usage), c.text);
    }

    // A run's total keeps the mark of any unpriced turn.
    UsageStats total;
    // 0.5 + 0.0 + 0.25 gives 0.75, and the middle turn's mark stays on the total.
    total += UsageStats{10, 0, 0, 0, 0.5, {}};
    total += UsageStats{10, 0, 0, 0, 0.0, "codex/gpt-5.5"};
    total += UsageStats{10, 0, 0, 0, 0.25, {}};
    EXPECT_EQ(total.unpriced, "codex/gpt-5.5");
    EXPECT_EQ(total.cost_usd, 0.75);
    // Its known part is shown, never "unknown".
    EXPECT_EQ(pricing::cost_text(total), "cost $0.7500 + turns with no rate for codex/gpt-5.5");
}

TEST_F(Pricing, OverridesWinFieldByFieldAndAreReadAtEachCall) {
    const UsageStats usage{0, 1'000'000, 0, 0, 0.0, {}};
    EXPECT_EQ(pricing::compute_cost("opencode", "openai/gpt-5.5", usage), 30.0);
    // Only output is replaced, the integer 40 read as 40.0; the unknown "extra" is dropped.
    set_user(ordered_json::parse(R"({"opencode": {"openai/gpt-5.5": {"output": 40, "extra": 1}}})"));
    EXPECT_EQ(rates("opencode", "openai/gpt-5.5"),
              ordered_json::parse(R"({"input": 5.0, "cached_input": 0.5, "output": 40.0})"));
    EXPECT_EQ(pricing::compute_cost("opencode", "openai/gpt-5.5", usage), 40.0);

    // A text over a baked rate removes it: input tokens cost nothing then.
    set_user(ordered_json::parse(R"({"opencode": {"openai/gpt-5.5": {"input": "x"}}})"));
    EXPECT_EQ(rates("opencode", "openai/gpt-5.5"), ordered_json::parse(R"({"cached_input": 0.5, "output": 30.0})"));
    // With input removed, 1000 input tokens cost 0.0.
    EXPECT_EQ(pricing::compute_cost("opencode", "openai/gpt-5.5", UsageStats{1000, 0, 0, 0, 0.0, {}}), 0.0);

    // Entries of the wrong kind in the user layer add nothing.
    set_user(ordered_json::parse(R"({"opencode": 5, "claude_code": {"claude-x": "cheap"}})"));
    // A number as an agent's value and a string as a model's value are skipped, so both pairs keep
    // their baked rates.
    EXPECT_EQ(rates("opencode", "openai/gpt-5.5"),
              ordered_json::parse(R"({"input": 5.0, "cached_input": 0.5, "output": 30.0})"));
    EXPECT_EQ(rates("claude", "claude-x"), ordered_json::parse(R"({"input": 3.0, "cached_input": 0.3,
              "output": 15.0})"));

    // The baked table is read once per process.
    common::files::write_atomic(baked_path_, R"({"opencode": {"openai/gpt-5.5": {"output": 1.0}}})");
    // The file is rewritten after the table was read, and the lookup still returns the old output
    // rate of 30.0.
    EXPECT_EQ(rates("opencode", "openai/gpt-5.5").value("output", 0.0), 30.0);
}

TEST_F(Pricing, AnUnreadableBakedTableWarnsOnceAndOverridesStillPrice) {
    // An empty file, broken JSON, an array and an invalid UTF-8 byte each count as unreadable.
    const std::string bad_tables[] = {"", "{not json", "[1, 2]", "{\"opencode\": \"\xff\"}"};
    for (const auto& text : bad_tables) {
        use_baked(text);
        kro::logger::LogCapture capture;
        EXPECT_EQ(rates("opencode", "openai/gpt-5.5"), ordered_json::object());
        EXPECT_EQ(rates("opencode", "openai/gpt-5.5"), ordered_json::object());
        // Two lookups give no rates but a single warning naming the path.
        EXPECT_EQ(warnings(capture), std::vector<std::string>{"Could not read baked pricing at " + baked_path_});
    }
    // With the baked file missing, the override alone prices, the listing holds only its row, and
    // the failed read warns once.
    pricing::detail::set_baked_pricing_path(common::paths::join(dir_.path(), "missing.json"));
    kro::logger::LogCapture capture;
    set_user(ordered_json::parse(R"({"codex": {"gpt-5": {"input": 2}}})"));
    EXPECT_EQ(rates("codex", "gpt-5"), ordered_json::parse(R"({"input": 2.0})"));
    EXPECT_EQ(pricing::describe_pricing().size(), 1u);
    EXPECT_EQ(warnings(capture).size(), 1u);
}

TEST_F(Pricing, AnUnreadableConfigurationIsIgnoredByLookupsAndNeverOverwritten) {
    // The text breaks off after a comma, so it cannot be parsed.
    const std::string bytes = "{\"pricing\": {\"opencode\": {\"openai/gpt-5.5\": {\"output\": 1}}},";
    home_.write_config(bytes);
    kro::logger::LogCapture capture;
    EXPECT_EQ(rates("opencode", "openai/gpt-5.5").value("output", 0.0), 30.0);
    EXPECT_EQ(rates("opencode", "openai/gpt-5.5").value("output", 0.0), 30.0);
    // The broken configuration warns once across both lookups, naming its path, while the baked
    // rate still applies.
    ASSERT_EQ(warnings(capture).size(), 1u);
    EXPECT_NE(warnings(capture)[0].find(home_.config_path()), std::string::npos);

    // Edits throw ValueError instead of overwriting the unreadable file, whose bytes stay the
    // same.
    EXPECT_THROW(pricing::set_user_pricing("opencode", "m", {{"input", 1.0}}), common::ValueError);
    EXPECT_THROW(pricing::unset_user_pricing("opencode", "openai/gpt-5.5"), common::ValueError);
    EXPECT_EQ(home_.read_config(), bytes);
}

TEST_F(Pricing, SetMergesRatesIntoTheOverride) {
    // Both calls write under claude_code; the second adds output 40 as 40.0, skips the null so
    // input stays 4.0, and drops "note".
    pricing::set_user_pricing("claude", "claude-x", {{"input", 4.0}, {"cached_input", 0.4}});
    pricing::set_user_pricing("claude-code", "claude-x", {{"output", 40}, {"input", nullptr}, {"note", "x"}});
    EXPECT_EQ(kro::config::load_user_config(),
              ordered_json::parse(
                  R"({"pricing": {"claude_code": {"claude-x": {"input": 4.0, "cached_input": 0.4, "output": 40.0}}}})"));

    // No rate field at all still records the pair.
    pricing::set_user_pricing("codex", "gpt-new", ordered_json::object());
    // A pair with no rates is recorded as an empty object, and cache_write alone leaves it empty.
    pricing::set_user_pricing("codex", "gpt-new", {{"cache_write", 3.0}});
    EXPECT_EQ(kro::config::load_user_config()["pricing"]["codex"], ordered_json::parse(R"({"gpt-new": {}})"));
    bool listed = false;
    for (const auto& row : pricing::describe_pricing())
        if (row["model"] == "gpt-new") {
            listed = true;
            EXPECT_EQ(row, ordered_json::parse(R"({"agent": "codex", "model": "gpt-new", "input": null,
                      "cached_input": null, "output": null, "source": "baked"})"));
        }
    EXPECT_TRUE(listed);
}

TEST_F(Pricing, RefusedEditsLeaveTheFileAsItWas) {
    const std::string start = R"({"keep": "me", "pricing": {"opencode": {"m": {"input": 1.0}, "odd": 3}}})";
    home_.write_config(start);
    struct Case {
        const char* agent;
        const char* model;
        ordered_json rates;
        const char* kind;
    };
    // Negative, infinite and NaN rates are ValueErrors, rates of the wrong kind or a non-object
    // argument TypeErrors, and a stored model entry that is no object a ValueError; the file, its
    // "keep" member included, stays unchanged after each.
    const Case cases[] = {
        {"opencode", "m", {{"input", -1.0}}, "ValueError"},
        {"opencode", "m", {{"output", std::numeric_limits<double>::infinity()}}, "ValueError"},
        {"opencode", "m", {{"output", std::numeric_limits<double>::quiet_NaN()}}, "ValueError"},
        {"opencode", "m", {{"input", 2.0}, {"output", "cheap"}}, "TypeError"},
        {"opencode", "m", {{"input", ordered_json::array()}}, "TypeError"},
        {"opencode", "m", ordered_json::array(), "TypeError"},
        {"opencode", "odd", {{"input", 2.0}}, "ValueError"},  // the model entry is no object
    };
    for (const auto& c : cases) {
        try {
            pricing::set_user_pricing(c.agent, c.model, c.rates);
            ADD_FAILURE() << "accepted " << c.rates.dump();
        } catch (const common::Error& e) {
            EXPECT_STREQ(e.kind(), c.kind) << c.rates.dump() << ": " << e.what();
        }
        EXPECT_EQ(home_.read_config(), start);
    }
    // A pricing member of the wrong shape makes set throw and unset return false, with no write.
    for (const char* cfg : {R"({"pricing": [1]})", R"({"pricing": {"opencode": "x"}})"}) {
        home_.write_config(cfg);
        EXPECT_THROW(pricing::set_user_pricing("opencode", "m", {{"input", 1.0}}), common::ValueError) << cfg;
        EXPECT_FALSE(pricing::unset_user_pricing("opencode", "m")) << cfg;
        EXPECT_EQ(home_.read_config(), cfg);
    }
}

TEST_F(Pricing, UnsetRemovesEmptyTablesAndSavesOnlyWhenSomethingWentAway) {
    EXPECT_FALSE(pricing::unset_user_pricing("opencode", "m"));
    // Unsetting with no configuration returns false and creates no file.
    EXPECT_FALSE(common::files::exists(home_.config_path()));  // nothing saved

    pricing::set_user_pricing("opencode", "a", {{"input", 1.0}});
    pricing::set_user_pricing("opencode", "b", {{"input", 2.0}});
    pricing::set_user_pricing("claude", "c", {{"input", 3.0}});
    const std::string before = home_.read_config();
    // The modification time shows that removing an unknown pair does not rewrite the file.
    const auto mtime = common::files::mtime_ns(home_.config_path());
    EXPECT_FALSE(pricing::unset_user_pricing("opencode", "zzz"));
    EXPECT_EQ(home_.read_config(), before);
    EXPECT_EQ(common::files::mtime_ns(home_.config_path()), mtime);

    EXPECT_TRUE(pricing::unset_user_pricing("opencode", "a"));
    EXPECT_TRUE(pricing::unset_user_pricing("opencode", "b"));
    // Removing opencode's last model removes its table too.
    EXPECT_EQ(kro::config::load_user_config(),
              ordered_json::parse(R"({"pricing": {"claude_code": {"c": {"input": 3.0}}}})"));
    EXPECT_TRUE(pricing::unset_user_pricing("claude-code", "c"));
    // Once the last pair goes, the pricing member goes as well.
    EXPECT_EQ(kro::config::load_user_config(), ordered_json::object());
}

TEST_F(Pricing, ListingIsSortedByCodePointWithItsSources) {
    set_user(ordered_json::parse(R"({
        "opencode": {"openai/gpt-5.5": {"output": 40}, "user-only": {"output": 12, "input": "text"},
                     "empty": {}},
        "codex": {"gpt-5": {"input": 2}},
        "_note": "not an agent"})"));
    std::vector<std::string> keys;
    std::map<std::string, ordered_json> by_key;
    for (const auto& row : pricing::describe_pricing()) {
        std::vector<std::string> names;
        for (auto it = row.begin(); it != row.end(); ++it) names.push_back(it.key());
        // Every row has these six members in this order, whatever its source.
        EXPECT_EQ(names, (std::vector<std::string>{"agent", "model", "input", "cached_input", "output", "source"}));
        std::string key = row["agent"].get<std::string>() + "/" + row["model"].get<std::string>();
        keys.push_back(key);
        by_key[key] = row;
    }
    // By code point, upper-case "Zeta" sorts before "alpha"; "_note", "_comment" and the
    // list_agent array give no rows.
    EXPECT_EQ(keys, (std::vector<std::string>{"claude_code/claude-x", "codex/gpt-5", "opencode/Zeta",
                                              "opencode/alpha", "opencode/broken", "opencode/empty",
                                              "opencode/openai/gpt-5.5", "opencode/user-only"}));
    // The override's row keeps the baked input and cached_input, shows output as stored (the
    // integer 40) and is marked user.
    EXPECT_EQ(by_key["opencode/openai/gpt-5.5"], ordered_json::parse(R"({"agent": "opencode",
              "model": "openai/gpt-5.5", "input": 5.0, "cached_input": 0.5, "output": 40, "source": "user"})"));
    // A user-only entry lists its values as written, "text" included, with null where a field is
    // absent.
    EXPECT_EQ(by_key["opencode/user-only"], ordered_json::parse(R"({"agent": "opencode", "model": "user-only",
              "input": "text", "cached_input": null, "output": 12, "source": "user"})"));
    EXPECT_EQ(by_key["opencode/empty"]["source"], "baked");
    EXPECT_EQ(by_key["opencode/alpha"]["input"], true);  // as stored
    // The baked entry 7 is no object, so its input lists as null.
    EXPECT_EQ(by_key["opencode/broken"]["input"], nullptr);

    use_baked("{}");
    kro::config::save_user_config(ordered_json::object());
    EXPECT_TRUE(pricing::describe_pricing().empty());
}

// The programs report dated model ids and people write the undated alias:
// both price the same under every name of the provider, from the baked rates
// and from an override of either form.
TEST_F(Pricing, ADatedIdAndItsAliasPriceTheSame) {
    // One entry is stored under the alias and one under its dated id, so lookup must match in both
    // directions.
    use_baked(R"({"claude_code": {"claude-x": {"input": 3.0, "cached_input": 0.3, "output": 15.0},
                                  "claude-y-20250101": {"input": 1.0}}})");
    UsageStats usage;
    usage.input_tokens = 1000;
    usage.cache_read_tokens = 100;
    usage.output_tokens = 10;
    struct Case {
        const char* dated;
        const char* alias;
    };
    const Case pairs[] = {{"claude-x-20250929", "claude-x"}, {"claude-y-20250101", "claude-y"}};
    // Each of these agent names reaches the claude_code rates.
    for (const char* agent : {"claude_code", "claude", "claude-code", "tuitail"}) {
        for (const auto& c : pairs) {
            SCOPED_TRACE(std::string(agent) + " " + c.dated);
            EXPECT_GT(pricing::compute_cost(agent, c.dated, usage), 0.0);
            EXPECT_EQ(rates(agent, c.dated), rates(agent, c.alias));
        }
    }
    // Only an eight-digit date after a dash is a release date.
    EXPECT_EQ(rates("claude_code", "claude-x-2025092"), ordered_json::object());
    EXPECT_EQ(rates("claude_code", "claude-x20250929"), ordered_json::object());

    // Overrides of either form reach both: output 40 under the alias applies to the dated id,
    // input 2 under the dated id to the alias.
    set_user({{"claude_code", {{"claude-x", {{"output", 40}}}, {"claude-y-20250101", {{"input", 2}}}}}});
    for (const auto& c : pairs) EXPECT_EQ(rates("tuitail", c.dated), rates("tuitail", c.alias)) << c.dated;
    EXPECT_EQ(rates("tuitail", "claude-x-20250929")["output"], 40.0);
    EXPECT_EQ(rates("tuitail", "claude-y")["input"], 2.0);
}

// The shipped table prices the ids the programs report.
TEST_F(Pricing, TheShippedRatesPriceTheReportedIds) {
    pricing::detail::set_baked_pricing_path(
        common::paths::join({LOREWICK_SOURCE_DIR, "kro", "defaults", "pricing.json"}));
    UsageStats usage;
    usage.input_tokens = 1000;
    // Each id under both agent names must cost more than 0 for 1000 input tokens.
    for (const char* model : {"claude-opus-4-5-20251101", "claude-sonnet-4-5-20250929", "claude-haiku-4-5-20251001"})
        for (const char* agent : {"claude_code", "tuitail"})
            EXPECT_GT(pricing::compute_cost(agent, model, usage), 0.0) << agent << " " << model;
}
