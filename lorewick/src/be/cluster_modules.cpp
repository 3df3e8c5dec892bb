/*
 * Builds the two prompt texts that show a module's core components by source file, and reads the
 * grouping a model answers with. The formatter groups ids by file in first-seen order, then writes
 * both texts in one walk. The parser takes the last tagged block, drops a fence around it, parses
 * it as JSON and rejects the whole answer on any wrong shape.
 */
#include "lorewick/src/be/cluster_modules.hpp"

#include "common/json.hpp"
#include "common/ordered_map.hpp"
#include "common/text.hpp"

namespace lorewick::cluster_modules {

std::pair<std::string, std::string> format_potential_core_components(
    const std::vector<std::string>& core_component_ids, const graph::ComponentGraph& components) {
    common::OrderedMap<std::string, std::vector<std::string>> by_file;
    for (const auto& id : core_component_ids) {
        const graph::Node* node = components.find(id);
        // An id the graph lacks, or a node with no path, goes under "(unknown file)": ids a (in
        // x.py), b (missing) and c (in x.py) give x.py [a, c], then (unknown file) [b].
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
            // A component with no source keeps its heading but gets no code block.
            if (node && node->source_code) with_code += "```\n" + node->source_code->str() + "\n```\n";
        }
        with_code += "\n";
    }
    return {listing, with_code};
}

namespace {

const std::string_view OPEN_TAG = "<GROUPED_COMPONENTS>";
const std::string_view CLOSE_TAG = "</GROUPED_COMPONENTS>";

// The block's text without a Markdown fence around it.
std::string unfenced(std::string text) {
    text = common::strip(text);
    // Only a leading fence is undone: its first line goes, with any language tag, and then
    // everything from the last ``` on.
    if (!text.starts_with("```")) return text;
    const std::size_t body = text.find('\n');
    if (body == std::string::npos) return text;
    text = text.substr(body + 1);
    const std::size_t end = text.rfind("```");
    if (end != std::string::npos) text.resize(end);
    return text;
}

}  // namespace

std::optional<std::vector<ComponentGroup>> parse_grouped_components(std::string_view reply) {
    // The last open tag counts, and the close tag is looked for only after it, so tags quoted
    // earlier in the answer are passed over.
    const std::size_t open = reply.rfind(OPEN_TAG);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t body = open + OPEN_TAG.size();
    const std::size_t close = reply.find(CLOSE_TAG, body);
    if (close == std::string_view::npos) return std::nullopt;
    common::ordered_json value;
    try {
        value = common::loads(unfenced(std::string(reply.substr(body, close - body))));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!value.is_object()) return std::nullopt;
    std::vector<ComponentGroup> out;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const auto& module = it.value();
        if (!module.is_object()) return std::nullopt;
        const auto components = module.find("components");
        if (components == module.end() || !components->is_array()) return std::nullopt;
        ComponentGroup group;
        group.name = it.key();
        const auto path = module.find("path");
        // A missing or non-string path leaves path empty instead of rejecting the answer.
        if (path != module.end() && path->is_string()) group.path = path->get<std::string>();
        for (const auto& id : *components) {
            if (!id.is_string()) return std::nullopt;
            group.components.push_back(id.get<std::string>());
        }
        out.push_back(std::move(group));
    }
    return out;
}

}  // namespace lorewick::cluster_modules
