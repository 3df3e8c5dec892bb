#include "lorewick/src/be/module_naming.hpp"

#include "common/paths.hpp"
#include "lorewick/src/be/pageplan.hpp"

namespace lorewick::module_naming {

std::optional<std::string> resolve_module_doc_path(const std::string& working_dir, const std::string& name,
                                                   const common::ordered_json& module_tree) {
    // A name that cannot be one file name has no page file.
    if (!common::paths::is_safe_component(name)) return std::nullopt;
    return pageplan::find_doc(working_dir, name, module_tree, false);
}

}  // namespace lorewick::module_naming
