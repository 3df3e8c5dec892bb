#pragma once
// The user configuration of kro: ~/.kro/config.json (the home folder read at
// each call), default models per provider and model tier, and the canonical
// names of providers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "kro/models.hpp"

namespace kro::config {

using common::ordered_json;

// <home>/.kro and <home>/.kro/config.json.
std::string user_config_dir();
std::string user_config_path();

// Largest configuration file read: settings a person writes by hand.
inline constexpr size_t MAX_CONFIG_FILE_BYTES = size_t{1} << 20;

// The whole user configuration: an empty object when the file does not
// exist. A file that exists but is not UTF-8 text holding one JSON object
// raises ValueError naming the file (OSError kinds when it cannot be read).
// A file that is not a regular one (links followed), or larger than
// MAX_CONFIG_FILE_BYTES, is refused unread (common::files::read_capped).
ordered_json load_user_config();

// Stores the whole configuration atomically: a temporary file in ~/.kro,
// then a rename. A new file gets mode 0600 and a new ~/.kro mode 0700; an
// existing file keeps its mode. A file that exists but does not hold a JSON
// object is never overwritten (ValueError naming it, as load_user_config);
// a configuration that is not an object raises TypeError.
void save_user_config(const ordered_json& config);

// The name under which a provider's settings and rates are kept: "claude"
// and "claude-code" are "claude_code", every other name is itself.
std::string canonical_provider(std::string_view name);

// The built-in model of a provider for a tier, or none when the provider's
// own configuration chooses: {provider: {tier name: model or null}}.
const ordered_json& default_models();

// The model for `provider` (any alias) and `tier`: the user's choice under
// "models" -> provider -> tier name in the configuration when it names one
// (a text, or null for "let the provider choose"), else the built-in one.
// Errors of load_user_config pass to the caller.
std::optional<std::string> get_model(std::string_view provider, models::ModelTier tier);

}  // namespace kro::config
