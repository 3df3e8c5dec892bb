#pragma once
// The smallest prompt budget an update can keep to. Every prompt has text
// that no cut makes smaller (its instructions, the reply format, the write
// set, a line per changed component); a budget below it would only be
// exceeded, run after run, so the update refuses it before any model call
// and names the budget that fits.

#include <cstddef>
#include <string>

#include "common/errors.hpp"
#include "lorewick/src/be/updater/pagescribe.hpp"
#include "lorewick/src/be/updater/update_plan.hpp"
#include "lorewick/src/config.hpp"
#include "lorewick/src/module_tree.hpp"

namespace lorewick::updater::prompt_floor {

// The smallest budget, in tokens, that a prompt of `bytes` bytes fits.
std::size_t tokens_for(std::size_t bytes);

// The budget the prompts need at the least, and the prompt that needs it.
struct Floor {
    std::size_t tokens = 0;
    std::string prompt;  // "the update prompt of `core/alpha`"

    void raise_to(std::size_t needed, const std::string& which);
};

// What the fixed text of the prompts that any leaf's run may build needs
// (its page edited, or written anew by the module agent: its components
// named, the tree as far as its floor), for every module of `tree`: known
// before the plan and its model calls.
Floor frames(const config::Config& config, const module_tree::ModuleTree& tree, const graph::ComponentGraph& graph);

// What each active leaf's edit prompts need with its own changes and pages,
// as `runner` builds them (a large change split over runs).
Floor leaf_prompts(const update_plan::UpdatePlan& plan, const pagescribe::PageScribeRunner& runner);

// The budget is below what a prompt needs, whatever is cut.
struct BudgetTooSmall : common::ValueError {
    using common::ValueError::ValueError;
};

// BudgetTooSmall when `budget_tokens` is below `floor`.
void check(const Floor& floor, std::size_t budget_tokens);

}  // namespace lorewick::updater::prompt_floor
