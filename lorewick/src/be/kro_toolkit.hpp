#pragma once
// The product's tool server for documentation agents: read the module's
// components and files of the repository, read, write and edit pages of
// the docs folder, record sub-modules of the current module in the module
// tree and, when the run allows it, document one sub-module through a
// nested module run a level deeper. Arguments are quoted in errors by their
// start only: a page may be megabytes long.
//
// The kit is thread-safe (one call at a time). Pages are the only files it
// writes: ".md" files under the docs folder (normalised, no link leading
// out), within the run's write set when it has one, written atomically, so
// an interrupted write never leaves an empty page that a later run would
// take for a finished one. Repository reads stay under the repository and
// are capped.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "kro/toolkit/toolkit.hpp"
#include "lorewick/src/be/backend.hpp"

namespace lorewick::krobridge {
class KroBridge;
}

namespace lorewick::kro_toolkit {

// Largest repository file or page handed to the agent, in bytes.
inline constexpr std::size_t MAX_READ_BYTES = 256 * 1024;

class KroToolKit : public kro::toolkit::ToolKit {
public:
    // `backend` may be null when `allow_subagent` is false. Without
    // `tree_tools` the kit neither offers nor runs the tools that change
    // the module tree (an update run works on pages only).
    KroToolKit(backend::LoreWickDeps deps, krobridge::KroBridge* backend, bool allow_subagent,
               bool tree_tools = true);

    static const kro::toolkit::KitClass& klass();
    const kro::toolkit::KitClass& kit_class() const override { return klass(); }
    bool offers(const std::string& name) const override;

    // --- the tools' bodies (the kit's lock is held while they run) -------------
    std::string read_components(const std::vector<std::string>& component_ids) const;
    std::string read_file(const std::string& path) const;
    std::string read_page(const std::string& path) const;
    std::string write_page(const std::string& path, const std::string& content);
    std::string edit_page(const std::string& path, const std::string& old_text, const std::string& new_text);
    // Records sub-modules under the current module. Refused (ValueError,
    // the tree unchanged) unless each id is a component of the graph owned
    // by the current module (or a module below it), held by one sub-module
    // only, and each name is one safe path component that no other module
    // of the tree has and that is not the overview's. The ids then leave the
    // module and the modules below it, so each has one owner. A sub-module of
    // the current module may be recorded anew: it keeps its sub-modules, and
    // the ids it no longer lists go back to the current module, so the ids
    // under the current module stay the same.
    std::string record_sub_modules(const common::ordered_json& sub_modules);
    std::string document_sub_module(const std::string& name);

    // The absolute page path for a docs-relative `path`, or ValueError
    // saying why the kit refuses to write it.
    std::string page_path(const std::string& path) const;

    const backend::LoreWickDeps& deps() const { return deps_; }
    bool allow_subagent() const { return allow_subagent_; }
    // True once an MCP client has opened a session with the kit's latest
    // server (the agent serves the kit for its run).
    bool reached() const { return _last_server && _last_server->initialized(); }
    // True once a tool of this kit has changed the module tree.
    bool tree_changed() const { return tree_changed_; }

private:
    // The current module's node in the tree; null when there is none.
    common::ordered_json* current_node() const;

    backend::LoreWickDeps deps_;
    krobridge::KroBridge* backend_;
    bool allow_subagent_;
    bool tree_tools_;
    bool tree_changed_ = false;
};

}  // namespace lorewick::kro_toolkit
