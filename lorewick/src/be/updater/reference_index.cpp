#include "lorewick/src/be/updater/reference_index.hpp"

#include <unordered_map>

namespace lorewick::updater::reference_index {

std::string name_of(std::string_view id, const graph::Node& node) {
    if (node.name && !node.name->empty()) return node.name->str();
    std::string symbol(id);
    if (size_t sep = symbol.rfind("::"); sep != std::string::npos) symbol = symbol.substr(sep + 2);
    if (size_t dot = symbol.rfind('.'); dot != std::string::npos && dot + 1 < symbol.size())
        symbol = symbol.substr(dot + 1);
    return symbol;
}

std::set<std::string> unique_names_of(const graph::ComponentGraph& graph, const std::set<std::string>& ids) {
    std::set<std::string> out;
    if (ids.empty()) return out;
    std::unordered_map<std::string, size_t> bearers;
    for (const auto& [id, node] : graph) ++bearers[name_of(id, node)];
    for (const auto& id : ids) {
        const graph::Node* node = graph.find(id);
        if (!node) continue;
        std::string name = name_of(id, *node);
        if (!name.empty() && bearers[name] == 1) out.insert(name);
    }
    return out;
}

}  // namespace lorewick::updater::reference_index
