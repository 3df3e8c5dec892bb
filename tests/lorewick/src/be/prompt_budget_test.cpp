#include "lorewick/src/be/prompt_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "common/text.hpp"

namespace pb = lorewick::prompt_budget;

TEST(PromptBudget, FairSharesKeepSmallTextsWholeAndSplitTheRest) {
    struct Case {
        std::vector<std::size_t> sizes;
        std::size_t total;
        std::vector<std::size_t> shares;
    };
    const std::vector<Case> cases = {
        {{10, 20, 30}, 100, {10, 20, 30}},       // all fit
        {{10, 500, 500}, 310, {10, 150, 150}},   // the small one whole, the others equal
        {{500, 10, 90, 500}, 300, {100, 10, 90, 100}},
        {{7, 7}, 0, {0, 0}},
        {{}, 50, {}},
    };
    for (const auto& c : cases) {
        const auto shares = pb::fair_shares(c.sizes, c.total);
        EXPECT_EQ(shares, c.shares);
        EXPECT_LE(std::accumulate(shares.begin(), shares.end(), std::size_t{0}), c.total);
    }
}

TEST(PromptBudget, HeadOfEndsAtALineOrACharacterNeverInsideOne) {
    EXPECT_EQ(pb::head_of("short", 10), "short");
    EXPECT_EQ(pb::head_of("line one\nline two\nline three", 20), "line one\nline two");
    // No line end near the cut: the bytes up to it, never half a character.
    EXPECT_EQ(pb::head_of("\xC3\xA9\xC3\xA9\xC3\xA9", 3), "\xC3\xA9");
}

namespace {

void add_component(lorewick::graph::ComponentGraph& graph, const std::string& id, const std::string& path,
                   std::size_t bytes) {
    lorewick::graph::Node node;
    node.relative_path = path;
    node.language = "python";
    std::string code = "def f():\n";
    while (code.size() < bytes) code += "    x = x + 1\n";
    node.source_code = code;
    graph[id] = node;
}

}  // namespace

// A module whose code far outgrows the budget: every component is named
// with its file, the short one stays whole, a cut one says what is missing
// and how to read it, and those without code are listed with how to read it.
TEST(PromptBudget, ComponentCodesCutToTheBudgetNameEveryComponent) {
    lorewick::graph::ComponentGraph graph;
    add_component(graph, "big.py::Huge", "big.py", 300000);
    add_component(graph, "small.py::tiny", "small.py", 200);
    add_component(graph, "mid.py::Mid", "mid.py", 40000);
    const std::vector<std::string> ids = {"big.py::Huge", "small.py::tiny", "mid.py::Mid", "absent::x"};

    const std::string whole = pb::component_codes(ids, graph);
    EXPECT_GT(whole.size(), 340000u);
    EXPECT_FALSE(common::contains(whole, "left out"));

    const std::string cut = pb::component_codes(ids, graph, 20000);
    EXPECT_LE(cut.size(), 20000u);
    for (const char* name : {"# File: small.py\n## Component: small.py::tiny", "# File: mid.py\n## Component: mid.py::Mid",
                             "\n- big.py::Huge (big.py)"})
        EXPECT_TRUE(common::contains(cut, name)) << name;
    EXPECT_TRUE(common::contains(cut, "read_components([\"mid.py::Mid\"]) or read_file(\"mid.py\")"));
    EXPECT_TRUE(common::contains(cut, "read_components(component_ids) or read_file(path)"));
    EXPECT_FALSE(common::contains(cut, "read_components([\"small.py::tiny\"])"));
    EXPECT_FALSE(common::contains(cut, "absent::x"));

    // Too small even for the code's frames: the components by name alone.
    const std::string names = pb::component_codes(ids, graph, 300);
    EXPECT_TRUE(common::contains(names, "- big.py::Huge (big.py)\n- small.py::tiny (small.py)\n- mid.py::Mid (mid.py)"));
    EXPECT_TRUE(common::contains(names, "read_components(component_ids)"));
}

// Many components, none large, far more code than room: the room is filled
// and not reserved. Components keep their whole code smallest first, in
// the order given; the next smallest gets a head of its code; the largest
// are named in the list; what stays unused is less than one cut's marker.
TEST(PromptBudget, ComponentCodesFillTheRoomSmallestFirst) {
    lorewick::graph::ComponentGraph graph;
    std::vector<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        // Sizes 100, 350, 600, ... in a shuffled order.
        const int rank = (i * 71) % 200;
        ids.push_back("m.py::c" + std::to_string(i));
        add_component(graph, ids.back(), "m.py", 100 + 250 * static_cast<std::size_t>(rank));
    }
    const std::size_t budget = 30000;
    const std::string codes = pb::component_codes(ids, graph, budget);
    EXPECT_LE(codes.size(), budget);
    EXPECT_GE(codes.size(), budget - 600);

    std::vector<int> whole_ranks, cut_ranks, named_ranks;
    std::size_t last_at = 0;
    for (int i = 0; i < 200; ++i) {
        const std::string& id = ids[i];
        const int rank = (i * 71) % 200;
        const std::size_t at = codes.find("## Component: " + id + "\n");
        if (at == std::string::npos) {
            EXPECT_TRUE(common::contains(codes, "\n- " + id + " (m.py)")) << id;
            named_ranks.push_back(rank);
            continue;
        }
        EXPECT_GT(at, last_at) << "the given order is kept";
        last_at = at;
        (common::contains(codes, "read_components([\"" + id + "\"])") ? cut_ranks : whole_ranks).push_back(rank);
    }
    ASSERT_FALSE(whole_ranks.empty());
    ASSERT_EQ(cut_ranks.size(), 1u);
    // The smallest ones whole (ranks 0 .. k-1), the next one cut.
    EXPECT_EQ(*std::max_element(whole_ranks.begin(), whole_ranks.end()) + 1, cut_ranks[0]);
    EXPECT_EQ(whole_ranks.size(), static_cast<std::size_t>(cut_ranks[0]));
    EXPECT_GT(*std::min_element(named_ranks.begin(), named_ranks.end()), cut_ranks[0]);
    EXPECT_EQ(whole_ranks.size() + cut_ranks.size() + named_ranks.size(), ids.size());
}

// A budget is a whole number of tokens, 1 or more, that an int holds; the
// error says what is needed and quotes what was given.
TEST(PromptBudget, BudgetTokensAreAWholeNumberOneOrMore) {
    EXPECT_EQ(pb::parse_budget_tokens("1"), 1);
    EXPECT_EQ(pb::parse_budget_tokens("24000"), 24000);
    EXPECT_EQ(pb::parse_budget_tokens("2147483647"), 2147483647);
    const struct {
        const char* given;
        const char* message;
    } refused[] = {
        {"0", "a whole number of tokens, 1 or more, is needed, not '0'"},
        {"-5", "a whole number of tokens, 1 or more, is needed, not '-5'"},
        {"abc", "a whole number of tokens, 1 or more, is needed, not 'abc'"},
        {"1.5", "a whole number of tokens, 1 or more, is needed, not '1.5'"},
        {"1e3", "a whole number of tokens, 1 or more, is needed, not '1e3'"},
        {"", "a whole number of tokens, 1 or more, is needed, not ''"},
        {" 7", "a whole number of tokens, 1 or more, is needed, not ' 7'"},
        {"2147483648", "a whole number of tokens from 1 to 2147483647 is needed, not '2147483648'"},
        {"99999999999999999999999", "a whole number of tokens from 1 to 2147483647 is needed, not "
                                    "'99999999999999999999999'"},
    };
    for (const auto& c : refused) {
        try {
            pb::parse_budget_tokens(c.given);
            ADD_FAILURE() << c.given;
        } catch (const common::ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}
