#pragma once
// Module naming: cleaning a requested module name and making it unique in a
// module tree. A cleaned name is always one safe path component, because it
// becomes a page file name.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace lorewick::module_naming {

// Longest cleaned name, in code points.
inline constexpr size_t MAX_MODULE_NAME_LENGTH = 80;

// Every module name used anywhere in the tree (all levels).
std::set<std::string> collect_module_tree_names(const common::ordered_json& tree);

// Letters, digits, "_" and "-" are kept; every other run of characters
// becomes one "_"; leading and trailing "_" and "-" are dropped; the result
// is cut to MAX_MODULE_NAME_LENGTH code points and is "module" when nothing
// is left. Invalid UTF-8 counts as other characters.
std::string sanitize_module_name(std::string_view name);

// `name` when it is free; else "<parent_name>_<name>" when that is free;
// else the first free "<name>_<n>" for n = 2, 3, ... The page stem
// "overview" is never free.
std::string resolve_unique_name(const std::string& name, const std::optional<std::string>& parent_name,
                                const std::set<std::string>& taken);

}  // namespace lorewick::module_naming
