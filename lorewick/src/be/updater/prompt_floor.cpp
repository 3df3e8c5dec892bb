#include "lorewick/src/be/updater/prompt_floor.hpp"

#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/be/prompt_budget.hpp"
#include "lorewick/src/be/prompt_template.hpp"
#include "lorewick/src/be/updater/prompts.hpp"
#include "lorewick/src/be/updater/write_roles.hpp"

namespace lorewick::updater::prompt_floor {

std::size_t tokens_for(std::size_t bytes) {
    return (bytes + prompt_budget::BYTES_PER_TOKEN - 1) / prompt_budget::BYTES_PER_TOKEN;
}

void Floor::raise_to(std::size_t needed, const std::string& which) {
    if (needed <= tokens) return;
    tokens = needed;
    prompt = which;
}

namespace {

std::string named(const module_tree::LeafPath& path) {
    return path.empty() ? std::string("the overview") : "`" + module_tree::path_key(path) + "`";
}

}  // namespace

Floor frames(const config::Config& config, const module_tree::ModuleTree& tree, const graph::ComponentGraph& graph) {
    namespace pt = prompt_template;
    Floor floor;
    const std::string custom = config.get_prompt_addition();
    const std::string layout = pageplan::config_layout(config);
    const std::vector<std::string> no_ids;
    const std::optional<std::string> no_page;
    const pageplan::PageMap no_paths;
    const edgeshift::EdgeShift no_change;
    for (const auto& path : module_tree::unit_paths(tree)) {
        if (path.empty()) continue;
        const std::string name = path.back();
        // A module's page written anew: the leaf's system prompt (the
        // shorter one) and the request cut as far as it goes.
        const module_tree::ModuleTree* node = module_tree::node_at(tree, path);
        const std::vector<std::string> ids = node ? module_tree::components_of(*node) : no_ids;
        const std::string module_system =
            pt::format_leaf_system_prompt(name, custom, path, layout) + "\n\n" + pt::format_page_tools_note(false);
        const std::size_t module_bytes =
            module_system.size() +
            pt::format_user_prompt(name, ids, graph, tree, path, layout, module_system.size(), 0).size();
        floor.raise_to(tokens_for(module_bytes), "the module prompt of " + named(path));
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

void check(const Floor& floor, std::size_t budget_tokens) {
    if (budget_tokens >= floor.tokens) return;
    throw BudgetTooSmall("a prompt budget of " + std::to_string(budget_tokens) + " tokens is below what " +
                         floor.prompt + " needs whatever is cut: the smallest budget that fits is " +
                         std::to_string(floor.tokens) + " tokens");
}

}  // namespace lorewick::updater::prompt_floor
