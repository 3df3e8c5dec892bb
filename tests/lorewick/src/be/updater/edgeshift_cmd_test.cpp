// The "lorewick diff" command on two small graph files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "tests/support/process.hpp"

namespace {

// Exit status and captured streams of one run; code starts at -1 so a result never filled in
// cannot pass as a zero exit.
struct Result {
    int code = -1;
    std::string out, err;
};

Result run_lorewick(const std::vector<std::string>& args) {
    auto r = test_support::run_lorewick(args);
    return {r.exit_code, r.out, r.err};
}

// Fixture folder built from LOREWICK_TEST_DATA, with a trailing slash so file names can be
// appended.
const std::string DATA = std::string(LOREWICK_TEST_DATA) + "/structural/";

}  // namespace

TEST(DiffCommand, PrintsCounts) {
    auto r = run_lorewick({"diff", DATA + "graph_old.json", DATA + "graph_new.json"});
    EXPECT_EQ(r.code, 0) << r.err;
    // Plain output is one "name: count" line per change class in fixed order; the fixture pair
    // holds one body change and one rename.
    EXPECT_EQ(r.out, "added: 0\ndeleted: 0\ninterface: 0\nbody: 1\nedge: 0\nrenamed: 1\n");
}

TEST(DiffCommand, JsonAndRecords) {
    auto r = run_lorewick({"diff", DATA + "graph_old.json", DATA + "graph_new.json", "--json", "--records"});
    ASSERT_EQ(r.code, 0) << r.err;
    // With --json and --records the output is the change-set JSON followed by one JSON record per
    // line, so the last two lines are the records.
    auto lines = common::splitlines(r.out);
    ASSERT_GE(lines.size(), 3u);
    auto rec1 = common::loads(lines[lines.size() - 2]);
    auto rec2 = common::loads(lines.back());
    EXPECT_EQ(rec1["component_id"], "a.py::g");
    EXPECT_EQ(rec1["diff"], "--- a/a.py::g\n+++ b/a.py::g\n@@ -1,2 +1,2 @@\n def g():\n-    return 1\n+    return 2\n");
    EXPECT_EQ(rec2["component_id"], "b.py::f");
    EXPECT_EQ(rec2["similarity"], 1.0);
    // Cutting both record lengths and two newline characters off the end leaves the change-set
    // JSON that precedes them.
    auto set = common::loads(r.out.substr(0, r.out.size() - lines[lines.size() - 2].size() - lines.back().size() - 2));
    EXPECT_EQ(set["renamed"]["a.py::f"], "b.py::f");
}

TEST(DiffCommand, OptionsAndErrors) {
    // --tau-ren 1 needs similarity of at least 1, which an identical body still reaches.
    auto strict = run_lorewick({"diff", DATA + "graph_old.json", DATA + "graph_new.json", "--tau-ren", "1"});
    EXPECT_EQ(strict.code, 0);
    EXPECT_NE(strict.out.find("renamed: 1"), std::string::npos);  // an identical body still counts
    auto cut = run_lorewick({"diff", DATA + "graph_old.json", DATA + "graph_new.json", "--records", "--max-diff-tokens", "2"});
    EXPECT_NE(cut.out.find("... [diff truncated] ..."), std::string::npos);
    auto missing = run_lorewick({"diff", DATA + "graph_old.json", DATA + "nope.json"});
    // A missing input file exits 1 and names the file on stderr, while usage errors, one graph or
    // a non-numeric --tau-ren, exit 2.
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("nope.json"), std::string::npos);
    EXPECT_EQ(run_lorewick({"diff", DATA + "graph_old.json"}).code, 2);
    EXPECT_EQ(run_lorewick({"diff", DATA + "graph_old.json", DATA + "graph_new.json", "--tau-ren", "x"}).code, 2);
}
