/*
 * Reads and writes the user's JSON configuration under the home folder, and picks a model for a
 * provider and tier. read_config_file is the only reader: load_user_config turns its "no file"
 * answer into an empty object, and save_user_config calls it first, so a file that cannot be
 * parsed stops the write before anything changes. get_model looks in the user's "models" table
 * first and then in the built-in default_models table. Both tables are keyed by the name
 * canonical_provider returns.
 */
#include "kro/config.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "common/env_paths.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace kro::config {

std::string user_config_dir() { return common::paths::join(common::env_paths::home_dir(), ".kro"); }

std::string user_config_path() { return common::paths::join(user_config_dir(), "config.json"); }

namespace {

// Every parse failure goes through here, so each error names the file; it never returns.
[[noreturn]] void malformed(const std::string& path, const std::string& why) {
    throw common::ValueError("Invalid kro configuration file " + path + ": " + why);
}

// The parsed file, or none when there is no file.
std::optional<ordered_json> read_config_file(const std::string& path) {
    std::string bytes;
    try {
        // read_capped refuses files larger than MAX_CONFIG_FILE_BYTES. Only a missing file is
        // caught here; every other read error passes to the caller.
        bytes = common::files::read_capped(path, MAX_CONFIG_FILE_BYTES);
    } catch (const common::FileNotFoundError&) {
        return std::nullopt;
    }
    // UTF-8 is checked before parsing, with its own message.
    if (!common::valid_utf8(bytes)) malformed(path, "not UTF-8 text");
    ordered_json data;
    try {
        data = common::loads(bytes);
    } catch (const common::ValueError& e) {
        malformed(path, e.what());
    }
    if (!data.is_object()) malformed(path, "not a JSON object");
    return data;
}

}  // namespace

ordered_json load_user_config() {
    auto data = read_config_file(user_config_path());
    return data ? std::move(*data) : ordered_json::object();
}

void save_user_config(const ordered_json& config) {
    if (!config.is_object()) throw common::TypeError("config must be a JSON object");
    const std::string dir = user_config_dir();
    const std::string path = user_config_path();
    // Refuses before writing anything: the user's file may hold settings we
    // cannot read, and a rewrite would lose them.
    read_config_file(path);
    if (!common::files::is_dir(dir)) {
        // The mode given to mkdir is masked by the umask, which is why chmod follows. EEXIST, for
        // instance a directory made after the is_dir check, is passed over; any other failure
        // raises with the directory named.
        if (::mkdir(dir.c_str(), 0700) == 0)
            ::chmod(dir.c_str(), 0700);  // whatever the umask
        else if (errno != EEXIST)
            common::raise_os_error(errno, dir);
    }
    common::files::write_atomic(path, common::dumps_pretty(config) + "\n", 0600);
}

std::string canonical_provider(std::string_view name) {
    // The interactive provider runs the same program at the same rates.
    if (name == "claude" || name == "claude-code" || name == "tuitail") return "claude_code";
    return std::string(name);
}

const ordered_json& default_models() {
    // The table is built once, on first call, by a lambda invoked in place; a function-local
    // static makes that start thread-safe.
    static const ordered_json table = [] {
        ordered_json claude = {{"STRONGEST", "claude-opus-4-5"},
                               {"BALANCED", "claude-sonnet-4-5"},
                               {"FASTEST", "claude-haiku-4-5"}};
        ordered_json t = ordered_json::object();
        t["claude_code"] = claude;
        t["tuitail"] = claude;
        t["codex"] = {{"STRONGEST", "gpt-5-codex"}, {"BALANCED", "gpt-5"}, {"FASTEST", "gpt-5-mini"}};
        // opencode reaches many vendors; its own configuration picks the model.
        t["opencode"] = {{"STRONGEST", nullptr}, {"BALANCED", nullptr}, {"FASTEST", nullptr}};
        return t;
    }();
    return table;
}

std::optional<std::string> get_model(std::string_view provider, models::ModelTier tier) {
    const std::string name = canonical_provider(provider);
    const std::string tier_key(models::tier_name(tier));
    // pick has three outcomes. It gives none when this table holds nothing usable (no entry, or a
    // value that is neither text nor null). It gives an empty inner optional for null and the
    // model text for a string. The outer optional lets a null choice stop the fallback to the next
    // table.
    auto pick = [&](const ordered_json& table) -> std::optional<std::optional<std::string>> {
        auto p = table.find(name);
        if (p == table.end() || !p->is_object()) return std::nullopt;
        auto m = p->find(tier_key);
        if (m == p->end()) return std::nullopt;
        if (m->is_null()) return std::optional<std::string>{};
        if (m->is_string()) return std::optional<std::string>{m->get<std::string>()};
        return std::nullopt;
    };
    ordered_json user = load_user_config();
    // A user entry holding null wins over the built-in model: a null under codex for a tier
    // returns none even though the built-in table names a model there.
    if (auto models = user.find("models"); models != user.end() && models->is_object())
        if (auto chosen = pick(*models)) return *chosen;
    // A provider missing from both tables, or a tier key missing, also gives none, the same answer
    // as a null choice.
    if (auto chosen = pick(default_models())) return *chosen;
    return std::nullopt;
}

}  // namespace kro::config
