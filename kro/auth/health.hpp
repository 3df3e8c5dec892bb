#pragma once
// Raw health signals of an agent-program provider. Neither record forms a
// verdict: none in a field means "could not determine", and a caller
// composes "available" from the fields itself.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kro::auth::health {

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// A best-effort, non-authoritative view of one provider's credentials.
struct AuthSignal {
    bool present = false;
    std::string detail;
    std::optional<std::string> credentials_path;
    std::optional<Timestamp> token_expires_at;  // UTC
    std::optional<bool> token_expired;

    bool operator==(const AuthSignal&) const = default;
};

// Every raw signal of one provider. Built with the first four fields; a live
// probe fills the others afterwards.
struct ProviderHealth {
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

}  // namespace kro::auth::health
