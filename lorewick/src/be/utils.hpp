#pragma once
// Small services of the documentation backend: a token estimate for the
// delegation test and the complexity test of a module.

#include <string>
#include <string_view>
#include <vector>

#include "lorewick/src/graph.hpp"

namespace lorewick::be_utils {

// A rough token count of `text`: one token per four bytes, rounded up, and
// at least one per word-like run, whichever is larger.
long count_tokens(std::string_view text);

// True when the module's own components spread over more than one source
// file (ids the graph lacks are passed over).
bool is_complex_module(const graph::ComponentGraph& components, const std::vector<std::string>& core_component_ids);

}  // namespace lorewick::be_utils
