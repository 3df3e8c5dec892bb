#include "lorewick/src/be/updater/branchmend.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/module_naming_sanitize.hpp"

namespace lorewick::updater::branchmend {

namespace {

using common::ordered_json;

const common::log::Logger logger{"lorewick.src.be.updater.branchmend"};

RoutingDecision made(const std::string& cid, const std::string& rule, const std::string& detail) {
    RoutingDecision d;
    d.component_id = cid;
    d.rule = rule;
    d.detail = detail;
    return d;
}

using Snapshot = common::OrderedMap<LeafPath, std::vector<std::string>, LeafPathHash>;

// Node path -> the ids it lists (ascending, once each); `leaf`, when given,
// receives whether each node is a leaf, in the same order.
Snapshot snapshot(const ModuleTree& tree, std::vector<char>* leaf = nullptr) {
    Snapshot out;
    for (const auto& [path, node] : tree::iter_nodes(tree)) {
        auto ids = tree::components_of(*node);
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        out.insert_or_assign(path, std::move(ids));
        if (leaf) leaf->push_back(tree::is_leaf(*node) ? 1 : 0);
    }
    return out;
}

std::vector<std::string> minus(const std::vector<std::string>& x, const std::vector<std::string>& y) {
    std::vector<std::string> out;
    std::set_difference(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(out));
    return out;
}

}  // namespace

// ---- records ------------------------------------------------------------------

ordered_json RoutingDecision::to_dict() const {
    ordered_json out = ordered_json::object();
    out["component_id"] = edgeshift::detail::safe_text(component_id);
    out["rule"] = edgeshift::detail::safe_text(rule);
    out["leaf_path"] = (leaf_path && !leaf_path->empty()) ? tree::path_json(*leaf_path) : ordered_json(nullptr);
    out["new_leaf"] = new_leaf;
    out["detail"] = edgeshift::detail::safe_text(detail);
    return out;
}

ordered_json RepairResult::to_dict() const {
    using edgeshift::detail::safe_text;
    ordered_json out = ordered_json::object();
    std::vector<std::pair<std::string, std::string>> pairs(renamed.begin(), renamed.end());
    std::sort(pairs.begin(), pairs.end());
    ordered_json r = ordered_json::object();
    for (const auto& [o, n] : pairs) r[safe_text(o)] = safe_text(n);
    out["renamed"] = std::move(r);
    ordered_json rem = ordered_json::array();
    for (const auto& [cid, path] : removed) {
        ordered_json e = ordered_json::object();
        e["component_id"] = safe_text(cid);
        e["leaf_path"] = tree::path_json(path);
        rem.push_back(std::move(e));
    }
    out["removed"] = std::move(rem);
    ordered_json rt = ordered_json::array();
    for (const auto& d : routing) rt.push_back(d.to_dict());
    out["routing"] = std::move(rt);
    std::vector<std::string> orph = orphans;
    std::sort(orph.begin(), orph.end());
    ordered_json o = ordered_json::array();
    for (const auto& id : orph) o.push_back(safe_text(id));
    out["orphans"] = std::move(o);
    auto paths = [](const std::vector<LeafPath>& list) {
        ordered_json a = ordered_json::array();
        for (const auto& p : list) a.push_back(tree::path_json(p));
        return a;
    };
    out["deleted_nodes"] = paths(deleted_nodes);
    out["created_leaves"] = paths(created_leaves);
    ordered_json g = ordered_json::object();
    for (const auto& [path, share] : growth) g[safe_text(tree::path_key(path))] = common::round_half_even(share, 4);
    out["growth"] = std::move(g);
    out["growth_flagged"] = paths(growth_flagged);
    return out;
}

// ---- placement rules ----------------------------------------------------------

namespace detail {

std::string dirname(std::string_view rel) {
    std::string s(rel);
    std::replace(s.begin(), s.end(), '\\', '/');
    size_t pos = s.rfind('/');
    if (pos == std::string::npos) return "";
    std::string head = s.substr(0, pos + 1);
    if (head.find_first_not_of('/') != std::string::npos) {
        while (!head.empty() && head.back() == '/') head.pop_back();
    }
    return head;
}

}  // namespace detail

struct PlacementIndex::Impl {
    struct Tally {
        LeafPath path;
        size_t votes;
        size_t first;
    };
    struct File {
        std::string dir;
        std::vector<std::string> ids;  // owned ids of the file, in owner order
        std::vector<Tally> tallies;    // by order of first vote
        bool dirty = false;
    };

    const OwnerMap* owner;
    const ComponentGraph* graph;
    // Dependency id -> the ids of its users (views into the graph).
    std::unordered_map<std::string_view, std::vector<std::string_view>> users;
    // Keyed by views of the graph's relative paths.
    std::unordered_map<std::string_view, File> by_file;
    std::unordered_map<std::string, std::unordered_map<LeafPath, size_t, LeafPathHash>> by_dir;

    static void vote(File& f, const LeafPath& path, size_t index) {
        for (auto& t : f.tallies) {
            if (t.path == path) {
                ++t.votes;
                return;
            }
        }
        f.tallies.push_back({path, 1, index});
    }

    void recount(File& f) const {
        f.tallies.clear();
        for (size_t i = 0; i < f.ids.size(); ++i)
            if (const auto* p = owner->find(f.ids[i])) vote(f, *p, i);
        f.dirty = false;
    }

    void enter(const std::string& cid, const LeafPath& path, const std::optional<LeafPath>& previous) {
        const Node* node = graph->find(cid);
        if (!node || !node->relative_path) return;
        const std::string& file = *node->relative_path;
        auto [it, fresh] = by_file.try_emplace(std::string_view(file));
        File& f = it->second;
        if (fresh) f.dir = detail::dirname(file);
        if (!previous) {
            f.ids.push_back(cid);
            if (!f.dirty) vote(f, path, f.ids.size() - 1);
        } else {
            f.dirty = true;
        }
        auto& leaves = by_dir[f.dir];
        if (previous) {
            auto p = leaves.find(*previous);
            if (p != leaves.end() && --p->second == 0) leaves.erase(p);
        }
        ++leaves[path];
    }

    Impl(const OwnerMap& o, const ComponentGraph& g) : owner(&o), graph(&g) {
        users.reserve(g.size());
        for (const auto& [id, node] : g) {
            if (!node.depends_on) continue;
            for (const auto& dep : *node.depends_on) users[std::string_view(dep)].push_back(std::string_view(id));
        }
        by_file.reserve(o.size());
        for (const auto& [cid, path] : o) enter(cid, path, std::nullopt);
    }
};

PlacementIndex::PlacementIndex(const OwnerMap& owner, const ComponentGraph& graph)
    : impl_(std::make_unique<Impl>(owner, graph)) {}

PlacementIndex::~PlacementIndex() = default;

void PlacementIndex::assign(OwnerMap& owner, const std::string& cid, const LeafPath& path) {
    if (&owner != impl_->owner) throw common::ValueError("placement index used with another owner map");
    std::optional<LeafPath> previous;
    if (const auto* p = owner.find(cid)) previous = *p;
    owner.insert_or_assign(cid, path);
    impl_->enter(cid, path, previous);
}

std::optional<RoutingDecision> route_by_rules(const std::string& cid, const Node& node, const OwnerMap& owner,
                                              const ComponentGraph& new_graph, const UpdateOptions& opts,
                                              const PlacementIndex& index) {
    auto& ix = const_cast<PlacementIndex::Impl&>(index.impl());
    if (ix.owner != &owner || ix.graph != &new_graph)
        throw common::ValueError("placement index built for another owner map or graph");

    // A component without a file has no file and no directory to share.
    if (node.relative_path) {
        const std::string& file = *node.relative_path;
        auto f = ix.by_file.find(file);
        if (f != ix.by_file.end()) {
            if (f->second.dirty) ix.recount(f->second);
            const PlacementIndex::Impl::Tally* best = nullptr;
            for (const auto& t : f->second.tallies)
                if (!best || t.votes > best->votes) best = &t;
            if (best) {
                RoutingDecision d = made(cid, RULE_SAME_FILE, std::to_string(best->votes) + " tracked components in file");
                d.leaf_path = best->path;
                return d;
            }
        }
        std::string dir = f != ix.by_file.end() ? f->second.dir : detail::dirname(file);
        auto dl = ix.by_dir.find(dir);
        if (dl != ix.by_dir.end() && dl->second.size() == 1) {
            RoutingDecision d = made(cid, RULE_SAME_DIR, "dir " + common::repr(dir));
            d.leaf_path = dl->second.begin()->first;
            return d;
        }
    }

    std::vector<std::string_view> candidates;
    if (node.depends_on) candidates.assign(node.depends_on->begin(), node.depends_on->end());
    if (auto u = ix.users.find(std::string_view(cid)); u != ix.users.end())
        candidates.insert(candidates.end(), u->second.begin(), u->second.end());
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::vector<std::pair<LeafPath, size_t>> votes;  // by order of first vote
    std::unordered_map<LeafPath, size_t, LeafPathHash> vote_of;
    size_t neighbours = 0;
    for (const auto& c : candidates) {
        auto p = tree::resolve_owner(owner, c);
        if (!p) continue;
        ++neighbours;
        auto [it, fresh] = vote_of.try_emplace(*p, votes.size());
        if (fresh)
            votes.emplace_back(std::move(*p), 1);
        else
            ++votes[it->second].second;
    }
    if (neighbours == 0) return std::nullopt;
    const std::pair<LeafPath, size_t>* best = nullptr;
    for (const auto& v : votes)
        if (!best || v.second > best->second) best = &v;
    const double share = static_cast<double>(best->second) / static_cast<double>(neighbours);
    if (share >= opts.tau_nb) {
        RoutingDecision d = made(cid, RULE_NEIGHBOR,
                                 std::to_string(best->second) + "/" + std::to_string(neighbours) + " neighbours (" +
                                     common::format_fixed(share, 2) + ")");
        d.leaf_path = best->first;
        return d;
    }
    return std::nullopt;
}

std::optional<RoutingDecision> route_by_rules(const std::string& cid, const Node& node, const OwnerMap& owner,
                                              const ComponentGraph& new_graph, const UpdateOptions& opts) {
    PlacementIndex index(owner, new_graph);
    return route_by_rules(cid, node, owner, new_graph, opts, index);
}

std::string unique_leaf_name(const ModuleTree& tree, const std::string& requested, const LeafPath& parent) {
    auto taken = module_naming::collect_module_tree_names(tree);
    std::optional<std::string> parent_name;
    if (!parent.empty()) parent_name = parent.back();
    std::string clean = module_naming::sanitize_module_name(requested);
    return module_naming::resolve_unique_name(clean, parent_name, taken);
}

// ---- tree repair ----------------------------------------------------------------

RepairResult repair_tree(const ModuleTree& given, const EdgeShift& diff, const ComponentGraph& new_graph,
                         const std::set<std::string>& tracked_new, const UpdateOptions& opts,
                         const OrphanRouter& route_orphans) {
    RepairResult result(tree::copy_tree(given));
    ModuleTree& tree = result.tree;
    const Snapshot before = snapshot(tree);

    // Renames.
    auto renamed_found = tree::rename_components(tree, diff.renamed);
    for (const auto& [old_id, new_id] : diff.renamed)
        if (renamed_found.count(old_id)) result.renamed.insert_or_assign(old_id, new_id);

    // Deletions (ascending ids).
    {
        const OwnerMap owner_before = tree::owner_map(tree);
        std::unordered_set<std::string> gone;
        for (const auto& cid : diff.deleted) {
            const LeafPath* p = owner_before.find(cid);
            if (!p) continue;
            gone.insert(cid);
            result.removed.emplace_back(cid, *p);
        }
        tree::remove_components(tree, gone);
    }
    result.deleted_nodes = tree::prune_empty(tree);

    OwnerMap owner = tree::owner_map(tree);
    // The rule indexes are built only when something is to be placed.
    std::unique_ptr<PlacementIndex> index;
    // The copy's nodes by path, as node_at finds them, gathered in one walk
    // on first use. Creating a leaf moves its siblings in memory, so every
    // creation drops them.
    std::unordered_map<LeafPath, ModuleTree*, LeafPathHash> nodes;
    bool nodes_known = false;
    auto find_node = [&](const LeafPath& path) -> ModuleTree* {
        if (!nodes_known) {
            for (const auto& [p, n] : tree::iter_nodes(tree)) nodes.emplace(p, const_cast<ModuleTree*>(n));
            nodes_known = true;
        }
        auto at = nodes.find(path);
        return at == nodes.end() ? nullptr : at->second;
    };
    auto place = [&](const std::string& cid, const LeafPath& path) {
        ModuleTree* node = find_node(path);
        if (!node) throw common::KeyError("no module node at " + tree::path_repr(path));
        // An id the owner map does not hold is listed by no node yet.
        tree::add_component_to(*node, cid, !owner.contains(cid));
        if (index)
            index->assign(owner, cid, path);
        else
            owner.insert_or_assign(cid, path);
    };

    // Rules 1 to 3 for the tracked added ids, ascending.
    std::vector<std::string> orphans;
    for (const auto& cid : diff.added) {
        if (!tracked_new.count(cid)) continue;
        const Node* node = new_graph.find(cid);
        if (!node) continue;
        if (!index) index = std::make_unique<PlacementIndex>(owner, new_graph);
        auto d = route_by_rules(cid, *node, owner, new_graph, opts, *index);
        if (!d) {
            orphans.push_back(cid);
            continue;
        }
        place(cid, *d->leaf_path);
        result.routing.push_back(std::move(*d));
    }
    for (const auto& cid : diff.added)
        if (!tracked_new.count(cid)) result.routing.push_back(made(cid, RULE_UNTRACKED, "not a selected leaf node"));

    // Rule 4.
    if (route_orphans && !orphans.empty() && opts.use_routing_agent) {
        RoutingContext context{&tree, &owner, &new_graph, std::nullopt};
        std::vector<RoutingDecision> returned = route_orphans(orphans, context);
        std::unordered_map<std::string, RoutingDecision> decided;
        for (auto& d : returned) decided.insert_or_assign(d.component_id, std::move(d));
        std::unordered_map<LeafPath, LeafPath, LeafPathHash> created_for;
        for (const auto& cid : orphans) {
            auto it = decided.find(cid);
            if (it == decided.end() || !it->second.leaf_path) {
                result.routing.push_back(it != decided.end() ? it->second
                                                             : made(cid, RULE_AGENT, "agent left untracked"));
                result.orphans.push_back(cid);
                continue;
            }
            RoutingDecision d = it->second;
            const LeafPath want = *d.leaf_path;
            auto unplaced = [&](const std::string& detail) {
                result.routing.push_back(made(cid, RULE_AGENT, detail));
                result.orphans.push_back(cid);
            };
            if (d.new_leaf && !find_node(want)) {
                if (want.empty()) {
                    unplaced("unknown leaf " + tree::path_repr(want));
                    continue;
                }
                auto made_before = created_for.find(want);
                if (made_before != created_for.end()) {
                    d.leaf_path = made_before->second;
                } else {
                    LeafPath parent(want.begin(), want.end() - 1);
                    if (!parent.empty() && !find_node(parent)) {
                        unplaced("unknown parent " + tree::path_repr(parent));
                        continue;
                    }
                    std::string name = unique_leaf_name(tree, want.back(), parent);
                    const Node* node = new_graph.find(cid);
                    std::string hint = (node && node->relative_path) ? detail::dirname(*node->relative_path) : "";
                    if (hint.empty()) hint = ".";
                    LeafPath created = tree::insert_leaf(tree, parent, name, {}, hint);
                    nodes.clear();
                    nodes_known = false;
                    created_for.emplace(want, created);
                    d.leaf_path = created;
                    result.created_leaves.push_back(created);
                }
            } else if (!find_node(want)) {
                unplaced("unknown leaf " + tree::path_repr(want));
                continue;
            }
            place(cid, *d.leaf_path);
            d.rule = RULE_AGENT;
            result.routing.push_back(std::move(d));
        }
    } else {
        for (const auto& cid : orphans) result.routing.push_back(made(cid, RULE_AGENT, "no routing agent"));
        result.orphans.insert(result.orphans.end(), orphans.begin(), orphans.end());
    }

    // Movements and growth.
    std::vector<char> after_leaf;
    const Snapshot after = snapshot(tree, &after_leaf);
    const std::unordered_set<LeafPath, LeafPathHash> created_set(result.created_leaves.begin(),
                                                                 result.created_leaves.end());
    static const std::vector<std::string> none;
    for (size_t k = 0; k < after.size(); ++k) {
        const auto& [path, now] = after.item(k);
        const auto* was_p = before.find(path);
        const auto& was = was_p ? *was_p : none;
        auto entered = minus(now, was);
        auto left = minus(was, now);
        const size_t n_entered = entered.size();
        if (!entered.empty()) result.entered.insert_or_assign(path, std::move(entered));
        if (!left.empty()) result.left.insert_or_assign(path, std::move(left));
        if (after_leaf[k] && n_entered > 0 && !now.empty()) {
            double g = static_cast<double>(n_entered) / static_cast<double>(now.size());
            result.growth.insert_or_assign(path, g);
            if (!created_set.count(path) && g >= opts.tau_grow) result.growth_flagged.push_back(path);
        }
    }
    for (const auto& [path, was] : before)
        if (!after.contains(path) && !was.empty()) result.left.insert_or_assign(path, was);

    size_t routed = 0;
    for (const auto& d : result.routing)
        if (d.leaf_path) ++routed;
    logger->info(
        "Tree repair: {} renamed, {} removed, {} routed, {} orphans, {} nodes deleted, {} leaves created, {} "
        "growth-flagged",
        result.renamed.size(), result.removed.size(), routed, result.orphans.size(), result.deleted_nodes.size(),
        result.created_leaves.size(), result.growth_flagged.size());
    return result;
}

}  // namespace lorewick::updater::branchmend
