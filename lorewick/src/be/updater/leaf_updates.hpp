#pragma once
// An incremental update carried out: the plan (graph diff, repaired tree,
// change reports, update order), then one leaf update run per active leaf
// in that order through the documentation backend, the repaired module tree
// saved and the update record kept. A leaf whose backend call failed is
// recorded and the next leaf proceeds. Two things stop the update at a
// leaf: the usage limit, and an interruption (a signal recorded by
// common::interrupt, or a run that was interrupted). That leaf and every
// later one are then reported as not done, and the tree is not saved, so
// the next update plans the same work again.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lorewick/src/be/backend.hpp"
#include "lorewick/src/be/updater/options.hpp"
#include "lorewick/src/be/updater/records.hpp"
#include "lorewick/src/be/updater/update_plan.hpp"
#include "lorewick/src/config.hpp"

namespace lorewick::updater::leaf_updates {

struct LeafOutcome {
    update_plan::LeafPath path;
    std::string mode;
    // The errors of the leaf's failed backend calls ("Kind: message").
    std::vector<std::string> errors;
    // "kind stem: reason" of the verdicts the leaf's run gave.
    std::vector<std::string> verdicts;
    // Why the leaf was not done when the update stopped at or before it
    // ("usage limit reached: retry in 42 minutes", "interrupted"); empty
    // for a leaf that ran.
    std::string not_done;

    bool failed() const { return !errors.empty() || !not_done.empty(); }
    // "core/io (edit): ok; edit io: ...", "core/io (edit): failed: ..." or
    // "core/io (edit): not done: ..."
    std::string line() const;
};

struct UpdateRun {
    update_plan::UpdatePlan plan;
    records::UpdateRecord record;
    std::vector<LeafOutcome> leaves;
    bool tree_saved = false;
    // Set when the usage limit stopped the update: minutes until it resets.
    std::optional<int64_t> usage_limit_minutes;
    // Set when an interruption stopped the update.
    bool interrupted = false;

    bool failed() const;
};

// Plans the update of `docs_dir` from `old_graph_path` to `new_graph_path`
// and runs every active leaf through `backend`; `on_leaf` is told each
// outcome as it happens. The repaired tree is saved (only when it changed).
UpdateRun run_update(backend::LLMBackend& backend, const config::Config& config, const std::string& docs_dir,
                     const std::string& old_graph_path, const std::string& new_graph_path,
                     const options::UpdateOptions& opts, const std::function<void(const LeafOutcome&)>& on_leaf = {});

}  // namespace lorewick::updater::leaf_updates
