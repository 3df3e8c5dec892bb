#include "lorewick/src/graph.hpp"

#include "common/errors.hpp"
#include "common/files.hpp"

namespace lorewick::graph {

namespace {

using common::ordered_json;

std::optional<std::string> text_member(const std::string& id, const ordered_json& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::nullopt;
    if (!it->is_string())
        throw common::ValueError("component " + id + ": member \"" + key + "\" must be text");
    return it->get<std::string>();
}

std::optional<ordered_json> list_member(const std::string& id, const ordered_json& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::nullopt;
    if (!it->is_array()) throw common::ValueError("component " + id + ": member \"" + key + "\" must be a list");
    return *it;
}

}  // namespace

ordered_json Node::to_json() const {
    ordered_json out = ordered_json::object();
    if (name) out["name"] = *name;
    if (component_type) out["component_type"] = *component_type;
    if (node_type) out["node_type"] = *node_type;
    if (relative_path) out["relative_path"] = *relative_path;
    if (source_code) out["source_code"] = *source_code;
    if (depends_on) out["depends_on"] = *depends_on;
    if (parameters) out["parameters"] = *parameters;
    if (base_classes) out["base_classes"] = *base_classes;
    return out;
}

Node Node::from_json(const std::string& id, const ordered_json& v) {
    if (!v.is_object()) throw common::ValueError("component " + id + ": node must be an object");
    Node n;
    n.id = id;
    n.name = text_member(id, v, "name");
    n.component_type = text_member(id, v, "component_type");
    n.node_type = text_member(id, v, "node_type");
    n.relative_path = text_member(id, v, "relative_path");
    n.source_code = text_member(id, v, "source_code");
    if (auto deps = list_member(id, v, "depends_on")) {
        std::vector<std::string> ids;
        ids.reserve(deps->size());
        for (const auto& d : *deps) {
            if (!d.is_string())
                throw common::ValueError("component " + id + ": \"depends_on\" must hold component ids");
            ids.push_back(d.get<std::string>());
        }
        n.depends_on = std::move(ids);
    }
    n.parameters = list_member(id, v, "parameters");
    n.base_classes = list_member(id, v, "base_classes");
    return n;
}

ComponentGraph graph_from_json(const ordered_json& value) {
    if (!value.is_object()) throw common::ValueError("a component graph must be a JSON object");
    ComponentGraph g;
    g.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) g.insert_or_assign(it.key(), Node::from_json(it.key(), it.value()));
    return g;
}

ordered_json graph_to_json(const ComponentGraph& graph) {
    ordered_json out = ordered_json::object();
    for (const auto& [id, node] : graph) out[id] = node.to_json();
    return out;
}

ComponentGraph load_graph(const std::string& path) {
    std::string text = common::files::read_text(path, false);
    if (common::has_bom(text)) text.erase(0, 3);
    try {
        return graph_from_json(common::loads(text));
    } catch (const common::ValueError& e) {
        throw common::ValueError(path + ": " + e.what());
    }
}

}  // namespace lorewick::graph
