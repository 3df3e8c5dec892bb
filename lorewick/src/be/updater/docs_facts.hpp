#pragma once
// What an update reads of its docs folder before it changes anything: the
// module tree (module_tree.json) and the graph the pages document (from
// metadata.json), each file read once, on first use, whatever the steps of
// the update ask of it. A copy shares what was read.

#include <memory>
#include <optional>
#include <string>

#include "lorewick/src/module_tree.hpp"

namespace lorewick::updater::docs_facts {

class DocsFacts {
public:
    // The folder as an absolute path.
    DocsFacts(const std::string& docs_dir);  // NOLINT(google-explicit-constructor): a path names the folder
    const std::string& path() const { return path_; }
    // The module tree as the folder holds it (an empty map when it has
    // none); the errors of reading a damaged one.
    const module_tree::ModuleTree& tree() const;
    // The digest of the graph the pages document; none when the folder
    // records none. ValueError for a recorded value that is no digest.
    const std::optional<std::string>& documented_graph() const;

private:
    struct State;
    std::string path_;
    std::shared_ptr<State> state_;
};

}  // namespace lorewick::updater::docs_facts
