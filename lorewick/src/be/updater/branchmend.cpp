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

// Node path -> the ids it lists (ascending, once each), as views of the
// tree's own texts: a snapshot of a large tree copies no id. The tree must
// outlive the snapshot and keep its listings while it is read.
using Snapshot = common::OrderedMap<LeafPath, std::vector<std::string_view>, LeafPathHash>;

// `leaf`, when given, receives whether each node is a leaf, in the same
// order.
Snapshot snapshot(const ModuleTree& tree, std::vector<char>* leaf = nullptr) {
    Snapshot out;
    module_tree::walk(tree, [&](const LeafPath& path, const ModuleTree& node) {
        std::vector<std::string_view> ids;
        auto it = node.find("components");
        if (it != node.end() && it->is_array()) {
            ids.reserve(it->size());
            for (const auto& v : *it)
                if (v.is_string()) ids.emplace_back(v.get_ref<const std::string&>());
        }
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        out.insert_or_assign(path, std::move(ids));
        if (leaf) leaf->push_back(module_tree::is_leaf(node) ? 1 : 0);
    });
    return out;
}

std::vector<std::string> minus(const std::vector<std::string_view>& x, const std::vector<std::string_view>& y) {
    std::vector<std::string_view> views;
    std::set_difference(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(views));
    return std::vector<std::string>(views.begin(), views.end());
}

}  // namespace

// ---- records ------------------------------------------------------------------

ordered_json RoutingDecision::to_dict() const {
    ordered_json out = ordered_json::object();
    out["component_id"] = edgeshift::detail::safe_text(component_id);
    out["rule"] = edgeshift::detail::safe_text(rule);
    out["leaf_path"] = (leaf_path && !leaf_path->empty()) ? module_tree::path_json(*leaf_path) : ordered_json(nullptr);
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
        e["leaf_path"] = module_tree::path_json(path);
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
        for (const auto& p : list) a.push_back(module_tree::path_json(p));
        return a;
    };
    out["deleted_nodes"] = paths(deleted_nodes);
    out["created_leaves"] = paths(created_leaves);
    ordered_json g = ordered_json::object();
    for (const auto& [path, share] : growth) g[safe_text(module_tree::path_key(path))] = common::round_half_even(share, 4);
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

// The graph's components grouped by file and the files by directory, made
// in one pass over the graph. What the owners of a file or a directory are
// is gathered only when a placement first asks about it, and kept current
// from then on: most files and directories are never asked about.
struct PlacementIndex::Impl {
    // Paths go by number: far fewer leaves than owned ids.
    using PathId = uint32_t;
    struct Tally {
        PathId path;
        size_t votes;
        size_t first;
    };
    using DirLeaves = std::unordered_map<PathId, size_t>;
    struct GraphFile {
        std::string dir;
        std::vector<uint32_t> nodes;  // graph positions, in graph order
    };
    struct File {
        std::vector<std::string_view> ids;  // owned ids of the file (the graph's), in owner order
        std::vector<Tally> tallies;         // by order of first vote
        bool dirty = true;                  // the tallies are to be counted afresh
    };

    const OwnerMap* owner;
    const ComponentGraph* graph;
    // The users of each id, made on first use: most placements never reach
    // the neighbour rule.
    std::optional<graph::LazyUsersIndex> own_users;
    const graph::LazyUsersIndex* users;
    // Keyed by views of the graph's relative paths, and of the files' dirs.
    std::unordered_map<std::string_view, GraphFile> graph_files;
    std::unordered_map<std::string_view, std::vector<const GraphFile*>> graph_dirs;
    // The files and directories asked about.
    std::unordered_map<const GraphFile*, File> by_file;
    std::unordered_map<std::string_view, DirLeaves> by_dir;
    std::vector<LeafPath> paths;  // by number
    std::unordered_map<LeafPath, PathId, LeafPathHash> path_ids;
    PathId last_path = 0;  // the number handed out last

    // The number of `path`; ids come grouped by node, so most ask for the
    // number asked for last.
    PathId path_id(const LeafPath& path) {
        if (!paths.empty() && paths[last_path] == path) return last_path;
        auto [it, fresh] = path_ids.try_emplace(path, static_cast<PathId>(paths.size()));
        if (fresh) paths.push_back(path);
        last_path = it->second;
        return last_path;
    }

    static void vote(File& f, PathId path, size_t index) {
        for (auto& t : f.tallies) {
            if (t.path == path) {
                ++t.votes;
                return;
            }
        }
        f.tallies.push_back({path, 1, index});
    }

    void recount(File& f) {
        f.tallies.clear();
        for (size_t i = 0; i < f.ids.size(); ++i)
            if (const auto* p = owner->find(f.ids[i])) vote(f, path_id(*p), i);
        f.dirty = false;
    }

    // The owned ids of a file, gathered on first use, with current tallies.
    File& file(const GraphFile& gf) {
        auto [it, fresh] = by_file.try_emplace(&gf);
        File& f = it->second;
        if (fresh) {
            std::vector<std::pair<size_t, std::string_view>> owned;  // (owner position, id)
            for (uint32_t n : gf.nodes) {
                const std::string_view id = graph->item(n).first;
                const size_t at = owner->position_of(id);
                if (at != OwnerMap::no_position) owned.emplace_back(at, id);
            }
            std::sort(owned.begin(), owned.end());
            f.ids.reserve(owned.size());
            for (const auto& [at, id] : owned) f.ids.push_back(id);
        }
        if (f.dirty) recount(f);
        return f;
    }

    // The leaves owning the ids of a directory's files, with how many each,
    // gathered on first use.
    const DirLeaves& dir(std::string_view name, const std::vector<const GraphFile*>& files) {
        auto [it, fresh] = by_dir.try_emplace(name);
        if (fresh)
            for (const GraphFile* gf : files)
                for (uint32_t n : gf->nodes)
                    if (const auto* p = owner->find(std::string_view(graph->item(n).first))) ++it->second[path_id(*p)];
        return it->second;
    }

    // `cid` now belongs to `path`, before to `previous` (none when it was
    // not owned): the files and directories asked about follow.
    void enter(std::string_view cid, const LeafPath& path, const std::optional<LeafPath>& previous) {
        if (by_file.empty() && by_dir.empty()) return;
        const size_t at = graph->position_of(cid);
        if (at == ComponentGraph::no_position) return;
        const auto& [graph_id, node] = graph->item(at);
        if (!node.relative_path) return;
        auto gf = graph_files.find(std::string_view(*node.relative_path));
        if (gf == graph_files.end()) return;
        const PathId id = path_id(path);
        if (auto f = by_file.find(&gf->second); f != by_file.end()) {
            if (!previous) {
                f->second.ids.push_back(graph_id);
                if (!f->second.dirty) vote(f->second, id, f->second.ids.size() - 1);
            } else {
                f->second.dirty = true;
            }
        }
        if (auto d = by_dir.find(gf->second.dir); d != by_dir.end()) {
            DirLeaves& leaves = d->second;
            if (previous) {
                auto p = leaves.find(path_id(*previous));
                if (p != leaves.end() && --p->second == 0) leaves.erase(p);
            }
            ++leaves[id];
        }
    }

    const graph::UsersIndex& users_index() const { return users->get(); }

    Impl(const OwnerMap& o, const ComponentGraph& g, const graph::LazyUsersIndex* shared) : owner(&o), graph(&g) {
        if (!shared || &shared->graph() != &g) shared = &own_users.emplace(g);
        users = shared;
        // Components of one file mostly come one after another.
        GraphFile* last = nullptr;
        std::string_view last_file;
        for (size_t i = 0; i < g.size(); ++i) {
            const Node& node = g.item(i).second;
            if (!node.relative_path) continue;
            const std::string_view file = *node.relative_path;
            if (!last || file != last_file) {
                auto [it, fresh] = graph_files.try_emplace(file);
                if (fresh) {
                    it->second.dir = detail::dirname(file);
                    graph_dirs[it->second.dir].push_back(&it->second);
                }
                last = &it->second;
                last_file = it->first;
            }
            last->nodes.push_back(static_cast<uint32_t>(i));
        }
    }
};

PlacementIndex::PlacementIndex(const OwnerMap& owner, const ComponentGraph& graph,
                               const graph::LazyUsersIndex* users)
    : impl_(std::make_unique<Impl>(owner, graph, users)) {}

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
        const std::string_view file = *node.relative_path;
        auto gf = ix.graph_files.find(file);
        if (gf != ix.graph_files.end()) {
            const PlacementIndex::Impl::File& f = ix.file(gf->second);
            const PlacementIndex::Impl::Tally* best = nullptr;
            for (const auto& t : f.tallies)
                if (!best || t.votes > best->votes) best = &t;
            if (best) {
                RoutingDecision d = made(cid, RULE_SAME_FILE, std::to_string(best->votes) + " tracked components in file");
                d.leaf_path = ix.paths[best->path];
                return d;
            }
        }
        std::string dir = gf != ix.graph_files.end() ? gf->second.dir : detail::dirname(file);
        auto files = ix.graph_dirs.find(dir);
        if (files != ix.graph_dirs.end()) {
            const auto& leaves = ix.dir(files->first, files->second);
            if (leaves.size() == 1) {
                RoutingDecision d = made(cid, RULE_SAME_DIR, "dir " + common::repr(dir));
                d.leaf_path = ix.paths[leaves.begin()->first];
                return d;
            }
        }
    }

    std::vector<std::string_view> candidates;
    if (node.depends_on) candidates.assign(node.depends_on->begin(), node.depends_on->end());
    const auto users = ix.users_index().users_of(cid);
    candidates.insert(candidates.end(), users.begin(), users.end());
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::vector<std::pair<LeafPath, size_t>> votes;  // by order of first vote
    std::unordered_map<LeafPath, size_t, LeafPathHash> vote_of;
    size_t neighbours = 0;
    for (const auto& c : candidates) {
        const LeafPath* p = module_tree::find_owner(owner, c);
        if (!p) continue;
        ++neighbours;
        auto [it, fresh] = vote_of.try_emplace(*p, votes.size());
        if (fresh)
            votes.emplace_back(*p, 1);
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

std::vector<RoutingDecision> place_beside(const std::vector<std::string>& ids, const RoutingContext& context,
                                          const UpdateOptions& opts) {
    std::vector<RoutingDecision> out;
    if (ids.empty() || !context.owner || !context.graph) return out;
    OwnerMap owner = *context.owner;
    PlacementIndex index(owner, *context.graph);
    std::vector<std::string> left = ids;
    for (bool placed_any = true; placed_any && !left.empty();) {
        placed_any = false;
        std::vector<std::string> still;
        for (auto& cid : left) {
            const Node* node = context.graph->find(cid);
            auto d = node ? route_by_rules(cid, *node, owner, *context.graph, opts, index) : std::nullopt;
            if (!d) {
                still.push_back(std::move(cid));
                continue;
            }
            index.assign(owner, cid, *d->leaf_path);
            out.push_back(std::move(*d));
            placed_any = true;
        }
        left = std::move(still);
    }
    return out;
}

std::string unique_leaf_name(const ModuleTree& tree, const std::string& requested, const LeafPath& parent,
                             const std::set<std::string>* reserved) {
    auto taken = module_naming::collect_module_tree_names(tree);
    if (reserved) taken.insert(reserved->begin(), reserved->end());
    std::optional<std::string> parent_name;
    if (!parent.empty()) parent_name = parent.back();
    std::string clean = module_naming::sanitize_module_name(requested);
    return module_naming::resolve_unique_name(clean, parent_name, taken);
}

std::string new_leaf_folder(const Node* node) {
    std::string folder = (node && node->relative_path) ? detail::dirname(*node->relative_path) : "";
    return folder.empty() ? "." : folder;
}

// ---- tree repair ----------------------------------------------------------------

namespace {

// Renames rewrite the listings; only the renames some node listed count.
void apply_renames(RepairResult& result, const EdgeShift& diff) {
    auto found = module_tree::rename_components(result.tree, diff.renamed);
    for (const auto& [old_id, new_id] : diff.renamed)
        if (found.count(old_id)) result.renamed.insert_or_assign(old_id, new_id);
}

// Deleted ids leave every node (ascending ids, each with the node that owned
// it), then the leaves left empty go.
void remove_deleted(RepairResult& result, const EdgeShift& diff) {
    const std::unordered_set<std::string_view> deleted(diff.deleted.begin(), diff.deleted.end());
    const OwnerMap owner_before = module_tree::owner_map_among(result.tree, deleted);
    std::unordered_set<std::string> gone;
    for (const auto& cid : diff.deleted) {
        const LeafPath* p = owner_before.find(cid);
        if (!p) continue;
        gone.insert(cid);
        result.removed.emplace_back(cid, *p);
    }
    module_tree::remove_components(result.tree, gone);
    result.deleted_nodes = module_tree::prune_empty(result.tree);
}

// Where placed ids go: the repaired tree's owner map, the rule indexes
// (built only when something is to be placed) and the tree's nodes by path.
class Placement {
public:
    Placement(ModuleTree& tree, const ComponentGraph& graph, const graph::LazyUsersIndex* users)
        : tree_(tree), graph_(graph), users_(users), owner_(module_tree::owner_map(tree)) {}

    const OwnerMap& owner() const { return owner_; }

    // Names no new leaf may take besides those of the tree.
    std::set<std::string> reserved;

    const PlacementIndex& rules_index() {
        if (!index_) index_ = std::make_unique<PlacementIndex>(owner_, graph_, users_);
        return *index_;
    }

    // The node at `path`, as node_at finds it, from one walk made on first
    // use.
    ModuleTree* find_node(const LeafPath& path) {
        if (!nodes_known_) {
            module_tree::walk(tree_, [&](const LeafPath& p, ModuleTree& n) { nodes_.emplace(p, &n); });
            nodes_known_ = true;
        }
        auto at = nodes_.find(path);
        return at == nodes_.end() ? nullptr : at->second;
    }

    // Creating a leaf moves its siblings in memory: the nodes are found
    // afresh after it.
    LeafPath insert_leaf(const LeafPath& parent, const std::string& name, const std::string& hint) {
        LeafPath created = module_tree::insert_leaf(tree_, parent, name, {}, hint);
        nodes_.clear();
        nodes_known_ = false;
        return created;
    }

    void place(const std::string& cid, const LeafPath& path) {
        ModuleTree* node = find_node(path);
        if (!node) throw common::KeyError("no module node at " + module_tree::path_repr(path));
        // An id the owner map does not hold is listed by no node yet.
        module_tree::add_component_to(*node, cid, !owner_.contains(cid));
        if (index_)
            index_->assign(owner_, cid, path);
        else
            owner_.insert_or_assign(cid, path);
    }

private:
    ModuleTree& tree_;
    const ComponentGraph& graph_;
    const graph::LazyUsersIndex* users_;
    OwnerMap owner_;
    std::unique_ptr<PlacementIndex> index_;
    std::unordered_map<LeafPath, ModuleTree*, LeafPathHash> nodes_;
    bool nodes_known_ = false;
};

// Rules 1 to 3 for `ids`, ascending, pass after pass while a pass places
// one: a component that nothing placed (a test class that uses nothing) may
// be placed by the same-file rule once the other new components of its file
// are. Returns the ids no rule places.
std::vector<std::string> place_until_fixed(RepairResult& result, Placement& placement, std::vector<std::string> ids,
                                           const ComponentGraph& new_graph, const UpdateOptions& opts) {
    for (bool placed_any = true; placed_any && !ids.empty();) {
        placed_any = false;
        std::vector<std::string> left;
        for (auto& cid : ids) {
            auto d = route_by_rules(cid, *new_graph.find(cid), placement.owner(), new_graph, opts,
                                    placement.rules_index());
            if (!d) {
                left.push_back(std::move(cid));
                continue;
            }
            placement.place(cid, *d->leaf_path);
            result.routing.push_back(std::move(*d));
            placed_any = true;
        }
        ids = std::move(left);
    }
    return ids;
}

// Rules 1 to 3 for the tracked added ids and `also_place`; returns the ids
// no rule places. Untracked added ids are noted after them. With
// `to_router` (the routing callable is asked), `also_place` (added again or
// not) skips the rules and joins the ids returned: the callable places them
// in its batches.
std::vector<std::string> place_by_rules(RepairResult& result, Placement& placement, const EdgeShift& diff,
                                        const ComponentGraph& new_graph, const std::set<std::string>& tracked_new,
                                        const UpdateOptions& opts, const std::set<std::string>& also_place,
                                        bool to_router) {
    std::vector<std::string> ids;
    std::vector<std::string> carried;
    for (const auto& cid : diff.added)
        if (tracked_new.count(cid) && new_graph.contains(cid))
            (to_router && also_place.count(cid) && !placement.owner().contains(cid) ? carried : ids).push_back(cid);
    for (const auto& cid : also_place)
        if (!diff.added.count(cid) && new_graph.contains(cid) && !placement.owner().contains(cid))
            (to_router ? carried : ids).push_back(cid);
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> orphans = place_until_fixed(result, placement, std::move(ids), new_graph, opts);
    if (!carried.empty()) {
        orphans.insert(orphans.end(), carried.begin(), carried.end());
        std::sort(orphans.begin(), orphans.end());
    }
    for (const auto& cid : diff.added)
        if (!tracked_new.count(cid)) result.routing.push_back(made(cid, RULE_UNTRACKED, "not a selected leaf node"));
    return orphans;
}

// Rule 4: the routing callable places what the rules left, into existing
// leaves or into new ones (one per requested path); the rest stay orphans.
void place_by_router(RepairResult& result, Placement& placement, const std::vector<std::string>& orphans,
                     const ComponentGraph& new_graph, const UpdateOptions& opts, const OrphanRouter& route_orphans) {
    if (orphans.empty()) return;
    if (!route_orphans || !opts.use_routing_agent) {
        for (const auto& cid : orphans) result.routing.push_back(made(cid, RULE_AGENT, "no routing agent"));
        result.orphans.insert(result.orphans.end(), orphans.begin(), orphans.end());
        return;
    }
    RoutingContext context{&result.tree, &placement.owner(), &new_graph, std::nullopt};
    std::vector<RoutingDecision> returned = route_orphans(orphans, context);
    std::unordered_map<std::string, RoutingDecision> decided;
    for (auto& d : returned) decided.insert_or_assign(d.component_id, std::move(d));
    std::unordered_map<LeafPath, LeafPath, LeafPathHash> created_for;
    for (const auto& cid : orphans) {
        auto it = decided.find(cid);
        if (it == decided.end() || !it->second.leaf_path) {
            result.routing.push_back(it != decided.end() ? it->second : made(cid, RULE_AGENT, "agent left untracked"));
            result.orphans.push_back(cid);
            continue;
        }
        RoutingDecision d = it->second;
        const LeafPath want = *d.leaf_path;
        auto unplaced = [&](const std::string& detail) {
            result.routing.push_back(made(cid, RULE_AGENT, detail));
            result.orphans.push_back(cid);
        };
        if (d.new_leaf && !placement.find_node(want)) {
            if (want.empty()) {
                unplaced("unknown leaf " + module_tree::path_repr(want));
                continue;
            }
            auto made_before = created_for.find(want);
            if (made_before != created_for.end()) {
                d.leaf_path = made_before->second;
            } else {
                LeafPath parent(want.begin(), want.end() - 1);
                if (!parent.empty() && !placement.find_node(parent)) {
                    unplaced("unknown parent " + module_tree::path_repr(parent));
                    continue;
                }
                std::string name = unique_leaf_name(result.tree, want.back(), parent, &placement.reserved);
                LeafPath created = placement.insert_leaf(parent, name, new_leaf_folder(new_graph.find(cid)));
                created_for.emplace(want, created);
                d.leaf_path = created;
                result.created_leaves.push_back(created);
            }
        } else if (!placement.find_node(want)) {
            unplaced("unknown leaf " + module_tree::path_repr(want));
            continue;
        }
        placement.place(cid, *d.leaf_path);
        d.rule = RULE_AGENT;
        result.routing.push_back(std::move(d));
    }
}

// The ids that entered and left each node, and the growth of the leaves
// that gained ids (flagged at tau_grow, except leaves created here).
void record_movements(RepairResult& result, const Snapshot& before, const UpdateOptions& opts) {
    std::vector<char> after_leaf;
    const Snapshot after = snapshot(result.tree, &after_leaf);
    const std::unordered_set<LeafPath, LeafPathHash> created_set(result.created_leaves.begin(),
                                                                 result.created_leaves.end());
    static const std::vector<std::string_view> none;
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
        if (!after.contains(path) && !was.empty())
            result.left.insert_or_assign(path, std::vector<std::string>(was.begin(), was.end()));
}

void log_repair(const RepairResult& result) {
    size_t routed = 0;
    for (const auto& d : result.routing)
        if (d.leaf_path) ++routed;
    logger->info(
        "Tree repair: {} renamed, {} removed, {} routed, {} orphans, {} nodes deleted, {} leaves created, {} "
        "growth-flagged",
        result.renamed.size(), result.removed.size(), routed, result.orphans.size(), result.deleted_nodes.size(),
        result.created_leaves.size(), result.growth_flagged.size());
}

}  // namespace

RepairResult repair_tree(const ModuleTree& given, const EdgeShift& diff, const ComponentGraph& new_graph,
                         const std::set<std::string>& tracked_new, const UpdateOptions& opts,
                         const OrphanRouter& route_orphans, const graph::LazyUsersIndex* new_users,
                         const std::set<std::string>* reserved_names, const std::set<std::string>& also_place) {
    RepairResult result(module_tree::copy_tree(given));
    // The tree as it was is `given` itself, which outlives the repair.
    const Snapshot before = snapshot(given);
    apply_renames(result, diff);
    remove_deleted(result, diff);
    Placement placement(result.tree, new_graph, new_users);
    // The names of the modules the repair removed keep their pages until
    // the update removes them.
    placement.reserved = module_tree::all_names(given);
    if (reserved_names) placement.reserved.insert(reserved_names->begin(), reserved_names->end());
    const bool to_router = route_orphans && opts.use_routing_agent;
    const std::vector<std::string> orphans =
        place_by_rules(result, placement, diff, new_graph, tracked_new, opts, also_place, to_router);
    place_by_router(result, placement, orphans, new_graph, opts, route_orphans);
    record_movements(result, before, opts);
    log_repair(result);
    return result;
}

}  // namespace lorewick::updater::branchmend
