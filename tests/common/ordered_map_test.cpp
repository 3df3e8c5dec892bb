// The insertion-ordered containers: common::OrderedMap and the object type of
// common::ordered_json, both over one position index.
#include "common/ordered_map.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace {

using common::ordered_json;
// The JSON library's own ordered object: a vector searched by a scan. Slow
// but plainly right, so it is the reference the indexed object must match.
using reference_json = nlohmann::ordered_json;

std::vector<std::string> keys_of(const ordered_json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// Random edits on small objects (scanned) and large ones (indexed), checked
// against the reference after every step.
TEST(OrderedObject, EditsMatchThePlainOrderedObject) {
    std::mt19937 rng(11);
    for (size_t key_space : {6u, 40u, 400u}) {
        ordered_json mine = ordered_json::object();
        reference_json ref = reference_json::object();
        auto key = [&] { return "k" + std::to_string(rng() % key_space); };
        for (int step = 0; step < 4000; ++step) {
            const std::string k = key();
            switch (rng() % 8) {
                case 0:
                case 1:
                case 2:
                    mine[k] = step;
                    ref[k] = step;
                    break;
                case 3:
                    mine.emplace(k, step);
                    ref.emplace(k, step);
                    break;
                case 4:
                    EXPECT_EQ(mine.erase(k), ref.erase(k));
                    break;
                case 5:
                    if (!mine.empty()) {
                        const auto at = static_cast<std::ptrdiff_t>(rng() % mine.size());
                        mine.erase(std::next(mine.begin(), at));
                        ref.erase(std::next(ref.begin(), at));
                    }
                    break;
                case 6:
                    EXPECT_EQ(mine.contains(k), ref.contains(k));
                    EXPECT_EQ(mine.count(k), ref.count(k));
                    if (ref.contains(k)) {
                        EXPECT_EQ(mine.at(k).dump(), ref.at(k).dump());
                    }
                    break;
                case 7: {
                    // A copy and a moved-to object keep finding their members.
                    ordered_json copy = mine;
                    mine = std::move(copy);
                    break;
                }
            }
            ASSERT_EQ(mine.dump(), ref.dump()) << "step " << step;
        }
        for (const auto& [k, v] : ref.items()) ASSERT_EQ(mine.at(k).dump(), v.dump()) << k;
    }
}

TEST(OrderedObject, ParsingKeepsFileOrderAndRepeatedKeys) {
    // A repeated key keeps the place of its first occurrence and the value of
    // its last, in small objects and in large ones.
    for (size_t n : {3u, 5000u}) {
        std::string text = "{";
        for (size_t i = n; i-- > 0;) text += "\"m" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
        text += "\"m0\": \"again\", \"m" + std::to_string(n - 1) + "\": null}";
        ordered_json j = common::loads(text);
        ASSERT_EQ(j.size(), n);
        std::vector<std::string> want;
        for (size_t i = n; i-- > 0;) want.push_back("m" + std::to_string(i));
        EXPECT_EQ(keys_of(j), want);
        EXPECT_EQ(j["m0"], "again");
        EXPECT_TRUE(j["m" + std::to_string(n - 1)].is_null());
        EXPECT_EQ(j.dump(), reference_json::parse(text).dump());
    }
}

TEST(OrderedObject, EqualityFollowsOrder) {
    EXPECT_EQ(common::loads(R"({"a": 1, "b": [2]})"), common::loads(R"({"a": 1, "b": [2]})"));
    EXPECT_NE(common::loads(R"({"a": 1, "b": 2})"), common::loads(R"({"b": 2, "a": 1})"));
    ordered_json big = ordered_json::object(), same = ordered_json::object();
    for (int i = 0; i < 100; ++i) big["k" + std::to_string(i)] = i;
    for (int i = 0; i < 100; ++i) same["k" + std::to_string(i)] = i;
    EXPECT_EQ(big, same);
    same.erase("k50");
    EXPECT_NE(big, same);
}

// Keys that collide in the index (an identity hash on small numbers) still
// come out right through inserts and removals.
struct WeakHash {
    size_t operator()(int v) const { return static_cast<size_t>(v % 4); }
};

TEST(OrderedMap, InsertsAssignsAndErasesInOrder) {
    common::OrderedMap<int, std::string, WeakHash> m;
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(m.insert_or_assign(i, "v" + std::to_string(i)));
    EXPECT_FALSE(m.insert_or_assign(7, "seven"));
    EXPECT_FALSE(m.insert(8, "ignored"));
    EXPECT_EQ(m.at(7), "seven");
    EXPECT_EQ(m.at(8), "v8");
    for (int i = 0; i < 200; i += 3) EXPECT_TRUE(m.erase(i));
    EXPECT_FALSE(m.erase(0));
    std::vector<int> want;
    for (int i = 0; i < 200; ++i)
        if (i % 3) want.push_back(i);
    EXPECT_EQ(m.keys(), want);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(m.contains(i), i % 3 != 0) << i;
        if (i % 3) {
            EXPECT_EQ(*m.find(i), i == 7 ? "seven" : "v" + std::to_string(i));
        }
    }
    m[1000] = "new";
    EXPECT_EQ(m.item(m.size() - 1).first, 1000);
    m.clear();
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.find(1), nullptr);
}

TEST(OrderedMap, TextKeysAreFoundByTheirViews) {
    common::OrderedMap<std::string, int> m;
    for (int i = 0; i < 100; ++i) m.insert_or_assign("a rather long key number " + std::to_string(i), i);
    m.erase("a rather long key number 3");
    const std::string text = "[a rather long key number 42]";
    const std::string_view view = std::string_view(text).substr(1, text.size() - 2);
    ASSERT_NE(m.find(view), nullptr);
    EXPECT_EQ(*m.find(view), 42);
    EXPECT_EQ(m.item(m.position_of(view)).second, 42);
    EXPECT_EQ(m.position_of(view), 41u);  // after the erased key
    EXPECT_EQ(m.find(std::string_view("a rather long key number 3")), nullptr);
    EXPECT_EQ(m.position_of(std::string_view("")), (common::OrderedMap<std::string, int>::no_position));
}

}  // namespace
