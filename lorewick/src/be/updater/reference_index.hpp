#pragma once
// The reference index of the pages: what each page refers to (component ids,
// links to other pages, component names), and the names that single out one
// component of a graph.

#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/graph.hpp"

namespace lorewick::updater::reference_index {

// Page stem -> {"ids": [...], "links": [...], "names": [...]}, each optional.
using RefIndex = common::ordered_json;

// The display name of a component: its "name", else the last segment of the
// symbol part of its id ("pkg/a.py::Cls.meth" -> "meth").
std::string name_of(std::string_view id, const graph::Node& node);

// The names of those `ids` (present in `graph`) that no other component of
// `graph` bears.
std::set<std::string> unique_names_of(const graph::ComponentGraph& graph, const std::set<std::string>& ids);

// The reference index of the pages of `docs_dir`, for an update from
// `old_graph` to `new_graph`. For each page that refers to anything, sorted
// lists of: "ids", the component ids of either graph it names; "links", the
// stems of the pages it links to; "names", the component names of either
// graph it mentions as the cross-linker reads them (in a code span any name
// of three or more characters, in running text a name of four or more that
// reads as code). A page that cannot be read refers to nothing; one that no
// reader can take (not a regular file, or too large: refused unread) is
// also put into `unread`, when given, with why. `docs_tree` is the folder's
// module tree when the caller has read it already (null: read here).
RefIndex build_reference_index(const std::string& docs_dir, const graph::ComponentGraph& old_graph,
                               const graph::ComponentGraph& new_graph,
                               const common::ordered_json& docs_tree = nullptr,
                               std::vector<pageplan::UnreadPage>* unread = nullptr);

}  // namespace lorewick::updater::reference_index
