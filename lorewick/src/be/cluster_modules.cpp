#include "lorewick/src/be/cluster_modules.hpp"

#include "common/ordered_map.hpp"

namespace lorewick::cluster_modules {

std::pair<std::string, std::string> format_potential_core_components(
    const std::vector<std::string>& core_component_ids, const graph::ComponentGraph& components) {
    common::OrderedMap<std::string, std::vector<std::string>> by_file;
    for (const auto& id : core_component_ids) {
        const graph::Node* node = components.find(id);
        std::string file = node && node->relative_path ? node->relative_path->str() : "(unknown file)";
        if (auto* ids = by_file.find(file))
            ids->push_back(id);
        else
            by_file.insert(file, {id});
    }
    std::string listing;
    std::string with_code;
    for (const auto& [file, ids] : by_file) {
        listing += "# " + file + "\n";
        with_code += "# File: " + file + "\n";
        for (const auto& id : ids) {
            listing += "\t" + id + "\n";
            with_code += "\n## Component: " + id + "\n";
            const graph::Node* node = components.find(id);
            if (node && node->source_code) with_code += "```\n" + node->source_code->str() + "\n```\n";
        }
        with_code += "\n";
    }
    return {listing, with_code};
}

}  // namespace lorewick::cluster_modules
