/*
 * Routes components to leaves of the module tree by asking a model. AgentRouter splits the ids
 * into batches with routing_batches and builds one prompt per batch with format_routing_prompt. It
 * passes each prompt to `complete` and turns each reply into decisions with parse_routing_reply.
 * The prompt lists the tree's leaves, the components to place and a closing request for one JSON
 * block. The module list is cut to the byte budget left after the fixed parts. routing_prompts_fit
 * checks the same batches and prompts without calling the model, and plan_router uses the same
 * type without a model.
 */
#include "lorewick/src/be/updater/routing_agent.hpp"

#include "common/interrupt.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/prompt_budget.hpp"

namespace lorewick::updater::routing_agent {

namespace {

const common::log::Logger logger{"lorewick.src.be.updater.routing_agent"};

// Leaf paths appear in prompts and are read back from replies joined by "/", so
// parse_routing_reply splits on the same separator.
std::string path_text(const module_tree::LeafPath& path) { return common::join(path, "/"); }

// The JSON value the reply ends with: its last fenced block, else the
// whole text.
std::optional<common::ordered_json> last_json(const std::string& reply) {
    // Each candidate body starts after the newline that ends the opening fence, so a language tag
    // such as "json" is skipped; an opening fence with no newline after it, or with no closing
    // fence, ends the scan.
    std::vector<std::string> candidates;
    for (std::size_t at = reply.find("```"); at != std::string::npos;) {
        const std::size_t body = reply.find('\n', at);
        if (body == std::string::npos) break;
        const std::size_t end = reply.find("```", body);
        if (end == std::string::npos) break;
        candidates.push_back(reply.substr(body + 1, end - body - 1));
        // The next search starts past the closing fence, so a closing fence is never read as the
        // opening of another block.
        at = reply.find("```", end + 3);
    }
    // Putting the whole reply first means the reverse loop tries the fenced blocks from last to
    // first and the whole text only when none of them parses.
    candidates.insert(candidates.begin(), reply);
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
        try {
            // The first candidate that parses wins; parse errors are swallowed so the next
            // candidate gets its turn.
            return common::loads(*it);
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

}  // namespace

namespace {

const char* ROUTING_INTRO =
    "You place new components of a repository into the modules of its documentation. Each module below is a "
    "leaf of the documentation's module tree; its page documents the components it lists.\n\n## Modules\n\n";

// "- `id` (function, a.py); uses `x`, `y`"
std::string component_line(const std::string& id, const graph::ComponentGraph* graph) {
    std::string out = "- `" + id + "`";
    // With no graph, or an id the graph does not know, the line is just the quoted id.
    if (const graph::Node* node = graph ? graph->find(id) : nullptr) {
        std::vector<std::string> facts;
        if (node->component_type) facts.push_back(node->component_type->str());
        if (node->relative_path) facts.push_back(node->relative_path->str());
        if (!facts.empty()) out += " (" + common::join(facts, ", ") + ")";
        if (node->depends_on && !node->depends_on->empty()) {
            std::vector<std::string> uses;
            for (const auto& dep : *node->depends_on) {
                // Only the first USES_SHOWN dependencies are quoted; with 11 dependencies, 8 are
                // shown followed by "and 3 more".
                if (uses.size() == USES_SHOWN) break;
                uses.push_back("`" + std::string(dep) + "`");
            }
            out += "; uses " + common::join(uses, ", ");
            if (node->depends_on->size() > USES_SHOWN)
                out += " and " + std::to_string(node->depends_on->size() - USES_SHOWN) + " more";
        }
    }
    return out + "\n";
}

// One line per leaf: its path and a few of its components.
std::vector<std::string> module_lines(const module_tree::ModuleTree& tree) {
    std::vector<std::string> out;
    for (const auto& path : module_tree::unit_paths(tree)) {
        std::string line = "- `" + path_text(path) + "`";
        const auto* node = module_tree::node_at(tree, path);
        // A leaf path with no node behind it is listed with no components.
        const std::vector<std::string> components = node ? module_tree::components_of(*node) : std::vector<std::string>{};
        for (std::size_t i = 0; i < components.size() && i < COMPONENTS_SHOWN; ++i)
            line += (i ? ", `" : ": `") + components[i] + "`";
        if (components.size() > COMPONENTS_SHOWN)
            line += " and " + std::to_string(components.size() - COMPONENTS_SHOWN) + " more";
        out.push_back(line + "\n");
    }
    return out;
}

std::string closing(const std::vector<std::string>& ids, const module_tree::ModuleTree& tree) {
    const auto units = module_tree::unit_paths(tree);
    // The example in the closing uses the first id and the first leaf path, so the requested
    // format matches real names; placeholders are used only when either list is empty.
    return "\nEnd your answer with one fenced JSON block that maps each component to the module (its path as listed "
           "above) whose page should document it, or to null when no module fits:\n\n```json\n{\"placements\": {\"" +
           (ids.empty() ? std::string("file.py::name") : ids.front()) + "\": \"" +
           (units.empty() ? std::string("module") : path_text(units.front())) + "\"}}\n```\n";
}

// `ids` in consecutive batches whose lines fill at most `room` bytes (at
// least one id a batch).
std::vector<std::vector<std::string>> batches(const std::vector<std::string>& ids, const graph::ComponentGraph* graph,
                                              std::size_t room) {
    std::vector<std::vector<std::string>> out;
    std::size_t used = 0;
    for (const auto& id : ids) {
        const std::size_t size = component_line(id, graph).size();
        // A new batch starts only when the current one already holds an id, so an id whose line
        // alone exceeds `room` still gets a batch of its own. With room 100 and line sizes 60, 50
        // and 30, the result is [60] and [50, 30].
        if (out.empty() || (!out.back().empty() && used + size > room)) {
            out.emplace_back();
            used = 0;
        }
        out.back().push_back(id);
        used += size;
    }
    return out;
}

// The prompt for `ids` with the modules' `lines` (module_lines of the
// context's tree).
std::string routing_prompt(const std::vector<std::string>& ids, const branchmend::RoutingContext& context,
                           const std::vector<std::string>& lines, std::size_t budget_tokens) {
    std::string components = "\n## Components to place\n\n";
    for (const auto& id : ids) components += component_line(id, context.graph);
    const std::string end = closing(ids, *context.tree);
    // The budget is counted in bytes, as prompt_budget::BYTES_PER_TOKEN bytes per token.
    const std::size_t budget = budget_tokens * prompt_budget::BYTES_PER_TOKEN;
    const std::size_t fixed = std::string(ROUTING_INTRO).size() + components.size() + end.size();
    // The modules take what the rest leaves, whole lines, the last one
    // saying how many were left out.
    std::string modules;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string more = "- ... and " + common::counted(lines.size() - i, "more module", "more modules") + "\n";
        const bool last = i + 1 == lines.size();
        if (fixed + modules.size() + lines[i].size() + (last ? 0 : more.size()) > budget) {
            modules += more;
            break;
        }
        modules += lines[i];
    }
    return common::sanitize_utf8(ROUTING_INTRO + modules + components + end);
}

}  // namespace

std::string format_routing_prompt(const std::vector<std::string>& ids, const branchmend::RoutingContext& context,
                                  std::size_t budget_tokens) {
    // The module lines are rebuilt on every call; routing_prompts_fit builds them once and reuses
    // them for every batch.
    return routing_prompt(ids, context, module_lines(*context.tree), budget_tokens);
}

std::vector<branchmend::RoutingDecision> parse_routing_reply(const std::string& reply,
                                                             const std::vector<std::string>& ids,
                                                             const module_tree::ModuleTree& tree) {
    std::vector<branchmend::RoutingDecision> out;
    const auto value = last_json(reply);
    // A reply with no parsable JSON, or with no "placements" object, yields no decisions, so every
    // id in the batch stays an orphan.
    if (!value || !value->is_object() || !value->contains("placements") || !(*value)["placements"].is_object())
        return out;
    const auto& placements = (*value)["placements"];
    // Walking `ids` rather than the placements ignores keys the model invented, and the decisions
    // follow the order of `ids`.
    for (const auto& id : ids) {
        const auto it = placements.find(id);
        // A missing id or a null placement gives no decision for that id.
        if (it == placements.end() || !it->is_string()) continue;
        const module_tree::LeafPath path = common::split(it->get<std::string>(), "/");
        const auto* node = module_tree::node_at(tree, path);
        // The path must name an existing leaf; a path to an inner node or to a node that does not
        // exist is dropped.
        if (path.empty() || !node || !module_tree::is_leaf(*node)) continue;
        out.emplace_back(id, branchmend::RULE_AGENT, path, false, "routing agent");
    }
    return out;
}

std::vector<std::vector<std::string>> routing_batches(const std::vector<std::string>& ids,
                                                     const branchmend::RoutingContext& context,
                                                     std::size_t budget_tokens) {
    // Component lines may fill half the byte budget, leaving the other half for the intro, the
    // module list and the closing.
    return batches(ids, context.graph, budget_tokens * prompt_budget::BYTES_PER_TOKEN / 2);
}

bool routing_prompts_fit(const std::vector<std::string>& ids, const branchmend::RoutingContext& context,
                         std::size_t budget_tokens) {
    const std::vector<std::string> lines = module_lines(*context.tree);
    for (const auto& batch : routing_batches(ids, context, budget_tokens))
        if (routing_prompt(batch, context, lines, budget_tokens).size() > budget_tokens * prompt_budget::BYTES_PER_TOKEN)
            return false;
    return true;
}

namespace {

// The routing agent's callable, a type of its own so that it can be told
// from any other routing callable (may_ask_for_new_leaves). Without a
// model to ask it is a plan's (plan_router).
struct AgentRouter {
    // Empty in the callable plan_router returns; that case never makes a model call.
    Complete complete;
    // Read only when `complete` is set; it sizes both the batches and each prompt.
    std::size_t budget_tokens;

    std::vector<branchmend::RoutingDecision> operator()(const std::vector<std::string>& ids,
                                                        const branchmend::RoutingContext& context) const {
        std::vector<branchmend::RoutingDecision> out;
        if (!complete) {
            // Each id is answered with no leaf path and a reason saying that the model call is
            // deferred to the real update.
            for (const auto& id : ids)
                out.emplace_back(id, branchmend::RULE_AGENT, std::nullopt, false,
                                 "asked of the routing agent when the update runs (a plan makes no model call)");
            return out;
        }
        for (const auto& batch : routing_batches(ids, context, budget_tokens)) {
            std::optional<std::string> reply;
            try {
                // A batch whose call gives back an empty optional is skipped like a failed one.
                reply = common::interrupt::stop_wins(
                    [&] { return complete(format_routing_prompt(batch, context, budget_tokens)); });
            } catch (const std::exception& e) {
                logger->error("Routing agent failed: {}", e.what());
                // A failed call is logged and its batch gets no decisions; the remaining batches
                // are still asked.
                continue;
            }
            if (!reply) continue;
            for (auto& d : parse_routing_reply(*reply, batch, *context.tree)) out.push_back(std::move(d));
        }
        return out;
    }
};

}  // namespace

branchmend::OrphanRouter make_router(Complete complete, std::size_t budget_tokens) {
    return AgentRouter{std::move(complete), budget_tokens};
}

// The zero budget is never read, because the callable returns before batching when it has no
// `complete`.
branchmend::OrphanRouter plan_router() { return AgentRouter{{}, 0}; }

bool may_ask_for_new_leaves(const branchmend::OrphanRouter& router) {
    // Both make_router and plan_router wrap an AgentRouter, so both make this false. An empty
    // router also gives false; any other wrapped callable gives true.
    return router && router.target<AgentRouter>() == nullptr;
}

}  // namespace lorewick::updater::routing_agent
