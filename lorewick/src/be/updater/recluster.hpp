#pragma once
// Re-clustering of grown leaves. The tree repair flags a leaf when much of
// what it now holds is new; such a leaf no longer matches the page written
// for it, so it is split into sub-modules the way `generate`'s clustering
// groups components: one model call with the cluster prompt, asked to split
// that module of the tree, answered with a grouping of its components.
//
// The grouping becomes the leaf's children: each group a new leaf under it
// (its name cleaned and made unique in the tree), listing the leaf's
// components the group names; what no group names stays with the leaf,
// which is now an inner module and documents those itself. A failed call,
// an answer that does not parse, or one that gives fewer than two modules
// leaves the leaf as it is.

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "lorewick/src/be/updater/model_call.hpp"
#include "lorewick/src/config.hpp"
#include "lorewick/src/graph.hpp"
#include "lorewick/src/module_tree.hpp"

namespace lorewick::updater::recluster {

using module_tree::LeafPath;
using module_tree::ModuleTree;

using updater::Complete;

// A flagged leaf with fewer components is left alone: it cannot be split
// into two modules of two, and a module of one component is its page's
// whole subject already.
inline constexpr std::size_t MIN_COMPONENTS = 4;

// What became of one flagged leaf.
enum class Status {
    reclustered,
    planned,     // no model to ask (a plan)
    too_small,   // fewer than MIN_COMPONENTS
    failed,      // the call failed
    unparsable,  // no grouping in the answer
    no_split,    // fewer than two modules of the leaf's components
};
// The status as the plan's record names it: "reclustered", "planned",
// "too_small", "failed", "unparsable", "no_split".
std::string_view status_name(Status status);

struct Outcome {
    LeafPath leaf;
    Status status = Status::reclustered;
    std::vector<LeafPath> children;  // the new leaves, in the answer's order
    std::string detail;              // the error of a failed call, the size of a small leaf

    // "Re-clustering storage/models: split into storage/models/a, ..." or
    // "Re-clustering storage/models: <why not>; the leaf stays as it is".
    std::string line() const;
    // {"leaf", "status", "children", "detail"}
    common::ordered_json to_dict() const;
};

// The cluster prompt for the leaf at `leaf`: its components by file, every
// one named, and the tree with the request to split it, within
// `budget_tokens` (at four bytes a token) as long as the names fit: the tree
// is bounded and written as a module prompt writes it (trimmed, saying so),
// to what the listing and the request leave, never below
// PROMPT_MIN_TREE_BYTES. The leaf shows in the tree with the number of its
// ids in their place (the listing names them); an update refuses a budget
// below what this prompt needs before it asks the model (see prompt_floor).
std::string format_recluster_prompt(const ModuleTree& tree, const LeafPath& leaf, const graph::ComponentGraph& graph,
                                    std::size_t budget_tokens = config::DEFAULT_PROMPT_BUDGET_TOKENS);

// What that prompt takes besides its tree: the names and the request. The
// tree gets what these leave of the budget, or PROMPT_MIN_TREE_BYTES when
// they leave less.
std::size_t bytes_beside_tree(const ModuleTree& tree, const LeafPath& leaf, const graph::ComponentGraph& graph);

// Re-clusters each leaf of `flagged` in `tree`, in order, through
// `complete`; without `complete` (a plan) each is only reported. Changes
// `tree` in place; logs each outcome's line at info level.
// The new leaves get none of `reserved` (see branchmend::unique_leaf_name).
// Each prompt is held to `budget_tokens` (see format_recluster_prompt).
std::vector<Outcome> recluster_grown(ModuleTree& tree, const std::vector<LeafPath>& flagged,
                                     const graph::ComponentGraph& graph, const Complete& complete,
                                     const std::set<std::string>* reserved = nullptr,
                                     std::size_t budget_tokens = config::DEFAULT_PROMPT_BUDGET_TOKENS);

// The leaves the re-clustering made: the children of every split leaf.
std::set<LeafPath> reclustered_leaves(const std::vector<Outcome>& outcomes);

}  // namespace lorewick::updater::recluster
