#pragma once
// The roles a page may hold in a leaf's write set: their names, as the write
// set and the prompt show them, and what each means to the agent, told once
// here for both.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorewick::updater::page_roles {

inline const std::string ROLE_LEAF = "leaf";
inline const std::string ROLE_ANCESTOR = "ancestor";
inline const std::string ROLE_USES_CHANGED = "uses-changed";
inline const std::string ROLE_USED_BY_CHANGED = "used-by-changed";

// Each role with what it means, in the order the prompt explains them.
inline const std::vector<std::pair<std::string, std::string_view>>& ROLE_MEANINGS() {
    static const std::vector<std::pair<std::string, std::string_view>> table = {
        {ROLE_LEAF, "is this module's own page"},
        {ROLE_ANCESTOR, "the page of a module above it (or the overview), which lists and links it"},
        {ROLE_USES_CHANGED, "a page whose module uses a changed component of this module"},
        {ROLE_USED_BY_CHANGED, "a page whose module a changed component of this module uses"},
    };
    return table;
}

}  // namespace lorewick::updater::page_roles
