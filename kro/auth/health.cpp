/*
 * Builds raw credential signals for the known agents and collects one health record per provider
 * class, plus text forms of both records. _auth_signal checks an agent's credential files in the
 * user's home through its definition, then the listed environment variables, and for Claude Code
 * also reads the token expiry through _claude_token_expiry. check_providers turns requested names
 * into provider classes from the registry, builds each distinct class once and asks it for its
 * health. The output operators print every field in declaration order, with True, False and None
 * for flags and empty optionals.
 */
#include "kro/auth/health.hpp"

#include <cstdlib>
#include <exception>
#include <ostream>
#include <set>

#include "common/env_paths.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "kro/auth/json_text.hpp"
#include "kro/auth/providers.hpp"
#include "kro/provider.hpp"

namespace kro::auth::health {

using common::ordered_json;

namespace {

std::string py_bool(bool b) { return b ? "True" : "False"; }

// Empty optionals print as None; otherwise `show` formats the held value.
template <class T, class F>
std::string py_optional(const std::optional<T>& v, F show) {
    return v ? show(*v) : "None";
}

std::string text_repr(const std::string& s) { return common::repr(s); }

std::string timestamp_repr(const Timestamp& t) { return providers::detail::isoformat(t); }

}  // namespace

std::ostream& operator<<(std::ostream& os, const AuthSignal& s) {
    return os << "AuthSignal(present=" << py_bool(s.present) << ", detail=" << common::repr(s.detail)
              << ", credentials_path=" << py_optional(s.credentials_path, text_repr)
              << ", token_expires_at=" << py_optional(s.token_expires_at, timestamp_repr)
              << ", token_expired=" << py_optional(s.token_expired, py_bool) << ")";
}

std::ostream& operator<<(std::ostream& os, const ProviderHealth& h) {
    os << "ProviderHealth(provider=" << common::repr(h.provider) << ", installed=" << py_bool(h.installed)
       << ", binary_path=" << py_optional(h.binary_path, text_repr) << ", auth=";
    // The nested signal uses its own operator, so a present auth appears as a full AuthSignal(...)
    // inside the ProviderHealth text.
    if (h.auth)
        os << *h.auth;
    else
        os << "None";
    return os << ", probed=" << py_bool(h.probed) << ", rate_limited=" << py_optional(h.rate_limited, py_bool)
              << ", wait_minutes=" << py_optional(h.wait_minutes, [](int64_t m) { return std::to_string(m); })
              << ", error=" << py_optional(h.error, text_repr) << ")";
}

namespace detail {

// Each missing piece (file, object shape, claudeAiOauth, expiresAt) gives (none, none), and so
// does any exception from reading or converting, so a broken file never fails a health check.
std::pair<std::optional<Timestamp>, std::optional<bool>> _claude_token_expiry(const std::string& path) {
    try {
        if (!common::files::exists(path)) return {};
        const ordered_json data = providers::detail::read_json(path, providers::detail::MAX_CREDENTIAL_BYTES);
        if (!data.is_object()) return {};
        const auto oauth_it = data.find("claudeAiOauth");
        if (oauth_it == data.end()) return {};
        if (!oauth_it->is_object()) return {};
        const auto expires_it = oauth_it->find("expiresAt");
        if (expires_it == oauth_it->end() || !common::is_set(*expires_it)) return {};
        // expiresAt is read as milliseconds since the epoch, so 1000 means one second past it and
        // comes out expired.
        const Timestamp expiry = providers::detail::utc_from_millis(*expires_it);
        // Now is cut to microseconds to match Timestamp's precision; expired means strictly
        // earlier, so an expiry equal to now still counts as valid.
        const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
        return {expiry, expiry < now};
    } catch (const std::exception&) {
        return {};
    }
}

AuthSignal _auth_signal(const std::string& agent_name, const std::vector<std::string>& env_vars,
                        bool claude_expiry) {
    const std::string home = common::env_paths::home_dir();
    const providers::AgentAuthProvider* definition = providers::find_provider(agent_name);
    std::optional<std::vector<std::string>> missing;
    // An agent with no definition leaves `missing` empty as an optional, so only the environment
    // can make it present.
    if (definition) missing = definition->validate(home);
    // The definition test comes first, so `missing` is only dereferenced when it was filled.
    const bool file_present = definition && missing->empty();
    std::optional<std::string> env_hit;
    // Only the first variable with a non-empty value is reported; one set to "" counts as unset.
    for (const auto& var : env_vars)
        if (const char* value = std::getenv(var.c_str()); value && *value) {
            env_hit = var;
            break;
        }
    AuthSignal signal;
    signal.present = file_present || env_hit.has_value();
    std::vector<std::string> pieces;
    if (file_present) pieces.push_back(definition->describe(home));
    if (env_hit) pieces.push_back("$" + *env_hit + " set");
    // Names the first missing file, giving "no credentials (X missing)"; an unknown agent gets "no
    // credentials found".
    if (!signal.present)
        pieces.push_back(missing && !missing->empty() ? "no credentials (" + missing->front() + " missing)"
                                                      : "no credentials found");
    // Drops empty pieces, such as an empty describe() result, so detail never has a stray "; ".
    std::erase_if(pieces, [](const std::string& p) { return p.empty(); });
    signal.detail = common::join(pieces, "; ");
    if (claude_expiry) {
        // The path is filled even when the file is absent.
        signal.credentials_path = providers::detail::home_path(home, ".claude/.credentials.json");
        std::tie(signal.token_expires_at, signal.token_expired) = _claude_token_expiry(*signal.credentials_path);
    }
    return signal;
}

}  // namespace detail

AuthSignal claude_auth_signal() { return detail::_auth_signal("claude", {"ANTHROPIC_API_KEY"}, true); }

AuthSignal codex_auth_signal() { return detail::_auth_signal("codex", {"OPENAI_API_KEY"}); }

AuthSignal opencode_auth_signal() { return detail::_auth_signal("opencode"); }

std::vector<ProviderHealth> check_providers(const std::optional<std::vector<std::string>>& names, bool live,
                                            const std::optional<std::string>& model) {
    const auto registry = provider::provider_registry();
    std::vector<std::string> visit;
    if (names)
        visit = *names;
    else
        for (const auto& [key, cls] : registry) visit.push_back(key);
    std::set<const provider::ProviderClass*> seen;
    std::vector<ProviderHealth> out;
    for (const auto& name : visit) {
        provider::ProviderClassPtr cls = provider::find_provider_class(name);
        if (!cls) {
            std::vector<std::string> keys;
            // The message quotes every key, in registry order.
            for (const auto& [key, c] : provider::provider_registry()) keys.push_back(common::repr(key));
            throw common::ValueError("Unknown provider " + common::repr(name) + ". Available: [" +
                                     common::join(keys, ", ") + "]");
        }
        // Names that map to the same class yield one entry, placed where the class was first
        // reached, and the class is not built again.
        if (!seen.insert(cls.get()).second) continue;
        std::unique_ptr<provider::Provider> instance = cls->make();
        // Errors from building the instance or from check_health are not caught.
        out.push_back(instance->check_health(live, model));
    }
    return out;
}

}  // namespace kro::auth::health
