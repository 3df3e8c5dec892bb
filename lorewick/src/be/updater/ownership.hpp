#pragma once
// Ownership closure: an effective owner, for one update, for each changed
// component that no leaf tracks, found by the placement rules or the routing
// callable. Neither module tree is changed.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/ordered_map.hpp"
#include "lorewick/src/be/updater/branchmend.hpp"
#include "lorewick/src/be/updater/edgeshift.hpp"
#include "lorewick/src/be/updater/options.hpp"
#include "lorewick/src/be/updater/update_inputs.hpp"
#include "lorewick/src/module_tree.hpp"
#include "lorewick/src/graph.hpp"

namespace lorewick::updater::ownership {

using branchmend::OrphanRouter;
using branchmend::RepairResult;
using branchmend::RoutingDecision;
using edgeshift::EdgeShift;
using graph::ComponentGraph;
using options::UpdateOptions;
using module_tree::LeafPath;
using module_tree::ModuleTree;
using module_tree::OwnerMap;

inline const std::string PURPOSE_OWNERSHIP = "ownership";

// Effective owner of one changed component that no leaf tracks.
struct Adoption {
    RoutingDecision decision;
    bool deleted = false;

    explicit Adoption(RoutingDecision decision_, bool deleted_ = false)
        : decision(std::move(decision_)), deleted(deleted_) {}

    const std::string& component_id() const { return decision.component_id; }
    // Raises common::AssertionError when the decision has no leaf path.
    const LeafPath& leaf_path() const;
    const std::string& rule() const { return decision.rule; }

    common::ordered_json to_dict() const;
    bool operator==(const Adoption&) const = default;
};

using Adoptions = common::OrderedMap<std::string, Adoption>;

// Changed or deleted ids (ascending) that neither tree owns, less the added
// ids that the repair left without a leaf. `changed_ids`, when given, is
// diff.changed_ids(), made once for the steps of an update.
std::vector<std::string> untracked_changed(const EdgeShift& diff, const OwnerMap& old_owner,
                                           const OwnerMap& new_owner, const RepairResult* repair,
                                           const edgeshift::IdSet* changed_ids = nullptr);

// Adoptions by rules 1 to 3 (ascending id), then those of the routing
// callable (in its order), for the update of `in` (its new tree is the
// repaired one). Logs one info line when there were candidates.
// `candidate_count`, when given, receives the number of untracked changed
// ids the closure looked at.
Adoptions close_ownership(const update_inputs::UpdateInputs& in, const OrphanRouter& route_orphans = {},
                          const RepairResult* repair = nullptr, size_t* candidate_count = nullptr);

}  // namespace lorewick::updater::ownership
