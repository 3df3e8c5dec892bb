// `lorewick update`, run as the real program on the sample docs and graphs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "tests/support/process.hpp"

namespace {

namespace files = common::files;
namespace paths = common::paths;

struct CliOutcome {
    int code = -1;
    std::string out, err;
};

CliOutcome update(std::vector<std::string> args) {
    args.insert(args.begin(), "update");
    auto r = test_support::run_lorewick(args);
    return {r.exit_code, r.out, r.err};
}

const std::string EXAMPLES = paths::join(LOREWICK_SOURCE_DIR, "examples");
const std::string DOCS = EXAMPLES + "/docs";
const std::string OLD = EXAMPLES + "/graph_old.json";
const std::string NEW = EXAMPLES + "/graph_new.json";

// Runs the real program with --plan on the sample docs and graphs, and checks both the numbered
// leaf lines and the two summary lines of the text plan.
TEST(UpdatePlanCli, PrintsActiveLeavesInOrder) {
    CliOutcome r = update({DOCS, "--old", OLD, "--new", NEW, "--plan"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> leaves;
    for (const auto& line : common::splitlines(r.out)) {
        auto words = common::split_ws(line);
        // Keeps only the numbered leaf lines, such as "1. storage/models edit own 2, ...". A first
        // word that starts with a digit and ends in a period marks them, and words 1 and 2 give
        // the leaf key and its mode.
        if (words.size() >= 3 && words[0].back() == '.' && std::isdigit(static_cast<unsigned char>(words[0][0])))
            leaves.push_back(words[1] + " " + words[2]);
    }
    // The inner module storage lists a changed component of its own: its
    // page is edited after its sub-modules', before the leaves that use it.
    EXPECT_EQ(leaves, (std::vector<std::string>{"storage/models edit", "auth/tokens edit",
                                                "api/server/middleware edit", "cli edit", "storage/cache delete",
                                                "storage edit", "api/server/routes edit"}));
    // The expected ratios are 6/7 = 0.8571 and 1/7 = 0.1429, the counts in the parentheses taken
    // over the 7 leaves.
    EXPECT_NE(r.out.find("Fall-back ratios: r_leaf 0.8571, r_tree 0.1429 (6 active, 7 leaves, 1 structural)"),
              std::string::npos);
    EXPECT_NE(r.out.find("Change reports: 9 units, 7 active"), std::string::npos);
}

TEST(UpdatePlanCli, JsonForm) {
    // --json prints the plan as one JSON document to parse, and use_up=false is why the middleware
    // report's up list below is empty.
    CliOutcome r = update({DOCS, "--old", OLD, "--new", NEW, "--plan", "--json", "--option", "use_up=false"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto plan = common::loads(r.out);
    std::vector<std::string> keys;
    // The keys are collected in the order items() yields them, so the comparison pins their order
    // as well as which keys appear.
    for (const auto& [k, v] : plan.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"change_set", "repair", "reclustering", "repaired_tree", "adoptions",
                                              "reports", "active", "fallback_ratios", "order", "write_roles",
                                              "fallback", "unowned", "state"}));
    EXPECT_EQ(plan["state"], common::loads(R"({"kind": "fresh"})"));
    EXPECT_EQ(plan["reclustering"], common::ordered_json::array());  // no leaf grew
    // The dump shows the same 6/7 and 1/7 that the text prints rounded to four places, here at
    // full double precision.
    EXPECT_EQ(common::dumps(plan["fallback_ratios"]),
              R"({"r_leaf": 0.8571428571428571, "r_tree": 0.14285714285714285, "n_active": 6, "n_leaves": 7, )"
              R"("n_structural": 1})");
    EXPECT_EQ(plan["order"].size(), 7u);
    // Order entries are key paths given as arrays; storage/cache comes directly before its parent
    // storage, as in the text plan.
    EXPECT_EQ(plan["order"][4], (common::ordered_json{"storage", "cache"}));
    EXPECT_EQ(plan["order"][5], (common::ordered_json{"storage"}));
    const auto& middleware = plan["reports"]["api/server/middleware"];
    EXPECT_EQ(middleware["page"], "middleware");
    EXPECT_TRUE(middleware["up"].empty());  // use_up=false
    EXPECT_EQ(plan["reports"]["storage/cache"]["mode"], "delete");
    EXPECT_EQ(plan["change_set"]["renamed"]["webapp/api/routes.py::get_user"], "webapp/api/routes.py::fetch_user");
    EXPECT_FALSE(plan["repaired_tree"]["storage"]["children"].contains("cache"));
    // The pages each active leaf's run may write: its own, its ancestors'.
    const auto& cache_roles = plan["write_roles"]["storage/cache"];
    EXPECT_EQ(cache_roles["cache"], common::ordered_json::array({"leaf"}));
    EXPECT_EQ(cache_roles["overview"], common::ordered_json::array({"ancestor"}));
    EXPECT_EQ(cache_roles["storage"], common::ordered_json::array({"ancestor"}));
    // There is one write_roles entry per active leaf, as many as the seven entries of order.
    EXPECT_EQ(plan["write_roles"].size(), 7u);
    // The stale references of each leaf's page, and every routing decision.
    EXPECT_EQ(plan["reports"]["api/server/routes"]["refch"], common::ordered_json::array({"get_user"}));
    EXPECT_EQ(plan["reports"]["storage/models"]["refch"], common::ordered_json::array({"cache.md"}));
    ASSERT_EQ(plan["repair"]["routing"].size(), 2u);
    // Routing rule names carry a numbered prefix before the rule's own name.
    EXPECT_EQ(plan["repair"]["routing"][0]["rule"], "3:neighbor_majority");
    EXPECT_EQ(plan["repair"]["routing"][1]["leaf_path"], (common::ordered_json{"storage", "models"}));
    // With the default thresholds 0.9 and 0.5, neither ratio (0.8571 or 0.1429) is above its
    // threshold, so full_rebuild is false.
    EXPECT_EQ(common::dumps(plan["fallback"]),
              R"({"full_rebuild": false, "r_leaf_threshold": 0.9, "r_tree_threshold": 0.5})");
}

// Which way the update goes: above a fall-back threshold, the full rebuild.
TEST(UpdatePlanCli, FallBackThresholds) {
    // Each case sets one threshold through --option and gives the whole Road line expected. 0.8571
    // is not above 0.9, so the update stays incremental. Lowering r_leaf to 0.8 or r_tree to 0.1
    // puts the sample's ratio above it. A threshold of 2 is printed back as 2.0.
    struct Case {
        const char* option;
        const char* road;
    } cases[] = {
        {"fallback_r_leaf=0.9", "Road: incremental update (fall-back above r_leaf 0.9 or r_tree 0.5)"},
        {"fallback_r_leaf=0.8", "Road: full rebuild: r_leaf 0.8571 is above 0.8; every page of the repaired tree is "
                                "written anew"},
        {"fallback_r_tree=0.1", "Road: full rebuild: r_tree 0.1429 is above 0.1; every page of the repaired tree is "
                                "written anew"},
        {"fallback_r_leaf=2", "Road: incremental update (fall-back above r_leaf 2.0 or r_tree 0.5)"},
    };
    for (const auto& c : cases) {
        CliOutcome r = update({DOCS, "--old", OLD, "--new", NEW, "--plan", "--option", c.option});
        ASSERT_EQ(r.code, 0) << r.err;
        // Appending the newline makes the match run to the end of the Road line, so a longer line
        // that merely starts with the expected text does not pass.
        EXPECT_NE(r.out.find(std::string(c.road) + "\n"), std::string::npos) << c.option << "\n" << r.out;
    }
    // A negative threshold is refused like the other bad command lines, with exit code 2.
    EXPECT_EQ(update({DOCS, "--old", OLD, "--new", NEW, "--plan", "--option", "fallback_r_tree=-1"}).code, 2);
}

TEST(UpdatePlanCli, RefusalsAndFailures) {
    // Running the leaf updates needs the repository.
    CliOutcome no_plan = update({DOCS, "--old", OLD, "--new", NEW});
    // Exit code 2 marks a refused command line, with nothing on stdout and a one-line message.
    // Code 1, further down, marks a plan that fails on its inputs.
    EXPECT_EQ(no_plan.code, 2);
    EXPECT_EQ(no_plan.out, "");
    EXPECT_EQ(common::splitlines(no_plan.err).size(), 1u);

    CliOutcome bad_option = update({DOCS, "--old", OLD, "--new", NEW, "--plan", "--option", "k_hop=many"});
    EXPECT_EQ(bad_option.code, 2);
    EXPECT_EQ(common::splitlines(bad_option.err).size(), 1u);

    // Leaving out --new is refused the same way.
    EXPECT_EQ(update({DOCS, "--old", OLD, "--plan"}).code, 2);

    files::TempDir empty("update-cli-docs");
    // A docs folder without a module tree is not refused but fails, with code 1 and a message
    // naming the missing tree.
    CliOutcome no_tree = update({empty.path(), "--old", OLD, "--new", NEW, "--plan"});
    EXPECT_EQ(no_tree.code, 1);
    EXPECT_NE(no_tree.err.find("no module tree"), std::string::npos);

    // An old graph path that does not exist also fails with code 1 and a single error line.
    CliOutcome missing = update({DOCS, "--old", EXAMPLES + "/missing.json", "--new", NEW, "--plan"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(common::splitlines(missing.err).size(), 1u);
}

}  // namespace
