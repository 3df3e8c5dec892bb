#pragma once
// Raw health signals of an agent-program provider. Neither record forms a
// verdict: none in a field means "could not determine", and a caller
// composes "available" from the fields itself (for example: installed, and
// no auth signal whose token is expired).
//
// This header holds records and declarations only and pulls in no other
// part of kro: the provider interface includes it for the records.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kro::auth::health {

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// A best-effort, non-authoritative view of one provider's credentials.
struct AuthSignal {
    AuthSignal() = default;
    AuthSignal(bool present, std::string detail, std::optional<std::string> credentials_path = std::nullopt,
               std::optional<Timestamp> token_expires_at = std::nullopt,
               std::optional<bool> token_expired = std::nullopt)
        : present(present),
          detail(std::move(detail)),
          credentials_path(std::move(credentials_path)),
          token_expires_at(token_expires_at),
          token_expired(token_expired) {}

    // A credential source was found: no required file missing, or a counted
    // environment variable set to a non-empty value.
    bool present = false;
    // The non-empty pieces of the summary, joined by "; ".
    std::string detail;
    // Claude Code only: its OAuth credentials file, whether or not it exists.
    std::optional<std::string> credentials_path;
    std::optional<Timestamp> token_expires_at;  // UTC
    std::optional<bool> token_expired;          // strictly before now

    bool operator==(const AuthSignal&) const = default;
};

// Every raw signal of one provider. Built with the first four fields; a live
// probe fills the others afterwards.
struct ProviderHealth {
    ProviderHealth() = default;
    ProviderHealth(std::string provider, bool installed, std::optional<std::string> binary_path = std::nullopt,
                   std::optional<AuthSignal> auth = std::nullopt, bool probed = false,
                   std::optional<bool> rate_limited = std::nullopt, std::optional<int64_t> wait_minutes = std::nullopt,
                   std::optional<std::string> error = std::nullopt)
        : provider(std::move(provider)),
          installed(installed),
          binary_path(std::move(binary_path)),
          auth(std::move(auth)),
          probed(probed),
          rate_limited(rate_limited),
          wait_minutes(wait_minutes),
          error(std::move(error)) {}

    std::string provider;
    bool installed = false;
    std::optional<std::string> binary_path;
    std::optional<AuthSignal> auth;
    bool probed = false;
    std::optional<bool> rate_limited;
    std::optional<int64_t> wait_minutes;
    std::optional<std::string> error;

    bool operator==(const ProviderHealth&) const = default;
};

// Readable text forms, e.g. AuthSignal(present=True, detail='...', ...).
std::ostream& operator<<(std::ostream& os, const AuthSignal& signal);
std::ostream& operator<<(std::ostream& os, const ProviderHealth& health);

// Claude Code's credential signal: its files, or $ANTHROPIC_API_KEY, with
// the credentials path and the token's expiry.
AuthSignal claude_auth_signal();
// Codex's credential signal: its files, or $OPENAI_API_KEY.
AuthSignal codex_auth_signal();
// opencode's credential signal, from its files alone.
AuthSignal opencode_auth_signal();

// One ProviderHealth per distinct provider class of the registry, in the
// order each class is first reached through `names` (none: every key in
// registration order). Each class is built once and its check_health
// called with `live` and `model`. ValueError "Unknown provider 'x'.
// Available: ['a', 'b']" at the first unknown name; errors of building a
// provider or of its check_health pass through.
std::vector<ProviderHealth> check_providers(const std::optional<std::vector<std::string>>& names = std::nullopt,
                                            bool live = false,
                                            const std::optional<std::string>& model = std::nullopt);

namespace detail {

// The signal of `agent_name` from its credential definition (none known:
// only the environment counts) and the first of `env_vars` set to a
// non-empty value; with `claude_expiry`, Claude Code's credentials path and
// token expiry too.
AuthSignal _auth_signal(const std::string& agent_name, const std::vector<std::string>& env_vars = {},
                        bool claude_expiry = false);

// The token expiry of a Claude Code credentials file and whether it lies
// strictly before now; (none, none) on any error.
std::pair<std::optional<Timestamp>, std::optional<bool>> _claude_token_expiry(const std::string& path);

}  // namespace detail

}  // namespace kro::auth::health
