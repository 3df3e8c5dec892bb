#pragma once
// An incremental update carried out: the plan (graph diff, repaired tree,
// change reports, update order), then one leaf update run per active leaf
// in that order through the documentation backend, the repaired module tree
// kept and the update record made. A leaf whose backend call failed, or
// whose page the backend did not write, is recorded and the next leaf
// proceeds. Two things stop the update at a leaf: the usage limit, and an
// interruption (a signal recorded by common::interrupt, or a run that was
// interrupted). That leaf and every later one are then reported as not
// done. The docs folder keeps the repaired tree and a record of the plan
// and of the leaves that finished (update_progress.hpp): the next update
// of the same graphs runs only the leaves that failed or were not done,
// with the reports they had. An update in which every leaf succeeded ends
// with the cross-linking pass and records in the docs folder the graph its
// pages now document.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lorewick/src/be/backend.hpp"
#include "lorewick/src/be/crosslinker.hpp"
#include "lorewick/src/be/updater/docs_facts.hpp"
#include "lorewick/src/be/updater/leaf_mode.hpp"
#include "lorewick/src/be/updater/options.hpp"
#include "lorewick/src/be/updater/records.hpp"
#include "lorewick/src/be/updater/update_plan.hpp"
#include "lorewick/src/config.hpp"

namespace lorewick::updater::leaf_updates {

// What a failed regeneration left: no page, or the old page put back.
inline const std::string NO_PAGE_WRITTEN = "no page written";
// The reason of the module runs of a full rebuild.
inline const std::string REASON_FULL_REBUILD = "full rebuild";
// The reason of a module page written anew after the legacy invalidation
// removed it.
inline const std::string REASON_ANCESTOR_REGENERATED = "ancestor page written anew after invalidation";

struct LeafOutcome {
    update_plan::LeafPath path;
    leaf_mode::Mode mode = leaf_mode::Mode::edit;
    // Why the leaf failed: the errors of its failed backend calls ("Kind:
    // message"), and "no page written" for a regeneration that completed
    // without the page.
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
    // The module pages written anew after the legacy invalidation removed
    // them (mode "regenerate"); a failed one also fails the leaf whose run
    // removed the page.
    std::vector<LeafOutcome> regenerated;
    // The repaired tree is in the docs folder (for a resumed update: since
    // its first run).
    bool tree_saved = false;
    // Set when the usage limit stopped the update: minutes until it resets.
    std::optional<int64_t> usage_limit_minutes;
    // Set when an interruption stopped the update.
    bool interrupted = false;
    // The cross-linking pass that closed a successful update, or that
    // repaired the links of a full rebuild in which a module run failed.
    std::optional<crosslinker::CrossLinkReport> crosslink;

    bool failed() const;
    // The modules whose run failed ("core/io"; the overview by its page
    // stem), in run order.
    std::vector<std::string> failed_modules() const;
    // Every leaf succeeded but new components wait for the routing agent to
    // place them: the docs are not recorded as documenting the new graph.
    bool incomplete() const { return !failed() && plan.waits_for_placement(); }
    // Finished: nothing failed, nothing waits for the routing agent, and the
    // cross-linking pass wrote every page it changed; only then is the new
    // graph recorded as documented. Without the routing agent, what no rule
    // places is left out (listed in the record), since no rerun would place
    // it.
    bool succeeded() const { return !failed() && !plan.waits_for_placement() && crosslink && crosslink->complete(); }
};

// Which graph the docs folder's pages document, against the two graphs of
// an update.
struct DocumentedGraph {
    std::string old_digest;
    std::string new_digest;
    std::optional<std::string> documented;  // none: the folder records none

    // The pages already document the new graph: nothing to update.
    bool at_new() const { return documented && *documented == new_digest; }
    // The pages document a graph that is neither of the two.
    bool elsewhere() const { return documented && *documented != old_digest && *documented != new_digest; }
};
DocumentedGraph documented_graph(const docs_facts::DocsFacts& docs, const graph::GraphFile& old_graph,
                                 const graph::GraphFile& new_graph);

// Whether docs that already document the new graph still have something to
// do: components of `new_graph` the last update left owned by no module
// (the metadata lists them), now placed in the tree by hand, or for the
// routing agent to place (use_routing_agent).
bool places_left_out(const docs_facts::DocsFacts& docs, const graph::GraphFile& new_graph,
                     const options::UpdateOptions& opts);
// The graph an update of `docs` starts from: `new_graph` itself when the
// docs document it already and places_left_out (the update then documents
// only those components, at the cost of their modules' pages), else
// `old_graph`.
const graph::GraphFile& update_from(const docs_facts::DocsFacts& docs, const graph::GraphFile& old_graph,
                                    const graph::GraphFile& new_graph, const options::UpdateOptions& opts,
                                    bool force);

// The plan of docs that already document `new_graph` with nothing to
// update: what the last update left owned by no module (the components of
// `new_graph` the metadata lists; the ids that are none counted), with the
// remedies. The graph is parsed only when the metadata lists any.
update_plan::UpdatePlan nothing_plan(const docs_facts::DocsFacts& docs, const graph::GraphFile& new_graph,
                                     const options::UpdateOptions& opts);
// An update of docs that already document `new_graph` with nothing to do
// ends here: a record of a stopped update to that graph has nothing left to
// do and goes (what it left owned by no module the metadata lists), so the
// folder holds no record an update that ends well would have removed.
// Returns nothing_plan, for what the run says.
update_plan::UpdatePlan finish_nothing_to_update(const docs_facts::DocsFacts& docs, const graph::GraphFile& new_graph,
                                                 const options::UpdateOptions& opts);

// The plan of what an update would do now: nothing_plan when the docs
// already document the new graph (unless `force`, or places_left_out; the
// graphs are then only hashed, and the new one parsed only for a metadata
// list of left-out components), the leaves a stopped update of the same
// graphs has left, or else the whole plan. The graphs a plan parses stay
// with the graph files. With the option use_routing_agent, the plan
// places what the run places in its batches at `budget_tokens` (in the
// folder's layout): it says what the routing agent is asked about (and
// places none of it: a plan asks no model), what the rules place beside
// what an earlier batch placed, and what waits for a later run. A budget
// the run refuses before its first model call is refused here alike
// (prompt_floor::BudgetTooSmall, in the same words).
update_plan::UpdatePlan plan_now(const docs_facts::DocsFacts& docs, const graph::GraphFile& old_graph,
                                 const graph::GraphFile& new_graph, const options::UpdateOptions& opts,
                                 bool force = false,
                                 std::size_t budget_tokens = config::DEFAULT_PROMPT_BUDGET_TOKENS);

// Plans the update of `docs` from `old_graph` to `new_graph` (or picks up
// the plan of a stopped one) and runs every active leaf through `backend`;
// `on_leaf` is told each outcome as it happens. The agents see the repaired
// tree: it is saved before the first leaf runs, and what a module run
// records in it is kept. `on_plan` is told the plan before any page is
// touched. `route_orphans` is the routing agent (used with the option
// use_routing_agent); `ask_model` splits the leaves the repair flagged as
// grown (see recluster.hpp).
//
// When the plan's ratios are above the fall-back thresholds, every module
// of the repaired tree is written anew instead, as `generate` writes them
// (one line per module, mode "rebuild"): the old pages are set aside first
// and a page whose module's run wrote nothing is put back.
//
// What the run changes besides the pages (the tree file, the old pages of a
// rebuild, the update record) is kept or put back as a whole
// (update_transaction.hpp). The docs folder and each graph file are read
// once, whatever the run asks of them: a caller that checked the digests
// already passes the same values.
UpdateRun run_update(backend::LLMBackend& backend, const config::Config& config, const docs_facts::DocsFacts& docs,
                     const graph::GraphFile& old_graph, const graph::GraphFile& new_graph,
                     const options::UpdateOptions& opts, const std::function<void(const LeafOutcome&)>& on_leaf = {},
                     const std::function<void(const update_plan::UpdatePlan&)>& on_plan = {},
                     const branchmend::OrphanRouter& route_orphans = {},
                     const recluster::Complete& ask_model = {});

}  // namespace lorewick::updater::leaf_updates
