#include "lorewick/src/be/updater/leaf_updates.hpp"

#include <algorithm>

#include "common/interrupt.hpp"
#include "common/paths.hpp"
#include "lorewick/src/be/updater/pagescribe.hpp"
#include "lorewick/src/file_manager.hpp"
#include "lorewick/src/graph.hpp"
#include "lorewick/src/module_tree.hpp"

namespace lorewick::updater::leaf_updates {

namespace {

const std::string INTERRUPTED = "interrupted";

}  // namespace

std::string LeafOutcome::line() const {
    std::string where;
    for (std::size_t i = 0; i < path.size(); ++i) where += (i ? "/" : "") + path[i];
    where += " (" + mode + ")";
    if (!not_done.empty()) return where + ": not done: " + not_done;
    if (failed()) {
        std::string out = where + ": failed: " + errors.front();
        return out;
    }
    std::string out = where + ": ok";
    for (std::size_t i = 0; i < verdicts.size(); ++i) out += (i ? ", " : "; ") + verdicts[i];
    return out;
}

bool UpdateRun::failed() const {
    for (const auto& leaf : leaves)
        if (leaf.failed()) return true;
    return false;
}

UpdateRun run_update(backend::LLMBackend& backend, const config::Config& config, const std::string& docs_dir_in,
                     const std::string& old_graph_path, const std::string& new_graph_path,
                     const options::UpdateOptions& opts, const std::function<void(const LeafOutcome&)>& on_leaf) {
    const std::string docs_dir = common::paths::abspath(docs_dir_in);
    UpdateRun run;
    run.plan = update_plan::plan_update(docs_dir, old_graph_path, new_graph_path, opts);
    const graph::ComponentGraph new_graph = graph::load_graph(new_graph_path);
    module_tree::ModuleTree& tree = run.plan.repair.tree;
    pagescribe::PageScribeRunner runner(config, backend, docs_dir, new_graph, tree, run.plan.diff, opts, run.record);

    // Why the leaves from here on are not done; empty while the update runs.
    std::string stopped;
    for (const auto& path : run.plan.order) {
        const deltabrief::LeafReport* report = run.plan.reports.find(path);
        if (!report || path.empty()) continue;
        LeafOutcome outcome;
        outcome.path = path;
        outcome.mode = report->mode;
        if (stopped.empty() && common::interrupt::pending()) {
            run.interrupted = true;
            stopped = INTERRUPTED;
        }
        const std::size_t calls_before = run.record.calls.size();
        const std::size_t verdicts_before = run.record.verdicts.size();
        if (stopped.empty()) {
            std::vector<std::string> ids;
            if (const auto* node = module_tree::node_at(tree, path)) ids = module_tree::components_of(*node);
            try {
                runner.run(*report, pagescribe::WriteRoles{{path.back(), {"leaf"}}}, ids);
            } catch (const backend::UsageLimitError& e) {
                run.usage_limit_minutes = e.minutes();
                stopped = e.what();
            } catch (const common::Interruption&) {
                run.interrupted = true;
                stopped = INTERRUPTED;
            }
        }
        if (!stopped.empty()) {
            outcome.not_done = stopped;
            if (on_leaf) on_leaf(outcome);
            run.leaves.push_back(std::move(outcome));
            continue;
        }
        for (std::size_t i = calls_before; i < run.record.calls.size(); ++i)
            if (run.record.calls[i].error) outcome.errors.push_back(*run.record.calls[i].error);
        for (std::size_t i = verdicts_before; i < run.record.verdicts.size(); ++i) {
            const auto& v = run.record.verdicts[i];
            // A "rewrite" verdict and the rewrite it caused read the same:
            // said once.
            std::string text = v.verdict + " " + v.page + ": " + v.reason;
            if (std::find(outcome.verdicts.begin(), outcome.verdicts.end(), text) == outcome.verdicts.end())
                outcome.verdicts.push_back(std::move(text));
        }
        if (on_leaf) on_leaf(outcome);
        run.leaves.push_back(std::move(outcome));
    }
    // A stopped update saves no tree: its pages still follow the tree on
    // disk, and the next update plans the leaves not done again.
    if (stopped.empty())
        run.tree_saved = file_manager::save_json(tree, common::paths::join(docs_dir, config::MODULE_TREE_FILENAME));
    return run;
}

}  // namespace lorewick::updater::leaf_updates
