#pragma once
// The plan of an incremental update, as `lorewick update --plan` shows it:
// the graph diff, the repaired module tree, the effective owners of
// untracked changes, one change report per leaf, the leaves that need work
// in the order they run, and how large the update is against the tree.
// Planning reads and computes only; it runs no agent and writes nothing.

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "lorewick/src/be/updater/branchmend.hpp"
#include "lorewick/src/be/updater/deltabrief.hpp"
#include "lorewick/src/be/updater/docs_facts.hpp"
#include "lorewick/src/be/updater/edgeshift.hpp"
#include "lorewick/src/be/updater/options.hpp"
#include "lorewick/src/be/updater/ownership.hpp"
#include "lorewick/src/be/updater/recluster.hpp"
#include "lorewick/src/be/updater/reference_index.hpp"
#include "lorewick/src/be/updater/write_roles.hpp"
#include "lorewick/src/graph.hpp"

namespace lorewick::updater::update_plan {

using deltabrief::LeafPath;
using deltabrief::ModuleTree;

// A component of the new graph that no module of the repaired tree owns:
// no page documents it.
struct Unowned {
    std::string component_id;
    std::string file;  // its file in the repository ("" when the graph has none)

    // {"component_id", "file"}
    common::ordered_json to_dict() const;
    // "pkg/__init__.py::helper (pkg/__init__.py)"
    std::string line() const;
    bool operator==(const Unowned&) const = default;
};


struct UpdatePlan {
    edgeshift::EdgeShift diff;
    // The repair's tree is the tree after every structural step: the
    // re-clustering splits grown leaves in it.
    branchmend::RepairResult repair;
    // What became of each leaf the repair flagged as grown.
    std::vector<recluster::Outcome> reclustering;
    // The leaves the re-clustering made (the reports mark them).
    deltabrief::PathSet reclustered;
    ownership::Adoptions adoptions;
    deltabrief::Reports reports;
    std::vector<LeafPath> active;
    deltabrief::FallbackRatios ratios;
    std::vector<LeafPath> order;  // the active leaves in update order
    // Whether the ratios are above the fall-back thresholds: the update then
    // writes every page of the repaired tree anew.
    bool full_rebuild = false;
    double fallback_r_leaf = 0.0;
    double fallback_r_tree = 0.0;
    // The added components that the repaired tree leaves owned by no module
    // (the repair's orphans), ascending: the update cannot document them.
    std::vector<Unowned> unowned;
    // Ids the metadata lists as left owned by no module by the last update
    // that are no component of the new graph: dropped, and said in one line.
    std::size_t left_out_dropped = 0;
    // Whether the routing agent was asked for (use_routing_agent). Without
    // it, what the rules leave unowned cannot be placed by a rerun: the
    // update finishes without it and says so. With it, the update waits for
    // the agent to place them (a failed call is asked again).
    bool routing_agent = false;
    // The plan was made without asking it (a plan shown, not run): the run
    // asks it, and the lines say so (with its share at `routing_budget`).
    bool routing_unasked = false;
    // What the routing agent was not asked about: the prompts after its
    // answer had room for what it places of the first of the components to
    // place only (prompt_floor::PlanningCalls::within_share). They stay
    // owned by no module, listed for the next update, which asks about
    // them; the update may finish without them.
    std::set<std::string> routing_left;
    // Of those first ones, what the routing agent's prompts listed, and
    // what the placement rules placed beside what an earlier batch placed
    // (asking the routing agent nothing about them).
    std::vector<std::string> routing_asked;
    std::vector<std::string> routing_beside;
    // The budget, in tokens, the share was reckoned at (0 when it was not).
    std::size_t routing_budget = 0;
    // Where the same update again would have no room at this budget for
    // the first of `routing_left` (a leaf the batches grew and the model
    // did not split): the budget that has room for it. The lines then
    // promise no later run.
    std::optional<std::size_t> routing_room;
    // What the last update left owned by no module, placed by this one as
    // if just added (with the routing agent, in its batches): a run whose
    // routing agent is asked about these alone is a later run of the same
    // update's batches.
    std::set<std::string> left_over;
    // The pages each active leaf's run may write, with their roles (made
    // only when the plan reads a docs folder).
    write_roles::RoleMap write_roles;
    // The rest of a stopped update of the same graphs, planned by its first
    // run (the first step line says how much was done).
    bool resumed = false;
    // For a resumed update: the leaves its earlier runs finished, in the
    // order they finished (`order` holds those left).
    std::vector<LeafPath> done;
    // The docs already document the new graph: there is nothing to update.
    bool nothing_to_do = false;
    // The docs already document the new graph, and the update documents
    // only what the last one left owned by no module: the components now
    // placed by hand, or by the routing agent (the first step line says so).
    bool placing = false;
    // A record of an earlier run was there but could not be used: the first
    // step line says why, and the plan starts from the tree before that run.
    bool record_unusable = false;
    // One line per step that has something to tell, in step order:
    // "Graph diff: {...}", "Tree repair: ...", a "Re-clustering LEAF: ..."
    // line per grown leaf, "Ownership closure: ..." (only when changes were
    // untracked), "Change reports: N units, M active", then for a docs
    // folder a "References of PAGE not read: WHY" line per page that no
    // reader can take (not a regular file, or refused unread by its size).
    std::vector<std::string> steps;

    // {"change_set", "repair", "reclustering", "repaired_tree", "adoptions",
    //  "reports", "active", "fallback_ratios", "order", "write_roles",
    //  "fallback", "unowned", "state"}; "state" says what the first step
    // line says: {"kind": "fresh"}, {"kind": "nothing"}, or {"kind":
    // "resume", "done": [...], "left": [...]}. With the routing agent,
    // "routing_share" follows "unowned": {"budget_tokens", "asked",
    // "placed_beside", "left_for_later"}, the lists of ids the unowned
    // lines say.
    common::ordered_json to_dict() const;
    // The plan as text: the steps, the active leaves in update order with
    // their modes and what each reacts to, the components owned by no
    // module (when there are; else, when the rules place the last of the
    // routing agent's batches, a "Routing agent's share: ..." line), then
    // the fall-back ratios.
    std::string to_text(const std::string& docs_dir) const;
    // "Road: incremental update (...)" or "Road: full rebuild: r_leaf 0.9500
    // is above 0.9 ..." : which way the update goes, and why.
    std::string road_line() const;
    // "1 new component owned by no module is left out: no page documents it
    // (...)": the warning of an update that finishes without them.
    std::string left_out_line() const;
    // "2 new components are owned by no module; no page documents them (...)"
    // followed by one line per component; empty when every one is owned.
    // A plan shown that leaves some for a later run marks each line ": asked
    // of the routing agent" or ": left for a later run".
    std::vector<std::string> unowned_lines() const;
    // "1000 ids metadata.json lists as left owned by no module are no
    // component of the new graph: dropped"; none when none was dropped.
    std::optional<std::string> left_out_dropped_line() const;
    // How to have them placed; names the routing agent only when it was
    // not asked for.
    std::string unowned_hint() const;
    // Components owned by no module keep the update from recording the new
    // graph: only while the routing agent may still place them in this
    // update (not those left for a later run).
    bool waits_for_placement() const;
};

// Plans the update of docs described by `old_tree` from `old_graph` to
// `new_graph`. Every component of the new graph counts as tracked.
// `ref_index`, when given, is what the pages refer to: a report lists the
// references of its leaf's page that the change made stale. With the option
// use_routing_agent, `route_orphans` places what the rules cannot.
// `ask_model` is the model call that splits grown leaves, each prompt held
// to `budget_tokens`; without it (a plan) they are only reported.
// `left_before` is what the last update left owned by no module, read as
// docs_facts::read_left_out reads it through the change's renames.
UpdatePlan plan_update(const ModuleTree& old_tree, const graph::ComponentGraph& old_graph,
                       const graph::ComponentGraph& new_graph, const options::UpdateOptions& opts,
                       const reference_index::RefIndex* ref_index = nullptr,
                       const branchmend::OrphanRouter& route_orphans = {},
                       const recluster::Complete& ask_model = {},
                       std::size_t budget_tokens = config::DEFAULT_PROMPT_BUDGET_TOKENS,
                       const std::vector<std::string>& left_before = {});

// The same for the docs directory `docs` (its module tree) and two
// component graph files, parsed (once) after the folder is checked. Raises
// NotADirectoryError for a missing folder, ValueError when the folder holds
// no module tree, and the errors of reading the graphs. The plan of a docs
// folder reads its pages' references, and holds the write roles of its
// active leaves. `plan_from`, when given, is the tree the pages documented
// before the change (the folder's tree otherwise). What the folder's
// metadata lists as left owned by no module by the last update is placed
// as the added components are, and the report of each leaf that owns one
// of them, placed now or by hand since, lists it as undocumented.
UpdatePlan plan_update(const docs_facts::DocsFacts& docs, const graph::GraphFile& old_graph,
                       const graph::GraphFile& new_graph, const options::UpdateOptions& opts,
                       const branchmend::OrphanRouter& route_orphans = {},
                       const recluster::Complete& ask_model = {},
                       std::size_t budget_tokens = config::DEFAULT_PROMPT_BUDGET_TOKENS,
                       const ModuleTree* plan_from = nullptr);

// What every plan ends with, whichever way it was made: the fall-back
// ratios of `weighed` (the plan's reports, or what a resumed update has
// left of them) against the repaired tree, the thresholds of `opts`, and
// whether the routing agent is asked for (every plan says its share then,
// one with nothing to place too).
// A fresh plan (`choose_road`) goes the full rebuild's road when a ratio is
// above its threshold; a resumed or empty one keeps the incremental road.
void finish_plan(UpdatePlan& plan, const deltabrief::Reports& weighed, const options::UpdateOptions& opts,
                 bool choose_road);

// `plan.unowned` less what `owner` places now, with what `diff` adds and
// no node of the tree of `owner` lists, ascending: what a finished update
// leaves owned by no module.
std::vector<Unowned> still_unowned(const std::vector<Unowned>& listed, const edgeshift::EdgeShift& diff,
                                   const graph::ComponentGraph& new_graph, const module_tree::OwnerMap& owner);

// The added ids of `diff` that are in `new_graph` and that no node of the
// tree of `owner` lists, ascending: the repair's orphans (a routing answer
// that named no module among them), less those placed since, plus anything
// a later step dropped.
std::vector<Unowned> find_unowned(const edgeshift::EdgeShift& diff, const graph::ComponentGraph& new_graph,
                                  const module_tree::OwnerMap& owner);

// "own 2, up 1, entered 1": the lists of a report that are not empty, with
// their lengths, then "reclustered" when it is.
std::string report_summary(const deltabrief::LeafReport& report);

}  // namespace lorewick::updater::update_plan
