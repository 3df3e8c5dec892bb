#pragma once
// Provisional prompt formatters of the module agent (replaced by the
// product's prompt templates).

#include <string>
#include <vector>

#include "common/json.hpp"
#include "lorewick/src/graph.hpp"

namespace lorewick::prompt_template {

std::string format_system_prompt(const std::string& module_name, const std::string& custom_instructions,
                                 const std::vector<std::string>& module_path, const std::string& layout);
std::string format_leaf_system_prompt(const std::string& module_name, const std::string& custom_instructions,
                                      const std::vector<std::string>& module_path, const std::string& layout);
std::string format_user_prompt(const std::string& module_name, const std::vector<std::string>& core_component_ids,
                               const graph::ComponentGraph& components, const common::ordered_json& module_tree,
                               const std::vector<std::string>& module_path, const std::string& layout);

}  // namespace lorewick::prompt_template
