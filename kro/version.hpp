#pragma once
// The version of the kro library and program.

#include <string_view>

namespace kro {

inline constexpr std::string_view VERSION = "0.1.0";

}  // namespace kro
