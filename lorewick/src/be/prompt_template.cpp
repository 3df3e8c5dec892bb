#include "lorewick/src/be/prompt_template.hpp"

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/be/prompt_budget.hpp"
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

namespace {

// The overview prompts without their answer format: the tool server's
// prompts ask for the overview between tags, a generation run for a page
// written with the page tools.
const std::string MODULE_OVERVIEW_BODY = R"(Write the overview of the module "{module_name}" from the documentation of its sub-modules.

The module's place in the repository, with the pages of its sub-modules embedded:
<REPO_STRUCTURE>
{repo_structure}
</REPO_STRUCTURE>

Explain what the module does as a whole, how its sub-modules divide the work and how they depend on each other.
Include a Mermaid diagram of the sub-modules and their relations, and link each sub-module's page instead of
repeating it.)";

const std::string REPO_OVERVIEW_BODY = R"(Write the overview of the repository "{repo_name}".

Its top-level modules, with their pages embedded:
<REPO_STRUCTURE>
{repo_structure}
</REPO_STRUCTURE>

Explain what the repository is for, how its top-level modules divide the work and how data and control flow between
them. Include a Mermaid diagram of the architecture, and link each module's page instead of repeating it.)";

const std::string OVERVIEW_TAGS = " Put the\nwhole overview between <OVERVIEW> and </OVERVIEW>.";

}  // namespace

const std::string MODULE_OVERVIEW_PROMPT = MODULE_OVERVIEW_BODY + " Put the whole overview between <OVERVIEW> and </OVERVIEW>.";

const std::string REPO_OVERVIEW_PROMPT = REPO_OVERVIEW_BODY + OVERVIEW_TAGS;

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

const std::string CODE_SECTION_HEAD = "\n\nThe source code of the module's own core components:\n<CORE_COMPONENT_CODES>\n";
const std::string CODE_SECTION_TAIL = "\n</CORE_COMPONENT_CODES>";

std::string code_section(const std::vector<std::string>& core_component_ids, const graph::ComponentGraph& components,
                         std::size_t budget_bytes) {
    const std::size_t frame = CODE_SECTION_HEAD.size() + CODE_SECTION_TAIL.size();
    const std::string codes = prompt_budget::component_codes(core_component_ids, components,
                                                             budget_bytes > frame ? budget_bytes - frame : 0);
    if (codes.empty()) return "";
    return CODE_SECTION_HEAD + codes + CODE_SECTION_TAIL;
}

std::string tree_json(const common::ordered_json& value) {
    common::DumpOptions options;
    options.indent = 2;
    options.ensure_ascii = false;
    return common::dumps(value, options);
}

std::string tree_text(const common::ordered_json& module_tree) {
    if (!common::is_set(module_tree)) return TREE_PLACEHOLDER;
    common::DumpOptions options;
    options.indent = 2;
    return common::dumps(module_tree, options);
}

// `text` cut to at most `limit` bytes (on a character boundary), followed by
// `marker`, when it is longer.
std::string cut_to(const std::string& text, std::size_t limit, const std::string& marker) {
    if (text.size() <= limit) return text;
    std::size_t end = limit > marker.size() ? limit - marker.size() : 0;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end) + marker;
}

const std::string TREE_CUT_MARKER = "\n[... the module tree is cut here: it is larger than this prompt's budget]";

// What a trimmed tree shows in place of the sub-modules it leaves out:
// how many there are (an empty map stays one: it hides nothing). A node
// never looks empty only because the budget ran out.
common::ordered_json hidden_modules(const common::ordered_json& children) {
    if (!children.is_object() || children.empty()) return common::ordered_json::object();
    return "[... " + common::counted(static_cast<int64_t>(children.size()), "module", "modules") + " not shown]";
}

// At least the length of `value` as indent-2 JSON text at `depth`, with or
// without its non-ASCII characters escaped (texts counted as the escaped
// writing, the longer), counted only up to just past `limit`: deciding
// whether a large tree fits must not cost as much as writing it out.
// `collapsed`: as collapsed() would show the value (its "children" in
// hidden_modules' place), without making that copy.
std::size_t approx_size(const common::ordered_json& value, std::size_t limit, std::size_t depth = 0,
                        bool collapsed = false) {
    if (value.is_string()) return common::quoted_size(value.get_ref<const std::string&>());
    if (!value.is_structured()) return 8;
    // The brackets, the closing one on a line of its own, indented.
    std::size_t total = 3 + 2 * depth;
    const std::size_t per_item = 2 * (depth + 1) + 2;  // indent, ",\n"
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end() && total <= limit; ++it)
            total += per_item + common::quoted_size(it.key()) + 2 +
                     (collapsed && it.key() == "children"
                          ? approx_size(hidden_modules(it.value()), limit, depth + 1)
                          : approx_size(it.value(), limit - std::min(limit, total), depth + 1));
    } else {
        for (auto it = value.begin(); it != value.end() && total <= limit; ++it)
            total += per_item + approx_size(*it, limit - std::min(limit, total), depth + 1);
    }
    return total;
}

// A module as a trimmed tree shows it off the module's path: its own
// members, its sub-modules only counted.
common::ordered_json collapsed(const common::ordered_json& node) {
    if (!node.is_object()) return node;
    common::ordered_json out = common::ordered_json::object();
    for (auto it = node.begin(); it != node.end(); ++it)
        out[it.key()] = it.key() == "children" ? hidden_modules(it.value()) : it.value();
    return out;
}

// Builds a trimmed view within a byte budget. The module itself comes
// first (whole, or with its sub-modules collapsed when that is too much),
// then its siblings, then each ancestor's siblings up to the top level:
// what lies nearest the module is what the budget keeps.
struct ViewBuilder {
    std::size_t left;
    // What the modules above the module's parent level (its ancestors'
    // siblings, the top level) may take: however wide the tree grows, a
    // prompt's far context stays the same size.
    std::size_t far_left = FAR_CONTEXT_BYTES;
    std::size_t dropped = 0;

    void take(std::size_t bytes) { left -= std::min(left, bytes); }

    // The members of `children` (an object at JSON depth `depth`) in order,
    // each collapsed while the budget lasts, `keep` (already built) at its
    // own place; hidden_modules when none is left. A module at tree depth k
    // lies at JSON depth 2k - 1.
    common::ordered_json level(const common::ordered_json& children, const std::string* keep_name,
                               common::ordered_json keep, std::size_t depth, bool far = false) {
        common::ordered_json out = common::ordered_json::object();
        for (auto it = children.begin(); it != children.end(); ++it) {
            if (keep_name && it.key() == *keep_name) {
                out[it.key()] = std::move(keep);
                continue;
            }
            // Sized before it is copied: of a wide level, most members
            // are left out, and copying each of them for every module's
            // prompt made a run over many modules quadratic.
            const std::size_t size =
                approx_size(it.value(), left, depth + 1, true) + 2 * (depth + 1) + common::quoted_size(it.key()) + 4;
            if (size > left || (far && size > far_left)) {
                ++dropped;
                continue;
            }
            take(size);
            if (far) far_left -= size;
            out[it.key()] = collapsed(it.value());
        }
        // A level the budget left nothing of says how much it holds.
        return out.empty() ? hidden_modules(children) : out;
    }

    // The module's own node: whole when it fits, else one level deep.
    common::ordered_json self(const common::ordered_json& node, std::size_t depth) {
        const std::size_t size = approx_size(node, left, 2 * depth - 1);
        if (size <= left || !node.is_object() || !node.contains("children") || !node["children"].is_object()) {
            take(size);
            return node;
        }
        common::ordered_json out = collapsed(node);
        take(approx_size(out, left, 2 * depth - 1));
        out["children"] = level(node["children"], nullptr, nullptr, 2 * depth);
        return out;
    }

    // The node at `path[..depth)`, opened down to the module.
    common::ordered_json opened(const common::ordered_json& node, const ModulePath& path, std::size_t depth) {
        if (depth == path.size()) return self(node, depth);
        if (!node.is_object() || !node.contains("children") || !node["children"].is_object()) return collapsed(node);
        const common::ordered_json& children = node["children"];
        common::ordered_json below = children.contains(path[depth])
                                         ? opened(children[path[depth]], path, depth + 1)
                                         : common::ordered_json(nullptr);
        common::ordered_json out = collapsed(node);
        take(approx_size(out, left, 2 * depth - 1));
        out["children"] = level(children, children.contains(path[depth]) ? &path[depth] : nullptr, std::move(below),
                                2 * depth, depth + 1 < path.size());
        return out;
    }
};

// The children object of the node at `path` in `tree` (the top level for
// an empty path); null when there is none.
common::ordered_json* children_at(common::ordered_json& tree, const ModulePath& path) {
    common::ordered_json* level = &tree;
    for (const auto& name : path) {
        if (!level->is_object() || !level->contains(name)) return nullptr;
        common::ordered_json& node = (*level)[name];
        if (!node.is_object() || !node.contains("children") || !node["children"].is_object()) return nullptr;
        level = &node["children"];
    }
    return level->is_object() ? level : nullptr;
}

// What the tree and pages of a prompt may take: the budget less the rest
// of the prompt, never below the floor.
std::size_t tree_budget(std::size_t rest_bytes, std::size_t system_prompt_bytes, std::size_t budget_bytes) {
    const std::size_t used = rest_bytes + (system_prompt_bytes ? system_prompt_bytes : SYSTEM_PROMPT_RESERVE_BYTES);
    return used + PROMPT_MIN_TREE_BYTES >= budget_bytes ? PROMPT_MIN_TREE_BYTES : budget_bytes - used;
}

// What the component code of a prompt may take: the budget less the rest
// of the prompt and the room the tree needs (its floor, or less when the
// whole tree is smaller).
std::size_t code_budget(std::size_t rest_bytes, std::size_t system_prompt_bytes, std::size_t budget_bytes,
                        const common::ordered_json& module_tree) {
    const std::size_t tree_room =
        common::is_set(module_tree) ? std::min(approx_size(module_tree, PROMPT_MIN_TREE_BYTES), PROMPT_MIN_TREE_BYTES)
                                    : 0;
    const std::size_t used =
        rest_bytes + (system_prompt_bytes ? system_prompt_bytes : SYSTEM_PROMPT_RESERVE_BYTES) + tree_room;
    return used >= budget_bytes ? 0 : budget_bytes - used;
}

// The line before a trimmed tree (empty for a whole one).
std::string trimmed_note(const TreeView& view) {
    if (!view.trimmed) return "";
    std::string note = TREE_TRIMMED_NOTE;
    if (view.dropped)
        note += " " + common::counted(view.dropped, "module", "modules") + " farther from this one " +
                (view.dropped == 1 ? "is" : "are") + " left out.";
    return note + "\n";
}

}  // namespace

std::string format_bounded_tree(const common::ordered_json& module_tree, const ModulePath& module_path,
                                std::size_t budget_bytes) {
    if (!common::is_set(module_tree)) return TREE_PLACEHOLDER;
    const TreeView view = tree_view(module_tree, module_path, budget_bytes);
    if (!view.trimmed) return tree_text(module_tree);
    const std::string note = trimmed_note(view);
    return note + cut_to(tree_json(view.tree), budget_bytes > note.size() ? budget_bytes - note.size() : 0,
                         TREE_CUT_MARKER);
}

const std::string TREE_PLACEHOLDER = "<MODULE_TREE placeholder>";

const std::string TREE_TRIMMED_NOTE =
    "(The module tree is too large for this prompt and was trimmed: it shows the top-level modules, this module's "
    "ancestors with their sub-modules, and this module's own sub-modules; other modules appear without their "
    "sub-modules, whose number stands in their place.)";

TreeView tree_view(const common::ordered_json& module_tree, const ModulePath& module_path, std::size_t budget_bytes) {
    if (!module_tree.is_object() || approx_size(module_tree, budget_bytes) <= budget_bytes) return {module_tree, false};
    // A tenth of the budget is left for what the estimate misses.
    ViewBuilder builder{budget_bytes - budget_bytes / 10};
    TreeView view;
    view.trimmed = true;
    if (module_path.empty()) {
        // The overview's own node is the whole tree: its top level.
        view.tree = builder.level(module_tree, nullptr, nullptr, 0);
    } else {
        common::ordered_json top = module_tree.contains(module_path[0])
                                       ? builder.opened(module_tree[module_path[0]], module_path, 1)
                                       : common::ordered_json(nullptr);
        view.tree = builder.level(module_tree, module_tree.contains(module_path[0]) ? &module_path[0] : nullptr,
                                  std::move(top), 0, module_path.size() > 1);
    }
    view.dropped = builder.dropped;
    return view;
}

std::string format_structure(const common::ordered_json& module_tree, const ModulePath& module_path,
                             const ChildPages& pages, std::size_t budget_bytes) {
    TreeView view = tree_view(module_tree.is_object() ? module_tree : common::ordered_json::object(), module_path,
                              budget_bytes);
    const std::string note = trimmed_note(view);
    const std::size_t skeleton = note.size() + tree_json(view.tree).size();
    common::ordered_json* children = children_at(view.tree, module_path);
    if (children && !pages.empty()) {
        // Each page gets an equal share of what the skeleton leaves; the
        // "docs" member and its quoting take a little of it.
        const std::size_t left = budget_bytes > skeleton ? budget_bytes - skeleton : 0;
        const std::size_t share = left / pages.size();
        const std::size_t overhead = 64;
        for (const auto& [name, text] : pages) {
            if (!children->contains(name) || !(*children)[name].is_object()) continue;
            // Line feeds and quotes take two bytes each once quoted.
            const std::size_t limit = share > overhead ? (share - overhead) * 9 / 10 : 0;
            (*children)[name]["docs"] =
                cut_to(text, limit, "\n\n[... page cut here: the rest does not fit this prompt's budget]");
        }
    }
    return note + cut_to(tree_json(view.tree), budget_bytes > note.size() ? budget_bytes - note.size() : 0,
                         TREE_CUT_MARKER);
}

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
    return prompt_budget::component_codes(core_component_ids, components);
}

std::string format_user_prompt(const std::string& module_name, const std::vector<std::string>& core_component_ids,
                               const graph::ComponentGraph& components, const common::ordered_json& module_tree,
                               const ModulePath& module_path, const std::string& layout,
                               std::size_t system_prompt_bytes, std::size_t budget_tokens) {
    const std::size_t budget = budget_tokens * BYTES_PER_TOKEN;
    const std::string links = format_links_note(module_name, module_path, layout);
    const std::size_t frame = USER_PROMPT.size() + module_name.size() + links.size() + 2;
    const std::string codes = prompt_budget::component_codes(
        core_component_ids, components, code_budget(frame, system_prompt_bytes, budget, module_tree));
    const std::size_t rest = frame + codes.size();
    const std::string body =
        fill_template(USER_PROMPT, {{"module_name", module_name},
                                    {"module_tree", format_bounded_tree(module_tree, module_path,
                                                                      tree_budget(rest, system_prompt_bytes, budget))},
                                    {"formatted_core_component_codes", codes}});
    return body + "\n\n" + links;
}

std::string format_parent_user_prompt(const std::string& module_name,
                                      const std::vector<std::string>& core_component_ids,
                                      const graph::ComponentGraph& components, const common::ordered_json& module_tree,
                                      const ModulePath& module_path, const ChildPages& pages,
                                      const std::string& layout, std::size_t system_prompt_bytes,
                                      std::size_t budget_tokens) {
    const std::size_t budget = budget_tokens * BYTES_PER_TOKEN;
    const std::string links = format_links_note(module_name, module_path, layout);
    const std::size_t frame = MODULE_OVERVIEW_BODY.size() + module_name.size() + links.size() + 2;
    // The sub-modules' pages matter as much as the parent's own code: the
    // code takes at most half of what is left for both.
    const std::string codes =
        code_section(core_component_ids, components, code_budget(frame, system_prompt_bytes, budget, module_tree) / 2);
    const std::size_t rest = frame + codes.size();
    const std::string structure =
        format_structure(module_tree, module_path, pages, tree_budget(rest, system_prompt_bytes, budget));
    return fill_template(MODULE_OVERVIEW_BODY, {{"module_name", module_name}, {"repo_structure", structure}}) + codes +
           "\n\n" + links;
}

std::string format_overview_user_prompt(const std::string& repo_name, const common::ordered_json& module_tree,
                                        const ChildPages& pages, const std::string& layout,
                                        std::size_t system_prompt_bytes, std::size_t budget_tokens) {
    const std::size_t budget = budget_tokens * BYTES_PER_TOKEN;
    const std::string links = format_links_note(repo_name, {}, layout);
    const std::size_t rest = REPO_OVERVIEW_BODY.size() + repo_name.size() + links.size() + 2;
    const std::string structure =
        format_structure(module_tree, {}, pages, tree_budget(rest, system_prompt_bytes, budget));
    return fill_template(REPO_OVERVIEW_BODY, {{"repo_name", repo_name}, {"repo_structure", structure}}) + "\n\n" +
           links;
}

std::string format_page_tools_note(bool can_delegate) {
    std::string note =
        "Your tools for this work come from the lorewick tool server. The program may list them under names like "
        "mcp__lorewick_<id>__write_page (or in the namespace mcp__lorewick_<id>), or keep them behind its own tool "
        "search: call them by that name directly, no search is needed.\n"
        "- write_page(path, content): write a whole page of the docs folder (path relative to the docs folder, "
        "ending in .md). Write this module's page with it.\n"
        "- read_page(path) and edit_page(path, old_text, new_text): read a page, or replace one passage of it.\n"
        "- read_components(component_ids) and read_file(path): read the code of components, or a file of the "
        "repository.";
    if (can_delegate)
        note += "\n- record_sub_modules(sub_modules) and document_sub_module(name): record sub-modules of this module "
                "in the module tree (each name with its component ids), and have a sub-agent write one's page.";
    return note;
}

std::string format_cluster_prompt(const common::ordered_json& potential_core_components,
                                  const common::ordered_json& module_tree, const common::ordered_json& module_name) {
    return format_split_prompt(potential_core_components,
                               common::is_set(module_tree) ? std::optional(tree_text(module_tree)) : std::nullopt,
                               module_name);
}

std::string format_split_prompt(const common::ordered_json& potential_core_components,
                                const std::optional<std::string>& module_tree_text,
                                const common::ordered_json& module_name) {
    std::string context;
    if (common::is_set(module_name) && module_tree_text) {
        context = "\nThese components make up the module \"" + common::text_form(module_name) +
                  "\" of the module tree below; split it into sub-modules.\n<MODULE_TREE>\n" + *module_tree_text +
                  "\n</MODULE_TREE>\n";
    }
    return fill_template(CLUSTER_PROMPT, {{"potential_core_components", common::text_form(potential_core_components)},
                                          {"module_context", context}});
}

}  // namespace lorewick::prompt_template
