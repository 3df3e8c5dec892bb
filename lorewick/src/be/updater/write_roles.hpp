#pragma once
// The write roles of each active leaf of an update: the leaf's own page and
// the existing pages related to it, each with why it is related. The update
// agent of the leaf may edit these pages and no others; the legacy
// invalidation removes the "ancestor" pages (and the update writes them anew
// once every leaf ran).
//
// Related pages:
//  - "ancestor": the page of every module above the leaf, the overview
//    included (the repository's page sits above every module); these list
//    and link the leaf, so a created, deleted or reshaped leaf changes them.
//  - "uses-changed": a page whose module has a component that uses one of
//    the leaf's changed components (in the old or the new graph); it may
//    describe the call that changed or vanished.
//  - "used-by-changed": a page whose module has a component that one of the
//    leaf's changed components uses; a changed caller may change how that
//    module is described.
// A page related both ways has both roles. Only pages that exist are
// related, and at most MAX_NEIGHBOUR_PAGES pages through the graph (the most
// strongly tied first), so a hub component does not hand one agent the
// whole folder.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/ordered_map.hpp"
#include "lorewick/src/be/updater/deltabrief.hpp"
#include "lorewick/src/be/updater/page_roles.hpp"
#include "lorewick/src/be/updater/pagestore.hpp"
#include "lorewick/src/be/updater/prompts.hpp"
#include "lorewick/src/graph.hpp"
#include "lorewick/src/module_tree.hpp"

namespace lorewick::updater::write_roles {

using prompts::WriteRoles;

using page_roles::ROLE_ANCESTOR;
using page_roles::ROLE_LEAF;
using page_roles::ROLE_USED_BY_CHANGED;
using page_roles::ROLE_USES_CHANGED;
inline constexpr std::size_t MAX_NEIGHBOUR_PAGES = 6;

// Leaf path -> its write roles, in the order of the leaves given.
using RoleMap = common::OrderedMap<deltabrief::LeafPath, WriteRoles, deltabrief::LeafPathHash>;

class RoleBuilder {
public:
    // Borrows everything; the trees are the module tree before the update
    // and the repaired one.
    RoleBuilder(std::string docs_dir, const module_tree::ModuleTree& old_tree,
                const module_tree::ModuleTree& new_tree, const graph::ComponentGraph& old_graph,
                const graph::ComponentGraph& new_graph);
    // The same with the users and owners the planning steps made already
    // (each for the graph or tree named beside it), shared, not made anew.
    struct Shared {
        const graph::LazyUsersIndex* old_users = nullptr;
        const graph::LazyUsersIndex* new_users = nullptr;
        const module_tree::LazyOwnerMap* old_owners = nullptr;
        const module_tree::LazyOwnerMap* new_owners = nullptr;
        // The docs folder's module tree as read from its file, so it is not
        // read again to find the pages.
        const module_tree::ModuleTree* docs_tree = nullptr;
    };
    RoleBuilder(std::string docs_dir, const module_tree::ModuleTree& old_tree,
                const module_tree::ModuleTree& new_tree, const graph::ComponentGraph& old_graph,
                const graph::ComponentGraph& new_graph, const Shared& shared);

    // The leaf's own page (role "leaf") first, then its related pages that
    // exist in the docs folder now: the ancestors from the top down, then
    // the pages tied through the graph.
    WriteRoles roles_for(const deltabrief::LeafReport& report) const;

private:
    // The folder's pages as they were when the plan was made.
    pagestore::PageFinder pages_;
    const module_tree::ModuleTree& new_tree_;
    const graph::ComponentGraph& old_graph_;
    const graph::ComponentGraph& new_graph_;
    // Made here unless shared; the pointers name the ones in use.
    module_tree::LazyOwnerMap own_old_owner_, own_new_owner_;
    graph::LazyUsersIndex own_old_users_, own_new_users_;
    const module_tree::LazyOwnerMap* old_owner_;
    const module_tree::LazyOwnerMap* new_owner_;
    const graph::LazyUsersIndex* old_users_;
    const graph::LazyUsersIndex* new_users_;
    // Whether a stem has a page, asked once each: the leaves of one plan
    // ask about the same few pages over and over.
    mutable std::unordered_map<std::string, bool> page_there_;
    bool page_there(const std::string& stem) const;
};

// The write roles of every leaf of `leaves` that has a report.
RoleMap build(const RoleBuilder& builder, const deltabrief::Reports& reports,
              const std::vector<deltabrief::LeafPath>& leaves);

// Drops the related pages that no longer exist (an earlier leaf of the run
// may have removed one); the leaf's own entry stays.
WriteRoles existing(const WriteRoles& roles, const std::string& docs_dir, const std::string& leaf_stem);

}  // namespace lorewick::updater::write_roles
