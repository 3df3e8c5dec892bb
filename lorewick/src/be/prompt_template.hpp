#pragma once
// The prompts of documentation generation: grouping components into modules,
// the system prompts of a parent (delegating) and of a leaf module run, the
// user prompt carrying the module tree and the code, and the overviews of a
// parent module and of the whole repository.
//
// A template names its fields in braces ("{module_name}"); "{{" and "}}"
// stand for a brace. fill_template fills every field in one pass, so a value
// that itself holds "{module_name}" is inserted as it is and never read again.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "lorewick/src/be/prompt_budget.hpp"
#include "lorewick/src/config.hpp"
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

// What one module prompt may carry by default, in tokens estimated at four
// bytes a token: the system prompt and the user prompt together (the
// configuration's prompt_budget_tokens sets it). The component code gets
// what the rest leaves after a floor for the tree (cut with markers, see
// prompt_budget); the module tree (and the pages a parent or the overview
// is shown) get what remains, at least PROMPT_MIN_TREE_BYTES.
inline constexpr std::size_t BYTES_PER_TOKEN = prompt_budget::BYTES_PER_TOKEN;
inline constexpr std::size_t PROMPT_BUDGET_TOKENS = config::DEFAULT_PROMPT_BUDGET_TOKENS;
inline constexpr std::size_t PROMPT_BUDGET_BYTES = PROMPT_BUDGET_TOKENS * BYTES_PER_TOKEN;

// The core components' code as the user prompt shows it: per component its
// file, id and source in a fence. Ids the graph lacks are left out.
std::string format_core_component_codes(const std::vector<std::string>& core_component_ids,
                                        const graph::ComponentGraph& components);

// USER_PROMPT filled for one module (the tree as JSON, "<MODULE_TREE
// placeholder>" when it is empty or null), then two line feeds and the links
// note. With the system prompt's `system_prompt_bytes` it stays within
// `budget_tokens`: the code is cut as prompt_budget::component_codes cuts
// it, keeping room for the tree, and the tree is bounded as tree_view
// bounds it with what the rest leaves.
std::string format_user_prompt(const std::string& module_name, const std::vector<std::string>& core_component_ids,
                               const graph::ComponentGraph& components, const common::ordered_json& module_tree,
                               const ModulePath& module_path, const std::string& layout,
                               std::size_t system_prompt_bytes = 0,
                               std::size_t budget_tokens = PROMPT_BUDGET_TOKENS);

// ---- generation prompts: tools, bounded trees, parents and the overview --------------

// The paragraph a generation run's system prompt ends with: the tool
// server's page tools by name and what each is for, so that an agent
// program keeping them behind its own tool search still has the model call
// them directly. `can_delegate` adds the sub-module tools.
std::string format_page_tools_note(bool can_delegate);

inline constexpr std::size_t SYSTEM_PROMPT_RESERVE_BYTES = 6000;
inline constexpr std::size_t PROMPT_MIN_TREE_BYTES = 8000;
// Of a trimmed tree, what the modules above the module's parent (its
// ancestors' siblings and the top level) may take, so that a prompt does
// not grow with the width of the top of the tree.
inline constexpr std::size_t FAR_CONTEXT_BYTES = 4000;

// The line a trimmed tree is introduced with.
extern const std::string TREE_TRIMMED_NOTE;
// What a prompt shows in place of a module tree when there is none.
extern const std::string TREE_PLACEHOLDER;

// The module tree as the prompt of the module at `module_path` shows it
// (empty path: the repository overview). Whole when its JSON text fits
// `budget_bytes`; otherwise the top-level modules, the module's ancestors
// with their sub-modules (the module's siblings) and the module's own
// subtree, every other module shown with "[... N modules not shown]" in
// place of its sub-modules, as far as the budget goes (nearest the module
// first; the modules above its parent's level within FAR_CONTEXT_BYTES).
// `trimmed` says which.
struct TreeView {
    common::ordered_json tree;
    bool trimmed = false;
    std::size_t dropped = 0;  // modules left out whole, farthest from the module first
};
TreeView tree_view(const common::ordered_json& module_tree, const ModulePath& module_path, std::size_t budget_bytes);

// The module tree as a prompt writes it for the module at `module_path`,
// within `budget_bytes`: whole, or its tree_view introduced by
// TREE_TRIMMED_NOTE (and how many modules farther away are left out), cut
// with a marker should it still be longer; TREE_PLACEHOLDER for no tree.
std::string format_bounded_tree(const common::ordered_json& module_tree, const ModulePath& module_path,
                                std::size_t budget_bytes);

// The pages of a module's children (or, for the overview, of the top-level
// modules), by module name in tree order.
using ChildPages = std::vector<std::pair<std::string, std::string>>;

// The structure text of the overview prompts: the tree view of the module
// at `module_path` as JSON with each child's page embedded as its "docs".
// A page longer than its share of `budget_bytes` is cut with a visible
// marker; a text still over the budget is cut at it, marked too.
std::string format_structure(const common::ordered_json& module_tree, const ModulePath& module_path,
                             const ChildPages& pages, std::size_t budget_bytes);

// The user prompt of a parent module's run: MODULE_OVERVIEW_PROMPT's
// request with the structure (children's pages embedded), the module's own
// core components' code, and the links note; the answer is the page,
// written with the page tools. Within `budget_tokens` as the leaf's prompt
// is, the code taking at most half of what the rest leaves.
std::string format_parent_user_prompt(const std::string& module_name,
                                      const std::vector<std::string>& core_component_ids,
                                      const graph::ComponentGraph& components, const common::ordered_json& module_tree,
                                      const ModulePath& module_path, const ChildPages& pages,
                                      const std::string& layout, std::size_t system_prompt_bytes = 0,
                                      std::size_t budget_tokens = PROMPT_BUDGET_TOKENS);

// The user prompt of the repository overview's run: REPO_OVERVIEW_PROMPT's
// request with the whole tree (bounded as above) and the top-level pages.
std::string format_overview_user_prompt(const std::string& repo_name, const common::ordered_json& module_tree,
                                        const ChildPages& pages, const std::string& layout,
                                        std::size_t system_prompt_bytes = 0,
                                        std::size_t budget_tokens = PROMPT_BUDGET_TOKENS);

// CLUSTER_PROMPT for the components given (usually text; any other value in
// its text form). With a module name and a non-empty tree, the prompt asks to
// split that module of the tree; otherwise to group the whole repository.
std::string format_cluster_prompt(const common::ordered_json& potential_core_components,
                                  const common::ordered_json& module_tree, const common::ordered_json& module_name);
// The same with the tree as text already (as format_bounded_tree writes
// it); none, like an empty tree, asks to group the whole repository.
std::string format_split_prompt(const common::ordered_json& potential_core_components,
                                const std::optional<std::string>& module_tree_text,
                                const common::ordered_json& module_name);

}  // namespace lorewick::prompt_template
