// lorewick generate DOCS --graph GRAPH.json --repo REPO [--provider
// claude-code|codex] [--model NAME] [--max-depth N] [--max-tokens-per-leaf N]
// [--prompt-budget TOKENS] [--layout NAME] [--json]: writes the page of every module of the docs
// folder's module tree through the user's own `claude` or `codex`, children
// first and the overview last, then cross-links the pages and records the
// layout and the graph they document in the folder's metadata. A line per
// module ("[k/N] ...") and a line of totals; with --json, one JSON object
// per module and one for the totals instead. Exit 1 when a page is missing
// afterwards (the others are cross-linked all the same), the cross-linking
// pass could not write a page, or the usage limit stopped the runs, 128 +
// the signal when a signal stopped them; 2 when the folder has no module
// tree or one that cannot be read or placed. A --repo that is no folder it
// can read is refused (exit 1) before anything is written.
#include <iostream>
#include <memory>
#include <string>

#include "apps/lorewick/agent_runs.hpp"
#include "apps/lorewick/command.hpp"
#include "apps/lorewick/misplaced_pages.hpp"
#include "common/env_paths.hpp"
#include "common/paths.hpp"
#include "kro/display.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/doc_generator.hpp"
#include "lorewick/src/be/docs_metadata.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/be/krobridge.hpp"
#include "lorewick/src/config.hpp"
#include "lorewick/src/docs_lock.hpp"
#include "lorewick/src/graph.hpp"

namespace lorewick::app {
namespace {

struct GenerateArgs {
    std::string docs;
    std::string graph;
    std::string repo;
    std::string provider = "claude-code";
    std::string model;
    int max_depth = 2;
    int max_tokens_per_leaf = 16000;
    int prompt_budget = config::DEFAULT_PROMPT_BUDGET_TOKENS;
    std::string layout;
    bool json = false;
};

int run_generate(const GenerateArgs& args) {
    if (!common::files::is_dir(args.docs)) throw UsageError("not a docs directory: " + args.docs);
    check_prompt_budget(args.provider, args.prompt_budget);
    check_repo_folder(args.repo);
    // The folder's own files are checked before anything is written and
    // before the first agent run: a tree it cannot place or a metadata file
    // it cannot record into would otherwise be found after all the runs.
    try {
        doc_generator::read_module_tree(args.docs);
    } catch (const doc_generator::NoModuleTree& e) {
        throw UsageError(e.what());
    }
    docs_metadata::check_recordable(args.docs);
    const docs_lock::DocsLock lock(args.docs);
    StopOnSignal stop;
    restore_set_aside_pages(args.docs);
    config::Config config;
    config.provider = args.provider;
    config.main_model = args.model;
    config.repo_path = args.repo;
    config.max_depth = args.max_depth;
    config.max_token_per_leaf_module = args.max_tokens_per_leaf;
    config.prompt_budget_tokens = args.prompt_budget;
    // Without --layout, pages go where the folder's recorded layout has them.
    config.layout = args.layout.empty() ? pageplan::docs_layout(args.docs) : args.layout;
    // The run takes pages only at its own places, and records its layout: a
    // page at the other layout's place is named with the command that moves
    // it, whether the folder records a layout, records none (docs from before
    // layouts were recorded, flat) or has no metadata file yet (hierarchical,
    // the layout of new docs: pages put there by hand or by a flat run of
    // another tool are not skipped over unnamed).
    warn_misplaced_pages(args.docs, "generate", pageplan::load_module_tree(args.docs), config.layout);
    // The file is read once: the digest the folder records is taken from the
    // bytes the graph is parsed from, so it names the graph the pages document.
    const graph::GraphFile graph_file(args.graph);
    graph_file.digest();
    const graph::ComponentGraph& graph = graph_file.graph();
    krobridge::KroBridge backend(config);
    // Our lines are the output; the agent's own show only when asked for.
    if (!common::env_paths::get_env("KRO_LOG")) kro::display::set_global_display(nullptr);
    const bool json = args.json;
    const auto result = doc_generator::generate(backend, args.docs, graph, [json](const doc_generator::ModuleOutcome& m) {
        std::cout << (json ? common::dumps(m.to_json()) : m.line()) << std::endl;
    });
    // The runs are over: a signal that comes while the totals are printed
    // and the folder's record is written stops no work, and the run ends as
    // it would have without it.
    stop.settle();
    if (json) {
        common::ordered_json totals = result.totals.to_json();
        totals["missing_pages"] = result.missing;
        totals["crosslink"] = result.crosslink ? common::ordered_json(result.crosslink->summary()) : nullptr;
        std::cout << common::dumps(totals) << std::endl;
    } else {
        if (!result.missing.empty() && !result.stopped()) {
            std::cout << common::counted(result.missing.size(), "page", "pages") << " missing:\n";
            for (const auto& page : result.missing) {
                const auto why = result.missing_why.find(page);
                std::cout << "  " << page << (why == result.missing_why.end() ? "" : " (" + why->second + ")") << "\n";
            }
        }
        if (result.crosslink) std::cout << result.crosslink->summary() << "\n";
        std::cout << result.totals.line() << std::endl;
    }
    const bool linked = !result.crosslink || report_crosslink(*result.crosslink, "generate", false);
    if (auto status = stop.exit_status("generate")) return *status;
    if (result.interrupted) {
        std::cerr << "lorewick generate: interrupted\n";
        return 130;
    }
    if (result.usage_limit_minutes) {
        std::cerr << "lorewick generate: stopped by the usage limit\n";
        return 1;
    }
    if (!result.missing.empty()) {
        std::cerr << "lorewick generate: " << common::counted(result.missing.size(), "page", "pages")
                  << " missing: " << common::join(result.missing, ", ")
                  << "\n";
        return 1;
    }
    if (!linked) {
        // A page the pass could not read or write may still link a page
        // that is gone.
        std::cerr << "lorewick generate: the cross-linking pass left pages it could not link (named above); the graph "
                     "is not recorded\n";
        return 1;
    }
    // An `update` from this graph later knows where the pages stand.
    docs_metadata::record_generation(args.docs, *config.layout, graph_file.digest());
    return 0;
}

const Register generate_command{Command{
    "generate",
    "Write the page of every module of the docs folder's module tree through claude or codex",
    [](CLI::App& app) -> std::function<int()> {
        auto args = std::make_shared<GenerateArgs>();
        app.add_option("DOCS", args->docs, "The docs directory (with its module tree)")->required();
        app.add_option("--graph", args->graph, "Component graph file (JSON) of the repository")->required();
        app.add_option("--repo", args->repo, "The repository's folder")->required();
        app.add_option("--provider", args->provider, "The agent program")
            ->check(CLI::IsMember(lorewick::krobridge::configured_providers()));
        app.add_option("--model", args->model, "The model the agent program uses");
        app.add_option("--max-depth", args->max_depth, "Deepest level of delegated sub-module runs")
            ->check(CLI::Range(1, 100));
        app.add_option("--max-tokens-per-leaf", args->max_tokens_per_leaf,
                       "A module of at least this many tokens of code may delegate")
            ->check(CLI::NonNegativeNumber);
        add_prompt_budget_option(app, args->prompt_budget,
                                 "Tokens one agent run's prompt may carry (default 24000); above it code is cut, "
                                 "marked");
        app.add_option("--layout", args->layout, "Page layout: hierarchical or flat")
            ->check(CLI::IsMember({"hierarchical", "flat"}));
        app.add_flag("--json", args->json, "One JSON object per module and one for the totals");
        return [args] { return run_generate(*args); };
    },
}};

}  // namespace
}  // namespace lorewick::app
