/*
 * Turns a list of ProviderHealth records into a console table with one row per record, in the
 * order given. Helper functions reduce the optional credential, token and probe fields to short
 * text cells, and providers_table lays these out under fixed column headings.
 */
#include "kro/auth/health_report.hpp"

#include "kro/auth/providers.hpp"

namespace kro::auth::health {

namespace {

// No signal at all reads "not introspected"; otherwise the state comes first, e.g. "present:
// $OPENAI_API_KEY set".
std::string credentials_cell(const std::optional<AuthSignal>& auth) {
    if (!auth) return "not introspected";
    std::string cell = auth->present ? "present" : "missing";
    if (!auth->detail.empty()) cell += ": " + auth->detail;
    return cell;
}

std::string token_cell(const std::optional<AuthSignal>& auth) {
    // Blank without a known expiry; an unknown expired flag counts as not expired.
    if (!auth || !auth->token_expires_at) return "";
    std::string cell = providers::detail::isoformat(*auth->token_expires_at);
    if (auth->token_expired.value_or(false)) cell += " (expired)";
    return cell;
}

std::string probe_cell(const ProviderHealth& h) {
    // Checked in this order: not probed "-", then an error, which wins over a rate limit, then a
    // rate limit, e.g. wait_minutes 5 gives "rate limited (wait 5 min)", else "ok".
    if (!h.probed) return "-";
    if (h.error) return "error: " + *h.error;
    if (h.rate_limited.value_or(false))
        return h.wait_minutes ? "rate limited (wait " + std::to_string(*h.wait_minutes) + " min)" : "rate limited";
    return "ok";
}

}  // namespace

console::Table providers_table(const std::vector<ProviderHealth>& results) {
    console::Table table("kro providers", true);
    table.add_column("Provider", "bold");
    table.add_column("Installed");
    table.add_column("Binary", "dim");
    table.add_column("Credentials");
    table.add_column("Token expires");
    table.add_column("Probe");
    for (const auto& h : results) {
        std::vector<console::Text> cells;
        // The cells follow the column order, and a missing binary path leaves its cell blank.
        for (const std::string& cell : {h.provider, std::string(h.installed ? "yes" : "no"),
                                        h.binary_path.value_or(""), credentials_cell(h.auth), token_cell(h.auth),
                                        probe_cell(h)})
            cells.emplace_back(cell);
        table.add_row(std::move(cells));
    }
    return table;
}

}  // namespace kro::auth::health
