/*
 * Builds the old and new component graphs and the module tree in memory, then writes them out on
 * request. The constructor makes one pass over the method indexes and decides, for each index,
 * whether the new graph gets a changed body, a renamed id or an unchanged copy. It then adds the
 * new methods and the three small modules, and keeps the new ids of renames and additions so tests
 * can look them up. write only serialises what the constructor built, so it may be called more
 * than once and with any folders.
 */
#pragma once
// A generated repository whose library is one large file, for updates
// across many changes of it: "shop/app.py" holds 320 methods (about 270 KB
// of code) beside three small modules, and the next version changes 160 of
// them in that file: 100 bodies, 30 renames (the body kept, the name
// changed) and 30 new methods. Deterministic; written as the docs folder
// (module tree, metadata, one page per module) and the two graph files.

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/paths.hpp"

namespace e2e_support::large_library {

inline constexpr std::size_t METHODS = 320;
// Indexes below this get code variant 1 in the new graph. The rename range starts where this one
// ends, so the two ranges never overlap.
inline constexpr std::size_t BODY_CHANGES = 100;  // methods 0..99
inline constexpr std::size_t RENAMES = 30;        // methods 100..129
// Added methods are numbered 0..ADDED-1 on their own. Their classes are therefore Handler0 and
// Handler1, and their code constants start at METHODS.
inline constexpr std::size_t ADDED = 30;
inline const std::string LIBRARY = "shop/app.py";

inline std::string method_name(std::size_t i) { return "handle_step_" + std::to_string(i); }
inline std::string renamed_name(std::size_t i) { return "process_stage_" + std::to_string(i); }
inline std::string added_name(std::size_t j) { return "serve_extra_" + std::to_string(j); }
// Sixteen consecutive indexes share a class: index 37 gives 37 / 16 = 2, so Handler2.
inline std::string class_of(std::size_t i) { return "Handler" + std::to_string(i / 16); }
// An id reads like shop/app.py::Handler2.handle_step_37. The class comes from the index and not
// the name, so a renamed method keeps its class in the new id.
inline std::string id_of(std::size_t i, const std::string& name) { return LIBRARY + "::" + class_of(i) + "." + name; }

// About 850 bytes of a method's code; `variant` changes one line.
inline std::string method_code(const std::string& name, std::size_t i, int variant = 0) {
    std::string code = "def " + name + "(self, request, context=None):\n";
    code += "    \"\"\"Answer one request of step " + std::to_string(i) + " and record what it did.\"\"\"\n";
    // Each line's constant is i*31+line. Since line stays below 14 and the step is 31, no two
    // methods share a constant: step 2 uses 62..75 and step 3 starts at 93.
    for (int line = 0; line < 14; ++line)
        code += "    value_" + std::to_string(line) + " = self.compute(request, " + std::to_string(i * 31 + line) +
                ", context)  # stage " + std::to_string(line) + "\n";
    // Only this last line depends on variant. A body change therefore differs from the old code in
    // one line, by the added strict=True.
    code += variant ? "    return self.finish(request, value_13, strict=True)\n"
                    : "    return self.finish(request, value_13)\n";
    return code;
}

inline nlohmann::json node(const std::string& name, const std::string& path, const std::string& code,
                           const std::vector<std::string>& uses = {}) {
    // Every component is a method with the same three parameters. No caller here passes uses, so
    // depends_on is always empty and no component depends on another.
    return {{"name", name},       {"component_type", "method"}, {"relative_path", path},
            {"depends_on", uses}, {"source_code", code},         {"parameters", {"self", "request", "context"}}};
}

struct Repository {
    nlohmann::json old_graph = nlohmann::json::object();
    nlohmann::json new_graph = nlohmann::json::object();
    nlohmann::json tree = nlohmann::json::object();
    // Both are filled in index order: 30 renamed ids from methods 100..129, then 30 added ids.
    std::vector<std::string> renamed_to, added;  // new ids

    Repository() {
        // Only old ids go into the library module's component list, so the module tree describes
        // the old version.
        nlohmann::json library = nlohmann::json::array();
        for (std::size_t i = 0; i < METHODS; ++i) {
            const std::string id = id_of(i, method_name(i));
            old_graph[id] = node(method_name(i), LIBRARY, method_code(method_name(i), i));
            library.push_back(id);
            if (i < BODY_CHANGES) {
                // Same id and name, code variant 1.
                new_graph[id] = node(method_name(i), LIBRARY, method_code(method_name(i), i, 1));
            } else if (i < BODY_CHANGES + RENAMES) {
                const std::string to = id_of(i, renamed_name(i));
                // The id and name become process_stage_i, but the code still comes from
                // method_name(i). The def line keeps the old name, and the code text equals the
                // old node's.
                new_graph[to] = node(renamed_name(i), LIBRARY, method_code(method_name(i), i));
                renamed_to.push_back(to);
            } else {
                // Copied from the old graph, so an unchanged method is identical in both versions.
                new_graph[id] = old_graph[id];
            }
        }
        for (std::size_t j = 0; j < ADDED; ++j) {
            const std::string id = id_of(j, added_name(j));
            // Code index METHODS + j keeps the added methods' constants apart from every old
            // method's constants.
            new_graph[id] = node(added_name(j), LIBRARY, method_code(added_name(j), METHODS + j));
            added.push_back(id);
        }
        // The library module has no child modules; its components are listed in index order.
        tree["library"] = {{"components", library}, {"children", nlohmann::json::object()}};
        for (const char* small : {"cli", "config", "storage"}) {
            const std::string path = std::string("shop/") + small + ".py";
            nlohmann::json ids = nlohmann::json::array();
            for (int k = 0; k < 3; ++k) {
                const std::string name = std::string(small) + "_helper_" + std::to_string(k);
                const std::string id = path + "::" + name;
                // Helpers are identical in both graphs. Their ids carry no class, just path::name,
                // for example shop/cli.py::cli_helper_0.
                old_graph[id] = new_graph[id] = node(name, path, "def " + name + "():\n    return " + std::to_string(k) + "\n");
                ids.push_back(id);
            }
            tree[small] = {{"components", ids}, {"children", nlohmann::json::object()}};
        }
    }

    // The docs folder `docs` (flat layout) and the graphs "graph_old.json"
    // and "graph_new.json" in `dir`.
    void write(const std::string& dir, const std::string& docs) const {
        namespace files = common::files;
        namespace paths = common::paths;
        // Only the docs folder is created here. The two graph files go straight into dir.
        files::make_dirs(docs);
        files::write_atomic(paths::join(dir, "graph_old.json"), old_graph.dump());
        files::write_atomic(paths::join(dir, "graph_new.json"), new_graph.dump());
        files::write_atomic(paths::join(docs, "module_tree.json"), tree.dump(2));
        // Declares the flat layout, in which every module page sits directly in the docs folder.
        files::write_atomic(paths::join(docs, "metadata.json"), R"({"generation_info": {"layout": "flat"}})");
        std::string overview = "# shop\n\nModules: [library](library.md), [cli](cli.md), [config](config.md), "
                               "[storage](storage.md).\n";
        files::write_atomic(paths::join(docs, "overview.md"), overview);
        std::string page = "# library\n\nThe request handlers of the shop, one class per group of steps.\n\n";
        // Lists every eighth method (0, 8, ..., 312): 40 lines, each naming the old method name.
        for (std::size_t i = 0; i < METHODS; i += 8) page += "- `" + method_name(i) + "` answers step " + std::to_string(i) + ".\n";
        files::write_atomic(paths::join(docs, "library.md"), page);
        // Each small module gets a two-line page that links back to the library page.
        for (const char* small : {"cli", "config", "storage"})
            files::write_atomic(paths::join(docs, std::string(small) + ".md"),
                                std::string("# ") + small + "\n\nSmall helpers. See [library](library.md).\n");
    }
};

}  // namespace e2e_support::large_library
