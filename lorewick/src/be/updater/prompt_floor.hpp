#pragma once
// The smallest prompt budget an update can keep to. Every prompt has text
// that no cut makes smaller (its instructions, the reply format, the write
// set, a line per changed component, every component a split leaf names);
// a budget below it would only be exceeded, run after run, so the update
// refuses it before any model call and names the budget that fits every
// prompt of the run: the plan's own calls (routing, re-clustering) and each
// page's.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "lorewick/src/be/updater/branchmend.hpp"
#include "lorewick/src/be/updater/model_call.hpp"
#include "lorewick/src/be/updater/options.hpp"
#include "lorewick/src/be/updater/pagescribe.hpp"
#include "lorewick/src/be/updater/update_plan.hpp"
#include "lorewick/src/config.hpp"
#include "lorewick/src/module_tree.hpp"

namespace lorewick::updater::prompt_floor {

// The smallest budget, in tokens, that a prompt of `bytes` bytes fits.
std::size_t tokens_for(std::size_t bytes);

// Whether a prompt built for a budget of so many tokens fits it.
using Fits = std::function<bool(std::size_t tokens)>;

// The smallest budget from `from` on at which `fits` holds.
std::size_t smallest_from(std::size_t from, const Fits& fits);

// The budget the prompts need at the least, and the prompt that needs it.
struct Floor {
    std::size_t tokens = 0;
    std::string prompt;  // "the update prompt of `core/alpha`"

    // Prompts whose room is shared by the budget itself (the routing
    // agent's batches, the tree beside a split leaf's names): each is built
    // again at the figure the others give, which rises until it fits them
    // all. `named`, when set, names the prompt that fails at a budget (the
    // one that holds least of what the routing agent places).
    struct Check {
        std::string prompt;
        Fits fits;
        std::function<std::string(std::size_t tokens)> named;
    };
    std::vector<Check> checks;
    // What the routing agent adds (its own prompts, and room in the others
    // for one component it places): a run without it needs none of these,
    // and a refusal names both figures.
    std::vector<Check> routing;

    void raise_to(std::size_t needed, const std::string& which);
    void raise_to(const Floor& other);
    void add(const std::string& which, Fits fits);
    void add_routing(Check check);
    // The smallest figure from `tokens` on at which every check fits (the
    // routing agent's too).
    void settle();
};

// What the fixed text of the prompts that any leaf's run may build needs
// (its page edited, or written anew by the module agent: its components
// named, the tree as far as its floor), for every module of `tree`.
Floor frames(const config::Config& config, const module_tree::ModuleTree& tree, const graph::ComponentGraph& graph);

// What each active leaf's edit prompts need with its own changes and pages,
// as `runner` builds them (a large change split over runs).
Floor leaf_prompts(const update_plan::UpdatePlan& plan, const pagescribe::PageScribeRunner& runner);

// The model calls a plan makes, learned without making them: the plan is
// made with stand-ins for the routing callable and the model that note
// what they are asked and answer nothing. Such a plan places no orphan and
// splits no leaf; when nothing was asked it is the plan itself.
class PlanningCalls {
public:
    PlanningCalls() = default;
    PlanningCalls(const PlanningCalls&) = delete;
    PlanningCalls& operator=(const PlanningCalls&) = delete;

    // The stand-in for `real` (none where there is none, so that the plan
    // asks where the real one would be asked).
    branchmend::OrphanRouter router_for(const branchmend::OrphanRouter& real);
    Complete model_for(const Complete& real);

    // Whether the plan asked either.
    bool asked() const { return asked_; }

    // What the routing prompts asked for and the re-clustering prompts of
    // the leaves `plan` (made with the stand-ins) asked to split need (a
    // plan shown, which asks no model, holds them for it), and
    // what the prompts after a split need with a tree its answer grew; and
    // the routing agent's share: room, in every prompt after it, for what
    // it places of whichever component a batch of this update starts with
    // (the longest line of them). A later run of the same update (one that
    // places what an earlier one left, or a resumed one) is not refused for
    // the share: where no leaf has room for its first component any more,
    // it places none and says so.
    Floor needs(const update_plan::UpdatePlan& plan, const config::Config& config, const graph::ComponentGraph& graph,
                const options::UpdateOptions& opts);

    // `real`, asked only about as many of the components to place (the
    // first ones) as every prompt after it has room for at `budget_tokens`,
    // wherever its answer puts them (see needs; all of them before needs
    // is known). A batch counts the components the placement rules put
    // beside what was placed before it (the folder's others above all):
    // those the rules place (place_beside), the rest `real` is asked about.
    // The others come back placed nowhere, and left_for_later names them.
    branchmend::OrphanRouter within_share(const branchmend::OrphanRouter& real, std::size_t budget_tokens);
    // What within_share's router left for a later run, in the order given.
    const std::vector<std::string>& left_for_later() const { return left_for_later_; }
    // What of its batch it asked `real` about, and what the rules placed
    // beside what an earlier batch placed, in the order given.
    const std::vector<std::string>& asked_within_share() const { return asked_within_share_; }
    const std::vector<std::string>& placed_beside() const { return placed_beside_; }

    // Whether the same update again, starting from the tree `plan` leaves,
    // has room at `budget_tokens` for the first of what within_share left
    // for it: none when it has (or nothing was left), else the budget that
    // has room for it.
    std::optional<std::size_t> no_room_after(const update_plan::UpdatePlan& plan, const config::Config& config,
                                             const graph::ComponentGraph& graph, std::size_t budget_tokens) const;

    class Share;

private:
    bool asked_ = false;
    bool new_leaves_ = false;  // whether the real routing callable may ask for new leaves
    bool splits_ = false;      // whether the plan asks the model to split grown leaves
    Floor routing_;
    std::vector<std::string> placed_before_split_;  // what the repair asked the routing agent to place
    options::UpdateOptions opts_;                   // the rules' options, for the batches
    std::shared_ptr<const Share> share_;
    std::vector<std::string> left_for_later_;
    std::vector<std::string> asked_within_share_;
    std::vector<std::string> placed_beside_;
};

// The budget is below what a prompt needs, whatever is cut.
struct BudgetTooSmall : common::ValueError {
    using common::ValueError::ValueError;
};

// BudgetTooSmall when `budget_tokens` is below `floor` (settled).
void check(Floor floor, std::size_t budget_tokens);

}  // namespace lorewick::updater::prompt_floor
