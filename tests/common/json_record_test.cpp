#include "common/json_record.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

using common::ordered_json;

namespace json_record_test {

// Written by hand, as a record whose form is not its members is.
struct Inner {
    std::string id;
    ordered_json to_dict() const { return ordered_json{{"id!", id}}; }
};

// Members listed in an order that is neither alphabetical nor declaration
// order, so the output shows which order wins.
struct Outer {
    std::string zeta;
    long long count = 0;
    std::size_t size = 0;
    double ratio = 0.0;
    bool flag = false;
    std::optional<std::string> note;
    std::optional<ordered_json> extra;
    Inner inner;
    std::optional<Inner> maybe_inner;
    std::vector<Inner> inners;
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::vector<std::string>>> by_owner;
    common::OrderedMap<std::string, std::string> env;
};

COMMON_JSON_RECORD(Outer, zeta, ratio, count, size, flag, note, extra, inner, maybe_inner, inners, names, by_owner, env)

// A record without a to_dict of its own, nested in another.
struct Files {
    std::vector<std::string> files;
};
COMMON_JSON_RECORD(Files, files)

struct Holder {
    std::vector<std::pair<std::string, Files>> agents;
};
COMMON_JSON_RECORD(Holder, agents)

}  // namespace json_record_test

using json_record_test::Holder;
using json_record_test::Inner;
using json_record_test::Outer;

TEST(JsonRecord, WritesMembersInListedOrderWithTheRecordsForms) {
    struct Case {
        const char* name;
        Outer record;
        const char* want;
    };
    Outer empty;
    Outer full;
    full.zeta = "caf\xC3\xA9";
    full.count = -3;
    full.size = 7;
    full.ratio = 0.5;
    full.flag = true;
    full.note = "n";
    full.extra = ordered_json{{"b", 1}, {"a", 2.0}};
    full.inner = Inner{"x"};
    full.maybe_inner = Inner{"y"};
    full.inners = {Inner{"p"}, Inner{"q"}};
    full.names = {"b", "a"};
    // A repeated name keeps its first place and takes the last value, as
    // assigning the members one by one did.
    full.by_owner = {{"zz", {"1"}}, {"aa", {}}, {"zz", {"2"}}};
    full.env.insert_or_assign("Z", "1");
    full.env.insert_or_assign("A", "2");
    const std::vector<Case> cases = {
        {"defaults", empty,
         R"({"zeta": "", "ratio": 0.0, "count": 0, "size": 0, "flag": false, "note": null, "extra": null, )"
         R"("inner": {"id!": ""}, "maybe_inner": null, "inners": [], "names": [], "by_owner": {}, "env": {}})"},
        {"every member set", full,
         R"({"zeta": "caf\u00e9", "ratio": 0.5, "count": -3, "size": 7, "flag": true, "note": "n", )"
         R"("extra": {"b": 1, "a": 2.0}, "inner": {"id!": "x"}, "maybe_inner": {"id!": "y"}, )"
         R"("inners": [{"id!": "p"}, {"id!": "q"}], "names": ["b", "a"], "by_owner": {"zz": ["2"], "aa": []}, )"
         R"("env": {"Z": "1", "A": "2"}})"},
    };
    for (const auto& c : cases) {
        const ordered_json out = c.record;
        EXPECT_EQ(common::dumps(out), c.want) << c.name;
    }
}

TEST(JsonRecord, NestedRecordWithoutToDictWritesItsMembers) {
    Holder h;
    h.agents = {{"codex", {{"a.json"}}}, {"claude", {{}}}};
    EXPECT_EQ(common::dumps(ordered_json(h)), R"({"agents": {"codex": {"files": ["a.json"]}, "claude": {"files": []}}})");
}
