#pragma once
// What an incremental update that did not finish leaves for the next one.
// The first run plans the update, repairs the tree once and records here,
// in the docs folder, the plan's reports and order with every leaf as it
// finishes. A later run with the same two graphs, on the tree that run left,
// picks the plan up again: it runs only the leaves not finished, with the
// reports they had (the deleted leaves and the components that entered or
// left a leaf are facts of the first plan, which the repaired tree no
// longer shows), and repairs nothing again. A record for other graphs, or
// for a tree changed since, counts for nothing. A finished update removes
// the record.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "lorewick/src/be/updater/branchmend.hpp"
#include "lorewick/src/be/updater/deltabrief.hpp"
#include "lorewick/src/be/updater/options.hpp"
#include "lorewick/src/be/updater/update_plan.hpp"
#include "lorewick/src/be/updater/verdicts.hpp"
#include "lorewick/src/graph.hpp"
#include "lorewick/src/module_tree.hpp"

namespace lorewick::updater::update_progress {

using deltabrief::LeafPath;
using module_tree::ModuleTree;

// The record's file in the docs folder.
inline const std::string PROGRESS_FILENAME = "update_progress.json";
// Largest record read: it holds the tree twice (as planned and as
// repaired) and a short report per leaf.
inline constexpr size_t MAX_PROGRESS_FILE_BYTES = 2 * module_tree::MAX_TREE_FILE_BYTES + (size_t{64} << 20);
// Where a record that cannot be used is set aside (kept for a reader; no
// update reads it).
inline const std::string UNUSABLE_FILENAME = "update_progress.json.unused";

// What the finished runs of a leaf edited in parts covered: a retry leaves
// it out of the leaf's report and goes on with the rest. The parts are not
// kept by number, as the next split is made from pages the finished parts
// edited and comes out otherwise.
struct PartsDone {
    deltabrief::LeafReport covered;  // every id and entry of the finished parts
    verdicts::VerdictMap verdicts;   // each page's strongest verdict so far

    // `report` without what was covered.
    deltabrief::LeafReport rest_of(const deltabrief::LeafReport& report) const;
    // Adds a finished part and the verdicts the runs gave so far.
    void add(const deltabrief::LeafReport& part, const verdicts::VerdictMap& so_far);
};

struct UpdateProgress {
    std::string old_digest;  // the graphs of the update (graph_digest)
    std::string new_digest;
    ModuleTree old_tree;      // the tree the update was planned from
    ModuleTree tree;          // the repaired tree as the last run left it
    std::vector<LeafPath> order;  // the planned update order
    deltabrief::Reports reports;  // the report of each leaf of `order`
    std::vector<LeafPath> done;   // the leaves finished, in the order they finished
    std::vector<update_plan::Unowned> unowned;
    // Of `unowned`, what the first run left for a later run, as no batch of
    // the routing agent's had room for it (UpdatePlan::routing_left): a
    // resumed run asks about the rest of its batch only.
    std::set<std::string> later;
    // The update writes every module page anew: `order` is every module of
    // the tree (the overview as the empty path), children first.
    bool full_rebuild = false;
    // The last run went through its leaves, and some failed (rather than
    // stopping at one).
    bool leaves_failed = false;
    // The leaves not done whose edit in parts finished some parts.
    common::OrderedMap<LeafPath, PartsDone, deltabrief::LeafPathHash> parts_done;

    bool is_done(const LeafPath& path) const;
    // The leaves of `order` not finished yet, in that order.
    std::vector<LeafPath> remaining() const;

    common::ordered_json to_dict() const;
    // ValueError for a form that is not a record, or whose leaves are not
    // modules of its trees or are listed twice.
    static UpdateProgress from_dict(const common::ordered_json& data);
};

// The docs folder's record; none when there is none, or when it cannot be
// read or is damaged (logged: the update then plans afresh). A file that is
// not a regular one, or larger than MAX_PROGRESS_FILE_BYTES, is refused
// (common::files::RefusedUnread).
std::optional<UpdateProgress> load(const std::string& docs_dir);
void save(const std::string& docs_dir, const UpdateProgress& progress);
// Removes the record, if there is one.
void clear(const std::string& docs_dir);
// Docs that document the graph of `digest` already: a record of an update
// to that graph (a routing run that placed nothing, or a finished run that
// could not remove it) has nothing left to do, and is removed. A record of
// another update, or one that cannot be read, stays. True when one went.
bool clear_reached(const std::string& docs_dir, const std::string& digest);

// Where an update starts: the record of a stopped run of the same update,
// or a fresh plan. A record that is there but cannot be used (damaged, for
// other graphs, or for a tree changed since) is set aside, and the fresh
// plan starts from the tree as it stood before the stopped run, which the
// record keeps: the changes that run folded into the tree on disk are then
// reported again, so no page misses one.
struct Start {
    std::string old_digest;                  // the graphs of the update
    std::string new_digest;
    std::optional<UpdateProgress> progress;  // the record to resume
    ModuleTree plan_from;                    // the tree a fresh plan starts from
    std::string unusable;                    // why a record there cannot be used ("" when none)

    // "The update record update_progress.json cannot be used (...); ..."
    std::string unusable_line(bool set_aside) const;
};
// The tree on disk may also be the record's with components of its
// `unowned` list added to modules by hand: the record goes on with it. A
// record whose `unowned` names a component that `new_graph` (when given)
// does not have, or that its own tree owns, cannot be used.
Start start_from(const std::string& docs_dir, const std::string& old_digest, const std::string& new_digest,
                 const ModuleTree& tree_on_disk, const graph::GraphFile* new_graph = nullptr);
// Moves the record aside (to UNUSABLE_FILENAME), replacing one set aside
// before; OSError naming both places when it cannot be moved.
void set_aside(const std::string& docs_dir);
// The record's path in the docs folder, and where it is set aside.
std::string record_path(const std::string& docs_dir);
std::string unusable_path(const std::string& docs_dir);
// A fresh plan after an unusable record starts from the tree before the
// stopped run; what the tree on disk placed besides (a component added to a
// module by hand, or routed by that run) is kept: each component of
// `new_graph` that `repaired` leaves unowned joins the module `tree_on_disk`
// gives it, when `repaired` has that module. Returns how many joined.
std::size_t keep_placements(ModuleTree& repaired, const ModuleTree& tree_on_disk,
                            const graph::ComponentGraph& new_graph);

// Places the record's unowned components through the routing callable
// (the option use_routing_agent), those of the first run's batch only (not
// `later`): each one it sends to a module of the tree
// joins that module, whose leaf runs again (or for the first time) with the
// component in its report. Returns how many were placed; the record changes
// in place.
std::size_t place_unowned(UpdateProgress& progress, const graph::ComponentGraph& new_graph,
                          const branchmend::OrphanRouter& route_orphans);

// The record of a plan about to run: nothing done yet. The record of a
// full rebuild lists every module of `modules` (in run order) instead of
// the plan's leaves.
UpdateProgress start(const update_plan::UpdatePlan& plan, const ModuleTree& old_tree, std::string old_digest,
                     std::string new_digest, const std::vector<LeafPath>& modules = {});

// The plan of what a resumed update does: the leaves not done, with their
// recorded reports and the write roles they have now, on the tree on disk;
// the graph diff is made anew (the runs read it), the tree is not repaired
// again.
update_plan::UpdatePlan resume_plan(const UpdateProgress& progress, const std::string& docs_dir,
                                    const graph::GraphFile& old_graph, const graph::GraphFile& new_graph,
                                    const options::UpdateOptions& opts);

}  // namespace lorewick::updater::update_progress
