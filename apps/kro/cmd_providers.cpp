// kro providers: the health of every registered agent-program provider.
#include <optional>
#include <string>

#include "apps/kro/command.hpp"
#include "kro/agent/agent.hpp"
#include "kro/auth/health.hpp"
#include "kro/auth/health_report.hpp"
#include "kro/auth/providers.hpp"
#include "kro/agent/agent.hpp"

namespace kro::app {

// Shared with kro auth, so both commands swap in the same whole-row console when standard output
// is piped.
void whole_rows_when_piped();  // cmd_auth.cpp

namespace {

struct ProvidersArgs {
    bool live = false;
    std::optional<std::string> model;
};

Register providers_command{Command{
    "providers", "Show whether each agent program is installed and signed in", [](CLI::App& app) {
        auto a = std::make_shared<ProvidersArgs>();
        app.add_flag("--live", a->live, "Also send one minimal prompt per provider (costs a few tokens)");
        app.add_option("--model", a->model, "Model for the live probe");
        return std::function<int()>([=]() -> int {
            // Providers are registered first, so the health check sees every built-in one.
            agent::register_builtin_providers();
            const auto results = auth::health::check_providers(std::nullopt, a->live, a->model);
            // The console is swapped before console() is read and printed to, so the table below
            // goes through the piped sink.
            whole_rows_when_piped();
            console::Console& out = auth::providers::console();
            // An empty result still exits 0, with a one-line note instead of a table.
            if (results.empty()) {
                out.print(console::Text("No providers registered."));
                return 0;
            }
            out.print(auth::health::providers_table(results));
            return 0;
        });
    }}};

}  // namespace
}  // namespace kro::app
