#pragma once
// Module tree functions: reading, walking and editing a module tree.
//
// A module tree is a JSON object mapping a module name to a node; a node is
// an object with "components" (the component ids the module lists) and
// "children" (an object of the same shape as the root). Other members of a
// node are kept and ignored. Malformed parts are tolerated: a node that is
// not an object is skipped with everything below it, a "components" member
// that is not a list lists nothing (non-text entries are ignored), and a
// "children" member that is missing or not an object means no sub-modules.
//
// A leaf path is the list of module names from the top level to a node; the
// empty path stands for the top level itself, which is not a node.
//
// Walks are in pre-order: a node, then its children in member order.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/ordered_map.hpp"
#include "lorewick/src/graph.hpp"

namespace lorewick::updater::tree {

using ModuleTree = common::ordered_json;
using LeafPath = std::vector<std::string>;

struct LeafPathHash {
    size_t operator()(const LeafPath& path) const noexcept;
};

// Component id -> path of the node that lists it, in pre-order of the nodes
// and list order within a node.
using OwnerMap = common::OrderedMap<std::string, LeafPath>;

// Component id -> the ids of the components that depend on it, ascending
// and without repeats.
using ReverseEdges = std::unordered_map<std::string, std::vector<std::string>>;

// Leaf path -> the leaf paths whose components use components of that leaf.
using LeafDependents = std::map<LeafPath, std::set<LeafPath>>;

// ---- reading ----------------------------------------------------------------

// A new owner map of the tree. When several nodes list an id (a parent that
// repeats its children's ids), the deepest node owns it; between nodes of
// the same depth the first in pre-order wins. The entry keeps the position
// of the id's first listing.
OwnerMap owner_map(const ModuleTree& tree);

// The owning path of `cid`: its own entry, else the entry of its enclosing
// class ("file::A.b.c" tries "file::A.b", then "file::A"). nullopt when
// nothing owns it.
std::optional<LeafPath> resolve_owner(const OwnerMap& owner, std::string_view cid);

// The node at `path`, or null (always null for the empty path).
const ModuleTree* node_at(const ModuleTree& tree, const LeafPath& path);
ModuleTree* node_at(ModuleTree& tree, const LeafPath& path);

// The ids a node lists, in its order; an empty object lists none.
std::vector<std::string> components_of(const ModuleTree& node);

// True when the node has no sub-modules (an empty object is a leaf).
bool is_leaf(const ModuleTree& node);

// Every node once, in pre-order.
std::vector<std::pair<LeafPath, const ModuleTree*>> iter_nodes(const ModuleTree& tree);

// The paths of the tree's leaves (its update units), in pre-order.
std::vector<LeafPath> unit_paths(const ModuleTree& tree);

// Every node's path in pre-order.
std::vector<LeafPath> preorder_paths(const ModuleTree& tree);

// Page stem of a leaf: its own module name; "overview" for the empty path.
std::string page_stem(const LeafPath& leaf_path);

ReverseEdges reverse_edges(const graph::ComponentGraph& graph);
// The users of `cid` in a reverse-edge map (empty when it has none).
const std::vector<std::string>& users_of(const ReverseEdges& rev, const std::string& cid);

// For each leaf, the other leaves that own a component depending on one of
// its components (owners resolved as resolve_owner does).
LeafDependents leaf_dependents(const ModuleTree& tree, const graph::ComponentGraph& graph);

// ---- editing (in place) -----------------------------------------------------

ModuleTree copy_tree(const ModuleTree& tree);

// Every node listing `old_id` lists `new_id` in its place (once). True when
// some node listed `old_id`.
bool rename_component(ModuleTree& tree, const std::string& old_id, const std::string& new_id);

// Applies several renames in one walk; returns the old ids that some node
// listed. Same result as calling rename_component for each pair in order.
std::unordered_set<std::string> rename_components(ModuleTree& tree,
                                                  const common::OrderedMap<std::string, std::string>& renames);

// Removes `cid` from every node that lists it.
void remove_component(ModuleTree& tree, const std::string& cid);
// Removes every id of `ids` in one walk.
void remove_components(ModuleTree& tree, const std::unordered_set<std::string>& ids);

// Removes the leaves that list no components, repeatedly (a parent left
// without children and components goes too). Returns the removed paths,
// children before their parent.
std::vector<LeafPath> prune_empty(ModuleTree& tree);

// Appends `cid` to the node at `path` unless it lists it already. Raises
// common::KeyError when there is no node at `path`.
void add_component(ModuleTree& tree, const LeafPath& path, const std::string& cid);
// The same on a node at hand (an object node, as node_at gives). With
// `unlisted` the caller vouches that no node of the tree lists `cid`, which
// spares the scan of the node's list.
void add_component_to(ModuleTree& node, const std::string& cid, bool unlisted = false);

// Adds the leaf `name` under the node at `parent` (the top level when empty)
// listing `components`, with `path_hint` (the directory the leaf is about)
// kept as the node's "path" member. Returns the new leaf's path. Raises
// common::KeyError when the parent does not exist and common::ValueError when
// the name is taken there or is not one safe path component.
LeafPath insert_leaf(ModuleTree& tree, const LeafPath& parent, const std::string& name,
                     std::vector<std::string> components, const std::string& path_hint = ".");

// ---- text forms -------------------------------------------------------------

// The path written as a tuple: ('core', 'io'), ('docs',), ().
std::string path_repr(const LeafPath& path);
// The names joined with "/" ("" for the empty path).
std::string path_key(const LeafPath& path);
// The names as a JSON list.
common::ordered_json path_json(const LeafPath& path);

}  // namespace lorewick::updater::tree
