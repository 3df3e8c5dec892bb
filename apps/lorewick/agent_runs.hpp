#pragma once
// What `update` and `generate` share around their agent runs: putting back
// the pages that a killed run left set aside, stopping cleanly on a signal,
// and telling what the closing cross-linking pass did.

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "common/interrupt.hpp"
#include "lorewick/src/be/crosslinker.hpp"

namespace lorewick::app {

// Puts back every page that an earlier run set aside and never settled (a
// run that was killed), before anything else happens to the docs folder,
// and says so: one line per page on stdout.
void restore_set_aside_pages(const std::string& docs);

// Held while a command runs agents: TERM, INT and HUP are recorded instead
// of ending the process, so the running agent program and its tool servers
// are stopped (TERM, then KILL after the grace period), set-aside pages go
// back, private folders are removed and the command writes what it has.
// Prints the pass's summary (stdout, unless `summary` is false), then each
// page it could not write and each page it left alone ("lorewick COMMAND:
// cross-linking: PAGE: REASON" on stderr). True when it left none: only then
// may the folder be recorded as documenting its graph.
bool report_crosslink(const crosslinker::CrossLinkReport& report, const std::string& command, bool summary = true);

// The --prompt-budget option: a whole number of tokens, 1 or more, or one
// line saying so while the command line is read.
CLI::Option* add_prompt_budget_option(CLI::App& app, int& tokens, const std::string& help);

// A usage error, before the first run, when the budget lets prompts grow
// past what the provider's program takes on standard input.
void check_prompt_budget(const std::string& provider, int tokens);

// The repository folder the agents work in (--repo), refused unless it is
// a folder the command may read: an OSError "--repo: ..." before anything
// is written and before the first agent starts, which would otherwise each
// fail in it, one by one.
void check_repo_folder(const std::string& repo);

class StopOnSignal {
public:
    // 128 + the recorded signal, with one line "lorewick COMMAND: stopped by
    // SIGTERM" on stderr; none when no signal came (before settle(), if it
    // was called).
    std::optional<int> exit_status(const std::string& command) const;
    // The work is done: a signal from now on changes the outcome no more,
    // and is still held off until the command has written what it has.
    void settle();

private:
    common::interrupt::Watch watch_;
    std::optional<int> settled_;
};

}  // namespace lorewick::app
