#pragma once
// The related-pages block that the cross-linker keeps at the end of every
// module page and of the overview page: the parent, the sub-modules and the
// modules this one depends on most and is used by most, each linked once
// unless the page links it already. Finding and removing old blocks is page
// structure (markdown.hpp); this is what a new block holds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lorewick::crosslinker {

// The most modules kept in a "Depends on" or "Used by" ranking.
inline constexpr std::size_t MAX_DEPENDENCY_LINKS = 5;

// A module's neighbours in one direction, each with its number of
// references, in no order.
using NeighbourList = std::vector<std::pair<std::string_view, long>>;

// The dependency references between modules, counted by module number.
struct DependencyCounts {
    std::unordered_map<std::string_view, std::uint32_t> number;  // module name -> number
    std::vector<std::string_view> names;                         // number -> module name
    // Per module number: (other module's number, count).
    std::vector<std::vector<std::pair<std::uint32_t, long>>> uses, used_by;
    // The neighbours of `module` that it uses, or that use it.
    NeighbourList list(std::string_view module, bool users) const;
};

// Group label ("Parent", "Sub-modules", ...) -> module names, in block order.
using RelationGroups = std::vector<std::pair<std::string, std::vector<std::string>>>;

namespace detail {

// `body` without its trailing line feeds, an empty line, and the block
// holding `lines` under its heading.
std::string append_block(std::string_view body, const std::vector<std::string>& lines);

}  // namespace detail

}  // namespace lorewick::crosslinker
