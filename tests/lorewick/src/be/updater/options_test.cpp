/*
 * Checks that UpdateOptions starts from fixed defaults, that set_option and apply_assignment parse
 * text into typed fields, and that names or values outside each field's rules raise ValueError and
 * change nothing. Text parsing covers decimals, integers with surrounding spaces, and the words
 * "Yes" and "off" as booleans.
 */
#include "lorewick/src/be/updater/options.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/errors.hpp"

using lorewick::updater::options::UpdateOptions;
namespace O = lorewick::updater::options;

TEST(UpdateOptions, Defaults) {
    UpdateOptions o;
    // The expected JSON pins both the default values and the key order that to_dict emits.
    EXPECT_EQ(common::dumps(o.to_dict()),
              R"({"tau_ren": 0.8, "max_diff_tokens": 1500, "tau_nb": 0.5, "tau_grow": 0.5, )"
              R"("use_routing_agent": false, "use_ownership_closure": true, "use_up": true, "k_hop": 1, )"
              R"("agent_may_patch_leaf": true, "agent_patches_related": true, "fallback_r_leaf": 0.9, )"
              R"("fallback_r_tree": 0.5})");
    // The name list must stay in step with to_dict, which has twelve keys.
    EXPECT_EQ(O::option_names().size(), 12u);
}

TEST(UpdateOptions, SetFromText) {
    UpdateOptions o;
    O::set_option(o, "tau_ren", "0.75");
    O::set_option(o, "max_diff_tokens", "0");
    O::set_option(o, "use_routing_agent", "Yes");
    O::set_option(o, "use_up", "off");
    // The spaces around the digit are tolerated, so the value is trimmed before the integer parse.
    O::set_option(o, "k_hop", " 2 ");
    // Whitespace around both the name and the value of a "name = value" text is allowed.
    O::apply_assignment(o, " tau_grow = 0.3");
    O::set_option(o, "fallback_r_leaf", "1.5");  // ratios may exceed 1
    EXPECT_EQ(o.fallback_r_leaf, 1.5);
    EXPECT_EQ(o.tau_ren, 0.75);
    EXPECT_EQ(o.max_diff_tokens, 0);
    EXPECT_TRUE(o.use_routing_agent);
    EXPECT_FALSE(o.use_up);
    EXPECT_EQ(o.k_hop, 2);
    EXPECT_EQ(o.tau_grow, 0.3);
}

TEST(UpdateOptions, RejectsUnknownNamesAndBadValues) {
    // These cases cover a misspelled name, a word or empty text where a number belongs, nan and
    // inf, a fraction or a too-large value for an integer, a negative hop count, a word that is
    // not a boolean, and ratios or a budget outside their allowed range.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"tau_renn", "0.5"}, {"tau_ren", "high"}, {"tau_ren", "nan"}, {"tau_ren", "inf"}, {"tau_ren", ""},
        {"max_diff_tokens", "1.5"}, {"max_diff_tokens", "99999999999"}, {"k_hop", "-1"}, {"use_up", "maybe"},
        // Shares lie from 0 to 1; a token budget is not negative.
        {"tau_ren", "1.5"}, {"tau_ren", "-0.1"}, {"tau_nb", "2"}, {"tau_grow", "-1e-9"}, {"max_diff_tokens", "-1"},
        {"fallback_r_leaf", "-0.5"}, {"fallback_r_tree", "inf"},
    };
    for (const auto& [name, value] : bad) {
        // A fresh object for each case, compared with a default one, shows that a rejected value
        // leaves no partial change behind.
        UpdateOptions o;
        EXPECT_THROW(O::set_option(o, name, value), common::ValueError) << name << "=" << value;
        EXPECT_EQ(o, UpdateOptions{}) << name;
    }
    UpdateOptions o;
    // Text without an "=" is rejected.
    EXPECT_THROW(O::apply_assignment(o, "tau_ren"), common::ValueError);
    // The error lists the names that exist.
    EXPECT_THAT([&] { O::set_option(o, "nope", "1"); },
                testing::ThrowsMessage<common::ValueError>(testing::HasSubstr("tau_ren")));
}
