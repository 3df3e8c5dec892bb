#pragma once
// The module tree: reading its file, walking it, finding nodes and owners,
// and editing it. Every part of the product that looks into a module tree
// goes through here, so the tree has one shape and one owner rule.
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
// Walks keep one path and hand it to the visitor by reference (valid during
// the call only), and keep their own stack of levels: a deep tree costs
// neither a copy of the path per node nor a machine stack frame per level.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/hash.hpp"
#include "common/json.hpp"
#include "common/ordered_map.hpp"
#include "lorewick/src/graph.hpp"

namespace lorewick::module_tree {

using ModuleTree = common::ordered_json;
using LeafPath = std::vector<std::string>;

using LeafPathHash = common::SeqHash<LeafPath>;

// Component id -> path of the node that owns it, in pre-order of the nodes
// and list order within a node.
using OwnerMap = common::OrderedMap<std::string, LeafPath>;

// Component id -> the ids of the components that depend on it, ascending
// and without repeats.
using ReverseEdges = std::unordered_map<std::string, std::vector<std::string>>;

// Leaf path -> the leaf paths whose components use components of that leaf.
using LeafDependents = std::map<LeafPath, std::set<LeafPath>>;

// Deepest module nesting accepted from a file (a top-level module is level
// 1); the ownership validator accepts the same.
inline constexpr size_t MAX_DEPTH = 1000;
// Deepest nesting of JSON arrays and objects accepted anywhere in the file:
// room for MAX_DEPTH modules (two levels each) and the values they carry.
inline constexpr size_t MAX_JSON_DEPTH = 4 * MAX_DEPTH;
static_assert(MAX_JSON_DEPTH <= common::MAX_JSON_DEPTH);

// Largest module tree file read. A tree names each component of the graph
// once, without its code: a graph file of gigabytes gives a tree of tens of
// megabytes. A file past this is no tree and is refused unread.
inline constexpr size_t MAX_TREE_FILE_BYTES = size_t{256} << 20;

// A module tree file that exists but cannot be read as a module tree.
class TreeFileError : public common::ValueError {
public:
    using common::ValueError::ValueError;
    const char* kind() const noexcept override { return "TreeFileError"; }
};

// A module tree nested more than MAX_DEPTH modules deep.
class NestingError : public common::ValueError {
public:
    using common::ValueError::ValueError;
    const char* kind() const noexcept override { return "NestingError"; }
};

// A module tree whose pages the page layout cannot place: a name used twice,
// a module named like the overview's page, a name that is not one safe path
// component. The message has a line for each offending module.
class UnplaceableTreeError : public common::ValueError {
public:
    using common::ValueError::ValueError;
    const char* kind() const noexcept override { return "UnplaceableTreeError"; }
};

// ---- the file ---------------------------------------------------------------

// The module tree of the docs folder `docs_dir` (its "module_tree.json"),
// members in file order. A missing file is an empty tree. A file that exists
// but is not one readable JSON object (unreadable, not a regular file, larger
// than MAX_TREE_FILE_BYTES, not UTF-8, a byte-order
// mark, malformed or too deeply nested JSON, any value but an object) raises
// TreeFileError; modules nested deeper than MAX_DEPTH raise NestingError.
// Both messages name the file and the fault on one line. A tree the page
// layout cannot place (see placement_faults) raises UnplaceableTreeError.
ModuleTree load_module_tree(const std::string& docs_dir);

// The same checks on text at hand; `source` names it in messages.
ModuleTree parse_module_tree(std::string_view text, const std::string& source);

// Deepest module nesting of the tree (0 for a tree without nodes).
size_t module_depth(const ModuleTree& tree);

// A module whose page has no place of its own, and why.
struct PlacementFault {
    LeafPath path;
    std::string reason;
    // "storage/models: the name 'models' is taken by api/models"
    std::string line() const;
};

// Pages are found and linked by module name, so every module (a member
// whose value is a node, see walk) must have a name that passes name_fault
// and that no other module uses. Members that are not nodes are no modules
// and are not looked at. The faults in pre-order; a later use of a name is
// the fault, and names the first.
std::vector<PlacementFault> placement_faults(const ModuleTree& tree);

// Raises UnplaceableTreeError, naming `source` and then each fault on a
// line of its own, when the tree has placement faults.
void check_placeable(const ModuleTree& tree, const std::string& source);

// The message of UnplaceableTreeError for `faults` (at least one) of the
// tree that `source` names.
std::string placement_message(const std::string& source, const std::vector<PlacementFault>& faults);

// The fault of a module whose name the module at `first` has already:
// "the name 'models' is taken by api/models".
std::string taken_fault(std::string_view name, const LeafPath& first);

// The one check of a module's own name, for every place a name comes from
// (a tree file, an agent's tool call): why no module may be called `name`,
// as "the name '...' holds a control character"; none when it may. A name
// must be one safe path component of UTF-8 text, not hidden, with no
// control character (C0, DEL or C1) and at least one visible character (it
// is shown in progress and summary lines, one per line), short enough for
// its page file and not the overview page's stem. Whether another module has it is the caller's to
// tell (taken_fault).
std::optional<std::string> name_fault(std::string_view name);

// The page stem no module may take: the overview page's.
const std::string& overview_stem();

// True when `name` is shown as it is in messages and can name a page file,
// length apart: it passes name_fault, or fails it only for its length or
// for being the overview's stem.
bool is_page_name(std::string_view name);

// The longest file name the file systems take, in bytes.
inline constexpr size_t MAX_FILE_NAME_BYTES = 255;

// Why a page could never be written under the module name `name`: "would
// make a page file name of N bytes, more than the 255 a file name may have"
// ("NAME.md" is too long); none when it fits.
std::optional<std::string> page_name_too_long(std::string_view name);

// A path for people: the names joined with "/", a name that is not one safe
// component written in quotes.
std::string path_display(const LeafPath& path);

// ---- walks ------------------------------------------------------------------

namespace detail {

template <typename Json>
Json* children_of(Json& node) {
    if (!node.is_object()) return nullptr;
    auto it = node.find("children");
    if (it == node.end() || !it->is_object()) return nullptr;
    return &*it;
}

// Calls fn and tells whether the walk goes on: a visitor may return bool
// (false stops the walk) or nothing.
template <typename Fn, typename... Args>
bool visit(Fn& fn, Args&&... args) {
    if constexpr (std::is_same_v<std::invoke_result_t<Fn&, Args...>, bool>)
        return fn(std::forward<Args>(args)...);
    else {
        fn(std::forward<Args>(args)...);
        return true;
    }
}

}  // namespace detail

// Every member of every level in pre-order, `fn(path, value)`: a member,
// then the members of its "children" when it is an object node. Members
// that are not nodes (a number, a list) are visited too, with nothing below
// them. `Tree` may be const or not; a visitor may change a node's own
// members but not add or remove members of a level still being walked.
template <typename Tree, typename Fn>
void walk_members(Tree& tree, Fn&& fn) {
    if (!tree.is_object()) return;
    using It = decltype(tree.begin());
    struct Level {
        It at, end;
    };
    std::vector<Level> levels;
    levels.push_back({tree.begin(), tree.end()});
    LeafPath path;
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.at == level.end) {
            levels.pop_back();
            if (!levels.empty()) path.pop_back();
            continue;
        }
        auto it = level.at++;
        path.push_back(it.key());
        auto& value = it.value();
        if (!detail::visit(fn, static_cast<const LeafPath&>(path), value)) return;
        auto* kids = detail::children_of(value);
        if (kids && !kids->empty())
            levels.push_back({kids->begin(), kids->end()});  // `level` is not used after this
        else
            path.pop_back();
    }
}

// Every node once, in pre-order: `fn(path, node)`. A visitor returning
// false stops the walk.
template <typename Tree, typename Fn>
void walk(Tree& tree, Fn&& fn) {
    bool go = true;
    walk_members(tree, [&](const LeafPath& path, auto& value) {
        if (value.is_object()) go = detail::visit(fn, path, value);
        return go;
    });
}

// The page layout's order: every member of a level comes out before the
// levels below it; of the levels waiting, the one reached last (the last
// sibling with a "children" object) is walked next. Non-object members come
// out too. A level is looked at only when the member after its parent is
// asked for. Borrows the tree, which must outlive the walk.
class LevelWalk {
public:
    explicit LevelWalk(const ModuleTree& tree);

    // The next member's path, with its value in `*value` when asked; null at
    // the end. The path belongs to the walk and changes on the next call.
    const LeafPath* next(const ModuleTree** value = nullptr);

private:
    // A member whose "children" level waits (or is being walked): its name
    // and the record of the member above it (-1 at the top).
    struct Record {
        const std::string* name;
        std::ptrdiff_t parent;
        size_t depth;
    };
    struct Waiting {
        std::ptrdiff_t record;  // -1 for the top level
        const ModuleTree* level;
    };
    void enter(std::ptrdiff_t record);

    std::vector<Record> records_;
    std::vector<Waiting> waiting_;
    std::optional<Waiting> pending_;
    std::vector<std::ptrdiff_t> prefix_records_;  // records of path_ minus its last name
    LeafPath path_;
    bool has_member_ = false;  // path_ ends with the last member handed out
    std::ptrdiff_t current_record_ = -1;
    ModuleTree::const_iterator at_, end_;
    bool in_level_ = false;
};

// ---- nodes ------------------------------------------------------------------

// The node at `path`, or null (always null for the empty path).
const ModuleTree* node_at(const ModuleTree& tree, const LeafPath& path);
ModuleTree* node_at(ModuleTree& tree, const LeafPath& path);

// The ids a node lists, in its order; an empty object lists none.
std::vector<std::string> components_of(const ModuleTree& node);

// True when the node has no sub-modules (an empty object is a leaf).
bool is_leaf(const ModuleTree& node);

// The names of the members of the node's "children", in member order
// (every member, as a page's list of sub-modules shows them).
std::vector<std::string> child_names(const ModuleTree& node);

// The names of the top-level members, in member order.
std::vector<std::string> top_level_names(const ModuleTree& tree);

// Every member name of every level (see walk_members).
std::set<std::string> all_names(const ModuleTree& tree);

// The paths of the tree's leaves (its update units), in pre-order.
std::vector<LeafPath> unit_paths(const ModuleTree& tree);
// How many leaves the tree has.
size_t unit_count(const ModuleTree& tree);

// Node -> its place in the pre-order of the tree's nodes.
std::unordered_map<const ModuleTree*, size_t> preorder_positions(const ModuleTree& tree);

// Page stem of a leaf: its own module name; the overview's stem for the
// empty path.
std::string page_stem(const LeafPath& leaf_path);

// ---- owners -----------------------------------------------------------------

// A new owner map of the tree. When several nodes list an id (a parent that
// repeats its children's ids), the deepest node owns it; between nodes of
// the same depth the first in pre-order wins. The entry keeps the position
// of the id's first listing.
OwnerMap owner_map(const ModuleTree& tree);
// The same for the ids of `ids` only (entries in the order of their first
// listing).
OwnerMap owner_map_among(const ModuleTree& tree, const std::unordered_set<std::string_view>& ids);

// Component id -> the name of the module that owns it (the last name of its
// owner_map path), in owner_map order.
common::OrderedMap<std::string, std::string> owner_names(const ModuleTree& tree);

// The entries of an owner map by exact id, for many lookups in a row: a
// slot holds a short id itself, so a lookup mostly reads one cache line
// instead of the map's index, its entry and the id's own memory (a plan
// looks up the owners of hundreds of thousands of neighbours, each far from
// the last). Ids too long for a slot are looked up in the map. Borrows the
// map, which must outlive it and not change.
class OwnerIndex {
public:
    explicit OwnerIndex(const OwnerMap& owner);
    const OwnerMap& owner_map() const { return owner_; }
    // The entry of `cid` itself, or OwnerMap::no_position.
    size_t position(std::string_view cid) const;
    // The owning entry of `cid`, as find_owner_position gives it.
    size_t find(std::string_view cid) const;
    // The owning path of `cid`, as find_owner gives it.
    const LeafPath* owner_of(std::string_view cid) const;

private:
    static constexpr size_t kText = 59;
    static constexpr uint32_t kEmpty = static_cast<uint32_t>(-1);
    struct alignas(64) Slot {
        uint32_t entry = kEmpty;
        uint8_t size = 0;
        char text[kText];
    };
    static size_t hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

    const OwnerMap& owner_;
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    bool has_long_ = false;
};

// A tree's owner map and its OwnerIndex, each made on first use: the steps
// of one update share them. Borrows the tree, which must outlive it and not
// change while it is used.
class LazyOwnerMap {
public:
    explicit LazyOwnerMap(const ModuleTree& tree) : tree_(&tree) {}
    const ModuleTree& tree() const { return *tree_; }
    const OwnerMap& get() const {
        if (!owner_) owner_.emplace(owner_map(*tree_));
        return *owner_;
    }
    const OwnerIndex& index() const {
        if (!index_) index_.emplace(get());
        return *index_;
    }

private:
    const ModuleTree* tree_;
    mutable std::optional<OwnerMap> owner_;
    mutable std::optional<OwnerIndex> index_;
};

// The owner map of `tree`: the shared one when it is given and made for
// this tree, else one made into `own`.
const OwnerMap& owner_map_of(const ModuleTree& tree, const LazyOwnerMap* shared, std::optional<OwnerMap>& own);

// The owning path of `cid`: its own entry, else the entry of its enclosing
// class ("file::A.b.c" tries "file::A.b", then "file::A"). nullopt when
// nothing owns it.
std::optional<LeafPath> resolve_owner(const OwnerMap& owner, std::string_view cid);
// The same as a pointer into `owner`, or null.
const LeafPath* find_owner(const OwnerMap& owner, std::string_view cid);
// The same as the owning entry's place in `owner` (as item(i) takes it), or
// OwnerMap::no_position.
size_t find_owner_position(const OwnerMap& owner, std::string_view cid);

ReverseEdges reverse_edges(const graph::ComponentGraph& graph);
// The users of `cid` in a reverse-edge map (empty when it has none).
const std::vector<std::string>& users_of(const ReverseEdges& rev, const std::string& cid);

// For each leaf, the other leaves that own a component depending on one of
// its components (owners resolved as resolve_owner does).
LeafDependents leaf_dependents(const ModuleTree& tree, const graph::ComponentGraph& graph);
// The same as numbered pairs: `leaves` the leaves met, `edges` the distinct
// (used, user) pairs of indexes into it, ascending.
struct LeafEdges {
    std::vector<LeafPath> leaves;
    std::vector<std::pair<uint32_t, uint32_t>> edges;
};
LeafEdges leaf_dependency_edges(const ModuleTree& tree, const graph::ComponentGraph& graph);
// The same with the tree's owner map at hand (and its index, when made for
// that map).
LeafEdges leaf_dependency_edges(const OwnerMap& owner, const graph::ComponentGraph& graph,
                                const OwnerIndex* index = nullptr);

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

}  // namespace lorewick::module_tree
