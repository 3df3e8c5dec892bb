#pragma once
// The reference index of the pages: what each page refers to (component ids,
// links to other pages, component names), and the names that single out one
// component of a graph.

#include <set>
#include <string>

#include "common/json.hpp"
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

}  // namespace lorewick::updater::reference_index
