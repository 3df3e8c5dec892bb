#pragma once
// The MCP tool get_prompt: hands the product's prompt templates, one per
// stage of documentation generation, to a coding agent in an IDE, with the
// agent's variables filled in, so that it follows the product's method.
//
// Replies are JSON text: a success reply indented by two spaces with
// non-ASCII characters kept, an error reply on one line with them escaped.
// Input it cannot answer (not a map, no prompt_type, variables of the wrong
// kind) raises TypeError or KeyError to the server.

#include <string>
#include <utility>
#include <vector>

#include "common/json_fwd.hpp"
#include "lorewick/mcp/session.hpp"

namespace lorewick::mcp::tools::cuedesk {

struct PromptInfo {
    std::string description;
    std::string usage_hint;
};

std::string handle_get_prompt(const common::ordered_json& arguments, session::SessionStore& store);

namespace detail {

// The prompt types with their descriptions, in catalog order.
const std::vector<std::pair<std::string, PromptInfo>>& PROMPT_CATALOG();

// (module path, layout) from the variables: module_path as a list, or as
// text split at "/" (empty pieces dropped), the module name alone when
// empty; layout, DEFAULT_LAYOUT when empty. A module name that is not text
// raises TypeError.
std::pair<std::vector<std::string>, std::string> page_location(const common::ordered_json& variables,
                                                               const common::ordered_json& module_name);

// The content of one catalog type; variables that are not a map raise
// TypeError.
std::string resolve_prompt(const std::string& prompt_type, const common::ordered_json& variables);

}  // namespace detail

}  // namespace lorewick::mcp::tools::cuedesk
