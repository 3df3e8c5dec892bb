#pragma once
// Prompts of the update agent: the system prompt of one leaf's run and the
// user prompt describing the change, the write set and the reply format that
// verdicts::parse_verdicts reads.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/ordered_map.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/be/updater/deltabrief.hpp"
#include "lorewick/src/be/updater/edgeshift.hpp"
#include "lorewick/src/be/updater/leaf_mode.hpp"
#include "lorewick/src/module_tree.hpp"
#include "lorewick/src/config.hpp"
#include "lorewick/src/graph.hpp"

namespace lorewick::updater::prompts {

// Page stem -> its roles ("leaf", "ancestor", ...), in the run's order.
using WriteRoles = common::OrderedMap<std::string, std::vector<std::string>>;

std::string format_update_system_prompt(const std::string& leaf_name, const std::string& custom_instructions);

// `mode` is edit, create, remove or related_only; `leaf_page_text`
// is the leaf's current page when the leaf is in the write set;
// `page_paths` maps page stems to docs-relative paths. With the system
// prompt's `system_prompt_bytes` the prompt stays within `budget_tokens`
// (four bytes a token): above it the body diffs and the page share what
// the rest leaves, each cut one followed by a line naming what is missing
// and the tool that reads it; every component, record and page is still
// named.
std::string format_update_user_prompt(const std::string& leaf_name, leaf_mode::Mode mode, const WriteRoles& roles,
                                      const deltabrief::LeafReport& report, const edgeshift::EdgeShift& diff,
                                      const std::vector<std::string>& component_ids, const graph::ComponentGraph& graph,
                                      const std::optional<std::string>& leaf_page_text,
                                      const pageplan::PageMap& page_paths, std::size_t system_prompt_bytes = 0,
                                      std::size_t budget_tokens = config::DEFAULT_PROMPT_BUDGET_TOKENS);

}  // namespace lorewick::updater::prompts
