#include "lorewick/src/be/updater/write_roles.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "tests/support/docs_folder.hpp"

namespace {

namespace W = lorewick::updater::write_roles;
using lorewick::graph::ComponentGraph;
using lorewick::graph::Node;
using lorewick::updater::deltabrief::LeafReport;

struct WriteRoles : test_support::DocsFolder {};

// The pages tied through the graph: the strongest first, equal ties by
// stem, at most MAX_NEIGHBOUR_PAGES of them, only pages that exist, each
// with its roles in the order they were first met.
TEST_F(WriteRoles, StrongestExistingNeighboursFirstEqualTiesByStem) {
    const auto tree = common::ordered_json::parse(R"({
      "core": {"components": ["core.py::f"], "children": {}},
      "m1": {"components": ["m1.py::a", "m1.py::b", "m1.py::c"], "children": {}},
      "m2": {"components": ["m2.py::a", "m2.py::b"], "children": {}},
      "m3": {"components": ["m3.py::a"], "children": {}},
      "m4": {"components": ["m4.py::a"], "children": {}},
      "m5": {"components": ["m5.py::a"], "children": {}},
      "m6": {"components": ["m6.py::a"], "children": {}},
      "m7": {"components": ["m7.py::a"], "children": {}},
      "nopage": {"components": ["np.py::a", "np.py::b", "np.py::c", "np.py::d"], "children": {}}})");
    put("module_tree.json", tree.dump());
    for (const char* page : {"core.md", "m1.md", "m2.md", "m3.md", "m4.md", "m5.md", "m6.md", "m7.md"}) put(page);

    ComponentGraph g;
    auto add = [&](const std::string& id, std::vector<std::string> deps) {
        Node n;
        n.depends_on = std::move(deps);
        g.insert_or_assign(id, n);
    };
    // core.py::f uses m7 (one tie, "used-by-changed") and is used by the
    // others; m3 both ways.
    add("core.py::f", {"m7.py::a", "m3.py::a"});
    for (const char* user : {"m1.py::a", "m1.py::b", "m1.py::c", "m2.py::a", "m2.py::b", "m6.py::a", "m5.py::a",
                             "m4.py::a", "m3.py::a", "np.py::a", "np.py::b", "np.py::c", "np.py::d"})
        add(user, {"core.py::f"});

    const W::RoleBuilder builder(d, tree, tree, g, g);
    LeafReport report({"core"});
    report.own = {"core.py::f"};
    const W::WriteRoles roles = builder.roles_for(report);
    std::vector<std::pair<std::string, std::vector<std::string>>> got(roles.begin(), roles.end());
    // Old and new graph are the same here, so every tie counts twice:
    // m1 6, m2 4, m3 4 (two ways), m4..m7 2 each; "nopage" has no page.
    const std::vector<std::pair<std::string, std::vector<std::string>>> want{
        {"core", {"leaf"}},
        {"m1", {"uses-changed"}},
        {"m2", {"uses-changed"}},
        {"m3", {"uses-changed", "used-by-changed"}},
        {"m4", {"uses-changed"}},
        {"m5", {"uses-changed"}},
        {"m6", {"uses-changed"}},
    };
    EXPECT_EQ(got, want);
}

}  // namespace
