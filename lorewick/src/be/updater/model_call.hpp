#pragma once
// The one model call an update step may make on its own (routing orphans,
// splitting a grown leaf): no tools, no pages, a prompt in and text out.

#include <functional>
#include <optional>
#include <string>

namespace lorewick::updater {

// The prompt in, the model's final text out (none when it gave none). Any
// ordinary error counts as a failed call.
using Complete = std::function<std::optional<std::string>(const std::string& prompt)>;

}  // namespace lorewick::updater
