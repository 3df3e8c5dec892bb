/*
 * Converts leaf modes to and from the names the plan, records and prompt show; Mode::remove is
 * spelled "delete".
 */
#include "lorewick/src/be/updater/leaf_mode.hpp"

namespace lorewick::updater::leaf_mode {

std::string_view mode_name(Mode mode) {
    switch (mode) {
        case Mode::edit: return "edit";
        case Mode::create: return "create";
        case Mode::remove: return "delete";
        case Mode::related_only: return "related_only";
        case Mode::regenerate: return "regenerate";
        case Mode::rebuild: return "rebuild";
    }
    return "";
}

std::optional<Mode> mode_named(std::string_view name) {
    // Searches the six modes through mode_name, so the two functions stay in step; "remove" names
    // no mode.
    for (Mode mode : {Mode::edit, Mode::create, Mode::remove, Mode::related_only, Mode::regenerate, Mode::rebuild})
        if (mode_name(mode) == name) return mode;
    return std::nullopt;
}

}  // namespace lorewick::updater::leaf_mode
