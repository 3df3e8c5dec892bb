// lorewick update DOCS --old OLD.json --new NEW.json --plan [--json]
// [--option NAME=VALUE ...] [--prompt-budget TOKENS]: the plan of an
// incremental update of the docs (graph diff, repaired module tree, grown
// leaves to re-cluster, effective owners, one change report per leaf, the
// active leaves in update order and the fall-back ratios; with the routing
// agent, its share of the components to place at the budget); a budget the
// run would refuse before its first model call is refused alike.
// Without --plan (and with --repo REPO [--provider claude-code|codex]
// [--model NAME] [--prompt-budget TOKENS] [--record FILE] [--force]) the
// leaf updates run through the
// user's own `claude` or `codex` (grown leaves split by one model call each,
// a line per grown leaf): a line per leaf, the repaired tree saved,
// the update record written, then the cross-linking pass (after a full
// rebuild, also when a module run failed); exit 1 when a leaf failed, new
// components wait for the routing agent (named in the output; without it
// they are left out with a warning), the pass could
// not write a page, or the usage limit stopped the update, 128 + the signal when a
// signal stopped it. Docs that record that they already document the new
// graph are left alone (but for a stopped update's record of an update to
// that graph, which has nothing left to do), unless the last update left
// components of the new graph owned by no module that are now placed by
// hand or that the routing agent is to place: the update then documents
// only those. Docs that document another graph
// than --old need --force. A --repo that is no folder it can read is
// refused (exit 1) before anything is written.
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apps/lorewick/agent_runs.hpp"
#include "apps/lorewick/command.hpp"
#include "apps/lorewick/misplaced_pages.hpp"
#include "common/env_paths.hpp"
#include "kro/display.hpp"
#include "common/files.hpp"
#include "common/kept_file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/krobridge.hpp"
#include "lorewick/src/be/updater/leaf_updates.hpp"
#include "lorewick/src/be/updater/options.hpp"
#include "lorewick/src/be/updater/routing_agent.hpp"
#include "lorewick/src/be/updater/update_plan.hpp"
#include "lorewick/src/config.hpp"
#include "lorewick/src/docs_lock.hpp"

namespace lorewick::app {
namespace {

namespace options = updater::options;

struct UpdateArgs {
    std::string docs;
    std::string old_graph;
    std::string new_graph;
    bool plan = false;
    bool json = false;
    std::vector<std::string> options;
    std::string repo;
    std::string provider = "claude-code";
    std::string model;
    int prompt_budget = config::DEFAULT_PROMPT_BUDGET_TOKENS;
    std::string record;
    bool force = false;
};

// Stops an update that has nothing to do or would work from the wrong
// graph; none when the update goes on.
std::optional<int> check_documented_graph(const UpdateArgs& args, const updater::docs_facts::DocsFacts& docs,
                                          const graph::GraphFile& old_graph, const graph::GraphFile& new_graph,
                                          const options::UpdateOptions& opts) {
    const auto documented = updater::leaf_updates::documented_graph(docs, old_graph, new_graph);
    if (documented.at_new() && !args.force && !updater::leaf_updates::places_left_out(docs, new_graph, opts)) {
        const auto left = updater::leaf_updates::finish_nothing_to_update(docs, new_graph, opts);
        std::cout << "The docs already document " << args.new_graph << " (graph digest "
                  << documented.new_digest.substr(0, 12) << "); nothing to update\n";
        if (auto line = left.left_out_dropped_line()) std::cout << *line << "\n";
        if (!left.unowned.empty()) std::cerr << "lorewick update: warning: " << left.left_out_line() << "\n";
        return 0;
    }
    if (documented.elsewhere()) {
        const std::string what = "the docs document another graph (digest " + documented.documented->substr(0, 12) +
                                 ") than " + args.old_graph;
        if (!args.force) {
            std::cerr << "lorewick update: " << what << "; --force updates them anyway\n";
            return 1;
        }
        std::cerr << "lorewick update: warning: " << what << "; going on (--force)\n";
    }
    return std::nullopt;
}

// The record holds what the paid agent runs did and cost: when its place
// fails now, it is kept elsewhere and the user told where (false).
bool write_record(const std::string& path, const updater::leaf_updates::UpdateRun& run) {
    try {
        common::kept_file::write_named_or_keep(path, common::dumps_pretty(run.record.to_dict()) + "\n", "lorewick",
                                               "record.json");
        return true;
    } catch (const common::kept_file::NotWrittenError& e) {
        std::cerr << "lorewick update: " << e.what() << "\n"
                  << "lorewick update: --record: " << e.kept_line("the record") << "\n";
        return false;
    }
}

int run_leaf_updates(const UpdateArgs& args, const options::UpdateOptions& opts) {
    if (args.repo.empty()) throw UsageError("running the leaf updates needs --repo (or use --plan)");
    check_prompt_budget(args.provider, args.prompt_budget);
    check_repo_folder(args.repo);
    // The record is written once the agents are paid for: a place it
    // cannot be written to is found out before the first one starts.
    if (!args.record.empty()) {
        try {
            common::files::check_can_write(args.record);
        } catch (const common::OSError& e) {
            throw common::OSError(std::string("--record: ") + e.what());
        }
    }
    // The docs folder read once, whatever the run asks of it; the tree
    // first: a tree that is refused leaves the folder as it was.
    const updater::docs_facts::DocsFacts docs(args.docs);
    if (common::files::is_dir(args.docs)) docs.tree();
    const docs_lock::DocsLock lock(args.docs);
    StopOnSignal stop;
    restore_set_aside_pages(args.docs);
    config::Config config;
    config.provider = args.provider;
    config.main_model = args.model;
    config.repo_path = args.repo;
    config.prompt_budget_tokens = args.prompt_budget;
    // Every agent run writes where the folder's recorded layout expects.
    config.layout = docs.layout();
    warn_misplaced_pages(args.docs, "update", docs.tree(), docs.recorded_layout());
    // Read once: the digests checked here, the graphs the run parses.
    const auto& old_graph = kept_until_exit(graph::GraphFile(args.old_graph));
    const auto& new_graph = kept_until_exit(graph::GraphFile(args.new_graph));
    if (auto early = check_documented_graph(args, docs, old_graph, new_graph, opts)) return *early;
    // Docs at NEW already may still owe pages to what the last update left
    // owned by no module: the update then runs from NEW to itself.
    const auto& from = updater::leaf_updates::update_from(docs, old_graph, new_graph, opts, args.force);
    krobridge::KroBridge backend(config);
    // Our lines are the output; the agent's own show only when asked for.
    if (!common::env_paths::get_env("KRO_LOG")) kro::display::set_global_display(nullptr);
    const auto complete = [&backend](const std::string& prompt) { return backend.complete(prompt); };
    const auto run = updater::leaf_updates::run_update(
        backend, config, docs, from, new_graph, opts,
        [](const updater::leaf_updates::LeafOutcome& leaf) { std::cout << leaf.line() << std::endl; },
        [](const updater::update_plan::UpdatePlan& plan) {
            // The first step says what the run starts from: the rest of an
            // update, or a record it could not use.
            if (plan.resumed || plan.record_unusable || plan.placing)
                std::cout << plan.steps.front() << std::endl;
            for (const auto& outcome : plan.reclustering) std::cout << outcome.line() << std::endl;
            if (auto line = plan.left_out_dropped_line()) std::cout << *line << std::endl;
            for (const auto& line : plan.unowned_lines()) std::cout << line << std::endl;
            if (plan.full_rebuild && !plan.resumed) std::cout << plan.road_line() << std::endl;
        },
        updater::routing_agent::make_router(complete, config::prompt_budget_tokens(config)), complete);
    if (run.leaves.empty() && !run.interrupted) std::cout << "No leaf needs an update\n";
    if (!args.record.empty() && !write_record(args.record, run)) return 1;
    if (auto status = stop.exit_status("update")) return *status;
    if (run.interrupted) {
        std::cerr << "lorewick update: interrupted\n";
        return 130;
    }
    if (run.usage_limit_minutes) {
        std::cerr << "lorewick update: stopped by the usage limit; the leaves not done need another run\n";
        return 1;
    }
    const bool linked = !run.crosslink || report_crosslink(*run.crosslink, "update");
    if (run.failed()) {
        const std::string modules = common::join(run.failed_modules(), ", ");
        std::cerr << (run.plan.full_rebuild ? "lorewick update: a module run of the full rebuild failed (" + modules +
                                                  "); each failed module keeps its old page\n"
                                            : "lorewick update: a leaf update failed (" + modules + ")\n");
        return 1;
    }
    if (!linked) {
        // A page the pass could not read or write may still link a page the
        // update removed: the docs are not recorded as documenting the new
        // graph.
        std::cerr << "lorewick update: the cross-linking pass left pages it could not link (named above); the new "
                     "graph is not recorded\n";
        return 1;
    }
    if (run.incomplete()) {
        const bool one = run.plan.unowned.size() == 1;
        std::cerr << "lorewick update: " << run.plan.unowned.size()
                  << (one ? " new component is" : " new components are") << " owned by no module; "
                  << (run.plan.placing ? "no page documents " + std::string(one ? "it" : "them")
                                       : "the docs are not recorded as documenting " + args.new_graph)
                  << " (" << run.plan.unowned_hint() << ")\n";
        return 1;
    }
    if (!run.plan.unowned.empty()) std::cerr << "lorewick update: warning: " << run.plan.left_out_line() << "\n";
    return 0;
}

int run_update(const UpdateArgs& args) {
    options::UpdateOptions opts;
    for (const auto& assignment : args.options) options::apply_assignment(opts, assignment);
    if (!args.plan) return run_leaf_updates(args, opts);
    // The plan refuses the budgets its run refuses.
    check_prompt_budget(args.provider, args.prompt_budget);
    const auto& old_graph = kept_until_exit(graph::GraphFile(args.old_graph));
    const auto& new_graph = kept_until_exit(graph::GraphFile(args.new_graph));
    // What a run would do now: nothing for docs that document NEW already,
    // the rest of a stopped update, or the whole update.
    // With the routing agent, the plan places what the run's batches place
    // at the budget given.
    const auto& plan = kept_until_exit(updater::leaf_updates::plan_now(
        args.docs, old_graph, new_graph, opts, args.force, static_cast<std::size_t>(args.prompt_budget)));
    if (args.json)
        std::cout << common::dumps_pretty(plan.to_dict()) << "\n";
    else
        std::cout << plan.to_text(args.docs);
    return 0;
}

const Register update_command{Command{
    "update",
    "Update the docs from an old and a new component graph (or print the plan)",
    [](CLI::App& app) -> std::function<int()> {
        auto args = std::make_shared<UpdateArgs>();
        app.add_option("DOCS", args->docs, "The docs directory (with its module tree)")->required();
        app.add_option("--old", args->old_graph, "Component graph before the change")->required();
        app.add_option("--new", args->new_graph, "Component graph after the change")->required();
        app.add_flag("--plan", args->plan, "Print the update plan; run no agent");
        app.add_flag("--json", args->json, "Print the plan as one JSON object");
        app.add_option("--repo", args->repo, "The repository's folder (for the leaf updates)");
        app.add_option("--provider", args->provider, "The agent program")
            ->check(CLI::IsMember(lorewick::krobridge::configured_providers()));
        app.add_option("--model", args->model, "The model the agent program uses");
        add_prompt_budget_option(app, args->prompt_budget,
                                 "Tokens one agent run's prompt may carry (default 24000); above it code, diffs and "
                                 "the page are cut, marked");
        app.add_option("--record", args->record, "Write the update record (JSON) to this file");
        app.add_flag("--force", args->force,
                     "Update even when the docs record that they document the new graph, or another graph than --old");
        app.add_option("--option", args->options,
                       "Override an update option, NAME=VALUE (repeatable); the shares tau_ren, tau_nb and tau_grow "
                       "are from 0 to 1 (1 is the largest)")
            ->allow_extra_args(false)
            ->check(accepted_by([](const std::string& assignment) {
                options::UpdateOptions scratch;
                options::apply_assignment(scratch, assignment);
            }));
        return [args] { return run_update(*args); };
    },
}};

}  // namespace
}  // namespace lorewick::app
