/*
 * Builds the reply of the get_prompt tool: handle_get_prompt checks the arguments, finds the
 * prompt type in PROMPT_CATALOG for its description and usage hint, and passes the variables to
 * resolve_prompt, which picks the template formatter for that type. A missing variable falls back
 * to placeholder text, so an empty variables map still yields a full prompt. The system and user
 * prompts share page_location, which turns module_name, module_path and layout into the page's
 * path and layout. Before formatting, check_tree_variable refuses a module tree that cannot be
 * placed, for the two prompt types that show one.
 */
#include "lorewick/mcp/tools/cuedesk.hpp"

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "lorewick/mcp/tools/arguments.hpp"
#include "lorewick/src/be/prompt_template.hpp"
#include "lorewick/src/config.hpp"
#include "lorewick/src/module_tree.hpp"

namespace lorewick::mcp::tools::cuedesk {

namespace pt = lorewick::prompt_template;
using common::ordered_json;

namespace {

// Used when module_name is missing; being text, it passes module_name_text.
const std::string MODULE_NAME_FALLBACK = "MODULE_NAME";

// The variable `key`, or `fallback` when the map lacks it (a null that is
// there is passed on).
ordered_json variable(const ordered_json& variables, const std::string& key, const ordered_json& fallback) {
    auto it = variables.find(key);
    return it == variables.end() ? fallback : *it;
}

// page_location calls this before system_prompt and user_prompt call get<std::string>() on the
// name, so those calls only ever see text.
std::string module_name_text(const ordered_json& module_name) {
    if (!module_name.is_string())
        throw common::TypeError("module_name must be a str, not " + arguments::kind_name(module_name));
    return module_name.get<std::string>();
}

// A module path given as a value with items: a list's items, or a map's keys.
std::vector<std::string> path_items(const ordered_json& value) {
    // List items go through text_form, so a number in the list becomes its text form; a map gives
    // its keys in the map's own order.
    std::vector<std::string> out;
    if (value.is_array()) {
        for (const auto& item : value) out.push_back(common::text_form(item));
    } else if (value.is_object()) {
        for (const auto& [key, _] : value.items()) out.push_back(key);
    } else {
        throw common::TypeError("'" + arguments::kind_name(value) + "' object is not iterable");
    }
    return out;
}

// Only null means no custom instructions; any other value, numbers included, is turned into text.
std::optional<std::string> custom_instructions(const ordered_json& value) {
    if (value.is_null()) return std::nullopt;
    return common::text_form(value);
}

// Only the indent differs from the default DumpOptions.
std::string indented_ascii(const ordered_json& value, int indent) {
    common::DumpOptions options;
    options.indent = indent;
    return common::dumps(value, options);
}

std::string structure_text(const ordered_json& variables) {
    const ordered_json structure = variable(variables, "repo_structure", "<REPO_STRUCTURE placeholder>");
    // A text value is used as it stands; any other value, a map for instance, is dumped with a
    // four-space indent.
    return structure.is_string() ? structure.get<std::string>() : indented_ascii(structure, 4);
}

std::string system_prompt(const ordered_json& variables, bool leaf) {
    const ordered_json name = variable(variables, "module_name", MODULE_NAME_FALLBACK);
    const auto custom = custom_instructions(variable(variables, "custom_instructions", nullptr));
    // This call also refuses variables that are not a map and a module name that is not text,
    // before the get below.
    auto [path, layout] = detail::page_location(variables, name);
    const std::string module_name = name.get<std::string>();
    return leaf ? pt::format_leaf_system_prompt(module_name, custom, path, layout)
                : pt::format_system_prompt(module_name, custom, path, layout);
}

std::string user_prompt(const ordered_json& variables) {
    const ordered_json name = variable(variables, "module_name", MODULE_NAME_FALLBACK);
    const ordered_json tree = variable(variables, "module_tree", ordered_json::object());
    auto [path, layout] = detail::page_location(variables, name);
    const std::string module_name = name.get<std::string>();
    // An unset tree, including the empty map used when the variable is missing, shows the
    // placeholder; any other tree is dumped with a two-space indent.
    const std::string tree_text = common::is_set(tree) ? indented_ascii(tree, 2) : "<MODULE_TREE placeholder>";
    // The placeholder points the agent to read_code_components, and whatever value is given is
    // turned into text.
    const ordered_json codes = variable(variables, "formatted_core_component_codes",
                                        "<CORE_COMPONENT_CODES placeholder \xE2\x80\x94 use read_code_components "
                                        "to get source code>");
    const std::string body = pt::fill_template(pt::USER_PROMPT, {{"module_name", module_name},
                                                                 {"module_tree", tree_text},
                                                                 {"formatted_core_component_codes",
                                                                  common::text_form(codes)}});
    // The links note is built from the same name, path and layout as the system prompts, so both
    // prompts name the same page location.
    return body + "\n\n" + pt::format_links_note(module_name, path, layout);
}

}  // namespace

namespace detail {

// Built once on first call and returned by reference. Its order is the order of available_types in
// the unknown-type reply, and every type in it has a branch in resolve_prompt.
const std::vector<std::pair<std::string, PromptInfo>>& PROMPT_CATALOG() {
    static const std::vector<std::pair<std::string, PromptInfo>> catalog = {
        {"cluster",
         {"Prompt for grouping components into modules. The LLM receives a component list and returns a JSON module "
          "tree.",
          "Use this prompt to cluster components into logical modules. The response should contain "
          "<GROUPED_COMPONENTS> JSON. Pass the component list from analyze_repo's component_index."}},
        {"system_complex",
         {"System prompt for documenting a complex (multi-file, parent) module. Includes sub-module delegation "
          "instructions.",
          "Use as the system prompt when generating docs for a parent module. The agent should create the module's "
          "page at the path that the prompt's \"Page location\" line names (from module_path and layout) with "
          "architecture overview and cross-references to "
          "sub-module docs. Pass variables module_name and module_path."}},
        {"system_leaf",
         {"System prompt for documenting a leaf (single-file or simple) module.",
          "Use as the system prompt when generating docs for a leaf module. The agent should create the module's "
          "page at the path that the prompt's \"Page location\" line names (from module_path and layout) with "
          "detailed documentation including Mermaid "
          "diagrams. Pass variables module_name and module_path."}},
        {"user",
         {"User prompt template that provides the module tree and core component source code.",
          "Use as the user/assistant prompt alongside system_leaf or system_complex. It provides the module tree "
          "context and the actual source code of core components."}},
        {"overview_module",
         {"Prompt for generating a parent module overview from its children's documentation.",
          "Use this after all child modules are documented. Provide the module tree with children's docs embedded. "
          "The response should be wrapped in <OVERVIEW> tags."}},
        {"overview_repo",
         {"Prompt for generating the final repository overview.",
          "Use this as the LAST step after all modules are documented. Provide the full module tree with child "
          "docs. Save the result as overview.md."}},
    };
    return catalog;
}

std::pair<std::vector<std::string>, std::string> page_location(const ordered_json& variables,
                                                               const ordered_json& module_name) {
    // The map check comes first, so a variables value of the wrong kind raises TypeError before
    // any lookup.
    arguments::require_map(variables, "variables");
    const std::string name = module_name_text(module_name);
    const ordered_json given = variable(variables, "module_path", nullptr);
    std::vector<std::string> path;
    if (!common::is_set(given)) {
        path = {name};
    } else if (given.is_string()) {
        // For example "core//io/" splits into "core", "", "io" and "", and the empty pieces are
        // dropped, giving the path ["core", "io"].
        for (std::string& piece : common::split(given.get<std::string>(), "/"))
            if (!piece.empty()) path.push_back(std::move(piece));
    } else {
        path = path_items(given);
    }
    const ordered_json layout = variable(variables, "layout", nullptr);
    // An unset layout, as when it is missing, gives DEFAULT_LAYOUT; any other value is turned into
    // text.
    return {std::move(path), common::is_set(layout) ? common::text_form(layout) : config::DEFAULT_LAYOUT};
}

// A module tree handed in as a variable is read as every command reads one:
// a tree whose pages cannot be placed is refused, naming each module. Only
// the prompts that show the tree read it; the others never look at it.
void check_tree_variable(const std::string& prompt_type, const ordered_json& variables) {
    if (prompt_type != "cluster" && prompt_type != "user") return;
    const ordered_json tree = variable(variables, "module_tree", nullptr);
    // A module_tree that is not a map is not checked here.
    if (tree.is_object()) lorewick::module_tree::check_placeable(tree, "module_tree");
}

// The map check, then the tree check, then the dispatch: a bad tree is refused before any template
// is filled. handle_get_prompt only passes types found in the catalog, so the final ValueError is
// reached only by other callers.
std::string resolve_prompt(const std::string& prompt_type, const ordered_json& variables) {
    arguments::require_map(variables, "variables");
    check_tree_variable(prompt_type, variables);
    if (prompt_type == "cluster") {
        // Unlike the other branches, the raw JSON values are passed on, and a missing module_name
        // is passed as null instead of MODULE_NAME_FALLBACK.
        return pt::format_cluster_prompt(
            variable(variables, "potential_core_components", "<POTENTIAL_CORE_COMPONENTS placeholder>"),
            variable(variables, "module_tree", ordered_json::object()), variable(variables, "module_name", nullptr));
    }
    if (prompt_type == "system_complex") return system_prompt(variables, false);
    if (prompt_type == "system_leaf") return system_prompt(variables, true);
    if (prompt_type == "user") return user_prompt(variables);
    // The name goes through text_form, so here a module_name that is not text is accepted, unlike
    // in the system and user prompts.
    if (prompt_type == "overview_module") {
        return pt::fill_template(
            pt::MODULE_OVERVIEW_PROMPT,
            {{"module_name", common::text_form(variable(variables, "module_name", MODULE_NAME_FALLBACK))},
             {"repo_structure", structure_text(variables)}});
    }
    if (prompt_type == "overview_repo") {
        return pt::fill_template(pt::REPO_OVERVIEW_PROMPT,
                                 {{"repo_name", common::text_form(variable(variables, "repo_name", "REPO_NAME"))},
                                  {"repo_structure", structure_text(variables)}});
    }
    throw common::ValueError("Unknown prompt_type: " + prompt_type);
}

}  // namespace detail

// The session store is not used: prompts need no session.
std::string handle_get_prompt(const ordered_json& args, session::SessionStore& /*store*/) {
    arguments::require_map(args, "arguments");
    const ordered_json& prompt_type = arguments::member(args, "prompt_type");
    // A missing variables argument is treated as an empty map, so every placeholder is used.
    const ordered_json variables = variable(args, "variables", ordered_json::object());
    // Only lists and maps raise here; a number or null prompt_type falls through and gets the
    // unknown-type error reply below.
    if (prompt_type.is_array() || prompt_type.is_object())
        throw common::TypeError("unhashable type: '" + arguments::kind_name(prompt_type) + "'");
    const auto& catalog = detail::PROMPT_CATALOG();
    const PromptInfo* info = nullptr;
    // A prompt_type that is not text never matches, leaving info null.
    if (prompt_type.is_string())
        for (const auto& [type, entry] : catalog)
            if (type == prompt_type.get_ref<const std::string&>()) info = &entry;
    // The error reply lists every catalog type in catalog order, so the agent can retry with a
    // known one.
    if (!info) {
        ordered_json types = ordered_json::array();
        for (const auto& [type, _] : catalog) types.push_back(type);
        return arguments::error_reply(
            {{"error", "Unknown prompt_type: " + common::text_form(prompt_type)}, {"available_types", types}});
    }
    const std::string type = prompt_type.get<std::string>();
    // Errors from resolve_prompt, such as a bad module name or an unplaceable tree, are not caught
    // here and reach the server.
    std::string content = detail::resolve_prompt(type, variables);
    return arguments::success_reply({{"prompt_type", type},
                                     {"description", info->description},
                                     {"usage_hint", info->usage_hint},
                                     {"content", std::move(content)}});
}

}  // namespace lorewick::mcp::tools::cuedesk
