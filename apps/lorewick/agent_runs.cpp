/*
 * Helpers the agent-running commands call around their runs: restoring set-aside pages, reporting
 * the cross-linking pass, checking --prompt-budget and --repo before any run, and turning a held
 * signal into an exit status. The checks rethrow library errors with the option's name in front.
 * Once settle() has run, the signal state it saw fixes what exit_status() reports.
 */
#include "apps/lorewick/agent_runs.hpp"

#include <csignal>
#include <iostream>

#include "apps/lorewick/command.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "lorewick/src/be/krobridge.hpp"
#include "lorewick/src/be/prompt_budget.hpp"
#include "lorewick/src/be/updater/pagestore.hpp"

namespace lorewick::app {

void restore_set_aside_pages(const std::string& docs) {
    for (const auto& page : updater::pagestore::restore_set_aside(docs))
        std::cout << "Restored " << page << " (set aside by an interrupted run)" << std::endl;
}

bool report_crosslink(const crosslinker::CrossLinkReport& report, const std::string& command, bool summary) {
    if (summary) std::cout << report.summary() << "\n";
    // Unwritten pages are reported before warnings; the return value comes from report.complete(),
    // not from these lists.
    for (const auto& p : report.pages_unwritten)
        std::cerr << "lorewick " << command << ": cross-linking: " << p.page << ": not written: " << p.reason << "\n";
    for (const auto& w : report.warnings)
        std::cerr << "lorewick " << command << ": cross-linking: " << w.page << ": " << w.reason << "\n";
    return report.complete();
}

CLI::Option* add_prompt_budget_option(CLI::App& app, int& tokens, const std::string& help) {
    return app.add_option("--prompt-budget", tokens, help)
        ->check(accepted_by([](const std::string& text) { prompt_budget::parse_budget_tokens(text); }));
}

void check_prompt_budget(const std::string& provider, int tokens) {
    try {
        krobridge::check_prompt_budget(provider, static_cast<std::size_t>(tokens));
    } catch (const common::ValueError& e) {
        // The library's ValueError becomes a usage error, prefixed so the message names the option
        // the user gave.
        throw UsageError(std::string("--prompt-budget: ") + e.what());
    }
}

void check_repo_folder(const std::string& repo) {
    try {
        common::files::check_readable_dir(repo);
    } catch (const common::OSError& e) {
        // Still an OSError, so callers catch it as before; only the message gains the option name.
        throw common::OSError(std::string("--repo: ") + e.what());
    }
}

void StopOnSignal::settle() {
    // Becomes engaged even when pending() is 0, so a signal arriving after this no longer changes
    // the result.
    if (!settled_) settled_ = common::interrupt::pending();
}

std::optional<int> StopOnSignal::exit_status(const std::string& command) const {
    const int signum = settled_ ? *settled_ : common::interrupt::pending();
    if (signum == 0) return std::nullopt;
    const char* name = signum == SIGINT ? "SIGINT" : signum == SIGTERM ? "SIGTERM" : signum == SIGHUP ? "SIGHUP" : "a signal";
    std::cerr << "lorewick " << command << ": stopped by " << name << "\n";
    // For example SIGINT (2) gives 130, the same status main returns for a keyboard interrupt.
    return 128 + signum;
}

}  // namespace lorewick::app
