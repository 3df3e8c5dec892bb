/*
 * Checks that an update record's verdicts and call costs turn into JSON dicts with a fixed key
 * order, and that its totals add up usage and seconds across all recorded calls.
 */
#include "lorewick/src/be/updater/records.hpp"

#include <gtest/gtest.h>

namespace {

using namespace lorewick::updater::records;
using common::ordered_json;

TEST(UpdateRecord, JsonForms) {
    UpdateRecord rec;
    rec.write_sets["core"] = {"core", "overview"};
    rec.add_verdict(PageVerdict{"core", "patch", "why", "core", true});
    rec.add_call(CallCost{"pagescribe", "core", 1.5, ordered_json{{"input_tokens", 10}, {"cost_usd", 0.5}}, std::nullopt});
    rec.add_call(CallCost{"rewrite", "core", 0.5, std::nullopt, std::string("RuntimeError: boom")});
    rec.add_call(CallCost{"create", "io", 1.0, ordered_json{{"input_tokens", 5}, {"cost_usd", 0.25}}, std::nullopt});

    EXPECT_EQ(common::dumps(rec.verdicts[0].to_dict()),
              R"({"page": "core", "verdict": "patch", "reason": "why", "leaf": "core", "on_disk": true})");
    EXPECT_EQ(common::dumps(rec.calls[1].to_dict()),
              R"({"kind": "rewrite", "leaf": "core", "seconds": 0.5, "usage": null, "error": "RuntimeError: boom"})");
    // total_usage adds each usage key over the calls that carry usage: input_tokens 10+5=15 and
    // cost_usd 0.5+0.25=0.75. The failed rewrite call has null usage and adds nothing.
    EXPECT_EQ(common::dumps(rec.total_usage()), R"({"input_tokens": 15, "cost_usd": 0.75})");
    // total_seconds counts every call, the failed one included: 1.5+0.5+1.0=3.0.
    EXPECT_DOUBLE_EQ(rec.total_seconds(), 3.0);
    auto d = rec.to_dict();
    std::vector<std::string> keys;
    for (const auto& [k, v] : d.items()) keys.push_back(k);
    // The record's dict keeps this key order, with the stored fields first and the derived totals
    // and unowned last.
    EXPECT_EQ(keys, (std::vector<std::string>{"write_sets", "pages_removed", "pages_written", "detector_notes",
                                              "write_set_violations", "verdicts", "calls", "total_usage",
                                              "total_seconds", "unowned"}));
    EXPECT_EQ(common::dumps(d["write_sets"]), R"({"core": ["core", "overview"]})");
}

}  // namespace
