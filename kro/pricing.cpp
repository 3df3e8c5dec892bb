/*
 * Prices token usage from two layers of rates kept per agent and model. The first is a baked JSON
 * table, read once under a mutex and cached in shared state. The second is the user's "pricing"
 * section of the configuration, loaded again on every lookup. get_pricing finds each layer's entry
 * for the canonical agent and the model, writes the user's fields over the baked ones and keeps
 * only finite numeric rate fields; cost_at turns those rates and token counts into dollars, and
 * the text helpers format the results. set_user_pricing and unset_user_pricing edit and save the
 * configuration, and set_baked_pricing_path clears both the cache and the one-time configuration
 * warning.
 */
#include "kro/pricing.hpp"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "kro/config.hpp"
#include "kro/logger.hpp"

namespace kro::pricing {

namespace {

// The logger is looked up once, on the first call, and the same pointer is returned after that.
std::shared_ptr<spdlog::logger> module_logger() {
    static const auto log = logger::get_logger("kro.pricing");
    return log;
}

// The mutex guards both the override path and the cached table, so a reset by
// set_baked_pricing_path cannot interleave with a read in baked_table. An empty cache means the
// table has not been read since the last reset.
struct BakedState {
    std::mutex mutex;
    std::optional<std::string> path_override;
    std::shared_ptr<const ordered_json> cache;
};

// A function-local static, so the state is built on first use, with thread-safe initialisation,
// before any caller locks its mutex.
BakedState& baked_state() {
    static BakedState s;
    return s;
}

// readlink does not terminate the text, so one byte of the buffer is kept back and the length
// comes from its return value. On failure "." is used instead, which makes the default places
// relative to the current directory.
std::string program_dir() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    return common::paths::dirname(std::string(buf, static_cast<size_t>(n)));
}

// The table in `path`; `where` names the file, or the places looked at, in
// the warning for a table that cannot be read.
std::shared_ptr<const ordered_json> read_baked(const std::string& path, const std::string& where) {
    // Any common::Error raised by the read, the UTF-8 check, the parse or the object check reaches
    // the handler below. A missing file, bad bytes and a JSON array therefore all end the same
    // way.
    try {
        std::string bytes = common::files::read_bytes(path);
        if (!common::valid_utf8(bytes)) throw common::ValueError("not UTF-8 text");
        ordered_json table = common::loads(bytes);
        if (!table.is_object()) throw common::ValueError("not a JSON object");
        return std::make_shared<const ordered_json>(std::move(table));
    } catch (const common::Error& e) {
        // Reported once: the empty table stays for the rest of the process.
        module_logger()->warn("Could not read baked pricing at {}", where);
        // The reason goes only to the debug level, so the warning names just the location.
        module_logger()->debug("{}", e.what());
        // Returning an empty object instead of throwing lets callers treat an unreadable table as
        // one that prices nothing; baked_table caches this result like a good one.
        return std::make_shared<const ordered_json>(ordered_json::object());
    }
}

// The table of the first default place that holds a file; when none does,
// the warning names every place looked at, so that a copied program says
// where its table may go.
std::shared_ptr<const ordered_json> read_baked_default() {
    const std::string path = detail::baked_pricing_path();
    if (common::files::is_file(path)) return read_baked(path, path);
    // When no place holds a file, path is already the first place (baked_pricing_path's fallback),
    // so this read fails; only the text of the warning differs.
    return read_baked(path, common::join(detail::baked_pricing_places(), " or "));
}

// The table is read at most once per reset. The first caller fills the cache from the override if
// one is set, else from the default places, and later callers share the same immutable pointer.
// The lock is held across the read, so concurrent first callers do not read twice. A reset does
// not free a table that a caller still holds.
std::shared_ptr<const ordered_json> baked_table() {
    BakedState& s = baked_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.cache) s.cache = s.path_override ? read_baked(*s.path_override, *s.path_override) : read_baked_default();
    return s.cache;
}

// user_pricing runs on every lookup, so this flag keeps its warning to one per reset. exchange
// lets only the first thread that sets the flag log the warning.
std::atomic<bool>& config_warned() {
    static std::atomic<bool> warned{false};
    return warned;
}

// table[key] when it is an object, else an empty object.
const ordered_json& object_at(const ordered_json& table, std::string_view key) {
    // The static empty object lets both outcomes return a reference that stays valid for the whole
    // program.
    static const ordered_json empty = ordered_json::object();
    if (!table.is_object()) return empty;
    auto it = table.find(key);
    if (it == table.end() || !it->is_object()) return empty;
    return *it;
}

// Copies the baked entry, or an empty object, and then overwrites it key by key with the user's
// entry, so a user field replaces only that field. For example, baked {input: 3, output: 15} with
// user {output: 12} gives {input: 3, output: 12}. Keys that are not rates are copied too; callers
// filter them out.
ordered_json merge(const ordered_json& baked_entry, const ordered_json* user_entry) {
    ordered_json merged = baked_entry.is_object() ? baked_entry : ordered_json::object();
    if (user_entry && user_entry->is_object())
        for (auto it = user_entry->begin(); it != user_entry->end(); ++it) merged[it.key()] = it.value();
    return merged;
}

bool is_rate_field(std::string_view name) {
    for (auto f : RATE_FIELDS)
        if (f == name) return true;
    return false;
}

// A rate as a number: true and false count as 1 and 0; none for anything
// else.
std::optional<double> rate_value(const ordered_json& value) {
    // Booleans are tested first, so true and false price as 1 and 0; integers and floats both come
    // out as double.
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    return std::nullopt;
}

// The truth value of a stored entry: empty containers, empty text, zero,
// false and null are false.
bool truthy(const ordered_json& v) {
    switch (v.type()) {
        case ordered_json::value_t::null: return false;
        case ordered_json::value_t::boolean: return v.get<bool>();
        case ordered_json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case ordered_json::value_t::object:
        case ordered_json::value_t::array: return !v.empty();
        case ordered_json::value_t::number_float: return v.get<double>() != 0.0;
        case ordered_json::value_t::number_integer: return v.get<int64_t>() != 0;
        case ordered_json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
        default: return true;
    }
}

// A model id without the release date the vendors append
// ("claude-sonnet-4-5-20250929" gives "claude-sonnet-4-5").
std::string_view undated(std::string_view model) {
    // The id must end in a dash and exactly eight digits, with at least one character before the
    // dash. "m-12345678" gives "m"; "m-1234567" and any id under ten characters come back
    // unchanged. The result points into the caller's storage.
    if (model.size() < 10 || model[model.size() - 9] != '-') return model;
    for (std::size_t i = model.size() - 8; i < model.size(); ++i)
        if (model[i] < '0' || model[i] > '9') return model;
    return model.substr(0, model.size() - 9);
}

// The entry of `model` in an agent table. The programs report dated ids and
// people write the undated alias, so the two are one model: without an entry
// of its own, a model takes its alias's, else the first of its dated ids'.
const ordered_json* model_entry(const ordered_json& agent_table, std::string_view model) {
    // Lookup order: the exact key, then the undated alias, then the first dated key in table order
    // that has the same alias. "m-12345678" with no entry of its own tries "m" next, and then keys
    // such as "m-87654321", so a dated id can also take a sibling dated id's entry. The returned
    // pointer points into agent_table.
    if (!agent_table.is_object()) return nullptr;
    if (auto it = agent_table.find(model); it != agent_table.end()) return &*it;
    const std::string_view base = undated(model);
    if (base != model)
        if (auto it = agent_table.find(base); it != agent_table.end()) return &*it;
    for (auto it = agent_table.begin(); it != agent_table.end(); ++it)
        if (it.key() != model && undated(it.key()) == base && undated(it.key()) != it.key()) return &*it;
    return nullptr;
}

// This throws before save_user_config runs, so the file on disk stays as it was.
[[noreturn]] void not_an_object(const std::string& where) {
    throw common::ValueError(where + " in " + config::user_config_path() +
                             " is not a JSON object; the file was not changed");
}

}  // namespace

namespace detail {

// The second place goes through normpath so that ".." is folded away: a program in /opt/kro/bin
// gives /opt/kro/share/kro/defaults/pricing.json.
std::vector<std::string> baked_pricing_places() {
    const std::string dir = program_dir();
    return {common::paths::join({dir, "defaults", "pricing.json"}),
            common::paths::normpath(common::paths::join({dir, "..", "share", "kro", "defaults", "pricing.json"}))};
}

std::string baked_pricing_path() {
    const std::vector<std::string> places = baked_pricing_places();
    for (const std::string& place : places)
        if (common::files::is_file(place)) return place;
    // The first place is returned even when it does not exist, so callers always get a path they
    // can read or name.
    return places.front();
}

// The cache is cleared under the same lock that baked_table takes, so the next lookup rereads from
// the new place; callers still holding the old pointer keep that table alive.
void set_baked_pricing_path(std::optional<std::string> path) {
    BakedState& s = baked_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.path_override = std::move(path);
    s.cache.reset();
    config_warned() = false;
}

// Returns a copy, so callers can change it without touching the cached table.
ordered_json baked_pricing() { return *baked_table(); }

// The configuration is loaded on every call, so a save by set_user_pricing shows in the next
// lookup without a reset. A missing or non-object "pricing" key gives an empty table and no
// warning.
ordered_json user_pricing() {
    ordered_json cfg;
    try {
        cfg = config::load_user_config();
    } catch (const common::Error& e) {
        if (!config_warned().exchange(true))
            module_logger()->warn("Ignoring pricing overrides: {}", e.what());
        return ordered_json::object();
    }
    auto it = cfg.find("pricing");
    if (it == cfg.end() || !it->is_object()) return ordered_json::object();
    return *it;
}

ordered_json agent_tables(const ordered_json& table) {
    ordered_json out = ordered_json::object();
    if (!table.is_object()) return out;
    for (auto it = table.begin(); it != table.end(); ++it)
        if (it->is_object()) out[it.key()] = it.value();
    return out;
}

}  // namespace detail

Rates get_pricing(std::string_view agent_name, std::string_view model) {
    const std::string agent = config::canonical_provider(agent_name);
    auto baked = baked_table();
    // A baked entry that is missing or not an object prices as an empty object; a user entry that
    // is not an object is ignored by merge.
    static const ordered_json empty = ordered_json::object();
    const ordered_json* baked_found = model_entry(object_at(*baked, agent), model);
    const ordered_json& baked_entry = baked_found && baked_found->is_object() ? *baked_found : empty;
    const ordered_json user = detail::user_pricing();
    const ordered_json* user_entry = model_entry(object_at(user, agent), model);

    Rates rates;
    const ordered_json merged = merge(baked_entry, user_entry);
    // Rates keep the merged order: baked fields first, then fields that only the user has.
    for (auto it = merged.begin(); it != merged.end(); ++it) {
        if (!is_rate_field(it.key())) continue;
        const std::optional<double> value = rate_value(*it);
        // A rate that is not finite prices as unknown rather than as inf.
        if (!value || !std::isfinite(*value)) continue;
        rates.insert_or_assign(it.key(), *value);
    }
    return rates;
}

namespace {

// A missing rate counts as 0, so a pair with only an output rate still prices its output. Rates
// are per million tokens: 2000 input tokens at 3.0 plus 500 output tokens at 15.0 give (6000 +
// 7500) / 1000000 = 0.0135 dollars.
double cost_at(const Rates& rates, const models::UsageStats& usage) {
    auto rate = [&](const char* field) {
        const double* r = rates.find(field);
        return r ? *r : 0.0;
    };
    double total = static_cast<double>(usage.input_tokens) * rate("input") +
                   static_cast<double>(usage.cache_read_tokens) * rate("cached_input") +
                   static_cast<double>(usage.output_tokens) * rate("output");
    return total / 1'000'000.0;
}

}  // namespace

double compute_cost(std::string_view agent, std::string_view model, const models::UsageStats& usage) {
    return cost_at(get_pricing(agent, model), usage);
}

std::string pair_name(std::string_view agent, std::string_view model) {
    return std::string(agent) + "/" + std::string(model.empty() ? "(no model)" : model);
}

void price_usage(std::string_view agent, std::string_view model, models::UsageStats& usage) {
    const Rates rates = get_pricing(agent, model);
    usage.cost_usd = cost_at(rates, usage);
    // unpriced is set only when the pair has no rate at all and at least one counted token kind is
    // above zero. A pair with any rate, or a usage with no such tokens, clears it, and cost_usd is
    // then 0.
    const bool priced_tokens = usage.input_tokens > 0 || usage.cache_read_tokens > 0 || usage.output_tokens > 0;
    usage.unpriced = rates.empty() && priced_tokens ? pair_name(agent, model) : std::string();
}

std::string cost_text(const models::UsageStats& usage) { return "cost " + run_cost_text(usage.cost_usd, usage.unpriced); }

std::string usd_text(double usd) { return "$" + common::format_fixed(usd, 4); }

std::string run_cost_text(double usd, std::string_view unpriced) {
    if (unpriced.empty()) return usd_text(usd);
    // A zero sum with unpriced turns shows as unknown rather than $0.0000.
    if (usd == 0.0) return "unknown (no rate for " + std::string(unpriced) + ")";
    return usd_text(usd) + " + turns with no rate for " + std::string(unpriced);
}

std::string cost_sum_text(double usd, int64_t runs, int64_t unpriced_runs) {
    if (unpriced_runs == 0) return usd_text(usd);
    const std::string apart = common::grouped(unpriced_runs) + (unpriced_runs == 1 ? " run" : " runs") + " without a rate";
    // The result is unknown only when every run lacked a rate and the sum is exactly zero. For
    // example, 3 runs with 1 unpriced and 0.5 dollars gives "$0.5000 + 1 run without a rate".
    if (unpriced_runs == runs && usd == 0.0) return "unknown (" + apart + ")";
    return usd_text(usd) + " + " + apart;
}

void set_user_pricing(std::string_view agent_name, std::string_view model_name, const ordered_json& rates) {
    if (!rates.is_object()) throw common::TypeError("rates must be an object");
    // The update is checked whole before anything is loaded or saved.
    ordered_json update = ordered_json::object();
    for (auto it = rates.begin(); it != rates.end(); ++it) {
        // A null never reaches update, so the stored field keeps its value.
        if (!is_rate_field(it.key()) || it->is_null()) continue;
        const std::optional<double> number = rate_value(*it);
        if (!number) throw common::TypeError("rate " + common::repr(it.key()) + " must be a number");
        const double value = *number;
        if (!std::isfinite(value) || value < 0.0)
            throw common::ValueError("rate " + common::repr(it.key()) + " must be a finite number of at least 0, not " +
                                     common::repr_float(value));
        update[it.key()] = value;
    }

    const std::string agent = config::canonical_provider(agent_name);
    const std::string model(model_name);
    // The configuration is loaded only after every rate has passed its checks, so a bad rate
    // throws before the file is read.
    ordered_json cfg = config::load_user_config();
    // Missing levels are created as empty objects. A pair whose rates are all null or unknown
    // still gets an empty entry {}, which is saved.
    if (!cfg.contains("pricing")) cfg["pricing"] = ordered_json::object();
    ordered_json& table = cfg["pricing"];
    if (!table.is_object()) not_an_object("\"pricing\"");
    if (!table.contains(agent)) table[agent] = ordered_json::object();
    ordered_json& agent_table = table[agent];
    if (!agent_table.is_object()) not_an_object("\"pricing\" -> " + common::quote(agent));
    if (!agent_table.contains(model)) agent_table[model] = ordered_json::object();
    ordered_json& entry = agent_table[model];
    if (!entry.is_object()) not_an_object("\"pricing\" -> " + common::quote(agent) + " -> " + common::quote(model));
    // Only the fields in update are written, so the entry's other fields stay.
    for (auto it = update.begin(); it != update.end(); ++it) entry[it.key()] = it.value();
    config::save_user_config(cfg);
}

// Only the exact model key is removed, without get_pricing's alias matching. Parents left empty
// are pruned, so the file keeps no empty pricing objects.
bool unset_user_pricing(std::string_view agent_name, std::string_view model_name) {
    const std::string agent = config::canonical_provider(agent_name);
    const std::string model(model_name);
    ordered_json cfg = config::load_user_config();
    auto table = cfg.find("pricing");
    if (table == cfg.end() || !table->is_object()) return false;
    auto agent_table = table->find(agent);
    if (agent_table == table->end() || !agent_table->is_object() || !agent_table->contains(model)) return false;
    agent_table->erase(model);
    if (agent_table->empty()) table->erase(agent);
    if (table->empty()) cfg.erase("pricing");
    config::save_user_config(cfg);
    return true;
}

std::vector<ordered_json> describe_pricing() {
    const ordered_json baked = detail::agent_tables(*baked_table());
    const ordered_json user = detail::agent_tables(detail::user_pricing());
    // std::set sorts by bytes, which for UTF-8 text is code-point order; the union includes pairs
    // that only the user layer knows.
    std::set<std::string> agents;
    for (auto it = baked.begin(); it != baked.end(); ++it) agents.insert(it.key());
    for (auto it = user.begin(); it != user.end(); ++it) agents.insert(it.key());

    std::vector<ordered_json> rows;
    for (const std::string& agent : agents) {
        const ordered_json& baked_agent = object_at(baked, agent);
        const ordered_json& user_agent = object_at(user, agent);
        std::set<std::string> models;
        for (auto it = baked_agent.begin(); it != baked_agent.end(); ++it) models.insert(it.key());
        for (auto it = user_agent.begin(); it != user_agent.end(); ++it) models.insert(it.key());
        for (const std::string& model : models) {
            static const ordered_json empty = ordered_json::object();
            auto b = baked_agent.find(model);
            auto u = user_agent.find(model);
            // Entries are found by exact key here, without model_entry's alias matching, so a
            // dated id and its undated alias show as separate rows.
            const ordered_json& baked_entry = b == baked_agent.end() ? empty : *b;
            const ordered_json* user_entry = u == user_agent.end() ? nullptr : &*u;
            const ordered_json merged = merge(baked_entry, user_entry);
            ordered_json row = ordered_json::object();
            row["agent"] = agent;
            row["model"] = model;
            for (auto field : RATE_FIELDS) {
                auto v = merged.find(field);
                // Values are copied as stored, without passing through rate_value, so a value that
                // get_pricing would ignore still shows here.
                row[std::string(field)] = v == merged.end() ? ordered_json(nullptr) : *v;
            }
            // An empty or falsy user entry, such as the {} that a set with only nulls leaves,
            // counts as baked.
            row["source"] = user_entry && truthy(*user_entry) ? "user" : "baked";
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

}  // namespace kro::pricing
