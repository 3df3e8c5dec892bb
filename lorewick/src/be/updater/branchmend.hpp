#pragma once
// Repair of the module tree after a component diff: renames rewritten,
// deleted components removed (empty leaves pruned), added components placed
// by fixed rules or handed to a routing callable, and grown leaves flagged.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/ordered_map.hpp"
#include "lorewick/src/be/updater/edgeshift.hpp"
#include "lorewick/src/be/updater/options.hpp"
#include "lorewick/src/module_tree.hpp"
#include "lorewick/src/graph.hpp"

namespace lorewick::updater::branchmend {

using edgeshift::EdgeShift;
using graph::ComponentGraph;
using graph::Node;
using options::UpdateOptions;
using module_tree::LeafPath;
using module_tree::LeafPathHash;
using module_tree::ModuleTree;
using module_tree::OwnerMap;

inline const std::string RULE_SAME_FILE = "1:same_file";
inline const std::string RULE_SAME_DIR = "2:same_dir";
inline const std::string RULE_NEIGHBOR = "3:neighbor_majority";
inline const std::string RULE_AGENT = "4:routing_agent";
inline const std::string RULE_UNTRACKED = "untracked";

// Where one component goes.
struct RoutingDecision {
    std::string component_id;
    std::string rule;
    std::optional<LeafPath> leaf_path;
    bool new_leaf = false;
    std::string detail;

    RoutingDecision() = default;
    RoutingDecision(std::string component_id_, std::string rule_, std::optional<LeafPath> leaf_path_ = std::nullopt,
                    bool new_leaf_ = false, std::string detail_ = "")
        : component_id(std::move(component_id_)),
          rule(std::move(rule_)),
          leaf_path(std::move(leaf_path_)),
          new_leaf(new_leaf_),
          detail(std::move(detail_)) {}

    // "leaf_path" is null when absent or empty.
    common::ordered_json to_dict() const;
    bool operator==(const RoutingDecision&) const = default;
};

// The outcome of one tree repair.
struct RepairResult {
    ModuleTree tree;
    common::OrderedMap<std::string, std::string> renamed;
    std::vector<std::pair<std::string, LeafPath>> removed;
    std::vector<RoutingDecision> routing;
    std::vector<std::string> orphans;
    std::vector<LeafPath> deleted_nodes;
    std::vector<LeafPath> created_leaves;
    common::OrderedMap<LeafPath, double, LeafPathHash> growth;
    std::vector<LeafPath> growth_flagged;
    common::OrderedMap<LeafPath, std::vector<std::string>, LeafPathHash> entered;
    common::OrderedMap<LeafPath, std::vector<std::string>, LeafPathHash> left;

    RepairResult() : tree(ModuleTree::object()) {}
    explicit RepairResult(ModuleTree t) : tree(std::move(t)) {}

    // Without tree, entered and left; growth shares rounded to 4 places.
    common::ordered_json to_dict() const;
};

// What the routing callable sees. The tree and owner map are the caller's
// live objects (read only); `purpose` is set by the ownership closure.
struct RoutingContext {
    const ModuleTree* tree = nullptr;
    const OwnerMap* owner = nullptr;
    const ComponentGraph* graph = nullptr;
    std::optional<std::string> purpose;
};

// The routing callable: unplaced ids (ascending) and the context in, one
// decision per id it places out. An empty function means none.
using OrphanRouter =
    std::function<std::vector<RoutingDecision>(const std::vector<std::string>& ids, const RoutingContext& context)>;

// Indexes that let the placement rules answer without scanning the whole
// owner map and graph, kept current as the owner map grows. Gives the same
// answers as the plain rules.
class PlacementIndex {
public:
    // `owner` and `graph` must outlive the index; `owner` may only change
    // through assign().
    // `users`, when given, is the graph's shared users index.
    PlacementIndex(const OwnerMap& owner, const ComponentGraph& graph,
                   const graph::LazyUsersIndex* users = nullptr);
    ~PlacementIndex();
    PlacementIndex(const PlacementIndex&) = delete;
    PlacementIndex& operator=(const PlacementIndex&) = delete;

    // Maps `cid` to `path` in the owner map handed to the constructor and
    // updates the indexes.
    void assign(OwnerMap& owner, const std::string& cid, const LeafPath& path);

    struct Impl;
    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Rules 1 to 3 for one component; nullopt when none places it. This form
// builds its indexes afresh on every call.
std::optional<RoutingDecision> route_by_rules(const std::string& cid, const Node& node, const OwnerMap& owner,
                                              const ComponentGraph& new_graph, const UpdateOptions& opts);
// The same with indexes built once for `owner` and `new_graph`.
std::optional<RoutingDecision> route_by_rules(const std::string& cid, const Node& node, const OwnerMap& owner,
                                              const ComponentGraph& new_graph, const UpdateOptions& opts,
                                              const PlacementIndex& index);

// Rules 1 to 3 for `ids`, pass after pass while a pass places one, against
// the owner map of `context` with each placement of the pass added (so a
// component follows one placed before it): the decisions of those the rules
// place, in the order placed. The tree and owner map are not changed.
std::vector<RoutingDecision> place_beside(const std::vector<std::string>& ids, const RoutingContext& context,
                                          const UpdateOptions& opts);

// Name for a new leaf `requested` under `parent`, clean and unique in `tree`
// and none of `reserved`: a page is found by its module's name, so a new
// leaf must not take the name of a page it does not own (a module the
// update removes, a page no module has).
std::string unique_leaf_name(const ModuleTree& tree, const std::string& requested, const LeafPath& parent,
                             const std::set<std::string>* reserved = nullptr);

// The folder a leaf the routing callable asks for records as its `path`:
// that of the file of `node`, the component it is made for ("." for a file
// at the top, or when there is none).
std::string new_leaf_folder(const Node* node);

// Repairs a copy of `tree` after `diff`. Logs one info line. New leaves get
// none of the names `tree` has, nor any of `reserved_names`. `also_place`
// are components of `new_graph` that no node of `tree` lists besides the
// added ones (an earlier update left them owned by no module): they are
// placed as the added ones are, by the same rules and routing call; when
// the routing callable is asked (use_routing_agent), they go to it with the
// orphans instead of through the rules first, so that a callable that asks
// in batches places no more of them in one repair than a batch holds (see
// place_beside).
RepairResult repair_tree(const ModuleTree& tree, const EdgeShift& diff, const ComponentGraph& new_graph,
                         const std::set<std::string>& tracked_new, const UpdateOptions& opts,
                         const OrphanRouter& route_orphans = {}, const graph::LazyUsersIndex* new_users = nullptr,
                         const std::set<std::string>* reserved_names = nullptr,
                         const std::set<std::string>& also_place = {});

namespace detail {
// Directory part of a relative path ("/" for "\"; trailing slashes dropped
// unless the text is only slashes; "" without a directory).
std::string dirname(std::string_view rel);
}  // namespace detail

}  // namespace lorewick::updater::branchmend
