#pragma once
// The routing agent of an update: what the placement rules cannot place (a
// new component in a new folder, with no owned neighbour) is routed by one
// model call. The prompt lists the leaves of the tree, each with a few of
// its components, and the components to place; the answer maps each
// component to a leaf path. A component the answer leaves out, or sends to
// no leaf of the tree, stays an orphan, and so does every component when the
// call fails or its answer does not parse.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lorewick/src/be/updater/branchmend.hpp"
#include "lorewick/src/be/updater/model_call.hpp"
#include "lorewick/src/config.hpp"

namespace lorewick::updater::routing_agent {

using updater::Complete;

// How many components of a leaf the prompt shows.
inline constexpr std::size_t COMPONENTS_SHOWN = 5;

// How many dependencies of a component to place the prompt shows.
inline constexpr std::size_t USES_SHOWN = 8;

// The prompt for placing `ids`, within `budget_tokens` (four bytes a token)
// where the components to place leave room: the list of modules is cut to
// what they leave, saying how many modules it leaves out.
std::string format_routing_prompt(const std::vector<std::string>& ids, const branchmend::RoutingContext& context,
                                  std::size_t budget_tokens = config::DEFAULT_PROMPT_BUDGET_TOKENS);

// The decisions an answer gives: the last fenced JSON block of `reply` (or
// the whole reply) holds {"placements": {id: "leaf/path" or null}}. Only ids
// of `ids` sent to a leaf of `tree` get a decision.
std::vector<branchmend::RoutingDecision> parse_routing_reply(const std::string& reply,
                                                             const std::vector<std::string>& ids,
                                                             const module_tree::ModuleTree& tree);

// `ids` in the batches the routing callable asks about, one prompt each:
// consecutive ids whose lines fill at most half of the budget (at least one
// id a batch).
std::vector<std::vector<std::string>> routing_batches(const std::vector<std::string>& ids,
                                                     const branchmend::RoutingContext& context,
                                                     std::size_t budget_tokens);

// Whether each prompt the routing callable sends about `ids` fits
// `budget_tokens`: below some budget, no cut of the modules' list makes room
// for the components to place and the reply format.
bool routing_prompts_fit(const std::vector<std::string>& ids, const branchmend::RoutingContext& context,
                         std::size_t budget_tokens);

// The routing callable of the tree repair, asking `complete`: one call per
// batch (routing_batches), so each prompt stays within the budget however
// many components wait.
branchmend::OrphanRouter make_router(Complete complete,
                                     std::size_t budget_tokens = config::DEFAULT_PROMPT_BUDGET_TOKENS);

// The routing agent's callable in a plan shown (`update --plan`): it asks
// no model, and each component it is asked about comes back placed nowhere,
// as one the update asks the routing agent about (its decision says so).
// Like make_router's, it asks for no new leaf.
branchmend::OrphanRouter plan_router();

// Whether `router` may ask the tree repair for leaves that do not exist yet.
// The routing agent's own callable (make_router) never does: its answers
// send each component to a leaf of the tree it was shown. Any other
// callable may.
bool may_ask_for_new_leaves(const branchmend::OrphanRouter& router);

}  // namespace lorewick::updater::routing_agent
