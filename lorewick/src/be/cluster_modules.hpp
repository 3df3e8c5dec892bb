#pragma once
// The module's own components as an agent is shown them: grouped by source
// file, first as a list of ids, then with each component's source code.

#include <string>
#include <utility>
#include <vector>

#include "lorewick/src/graph.hpp"

namespace lorewick::cluster_modules {

// (listing, listing with code). Files come in order of first appearance;
// ids the graph lacks are listed under "(unknown file)" without code.
std::pair<std::string, std::string> format_potential_core_components(
    const std::vector<std::string>& core_component_ids, const graph::ComponentGraph& components);

}  // namespace lorewick::cluster_modules
