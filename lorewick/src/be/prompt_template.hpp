#pragma once
// The prompts of documentation generation: grouping components into modules,
// the system prompts of a parent (delegating) and of a leaf module run, the
// user prompt carrying the module tree and the code, and the overviews of a
// parent module and of the whole repository.
//
// A template names its fields in braces ("{module_name}"); "{{" and "}}"
// stand for a brace. fill_template fills every field in one pass, so a value
// that itself holds "{module_name}" is inserted as it is and never read again.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_fwd.hpp"
#include "lorewick/src/graph.hpp"

namespace lorewick::prompt_template {

using ModulePath = std::vector<std::string>;
using TemplateFields = std::map<std::string, std::string, std::less<>>;

// Fields: module_name, module_tree, formatted_core_component_codes.
extern const std::string USER_PROMPT;
// Fields: module_name, repo_structure.
extern const std::string MODULE_OVERVIEW_PROMPT;
// Fields: repo_name, repo_structure.
extern const std::string REPO_OVERVIEW_PROMPT;
// Fields: potential_core_components, module_context.
extern const std::string CLUSTER_PROMPT;

// Fills the fields of `tmpl` from `fields`. A field the map lacks raises
// KeyError naming it; a lone "{" or "}" raises ValueError.
std::string fill_template(std::string_view tmpl, const TemplateFields& fields);

// Where the module's page goes (its path in the docs folder under `layout`)
// and how its links to other pages are written. An empty module path is the
// repository overview, whose page is the overview file.
std::string format_links_note(const std::string& module_name, const ModulePath& module_path,
                              const std::string& layout);

// The system prompt of a parent module's run, which may hand sub-modules to
// sub-agents.
std::string format_system_prompt(const std::string& module_name,
                                 const std::optional<std::string>& custom_instructions,
                                 const ModulePath& module_path, const std::string& layout);
// The system prompt of a leaf module's run, which writes its page alone.
std::string format_leaf_system_prompt(const std::string& module_name,
                                      const std::optional<std::string>& custom_instructions,
                                      const ModulePath& module_path, const std::string& layout);

// The core components' code as the user prompt shows it: per component its
// file, id and source in a fence. Ids the graph lacks are left out.
std::string format_core_component_codes(const std::vector<std::string>& core_component_ids,
                                        const graph::ComponentGraph& components);

// USER_PROMPT filled for one module (the tree as JSON, "<MODULE_TREE
// placeholder>" when it is empty or null), then two line feeds and the links
// note.
std::string format_user_prompt(const std::string& module_name, const std::vector<std::string>& core_component_ids,
                               const graph::ComponentGraph& components, const common::ordered_json& module_tree,
                               const ModulePath& module_path, const std::string& layout);

// CLUSTER_PROMPT for the components given (usually text; any other value in
// its text form). With a module name and a non-empty tree, the prompt asks to
// split that module of the tree; otherwise to group the whole repository.
std::string format_cluster_prompt(const common::ordered_json& potential_core_components,
                                  const common::ordered_json& module_tree, const common::ordered_json& module_name);

}  // namespace lorewick::prompt_template
