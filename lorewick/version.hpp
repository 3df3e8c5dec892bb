#pragma once
// The product's version, set by the build from the project's version.

#include <string_view>

#ifndef LOREWICK_VERSION
#error "LOREWICK_VERSION is defined by the build"
#endif

namespace lorewick {

inline constexpr std::string_view VERSION = LOREWICK_VERSION;

}  // namespace lorewick
