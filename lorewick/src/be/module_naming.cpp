#include "lorewick/src/be/module_naming.hpp"

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/paths.hpp"
#include "lorewick/src/be/pageplan.hpp"

namespace lorewick::module_naming {

std::optional<std::string> resolve_module_doc_path(const std::string& working_dir, const std::string& name,
                                                   const common::ordered_json& module_tree) {
    // A name that cannot be one file name has no page file.
    if (!common::paths::is_safe_component(name)) return std::nullopt;
    return pageplan::find_doc(working_dir, name, module_tree, false);
}

namespace {

// The tree reduced to the one branch that leads down `path`.
common::ordered_json branch(const pageplan::ModulePath& path) {
    common::ordered_json node = common::ordered_json::object();
    for (size_t i = path.size(); i-- > 1;) {
        common::ordered_json parent = common::ordered_json::object();
        parent["children"][path[i]] = std::move(node);
        node = std::move(parent);
    }
    common::ordered_json tree = common::ordered_json::object();
    if (!path.empty()) tree[path.front()] = std::move(node);
    return tree;
}

}  // namespace

ResolveModuleDocPath resolver_for(const common::ordered_json& module_tree) {
    struct FirstPaths {
        const common::ordered_json* tree = nullptr;
        bool walked = false;
        std::unordered_map<std::string, pageplan::ModulePath> of_name;
    };
    auto first = std::make_shared<FirstPaths>();
    first->tree = &module_tree;
    return [first](const std::string& working_dir, const std::string& name,
                   const common::ordered_json& tree) -> std::optional<std::string> {
        if (&tree != first->tree || !tree.is_object()) return resolve_module_doc_path(working_dir, name, tree);
        if (!common::paths::is_safe_component(name)) return std::nullopt;
        if (!first->walked) {
            first->walked = true;
            auto walk = pageplan::iter_tree_paths(tree);
            while (auto path = walk.next()) first->of_name.try_emplace(path->back(), std::move(*path));
        }
        // The page layout's lookup reads nothing of the tree but the first
        // path, in its walk order, that ends in the name: that path's branch
        // is all it needs to give the same answer.
        auto it = first->of_name.find(name);
        const common::ordered_json own =
            it == first->of_name.end() ? common::ordered_json::object() : branch(it->second);
        return pageplan::find_doc(working_dir, name, own, false);
    };
}

}  // namespace lorewick::module_naming
