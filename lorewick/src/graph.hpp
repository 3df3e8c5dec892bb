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

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The users of each component id: the components whose "depends_on" names
// it, once per naming, in graph order, as views of the graph's ids (the
// graph must outlive the index). Ids that no node has but some node depends
// on have their users too.
class UsersIndex {
public:
    explicit UsersIndex(const ComponentGraph& graph);
    // Empty when nothing depends on `cid`.
    std::span<const std::string_view> users_of(std::string_view cid) const;

private:
    const ComponentGraph* graph_;
    std::unordered_map<std::string_view, uint32_t> absent_;  // ids beyond the graph -> their slot
    std::vector<uint32_t> start_;                           // slot -> its first user in users_
    std::vector<std::string_view> users_;
};

// A graph's UsersIndex, made on first use: the steps of one update share it.
class LazyUsersIndex {
public:
    explicit LazyUsersIndex(const ComponentGraph& graph) : graph_(&graph) {}
    const ComponentGraph& graph() const { return *graph_; }
    const UsersIndex& get() const {
        if (!index_) index_.emplace(*graph_);
        return *index_;
    }

private:
    const ComponentGraph* graph_;
    mutable std::optional<UsersIndex> index_;
};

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
