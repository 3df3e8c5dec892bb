#pragma once
// Token pricing: rates in USD per 1,000,000 tokens per agent and model, from
// two layers. The baked table (defaults/pricing.json beside the program) is
// read once per process; the user's overrides (the "pricing" key of the kro
// configuration) are read on every call and win field by field.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/ordered_map.hpp"
#include "kro/models.hpp"

namespace kro::pricing {

using common::ordered_json;

// Input tokens, input tokens read from the prompt cache, output tokens.
// There is no rate for cache writes.
inline constexpr std::array<std::string_view, 3> RATE_FIELDS = {"input", "cached_input", "output"};

// Rate field to rate, holding only the fields configured with a finite number.
using Rates = common::OrderedMap<std::string, double>;

// The effective rates of `agent` (any alias) and `model`: the baked entry
// with the user's fields written over it. A field whose merged value is not
// a number (or not finite) is left out; an agent or model that no layer
// knows as an object gives no rates.
Rates get_pricing(std::string_view agent, std::string_view model);

// (input * input rate + cache reads * cached_input rate + output * output
// rate) / 1,000,000; a missing rate counts as 0.
double compute_cost(std::string_view agent, std::string_view model, const models::UsageStats& usage);

// The pair as messages name it, with the agent named as the caller named it
// (the name a user typed, "claude/m", rather than the "claude_code" the
// rates are kept under): "codex/gpt-5.5".
std::string pair_name(std::string_view agent, std::string_view model);

// Prices a usage the way a provider does: `cost_usd` from the pair's rates,
// and, when neither layer has a rate for the pair while the usage counts
// tokens that a rate would price, `unpriced` set to the pair's name, so that
// the cost shows as unknown rather than as a free run.
void price_usage(std::string_view agent, std::string_view model, models::UsageStats& usage);

// "cost $0.0123", "cost $0.0001 + turns with no rate for codex/gpt-5.5", or
// "cost unknown (no rate for codex/gpt-5.5)": `run_cost_text` of the usage.
std::string cost_text(const models::UsageStats& usage);

// A sum of dollars as lines show it: "$0.0123".
std::string usd_text(double usd);

// One run's cost, which sums its priced turns; `unpriced` names the pair of
// the turns no rate priced, which the sum leaves out: "$0.0123", "$0.0001 +
// turns with no rate for codex/gpt-5", or, when the sum is 0, "unknown (no
// rate for codex/gpt-5)".
std::string run_cost_text(double usd, std::string_view unpriced);

// The sum of `runs` runs' costs, and how many of them had turns no rate
// priced, which the sum leaves out: "$0.0123 + 2 runs without a rate". Only
// when no run was priced at all is there no sum to show: "unknown (1 run
// without a rate)".
std::string cost_sum_text(double usd, int64_t runs, int64_t unpriced_runs);

// Merges `rates` (an object from field name to a number or null) into the
// user's override of the pair and saves the configuration. Null values and
// other names are skipped. TypeError for a rate that is not a number,
// ValueError for a negative or non-finite one, ValueError when the
// configuration cannot be read or holds something else than objects on the
// way to the pair: nothing is saved then.
void set_user_pricing(std::string_view agent, std::string_view model, const ordered_json& rates);

// Removes the user's override of the pair (then an agent table left empty,
// then a "pricing" key left empty) and saves. False, and nothing saved, when
// there was no override.
bool unset_user_pricing(std::string_view agent, std::string_view model);

// One row per agent and model that either layer knows, sorted by agent then
// model (code points): {"agent", "model", "input", "cached_input", "output",
// "source"}, the values as stored (null where neither layer has one) and
// "source" "user" when the user layer holds a non-empty entry, else "baked".
std::vector<ordered_json> describe_pricing();

namespace detail {

// The baked table; an empty table, with one warning, when the file cannot
// be read or does not hold a JSON object.
ordered_json baked_pricing();
// The user's table; empty when absent or not an object, and empty with one
// warning when the configuration file cannot be read.
ordered_json user_pricing();
// The entries of `table` whose values are objects, in order.
ordered_json agent_tables(const ordered_json& table);

// Where the baked table is looked for, in this order: defaults/pricing.json
// in the program's folder, then share/kro/defaults/pricing.json beside it.
std::vector<std::string> baked_pricing_places();
// The first of those places that holds a file, else the first place.
std::string baked_pricing_path();
// Uses `path` instead (none: the default again), forgets the table read and
// lets the next unreadable configuration be warned about again.
void set_baked_pricing_path(std::optional<std::string> path);

}  // namespace detail

}  // namespace kro::pricing
