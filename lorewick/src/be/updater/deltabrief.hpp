#pragma once
// Leaf change reports of an incremental update: for every leaf of the
// repaired module tree, and for every node the repair deleted, what its page
// has to react to; which leaves need work, how large the update is against
// the tree, and in which order the leaves run (dependencies first).

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/ordered_map.hpp"
#include "lorewick/src/be/updater/branchmend.hpp"
#include "lorewick/src/be/updater/edgeshift.hpp"
#include "lorewick/src/be/updater/leaf_mode.hpp"
#include "lorewick/src/be/updater/options.hpp"
#include "lorewick/src/be/updater/ownership.hpp"
#include "lorewick/src/be/updater/update_inputs.hpp"
#include "lorewick/src/module_tree.hpp"
#include "lorewick/src/graph.hpp"

namespace lorewick::updater::deltabrief {

using branchmend::RepairResult;
using edgeshift::EdgeShift;
using graph::ComponentGraph;
using options::UpdateOptions;
using ownership::Adoptions;
using module_tree::LeafPath;
using module_tree::LeafPathHash;
using module_tree::ModuleTree;

using leaf_mode::Mode;

// What one leaf's page reacts to in an update.
struct LeafReport {
    LeafReport() = default;
    explicit LeafReport(LeafPath path, Mode mode_ = Mode::edit) : leaf_path(std::move(path)), mode(mode_) {}

    LeafPath leaf_path;
    Mode mode = Mode::edit;
    std::vector<std::string> own;                           // changed ids the leaf owns
    common::OrderedMap<std::string, std::string> adopted;   // own id -> adoption rule
    std::vector<std::string> up;                            // moved contracts the leaf uses
    std::vector<std::string> context;                       // unowned changes next to the leaf
    std::vector<std::string> refch;                         // stale references, ascending
    std::vector<std::string> entered;
    std::vector<std::string> left;
    std::vector<std::string> children_added;
    std::vector<std::string> children_removed;
    bool reclustered = false;
    // Components the module holds that no page documents yet: the last
    // update left them owned by no module, and this one found them placed
    // (by the routing agent, or in the tree by hand). Its page is edited to
    // describe them.
    std::vector<std::string> undocumented;

    // The leaf's page stem.
    std::string page() const;
    // Nothing to react to (mode, adopted and context do not count).
    bool is_empty() const;
    // The twelve fields before `undocumented` in order, then
    // "undocumented" when it is not empty, then "page".
    common::ordered_json to_dict() const;
    // The report of a to_dict() form ("page" is not read). ValueError for a
    // form that is not one.
    static LeafReport from_dict(const common::ordered_json& data);
    bool operator==(const LeafReport&) const = default;
};

using Reports = common::OrderedMap<LeafPath, LeafReport, LeafPathHash>;
// Page stem -> {"ids": [...], "links": [...], "names": [...]} (each optional);
// null for no index.
using RefIndex = common::ordered_json;
using PathSet = std::set<LeafPath>;

// One report per update unit of the new tree of `in` (in unit order), then
// one per inner module whose own components changed, entered or left (in
// pre-order), then one per deleted node that is not a unit. Logs one info
// line.
Reports build_reports(const update_inputs::UpdateInputs& in, const RefIndex& ref_index, const RepairResult& repair,
                      const PathSet& reclustered = {}, const Adoptions& adopted = {});

// The leaves that need work, in map order.
std::vector<LeafPath> active_set(const Reports& reports);

// How large the update is against the new tree.
struct FallbackRatios {
    double r_leaf = 0.0;
    double r_tree = 0.0;
    long long n_active = 0;
    long long n_leaves = 1;
    long long n_structural = 0;

    // {"r_leaf", "r_tree", "n_active", "n_leaves", "n_structural"}
    common::ordered_json to_dict() const;
    bool operator==(const FallbackRatios&) const = default;
};
FallbackRatios fallback_ratios(const Reports& reports, const ModuleTree& new_tree, const RepairResult& repair,
                               const PathSet& reclustered = {});

// The distinct leaves of `active`, each after the active leaves it uses and
// an inner module after its active sub-modules;
// free leaves and cycles go by position in the new tree's pre-order, leaves
// without a position after those with one.
// `new_owners`, when given, is the new tree's shared owner map.
std::vector<LeafPath> order_active(const std::vector<LeafPath>& active, const ModuleTree& new_tree,
                                   const ComponentGraph& new_graph,
                                   const module_tree::LazyOwnerMap* new_owners = nullptr);

// Order key of a leaf without a place in the tree's pre-order.
inline constexpr size_t NO_POSITION = 1000000000;

}  // namespace lorewick::updater::deltabrief
