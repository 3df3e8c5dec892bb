#include "lorewick/src/be/prompt_template.hpp"

#include "common/json.hpp"

namespace lorewick::prompt_template {

namespace {
std::string place(const std::string& module_name, const std::vector<std::string>& module_path,
                  const std::string& layout) {
    if (module_path.empty()) return "overview.md";
    if (layout == "flat") return module_name + ".md";
    std::string out;
    for (std::size_t i = 0; i + 1 < module_path.size(); ++i) out += module_path[i] + "/";
    return out + module_name + ".md";
}
}  // namespace

std::string format_system_prompt(const std::string& module_name, const std::string& custom_instructions,
                                 const std::vector<std::string>& module_path, const std::string& layout) {
    return "You document the module " + module_name + ". Write its page " + place(module_name, module_path, layout) +
           " with the write_page tool. For a large module, record sub-modules with record_sub_modules and have "
           "each documented with document_sub_module.\n" + custom_instructions;
}

std::string format_leaf_system_prompt(const std::string& module_name, const std::string& custom_instructions,
                                      const std::vector<std::string>& module_path, const std::string& layout) {
    return "You document the module " + module_name + ". Write its page " + place(module_name, module_path, layout) +
           " with the write_page tool.\n" + custom_instructions;
}

std::string format_user_prompt(const std::string& module_name, const std::vector<std::string>& core_component_ids,
                               const graph::ComponentGraph&, const common::ordered_json& module_tree,
                               const std::vector<std::string>& module_path, const std::string& layout) {
    std::string ids;
    for (const auto& id : core_component_ids) ids += "- " + id + "\n";
    return "Document the module " + module_name + " at " + place(module_name, module_path, layout) +
           ". Its components (read them with read_components):\n" + ids + "Module tree:\n" +
           common::dumps(module_tree) + "\n";
}

}  // namespace lorewick::prompt_template
