#pragma once
// Prompts of the update agent: the system prompt of one leaf's run and the
// user prompt describing the change, the write set and the reply format that
// verdicts::parse_verdicts reads.

#include <optional>
#include <string>
#include <vector>

#include "common/ordered_map.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/be/updater/deltabrief.hpp"
#include "lorewick/src/be/updater/edgeshift.hpp"
#include "lorewick/src/module_tree.hpp"
#include "lorewick/src/graph.hpp"

namespace lorewick::updater::prompts {

// Page stem -> its roles ("leaf", "ancestor", ...), in the run's order.
using WriteRoles = common::OrderedMap<std::string, std::vector<std::string>>;

inline const std::string MODE_RELATED_ONLY = "related_only";

std::string format_update_system_prompt(const std::string& leaf_name, const std::string& custom_instructions);

// `mode` is "edit", "create", "delete" or "related_only"; `leaf_page_text`
// is the leaf's current page when the leaf is in the write set;
// `page_paths` maps page stems to docs-relative paths.
std::string format_update_user_prompt(const std::string& leaf_name, const std::string& mode, const WriteRoles& roles,
                                      const deltabrief::LeafReport& report, const edgeshift::EdgeShift& diff,
                                      const std::vector<std::string>& component_ids, const graph::ComponentGraph& graph,
                                      const std::optional<std::string>& leaf_page_text,
                                      const pageplan::PageMap& page_paths);

}  // namespace lorewick::updater::prompts
