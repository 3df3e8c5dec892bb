/*
 * Reads and edits a module tree stored as JSON: each level is an object from name to node, and a
 * node may hold a "children" object and a "components" array. walk visits nodes in pre-order and
 * in the order the members are stored, and the owner map, leaf lists, node lists and every edit of
 * component lists are built on it. Values of the wrong JSON type are skipped rather than rejected,
 * so a node without a valid "children" object counts as a leaf. List edits rebuild a list only
 * when it holds a matching id, keeping the order and any non-string entries.
 */
#include "lorewick/src/be/updater/tree.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace lorewick::updater::tree {

namespace {

using common::ordered_json;

// Returns null when the node is not an object or has no "children" object, which is_leaf treats as
// having no children.
const ordered_json* children_of(const ordered_json& node) {
    if (!node.is_object()) return nullptr;
    auto it = node.find("children");
    if (it == node.end() || !it->is_object()) return nullptr;
    return &*it;
}

ordered_json* children_of(ordered_json& node) {
    if (!node.is_object()) return nullptr;
    auto it = node.find("children");
    if (it == node.end() || !it->is_object()) return nullptr;
    return &*it;
}

// Only an array counts as a component list; any other "components" value is left alone by the list
// edits.
ordered_json* components_list(ordered_json& node) {
    if (!node.is_object()) return nullptr;
    auto it = node.find("components");
    if (it == node.end() || !it->is_array()) return nullptr;
    return &*it;
}

// Pre-order walk over the nodes of one level; `fn(path, node)`.
template <typename Level, typename Fn>
void walk(Level& level, LeafPath& path, Fn& fn) {
    // A non-object level is skipped, and a non-object member is skipped together with anything
    // below it.
    if (!level.is_object()) return;
    for (auto it = level.begin(); it != level.end(); ++it) {
        auto& node = it.value();
        if (!node.is_object()) continue;
        // One path buffer is shared by the whole walk: a name is pushed before visiting a node and
        // popped after its subtree, so `fn` sees the full path of each node and must copy it to
        // keep it.
        path.push_back(it.key());
        // Each node is visited before its children.
        fn(static_cast<const LeafPath&>(path), node);
        if (auto* kids = children_of(node)) walk(*kids, path, fn);
        path.pop_back();
    }
}

template <typename Tree, typename Fn>
void walk_tree(Tree& tree, Fn fn) {
    LeafPath path;
    walk(tree, path, fn);
}

// Calls `fn(list)` for every "components" list of the tree.
template <typename Fn>
void for_each_list(ordered_json& tree, Fn fn) {
    walk_tree(tree, [&](const LeafPath&, ordered_json& node) {
        if (auto* list = components_list(node)) fn(*list);
    });
}

bool lists(const ordered_json& list, const std::string& cid) {
    for (const auto& v : list)
        if (v.is_string() && v.get_ref<const std::string&>() == cid) return true;
    return false;
}

// `old_id` becomes `new_id` in one list; returns true when it was listed.
bool rename_in(ordered_json& list, const std::string& old_id, const std::string& new_id) {
    if (!lists(list, old_id)) return false;
    ordered_json out = ordered_json::array();
    bool placed = false;
    for (auto& v : list) {
        if (v.is_string()) {
            const auto& s = v.get_ref<const std::string&>();
            // Every listing of the old or the new id collapses into one new id at the position of
            // the first of them. Renaming x to a in ["a","x","b"] gives ["a","b"].
            if (s == old_id || s == new_id) {
                if (!placed) out.push_back(new_id);
                placed = true;
                continue;
            }
        }
        out.push_back(std::move(v));
    }
    list = std::move(out);
    return true;
}

// Removes the empty leaves of one level; appends their paths (post-order).
void prune_level(ordered_json& level, LeafPath& path, std::vector<LeafPath>& removed) {
    if (!level.is_object()) return;
    std::vector<std::string> gone;
    for (auto it = level.begin(); it != level.end(); ++it) {
        auto& node = it.value();
        if (!node.is_object()) continue;
        path.push_back(it.key());
        // Children are pruned first, so a parent whose children were all removed is left with an
        // empty "children" object. It then counts as a leaf and goes too if it lists no
        // components. The removed paths then come as parent/child before parent.
        if (auto* kids = children_of(node)) prune_level(*kids, path, removed);
        if (is_leaf(node) && components_of(node).empty()) {
            removed.push_back(path);
            gone.push_back(it.key());
        }
        path.pop_back();
    }
    if (gone.empty()) return;
    // Rebuild the level once: erasing member by member moves the members
    // behind each gone one.
    std::unordered_set<std::string_view> drop(gone.begin(), gone.end());
    auto& members = level.get_ref<ordered_json::object_t&>();
    ordered_json::object_t kept;
    kept.reserve(members.size() - gone.size());
    for (auto& [key, value] : members)
        if (!drop.count(key)) kept.emplace_back(key, std::move(value));
    members = std::move(kept);
}

}  // namespace

size_t LeafPathHash::operator()(const LeafPath& path) const noexcept {
    size_t h = 0x9e3779b97f4a7c15ULL;
    std::hash<std::string> hs;
    // Mixing each name's hash into the running value with shifts makes the result depend on order,
    // so (a, b) and (b, a) generally hash differently.
    for (const auto& name : path) h ^= hs(name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

OwnerMap owner_map(const ModuleTree& tree) {
    OwnerMap owner;
    walk_tree(tree, [&](const LeafPath& path, const ordered_json& node) {
        auto it = node.find("components");
        if (it == node.end() || !it->is_array()) return;
        for (const auto& v : *it) {
            if (!v.is_string()) continue;
            const auto& cid = v.get_ref<const std::string&>();
            // When several nodes list a component, the deepest one owns it; on equal depth, the
            // first in pre-order keeps it.
            if (LeafPath* have = owner.find(cid)) {
                // A deeper listing wins; the entry keeps its position.
                if (path.size() > have->size()) *have = path;
            } else {
                owner.insert(cid, path);
            }
        }
    });
    return owner;
}

std::optional<LeafPath> resolve_owner(const OwnerMap& owner, std::string_view cid) {
    // The exact id is tried first, then, for an id of the form file::symbol, the symbol is
    // shortened at its last dot until some prefix is owned. "a.py::Cls.method.inner" tries
    // "a.py::Cls.method" and then "a.py::Cls". Cutting stops before "::", so dots in the file part
    // are never cut, and an id without "::" resolves only exactly.
    std::string key(cid);
    if (const auto* p = owner.find(key)) return *p;
    size_t sep = key.find("::");
    if (sep == std::string::npos) return std::nullopt;
    size_t symbol_start = sep + 2;
    while (true) {
        size_t dot = key.rfind('.');
        if (dot == std::string::npos || dot < symbol_start) return std::nullopt;
        key.resize(dot);
        if (const auto* p = owner.find(key)) return *p;
    }
}

const ModuleTree* node_at(const ModuleTree& tree, const LeafPath& path) {
    // The empty path names the root level, which is not a node, so it resolves to nothing.
    if (path.empty()) return nullptr;
    const ordered_json* level = &tree;
    const ordered_json* node = nullptr;
    for (size_t i = 0; i < path.size(); ++i) {
        if (!level || !level->is_object()) return nullptr;
        auto it = level->find(path[i]);
        if (it == level->end() || !it->is_object()) return nullptr;
        node = &*it;
        // Descends into "children" only while names remain; a missing "children" object makes the
        // next step fail.
        level = (i + 1 < path.size()) ? children_of(*node) : nullptr;
    }
    return node;
}

ModuleTree* node_at(ModuleTree& tree, const LeafPath& path) {
    // Shares the const lookup; the result points into the caller's mutable tree.
    return const_cast<ModuleTree*>(node_at(static_cast<const ModuleTree&>(tree), path));
}

std::vector<std::string> components_of(const ModuleTree& node) {
    std::vector<std::string> out;
    if (!node.is_object()) return out;
    auto it = node.find("components");
    if (it == node.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

bool is_leaf(const ModuleTree& node) {
    const auto* kids = children_of(node);
    // A node with an empty "children" object is a leaf too, as is a non-object node.
    return kids == nullptr || kids->empty();
}

std::vector<std::pair<LeafPath, const ModuleTree*>> iter_nodes(const ModuleTree& tree) {
    std::vector<std::pair<LeafPath, const ModuleTree*>> out;
    // The pointers point into `tree` and do not outlive it.
    walk_tree(tree, [&](const LeafPath& path, const ordered_json& node) { out.emplace_back(path, &node); });
    return out;
}

std::vector<LeafPath> unit_paths(const ModuleTree& tree) {
    std::vector<LeafPath> out;
    walk_tree(tree, [&](const LeafPath& path, const ordered_json& node) {
        // Leaves come in pre-order, which is the order the routing prompt lists modules in.
        if (is_leaf(node)) out.push_back(path);
    });
    return out;
}

std::vector<LeafPath> preorder_paths(const ModuleTree& tree) {
    std::vector<LeafPath> out;
    walk_tree(tree, [&](const LeafPath& path, const ordered_json&) { out.push_back(path); });
    return out;
}

std::string page_stem(const LeafPath& leaf_path) {
    // The empty path stands for the overview page.
    if (leaf_path.empty()) return "overview";
    return leaf_path.back();
}

ReverseEdges reverse_edges(const graph::ComponentGraph& graph) {
    ReverseEdges rev;
    for (const auto& [id, node] : graph) {
        if (!node.depends_on) continue;
        for (const auto& dep : *node.depends_on) rev[dep].push_back(id);
    }
    for (auto& [dep, users] : rev) {
        // Sorting and removing duplicates makes each user list independent of graph order, and a
        // dependency listed twice by one user counts once.
        std::sort(users.begin(), users.end());
        users.erase(std::unique(users.begin(), users.end()), users.end());
    }
    return rev;
}

const std::vector<std::string>& users_of(const ReverseEdges& rev, const std::string& cid) {
    // A static empty list lets an unknown id get a reference back without allocating.
    static const std::vector<std::string> none;
    auto it = rev.find(cid);
    return it == rev.end() ? none : it->second;
}

LeafDependents leaf_dependents(const ModuleTree& tree, const graph::ComponentGraph& graph) {
    LeafDependents out;
    OwnerMap owner = owner_map(tree);
    for (const auto& [id, node] : graph) {
        if (!node.depends_on || node.depends_on->empty()) continue;
        auto user_leaf = resolve_owner(owner, id);
        if (!user_leaf || user_leaf->empty()) continue;
        for (const auto& dep : *node.depends_on) {
            auto used = resolve_owner(owner, dep);
            // Dependencies that resolve to no owner, or to the user's own leaf, are skipped. If
            // component X in leaf A uses Y in leaf B, then B's set gains A.
            if (!used || used->empty() || *used == *user_leaf) continue;
            out[*used].insert(*user_leaf);
        }
    }
    return out;
}

ModuleTree copy_tree(const ModuleTree& tree) { return tree; }

bool rename_component(ModuleTree& tree, const std::string& old_id, const std::string& new_id) {
    bool found = false;
    // Renaming an id to itself only reports whether it is listed; lists are left as they are, so
    // duplicate listings of it stay.
    if (old_id == new_id) {
        for_each_list(tree, [&](ordered_json& list) { found = found || lists(list, old_id); });
        return found;
    }
    // Every list is rewritten, not just the first that holds the id.
    for_each_list(tree, [&](ordered_json& list) {
        if (rename_in(list, old_id, new_id)) found = true;
    });
    return found;
}

std::unordered_set<std::string> rename_components(ModuleTree& tree,
                                                  const common::OrderedMap<std::string, std::string>& renames) {
    std::unordered_set<std::string> found;
    // One walk is only equivalent to the pairs in order when the pairs share
    // no id (no id is both an old and a new id, no new id is given twice);
    // otherwise go pair by pair.
    std::unordered_map<std::string, const std::string*> old_of;  // new id -> its old id
    bool overlap = false;
    // A new id given twice fails to insert here, and an old id that is also some pair's new id is
    // caught by the next loop.
    for (const auto& [o, n] : renames)
        if (!old_of.emplace(n, &o).second) overlap = true;
    for (const auto& [o, n] : renames)
        if (old_of.count(o)) overlap = true;
    // Overlapping pairs are applied one by one and in order: with a→b and b→c, an `a` ends as c,
    // where a single walk would stop at b.
    if (overlap) {
        for (const auto& [o, n] : renames)
            if (rename_component(tree, o, n)) found.insert(o);
        return found;
    }
    for_each_list(tree, [&](ordered_json& list) {
        // The pairs whose old id this list holds; the others leave it as is.
        std::unordered_set<std::string_view> touched;
        for (const auto& v : list)
            if (v.is_string() && renames.contains(v.get_ref<const std::string&>()))
                touched.insert(v.get_ref<const std::string&>());
        if (touched.empty()) return;
        for (const auto& o : touched) found.emplace(o);
        // The first listing of a touched pair's old or new id becomes the new
        // id; later listings of either go.
        std::unordered_set<std::string_view> placed;
        ordered_json out = ordered_json::array();
        for (auto& v : list) {
            if (v.is_string()) {
                const auto& s = v.get_ref<const std::string&>();
                const std::string* new_id = nullptr;
                if (touched.count(s)) {
                    new_id = renames.find(s);
                } else if (auto it = old_of.find(s); it != old_of.end() && touched.count(*it->second)) {
                    new_id = &it->first;
                }
                if (new_id) {
                    if (placed.insert(*new_id).second) out.push_back(*new_id);
                    continue;
                }
            }
            out.push_back(std::move(v));
        }
        list = std::move(out);
    });
    return found;
}

void remove_component(ModuleTree& tree, const std::string& cid) {
    remove_components(tree, std::unordered_set<std::string>{cid});
}

void remove_components(ModuleTree& tree, const std::unordered_set<std::string>& ids) {
    if (ids.empty()) return;
    for_each_list(tree, [&](ordered_json& list) {
        bool any = false;
        for (const auto& v : list)
            if (v.is_string() && ids.count(v.get_ref<const std::string&>())) any = true;
        // Lists with no id to remove are left untouched.
        if (!any) return;
        ordered_json out = ordered_json::array();
        for (auto& v : list)
            if (!(v.is_string() && ids.count(v.get_ref<const std::string&>()))) out.push_back(std::move(v));
        list = std::move(out);
    });
}

std::vector<LeafPath> prune_empty(ModuleTree& tree) {
    std::vector<LeafPath> removed;
    LeafPath path;
    // The root level itself is never removed, only nodes under it; the paths come back children
    // first.
    prune_level(tree, path, removed);
    return removed;
}

void add_component(ModuleTree& tree, const LeafPath& path, const std::string& cid) {
    ModuleTree* node = node_at(tree, path);
    // Throws for the empty path or a path with no node; the node need not be a leaf.
    if (!node) throw common::KeyError("no module node at " + path_repr(path));
    add_component_to(*node, cid);
}

void add_component_to(ModuleTree& node, const std::string& cid, bool unlisted) {
    auto it = node.find("components");
    if (it == node.end() || !it->is_array()) {
        // A missing or non-array "components" value is replaced by an empty array.
        node["components"] = ordered_json::array();
        it = node.find("components");
    }
    // With `unlisted` set, the id is appended even if already listed.
    if (unlisted || !lists(*it, cid)) it->push_back(cid);
}

LeafPath insert_leaf(ModuleTree& tree, const LeafPath& parent, const std::string& name,
                     std::vector<std::string> components, const std::string& path_hint) {
    if (!common::paths::is_safe_component(name))
        throw common::ValueError("module name " + common::repr(name) + " is not one safe path component");
    ordered_json* level = nullptr;
    if (parent.empty()) {
        // At the top level, a tree that is not an object is replaced by an empty object, dropping
        // its previous value.
        if (!tree.is_object()) tree = ordered_json::object();
        level = &tree;
    } else {
        ModuleTree* pnode = node_at(tree, parent);
        if (!pnode) throw common::KeyError("no module node at " + path_repr(parent));
        auto it = pnode->find("children");
        if (it == pnode->end() || !it->is_object()) {
            (*pnode)["children"] = ordered_json::object();
            it = pnode->find("children");
        }
        level = &*it;
    }
    // An existing sibling of the same name is never overwritten; the call throws instead.
    if (level->contains(name))
        throw common::ValueError("module " + common::repr(name) + " already exists under " + path_repr(parent));
    ordered_json node = ordered_json::object();
    // The new node always has all three keys, with "children" empty, so it is a leaf until
    // something is inserted under it.
    node["components"] = components;
    node["children"] = ordered_json::object();
    node["path"] = path_hint;
    (*level)[name] = std::move(node);
    LeafPath out = parent;
    out.push_back(name);
    return out;
}

std::string path_repr(const LeafPath& path) {
    std::string out = "(";
    for (size_t i = 0; i < path.size(); ++i) {
        if (i) out += ", ";
        out += common::repr(path[i]);
    }
    // A single name gets a trailing comma, as in ("a",); the empty path gives "()".
    if (path.size() == 1) out += ",";
    out += ")";
    return out;
}

std::string path_key(const LeafPath& path) { return common::join(path, "/"); }

common::ordered_json path_json(const LeafPath& path) {
    ordered_json out = ordered_json::array();
    // Names that are not valid UTF-8 go through common::sanitize_utf8 before they enter the JSON
    // array.
    for (const auto& name : path) out.push_back(common::valid_utf8(name) ? name : common::sanitize_utf8(name));
    return out;
}

}  // namespace lorewick::updater::tree
