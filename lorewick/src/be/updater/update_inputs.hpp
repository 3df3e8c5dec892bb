#pragma once
// What the steps of one update read: the graph diff, the module tree before
// the update and the repaired one, both graphs and the options, with the
// indexes over them that several steps ask (the users of each id, the
// owners in each tree, the changed ids), each made once, on first use, and
// shared by every step that holds the same inputs.

#include "lorewick/src/be/updater/edgeshift.hpp"
#include "lorewick/src/be/updater/options.hpp"
#include "lorewick/src/graph.hpp"
#include "lorewick/src/module_tree.hpp"

namespace lorewick::updater::update_inputs {

class UpdateInputs {
public:
    // Borrows everything. The indexes are made on first use, so a tree may
    // still change until a step first asks for its owners (the plan repairs
    // the new tree in place before the closure reads it).
    UpdateInputs(const edgeshift::EdgeShift& diff, const module_tree::ModuleTree& old_tree,
                 const module_tree::ModuleTree& new_tree, const graph::ComponentGraph& old_graph,
                 const graph::ComponentGraph& new_graph, const options::UpdateOptions& opts)
        : diff(diff), old_tree(old_tree), new_tree(new_tree), old_graph(old_graph), new_graph(new_graph),
          opts(opts), old_users_(old_graph), new_users_(new_graph), old_owners_(old_tree), new_owners_(new_tree) {}
    UpdateInputs(const UpdateInputs&) = delete;
    UpdateInputs& operator=(const UpdateInputs&) = delete;

    const edgeshift::EdgeShift& diff;
    const module_tree::ModuleTree& old_tree;
    const module_tree::ModuleTree& new_tree;
    const graph::ComponentGraph& old_graph;
    const graph::ComponentGraph& new_graph;
    const options::UpdateOptions& opts;

    const graph::LazyUsersIndex& old_users() const { return old_users_; }
    const graph::LazyUsersIndex& new_users() const { return new_users_; }
    const module_tree::LazyOwnerMap& old_owners() const { return old_owners_; }
    const module_tree::LazyOwnerMap& new_owners() const { return new_owners_; }
    // diff.changed_ids()
    const edgeshift::IdSet& changed_ids() const {
        if (!changed_) changed_.emplace(diff.changed_ids());
        return *changed_;
    }

private:
    graph::LazyUsersIndex old_users_, new_users_;
    module_tree::LazyOwnerMap old_owners_, new_owners_;
    mutable std::optional<edgeshift::IdSet> changed_;
};

}  // namespace lorewick::updater::update_inputs
