#include "lorewick/src/graph.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"

using namespace lorewick::graph;

TEST(Graph, RoundTripKeepsOrderAndAbsence) {
    auto j = common::loads(R"({"b.py::f": {"name": "f", "depends_on": ["a.py::g"], "parameters": ["x"]},
                              "a.py::g": {"name": "g", "relative_path": null}})");
    ComponentGraph g = graph_from_json(j);
    ASSERT_EQ(g.keys(), (std::vector<std::string>{"b.py::f", "a.py::g"}));
    EXPECT_EQ(g.at("b.py::f").depends_on->front(), "a.py::g");
    EXPECT_FALSE(g.at("a.py::g").relative_path);
    EXPECT_FALSE(g.at("a.py::g").depends_on);
    EXPECT_EQ(common::dumps(graph_to_json(g)),
              R"({"b.py::f": {"name": "f", "depends_on": ["a.py::g"], "parameters": ["x"]}, "a.py::g": {"name": "g"}})");
}

TEST(Graph, BadShapesAreClearErrors) {
    EXPECT_THROW(graph_from_json(common::loads("[]")), common::ValueError);
    EXPECT_THROW(graph_from_json(common::loads(R"({"x": 1})")), common::ValueError);
    EXPECT_THROW(graph_from_json(common::loads(R"({"x": {"depends_on": [1]}})")), common::ValueError);
}
