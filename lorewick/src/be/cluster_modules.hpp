#pragma once
// Grouping components into modules: the module's own components as an agent
// is shown them (grouped by source file, first as a list of ids, then with
// each component's source code), and the grouping a model answers with.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lorewick/src/graph.hpp"

namespace lorewick::cluster_modules {

// (listing, listing with code). Files come in order of first appearance;
// ids the graph lacks are listed under "(unknown file)" without code.
std::pair<std::string, std::string> format_potential_core_components(
    const std::vector<std::string>& core_component_ids, const graph::ComponentGraph& components);

// One module of a grouping answer: its requested name, the folder it
// mostly lives in (empty when the answer gives none) and its component ids.
struct ComponentGroup {
    std::string name;
    std::string path;
    std::vector<std::string> components;

    bool operator==(const ComponentGroup&) const = default;
};

// The grouping of an answer to the cluster prompt: the JSON object between
// the last <GROUPED_COMPONENTS> and </GROUPED_COMPONENTS> (a fence around it
// is allowed), each member a module name mapping to {"path": text,
// "components": [ids]}, in the answer's order. None when the answer has no
// such block, or the block is not that shape: a grouping read in part would
// give components to modules the model did not mean.
std::optional<std::vector<ComponentGroup>> parse_grouped_components(std::string_view reply);

}  // namespace lorewick::cluster_modules
