#pragma once
// Module naming: how a module of the module tree maps to the file of its page.

#include <functional>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace lorewick::module_naming {

// The path of the page file of module `name` in the docs directory
// `working_dir`, or none when the module has no page there. The module tree
// is the docs directory's tree (a JSON object; null when none is known).
std::optional<std::string> resolve_module_doc_path(const std::string& working_dir, const std::string& name,
                                                   const common::ordered_json& module_tree);

using ResolveModuleDocPath = std::function<std::optional<std::string>(
    const std::string& working_dir, const std::string& name, const common::ordered_json& module_tree)>;

// resolve_module_doc_path for the many modules of one tree, which must
// outlive the returned function: the tree is walked once, on the first
// call, instead of once for each name. Another tree is looked up in full.
ResolveModuleDocPath resolver_for(const common::ordered_json& module_tree);

}  // namespace lorewick::module_naming
