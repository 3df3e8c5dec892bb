/*
 * Finds, for one update, an effective owner for each changed or deleted component that neither the
 * old nor the new owner map places in a leaf. untracked_changed picks the candidates.
 * close_ownership routes each candidate with the placement rules, using the graph and owner map of
 * the state the component lives in: the old state for a deleted component, the new one otherwise.
 * The added or changed candidates the rules cannot place are then offered to the routing callable.
 * Adoption wraps the chosen RoutingDecision together with whether the component was deleted, and
 * serialises it for the update record.
 */
#include "lorewick/src/be/updater/ownership.hpp"

#include <memory>
#include <unordered_set>

#include "common/assertion_error.hpp"
#include "common/log.hpp"

namespace lorewick::updater::ownership {

namespace {

using common::ordered_json;

const common::log::Logger logger{"lorewick.src.be.updater.ownership"};

}  // namespace

// A decision with no leaf path raises AssertionError instead of being dereferenced.
const LeafPath& Adoption::leaf_path() const {
    if (!decision.leaf_path) throw common::AssertionError();
    return *decision.leaf_path;
}

ordered_json Adoption::to_dict() const {
    ordered_json out = ordered_json::object();
    out["component_id"] = edgeshift::detail::safe_text(component_id());
    out["rule"] = edgeshift::detail::safe_text(rule());
    out["leaf_path"] = module_tree::path_json(leaf_path());
    out["detail"] = edgeshift::detail::safe_text(decision.detail);
    out["deleted"] = deleted;
    return out;
}

std::vector<std::string> untracked_changed(const EdgeShift& diff, const OwnerMap& old_owner,
                                           const OwnerMap& new_owner, const RepairResult* repair,
                                           const edgeshift::IdSet* changed_ids) {
    // Components the repair routed to no leaf are skipped, so they are not counted as candidates
    // here.
    std::unordered_set<std::string> left_out;
    if (repair)
        for (const auto& d : repair->routing)
            if (!d.leaf_path) left_out.insert(d.component_id);
    // Deleted ids join the changed ones, so a deleted component that no tree owned can still be
    // adopted through the old state.
    edgeshift::IdSet ids = changed_ids ? *changed_ids : diff.changed_ids();
    ids.insert(diff.deleted.begin(), diff.deleted.end());
    std::vector<std::string> out;
    for (const auto& cid : ids) {
        if (left_out.count(cid)) continue;
        // An owner entry with an empty leaf path counts as no owner. A component is a candidate
        // only when neither map gives it a non-empty path.
        const LeafPath* p = module_tree::find_owner(new_owner, cid);
        if (p && !p->empty()) continue;
        const LeafPath* q = module_tree::find_owner(old_owner, cid);
        if (q && !q->empty()) continue;
        out.push_back(cid);
    }
    return out;
}

Adoptions close_ownership(const update_inputs::UpdateInputs& in, const OrphanRouter& route_orphans,
                          const RepairResult* repair, size_t* candidate_count) {
    const ComponentGraph& old_graph = in.old_graph;
    const ComponentGraph& new_graph = in.new_graph;
    const ModuleTree& new_tree = in.new_tree;
    const UpdateOptions& opts = in.opts;
    Adoptions adopted;
    // The count is reset first, so a caller sees 0 when the closure is switched off or finds
    // nothing.
    if (candidate_count) *candidate_count = 0;
    if (!opts.use_ownership_closure) return adopted;
    const OwnerMap& old_owner = in.old_owners().get();
    const OwnerMap& new_owner = in.new_owners().get();
    // The changed set built once for the update is passed in, so it is not rebuilt here.
    const auto candidates = untracked_changed(in.diff, old_owner, new_owner, repair, &in.changed_ids());
    if (candidate_count) *candidate_count = candidates.size();
    if (candidates.empty()) return adopted;

    // Indexes over each state, built on first use; the owner maps stay as
    // they are for every candidate.
    std::unique_ptr<branchmend::PlacementIndex> old_index, new_index;
    std::vector<std::string> unplaced;
    for (const auto& cid : candidates) {
        // A component is treated as deleted only when the old graph has it and the new one lacks
        // it. Such a component is routed against the old owners and graph.
        const bool deleted = !new_graph.contains(cid) && old_graph.contains(cid);
        const ComponentGraph& graph = deleted ? old_graph : new_graph;
        const OwnerMap& owner = deleted ? old_owner : new_owner;
        const graph::Node* node = graph.find(cid);
        // An id found in neither graph is skipped without any decision.
        if (!node) continue;
        auto& index = deleted ? old_index : new_index;
        // Each index is built on first need: if every candidate is added or changed, the old-state
        // index is never built.
        if (!index) index = std::make_unique<branchmend::PlacementIndex>(owner, graph, deleted ? &in.old_users() : &in.new_users());
        auto decision = branchmend::route_by_rules(cid, *node, owner, graph, opts, *index);
        // Deleted components the rules cannot place are dropped, not sent to the routing callable,
        // which is given only the new tree.
        if (!decision) {
            if (!deleted) unplaced.push_back(cid);
            continue;
        }
        adopted.insert_or_assign(cid, Adoption{std::move(*decision), deleted});
    }

    // The callable is consulted only when one is given, the option allows it, and something is
    // left unplaced.
    if (route_orphans && !unplaced.empty() && opts.use_routing_agent) {
        branchmend::RoutingContext context{&new_tree, &new_owner, &new_graph, PURPOSE_OWNERSHIP};
        std::vector<RoutingDecision> returned = route_orphans(unplaced, context);
        const std::unordered_set<std::string> waiting(unplaced.begin(), unplaced.end());
        for (auto& d : returned) {
            // Answers about ids that were not asked, or that the rules already adopted, are
            // ignored.
            if (!waiting.count(d.component_id) || adopted.contains(d.component_id)) continue;
            // A decision must name an existing leaf of the repaired tree. A new leaf is refused,
            // since the closure changes neither tree.
            if (!d.leaf_path || d.new_leaf || !module_tree::node_at(new_tree, *d.leaf_path)) continue;
            // The rule is overwritten, so the record names the agent as the source whatever the
            // callable wrote.
            d.rule = branchmend::RULE_AGENT;
            // The id is copied first because `d` is moved into the Adoption on the next line.
            std::string cid = d.component_id;
            adopted.insert_or_assign(cid, Adoption{std::move(d), false});
        }
    }

    common::OrderedMap<std::string, size_t> by_rule;
    for (const auto& [cid, a] : adopted) ++by_rule[a.rule()];
    // The left-as-context count cannot go below zero: every adoption key comes from the
    // candidates.
    logger->info("Ownership closure: {} untracked changed, {} adopted {}, {} left as context",
                                          candidates.size(), adopted.size(), edgeshift::detail::counts_repr(by_rule),
                                          candidates.size() - adopted.size());
    return adopted;
}

}  // namespace lorewick::updater::ownership
