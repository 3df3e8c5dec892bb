#pragma once
// Rename pairing: a deleted and an added component of the same type whose
// bodies are near-identical (token similarity at least the threshold) are
// one component renamed. The pairs are taken greedily, best first, each id
// at most once.

#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "lorewick/src/graph.hpp"

namespace lorewick::updater::edgeshift {

using graph::ComponentGraph;

using IdSet = std::set<std::string>;

// Accepted rename pair: old id, new id, unrounded similarity.
using RenamePair = std::tuple<std::string, std::string, double>;

namespace detail {

// Length of a longest common subsequence of two sequences of non-negative
// ids (an upper bound of the matched items of the gestalt ratio).
size_t subsequence_length(std::span<const int> a, std::span<const int> b);

// Pairs deleted with added components of the same type whose bodies are
// near-identical, best first, each id at most once. Raises common::KeyError
// for an id missing from its graph.
std::vector<RenamePair> pair_renames(const IdSet& deleted, const IdSet& added, const ComponentGraph& old_graph,
                                     const ComponentGraph& new_graph, double tau_ren);

}  // namespace detail

}  // namespace lorewick::updater::edgeshift
