/*
 * Supplies the default behaviour of the provider and session base classes, together with a
 * process-wide registry from which providers are created by name or alias. Most hooks return
 * nothing or throw NotImplementedError unless a backend overrides them. check_limit drives
 * start_session, send, detect_usage_limit and end to probe a backend once, and check_health wraps
 * that probe. The registry is a mutex-guarded list of key and class pairs in registration order;
 * registering a key that is already present replaces its class in place.
 */
#include "kro/provider.hpp"

#include <sys/stat.h>

#include <mutex>

#include "common/env_paths.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "kro/display.hpp"

namespace kro::provider {

namespace {

std::shared_ptr<spdlog::logger> module_logger() {
    static const auto log = logger::get_logger("kro.provider");
    return log;
}

}  // namespace

// Null, absent or non-object options all give none; only a value that is present and is not a
// string throws.
std::optional<std::string> text_option(const Options& options, std::string_view name) {
    if (!options.is_object()) return std::nullopt;
    auto it = options.find(name);
    if (it == options.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw common::TypeError(std::string(name) + " must be a string or None");
    return it->get<std::string>();
}

// --- ProviderSession defaults -----------------------------------------------

std::optional<int64_t> ProviderSession::detect_usage_limit(const models::Turn&) { return std::nullopt; }

std::optional<std::string> ProviderSession::session_id() const { return std::nullopt; }

std::optional<std::string> ProviderSession::resume_key() const { return std::nullopt; }

// Copies the turns, usage and duration from a saved trajectory and marks the session as having
// sent, so a resumed session counts as past its first message. An empty created_at keeps the
// session's own value.
void ProviderSession::_restore_from_trajectory(const models::Trajectory& trajectory) {
    _turns = trajectory.turns;
    _total_usage = trajectory.usage;
    _total_duration_ms = trajectory.duration_ms;
    if (!trajectory.created_at.empty()) _created_at = trajectory.created_at;
    _has_sent = true;
}

std::optional<std::string> ProviderSession::last_raw_output() const { return std::nullopt; }

void ProviderSession::set_step_callback(StepCallback) {}

void ProviderSession::set_logger(std::shared_ptr<logger::AgentLogger>) {}

// --- Provider defaults --------------------------------------------------------

const std::set<std::string>& Provider::SESSION_OPTIONS() {
    // Built once and returned by reference, so the set outlives every caller.
    static const std::set<std::string> names = {"model", "system_prompt", "session_id", "reasoning", "cwd"};
    return names;
}

const std::set<std::string>& Provider::EXTRA_SESSION_OPTIONS() {
    static const std::set<std::string> names;
    return names;
}

// warn_unknown_options reads the known names through these two accessors rather than through the
// static sets directly.
const std::set<std::string>& Provider::session_options() const { return SESSION_OPTIONS(); }

const std::set<std::string>& Provider::extra_session_options() const { return EXTRA_SESSION_OPTIONS(); }

// Keys found in neither set are gathered into a std::set, so each one is listed once and in order.
// Nothing is logged for null, non-object or empty options, or when every key is known. The unknown
// options are only reported, not removed.
void Provider::warn_unknown_options(const Options& kwargs) const {
    if (!kwargs.is_object() || kwargs.empty()) return;
    const auto& known = session_options();
    const auto& extra = extra_session_options();
    std::set<std::string> unknown;  // byte order of UTF-8 is code-point order
    for (auto it = kwargs.begin(); it != kwargs.end(); ++it)
        if (!known.count(it.key()) && !extra.count(it.key())) unknown.insert(it.key());
    if (unknown.empty()) return;
    module_logger()->warn(
        "{}: ignoring unsupported session option(s): {} \u2014 this backend does not implement them, so they will "
        "have no effect.",
        name(), common::join(std::vector<std::string>(unknown.begin(), unknown.end()), ", "));
}

// stat follows symlinks, so a link to a directory passes; the path is returned as it was given. A
// missing cwd stays none.
std::optional<std::string> Provider::resolve_cwd(const std::optional<std::string>& cwd) const {
    if (!cwd) return std::nullopt;
    struct stat st{};
    if (::stat(cwd->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw common::NotADirectoryError("cwd is not a directory: " + *cwd);
    return *cwd;
}

// The default always throws, and the tier name is appended to the message.
std::optional<std::string> Provider::resolve_model(models::ModelTier tier) const {
    throw common::NotImplementedError(
        name() +
        " provider does not implement resolve_model(); pass an explicit model string instead of ModelTier." +
        std::string(models::tier_name(tier)));
}

Options Provider::resolve_tool_restrictions(models::ToolGroup) const { return Options::object(); }

void check_tool_group(models::ToolGroup tools) {
    // Only emptiness is checked here.
    if (tools.empty()) throw common::ValueError("ToolGroup must not be empty \u2014 at least one group is required.");
}

// The global display is cleared for the probe, and a guard restores it in its destructor on every
// exit, including exceptions. Extra options from _limit_probe_kwargs may not repeat "model" or
// "system_prompt" or set "mcp_servers"; a clash throws TypeError before any session starts.
std::optional<int64_t> Provider::check_limit(const std::optional<std::string>& model) {
    auto previous = display::get_global_display();
    display::set_global_display(nullptr);
    // Puts the display back on every way out, after the session has ended.
    struct RestoreDisplay {
        // A reference to the local previous, which lives until the guard is destroyed at the end
        // of the function.
        decltype(previous)& display_;
        ~RestoreDisplay() { display::set_global_display(display_); }
    } restore{previous};

    Options options = Options::object();
    options["model"] = model ? Options(*model) : Options(nullptr);
    options["system_prompt"] = std::string(PROBE_SYSTEM_PROMPT);
    Options extra = _limit_probe_kwargs();
    if (!extra.is_null() && !extra.is_object()) throw common::TypeError("_limit_probe_kwargs() must return an object");
    if (extra.is_object()) {
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            if (it.key() == "mcp_servers" || options.contains(it.key()))
                throw common::TypeError("check_limit() got multiple values for keyword argument " +
                                        common::repr(it.key()));
            options[it.key()] = it.value();
        }
    }

    // The session starts with no MCP servers. end() runs on both the normal path and the error
    // path before the result or the error leaves.
    std::unique_ptr<ProviderSession> session = start_session({}, options);
    std::optional<int64_t> minutes;
    try {
        models::Turn turn = session->send(std::string(PROBE_MESSAGE));
        // None means the probe's turn showed no usage limit.
        minutes = session->detect_usage_limit(turn);
    } catch (...) {
        // An error of end() replaces the one that brought us here.
        session->end();
        throw;
    }
    session->end();
    return minutes;
}

Options Provider::_limit_probe_kwargs() const { return Options::object(); }

std::string Provider::binary_name() const { return name(); }

std::optional<std::string> Provider::find_binary() const { return common::env_paths::which(binary_name()); }

std::optional<auth::health::AuthSignal> Provider::check_auth() const { return std::nullopt; }

// The binary lookup and the auth check always run; the live probe runs only when it is asked for
// and the binary was found. A std::exception from the probe is stored in error instead of being
// raised, and rate_limited and wait_minutes are then left unset.
auth::health::ProviderHealth Provider::check_health(bool live, const std::optional<std::string>& model) {
    std::optional<std::string> path = find_binary();
    auth::health::ProviderHealth health;
    health.provider = name();
    health.installed = path.has_value();
    health.binary_path = path;
    health.auth = check_auth();
    if (!live || !health.installed) return health;
    health.probed = true;
    try {
        std::optional<int64_t> minutes = check_limit(model);
        health.rate_limited = minutes.has_value();
        health.wait_minutes = minutes;
    } catch (const std::exception& e) {
        // Interruptions are not std::exception and pass through.
        health.error = e.what();
    }
    return health;
}

models::InteractiveResult Provider::start_interactive(const std::string&, const std::vector<models::MCPServer>&,
                                                      int64_t, const Options&) {
    throw common::NotImplementedError(name() + " provider does not support interactive mode.");
}

std::optional<std::string> Provider::resume_key_from_trajectory(const models::Trajectory&) const {
    return std::nullopt;
}

std::unique_ptr<ProviderSession> Provider::resume_session(const std::vector<models::MCPServer>&, const std::string&,
                                                          const std::string&,
                                                          const std::optional<models::Trajectory>&, const Options&) {
    throw common::NotImplementedError(name() + " provider does not support resuming sessions.");
}

// --- registry -------------------------------------------------------------------

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::pair<std::string, ProviderClassPtr>> entries;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

// One class object is stored under the name and under each alias, so all of them share one
// factory. A key that is already present is replaced and keeps its position, while new keys go at
// the end.
void register_provider(const std::string& name, std::function<std::unique_ptr<Provider>()> make,
                       const std::vector<std::string>& aliases) {
    auto cls = std::make_shared<const ProviderClass>(ProviderClass{name, std::move(make)});
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto put = [&](const std::string& key) {
        for (auto& [k, v] : r.entries)
            if (k == key) {
                v = cls;
                return;
            }
        r.entries.emplace_back(key, cls);
    };
    put(name);
    for (const auto& alias : aliases) put(alias);
}

// Returns a copy taken under the lock, so callers can iterate over it without holding the lock.
std::vector<std::pair<std::string, ProviderClassPtr>> provider_registry() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.entries;
}

// A linear search by exact key; nullptr when the key is not registered.
ProviderClassPtr find_provider_class(std::string_view key) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& [k, v] : r.entries)
        if (k == key) return v;
    return nullptr;
}

// The error lists every registered key, aliases included, in registration order.
std::unique_ptr<Provider> create_provider(std::string_view key) {
    if (ProviderClassPtr cls = find_provider_class(key)) return cls->make();
    std::string names;
    for (const auto& [k, v] : provider_registry()) names += (names.empty() ? "" : ", ") + common::repr(k);
    throw common::ValueError("Unknown provider " + common::repr(key) + ". Available: [" + names + "]");
}

// Removes only this key; the same class stays reachable under its other names.
void unregister_provider(std::string_view key) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::erase_if(r.entries, [&](const auto& e) { return e.first == key; });
}

}  // namespace kro::provider
