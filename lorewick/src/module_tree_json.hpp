#pragma once
// The module tree file's JSON read on a fast road: a tree file holds objects,
// arrays and texts only, and for such a text the fast road builds the very
// value the general JSON reader builds. Anything else (numbers, a repeated
// key, any fault) it leaves to the general reader, which also words the
// errors.

#include <optional>
#include <string_view>

#include "common/json.hpp"

namespace lorewick::module_tree {

// The value of `text`, or none when the general reader must read it.
std::optional<common::ordered_json> read_tree_json(std::string_view text);

}  // namespace lorewick::module_tree
