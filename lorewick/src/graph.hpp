#pragma once
// The component graph of a repository's dependency analysis: component id to
// node. A component id has the form "file path::symbol".
//
// Component graph file: one JSON object whose members map a component id to
// a node object. Every node member is optional:
//   "name"           text
//   "component_type" text ("function", "class", "file", "artifact", ...)
//   "node_type"      text ("artifact_file" keeps an artifact in link tables)
//   "relative_path"  text, the file path relative to the repository
//   "source_code"    text
//   "language"       text, the language of the source ("python", ...)
//   "depends_on"     list of component ids
//   "parameters"     list (usually of texts)
//   "base_classes"   list (usually of texts)
// A member given as JSON null counts as absent. Unknown members are ignored.
// A key given twice (a component id, or a member of a node) keeps its first
// place and its last value.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/ordered_map.hpp"

namespace lorewick::graph {

struct Node {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> component_type;
    std::optional<std::string> node_type;
    std::optional<std::string> relative_path;
    std::optional<std::string> source_code;
    std::optional<std::string> language;
    std::optional<std::vector<std::string>> depends_on;
    std::optional<common::ordered_json> parameters;    // a JSON array when present
    std::optional<common::ordered_json> base_classes;  // a JSON array when present

    common::ordered_json to_json() const;
    // Throws common::ValueError naming the id and member on a bad shape.
    static Node from_json(const std::string& id, const common::ordered_json& value);
};

// Members in file order.
using ComponentGraph = common::OrderedMap<std::string, Node>;

ComponentGraph graph_from_json(const common::ordered_json& value);
common::ordered_json graph_to_json(const ComponentGraph& graph);
// Reads a component graph file (strict UTF-8 JSON object), in time linear in
// its size; gives the same records and errors as graph_from_json on the
// file's text. A byte-order mark at the start is refused, as in every JSON
// file the system reads. Errors raise common::OSError kinds,
// common::UnicodeDecodeError or common::ValueError with a one-line message
// naming the file.
ComponentGraph load_graph(const std::string& path);
// load_graph on two files, the old graph and the new one of an update.
std::pair<ComponentGraph, ComponentGraph> load_graph_pair(const std::string& old_path, const std::string& new_path);

}  // namespace lorewick::graph
