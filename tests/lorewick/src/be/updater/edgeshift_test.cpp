/*
 * Tests the edgeshift graph differ from its smallest helpers up: tokenising, whitespace
 * normalisation, body hashing and similarity, token-budget truncation and unified body diffs, then
 * the change-set and per-component record types, the greedy rename pairing, and finally
 * diff_graphs, which combines them. Small Node builders (node, full, token_body, parens) give
 * exact inputs whose similarities and lengths can be worked out by hand. The rename tests compare
 * pair_renames with literal_pairs, a direct all-pairs version of the same rule, on hand-built and
 * seeded random graphs, so whatever pair_renames does must reproduce the plain greedy result
 * exactly. Reference similarities and diffs are read from matcher_cases.json under the test data
 * folder.
 */
#include "lorewick/src/be/updater/edgeshift.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace es = lorewick::updater::edgeshift;
using common::ordered_json;
using lorewick::graph::ComponentGraph;
using lorewick::graph::Node;
using lorewick::updater::options::UpdateOptions;

namespace {

// Builds a Node with only source, type and path set; the type defaults to "function", so two nodes
// built with defaults pass the same-type check in rename pairing.
Node node(std::optional<std::string> source, std::optional<std::string> type = "function",
          std::optional<std::string> path = std::nullopt) {
    Node n;
    n.source_code = std::move(source);
    n.component_type = std::move(type);
    n.relative_path = std::move(path);
    return n;
}

std::string repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// "t0 t1 ... t31" with the listed positions replaced.
std::string token_body(const std::vector<int>& replaced, const std::string& prefix = "t") {
    std::string out;
    // Always 32 tokens, and each replaced position changes exactly one of them, so replacing k
    // positions leaves 32 - k shared tokens: three replacements give 29/32 = 0.90625.
    for (int i = 0; i < 32; ++i) {
        bool r = std::find(replaced.begin(), replaced.end(), i) != replaced.end();
        // A replaced token is "x" plus its index, so replaced tokens in two bodies match each
        // other only at the same position, e.g. {1,2,3} against {1,2} differ only at position 3.
        out += (r ? "x" : prefix) + std::to_string(i) + " ";
    }
    return out;
}

}  // namespace

// ---- helpers ----------------------------------------------------------------

TEST(SourceHelpers, Tokens) {
    using V = std::vector<std::string>;
    // Runs of letters, digits and underscore stay whole while each punctuation character is its
    // own token, so "2.5" splits into three tokens and "->" into two.
    EXPECT_EQ(es::detail::tokens(std::string("foo(bar_1, 2.5)")), (V{"foo", "(", "bar_1", ",", "2", ".", "5", ")"}));
    EXPECT_EQ(es::detail::tokens(std::string("a->b != c")), (V{"a", "-", ">", "b", "!", "=", "c"}));
    // Superscripts, vulgar fractions and roman numerals are numeric; a
    // combining accent is a token of its own.
    EXPECT_EQ(es::detail::tokens(std::string("x\u00b2 \u00bd \u216b e\u0301 \u0663 \u3007")),
              (V{"x\u00b2", "\u00bd", "\u216b", "e", "\u0301", "\u0663", "\u3007"}));
    // A missing source and a source of only whitespace, no-break and ideographic spaces included,
    // both give no tokens.
    EXPECT_TRUE(es::detail::tokens(std::nullopt).empty());
    EXPECT_TRUE(es::detail::tokens(std::string(" \t\n\u00a0\u3000")).empty());
}

TEST(SourceHelpers, NormalizeBody) {
    // Missing, empty or whitespace-only input all normalise to an empty string.
    EXPECT_EQ(es::normalize_body(std::optional<std::string>()), "");
    EXPECT_EQ(es::normalize_body(std::string_view("")), "");
    EXPECT_EQ(es::normalize_body(std::string_view(" \t\n  \n")), "");
    // Ends are trimmed and each inner whitespace run becomes one space; spaces inside "( x )" are
    // kept, not removed.
    EXPECT_EQ(es::normalize_body(std::string_view("  def f( x ):\n\treturn  x \n")), "def f( x ): return x");
    // No-break and ideographic spaces are whitespace; a zero-width space is not.
    EXPECT_EQ(es::normalize_body(std::string_view("\u00a0a\u3000\u3000b\u200b")), "a b\u200b");
}

TEST(SourceHelpers, BodyHash) {
    // Whitespace-only and missing sources hash alike, because the hash follows the normalised
    // body.
    EXPECT_EQ(es::body_hash(node("  \n\t ")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(es::body_hash(node(std::nullopt)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(es::body_hash(node("def f():\n    return 1\n")), es::body_hash(node("def f():\n\n  return 1   ")));
    // Normalising never inserts or drops inner spaces, so "a+b" and "a + b" hash differently even
    // though they give the same tokens.
    EXPECT_NE(es::body_hash(node("a+b")), es::body_hash(node("a + b")));
    EXPECT_NE(es::body_hash(node("return 1")), es::body_hash(node("return 2")));
}

// Bodies are compared by their bytes first and normalised only when the
// bytes differ; the answer is the one the body hashes give.
TEST(SourceHelpers, SameBodyAgreesWithBodyHash) {
    struct Case {
        std::optional<std::string> a, b;
        bool same;
    };
    const std::vector<Case> cases = {
        {"def f():\n    return 1\n", "def f():\n    return 1\n", true},
        {"def f():\n    return 1\n", "  def f():\n\n\treturn 1   ", true},
        {"\u00a0a\u3000b", "a b", true},
        {std::nullopt, " \n\t", true},
        {std::nullopt, std::nullopt, true},
        {"a+b", "a + b", false},
        {"return 1", "return 2", false},
        {"x\u200b", "x", false},
        {std::nullopt, "x", false},
    };
    // Each case runs in both argument orders and against the hashes, so same_body must be
    // symmetric and agree with comparing body_hash values.
    for (const auto& c : cases) {
        const Node a = node(c.a), b = node(c.b);
        EXPECT_EQ(es::detail::same_body(a, b), c.same) << c.a.value_or("<none>") << " / " << c.b.value_or("<none>");
        EXPECT_EQ(es::detail::same_body(b, a), c.same);
        EXPECT_EQ(es::body_hash(a) == es::body_hash(b), c.same);
    }
}

TEST(SourceHelpers, Signature) {
    Node a = node("x");
    a.name = "f";
    Node b = a;
    // A missing parameter list and an empty array give the same signature.
    b.parameters = ordered_json::array();
    EXPECT_EQ(es::signature(a), es::signature(b));
    // The signature object always has the keys name, parameters and base_classes in that order,
    // with missing lists shown as [].
    EXPECT_EQ(es::signature(a).dump(), R"({"name":"f","parameters":[],"base_classes":[]})");
    a.parameters = ordered_json::array({"x", "y"});
    b.parameters = ordered_json::array({"y", "x"});
    // Parameter order is part of the signature.
    EXPECT_NE(es::signature(a), es::signature(b));
    // A Node with no name gives a null name field.
    EXPECT_EQ(es::signature(Node{})["name"], nullptr);
}

TEST(SourceHelpers, BodySimilarity) {
    struct Case {
        std::optional<std::string> a, b;
        double expected;
    };
    // Similarity is twice the matched tokens over all tokens: "x = a + b" against "x = a - b"
    // matches 4 of 5 + 5 tokens, 8/10 = 0.8; swapped operands match 2 of 4 + 4, 0.5. Two empty
    // bodies give 1.0, one empty gives 0.0, and spacing never matters since only tokens are
    // compared.
    const std::vector<Case> cases = {
        {"x = a + b", "x = a - b", 0.8},
        {"return a + b", "return b + a", 0.5},
        {std::nullopt, "", 1.0},
        {"  \n\t", std::nullopt, 1.0},
        {"x", "", 0.0},
        {"x", std::nullopt, 0.0},
        {"a+b", "a + b", 1.0},
        {"f(x,\n   y)", "f( x , y )", 1.0},
        {token_body({}), token_body({5, 15, 25}), 0.90625},
    };
    for (const auto& c : cases) EXPECT_EQ(es::body_similarity(c.a, c.b), c.expected) << c.a.value_or("<none>");
}

// Expected ratios from the reference file are compared with exact double equality, so the
// arithmetic must give identical values, not merely close ones.
TEST(SourceHelpers, SimilarityMatchesReferenceCases) {
    auto data = common::loads(common::files::read_text(std::string(LOREWICK_TEST_DATA) + "/structural/matcher_cases.json"));
    for (const auto& c : data["similarities"]) {
        const std::string a = c["a"].get<std::string>();
        const std::string b = c["b"].get<std::string>();
        const double expected = c["ratio"].get<double>();
        EXPECT_EQ(es::body_similarity(a, b), expected) << a << " / " << b;
    }
}

TEST(SourceHelpers, ApproxTokens) {
    // The estimate is characters divided by four, rounded down, plus one: 10 characters give 2 + 1
    // = 3, and eight two-byte characters count as 8.
    const std::vector<std::pair<std::string, long long>> cases = {
        {"", 1}, {"abc", 1}, {"abcd", 2}, {"abcdefg", 2}, {"abcdefgh", 3}, {"abcdefghij", 3},
        {repeat("\u00e9", 8), 3},  // characters, not bytes
    };
    for (const auto& [text, n] : cases) EXPECT_EQ(es::detail::approx_tokens(text), n) << text;
}

TEST(SourceHelpers, TruncateToTokens) {
    const std::string m = "\n" + es::DIFF_TRUNCATED_MARKER + "\n";
    EXPECT_EQ(es::DIFF_TRUNCATED_MARKER.size(), 24u);
    // Text is cut only when its estimate exceeds the budget; then it keeps the first and last 2 *
    // max characters around the newline-wrapped marker: ten characters at max 2 keep "abcd" and
    // "ghij".
    EXPECT_EQ(es::truncate_to_tokens("abcdefghij", 2), "abcd" + m + "ghij");
    EXPECT_EQ(es::truncate_to_tokens("abcd", 1), "ab" + m + "cd");
    // "abc" estimates to 1 token, within a budget of 1, so it is left whole, while "abcd"
    // estimates to 2 and is cut.
    EXPECT_EQ(es::truncate_to_tokens("abc", 1), "abc");
    // A budget of zero or below turns truncation off.
    EXPECT_EQ(es::truncate_to_tokens("abcdefghij", 0), "abcdefghij");
    EXPECT_EQ(es::truncate_to_tokens("abcdefghij", -3), "abcdefghij");
    // Cuts count characters: twelve two-byte characters keep 4 + 4 of them.
    const std::string twelve = "\u00e0\u00e1\u00e2\u00e3\u00e4\u00e5\u00e6\u00e7\u00e8\u00e9\u00ea\u00eb";
    const std::string cut = es::truncate_to_tokens(twelve, 2);
    EXPECT_EQ(cut, "\u00e0\u00e1\u00e2\u00e3" + m + "\u00e8\u00e9\u00ea\u00eb");
    // 4 + 4 kept characters plus the 24-character marker and its two newlines make 34 characters;
    // the eight kept ones take two bytes each, giving 16 + 26 = 42 bytes.
    EXPECT_EQ(common::cp_len(cut), 34u);
    EXPECT_EQ(cut.size(), 42u);
    // Four-byte characters and a long text: the result always has 4*max+26 characters.
    const std::string emoji = repeat("\U0001F600x", 50);
    const std::string cut2 = es::truncate_to_tokens(emoji, 5);
    // At max 5, 10 + 10 characters plus 26 give 46, and cuts never fall inside a four-byte
    // character.
    EXPECT_EQ(common::cp_len(cut2), 46u);
    EXPECT_TRUE(common::valid_utf8(cut2));
    EXPECT_EQ(cut2.substr(0, 4 + 1 + 4 + 1 + 4 + 1 + 4 + 1 + 4 + 1), "\U0001F600x\U0001F600x\U0001F600x\U0001F600x\U0001F600x");
}

TEST(SourceHelpers, UnifiedDiffExamples) {
    Node o = node("def f():\n    return 1\n"), n = node("def f():\n    return 2\n");
    EXPECT_EQ(es::unified_body_diff(&o, &n, "m.py::f"),
              "--- a/m.py::f\n+++ b/m.py::f\n@@ -1,2 +1,2 @@\n def f():\n-    return 1\n+    return 2\n");
    Node x = node("x = 1\n");
    // A null old node diffs against nothing: the old range is 0,0 and a one-line range is written
    // without a count.
    EXPECT_EQ(es::unified_body_diff(nullptr, &x, "L"), "--- a/L\n+++ b/L\n@@ -0,0 +1 @@\n+x = 1\n");
    EXPECT_EQ(es::unified_body_diff(&x, nullptr, "L"), "--- a/L\n+++ b/L\n@@ -1 +0,0 @@\n-x = 1\n");
    Node ab = node("a\nb"), ac = node("a\nc");
    // Lines keep their own endings, so a last line without a newline runs straight into the next
    // output line, giving "-b+c".
    EXPECT_EQ(es::unified_body_diff(&ab, &ac, "L"), "--- a/L\n+++ b/L\n@@ -1,2 +1,2 @@\n a\n-b+c");
    // Two nulls, identical bodies, or a missing source against a null all give an empty string
    // rather than headers alone.
    EXPECT_EQ(es::unified_body_diff(nullptr, nullptr, "L"), "");
    EXPECT_EQ(es::unified_body_diff(&o, &o, "L"), "");
    Node empty = node(std::nullopt);
    EXPECT_EQ(es::unified_body_diff(&empty, nullptr, "L"), "");
    Node crlf = node("a\r\nb\r\n"), lf = node("a\nb\n");
    // Line endings count as part of each line, so CRLF lines never match LF lines.
    EXPECT_EQ(es::unified_body_diff(&crlf, &lf, "L"), "--- a/L\n+++ b/L\n@@ -1,2 +1,2 @@\n-a\r\n-b\r\n+a\n+b\n");
}

TEST(SourceHelpers, UnifiedDiffHunks) {
    std::string ten;
    for (int i = 1; i <= 10; ++i) ten += "l" + std::to_string(i) + "\n";
    auto change = [&](int p, int q) {
        std::string s;
        for (int i = 1; i <= 10; ++i) s += ((i == p || i == q) ? "c" : "l") + std::to_string(i) + "\n";
        return s;
    };
    Node a = node(ten), b = node(change(3, 9)), c = node(change(3, 8));
    EXPECT_EQ(es::unified_body_diff(&a, &b, "L"),
              "--- a/L\n+++ b/L\n@@ -1,5 +1,5 @@\n l1\n l2\n-l3\n+c3\n l4\n l5\n@@ -7,4 +7,4 @@\n l7\n l8\n-l9\n+c9\n l10\n");
    EXPECT_EQ(es::unified_body_diff(&a, &c, "L"),
              "--- a/L\n+++ b/L\n@@ -1,10 +1,10 @@\n l1\n l2\n-l3\n+c3\n l4\n l5\n l6\n l7\n-l8\n+c8\n l9\n l10\n");
}

TEST(SourceHelpers, UnifiedDiffFrequentLines) {
    Node old1 = node("y\n" + repeat("x\n", 5));
    Node new200 = node(repeat("x\n", 200));
    Node new199 = node(repeat("x\n", 199));
    // When the new side has 200 lines a line repeated that often does not anchor matches, so old1,
    // whose x lines follow a y, is wholly replaced; at 199 lines its x lines match and only 194
    // are added.
    std::string d1 = es::unified_body_diff(&old1, &new200, "L");
    EXPECT_EQ(d1, "--- a/L\n+++ b/L\n@@ -1,6 +1,200 @@\n-y\n" + repeat("-x\n", 5) + repeat("+x\n", 200));
    std::string d2 = es::unified_body_diff(&old1, &new199, "L");
    EXPECT_EQ(d2, "--- a/L\n+++ b/L\n@@ -1,3 +1,2 @@\n-y\n x\n x\n@@ -5,2 +4,196 @@\n x\n x\n" + repeat("+x\n", 194));
    Node old3 = node(repeat("x\n", 3) + "y\n");
    // A run at the very start still matches: old3's three leading x lines line up with the first
    // new ones and stay as context.
    EXPECT_EQ(es::unified_body_diff(&old3, &new200, "L"),
              "--- a/L\n+++ b/L\n@@ -2,3 +2,199 @@\n x\n x\n-y\n" + repeat("+x\n", 197));
}

TEST(SourceHelpers, UnifiedDiffMatchesReferenceCases) {
    auto data = common::loads(common::files::read_text(std::string(LOREWICK_TEST_DATA) + "/structural/matcher_cases.json"));
    for (const auto& c : data["diffs"]) {
        Node o = node(c["old"].get<std::string>()), n = node(c["new"].get<std::string>());
        EXPECT_EQ(es::unified_body_diff(&o, &n, "m.py::f"), c["diff"].get<std::string>()) << c["old"] << c["new"];
    }
}

// ---- change set records ----------------------------------------------------------

TEST(ChangeSet, EmptyAndViews) {
    es::EdgeShift a, b;
    EXPECT_TRUE(a.is_empty());
    // An empty change set dumps counts first, then the five id sets as arrays and renamed as an
    // object.
    EXPECT_EQ(common::dumps(a.to_dict()),
              R"({"counts": {"added": 0, "deleted": 0, "interface": 0, "body": 0, "edge": 0, "renamed": 0}, )"
              R"("added": [], "deleted": [], "interface": [], "body": [], "edge": [], "renamed": {}})");
    a.added.insert("x");
    // Two default objects do not share set storage.
    EXPECT_TRUE(b.added.empty());

    es::EdgeShift r;
    r.renamed.insert_or_assign("a.py::f", "b.py::f");
    // A rename adds its new id to changed_ids, not the old one.
    EXPECT_EQ(r.changed_ids(), es::IdSet{"b.py::f"});
    EXPECT_FALSE(r.is_empty());
    EXPECT_EQ(r.counts().at("renamed"), 1u);
    r.interface.insert("b.py::f");
    // Listing b.py::f under interface as well leaves one changed id, so ids are merged across
    // classes, while each class keeps its own count.
    EXPECT_EQ(r.changed_ids().size(), 1u);
    EXPECT_EQ(r.counts().at("interface"), 1u);
    EXPECT_EQ(r.record_for("nope"), nullptr);

    es::EdgeShift s;
    s.added = {"b", "a", "B"};
    s.renamed.insert_or_assign("z", "1");
    s.renamed.insert_or_assign("m", "2");
    auto j = s.to_dict();
    // Sets dump in byte order, so "B" comes before "a"; renamed is dumped in key order, m before
    // z, whatever the insertion order.
    EXPECT_EQ(j["added"].dump(), R"(["B","a","b"])");
    EXPECT_EQ(j["renamed"].dump(), R"({"m":"2","z":"1"})");
}

TEST(ChangeSet, RecordDefaultsAndInvalidText) {
    es::ChangeRecord rec("a.py::f", es::CLASS_ADDED);
    // A new record has null ids, path, type, signatures and similarity, an empty diff,
    // signature_changed false and empty edge lists.
    EXPECT_EQ(common::dumps(rec.to_dict()),
              R"({"component_id": "a.py::f", "change_class": "added", "old_id": null, "new_id": null, )"
              R"("relative_path": null, "component_type": null, "old_signature": null, "new_signature": null, )"
              R"("diff": "", "similarity": null, "signature_changed": false, "edges_added": [], "edges_removed": []})");
    es::ChangeRecord other("b", es::CLASS_EDGE);
    rec.edges_added.push_back("x");
    // Edge lists belong to each record object and are not shared.
    EXPECT_TRUE(other.edges_added.empty());

    // Bytes that are not UTF-8 never make the JSON form fail to dump.
    es::ChangeRecord bad("m.py::f\xff", es::CLASS_BODY);
    bad.diff = "+x\xc3\n";
    ordered_json sig = ordered_json::object();
    sig["name"] = std::string("f\xfe");
    sig["parameters"] = ordered_json::array({std::string("\xc0")});
    sig["base_classes"] = ordered_json::array();
    bad.new_signature = sig;
    auto j = bad.to_dict();
    EXPECT_NO_THROW((void)j.dump());
    EXPECT_NO_THROW((void)common::dumps(j));
    // Invalid bytes are replaced in the JSON form, so the id's trailing invalid byte comes back as
    // U+FFFD.
    EXPECT_EQ(j["component_id"], "m.py::f\ufffd");
}

// ---- rename pairing --------------------------------------------------------------

namespace {

// The pairing exactly as described: every same-type pair, the length test,
// the similarity, a full sort and the greedy pass.
std::vector<es::RenamePair> literal_pairs(const es::IdSet& deleted, const es::IdSet& added, const ComponentGraph& old_g,
                                          const ComponentGraph& new_g, double tau) {
    std::vector<es::RenamePair> pairs;
    // An empty side returns before any node is looked up.
    if (deleted.empty() || added.empty()) return pairs;
    std::vector<std::tuple<double, std::string, std::string>> cands;
    for (const auto& o : deleted) {
        const Node& on = old_g.at(o);
        std::string ob = es::normalize_body(on.source_code);
        // Old bodies that normalise to empty are never candidates; new ones are skipped the same
        // way below.
        if (ob.empty()) continue;
        for (const auto& a : added) {
            const Node& nn = new_g.at(a);
            // Only equal component types are compared; two missing types compare equal, as
            // std::optional does.
            if (nn.component_type != on.component_type) continue;
            std::string nb = es::normalize_body(nn.source_code);
            if (nb.empty()) continue;
            double lo = static_cast<double>(common::cp_len(ob)), ln = static_cast<double>(common::cp_len(nb));
            // Length filter on normalised code-point counts: shorter over longer must reach 0.9 *
            // tau, so at tau 0.8, 100 against 139 gives 0.7194 and is dropped while 100 against
            // 138 gives 0.7246 and goes on.
            double ratio = lo == ln ? 1.0 : std::min(lo, ln) / std::max(lo, ln);
            if (ratio < 0.9 * tau) continue;
            // Similarity is taken on the raw sources, since tokenising already ignores spacing.
            double sim = es::body_similarity(on.source_code, nn.source_code);
            // A similarity equal to tau is kept.
            if (sim >= tau) cands.emplace_back(sim, o, a);
        }
    }
    // Tuples sort descending by similarity, then old id, then new id, so among equal similarities
    // the larger ids come first; this is why b.py::f beats a.py::f below.
    std::sort(cands.begin(), cands.end(), std::greater<>());
    std::set<std::string> uo, un;
    for (const auto& [sim, o, a] : cands) {
        // Greedy pass: each old and each new id is used at most once, and a candidate whose id is
        // already taken is skipped.
        if (uo.count(o) || un.count(a)) continue;
        uo.insert(o);
        un.insert(a);
        pairs.emplace_back(o, a, sim);
    }
    return pairs;
}

// Puts each node into the old or new graph and records its id as deleted or added, so the sets
// always name nodes that exist; run calls the real pairing on them.
struct PairFixture {
    ComponentGraph old_g, new_g;
    es::IdSet deleted, added;
    void del(const std::string& id, Node n) {
        old_g.insert_or_assign(id, std::move(n));
        deleted.insert(id);
    }
    void add(const std::string& id, Node n) {
        new_g.insert_or_assign(id, std::move(n));
        added.insert(id);
    }
    std::vector<es::RenamePair> run(double tau) const {
        return es::detail::pair_renames(deleted, added, old_g, new_g, tau);
    }
};

}  // namespace

// k "(" tokens with `spaces` blanks between the first ones: the same
// tokens at every spacing, so only the length test tells them apart.
std::string parens(size_t k, size_t spaces) {
    std::string out;
    // Each "(" is its own token and blanks follow the first `spaces` of them, so with spaces below
    // k the normalised length is k + spaces: 100 tokens with 38 blanks give 138.
    for (size_t i = 0; i < k; ++i) {
        out += "(";
        if (i < spaces) out += " ";
    }
    return out;
}

TEST(RenamePairing, LengthBound) {
    struct Case {
        size_t tokens, old_spaces, new_spaces;
        bool paired;
    };
    // Normalised lengths 72 vs 100, 100 vs 139 and 100 vs 138 at tau_ren 0.8.
    for (const auto& c : std::vector<Case>{{72, 0, 28, false}, {100, 0, 39, false}, {100, 0, 38, true}}) {
        PairFixture f;
        f.del("a.py::f", node(parens(c.tokens, c.old_spaces)));
        f.add("b.py::f", node(parens(c.tokens, c.new_spaces)));
        // Every case has similarity 1.0, so only the length test decides; 72/100 sits exactly on
        // 0.72 and is dropped because 0.9 * 0.8 evaluates just above 0.72 in doubles.
        auto pairs = f.run(0.8);
        EXPECT_EQ(pairs.size(), c.paired ? 1u : 0u) << c.tokens << "+" << c.new_spaces;
        EXPECT_EQ(pairs, literal_pairs(f.deleted, f.added, f.old_g, f.new_g, 0.8));
    }
}

TEST(RenamePairing, TiesTypesAndBodies) {
    PairFixture f;
    f.del("a.py::f", node("return x + 1"));
    f.del("b.py::f", node("return x + 1"));
    f.add("c.py::f", node("return  x+1"));
    auto pairs = f.run(0.8);
    ASSERT_EQ(pairs.size(), 1u);
    // Both old bodies match c.py::f at 1.0, and the tie goes to the larger old id.
    EXPECT_EQ(pairs[0], es::RenamePair("b.py::f", "c.py::f", 1.0));

    PairFixture types;
    types.del("a.py::C", node("body here", "class"));
    types.add("b.py::C", node("body here", "function"));
    types.del("a.py::g", node("other body", std::nullopt));
    types.add("b.py::g", node("other body", std::nullopt));
    // A class and a function never pair even with equal bodies, while two nodes with no type do.
    auto tp = types.run(0.8);
    ASSERT_EQ(tp.size(), 1u);
    EXPECT_EQ(std::get<0>(tp[0]), "a.py::g");

    PairFixture empty;
    empty.del("a.py::f", node("  \n"));
    empty.add("b.py::f", node("  \n"));
    empty.del("a.py::g", node(std::nullopt));
    empty.add("b.py::g", node(""));
    // Blank or missing bodies are never paired, even at a negative threshold that any similarity
    // passes.
    EXPECT_TRUE(empty.run(-1.0).empty());

    PairFixture above;
    above.del("a.py::f", node("same"));
    above.add("b.py::f", node("same"));
    // Similarity never exceeds 1.0, so a threshold above it pairs nothing.
    EXPECT_TRUE(above.run(1.01).empty());
    EXPECT_EQ(above.run(1.0).size(), 1u);
}

TEST(RenamePairing, GreedyOrderAndThreshold) {
    // Similarities d1-a1 0.95, d2-a1 0.93, d1-a2 0.90, d2-a2 0.85 would
    // take d1-a1 and d2-a2; build them from 32-token bodies.
    PairFixture f;
    f.del("d1", node(token_body({})));
    f.add("a1", node(token_body({1, 2})));  // 30/32 = 0.9375
    f.del("d2", node(token_body({1, 2, 3})));  // d2-a1: 31/32? shares x1 x2
    f.add("a2", node(token_body({20, 21, 22, 23})));
    auto pairs = f.run(0.8);
    // d2-a1 at 31/32 is taken first and d1-a1 at 30/32 is skipped since a1 is used.
    EXPECT_EQ(pairs, literal_pairs(f.deleted, f.added, f.old_g, f.new_g, 0.8));
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(std::get<1>(pairs[0]), "a1");
    EXPECT_EQ(std::get<0>(pairs[0]), "d2");  // 31/32 beats 30/32
    EXPECT_EQ(std::get<2>(pairs[0]), 0.96875);
    // d1 then takes a2 at 28/32 = 0.875; d2-a2 has only 25/32 = 0.78125, below 0.8.
    EXPECT_EQ(std::get<1>(pairs[1]), "a2");

    // A similarity equal to tau_ren is accepted.
    PairFixture eq;
    eq.del("a.py::f", node("x = a + b"));
    eq.add("b.py::f", node("x = a - b"));
    // The two bodies give exactly 8/10 = 0.8 and have equal lengths, so 0.8 pairs and any higher
    // threshold does not.
    EXPECT_EQ(eq.run(0.8).size(), 1u);
    EXPECT_TRUE(eq.run(0.8000001).empty());
    // At tau 0 or below every same-type pair with a body is a candidate.
    PairFixture all;
    all.del("a", node("one"));
    all.del("b", node("two three"));
    all.add("c", node("four"));
    all.add("d", node("five six"));
    // At tau 0 the length test and the similarity test always pass, and the greedy pass then takes
    // one pair per old id: two here.
    EXPECT_EQ(all.run(0.0).size(), 2u);
}

TEST(RenamePairing, MissingIdRaisesKeyError) {
    PairFixture f;
    f.del("a", node("x"));
    f.added.insert("ghost");
    // The added id is not in the new graph, so looking it up throws KeyError.
    EXPECT_THROW(f.run(0.8), common::KeyError);
    // Nothing is read when one side is empty.
    PairFixture g;
    g.deleted.insert("ghost");
    // With no added ids the ghost deleted id is never read and no error occurs.
    EXPECT_TRUE(g.run(0.8).empty());
}

TEST(RenamePairing, FastPathsMatchLiteralPairing) {
    // A fixed seed keeps all 300 rounds the same on every run.
    std::mt19937 rng(20240611);
    const std::vector<std::string> words = {"a", "b", "c", "(", ")", "+", "=", "ret", "x", "y"};
    auto body = [&](size_t n) {
        std::string s;
        std::uniform_int_distribution<size_t> w(0, words.size() - 1), sp(0, 3);
        for (size_t i = 0; i < n; ++i) s += words[w(rng)] + std::string(sp(rng), ' ');
        return s;
    };
    for (int round = 0; round < 300; ++round) {
        PairFixture f;
        // Up to seven ids per side, bodies of 0 to 14 words, and a third of nodes with no type, so
        // empty sides, empty bodies and missing types all occur.
        std::uniform_int_distribution<int> count(0, 7), len(0, 14), type(0, 2), mut(0, 3);
        std::vector<std::string> bodies;
        for (int i = 0; i < 4; ++i) bodies.push_back(body(static_cast<size_t>(len(rng))));
        auto pick_type = [&]() -> std::optional<std::string> {
            int t = type(rng);
            if (t == 2) return std::nullopt;
            return t ? "class" : "function";
        };
        auto variant = [&](const std::string& b) {
            // Same tokens with other spacing, a mutation, or a fresh body.
            switch (mut(rng)) {
                case 0: return b;
                case 1: return b + " x";
                case 2: return "  " + b + "\n";
                default: return body(static_cast<size_t>(len(rng)));
            }
        };
        // Ids on each side cycle through the four shared bodies, so many old and new nodes are
        // variants of one another.
        int nd = count(rng), na = count(rng);
        for (int i = 0; i < nd; ++i)
            f.del("o" + std::to_string(i), node(variant(bodies[static_cast<size_t>(i) % 4]), pick_type()));
        for (int i = 0; i < na; ++i)
            f.add("n" + std::to_string(i), node(variant(bodies[static_cast<size_t>(i) % 4]), pick_type()));
        // Each graph is checked at tau 0, 0.5, 0.8 and 1.0, covering the no-filter case and the
        // exact-match case.
        for (double tau : {0.0, 0.5, 0.8, 1.0}) {
            EXPECT_EQ(f.run(tau), literal_pairs(f.deleted, f.added, f.old_g, f.new_g, tau)) << round << " " << tau;
        }
    }
}

TEST(RenamePairing, LongBodiesMatchLiteralPairing) {
    // Bodies past 64 tokens with a few edits, so that similarities fall on
    // both sides of the threshold and the candidate filters see long lists.
    std::mt19937 rng(99);
    const std::vector<std::string> words = {"a", "b", "c", "(", ")", "+", "=", "ret", "x", "y", "z1", "q"};
    // Bodies of 60 to 150 words with up to 25 edits.
    std::uniform_int_distribution<size_t> w(0, words.size() - 1), len(60, 150), edits(0, 25), count(1, 6);
    for (int round = 0; round < 60; ++round) {
        PairFixture f;
        std::vector<std::vector<std::string>> bases;
        for (int i = 0; i < 3; ++i) {
            std::vector<std::string> toks(len(rng));
            for (auto& t : toks) t = words[w(rng)];
            bases.push_back(toks);
        }
        auto variant = [&](std::vector<std::string> toks) {
            // The edit kind follows e % 3 as e counts down, so replacements, insertions and
            // deletions alternate.
            for (size_t e = edits(rng); e > 0; --e) {
                std::uniform_int_distribution<size_t> at(0, toks.size() - 1);
                switch (e % 3) {
                    case 0: toks[at(rng)] = words[w(rng)]; break;
                    case 1: toks.insert(toks.begin() + static_cast<long>(at(rng)), words[w(rng)]); break;
                    default: toks.erase(toks.begin() + static_cast<long>(at(rng))); break;
                }
            }
            std::string s;
            for (const auto& t : toks) s += t + " ";
            return s;
        };
        size_t nd = count(rng), na = count(rng);
        for (size_t i = 0; i < nd; ++i) f.del("o" + std::to_string(i), node(variant(bases[i % 3])));
        for (size_t i = 0; i < na; ++i) f.add("n" + std::to_string(i), node(variant(bases[i % 3])));
        for (double tau : {0.5, 0.8, 0.9}) {
            EXPECT_EQ(f.run(tau), literal_pairs(f.deleted, f.added, f.old_g, f.new_g, tau)) << round << " " << tau;
        }
    }
}

TEST(RenamePairing, ManyAlikeBodiesMatchLiteralPairing) {
    // Small bodies that share most tokens, told apart by a name and a number
    // or not at all: moved with an edit or two, some moved twice, some gone,
    // some repeated verbatim. The search takes each deleted body's best only
    // once nothing unmet can beat it, so ties and second choices must come
    // out as the plain pairing gives them.
    std::mt19937 rng(314);
    const std::vector<std::string> common_words = {"return", "self", ".", "store", "(", ")", ",", "=", "None", "key"};
    std::uniform_int_distribution<size_t> word(0, common_words.size() - 1), edits(0, 3), count(20, 60);
    std::uniform_int_distribution<int> coin(0, 9);
    for (int round = 0; round < 40; ++round) {
        PairFixture f;
        auto body = [&](size_t k, bool named) {
            std::vector<std::string> toks = {"def", named ? "get_" + std::to_string(k) : "get", "(", "self", ")", ":"};
            // The eight shared words start at index (k + i) % 3 + i, so unnamed bodies with equal
            // k % 3 are identical.
            for (int i = 0; i < 8; ++i) toks.push_back(common_words[(k + static_cast<size_t>(i)) % 3 + static_cast<size_t>(i)]);
            if (named) toks.push_back(std::to_string(k));
            return toks;
        };
        auto text = [&](std::vector<std::string> toks, bool edit) {
            for (size_t e = edit ? edits(rng) : 0; e > 0; --e) {
                std::uniform_int_distribution<size_t> at(0, toks.size() - 1);
                switch (e % 3) {
                    case 0: toks[at(rng)] = common_words[word(rng)]; break;
                    case 1: toks.insert(toks.begin() + static_cast<long>(at(rng)), common_words[word(rng)]); break;
                    default: toks.erase(toks.begin() + static_cast<long>(at(rng))); break;
                }
            }
            std::string out;
            for (const auto& t : toks) out += t + " ";
            return out;
        };
        const size_t n = count(rng);
        for (size_t k = 0; k < n; ++k) {
            const bool named = coin(rng) < 7;
            // Every k with k % 7 == 6 reuses body 6, so those bodies repeat verbatim, names
            // included.
            auto toks = body(k % 7 == 6 ? 6 : k, named);
            // Nine in ten bodies get an unedited deleted copy.
            if (coin(rng) < 9) f.del("pkg/m" + std::to_string(k) + ".py::f", node(text(toks, false)));
            // Two new copies with chance 0.2, one with 0.72, none otherwise; new copies get up to
            // three edits.
            const int copies = coin(rng) < 2 ? 2 : coin(rng) < 9 ? 1 : 0;
            for (int c = 0; c < copies; ++c)
                f.add("pkg2/m" + std::to_string(k) + "_" + std::to_string(c) + ".py::f", node(text(toks, true)));
        }
        for (double tau : {0.5, 0.8, 0.9}) {
            // ASSERT stops the test at the first mismatch.
            ASSERT_EQ(f.run(tau), literal_pairs(f.deleted, f.added, f.old_g, f.new_g, tau)) << round << " " << tau;
        }
    }
}

TEST(RenamePairing, SubsequenceLengthIsTheLongestCommonSubsequence) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> item(0, 5);
    std::uniform_int_distribution<size_t> len(0, 200);
    for (int round = 0; round < 200; ++round) {
        std::vector<int> a(len(rng)), b(len(rng));
        for (auto& x : a) x = item(rng);
        for (auto& x : b) x = item(rng);
        std::vector<std::vector<size_t>> dp(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
        for (size_t i = 1; i <= a.size(); ++i)
            for (size_t j = 1; j <= b.size(); ++j)
                dp[i][j] = a[i - 1] == b[j - 1] ? dp[i - 1][j - 1] + 1 : std::max(dp[i - 1][j], dp[i][j - 1]);
        // Compares against a dynamic-programming table of longest common subsequence lengths;
        // lengths start at 0, so empty sequences are included.
        ASSERT_EQ(es::detail::subsequence_length(a, b), dp[a.size()][b.size()]) << a.size() << " " << b.size();
    }
}

// ---- graph diff ----------------------------------------------------------------------

namespace {

// Builds a function node with name, path and dependencies; an empty deps list leaves depends_on
// unset, so the default node has no list rather than an empty one.
Node full(const std::string& src, std::vector<std::string> deps = {}, std::optional<std::string> name = "f",
          std::string path = "m.py") {
    Node n = node(src, "function", path);
    n.name = std::move(name);
    if (!deps.empty()) n.depends_on = std::move(deps);
    return n;
}

}  // namespace

TEST(GraphDiff, EmptyGraphsLogZeros) {
    common::log::LogCapture cap;
    auto d = es::diff_graphs({}, {});
    EXPECT_TRUE(d.is_empty());
    EXPECT_TRUE(d.records.empty());
    // The counts are logged under the edgeshift logger name, in the dict-like form shown.
    EXPECT_EQ(cap.messages("lorewick.src.be.updater.edgeshift"),
              std::vector<std::string>{
                  "Graph diff: {'added': 0, 'deleted': 0, 'interface': 0, 'body': 0, 'edge': 0, 'renamed': 0}"});
}

TEST(GraphDiff, UnchangedComponentsAreNoChange) {
    ComponentGraph a, b;
    Node x = full("def f():\n  return 1\n", {"q", "p"});
    Node y = full("def f():   return 1", {"p", "q", "p"});
    y.relative_path = "other.py";
    // Whitespace, dependency order and duplicates, path and component type differ here, and none
    // of them makes a change.
    y.component_type = "method";
    a.insert_or_assign("m.py::f", x);
    b.insert_or_assign("m.py::f", y);
    Node none = full("z");
    Node empty = full("z");
    // A missing dependency list and an empty one compare equal.
    empty.depends_on = std::vector<std::string>{};
    a.insert_or_assign("m.py::g", none);
    b.insert_or_assign("m.py::g", empty);
    EXPECT_TRUE(es::diff_graphs(a, b).is_empty());
}

TEST(GraphDiff, ChangeClasses) {
    ComponentGraph a, b;
    a.insert_or_assign("m.py::edge", full("e", {"x"}));
    // Only the dependency set changes, which makes this an edge change.
    b.insert_or_assign("m.py::edge", full("e", {"x", "gone.py::z"}));
    a.insert_or_assign("m.py::iface", full("def f(a):\n    return a\n", {}, "f"));
    // The name and the source both change; the signature change puts it under interface, not body.
    b.insert_or_assign("m.py::iface", full("def g(a):\n    return a\n", {}, "g"));
    a.insert_or_assign("m.py::body", full("return 1\n", {"k"}));
    // Body and dependencies both change; it is filed under body, yet the record still lists the
    // edge differences.
    b.insert_or_assign("m.py::body", full("return 2\n", {"j"}));
    a.insert_or_assign("m.py::old", full("gone away\n"));
    b.insert_or_assign("m.py::new", full(""));

    auto d = es::diff_graphs(a, b);
    EXPECT_EQ(d.edge, es::IdSet{"m.py::edge"});
    EXPECT_EQ(d.interface, es::IdSet{"m.py::iface"});
    EXPECT_EQ(d.body, es::IdSet{"m.py::body"});
    EXPECT_EQ(d.added, es::IdSet{"m.py::new"});
    EXPECT_EQ(d.deleted, es::IdSet{"m.py::old"});

    const auto* e = d.record_for("m.py::edge");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->change_class, "edge");
    // The edge record carries the added dependency and no diff.
    EXPECT_EQ(e->edges_added, std::vector<std::string>{"gone.py::z"});
    EXPECT_TRUE(e->edges_removed.empty());
    EXPECT_EQ(e->diff, "");
    EXPECT_FALSE(e->signature_changed);

    const auto* i = d.record_for("m.py::iface");
    EXPECT_EQ(i->change_class, "interface");
    EXPECT_TRUE(i->signature_changed);
    EXPECT_EQ(i->diff, "--- a/m.py::iface\n+++ b/m.py::iface\n@@ -1,2 +1,2 @@\n-def f(a):\n+def g(a):\n     return a\n");

    const auto* bd = d.record_for("m.py::body");
    EXPECT_EQ(bd->change_class, "body");
    EXPECT_EQ(bd->edges_added, std::vector<std::string>{"j"});
    EXPECT_EQ(bd->edges_removed, std::vector<std::string>{"k"});
    EXPECT_FALSE(bd->diff.empty());

    const auto* added = d.record_for("m.py::new");
    // The added node's source is empty, so its diff is empty.
    EXPECT_EQ(added->diff, "");
    EXPECT_FALSE(added->old_id.has_value());
    EXPECT_EQ(added->new_id, "m.py::new");
    EXPECT_TRUE(added->new_signature.has_value());
    EXPECT_FALSE(added->old_signature.has_value());
    const auto* deleted = d.record_for("m.py::old");
    // The deleted body is diffed against nothing, every line removed.
    EXPECT_EQ(deleted->diff, "--- a/m.py::old\n+++ b/m.py::old\n@@ -1 +0,0 @@\n-gone away\n");
    EXPECT_FALSE(deleted->new_id.has_value());

    // Records come in groups: both graphs, renames, added, deleted.
    EXPECT_EQ(d.records.keys(),
              (std::vector<std::string>{"m.py::body", "m.py::edge", "m.py::iface", "m.py::new", "m.py::old"}));
}

TEST(GraphDiff, RenamesAndRounding) {
    ComponentGraph a, b;
    // Same body, new file: a pure move.
    a.insert_or_assign("a.py::f", full("def f(x):\n    return x * 2\n", {"u"}, "f", "a.py"));
    // Same body, new file: a pure move, and the dependency change from u to v is not put on the
    // rename record.
    b.insert_or_assign("b.py::f", full("def f(x):\n    return x * 2\n", {"v"}, "f", "b.py"));
    // A renamed function whose body changed a little: 29 of 32 tokens.
    a.insert_or_assign("a.py::g", full(token_body({}), {}, "g", "a.py"));
    b.insert_or_assign("b.py::h", full(token_body({3, 13, 23}), {}, "h", "b.py"));
    common::log::LogCapture cap;
    auto d = es::diff_graphs(a, b);
    EXPECT_TRUE(d.added.empty());
    EXPECT_TRUE(d.deleted.empty());
    EXPECT_EQ(d.renamed.keys(), (std::vector<std::string>{"a.py::f", "a.py::g"}));
    // h's name changed, so its new id also lands under interface.
    EXPECT_EQ(d.interface, es::IdSet{"b.py::h"});
    const auto* f = d.record_for("b.py::f");
    EXPECT_EQ(f->change_class, "renamed");
    EXPECT_EQ(f->old_id, "a.py::f");
    EXPECT_EQ(f->similarity, 1.0);
    EXPECT_EQ(f->diff, "");
    EXPECT_TRUE(f->edges_added.empty());
    EXPECT_FALSE(f->signature_changed);
    const auto* h = d.record_for("b.py::h");
    EXPECT_EQ(h->change_class, "renamed");
    EXPECT_TRUE(h->signature_changed);
    EXPECT_EQ(h->similarity, 0.9062);  // 29/32 = 0.90625, half to even
    EXPECT_EQ(h->diff.rfind("--- a/b.py::h\n+++ b/b.py::h\n", 0), 0u);
    // The rounded value is what the JSON form prints.
    EXPECT_EQ(common::dumps(h->to_dict()["similarity"]), "0.9062");
    EXPECT_EQ(cap.messages().back(),
              "Graph diff: {'added': 0, 'deleted': 0, 'interface': 1, 'body': 0, 'edge': 0, 'renamed': 2}");

    ComponentGraph c, e;
    c.insert_or_assign("a.py::g", full(token_body({})));
    e.insert_or_assign("b.py::g", full(token_body({1, 2, 3, 4, 5})));  // 27/32 = 0.84375
    // 27/32 is exactly 0.84375; half to even rounds this tie up to 0.8438 because 7 is odd, where
    // 0.90625 went down to 0.9062.
    EXPECT_EQ(es::diff_graphs(c, e).record_for("b.py::g")->similarity, 0.8438);
}

// A diff of the sets alone has the sets and renames of the full one, and
// no record.
TEST(GraphDiff, SetsOnlyScopeKeepsTheSets) {
    ComponentGraph a, b;
    a.insert_or_assign("m.py::edge", full("e", {"x"}));
    b.insert_or_assign("m.py::edge", full("e", {"x", "y"}));
    a.insert_or_assign("m.py::iface", full("return a\n", {}, "f"));
    b.insert_or_assign("m.py::iface", full("return a\n", {}, "g"));
    a.insert_or_assign("m.py::body", full("return 1\n"));
    b.insert_or_assign("m.py::body", full("return 2\n"));
    a.insert_or_assign("a.py::g", full(token_body({}), {}, "g", "a.py"));
    b.insert_or_assign("b.py::h", full(token_body({3, 13, 23}), {}, "h", "b.py"));
    a.insert_or_assign("m.py::old", full("gone away\n"));
    b.insert_or_assign("m.py::new", full(""));
    const auto whole = es::diff_graphs(a, b);
    const auto sets = es::diff_graphs(a, b, std::nullopt, es::DiffScope::sets_only);
    // The dicts match, so sets and renames come out the same in both scopes; only the records are
    // skipped.
    EXPECT_EQ(sets.to_dict(), whole.to_dict());
    EXPECT_EQ(sets.interface, (es::IdSet{"b.py::h", "m.py::iface"}));
    EXPECT_TRUE(sets.records.empty());
    EXPECT_FALSE(whole.records.empty());
}

TEST(GraphDiff, OptionsBoundDiffs) {
    ComponentGraph a, b;
    std::string big;
    for (int i = 0; i < 400; ++i) big += "line " + std::to_string(i) + "\n";
    a.insert_or_assign("m.py::f", full("start\n"));
    b.insert_or_assign("m.py::f", full(big));
    auto def = es::diff_graphs(a, b);
    // Under the default options the diff stays within 4 * 1500 + 26 characters.
    EXPECT_LE(common::cp_len(def.record_for("m.py::f")->diff), 4u * 1500 + 26);
    UpdateOptions small;
    small.max_diff_tokens = 10;
    auto cut = es::diff_graphs(a, b, small).record_for("m.py::f")->diff;
    // A budget of 10 gives 4 * 10 + 26 = 66 characters.
    EXPECT_EQ(common::cp_len(cut), 66u);
    EXPECT_NE(cut.find(es::DIFF_TRUNCATED_MARKER), std::string::npos);
    UpdateOptions whole;
    // A budget of 0 disables truncation.
    whole.max_diff_tokens = 0;
    EXPECT_EQ(es::diff_graphs(a, b, whole).record_for("m.py::f")->diff.find(es::DIFF_TRUNCATED_MARKER),
              std::string::npos);
    // The rename threshold comes from the options too.
    ComponentGraph c, e;
    c.insert_or_assign("a.py::g", full("x = a + b"));
    e.insert_or_assign("b.py::g", full("x = a - b"));
    // The 0.8 pair from above is paired by default, and a threshold of 0.9 drops it.
    EXPECT_EQ(es::diff_graphs(c, e).renamed.size(), 1u);
    UpdateOptions strict;
    strict.tau_ren = 0.9;
    EXPECT_EQ(es::diff_graphs(c, e, strict).renamed.size(), 0u);
}

TEST(GraphDiff, InvalidUtf8SourcesStillGiveJson) {
    ComponentGraph a, b;
    a.insert_or_assign("m.py::f\xff", full("caf\xc3 = 1\n\xfe\xff\n", {}, "f\xc3"));
    b.insert_or_assign("m.py::f\xff", full("caf\xc3 = 2\n\xfe\xff\n", {}, "f\xc3"));
    UpdateOptions o;
    o.max_diff_tokens = 3;  // cut through the undecodable bytes
    auto d = es::diff_graphs(a, b, o);
    ASSERT_EQ(d.records.size(), 1u);
    for (const auto& [id, rec] : d.records) {
        auto j = rec.to_dict();
        EXPECT_NO_THROW((void)j.dump());
        // The diff stays valid UTF-8 even when the cut runs through invalid bytes.
        EXPECT_TRUE(common::valid_utf8(j["diff"].get<std::string>()));
    }
    EXPECT_NO_THROW((void)d.to_dict().dump());
}
