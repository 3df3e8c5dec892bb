#pragma once
// A console text as (text, style) pairs, the form the console and display
// tests compare.

#include <string>
#include <utility>
#include <vector>

#include "kro/console.hpp"

namespace kro_test {

using Segs = std::vector<std::pair<std::string, std::string>>;

inline Segs segs(const kro::console::Text& text) {
    Segs out;
    for (const auto& s : text.segments()) out.emplace_back(s.text, s.style.to_string());
    return out;
}

}  // namespace kro_test
