#pragma once
// What a leaf's run does with its page. The change reports give a leaf one
// of the first three; the page writer asks the agent for the related pages
// only once it has written the leaf's page itself; and the update's lines
// name the module runs of a regeneration or a full rebuild by their own
// mode. The names are what the plan, the update's lines, the records and
// the prompt show.

#include <optional>
#include <string_view>

namespace lorewick::updater::leaf_mode {

enum class Mode {
    edit,          // the page exists: brought up to date in place
    create,        // a new module: its page is written anew
    remove,        // the module left the tree: its page goes ("delete")
    related_only,  // the leaf's page was just written: only the related pages are the agent's
    regenerate,    // a module page written anew after the legacy invalidation removed it
    rebuild,       // a module page of a full rebuild
};

// "edit", "create", "delete", "related_only", "regenerate", "rebuild".
std::string_view mode_name(Mode mode);
// The mode a name names; none for a text that names no mode.
std::optional<Mode> mode_named(std::string_view name);

}  // namespace lorewick::updater::leaf_mode
