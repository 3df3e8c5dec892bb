#pragma once
// What an update reads of its docs folder: the module tree
// (module_tree.json), and the layout and the graph the pages document (from
// metadata.json), each file read once, on first use, whatever the steps of
// the update ask of it. A copy shares what was read. A metadata file that
// cannot be read or parsed counts as none for what it records; a run that
// would record into it is refused before it changes anything.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ordered_map.hpp"
#include "lorewick/src/graph.hpp"
#include "lorewick/src/module_tree.hpp"

namespace lorewick::updater::docs_facts {

// What the last update left owned by no module, as an update to a graph
// reads the metadata's list: only components of that graph count.
struct LeftOut {
    std::vector<std::string> ids;  // the listed components of the graph, in listed order, each once
    std::size_t dropped = 0;       // listed ids that are no component of it, each counted once
};

// Old id -> new id of the renames of a change set.
using Renames = common::OrderedMap<std::string, std::string>;

// `listed` (the metadata's list) read against `graph`: an id that
// `renamed` pairs with a new one stands for that one (a file that moved
// takes its left-out components with it); an id that is then no component
// of `graph` (its component was removed, or the list was edited) is
// dropped and counted; one listed twice, or under both its ids, is taken
// or counted once. Linear in the list.
LeftOut read_left_out(const std::vector<std::string>& listed, const graph::ComponentGraph& graph,
                      const Renames* renamed = nullptr);

class DocsFacts {
public:
    // The folder as an absolute path. Its module tree is read by the path
    // as typed, so that a refused tree file is named as the user named it,
    // as every command names it.
    DocsFacts(const std::string& docs_dir);  // NOLINT(google-explicit-constructor): a path names the folder
    const std::string& path() const { return path_; }
    // The module tree as the folder holds it (an empty map when it has
    // none); the errors of reading a damaged one.
    const module_tree::ModuleTree& tree() const;
    // The digest of the graph the pages document; none when the folder
    // records none. ValueError for a recorded value that is no digest.
    const std::optional<std::string>& documented_graph() const;
    // The components the last update left owned by no module, as the
    // metadata lists them (docs_metadata::UNOWNED_KEY; none: empty).
    // ValueError for a list that is not one of ids.
    const std::vector<std::string>& left_unowned() const;
    // left_unowned() read (read_left_out) against `new_graph`, the graph
    // the docs document: no rename leads there. An update from another
    // graph reads the list through its change set's renames instead. The
    // graph is parsed only for a list that is not empty.
    const LeftOut& left_out(const graph::GraphFile& new_graph) const;
    // The layout the metadata records (none when it records none), and the
    // layout the pages are in (flat when none is recorded).
    const std::optional<std::string>& recorded_layout() const;
    std::string layout() const;
    // ValueError when the metadata file could not be recorded into at the
    // end of a run (it cannot be read, or holds no JSON object).
    void check_recordable() const;

private:
    struct State;
    std::string path_;
    std::string typed_;
    std::shared_ptr<State> state_;
    const State& metadata() const;
};

}  // namespace lorewick::updater::docs_facts
