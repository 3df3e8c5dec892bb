#include "lorewick/src/be/kro_toolkit.hpp"

#include <set>
#include <unordered_set>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/krobridge.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/module_tree.hpp"

namespace lorewick::kro_toolkit {

namespace {

using common::ordered_json;
using kro::toolkit::Method;
using kro::toolkit::Parameter;
using kro::toolkit::ToolKit;

KroToolKit& self_of(ToolKit& kit) { return static_cast<KroToolKit&>(kit); }

std::vector<std::string> text_list(const ordered_json& value, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& v : value) {
        if (!v.is_string()) throw common::TypeError(common::repr_prefix(name) + " must be a list of texts");
        out.push_back(v.get<std::string>());
    }
    return out;
}

Method text_tool(std::string name, std::string doc, std::vector<Parameter> params, bool is_async,
                 std::function<std::string(KroToolKit&, const ordered_json&)> body) {
    params.insert(params.begin(), Parameter{"self"});
    return kro::toolkit::tool()(Method{
        .name = std::move(name),
        .parameters = std::move(params),
        .return_annotation = "string",
        .doc = std::move(doc),
        .is_async = is_async,
        .body = [body = std::move(body)](ToolKit& kit, const ordered_json& kwargs, kro::mcp::Context*) {
            return ordered_json(body(self_of(kit), kwargs));
        },
    });
}

Parameter text_param(std::string name, std::string description) {
    return Parameter{std::move(name), kro::toolkit::ParameterKind::POSITIONAL_OR_KEYWORD, "string", std::nullopt,
                     std::move(description)};
}

std::string capped(std::string text) {
    if (text.size() <= MAX_READ_BYTES) return text;
    text.resize(MAX_READ_BYTES);
    return common::sanitize_utf8(text) + "\n[... cut at " + std::to_string(MAX_READ_BYTES) + " bytes]";
}

// As much of a text file as a reply can show, newlines normalised: only a
// regular file is read (a FIFO would hang the call, a device feed it
// without end), and no more of it than capped() keeps, however large it
// is. Twice the bytes kept are read, since CR LF pairs shrink to one; a
// character cut at the end of what was read is dropped.
std::string read_head(const std::string& full) {
    const size_t limit = 2 * MAX_READ_BYTES + 4;
    std::string bytes = common::files::read_regular(full, limit + 1);
    if (bytes.size() > limit) {
        bytes.resize(limit);
        size_t start = bytes.size();
        while (start > 0 && start + 4 > bytes.size() && (static_cast<unsigned char>(bytes[start - 1]) & 0xC0) == 0x80)
            --start;
        if (start > 0 && static_cast<unsigned char>(bytes[start - 1]) >= 0xC0) bytes.resize(start - 1);
    }
    if (!common::valid_utf8(bytes)) throw common::UnicodeDecodeError("'utf-8' codec can't decode " + common::repr(full));
    return common::files::normalize_newlines(bytes);
}

// `path` (relative, or absolute) resolved under `root`; ValueError when it
// leads out of it, textually or through a link.
std::string under_root(const std::string& root, const std::string& path, const char* what) {
    std::string full = common::paths::normpath(common::paths::join(root, path));
    if (!common::paths::is_within(root, full) || !common::files::RealFolder(root).contains(full))
        throw common::ValueError(std::string(what) + " " + common::repr_prefix(path) + " lies outside its folder");
    return full;
}

// Every component id of `node` and of the modules below it.
void owned_ids(const ordered_json& node, std::unordered_set<std::string>& out) {
    if (!node.is_object()) return;
    if (auto c = node.find("components"); c != node.end() && c->is_array())
        for (const auto& id : *c)
            if (id.is_string()) out.insert(id.get<std::string>());
    if (auto ch = node.find("children"); ch != node.end() && ch->is_object())
        for (const auto& child : *ch) owned_ids(child, out);
}

// Sets the sub-module `name` of `node` to list `ids` (which no module below
// `node` lists any more); returns how many ids went back to `node`. A
// sub-module recorded anew keeps its own sub-modules and its other members,
// and the ids it no longer lists go back to `node`: recording a sub-module
// again never drops a component or a module from the tree.
size_t record_child(ordered_json& node, const std::string& name, const ordered_json& ids) {
    ordered_json& child = node["children"][name];
    if (!child.is_object()) {
        child = ordered_json{{"components", ids}, {"children", ordered_json::object()}};
        return 0;
    }
    const std::vector<std::string> left = module_tree::components_of(child);
    for (const auto& id : left) module_tree::add_component_to(node, id);
    child["components"] = ids;
    if (auto kids = child.find("children"); kids == child.end() || !kids->is_object())
        child["children"] = ordered_json::object();
    return left.size();
}

}  // namespace

const kro::toolkit::KitClass& KroToolKit::klass() {
    static const kro::toolkit::KitClass k = kro::toolkit::KitClass::derive(
        "KroToolKit", ToolKit::klass(), {.server_name = "lorewick", .display_name = "LoreWick", .thread_safe = true},
        {
            text_tool("read_components", "Read the source code of components of the repository by their ids.",
                      {Parameter{"component_ids", kro::toolkit::ParameterKind::POSITIONAL_OR_KEYWORD, "array",
                                 std::nullopt, "Component ids"}},
                      false,
                      [](KroToolKit& k, const ordered_json& a) {
                          return k.read_components(text_list(a["component_ids"], "component_ids"));
                      }),
            text_tool("read_file", "Read a file of the repository (path relative to the repository root).",
                      {text_param("path", "Repository-relative path")}, false,
                      [](KroToolKit& k, const ordered_json& a) { return k.read_file(a["path"].get<std::string>()); }),
            text_tool("read_page", "Read a page of the docs folder (path relative to the docs folder).",
                      {text_param("path", "Docs-relative page path")}, false,
                      [](KroToolKit& k, const ordered_json& a) { return k.read_page(a["path"].get<std::string>()); }),
            text_tool("write_page", "Write a whole page (a .md file) of the docs folder.",
                      {text_param("path", "Docs-relative page path"), text_param("content", "The page's text")},
                      false,
                      [](KroToolKit& k, const ordered_json& a) {
                          return k.write_page(a["path"].get<std::string>(), a["content"].get<std::string>());
                      }),
            text_tool("edit_page", "Replace the one occurrence of old_text in a page with new_text.",
                      {text_param("path", "Docs-relative page path"), text_param("old_text", "Text to replace"),
                       text_param("new_text", "Replacement")},
                      false,
                      [](KroToolKit& k, const ordered_json& a) {
                          return k.edit_page(a["path"].get<std::string>(), a["old_text"].get<std::string>(),
                                             a["new_text"].get<std::string>());
                      }),
            text_tool("record_sub_modules",
                      "Record sub-modules of the current module in the module tree: an object mapping each "
                      "sub-module name to the list of its component ids. A name must be new to the whole module "
                      "tree, or name a sub-module of the current module to record it anew (it keeps its own "
                      "sub-modules; ids it no longer lists go back to the current module). The ids move from the "
                      "current module to the sub-module.",
                      {Parameter{"sub_modules", kro::toolkit::ParameterKind::POSITIONAL_OR_KEYWORD, "object",
                                 std::nullopt, "Sub-module name -> component ids"}},
                      false,
                      [](KroToolKit& k, const ordered_json& a) { return k.record_sub_modules(a["sub_modules"]); }),
            text_tool("document_sub_module",
                      "Have a sub-agent write the page of a recorded sub-module (when delegation is allowed).",
                      {text_param("name", "The sub-module's name")}, true,
                      [](KroToolKit& k, const ordered_json& a) {
                          return k.document_sub_module(a["name"].get<std::string>());
                      }),
        });
    return k;
}

KroToolKit::KroToolKit(backend::LoreWickDeps deps, krobridge::KroBridge* backend, bool allow_subagent,
                       bool tree_tools)
    : deps_(std::move(deps)), backend_(backend), allow_subagent_(allow_subagent), tree_tools_(tree_tools) {}

bool KroToolKit::offers(const std::string& name) const {
    if (name == "record_sub_modules" || name == "document_sub_module") return tree_tools_;
    return true;
}

std::string KroToolKit::read_components(const std::vector<std::string>& component_ids) const {
    if (!deps_.components) return "No component graph is available.";
    std::string out;
    for (const auto& id : component_ids) {
        const graph::Node* node = deps_.components->find(id);
        if (!node) {
            out += "## " + id + "\n(not in the component graph)\n\n";
            continue;
        }
        out += "## " + id + "\n";
        if (node->relative_path) out += "File: " + node->relative_path->str() + "\n";
        out += "```\n" + std::string(graph::text_or_empty(node->source_code)) + "\n```\n\n";
    }
    return capped(out);
}

std::string KroToolKit::read_file(const std::string& path) const {
    return capped(read_head(under_root(deps_.absolute_repo_path, path, "File")));
}

std::string KroToolKit::read_page(const std::string& path) const {
    return capped(read_head(under_root(deps_.absolute_docs_path, path, "Page")));
}

std::string KroToolKit::page_path(const std::string& path) const {
    if (common::paths::splitext(path).second != ".md") throw common::ValueError("Only .md pages may be written");
    std::string full = under_root(deps_.absolute_docs_path, path, "Page");
    if (!deps_.may_write(full))
        throw common::ValueError("Page " + common::repr_prefix(path) + " is outside the write set");
    // Before any folder of it is made.
    common::files::check_path_fits(full);
    return full;
}

namespace {

// A page past the size every reader takes would be written only to be
// refused by them all.
void check_page_size(const std::string& content) {
    if (content.size() > pageplan::MAX_PAGE_FILE_BYTES)
        throw common::ValueError("The page would hold more than " + std::to_string(pageplan::MAX_PAGE_FILE_BYTES >> 20) +
                                 " MiB; write a shorter page");
}

}  // namespace

std::string KroToolKit::write_page(const std::string& path, const std::string& content) {
    std::string full = page_path(path);
    check_page_size(content);
    common::files::make_dirs(common::paths::dirname(full));
    common::files::write_atomic(full, content);
    return "Wrote " + common::paths::relpath(full, deps_.absolute_docs_path);
}

std::string KroToolKit::edit_page(const std::string& path, const std::string& old_text, const std::string& new_text) {
    std::string full = page_path(path);
    std::string text = pageplan::read_page_text(full);
    if (old_text.empty()) throw common::ValueError("old_text must not be empty");
    auto at = text.find(old_text);
    if (at == std::string::npos) throw common::ValueError("old_text does not occur in the page");
    if (text.find(old_text, at + 1) != std::string::npos)
        throw common::ValueError("old_text occurs more than once in the page");
    text.replace(at, old_text.size(), new_text);
    check_page_size(text);
    common::files::write_atomic(full, text);
    return "Edited " + common::paths::relpath(full, deps_.absolute_docs_path);
}

ordered_json* KroToolKit::current_node() const {
    if (!deps_.module_tree) return nullptr;
    return module_tree::node_at(*deps_.module_tree, deps_.path_to_current_module);
}

std::string KroToolKit::record_sub_modules(const ordered_json& sub_modules) {
    if (!tree_tools_) throw common::ValueError("This run may not change the module tree");
    ordered_json* node = current_node();
    if (!node) throw common::ValueError("The current module has no node in the module tree");
    // Sub-modules split what the current module owns (its components and
    // those of the modules below it): an id of another module, or of no
    // component at all, would leave a tree that fails the ownership check,
    // so the whole call is refused first.
    std::unordered_set<std::string> own;
    owned_ids(*node, own);
    std::unordered_set<std::string> taken;
    std::vector<std::string> names;
    // A page is found by its module's name, so a name that another module
    // of the tree has, or the overview's, would give two modules one page.
    // A sub-module of this module may be recorded anew under its name.
    const std::set<std::string> modules = module_tree::all_names(*deps_.module_tree);
    std::set<std::string> used = modules;
    for (const auto& name : module_tree::child_names(*node))
        if (sub_modules.contains(name)) used.erase(name);
    // Nor may it take a page that no module owns (a hand-written guide).
    std::set<std::string> pages;
    for (const auto& [stem, rel] : pageplan::list_doc_files(deps_.absolute_docs_path, *deps_.module_tree))
        if (!modules.count(stem)) pages.insert(stem);
    for (auto it = sub_modules.begin(); it != sub_modules.end(); ++it) {
        // The check every command makes of a tree's names: a name it let
        // through here would leave a tree that no command takes.
        if (auto fault = module_tree::name_fault(it.key()))
            throw common::ValueError("Sub-module refused: " + *fault + "; choose another name");
        if (used.count(it.key()))
            throw common::ValueError("Sub-module name " + common::repr_prefix(it.key()) +
                                     " is already a module of the tree; choose another name");
        if (pages.count(it.key()))
            throw common::ValueError("Sub-module name " + common::repr_prefix(it.key()) +
                                     " is the name of a page of the docs folder that is no module's; choose another "
                                     "name");
        if (!it.value().is_array())
            throw common::TypeError("Sub-module " + common::repr_prefix(it.key()) + " must map to a list of ids");
        for (const auto& id : text_list(it.value(), it.key())) {
            const std::string where = " (sub-module " + common::repr_prefix(it.key()) + ")";
            if (!deps_.components || !deps_.components->find(id))
                throw common::ValueError("Component " + common::repr_prefix(id) + " is not in the component graph" +
                                         where);
            if (!own.count(id))
                throw common::ValueError("Component " + common::repr_prefix(id) + " is not owned by " +
                                         common::repr_prefix(deps_.current_module_name) + where);
            if (!taken.insert(id).second)
                throw common::ValueError("Component " + common::repr_prefix(id) +
                                         " is given to more than one sub-module" + where);
        }
    }
    tree_changed_ = true;
    // The ids move: the module and the modules below it list them no more,
    // so each stays owned by exactly one module.
    if (auto list = node->find("components"); list != node->end() && list->is_array()) {
        ordered_json kept = ordered_json::array();
        for (auto& id : *list)
            if (!(id.is_string() && taken.count(id.get_ref<const std::string&>()))) kept.push_back(std::move(id));
        *list = std::move(kept);
    }
    if (!(*node)["children"].is_object()) (*node)["children"] = ordered_json::object();
    module_tree::remove_components((*node)["children"], taken);
    size_t returned = 0;
    for (auto it = sub_modules.begin(); it != sub_modules.end(); ++it) {
        returned += record_child(*node, it.key(), it.value());
        names.push_back(it.key());
    }
    std::string reply =
        "Recorded " + common::counted(names.size(), "sub-module", "sub-modules") + " of " + deps_.current_module_name;
    if (returned)
        reply += "; " + common::counted(returned, "component", "components") +
                 " that a sub-module recorded anew no longer lists " + (returned == 1 ? "stays" : "stay") + " with " +
                 deps_.current_module_name;
    return reply;
}

std::string KroToolKit::document_sub_module(const std::string& name) {
    if (!allow_subagent_ || !backend_ || !tree_tools_) throw common::ValueError("This run may not start sub-agents");
    ordered_json* node = current_node();
    if (!node || !node->contains("children") || !(*node)["children"].is_object() ||
        !(*node)["children"].contains(name))
        throw common::ValueError("Record the sub-module " + common::repr_prefix(name) + " first");
    const ordered_json& child = (*node)["children"][name];
    std::vector<std::string> ids =
        child.contains("components") && child["components"].is_array() ? text_list(child["components"], name)
                                                                         : std::vector<std::string>{};
    std::vector<std::string> path = deps_.path_to_current_module;
    path.push_back(name);
    static const graph::ComponentGraph empty;
    try {
        backend_->_run_module_agent_on(name, deps_.components ? *deps_.components : empty, ids, path,
                                       deps_.absolute_docs_path, deps_.current_depth + 1, deps_.module_tree);
    } catch (const common::Interruption&) {
        // The tool call runs on a server thread, which only ordinary errors
        // may leave; the parent's own run sees the same stop request.
        throw common::RuntimeError("The run of sub-module " + name + " was interrupted");
    }
    return "Documented sub-module " + name;
}

}  // namespace lorewick::kro_toolkit
