#include "lorewick/src/be/updater/prompt_floor.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace {

using namespace lorewick::updater;

// The refusal names both budgets as counted: "1 token", "2 tokens".
TEST(PromptFloor, TheRefusalCountsItsTokens) {
    struct Case {
        std::size_t budget;
        const char* says;
    };
    for (const Case& c : {Case{1, "a prompt budget of 1 token is below what the routing prompt needs"},
                          Case{2, "a prompt budget of 2 tokens is below"}}) {
        prompt_floor::Floor floor;
        floor.raise_to(700, "the routing prompt");
        try {
            prompt_floor::check(floor, c.budget);
            ADD_FAILURE() << "not refused";
        } catch (const prompt_floor::BudgetTooSmall& e) {
            EXPECT_TRUE(common::contains(e.what(), c.says)) << e.what();
            EXPECT_TRUE(common::contains(e.what(), "the smallest budget that fits is 700 tokens")) << e.what();
        }
    }
}

// A prompt whose batches grow with the budget may fit a small budget and
// not a larger one: the figure named is one at which every prompt fits, not
// the largest of their smallest budgets.
TEST(PromptFloor, TheFigureNamedFitsEveryPrompt) {
    prompt_floor::Floor floor;
    // Fits from 10 to 19, and from 40 on.
    floor.add("the routing prompt", [](std::size_t tokens) { return (tokens >= 10 && tokens < 20) || tokens >= 40; });
    EXPECT_EQ(floor.tokens, 10u);
    floor.raise_to(25, "the update prompt of `core`");
    try {
        prompt_floor::check(floor, 30);
        ADD_FAILURE() << "not refused";
    } catch (const prompt_floor::BudgetTooSmall& e) {
        EXPECT_TRUE(common::contains(e.what(), "below what the routing prompt needs")) << e.what();
        EXPECT_TRUE(common::contains(e.what(), "the smallest budget that fits is 40 tokens")) << e.what();
    }
    EXPECT_NO_THROW(prompt_floor::check(floor, 40));
}

// What the routing agent adds is named apart: the refusal gives the figure
// with it, its share, and the figure a run without it needs; a budget at
// the figure without it is refused, one at the figure with it is not.
TEST(PromptFloor, TheRefusalNamesTheRoutingAgentsShareAndTheFigureWithoutIt) {
    prompt_floor::Floor floor;
    floor.raise_to(700, "the module prompt of `core`");
    floor.add_routing({"the routing agent's share", [](std::size_t tokens) { return tokens >= 760; },
                       [](std::size_t) { return std::string("the re-clustering prompt of `core` with a component"); }});
    for (const std::size_t budget : {1u, 700u}) {
        try {
            prompt_floor::check(floor, budget);
            ADD_FAILURE() << "not refused at " << budget;
        } catch (const prompt_floor::BudgetTooSmall& e) {
            EXPECT_TRUE(common::contains(e.what(), "below what the re-clustering prompt of `core` with a component needs"))
                << e.what();
            EXPECT_TRUE(common::contains(e.what(), "the smallest budget that fits is 760 tokens, 60 of them the routing "
                                                   "agent's share (700 tokens without the routing agent)"))
                << e.what();
        }
    }
    EXPECT_NO_THROW(prompt_floor::check(floor, 760));
    // Without a share, the refusal says nothing of it.
    prompt_floor::Floor plain;
    plain.raise_to(700, "the module prompt of `core`");
    try {
        prompt_floor::check(plain, 1);
    } catch (const prompt_floor::BudgetTooSmall& e) {
        EXPECT_FALSE(common::contains(e.what(), "routing agent")) << e.what();
    }
}

}  // namespace
