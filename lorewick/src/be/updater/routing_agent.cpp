#include "lorewick/src/be/updater/routing_agent.hpp"

#include "common/interrupt.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace lorewick::updater::routing_agent {

namespace {

const common::log::Logger logger{"lorewick.src.be.updater.routing_agent"};

std::string path_text(const module_tree::LeafPath& path) { return common::join(path, "/"); }

// The JSON value the reply ends with: its last fenced block, else the
// whole text.
std::optional<common::ordered_json> last_json(const std::string& reply) {
    std::vector<std::string> candidates;
    for (std::size_t at = reply.find("```"); at != std::string::npos;) {
        const std::size_t body = reply.find('\n', at);
        if (body == std::string::npos) break;
        const std::size_t end = reply.find("```", body);
        if (end == std::string::npos) break;
        candidates.push_back(reply.substr(body + 1, end - body - 1));
        at = reply.find("```", end + 3);
    }
    candidates.insert(candidates.begin(), reply);
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
        try {
            return common::loads(*it);
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

}  // namespace

std::string format_routing_prompt(const std::vector<std::string>& ids, const branchmend::RoutingContext& context) {
    std::string out =
        "You place new components of a repository into the modules of its documentation. Each module below is a "
        "leaf of the documentation's module tree; its page documents the components it lists.\n\n## Modules\n\n";
    for (const auto& path : module_tree::unit_paths(*context.tree)) {
        out += "- `" + path_text(path) + "`";
        const auto* node = module_tree::node_at(*context.tree, path);
        const std::vector<std::string> components = node ? module_tree::components_of(*node) : std::vector<std::string>{};
        for (std::size_t i = 0; i < components.size() && i < COMPONENTS_SHOWN; ++i)
            out += (i ? ", `" : ": `") + components[i] + "`";
        if (components.size() > COMPONENTS_SHOWN)
            out += " and " + std::to_string(components.size() - COMPONENTS_SHOWN) + " more";
        out += "\n";
    }
    out += "\n## Components to place\n\n";
    for (const auto& id : ids) {
        out += "- `" + id + "`";
        if (const graph::Node* node = context.graph ? context.graph->find(id) : nullptr) {
            std::vector<std::string> facts;
            if (node->component_type) facts.push_back(node->component_type->str());
            if (node->relative_path) facts.push_back(node->relative_path->str());
            if (!facts.empty()) out += " (" + common::join(facts, ", ") + ")";
            if (node->depends_on && !node->depends_on->empty()) {
                std::vector<std::string> uses;
                for (const auto& dep : *node->depends_on) uses.push_back("`" + std::string(dep) + "`");
                out += "; uses " + common::join(uses, ", ");
            }
        }
        out += "\n";
    }
    out +=
        "\nEnd your answer with one fenced JSON block that maps each component to the module (its path as listed "
        "above) whose page should document it, or to null when no module fits:\n\n```json\n{\"placements\": {\"" +
        (ids.empty() ? std::string("file.py::name") : ids.front()) + "\": \"" +
        (module_tree::unit_paths(*context.tree).empty() ? std::string("module")
                                                        : path_text(module_tree::unit_paths(*context.tree).front())) +
        "\"}}\n```\n";
    return common::sanitize_utf8(out);
}

std::vector<branchmend::RoutingDecision> parse_routing_reply(const std::string& reply,
                                                             const std::vector<std::string>& ids,
                                                             const module_tree::ModuleTree& tree) {
    std::vector<branchmend::RoutingDecision> out;
    const auto value = last_json(reply);
    if (!value || !value->is_object() || !value->contains("placements") || !(*value)["placements"].is_object())
        return out;
    const auto& placements = (*value)["placements"];
    for (const auto& id : ids) {
        const auto it = placements.find(id);
        if (it == placements.end() || !it->is_string()) continue;
        const module_tree::LeafPath path = common::split(it->get<std::string>(), "/");
        const auto* node = module_tree::node_at(tree, path);
        if (path.empty() || !node || !module_tree::is_leaf(*node)) continue;
        out.emplace_back(id, branchmend::RULE_AGENT, path, false, "routing agent");
    }
    return out;
}

branchmend::OrphanRouter make_router(Complete complete) {
    return [complete = std::move(complete)](const std::vector<std::string>& ids,
                                            const branchmend::RoutingContext& context) {
        std::optional<std::string> reply;
        try {
            reply = common::interrupt::stop_wins([&] { return complete(format_routing_prompt(ids, context)); });
        } catch (const std::exception& e) {
            logger->error("Routing agent failed: {}", e.what());
            return std::vector<branchmend::RoutingDecision>{};
        }
        if (!reply) return std::vector<branchmend::RoutingDecision>{};
        return parse_routing_reply(*reply, ids, *context.tree);
    };
}

}  // namespace lorewick::updater::routing_agent
