#include "lorewick/src/be/updater/reference_index.hpp"

#include <gtest/gtest.h>

namespace {

using namespace lorewick::updater::reference_index;
using lorewick::graph::ComponentGraph;
using lorewick::graph::Node;

TEST(ReferenceIndex, UniqueNames) {
    ComponentGraph g;
    g["a.py::Cache"] = Node{};
    g["b.py::Cache"] = Node{};
    g["a.py::Store.load"] = Node{};
    Node named;
    named.name = "Loader";
    g["c.py::X"] = named;
    EXPECT_EQ(name_of("a.py::Store.load", g.at("a.py::Store.load")), "load");
    EXPECT_EQ(unique_names_of(g, {"a.py::Cache", "a.py::Store.load", "c.py::X", "missing"}),
              (std::set<std::string>{"Loader", "load"}));
    EXPECT_TRUE(unique_names_of(g, {}).empty());
}

}  // namespace
