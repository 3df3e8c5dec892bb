// kro pricing: list, set, unset, get and cost of token rates.
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <optional>

#include "apps/kro/command.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "kro/config.hpp"
#include "kro/console.hpp"
#include "kro/models.hpp"
#include "kro/pricing.hpp"

namespace kro::app {
namespace {

using common::ordered_json;

// The shortest decimal that reads back to the same double, never in
// exponent form, with ".0" when it is integral: 0.0154, 10.0, 0.000001.
std::string shortest_decimal(double value) {
    // Fixed notation can need hundreds of characters: a double near 1e308 has 309 integer digits,
    // and the smallest ones have over 300 decimal places, so the buffer holds any finite value.
    char buf[512];
    // With no precision given, to_chars writes the shortest digits that parse back to the same
    // double, and here without an exponent: 1e-6 becomes "0.000001".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    // Any conversion error falls back to common::repr_float.
    if (ec != std::errc()) return common::repr_float(value);
    std::string out(buf, end);
    // No point and no 'n' or 'i' (as in "nan" or "inf") means an integral value, which gets ".0":
    // 10 renders as "10" and then "10.0", while "inf" is left alone.
    if (out.find_first_of(".ni") == std::string::npos) out += ".0";
    return out;
}

// A stored value as the table shows it: numbers in their JSON form, texts as
// they are, "-" where neither layer has a value.
std::string cell(const ordered_json& v) {
    if (v.is_null()) return "-";
    // Strings come out without JSON quotes; every other non-null value, numbers included, goes
    // through dumps.
    if (v.is_string()) return v.get<std::string>();
    return common::dumps(v);
}

// Both forms show the rows of describe_pricing in the order it returns them; --json prints them
// unchanged, while the table picks six keys from each.
int list(bool as_json) {
    const std::vector<ordered_json> rows = pricing::describe_pricing();
    if (as_json) {
        // An empty row list still yields "[]" here, so JSON readers never meet the hint text.
        ordered_json array = ordered_json::array();
        for (const auto& r : rows) array.push_back(r);
        write_out(common::dumps_pretty(array) + "\n");
        return 0;
    }
    console::StreamSink sink(stdout);
    if (rows.empty()) {
        write_out(sink.render(console::Text("No pricing known. Add rates with `kro pricing set`.")));
        return 0;
    }
    console::Table table("Token rates (USD per 1,000,000 tokens)");
    table.add_column("Agent", "bold");
    table.add_column("Model");
    table.add_column("Input");
    table.add_column("Cached input");
    table.add_column("Output");
    table.add_column("Source", "dim");
    for (const auto& r : rows) {
        // Plain texts, never markup: names and stored values come from files.
        std::vector<console::Text> cells;
        // The key order must match the add_column calls above, or values land under the wrong
        // heading.
        for (const char* key : {"agent", "model", "input", "cached_input", "output", "source"})
            cells.emplace_back(cell(r[key]));
        table.add_row(std::move(cells));
    }
    std::string out;
    // A pipe gets whole rows; a terminal gets rows folded to its width.
    const size_t width = ::isatty(STDOUT_FILENO) ? sink.width() : 1000;
    for (const auto& line : table.render(width)) out += sink.render(line);
    write_out(out);
    return 0;
}

// Copies each field of the Rates map into a JSON object, in the map's iteration order, for the set
// and get messages.
ordered_json rates_json(const pricing::Rates& rates) {
    ordered_json out = ordered_json::object();
    for (const auto& [field, value] : rates) out[field] = value;
    return out;
}

// One instance is shared by every subcommand, and only the fields of the one that was parsed get
// filled; the three rates stay optional so that set writes just the ones given.
struct PricingArgs {
    bool json = false;
    std::string agent;
    std::string model;
    std::optional<double> input;
    std::optional<double> cached_input;
    std::optional<double> output;
    int64_t input_tokens = 0;
    int64_t output_tokens = 0;
    int64_t cache_read_tokens = 0;
    int64_t cache_write_tokens = 0;
};

// AGENT and MODEL are the two required positionals of set, unset, get and cost, all bound to the
// same shared fields.
void add_pair(CLI::App& sub, PricingArgs& a) {
    sub.add_option("AGENT", a.agent, "Agent or provider name (claude, claude-code, codex, opencode, ...)")
        ->required();
    sub.add_option("MODEL", a.model, "Model name")->required();
}

Register pricing_command{Command{
    "pricing", "Show and edit token rates (USD per 1,000,000 tokens)", [](CLI::App& app) {
        auto a = std::make_shared<PricingArgs>();
        // With exactly one subcommand required, the callback below can test them in turn and treat
        // falling through all four tests as cost.
        app.require_subcommand(1);

        CLI::App* list_cmd = app.add_subcommand("list", "List the effective rates of every known agent and model");
        list_cmd->add_flag("--json", a->json, "Print a JSON array of rows");

        CLI::App* set_cmd = app.add_subcommand("set", "Override rates of one agent and model in ~/.kro/config.json");
        add_pair(*set_cmd, *a);
        set_cmd->add_option("--input", a->input, "Rate for input tokens");
        set_cmd->add_option("--cached-input", a->cached_input, "Rate for input tokens read from the prompt cache");
        set_cmd->add_option("--output", a->output, "Rate for output tokens");

        CLI::App* unset_cmd = app.add_subcommand("unset", "Remove the override of one agent and model");
        add_pair(*unset_cmd, *a);

        CLI::App* get_cmd = app.add_subcommand("get", "Print the effective rates of one agent and model as JSON");
        add_pair(*get_cmd, *a);

        CLI::App* cost_cmd = app.add_subcommand("cost", "Print the cost in USD of a turn's token counts");
        add_pair(*cost_cmd, *a);
        // Strict: a count beyond 64 bits is refused, never clamped.
        const CLI::Validator count(
            [](std::string& text) -> std::string {
                // from_chars refuses a '+' sign, an empty text and any value above INT64_MAX, and
                // a trailing character leaves end short: "12abc" and "99999999999999999999" fail,
                // while "-3" parses but fails the sign test.
                int64_t value = 0;
                auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
                if (ec != std::errc() || end != text.data() + text.size() || value < 0)
                    return "not a token count from 0 to 9223372036854775807: " + text;
                return "";
            },
            "COUNT");
        cost_cmd->add_option("INPUT", a->input_tokens, "Input tokens")->required()->check(count);
        cost_cmd->add_option("OUTPUT", a->output_tokens, "Output tokens")->required()->check(count);
        cost_cmd->add_option("CACHE_READ", a->cache_read_tokens, "Input tokens read from the cache")
            ->required()
            ->check(count);
        cost_cmd->add_option("CACHE_WRITE", a->cache_write_tokens, "Tokens written to the cache (not priced)")
            ->required()
            ->check(count);

        return std::function<int()>([=]() -> int {
            // The canonical name is used only in the messages; the pricing calls receive the agent
            // as typed.
            const std::string agent = config::canonical_provider(a->agent);
            if (list_cmd->parsed()) return list(a->json);
            if (set_cmd->parsed()) {
                // Only the rates given on the command line go into the object, so omitted ones are
                // absent rather than zero.
                ordered_json rates = ordered_json::object();
                if (a->input) rates["input"] = *a->input;
                if (a->cached_input) rates["cached_input"] = *a->cached_input;
                if (a->output) rates["output"] = *a->output;
                pricing::set_user_pricing(a->agent, a->model, rates);
                // The rates shown are read back through get_pricing after saving, so they are the
                // effective ones rather than just the fields passed.
                write_out("Saved. Effective rates of " + agent + " " + a->model + ": " +
                          common::dumps(rates_json(pricing::get_pricing(a->agent, a->model))) + "\n");
                return 0;
            }
            if (unset_cmd->parsed()) {
                // unset_user_pricing reports whether an override existed; both outcomes exit 0.
                if (pricing::unset_user_pricing(a->agent, a->model))
                    write_out("Removed the override of " + agent + " " + a->model + ".\n");
                else
                    write_out("No override of " + agent + " " + a->model + "; nothing changed.\n");
                return 0;
            }
            if (get_cmd->parsed()) {
                write_out(common::dumps(rates_json(pricing::get_pricing(a->agent, a->model))) + "\n");
                return 0;
            }
            // Reaching here means cost was parsed, since each of the other four subcommands
            // returned above.
            models::UsageStats usage;
            usage.input_tokens = a->input_tokens;
            usage.output_tokens = a->output_tokens;
            usage.cache_read_tokens = a->cache_read_tokens;
            usage.cache_write_tokens = a->cache_write_tokens;
            // A pair without a rate has no price; 0.0 would read as a free run.
            if (pricing::get_pricing(a->agent, a->model).empty())
                throw common::ValueError("no rate for " + pricing::pair_name(a->agent, a->model) +
                                         " (kro pricing set " + a->agent + " " + a->model +
                                         " --input R --output R adds one)");
            // Printed through shortest_decimal, so a small cost appears in plain decimals, never
            // in exponent form.
            write_out(shortest_decimal(pricing::compute_cost(a->agent, a->model, usage)) + "\n");
            return 0;
        });
    }}};

}  // namespace
}  // namespace kro::app
