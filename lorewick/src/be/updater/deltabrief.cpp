#include "lorewick/src/be/updater/deltabrief.hpp"

#include <algorithm>
#include <unordered_map>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "lorewick/src/be/updater/reference_index.hpp"

namespace lorewick::updater::deltabrief {

using common::ordered_json;
using IdSet = std::set<std::string>;

namespace {

const common::log::Logger logger{"lorewick.src.be.updater.deltabrief"};

bool non_empty(const std::optional<LeafPath>& p) { return p && !p->empty(); }

// Component id -> ids of the components whose depends_on holds it, for
// steps that may not ask the tree module. A user stands once per time its
// depends_on names the id; readers gather users into sets.
tree::ReverseEdges users_index(const ComponentGraph& graph) {
    tree::ReverseEdges out;
    out.reserve(graph.size());
    for (const auto& [id, node] : graph) {
        if (!node.depends_on) continue;
        for (const auto& dep : *node.depends_on) out[dep].push_back(id);
    }
    return out;
}

void add_out_edges(const std::string& cid, const ComponentGraph& graph, IdSet& into) {
    if (const auto* node = graph.find(cid); node && node->depends_on)
        into.insert(node->depends_on->begin(), node->depends_on->end());
}

IdSet children_names(const ModuleTree& tree, const LeafPath& path) {
    IdSet out;
    const ModuleTree* node = tree::node_at(tree, path);
    if (!node || !node->is_object() || node->empty()) return out;
    auto it = node->find("children");
    if (it == node->end() || !it->is_object()) return out;
    for (const auto& [name, child] : it->items()) out.insert(name);
    return out;
}

// The texts of a reference index entry's list `key` (a missing key is []).
std::vector<std::string> ref_list(const ordered_json& entry, const char* key) {
    std::vector<std::string> out;
    auto it = entry.find(key);
    if (it == entry.end()) return out;
    if (!it->is_array()) throw common::TypeError(std::string("reference index \"") + key + "\" must be a list");
    for (const auto& v : *it) {
        if (!v.is_string())
            throw common::TypeError(std::string("reference index \"") + key + "\" must hold texts");
        out.push_back(v.get<std::string>());
    }
    return out;
}

bool is_active(const LeafReport& r) { return !r.is_empty() || r.mode != MODE_EDIT; }

void append_once(std::vector<std::string>& list, const std::string& id) {
    // Callers append one id to many lists in one go, so a repeat is always last.
    if (list.empty() || list.back() != id) list.push_back(id);
}

}  // namespace

// ---- LeafReport ------------------------------------------------------------------

std::string LeafReport::page() const { return tree::page_stem(leaf_path); }

bool LeafReport::is_empty() const {
    return own.empty() && up.empty() && refch.empty() && entered.empty() && left.empty() && children_added.empty() &&
           children_removed.empty() && !reclustered;
}

ordered_json LeafReport::to_dict() const {
    ordered_json out = ordered_json::object();
    out["leaf_path"] = tree::path_json(leaf_path);
    out["mode"] = mode;
    out["own"] = own;
    ordered_json ad = ordered_json::object();
    for (const auto& [id, rule] : adopted) ad[id] = rule;
    out["adopted"] = std::move(ad);
    out["up"] = up;
    out["context"] = context;
    out["refch"] = refch;
    out["entered"] = entered;
    out["left"] = left;
    out["children_added"] = children_added;
    out["children_removed"] = children_removed;
    out["reclustered"] = reclustered;
    out["page"] = page();
    return out;
}

// ---- build_reports ---------------------------------------------------------------

Reports build_reports(const EdgeShift& diff, const ModuleTree& old_tree, const ModuleTree& new_tree,
                      const ComponentGraph& old_graph, const ComponentGraph& new_graph, const RefIndex& ref_index,
                      const RepairResult& repair, const UpdateOptions& opts, const PathSet& reclustered,
                      const Adoptions& adopted) {
    if (!old_tree.is_object()) throw common::TypeError("old_tree must be a map");
    if (!new_tree.is_object()) throw common::TypeError("new_tree must be a map");
    if (!ref_index.is_null() && !ref_index.is_object()) throw common::TypeError("ref_index must be a map or none");

    const tree::OwnerMap old_owner = tree::owner_map(old_tree);
    const tree::OwnerMap new_owner = tree::owner_map(new_tree);

    auto owner_in_maps = [&](const std::string& cid) -> std::optional<LeafPath> {
        auto n = tree::resolve_owner(new_owner, cid);
        if (non_empty(n)) return n;
        return tree::resolve_owner(old_owner, cid);
    };
    auto owner_of = [&](const std::string& cid) -> std::optional<LeafPath> {
        auto p = owner_in_maps(cid);
        if (p) return p;
        if (const auto* a = adopted.find(cid)) return a->leaf_path();
        return std::nullopt;
    };

    std::set<LeafPath> old_units;
    for (auto& p : tree::unit_paths(old_tree)) old_units.insert(std::move(p));
    const std::vector<LeafPath> new_units = tree::unit_paths(new_tree);

    Reports reports;
    reports.reserve(new_units.size() + repair.deleted_nodes.size());
    for (const auto& p : new_units) reports.insert(p, LeafReport(p));

    const IdSet changed = diff.changed_ids();
    IdSet changed_or_deleted = changed;
    changed_or_deleted.insert(diff.deleted.begin(), diff.deleted.end());

    // Own.
    for (const auto& cid : changed_or_deleted) {
        std::set<LeafPath> owners;
        if (auto n = tree::resolve_owner(new_owner, cid)) owners.insert(*n);
        if (auto o = tree::resolve_owner(old_owner, cid)) owners.insert(*o);
        if (const auto* rec = diff.record_for(cid); rec && rec->old_id && !rec->old_id->empty())
            if (auto o = tree::resolve_owner(old_owner, *rec->old_id)) owners.insert(*o);
        const auto* adoption = adopted.find(cid);
        if (owners.empty() && adoption) owners.insert(adoption->leaf_path());
        for (const auto& path : owners) {
            LeafReport* r = reports.find(path);
            if (!r) continue;
            // Each id is handled once and its owners form a set: no repeats.
            r->own.push_back(cid);
            if (adoption) r->adopted.insert_or_assign(cid, adoption->rule());
        }
    }

    // Moved contracts used by other leaves.
    IdSet contract_moved = diff.interface;
    contract_moved.insert(diff.deleted.begin(), diff.deleted.end());
    for (const auto& [old_id, new_id] : diff.renamed) contract_moved.insert(new_id);
    // Reverse edges: the tree module's when the contract step runs, reused by
    // the context step; otherwise built there only when needed.
    std::optional<tree::ReverseEdges> rev_old, rev_new;
    if (opts.use_up && !contract_moved.empty()) {
        rev_old = tree::reverse_edges(old_graph);
        rev_new = tree::reverse_edges(new_graph);
        std::unordered_map<std::string, std::string> old_ids_of_renames;
        for (const auto& [old_id, new_id] : diff.renamed) old_ids_of_renames[new_id] = old_id;
        const int hops = std::max(1, opts.k_hop);
        for (const auto& c : contract_moved) {
            auto renamed_from = old_ids_of_renames.find(c);
            IdSet frontier{c};
            if (renamed_from != old_ids_of_renames.end()) frontier.insert(renamed_from->second);
            IdSet seen;
            for (int hop = 0; hop < hops && !frontier.empty(); ++hop) {
                IdSet next;
                for (const auto& x : frontier) {
                    for (const auto& u : tree::users_of(*rev_old, x))
                        if (!seen.count(u)) next.insert(u);
                    for (const auto& u : tree::users_of(*rev_new, x))
                        if (!seen.count(u)) next.insert(u);
                }
                seen.insert(next.begin(), next.end());
                frontier = std::move(next);
            }
            if (seen.empty()) continue;
            std::optional<LeafPath> leaf_of_c = owner_of(c);
            if (!non_empty(leaf_of_c)) {
                leaf_of_c = tree::resolve_owner(
                    old_owner, renamed_from != old_ids_of_renames.end() ? renamed_from->second : std::string());
            }
            for (const auto& user : seen) {
                auto user_leaf = owner_in_maps(user);
                if (!user_leaf) continue;
                LeafReport* r = reports.find(*user_leaf);
                if (!r || user_leaf == leaf_of_c) continue;
                append_once(r->up, c);
            }
        }
    }

    // Unowned changes next to a leaf.
    for (const auto& cid : changed) {
        if (non_empty(owner_of(cid))) continue;
        if (!rev_new) {
            rev_old = users_index(old_graph);
            rev_new = users_index(new_graph);
        }
        IdSet neighbours;
        add_out_edges(cid, old_graph, neighbours);
        add_out_edges(cid, new_graph, neighbours);
        for (const auto* idx : {&*rev_new, &*rev_old})
            if (auto it = idx->find(cid); it != idx->end()) neighbours.insert(it->second.begin(), it->second.end());
        for (const auto& n : neighbours) {
            auto leaf = owner_in_maps(n);
            if (!leaf) continue;
            if (LeafReport* r = reports.find(*leaf)) append_once(r->context, cid);
        }
    }

    // Stale references.
    if (ref_index.is_object() && !ref_index.empty()) {
        IdSet deleted_pages;
        for (const auto& p : repair.deleted_nodes)
            if (!p.empty()) deleted_pages.insert(p.back());
        IdSet old_side = diff.deleted, new_side = diff.interface;
        IdSet ref_changed = changed_or_deleted;
        for (const auto& [old_id, new_id] : diff.renamed) {
            old_side.insert(old_id);
            new_side.insert(new_id);
            ref_changed.insert(old_id);
        }
        IdSet gone_names = reference_index::unique_names_of(old_graph, old_side);
        auto more = reference_index::unique_names_of(new_graph, new_side);
        gone_names.insert(more.begin(), more.end());
        for (auto& [path, report] : reports) {
            auto it = ref_index.find(report.page());
            if (it == ref_index.end() || it->is_null()) continue;
            if (!it->is_object()) throw common::TypeError("reference index entry must be a map");
            if (it->empty()) continue;
            IdSet hits;
            for (const auto& id : ref_list(*it, "ids"))
                if (ref_changed.count(id)) hits.insert(id);
            for (const auto& link : ref_list(*it, "links"))
                if (deleted_pages.count(link)) hits.insert(link + ".md");
            for (const auto& name : ref_list(*it, "names"))
                if (gone_names.count(name)) hits.insert(name);
            for (const auto& id : report.own) hits.erase(id);
            report.refch.assign(hits.begin(), hits.end());
        }
    }

    // Structural facts and mode.
    std::set<LeafPath> created(repair.created_leaves.begin(), repair.created_leaves.end());
    for (auto& [p, report] : reports) {
        if (const auto* e = repair.entered.find(p)) report.entered = *e;
        if (const auto* l = repair.left.find(p)) report.left = *l;
        IdSet old_children = children_names(old_tree, p);
        IdSet new_children = children_names(new_tree, p);
        std::set_difference(new_children.begin(), new_children.end(), old_children.begin(), old_children.end(),
                            std::back_inserter(report.children_added));
        std::set_difference(old_children.begin(), old_children.end(), new_children.begin(), new_children.end(),
                            std::back_inserter(report.children_removed));
        report.reclustered = reclustered.count(p) != 0;
        if (created.count(p)) {
            report.mode = MODE_CREATE;
        } else if (!old_units.count(p) && !reclustered.count(p)) {
            report.mode = tree::node_at(old_tree, p) ? MODE_EDIT : MODE_CREATE;
        }
    }

    // Deleted nodes.
    static const ModuleTree no_node = ModuleTree::object();
    for (const auto& p : repair.deleted_nodes) {
        if (reports.contains(p)) continue;
        LeafReport r(p, MODE_DELETE);
        if (const auto* l = repair.left.find(p)) r.left = *l;
        const ModuleTree* node = tree::node_at(old_tree, p);
        for (auto& cid : tree::components_of(node ? *node : no_node))
            if (diff.deleted.count(cid)) r.own.push_back(std::move(cid));
        reports.insert(p, std::move(r));
    }

    size_t active = 0;
    for (const auto& [p, r] : reports)
        if (is_active(r)) ++active;
    logger->info("Change reports: {} units, {} active", reports.size(), active);
    return reports;
}

// ---- active set, ratios, order -------------------------------------------------

std::vector<LeafPath> active_set(const Reports& reports) {
    std::vector<LeafPath> out;
    for (const auto& [p, r] : reports)
        if (is_active(r)) out.push_back(p);
    return out;
}

ordered_json FallbackRatios::to_dict() const {
    ordered_json out = ordered_json::object();
    out["r_leaf"] = r_leaf;
    out["r_tree"] = r_tree;
    out["n_active"] = n_active;
    out["n_leaves"] = n_leaves;
    out["n_structural"] = n_structural;
    return out;
}

FallbackRatios fallback_ratios(const Reports& reports, const ModuleTree& new_tree, const RepairResult& repair,
                               const PathSet& reclustered) {
    if (!new_tree.is_object()) throw common::TypeError("new_tree must be a map");
    FallbackRatios out;
    out.n_leaves = std::max<long long>(1, static_cast<long long>(tree::unit_paths(new_tree).size()));
    out.n_active = static_cast<long long>(active_set(reports).size());
    out.n_structural =
        static_cast<long long>(repair.created_leaves.size() + repair.deleted_nodes.size() + reclustered.size());
    out.r_leaf = static_cast<double>(out.n_active) / static_cast<double>(out.n_leaves);
    out.r_tree = static_cast<double>(out.n_structural) / static_cast<double>(out.n_leaves);
    return out;
}

std::vector<LeafPath> order_active(const std::vector<LeafPath>& active, const ModuleTree& new_tree,
                                   const ComponentGraph& new_graph) {
    if (!new_tree.is_object()) throw common::TypeError("new_tree must be a map");
    std::unordered_map<LeafPath, size_t, LeafPathHash> position;
    {
        size_t i = 0;
        for (auto& p : tree::preorder_paths(new_tree)) position.emplace(std::move(p), i++);
    }
    const tree::LeafDependents deps = tree::leaf_dependents(new_tree, new_graph);

    // Distinct active leaves, in the order given; equal keys (no position)
    // go by that order.
    std::vector<LeafPath> leaves;
    std::unordered_map<LeafPath, size_t, LeafPathHash> index;
    for (const auto& p : active)
        if (index.emplace(p, leaves.size()).second) leaves.push_back(p);
    const size_t n = leaves.size();
    std::vector<size_t> key(n);
    for (size_t i = 0; i < n; ++i) {
        auto it = position.find(leaves[i]);
        key[i] = it == position.end() ? NO_POSITION : it->second;
    }

    std::vector<std::vector<size_t>> users(n);
    std::vector<size_t> in_degree(n, 0);
    for (const auto& [used, its_users] : deps) {
        auto u = index.find(used);
        if (u == index.end()) continue;
        std::set<size_t> targets;
        for (const auto& user : its_users) {
            auto v = index.find(user);
            if (v == index.end() || v->second == u->second) continue;
            targets.insert(v->second);
        }
        for (size_t v : targets) {
            users[u->second].push_back(v);
            ++in_degree[v];
        }
    }

    using Entry = std::pair<size_t, size_t>;  // (key, index)
    std::set<Entry> remaining, ready;
    for (size_t i = 0; i < n; ++i) {
        remaining.insert({key[i], i});
        if (in_degree[i] == 0) ready.insert({key[i], i});
    }
    std::vector<bool> taken(n, false);
    std::vector<LeafPath> out;
    out.reserve(n);
    while (!remaining.empty()) {
        // With nothing ready a cycle blocks: the remaining leaf with the
        // smallest key goes anyway.
        Entry next = ready.empty() ? *remaining.begin() : *ready.begin();
        ready.erase(next);
        remaining.erase(next);
        taken[next.second] = true;
        out.push_back(leaves[next.second]);
        for (size_t v : users[next.second]) {
            if (taken[v]) continue;
            if (--in_degree[v] == 0) ready.insert({key[v], v});
        }
    }
    return out;
}

}  // namespace lorewick::updater::deltabrief
