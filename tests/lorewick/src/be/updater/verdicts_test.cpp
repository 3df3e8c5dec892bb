/*
 * Tests how parse_verdicts pulls per-page verdicts and notes out of free text. The text may hold
 * fenced JSON blocks, a bare JSON object or "VERDICT page: verdict - reason" and "NOTES:" lines.
 * The tests cover which source wins, how verdict words and notes are normalised, which entries are
 * dropped, and the empty result when nothing is readable. A fuzz loop checks that any byte mix
 * yields non-empty page names and results that serialise to JSON without throwing.
 */
#include "lorewick/src/be/updater/verdicts.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using lorewick::updater::verdicts::parse_verdicts;
using lorewick::updater::verdicts::Verdict;

// Entries keep their written order, and " No-Op " becomes "no-op", so verdict words are trimmed
// and lowercased.
TEST(ParseVerdicts, FencedBlockAtTheEnd) {
    auto r = parse_verdicts(
        "I updated the page.\n\n```json\n"
        "{\"verdicts\": {\"core\": {\"verdict\": \"patch\", \"reason\": \"new method\"},\n"
        " \"overview\": {\"verdict\": \" No-Op \"}}, \"notes\": \"io looks stale\"}\n```\n");
    ASSERT_EQ(r.verdicts.size(), 2u);
    EXPECT_EQ(r.verdicts.item(0).first, "core");
    EXPECT_EQ(r.verdicts.at("core"), (Verdict{"patch", "new method"}));
    EXPECT_EQ(r.verdicts.at("overview"), (Verdict{"no-op", ""}));
    EXPECT_EQ(r.notes, "io looks stale");
}

// Of three blocks, the second is not JSON and the third wins, so "a" from the first is dropped;
// the list form with "page" keys is accepted, and a notes array is joined with newlines.
TEST(ParseVerdicts, LastReadableBlockWins) {
    auto r = parse_verdicts(
        "```json\n{\"verdicts\": {\"a\": \"patch\"}}\n```\n"
        "```\nnot json\n```\n"
        "```json\n{\"verdicts\": [{\"page\": \"b\", \"verdict\": \"rewrite\", \"reason\": \"stale\"}],"
        " \"notes\": [\"one\", \"two\"]}\n```");
    ASSERT_EQ(r.verdicts.size(), 1u);
    EXPECT_EQ(r.verdicts.at("b"), (Verdict{"rewrite", "stale"}));
    EXPECT_EQ(r.notes, "one\ntwo");
}

TEST(ParseVerdicts, UnfencedObjectAndLineForm) {
    // A reason that is not a string (here 3) becomes "", and words after the object are ignored.
    auto r = parse_verdicts("Done.\n{\"verdicts\": {\"x\": {\"verdict\": \"patch\", \"reason\": 3}}} trailing words");
    ASSERT_EQ(r.verdicts.size(), 1u);
    EXPECT_EQ(r.verdicts.at("x"), (Verdict{"patch", ""}));

    // Object lines after the verdict object are not it.
    std::string logged = "{\"verdicts\": {\"y\": \"rewrite\"}}\n";
    for (int i = 0; i < 50; ++i) logged += "{\"event\": " + std::to_string(i) + "}\n";
    auto g = parse_verdicts(logged);
    ASSERT_EQ(g.verdicts.size(), 1u);
    EXPECT_EQ(g.verdicts.at("y"), (Verdict{"rewrite", ""}));

    // In the line form, text after " - " is the reason, and lines matching neither prefix are
    // skipped.
    auto l = parse_verdicts("VERDICT core: patch - added the cache\nVERDICT io: NO-OP\nNOTES: check links\nother");
    ASSERT_EQ(l.verdicts.size(), 2u);
    EXPECT_EQ(l.verdicts.at("core"), (Verdict{"patch", "added the cache"}));
    EXPECT_EQ(l.verdicts.at("io"), (Verdict{"no-op", ""}));
    EXPECT_EQ(l.notes, "check links");
}

// Dropped: an entry without "verdict", a bare number, and an empty page name; an unknown word such
// as "odd" is kept, and notes given as an object become "".
TEST(ParseVerdicts, UnusableEntriesAreSkipped) {
    auto r = parse_verdicts(
        "```json\n{\"verdicts\": {\"a\": {\"reason\": \"no verdict\"}, \"b\": 7, \"\": \"patch\", "
        "\"c\": {\"verdict\": \"odd\"}}, \"notes\": {\"x\": 1}}\n```");
    ASSERT_EQ(r.verdicts.size(), 1u);
    EXPECT_EQ(r.verdicts.at("c"), (Verdict{"odd", ""}));
    EXPECT_EQ(r.notes, "");
}

TEST(ParseVerdicts, NothingReadable) {
    for (const char* text : {"", "no format at all", "```json\n{\"verdicts\": \n```", "{\"other\": 1}", "[1, 2]"}) {
        auto r = parse_verdicts(text);
        EXPECT_TRUE(r.verdicts.empty()) << text;
        EXPECT_EQ(r.notes, "") << text;
    }
}

TEST(ParseVerdicts, NeverThrowsOnArbitraryBytes) {
    // A fixed seed keeps the 2000 generated texts the same on every run.
    std::mt19937 rng(7);
    const std::string pieces[] = {"```json\n", "{\"verdicts\": {", "\"a\": ", "{\"verdict\": ", "\"patch\"", "}",
                                  "\n```\n", "VERDICT ", ": ", " - ", "NOTES:", "\xff\xfe", "\xc3", "[", "\"", "\\u12"};
    for (int i = 0; i < 2000; ++i) {
        std::string text;
        int n = static_cast<int>(rng() % 24);
        for (int k = 0; k < n; ++k) {
            // About one step in three adds a raw byte, so invalid UTF-8 lands between the format
            // fragments.
            if (rng() % 3 == 0) text.push_back(static_cast<char>(rng() % 256));
            else text += pieces[rng() % std::size(pieces)];
        }
        auto r = parse_verdicts(text);
        for (const auto& [page, v] : r.verdicts) {
            EXPECT_FALSE(page.empty());
            EXPECT_NO_THROW(v.to_dict().dump());
        }
        EXPECT_NO_THROW(common::ordered_json(r.notes).dump());
    }
}

}  // namespace
