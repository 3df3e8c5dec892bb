#include "lorewick/src/be/prompt_template.hpp"

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/config.hpp"

namespace lorewick::prompt_template {

const std::string USER_PROMPT = R"(Document the module "{module_name}".

The module tree of the repository (the modules, their components and their sub-modules):
<MODULE_TREE>
{module_tree}
</MODULE_TREE>

The source code of the module's core components:
<CORE_COMPONENT_CODES>
{formatted_core_component_codes}
</CORE_COMPONENT_CODES>

Write the page from this code: what the module is for, its main parts and how they work together, and how it fits
among the other modules of the tree.)";

const std::string MODULE_OVERVIEW_PROMPT = R"(Write the overview of the module "{module_name}" from the documentation of its sub-modules.

The module's place in the repository, with the pages of its sub-modules embedded:
<REPO_STRUCTURE>
{repo_structure}
</REPO_STRUCTURE>

Explain what the module does as a whole, how its sub-modules divide the work and how they depend on each other.
Include a Mermaid diagram of the sub-modules and their relations, and link each sub-module's page instead of
repeating it. Put the whole overview between <OVERVIEW> and </OVERVIEW>.)";

const std::string REPO_OVERVIEW_PROMPT = R"(Write the overview of the repository "{repo_name}".

Its top-level modules, with their pages embedded:
<REPO_STRUCTURE>
{repo_structure}
</REPO_STRUCTURE>

Explain what the repository is for, how its top-level modules divide the work and how data and control flow between
them. Include a Mermaid diagram of the architecture, and link each module's page instead of repeating it. Put the
whole overview between <OVERVIEW> and </OVERVIEW>.)";

const std::string CLUSTER_PROMPT = R"(Group the components below into modules that a reader can understand one at a time.
{module_context}
The candidate core components, by file:
<POTENTIAL_CORE_COMPONENTS>
{potential_core_components}
</POTENTIAL_CORE_COMPONENTS>

Put components that work towards one purpose into one module, name each module in a few lowercase words joined by
underscores, and give every component to at most one module. Leave out tests, examples and generated files.
Answer with a JSON object between <GROUPED_COMPONENTS> and </GROUPED_COMPONENTS>: each member is a module name
whose value is an object with "path" (the folder the module mostly lives in) and "components" (a list of component
ids), for example {{"storage": {{"path": "src/storage", "components": ["src/storage/db.py::Database"]}}}}.)";

namespace {

const std::string SYSTEM_PROMPT = R"(You are documenting one module of a software repository: "{module_name}".

Read the module's core components (their code is in the user message; read the repository's files for more
context), then write the module's page in Markdown. The page explains the module's purpose, its architecture and its
main components, with Mermaid diagrams where they help.

This module is large. You may split it into sub-modules: record each one in the module tree with the tools you are
given, hand each to a sub-agent that writes its page, then write this module's page as an overview that links the
sub-modules' pages rather than repeating them.

{links_note}{custom_instructions})";

const std::string LEAF_SYSTEM_PROMPT = R"(You are documenting one module of a software repository: "{module_name}".

Read the module's core components (their code is in the user message; read the repository's files for more
context), then write the module's page in Markdown yourself. The page explains the module's purpose, how its
components work and work together, and the way data moves through them, with at least one Mermaid diagram.
Document every core component; do not leave any of them out.

{links_note}{custom_instructions})";

std::string custom_section(const std::optional<std::string>& custom_instructions) {
    if (!custom_instructions || custom_instructions->empty()) return "";
    return "\n\nAdditional instructions:\n" + *custom_instructions;
}

std::string system_prompt(const std::string& tmpl, const std::string& module_name,
                          const std::optional<std::string>& custom_instructions, const ModulePath& module_path,
                          const std::string& layout) {
    return fill_template(tmpl, {{"module_name", module_name},
                                {"links_note", format_links_note(module_name, module_path, layout)},
                                {"custom_instructions", custom_section(custom_instructions)}});
}

std::string tree_text(const common::ordered_json& module_tree) {
    if (!common::is_set(module_tree)) return "<MODULE_TREE placeholder>";
    common::DumpOptions options;
    options.indent = 2;
    return common::dumps(module_tree, options);
}

}  // namespace

std::string fill_template(std::string_view tmpl, const TemplateFields& fields) {
    std::string out;
    out.reserve(tmpl.size());
    size_t i = 0;
    while (i < tmpl.size()) {
        const char c = tmpl[i];
        if (c == '}') {
            if (i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
                out += '}';
                i += 2;
                continue;
            }
            throw common::ValueError("Single '}' encountered in format string");
        }
        if (c != '{') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
            out += '{';
            i += 2;
            continue;
        }
        const size_t close = tmpl.find('}', i + 1);
        if (close == std::string_view::npos) throw common::ValueError("Single '{' encountered in format string");
        const std::string_view name = tmpl.substr(i + 1, close - i - 1);
        const auto it = fields.find(name);
        if (it == fields.end()) throw common::KeyError(common::repr(name));
        out += it->second;
        i = close + 1;
    }
    return out;
}

std::string format_links_note(const std::string& module_name, const ModulePath& module_path,
                              const std::string& layout) {
    const std::string page = pageplan::module_doc_relpath(module_path, layout);
    std::string note = "Page location: write the page of \"" + module_name + "\" to \"" + page +
                       "\" in the docs folder (layout: " + layout + ").";
    if (layout == config::LAYOUT_FLAT) {
        note += " Every page sits at the top of the docs folder, so link another module's page by its file name "
                "alone, as in [other](other.md).";
    } else {
        note += " Each page sits in the folders of its parent modules, so link another module's page by its path "
                "relative to this page: a sub-module's page as [sub](" +
                (module_path.empty() ? std::string() : module_name + "/") +
                "sub.md), the pages of modules above with \"../\".";
    }
    return note;
}

std::string format_system_prompt(const std::string& module_name,
                                 const std::optional<std::string>& custom_instructions,
                                 const ModulePath& module_path, const std::string& layout) {
    return system_prompt(SYSTEM_PROMPT, module_name, custom_instructions, module_path, layout);
}

std::string format_leaf_system_prompt(const std::string& module_name,
                                      const std::optional<std::string>& custom_instructions,
                                      const ModulePath& module_path, const std::string& layout) {
    return system_prompt(LEAF_SYSTEM_PROMPT, module_name, custom_instructions, module_path, layout);
}

std::string format_core_component_codes(const std::vector<std::string>& core_component_ids,
                                        const graph::ComponentGraph& components) {
    std::string out;
    for (const std::string& id : core_component_ids) {
        const graph::Node* node = components.find(id);
        if (!node) continue;
        if (!out.empty()) out += "\n\n";
        out += "# File: " + std::string(graph::text_or_empty(node->relative_path)) + "\n## Component: " + id + "\n```" +
               std::string(graph::text_or_empty(node->language)) + "\n" +
               common::strip(graph::text_or_empty(node->source_code)) + "\n```";
    }
    return out;
}

std::string format_user_prompt(const std::string& module_name, const std::vector<std::string>& core_component_ids,
                               const graph::ComponentGraph& components, const common::ordered_json& module_tree,
                               const ModulePath& module_path, const std::string& layout) {
    const std::string body =
        fill_template(USER_PROMPT, {{"module_name", module_name},
                                    {"module_tree", tree_text(module_tree)},
                                    {"formatted_core_component_codes",
                                     format_core_component_codes(core_component_ids, components)}});
    return body + "\n\n" + format_links_note(module_name, module_path, layout);
}

std::string format_cluster_prompt(const common::ordered_json& potential_core_components,
                                  const common::ordered_json& module_tree, const common::ordered_json& module_name) {
    std::string context;
    if (common::is_set(module_name) && common::is_set(module_tree)) {
        context = "\nThese components make up the module \"" + common::text_form(module_name) +
                  "\" of the module tree below; split it into sub-modules.\n<MODULE_TREE>\n" +
                  tree_text(module_tree) + "\n</MODULE_TREE>\n";
    }
    return fill_template(CLUSTER_PROMPT, {{"potential_core_components", common::text_form(potential_core_components)},
                                          {"module_context", context}});
}

}  // namespace lorewick::prompt_template
