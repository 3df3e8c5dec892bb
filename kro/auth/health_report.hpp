#pragma once
// The health of several providers as one table, for a person at a terminal.

#include <vector>

#include "kro/auth/health.hpp"
#include "kro/console.hpp"

namespace kro::auth::health {

// One row per provider: whether its program is installed and where, what
// its credentials look like, its token's expiry, and the probe's outcome.
// Every cell is plain text: names, paths and details come from outside.
console::Table providers_table(const std::vector<ProviderHealth>& results);

}  // namespace kro::auth::health
