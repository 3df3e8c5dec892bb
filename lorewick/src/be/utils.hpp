#pragma once
// Small services of the documentation backend: a token estimate for the
// delegation test, the complexity test of a module, and the registration of
// the thread that waits for agent runs (the "main loop").

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lorewick/src/graph.hpp"

namespace lorewick::be_utils {

// A rough token count of `text`: one token per four bytes, rounded up, and
// at least one per word-like run, whichever is larger.
long count_tokens(std::string_view text);

// True when the module's own components spread over more than one source
// file (ids the graph lacks are passed over).
bool is_complex_module(const graph::ComponentGraph& components, const std::vector<std::string>& core_component_ids);

// Records the calling thread as the one that waits for agent runs.
void set_main_loop();
// The thread last recorded by set_main_loop; none before the first call.
std::optional<std::thread::id> main_loop();

}  // namespace lorewick::be_utils
