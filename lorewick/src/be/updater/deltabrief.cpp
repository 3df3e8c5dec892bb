#include "lorewick/src/be/updater/deltabrief.hpp"

#include <algorithm>
#include <cstddef>
#include <memory_resource>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.hpp"
#include "common/json_record.hpp"
#include "common/log.hpp"
#include "lorewick/src/be/updater/reference_index.hpp"

namespace lorewick::updater::deltabrief {

using common::ordered_json;
using IdSet = std::set<std::string>;

namespace {

const common::log::Logger logger{"lorewick.src.be.updater.deltabrief"};

void add_out_edges(const std::string& cid, const ComponentGraph& graph, IdSet& into) {
    if (const auto* node = graph.find(cid); node && node->depends_on)
        into.insert(node->depends_on->begin(), node->depends_on->end());
}

IdSet children_names(const ModuleTree& tree, const LeafPath& path) {
    const ModuleTree* node = module_tree::node_at(tree, path);
    if (!node) return {};
    auto names = module_tree::child_names(*node);
    return IdSet(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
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

bool is_active(const LeafReport& r) { return !r.is_empty() || r.mode != Mode::edit; }

void append_once(std::vector<std::string>& list, const std::string& id) {
    // Callers append one id to many lists in one go, so a repeat is always last.
    if (list.empty() || list.back() != id) list.push_back(id);
}

}  // namespace

// ---- LeafReport ------------------------------------------------------------------

std::string LeafReport::page() const { return module_tree::page_stem(leaf_path); }

bool LeafReport::is_empty() const {
    return own.empty() && up.empty() && refch.empty() && entered.empty() && left.empty() && children_added.empty() &&
           children_removed.empty() && !reclustered && undocumented.empty();
}

ordered_json LeafReport::to_dict() const {
    ordered_json out = ordered_json::object();
    out["leaf_path"] = module_tree::path_json(leaf_path);
    out["mode"] = std::string(leaf_mode::mode_name(mode));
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
    // Only a report that has some: every other keeps the form it always had.
    if (!undocumented.empty()) out["undocumented"] = undocumented;
    out["page"] = page();
    return out;
}

LeafReport LeafReport::from_dict(const ordered_json& data) {
    auto bad = [] { return common::ValueError("not a leaf report"); };
    if (!data.is_object()) throw bad();
    auto texts = [&](const char* key) {
        std::vector<std::string> out;
        const auto it = data.find(key);
        if (it == data.end()) return out;
        if (!it->is_array()) throw bad();
        for (const auto& v : *it) {
            if (!v.is_string()) throw bad();
            out.push_back(v.get<std::string>());
        }
        return out;
    };
    LeafReport r(texts("leaf_path"));
    const auto mode_it = data.find("mode");
    if (mode_it == data.end() || !mode_it->is_string()) throw bad();
    const std::optional<Mode> mode = leaf_mode::mode_named(mode_it->get<std::string>());
    if (!mode) throw bad();
    r.mode = *mode;
    r.own = texts("own");
    if (const auto it = data.find("adopted"); it != data.end()) {
        if (!it->is_object()) throw bad();
        for (const auto& [id, rule] : it->items()) {
            if (!rule.is_string()) throw bad();
            r.adopted.insert_or_assign(id, rule.get<std::string>());
        }
    }
    r.up = texts("up");
    r.context = texts("context");
    r.refch = texts("refch");
    r.entered = texts("entered");
    r.left = texts("left");
    r.children_added = texts("children_added");
    r.children_removed = texts("children_removed");
    r.undocumented = texts("undocumented");
    if (const auto it = data.find("reclustered"); it != data.end()) {
        if (!it->is_boolean()) throw bad();
        r.reclustered = it->get<bool>();
    }
    return r;
}

// ---- build_reports ---------------------------------------------------------------

namespace {

// Who owns a component during an update: the new tree, else the old one,
// else (for `of`) the closure's adoption.
struct Owners {
    const module_tree::OwnerIndex& old_owner;
    const module_tree::OwnerIndex& new_owner;
    const Adoptions& adopted;

    // Null when neither tree knows the id.
    const LeafPath* in_trees(std::string_view cid) const {
        const LeafPath* n = new_owner.owner_of(cid);
        if (n && !n->empty()) return n;
        return old_owner.owner_of(cid);
    }
    const LeafPath* of(std::string_view cid) const {
        if (const LeafPath* p = in_trees(cid)) return p;
        if (const auto* a = adopted.find(std::string(cid))) return &a->leaf_path();
        return nullptr;
    }
};

// The report of the leaf that owns each user met, looked up once per user:
// the same users come up for many moved contracts. Users are views of their
// graph's ids, so a view's address (with its length) tells the user.
class UserReports {
public:
    UserReports(Reports& reports, const Owners& owners) : reports_(reports), owners_(owners) {}

    // The report of the leaf owning `user` in either tree, with that leaf in
    // `leaf`; null when no tree owns it or the leaf has no report.
    LeafReport* of(std::string_view user, const LeafPath*& leaf) {
        auto [it, fresh] = known_.try_emplace(user.data(), Entry{user.size(), nullptr, nullptr});
        Entry& e = it->second;
        if (!fresh && e.size == user.size()) {
            leaf = e.leaf;
            return e.report;
        }
        Entry found{user.size(), owners_.in_trees(user), nullptr};
        if (found.leaf) found.report = reports_.find(*found.leaf);
        if (fresh) e = found;
        leaf = found.leaf;
        return found.report;
    }

private:
    struct Entry {
        size_t size;
        const LeafPath* leaf;
        LeafReport* report;
    };
    Reports& reports_;
    const Owners& owners_;
    std::unordered_map<const char*, Entry> known_;
};

// Users of each component in both graphs, built once by the first step that
// needs them.
struct UserIndexes {
    const graph::LazyUsersIndex* old_users;
    const graph::LazyUsersIndex* new_users;
};

// One empty report per update unit of the new tree, in unit order.
Reports blank_reports(const ModuleTree& new_tree, const RepairResult& repair) {
    const std::vector<LeafPath> units = module_tree::unit_paths(new_tree);
    Reports reports;
    reports.reserve(units.size() + repair.deleted_nodes.size());
    for (const auto& p : units) reports.insert(p, LeafReport(p));
    return reports;
}

// An inner module lists components of its own too (a package's
// `__init__.py`): its page documents them, so a change to one of them (or a
// component entering or leaving it) reaches that page through a report of
// its own, added after the units' in pre-order. An inner module with none
// of these gets no report.
void add_inner_modules(Reports& reports, const ModuleTree& new_tree, const IdSet& changed_or_deleted,
                       const EdgeShift& diff, const Owners& owners, const RepairResult& repair) {
    std::set<LeafPath> inner;
    module_tree::walk(new_tree, [&](const LeafPath& path, const ModuleTree& node) {
        if (!path.empty() && !module_tree::is_leaf(node)) inner.insert(path);
    });
    if (inner.empty()) return;
    std::set<LeafPath> touched;
    auto note = [&](const LeafPath* p) {
        if (p && inner.count(*p)) touched.insert(*p);
    };
    for (const auto& cid : changed_or_deleted) {
        note(owners.new_owner.owner_of(cid));
        note(owners.old_owner.owner_of(cid));
        if (const auto* rec = diff.record_for(cid); rec && rec->old_id && !rec->old_id->empty())
            note(owners.old_owner.owner_of(*rec->old_id));
    }
    for (const auto& [p, ids] : repair.entered) note(&p);
    for (const auto& [p, ids] : repair.left) note(&p);
    if (touched.empty()) return;
    module_tree::walk(new_tree, [&](const LeafPath& path, const ModuleTree&) {
        if (touched.count(path) && !reports.contains(path)) reports.insert(path, LeafReport(path));
    });
}

// "own": every changed or deleted id goes to each leaf that owns it in
// either tree (under its old id too), or to the leaf that adopted it.
void add_owned_changes(Reports& reports, const IdSet& changed_or_deleted, const EdgeShift& diff,
                       const Owners& owners) {
    // Each leaf's list gets the id at most once, so the order the leaves are
    // visited in does not show.
    std::vector<const LeafPath*> leaves;
    auto add = [&](const LeafPath* p) {
        if (!p) return;
        for (const LeafPath* have : leaves)
            if (*have == *p) return;
        leaves.push_back(p);
    };
    for (const auto& cid : changed_or_deleted) {
        leaves.clear();
        add(owners.new_owner.owner_of(cid));
        add(owners.old_owner.owner_of(cid));
        if (const auto* rec = diff.record_for(cid); rec && rec->old_id && !rec->old_id->empty())
            add(owners.old_owner.owner_of(*rec->old_id));
        const auto* adoption = owners.adopted.find(cid);
        if (leaves.empty() && adoption) add(&adoption->leaf_path());
        for (const LeafPath* path : leaves) {
            LeafReport* r = reports.find(*path);
            if (!r) continue;
            // Each id is handled once and its owners form a set: no repeats.
            r->own.push_back(cid);
            if (adoption) r->adopted.insert_or_assign(cid, adoption->rule());
        }
    }
}

// "up": a contract that moved (interface change, deletion, rename) goes to
// the leaves of its users within k hops, in either graph.
void add_moved_contracts(Reports& reports, const EdgeShift& diff, const Owners& owners, const UpdateOptions& opts,
                         UserIndexes& users) {
    IdSet contract_moved = diff.interface;
    contract_moved.insert(diff.deleted.begin(), diff.deleted.end());
    for (const auto& [old_id, new_id] : diff.renamed) contract_moved.insert(new_id);
    if (!opts.use_up || contract_moved.empty()) return;
    std::unordered_map<std::string_view, std::string_view> old_ids_of_renames;
    for (const auto& [old_id, new_id] : diff.renamed) old_ids_of_renames[new_id] = old_id;
    const int hops = std::max(1, opts.k_hop);
    // The users met from each contract, in memory handed out from one
    // buffer and taken back whole for the next contract: hundreds of
    // thousands of users met cost no allocation and no free each.
    std::vector<std::byte> first_block(size_t{1} << 16);
    std::pmr::monotonic_buffer_resource arena(first_block.data(), first_block.size());
    std::vector<std::string_view> frontier, next;
    UserReports user_reports(reports, owners);
    for (const auto& c : contract_moved) {
        arena.release();  // the set of the contract before is gone
        std::pmr::unordered_set<std::string_view> seen(&arena);
        auto renamed_from = old_ids_of_renames.find(c);
        frontier.assign(1, c);
        if (renamed_from != old_ids_of_renames.end() && renamed_from->second != c)
            frontier.push_back(renamed_from->second);
        for (int hop = 0; hop < hops && !frontier.empty(); ++hop) {
            next.clear();
            for (const auto x : frontier) {
                for (const auto* index : {&users.old_users->get(), &users.new_users->get()})
                    for (const auto u : index->users_of(x))
                        if (seen.insert(u).second) next.push_back(u);
            }
            std::swap(frontier, next);
        }
        if (seen.empty()) continue;
        const LeafPath* leaf_of_c = owners.of(c);
        if (!leaf_of_c || leaf_of_c->empty()) {
            leaf_of_c = owners.old_owner.owner_of(renamed_from != old_ids_of_renames.end() ? renamed_from->second
                                                                                          : std::string_view());
        }
        for (const auto user : seen) {
            const LeafPath* user_leaf = nullptr;
            LeafReport* r = user_reports.of(user, user_leaf);
            if (!r || (leaf_of_c && *user_leaf == *leaf_of_c)) continue;
            append_once(r->up, c);
        }
    }
}

// "context": a changed id that no leaf owns goes to the leaves of its
// neighbours (its dependencies and its users, in either graph).
void add_unowned_context(Reports& reports, const IdSet& changed, const Owners& owners,
                         const ComponentGraph& old_graph, const ComponentGraph& new_graph, UserIndexes& users) {
    for (const auto& cid : changed) {
        if (const LeafPath* own = owners.of(cid); own && !own->empty()) continue;
        IdSet neighbours;
        add_out_edges(cid, old_graph, neighbours);
        add_out_edges(cid, new_graph, neighbours);
        for (const auto* idx : {&users.new_users->get(), &users.old_users->get()})
            for (const auto user : idx->users_of(cid)) neighbours.emplace(user);
        for (const auto& n : neighbours) {
            const LeafPath* leaf = owners.in_trees(n);
            if (!leaf) continue;
            if (LeafReport* r = reports.find(*leaf)) append_once(r->context, cid);
        }
    }
}

// "refch": what a page's reference index entry names that changed, was
// deleted or lost its name, apart from the leaf's own changes.
void add_stale_references(Reports& reports, const RefIndex& ref_index, const IdSet& changed_or_deleted,
                          const EdgeShift& diff, const ComponentGraph& old_graph, const ComponentGraph& new_graph,
                          const RepairResult& repair) {
    if (!ref_index.is_object() || ref_index.empty()) return;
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

// The repair's facts about each unit (ids entered and left, children added
// and removed, reclustering) and its mode: a leaf the repair created, or one
// that was no unit and no node before, is written anew.
void add_structure_and_mode(Reports& reports, const ModuleTree& old_tree, const ModuleTree& new_tree,
                            const RepairResult& repair, const PathSet& reclustered) {
    std::set<LeafPath> old_units;
    for (auto& p : module_tree::unit_paths(old_tree)) old_units.insert(std::move(p));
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
            report.mode = Mode::create;
        } else if (!old_units.count(p) && !reclustered.count(p)) {
            report.mode = module_tree::node_at(old_tree, p) ? Mode::edit : Mode::create;
        }
    }
}

// One "delete" report per node the repair deleted that is no unit, owning
// its ids that the diff deleted.
void add_deleted_nodes(Reports& reports, const ModuleTree& old_tree, const EdgeShift& diff,
                       const RepairResult& repair) {
    static const ModuleTree no_node = ModuleTree::object();
    for (const auto& p : repair.deleted_nodes) {
        if (reports.contains(p)) continue;
        LeafReport r(p, Mode::remove);
        if (const auto* l = repair.left.find(p)) r.left = *l;
        const ModuleTree* node = module_tree::node_at(old_tree, p);
        for (auto& cid : module_tree::components_of(node ? *node : no_node))
            if (diff.deleted.count(cid)) r.own.push_back(std::move(cid));
        reports.insert(p, std::move(r));
    }
}

}  // namespace

Reports build_reports(const update_inputs::UpdateInputs& in, const RefIndex& ref_index, const RepairResult& repair,
                      const PathSet& reclustered, const Adoptions& adopted) {
    const EdgeShift& diff = in.diff;
    const ModuleTree& old_tree = in.old_tree;
    const ModuleTree& new_tree = in.new_tree;
    if (!old_tree.is_object()) throw common::TypeError("old_tree must be a map");
    if (!new_tree.is_object()) throw common::TypeError("new_tree must be a map");
    if (!ref_index.is_null() && !ref_index.is_object()) throw common::TypeError("ref_index must be a map or none");

    const Owners owners{in.old_owners().index(), in.new_owners().index(), adopted};
    const IdSet& changed = in.changed_ids();
    IdSet changed_or_deleted = changed;
    changed_or_deleted.insert(diff.deleted.begin(), diff.deleted.end());

    Reports reports = blank_reports(new_tree, repair);
    add_inner_modules(reports, new_tree, changed_or_deleted, diff, owners, repair);
    UserIndexes users{&in.old_users(), &in.new_users()};
    add_owned_changes(reports, changed_or_deleted, diff, owners);
    add_moved_contracts(reports, diff, owners, in.opts, users);
    add_unowned_context(reports, changed, owners, in.old_graph, in.new_graph, users);
    add_stale_references(reports, ref_index, changed_or_deleted, diff, in.old_graph, in.new_graph, repair);
    add_structure_and_mode(reports, old_tree, new_tree, repair, reclustered);
    add_deleted_nodes(reports, old_tree, diff, repair);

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

COMMON_JSON_RECORD(FallbackRatios, r_leaf, r_tree, n_active, n_leaves, n_structural)
ordered_json FallbackRatios::to_dict() const { return *this; }

FallbackRatios fallback_ratios(const Reports& reports, const ModuleTree& new_tree, const RepairResult& repair,
                               const PathSet& reclustered) {
    if (!new_tree.is_object()) throw common::TypeError("new_tree must be a map");
    FallbackRatios out;
    out.n_leaves = std::max<long long>(1, static_cast<long long>(module_tree::unit_count(new_tree)));
    // The ratios weigh leaves against leaves: an inner module's page that
    // its own components brought in is edited besides, and counts for none.
    long long n_active = 0;
    for (const auto& p : active_set(reports)) {
        const ModuleTree* node = module_tree::node_at(new_tree, p);
        if (!node || module_tree::is_leaf(*node)) ++n_active;
    }
    out.n_active = n_active;
    out.n_structural =
        static_cast<long long>(repair.created_leaves.size() + repair.deleted_nodes.size() + reclustered.size());
    out.r_leaf = static_cast<double>(out.n_active) / static_cast<double>(out.n_leaves);
    out.r_tree = static_cast<double>(out.n_structural) / static_cast<double>(out.n_leaves);
    return out;
}

std::vector<LeafPath> order_active(const std::vector<LeafPath>& active, const ModuleTree& new_tree,
                                   const ComponentGraph& new_graph, const module_tree::LazyOwnerMap* new_owners) {
    if (!new_tree.is_object()) throw common::TypeError("new_tree must be a map");
    const auto position = module_tree::preorder_positions(new_tree);
    std::optional<module_tree::LazyOwnerMap> own_owner;
    if (!new_owners || &new_owners->tree() != &new_tree) new_owners = &own_owner.emplace(new_tree);
    const module_tree::LeafEdges edges =
        module_tree::leaf_dependency_edges(new_owners->get(), new_graph, &new_owners->index());

    // Distinct active leaves, in the order given; equal keys (no position)
    // go by that order.
    std::vector<LeafPath> leaves;
    std::unordered_map<LeafPath, size_t, LeafPathHash> index;
    for (const auto& p : active)
        if (index.emplace(p, leaves.size()).second) leaves.push_back(p);
    const size_t n = leaves.size();
    std::vector<size_t> key(n);
    for (size_t i = 0; i < n; ++i) {
        const ModuleTree* node = module_tree::node_at(new_tree, leaves[i]);
        auto it = node ? position.find(node) : position.end();
        key[i] = it == position.end() ? NO_POSITION : it->second;
    }

    // Each (used, user) pair of leaves comes once.
    std::vector<std::vector<size_t>> users(n);
    std::vector<size_t> in_degree(n, 0);
    std::vector<size_t> active_index(edges.leaves.size(), n);
    for (size_t k = 0; k < edges.leaves.size(); ++k)
        if (auto it = index.find(edges.leaves[k]); it != index.end()) active_index[k] = it->second;
    // An inner module's page comes after the pages of its sub-modules (as
    // `generate` writes them): a dependency that would put it first gives
    // way.
    auto is_ancestor = [&](size_t a, size_t b) {
        const LeafPath& pa = leaves[a];
        const LeafPath& pb = leaves[b];
        return pa.size() < pb.size() && std::equal(pa.begin(), pa.end(), pb.begin());
    };
    auto must_precede = [&](size_t u, size_t v) {
        users[u].push_back(v);
        ++in_degree[v];
    };
    for (const auto& [used, user] : edges.edges) {
        const size_t u = active_index[used], v = active_index[user];
        if (u == n || v == n || u == v || is_ancestor(u, v)) continue;
        must_precede(u, v);
    }
    // How many active sub-modules of each module are still to come.
    std::vector<size_t> subs_left(n, 0);
    std::vector<std::vector<size_t>> ancestors(n);
    for (size_t i = 0; i < n; ++i)
        for (size_t depth = 1; depth < leaves[i].size(); ++depth) {
            const LeafPath prefix(leaves[i].begin(), leaves[i].begin() + static_cast<std::ptrdiff_t>(depth));
            if (auto it = index.find(prefix); it != index.end()) {
                must_precede(i, it->second);
                ancestors[i].push_back(it->second);
                ++subs_left[it->second];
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
        // With nothing ready a cycle of dependencies blocks: the remaining
        // leaf with the smallest key among those with no sub-module still to
        // come goes anyway, so a dependency gives way, never the rule that a
        // module's page follows its sub-modules' (the deepest remaining
        // module always qualifies).
        Entry next;
        if (!ready.empty()) {
            next = *ready.begin();
        } else {
            next = *std::find_if(remaining.begin(), remaining.end(),
                                 [&](const Entry& e) { return subs_left[e.second] == 0; });
        }
        ready.erase(next);
        remaining.erase(next);
        taken[next.second] = true;
        out.push_back(leaves[next.second]);
        for (size_t a : ancestors[next.second]) --subs_left[a];
        for (size_t v : users[next.second]) {
            if (taken[v]) continue;
            if (--in_degree[v] == 0) ready.insert({key[v], v});
        }
    }
    return out;
}

}  // namespace lorewick::updater::deltabrief
