#include "lorewick/src/be/updater/prompt_floor.hpp"

#include <algorithm>
#include <memory>

#include "common/text.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/be/prompt_budget.hpp"
#include "lorewick/src/be/prompt_template.hpp"
#include "lorewick/src/be/updater/prompts.hpp"
#include "lorewick/src/be/updater/recluster.hpp"
#include "lorewick/src/be/updater/routing_agent.hpp"
#include "lorewick/src/be/updater/write_roles.hpp"

namespace lorewick::updater::prompt_floor {

std::size_t tokens_for(std::size_t bytes) {
    return (bytes + prompt_budget::BYTES_PER_TOKEN - 1) / prompt_budget::BYTES_PER_TOKEN;
}

namespace {

// Far beyond any budget a model takes: a prompt that fits none is named by
// this figure rather than searched for forever.
constexpr std::size_t NONE_FITS = std::size_t{1} << 40;

}  // namespace

std::size_t smallest_from(std::size_t from, const Fits& fits) {
    std::size_t high = std::max<std::size_t>(from, 1);
    if (fits(high)) return high;
    std::size_t low = high;
    while (!fits(high *= 2)) {
        low = high;
        if (high >= NONE_FITS) return high;
    }
    // The smallest that fits, between the last that did not and `high`.
    while (low + 1 < high) {
        const std::size_t mid = low + (high - low) / 2;
        (fits(mid) ? high : low) = mid;
    }
    return high;
}

void Floor::raise_to(std::size_t needed, const std::string& which) {
    if (needed <= tokens) return;
    tokens = needed;
    prompt = which;
}

void Floor::raise_to(const Floor& other) {
    raise_to(other.tokens, other.prompt);
    checks.insert(checks.end(), other.checks.begin(), other.checks.end());
}

void Floor::add(const std::string& which, Fits fits) {
    raise_to(smallest_from(1, fits), which);
    checks.push_back({which, std::move(fits)});
}

void Floor::settle() {
    // A prompt that fits a smaller budget may not fit a larger one (its
    // batches grow with the budget): each goes on from the figure the
    // others named until one figure fits them all.
    for (bool moved = true; moved && tokens < NONE_FITS;) {
        moved = false;
        for (const auto& c : checks)
            if (!c.fits(tokens)) {
                raise_to(smallest_from(tokens + 1, c.fits), c.prompt);
                moved = true;
            }
    }
}

namespace {

std::string named(const module_tree::LeafPath& path) {
    return path.empty() ? std::string("the overview") : "`" + module_tree::path_key(path) + "`";
}

std::string tokens_text(std::size_t tokens) { return common::counted(static_cast<int64_t>(tokens), "token", "tokens"); }

// A split's answer names the new leaves and their paths, so nothing bounds
// what it adds to the tree but the room a prompt gives its tree: under a
// tight budget, this much. A prompt that shows the tree after a split is
// measured with its tree at that room.
constexpr std::size_t GROWN_TREE_BYTES = prompt_template::PROMPT_MIN_TREE_BYTES;

// Where a prompt shows the module tree.
enum class TreeShown {
    as_planned,  // the tree as the plan holds it
    grown,       // a tree a split may have grown: GROWN_TREE_BYTES
};

// A module's page written anew: the leaf's system prompt (the shorter one)
// and the request cut as far as it goes, its tree shown as `shown` says.
std::size_t module_prompt_bytes(const std::string& custom, const std::string& layout,
                                const module_tree::ModuleTree& tree, const module_tree::LeafPath& path,
                                const graph::ComponentGraph& graph, TreeShown shown) {
    namespace pt = prompt_template;
    const std::string& name = path.back();
    const module_tree::ModuleTree* node = module_tree::node_at(tree, path);
    const std::vector<std::string> ids = node ? module_tree::components_of(*node) : std::vector<std::string>{};
    const std::string system =
        pt::format_leaf_system_prompt(name, custom, path, layout) + "\n\n" + pt::format_page_tools_note(false);
    if (shown == TreeShown::as_planned)
        return system.size() + pt::format_user_prompt(name, ids, graph, tree, path, layout, system.size(), 0).size();
    const common::ordered_json no_tree;
    return system.size() + pt::format_user_prompt(name, ids, graph, no_tree, path, layout, system.size(), 0).size() -
           pt::TREE_PLACEHOLDER.size() + GROWN_TREE_BYTES;
}

// What every module's prompt needs once a split may have grown its tree:
// the modules run after the plan's splits.
Floor module_prompts_after_split(const config::Config& config, const module_tree::ModuleTree& tree,
                                 const graph::ComponentGraph& graph) {
    Floor floor;
    const std::string custom = config.get_prompt_addition();
    const std::string layout = pageplan::config_layout(config);
    for (const auto& path : module_tree::unit_paths(tree))
        if (!path.empty())
            floor.raise_to(tokens_for(module_prompt_bytes(custom, layout, tree, path, graph, TreeShown::grown)),
                           "the module prompt of " + named(path));
    return floor;
}

}  // namespace

Floor frames(const config::Config& config, const module_tree::ModuleTree& tree, const graph::ComponentGraph& graph) {
    Floor floor;
    const std::string custom = config.get_prompt_addition();
    const std::string layout = pageplan::config_layout(config);
    const std::vector<std::string> no_ids;
    const std::optional<std::string> no_page;
    const pageplan::PageMap no_paths;
    const edgeshift::EdgeShift no_change;
    for (const auto& path : module_tree::unit_paths(tree)) {
        if (path.empty()) continue;
        floor.raise_to(tokens_for(module_prompt_bytes(custom, layout, tree, path, graph, TreeShown::as_planned)),
                       "the module prompt of " + named(path));
        // Its page edited, with nothing changed but the page itself.
        const std::string stem = module_tree::page_stem(path);
        const std::string update_system = prompts::format_update_system_prompt(stem, custom);
        const deltabrief::LeafReport empty(path);
        const prompts::WriteRoles roles{{stem, {write_roles::ROLE_LEAF}}};
        const std::size_t update_bytes =
            update_system.size() +
            prompts::format_update_user_prompt(prompts::LeafPrompt{stem, leaf_mode::Mode::edit, roles, empty,
                                                                   no_change, no_ids, graph, no_page,
                                                                   no_paths, update_system.size(), 0})
                .size();
        floor.raise_to(tokens_for(update_bytes), "the update prompt of " + named(path));
    }
    return floor;
}

Floor leaf_prompts(const update_plan::UpdatePlan& plan, const pagescribe::PageScribeRunner& runner) {
    Floor floor;
    for (const auto& path : plan.order) {
        const deltabrief::LeafReport* report = plan.reports.find(path);
        if (!report || path.empty()) continue;
        std::vector<std::string> ids;
        if (const auto* node = module_tree::node_at(runner.tree, path)) ids = module_tree::components_of(*node);
        const std::string stem = report->page();
        const pagescribe::WriteRoles* planned = plan.write_roles.find(path);
        const pagescribe::WriteRoles roles = planned ? write_roles::existing(*planned, runner.docs_dir, stem)
                                                     : pagescribe::WriteRoles{{stem, {write_roles::ROLE_LEAF}}};
        floor.raise_to(runner.smallest_budget_tokens(*report, roles, ids), "the update prompt of " + named(path));
    }
    return floor;
}

branchmend::OrphanRouter PlanningCalls::router_for(const branchmend::OrphanRouter& real) {
    if (!real) return {};
    return [this](const std::vector<std::string>& ids, const branchmend::RoutingContext& context) {
        asked_ = true;
        // The repair's call comes before grown leaves are split: where the
        // answer puts each id, a split's prompt shows it.
        if (!context.purpose) placed_before_split_.insert(placed_before_split_.end(), ids.begin(), ids.end());
        // The tree as the call sees it: the repair goes on changing its own.
        const auto tree = std::make_shared<const module_tree::ModuleTree>(*context.tree);
        const graph::ComponentGraph* graph = context.graph;
        routing_.add("the routing prompt", [tree, graph, ids](std::size_t tokens) {
            const branchmend::RoutingContext at{tree.get(), nullptr, graph, std::nullopt};
            return routing_agent::routing_prompts_fit(ids, at, tokens);
        });
        return std::vector<branchmend::RoutingDecision>{};
    };
}

Complete PlanningCalls::model_for(const Complete& real) {
    if (!real) return {};
    return [this](const std::string&) -> std::optional<std::string> {
        asked_ = true;
        return std::nullopt;
    };
}

Floor PlanningCalls::needs(const update_plan::UpdatePlan& plan, const config::Config& config,
                           const graph::ComponentGraph& graph) const {
    Floor floor = routing_;
    // A leaf the model was asked to split answered nothing: the plan's tree
    // holds it as the prompt showed it, less what the routing agent will
    // place before the split. Each such component adds a line to the
    // leaf's listing (with its file's heading) or to the tree, as deep as
    // the tree goes: room for the larger of the two is kept.
    std::size_t depth = 0;
    for (const auto& path : module_tree::unit_paths(plan.repair.tree)) depth = std::max(depth, path.size());
    std::size_t routed = 0;
    for (const auto& id : placed_before_split_) {
        const graph::Node* node = graph.find(id);
        const std::size_t file = node && node->relative_path ? node->relative_path->str().size() : 0;
        routed += id.size() + std::max(file + 4, 4 * depth + 2) + 4;
    }
    std::shared_ptr<const module_tree::ModuleTree> tree;
    for (const auto& outcome : plan.reclustering) {
        if (outcome.status != recluster::Status::unparsable) continue;
        const std::string which = "the re-clustering prompt of " + named(outcome.leaf);
        if (tree) {
            // The tree an earlier split's answer may have grown.
            floor.raise_to(
                tokens_for(recluster::bytes_beside_tree(*tree, outcome.leaf, graph) + routed + GROWN_TREE_BYTES),
                which);
            continue;
        }
        tree = std::make_shared<const module_tree::ModuleTree>(plan.repair.tree);
        const graph::ComponentGraph* g = &graph;
        floor.add(which, [tree, g, routed, leaf = outcome.leaf](std::size_t tokens) {
            return recluster::format_recluster_prompt(*tree, leaf, *g, tokens).size() + routed <=
                   tokens * prompt_budget::BYTES_PER_TOKEN;
        });
    }
    if (tree) floor.raise_to(module_prompts_after_split(config, *tree, graph));
    return floor;
}

void check(Floor floor, std::size_t budget_tokens) {
    floor.settle();
    if (budget_tokens >= floor.tokens) return;
    throw BudgetTooSmall("a prompt budget of " + tokens_text(budget_tokens) + " is below what " + floor.prompt +
                         " needs whatever is cut: the smallest budget that fits is " + tokens_text(floor.tokens));
}

}  // namespace lorewick::updater::prompt_floor
