/*
 * Works out, for each leaf report of an update, which pages its agent may write and why.
 * RoleBuilder keeps a page finder, the new tree, both component graphs, and owner and user indexes
 * that are borrowed from Shared or else built here. roles_for starts from the leaf page and adds
 * the ancestor pages of the repaired tree. It then counts graph ties to the owners of the changed
 * components' users and dependencies, keeping the strongest few that have pages. build runs
 * roles_for over the leaves that have reports, and existing later checks a result against the
 * folder as it stands.
 */
#include "lorewick/src/be/updater/write_roles.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "lorewick/src/be/updater/pagestore.hpp"

namespace lorewick::updater::write_roles {

namespace {

// The first role of a stem creates its entry; later roles are appended once each, in the order
// first met.
void add_role(WriteRoles& roles, const std::string& stem, const std::string& role) {
    std::vector<std::string>* list = roles.find(stem);
    if (!list) {
        roles.insert_or_assign(stem, {role});
        return;
    }
    if (std::find(list->begin(), list->end(), role) == list->end()) list->push_back(role);
}

bool has_page(const pagestore::PageFinder& pages, const std::string& stem) {
    try {
        return pages.exists(stem);
    } catch (const std::exception&) {
        return false;  // a module name that is no safe page stem has no page
    }
}

// What a neighbouring page is tied by: its roles and how many component
// pairs tie it (the strength that ranks it).
struct Tie {
    std::vector<std::string> roles;
    // Raised once per tie call, so a user met in both the old and the new index counts twice.
    std::size_t strength = 0;
};

}  // namespace

RoleBuilder::RoleBuilder(std::string docs_dir, const module_tree::ModuleTree& old_tree,
                         const module_tree::ModuleTree& new_tree, const graph::ComponentGraph& old_graph,
                         const graph::ComponentGraph& new_graph)
    : RoleBuilder(std::move(docs_dir), old_tree, new_tree, old_graph, new_graph, Shared{}) {}

// A shared index is used only when it was built over the very tree or graph passed here, checked
// by address; otherwise the matching own_ member serves. The own_ members are declared before the
// pointers, so they are built before a pointer is aimed at them.
RoleBuilder::RoleBuilder(std::string docs_dir, const module_tree::ModuleTree& old_tree,
                         const module_tree::ModuleTree& new_tree, const graph::ComponentGraph& old_graph,
                         const graph::ComponentGraph& new_graph, const Shared& shared)
    : pages_(shared.docs_tree ? pagestore::PageFinder(docs_dir, *shared.docs_tree) : pagestore::PageFinder(docs_dir)),
      new_tree_(new_tree),
      old_graph_(old_graph),
      new_graph_(new_graph),
      own_old_owner_(old_tree),
      own_new_owner_(new_tree),
      own_old_users_(old_graph),
      own_new_users_(new_graph),
      old_owner_(shared.old_owners && &shared.old_owners->tree() == &old_tree ? shared.old_owners : &own_old_owner_),
      new_owner_(shared.new_owners && &shared.new_owners->tree() == &new_tree ? shared.new_owners : &own_new_owner_),
      old_users_(shared.old_users && &shared.old_users->graph() == &old_graph ? shared.old_users : &own_old_users_),
      new_users_(shared.new_users && &shared.new_users->graph() == &new_graph ? shared.new_users : &own_new_users_) {}

// Caches the first answer per stem, false included, so a page created or removed later in the run
// is not seen here.
bool RoleBuilder::page_there(const std::string& stem) const {
    auto it = page_there_.find(stem);
    if (it == page_there_.end()) it = page_there_.emplace(stem, has_page(pages_, stem)).first;
    return it->second;
}

WriteRoles RoleBuilder::roles_for(const deltabrief::LeafReport& report) const {
    const std::string leaf = report.page();
    WriteRoles roles;
    // The leaf's entry goes in first and whether or not its page exists, so it leads the ordered
    // result.
    roles.insert_or_assign(leaf, {ROLE_LEAF});

    // Ancestors, the overview first, while they are modules of the repaired
    // tree: a module the repair removed gets no page back.
    const deltabrief::LeafPath& path = report.leaf_path;
    // The overview is the stem of the empty path; it is added for any non-empty path unless it is
    // the leaf itself.
    if (!path.empty()) {
        const std::string overview = module_tree::page_stem({});
        if (overview != leaf && page_there(overview)) add_role(roles, overview, ROLE_ANCESTOR);
    }
    // Each proper prefix of the path is checked, the leaf's full path excluded: for [a, b, c] the
    // prefixes [a] and [a, b] give stems a and b, each kept only if the new tree still has that
    // node and its page exists.
    for (std::size_t depth = 1; depth < path.size(); ++depth) {
        const deltabrief::LeafPath above(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth));
        if (!module_tree::node_at(new_tree_, above)) continue;
        const std::string& stem = above.back();
        if (stem != leaf && page_there(stem)) add_role(roles, stem, ROLE_ANCESTOR);
    }

    // Neighbours through the graph: the owners of the users and of the
    // dependencies of the leaf's changed components.
    // Hashed while counting (a leaf of many changed components meets
    // thousands of stems), then ordered by stem.
    std::unordered_map<std::string_view, Tie> ties;
    const module_tree::OwnerIndex& new_owner = new_owner_->index();
    const module_tree::OwnerIndex& old_owner = old_owner_->index();
    // A component is mapped to its owning leaf through the new tree, falling back to the old one,
    // so a moved or removed component still counts. No owner, an empty path, the leaf itself or a
    // stem already holding a role adds nothing.
    auto tie = [&](std::string_view other, const std::string& role) {
        const module_tree::LeafPath* owner = new_owner.owner_of(other);
        if (!owner || owner->empty()) owner = old_owner.owner_of(other);
        if (!owner || owner->empty()) return;
        const std::string& stem = owner->back();
        if (stem == leaf || roles.contains(stem)) return;
        Tie& t = ties[stem];
        if (std::find(t.roles.begin(), t.roles.end(), role) == t.roles.end()) t.roles.push_back(role);
        ++t.strength;
    };
    for (const auto& cid : report.own) {
        // Users come from both graphs, so a caller the change added or dropped is still met.
        for (const graph::UsersIndex* users : {&old_users_->get(), &new_users_->get()})
            for (std::string_view user : users->users_of(cid)) tie(user, ROLE_USES_CHANGED);
        for (const graph::ComponentGraph* g : {&old_graph_, &new_graph_}) {
            const graph::Node* node = g->find(cid);
            // A component absent from a graph, or with no dependency list there, ties nothing
            // through that graph.
            if (!node || !node->depends_on) continue;
            for (const auto& dep : *node->depends_on) tie(dep, ROLE_USED_BY_CHANGED);
        }
    }
    std::vector<std::pair<std::string_view, Tie>> ranked(std::make_move_iterator(ties.begin()),
                                                         std::make_move_iterator(ties.end()));
    // The hash map's order varies, so sorting by stem first fixes the order the stable sort then
    // keeps among equal strengths.
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Strongest first; equal ties by stem, so the choice is the same each run.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.second.strength > b.second.strength; });
    std::size_t taken = 0;
    for (const auto& [stem, t] : ranked) {
        if (taken == MAX_NEIGHBOUR_PAGES) break;
        const std::string page(stem);
        // A stem without a page does not count toward MAX_NEIGHBOUR_PAGES; the next ranked stem is
        // tried in its place.
        if (!page_there(page)) continue;
        for (const auto& role : t.roles) add_role(roles, page, role);
        ++taken;
    }
    return roles;
}

// Leaves without a report are left out. The map follows the order of leaves, and a repeated path
// keeps one entry.
RoleMap build(const RoleBuilder& builder, const deltabrief::Reports& reports,
              const std::vector<deltabrief::LeafPath>& leaves) {
    RoleMap out;
    for (const auto& path : leaves)
        if (const deltabrief::LeafReport* report = reports.find(path)) out.insert_or_assign(path, builder.roles_for(*report));
    return out;
}

// A fresh PageFinder is used instead of a RoleBuilder's cached answers, so pages removed since
// planning drop out. The leaf's stem stays even without a page, and the roles keep their order.
WriteRoles existing(const WriteRoles& roles, const std::string& docs_dir, const std::string& leaf_stem) {
    const pagestore::PageFinder pages(docs_dir);
    WriteRoles out;
    for (const auto& [stem, list] : roles)
        if (stem == leaf_stem || has_page(pages, stem)) out.insert_or_assign(stem, list);
    return out;
}

}  // namespace lorewick::updater::write_roles
