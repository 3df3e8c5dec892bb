#pragma once
// Small helpers shared by the cross-linker tests: a throw-away docs folder,
// module trees from JSON text and component graphs in a few lines.

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "lorewick/src/be/crosslinker.hpp"
#include "lorewick/src/graph.hpp"

namespace crosslinker_testing {

namespace cl = lorewick::crosslinker;

class Docs {
public:
    Docs() : dir_("crosslinker") {}
    const std::string& path() const { return dir_.path(); }
    std::string file(const std::string& rel) const { return common::paths::join(dir_.path(), rel); }
    void write(const std::string& rel, const std::string& text) const {
        std::string full = file(rel);
        common::files::make_dirs(common::paths::dirname(full));
        common::files::write_atomic(full, text);
    }
    std::string read(const std::string& rel) const { return common::files::read_bytes(file(rel)); }

private:
    common::files::TempDir dir_;
};

inline common::ordered_json tree(const std::string& json) { return common::loads(json); }

// A component graph from (id, depends_on) pairs.
inline lorewick::graph::ComponentGraph graph_of(
    std::initializer_list<std::pair<std::string, std::vector<std::string>>> nodes) {
    lorewick::graph::ComponentGraph g;
    for (const auto& [id, deps] : nodes) {
        lorewick::graph::Node n;
        n.id = id;
        n.depends_on = deps;
        g.insert_or_assign(id, n);
    }
    return g;
}

// Never finds a page by another name.
inline cl::ResolveModuleDocPath no_resolve() {
    return [](const std::string&, const std::string&, const cl::ModuleTree&) -> std::optional<std::string> {
        return std::nullopt;
    };
}

}  // namespace crosslinker_testing
