/*
 * Unit tests for the claimaudit library, checked one stage at a time: reading the module tree, the
 * display forms of ids and paths, the replay that assigns an owner to each component id, and the
 * Markdown report with its piecewise sink and encoding check. Most tests parse literal JSON, walk
 * it into node entries with walk_tree, and then pass those entries or the root to
 * find_global_duplicates, incremental_by_top_level, collect_cross_module_violations or
 * render_markdown. A randomized test compares the incremental replay against a slow rebuild of the
 * owner registry, block by block.
 */
#include "lorewick/templates/docs/claimaudit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <stdexcept>
#include <tuple>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "lorewick/templates/docs/claimaudit_report.hpp"

namespace {

namespace ca = lorewick::claimaudit;
using ca::Path;
using Ids = std::vector<std::string>;

// Each test keeps the returned document in a local variable and takes every value it checks from
// that document's root().
ca::json::Document parse(const std::string& text) { return ca::json::Document::parse(text); }

// Turns walked entries into their joined display strings with path_str. One vector of strings then
// shows both which nodes were visited and in what order, e.g. {"A","B"} becomes A\\B.
std::vector<std::string> paths_of(const std::vector<ca::NodeEntry>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(ca::path_str(n.path));
    return out;
}

// Splits on "\n" only, so a trailing newline leaves an empty last element. has_line therefore
// matches whole lines exactly, never substrings of a line.
std::vector<std::string> lines_of(const std::string& text) { return common::split(text, "\n"); }

bool has_line(const std::string& text, const std::string& line) {
    for (const auto& l : lines_of(text))
        if (l == line) return true;
    return false;
}

// --- reading --------------------------------------------------------------------

TEST(ClaimauditWalk, PreOrderInKeyOrder) {
    // The expected walk is pre-order, with siblings in key order: A, then A\\B, then A\\B\\C, and
    // finally D.
    auto doc = parse(R"({"A": {"children": {"B": {"children": {"C": {}}}}}, "D": {"components": ["x"]}})");
    auto nodes = ca::walk_tree(doc.root());
    EXPECT_EQ(paths_of(nodes), (Ids{"A", "A\\\\B", "A\\\\B\\\\C", "D"}));
    EXPECT_EQ(nodes[2].path, (Path{"A", "B", "C"}));
    EXPECT_EQ(nodes[2].name, "C");
    EXPECT_EQ(nodes[3].ids, (Ids{"x"}));

    // Walking a children object under the prefix {"A"} gives paths that start with A but leaves
    // out A itself.
    auto sub = ca::walk_tree(*doc.root().find("A")->find("children"), Path{"A"});
    EXPECT_EQ(paths_of(sub), (Ids{"A\\\\B", "A\\\\B\\\\C"}));
}

TEST(ClaimauditWalk, PassesOverWhatDoesNotFit) {
    auto doc = parse(R"({
        "A": {"components": ["p", "q", 5, null, true, [], {}, "p"]},
        "list": [1], "text": "s", "nothing": null,
        "B": {"components": "p", "children": ["x"]},
        "C": {"components": {"p": 1}, "children": {}},
        "D": {"children": {"bad": 3, "": {"components": ["e"]}, "ok": {}}}
    })");
    auto nodes = ca::walk_tree(doc.root());
    EXPECT_EQ(paths_of(nodes), (Ids{"A", "B", "C", "D", "D\\\\", "D\\\\ok"}));
    EXPECT_EQ(nodes[0].ids, (Ids{"p", "q", "p"}));
    EXPECT_TRUE(nodes[1].ids.empty());
    EXPECT_TRUE(nodes[2].ids.empty());
    EXPECT_EQ(nodes[4].path, (Path{"D", ""}));
    EXPECT_EQ(nodes[4].ids, (Ids{"e"}));
}

// Builds a chain of depth modules, m0 to m{depth-1}, each with component "c" and one child. Every
// level opens two objects, so each level needs two closing braces; depth 2 nests m1 inside m0's
// children.
std::string chain(size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += "{\"m" + std::to_string(i) + "\": {\"components\": [\"c\"], \"children\": ";
    text += "{}";
    for (size_t i = 0; i < depth; ++i) text += "}}";
    return text;
}

// At exactly MAX_MODULE_DEPTH every module is walked, and the deepest path holds that many names.
// One level more throws NestingError.
TEST(ClaimauditWalk, NestingLimit) {
    auto ok = parse(chain(ca::MAX_MODULE_DEPTH));
    auto nodes = ca::walk_tree(ok.root());
    ASSERT_EQ(nodes.size(), ca::MAX_MODULE_DEPTH);
    EXPECT_EQ(nodes.back().path.size(), ca::MAX_MODULE_DEPTH);

    auto deep = parse(chain(ca::MAX_MODULE_DEPTH + 1));
    EXPECT_THROW(ca::walk_tree(deep.root()), ca::NestingError);
    // A non-object root is rejected with common::TypeError by both the walk and the replay.
    auto arr = parse("[]");
    EXPECT_THROW(ca::walk_tree(arr.root()), common::TypeError);
    EXPECT_THROW(ca::incremental_by_top_level(arr.root()), common::TypeError);
}

// --- display forms ----------------------------------------------------------------

TEST(ClaimauditDisplay, Forms) {
    // Each pair is a raw id and its display form. The part before the first "::" is split on / and
    // \, empty segments are dropped, and the rest is rejoined with two backslashes; everything
    // after it is kept as is. For example, in "a:b/c:::d" the first "::" follows c, so only
    // "a:b/c" is split.
    const std::vector<std::pair<std::string, std::string>> ids = {
        {"a/b\\c.x::f", "a\\\\b\\\\c.x::f"},
        {"//a\\\\b//c.py::f::g", "a\\\\b\\\\c.py::f::g"},
        {"::x", "::x"},
        {"a/::x/y", "a::x/y"},          // only the file part is split
        {"a:b/c:::d", "a:b\\\\c:::d"},  // a lone colon is part of a segment
        {"a/b", "a\\\\b"},
        {std::string(200, 'a') + "//" + std::string(90, 'b') + "::f/g",  // longer than most
         std::string(200, 'a') + "\\\\" + std::string(90, 'b') + "::f/g"},
        {"/", ""},
        {"", ""},
    };
    for (const auto& [id, shown] : ids) EXPECT_EQ(ca::component_id_str(id), shown) << id;
    // Leading, doubled and trailing separators of either kind produce no empty segments.
    EXPECT_EQ(ca::detail::_path_segments("\\a//b\\"), (Ids{"a", "b"}));
    EXPECT_EQ(ca::path_str({}), "");
    EXPECT_EQ(ca::path_str({"one"}), "one");
    EXPECT_EQ(ca::path_str({"a/b", "c"}), "a/b\\\\c");  // module names are never split
    // For an empty path, doc_stem_from_path gives "unknown" and top_level_module gives "";
    // otherwise they take the last name and the first name respectively.
    EXPECT_EQ(ca::doc_stem_from_path({}), "unknown");
    EXPECT_EQ(ca::doc_stem_from_path({"a", "b"}), "b");
    EXPECT_EQ(ca::top_level_module({}), "");
    EXPECT_EQ(ca::top_level_module({"a", "b"}), "a");
}

TEST(ClaimauditDisplay, GlobalDuplicatesInOrderOfFirstClaim) {
    // "s/x::f" and "s\x::f" share a display form, yet only q, p and r are reported. Duplicates are
    // therefore matched on the raw id text, not on the display form.
    auto doc = parse(R"({"A": {"components": ["q", "p", "s/x::f", "r", "r"]},
                         "B": {"components": ["p", "q", "s\\x::f"]}})");
    auto dupes = ca::find_global_duplicates(ca::walk_tree(doc.root()));
    ASSERT_EQ(dupes.size(), 3u);
    EXPECT_EQ(dupes[0].first, "q");
    EXPECT_EQ(dupes[0].second, (std::vector<Path>{{"A"}, {"B"}}));
    EXPECT_EQ(dupes[1].first, "p");
    EXPECT_EQ(dupes[2].first, "r");  // one node listing it twice claims it twice
    EXPECT_EQ(dupes[2].second, (std::vector<Path>{{"A"}, {"A"}}));
}

// --- replay -------------------------------------------------------------------------

const ca::NodeVerdict& verdict(const ca::TopLevelBlock& b, const std::string& path) {
    // Finds a verdict by its display path and throws when it is absent, so a wrong expectation
    // fails the test instead of returning a dangling reference.
    for (const auto& v : b.nodes)
        if (v.path == path) return v;
    throw std::runtime_error("no verdict for " + path);
}

TEST(ClaimauditReplay, EarlierModuleOwnerFollowsWalkOrder) {
    // Inside A the sub-module owns x; for B the owner is A, which comes first
    // in walk order, not the sub-module that won A's own replay.
    auto doc = parse(R"({"A": {"components": ["x"], "children": {"A1": {"components": ["x", "y"]}}},
                         "B": {"components": ["n", "x"]}})");
    // Within A, deeper nodes are processed first, so A1 claims x before A does; A becomes invalid,
    // with overlap owner A\\A1 and link A1.md. For B, the earlier modules' registry is filled in
    // walk order, so x's first claimant is A.
    auto blocks = ca::incremental_by_top_level(doc.root());
    ASSERT_EQ(blocks.size(), 2u);

    const auto& a = verdict(blocks[0], "A");
    EXPECT_FALSE(a.valid_as_owner);
    EXPECT_FALSE(a.cross_top_level_redocumentation);
    EXPECT_EQ(a.overlap_by_owner_module, (ca::OverlapByOwner{{"A\\\\A1", {"x"}}}));
    EXPECT_EQ(a.suggested_doc_links, (Ids{"A1.md"}));
    EXPECT_EQ(a.recommended_fix,
              (Ids{"Remove 1 component ID(s) already owned by an earlier module subtree.",
                   "Link to existing docs instead of re-generating: `A1.md`."}));

    // B repeats x and also adds n, which makes it a mixed node. Its three fixes include keeping
    // only the one novel id.
    const auto& b = verdict(blocks[1], "B");
    EXPECT_FALSE(b.valid_as_owner);
    EXPECT_TRUE(b.mixed_redocumentation);
    EXPECT_TRUE(b.cross_top_level_redocumentation);
    ASSERT_EQ(b.cross_top_level_duplicates.size(), 1u);
    EXPECT_EQ(b.cross_top_level_duplicates[0].component_id, "x");
    EXPECT_EQ(b.cross_top_level_duplicates[0].canonical_owner, "A");
    EXPECT_EQ(b.cross_top_level_duplicates[0].link, "A.md");
    EXPECT_EQ(b.novel_component_ids, (Ids{"n"}));
    EXPECT_EQ(b.recommended_fix.size(), 3u);
    EXPECT_EQ(b.recommended_fix[1],
              "Keep only the 1 novel ID(s) in this node, or move them to a separate sub-module that does not "
              "repeat earlier symbols.");
}

TEST(ClaimauditReplay, ProcessingOrderAndBlocks) {
    auto doc = parse(R"({"zeta": {"components": [], "children": {
                             "d": {"components": ["k"]},
                             "b": {"components": ["k"], "children": {"c": {"components": ["k2"]}}}}},
                         "alpha": 7,
                         "mid": {"components": ["k2", "fresh", "fresh"]}})");
    // Processing order is depth first, then path. zeta\\b\\c has depth 3, then b and d at depth 2
    // sorted by path, then zeta itself. Since b runs before d, b owns k and d is left invalid.
    auto blocks = ca::incremental_by_top_level(doc.root());
    ASSERT_EQ(blocks.size(), 3u);
    std::vector<std::string> order;
    for (const auto& v : blocks[0].nodes) order.push_back(v.path);
    EXPECT_EQ(order, (Ids{"zeta\\\\b\\\\c", "zeta\\\\b", "zeta\\\\d", "zeta"}));
    // Equal depth: the smaller path owns the shared id.
    EXPECT_TRUE(verdict(blocks[0], "zeta\\\\b").valid_as_owner);
    EXPECT_FALSE(verdict(blocks[0], "zeta\\\\d").valid_as_owner);
    EXPECT_TRUE(blocks[0].is_baseline_module);
    EXPECT_EQ(blocks[0].policy, ca::BASELINE_POLICY);
    EXPECT_TRUE(blocks[0].frozen_modules.empty());

    // The top-level value 7 still gets a block, with its order index and the later policy, but
    // with no nodes and any_invalid false.
    EXPECT_EQ(blocks[1].top_level_module, "alpha");  // not an object: a block without nodes
    EXPECT_TRUE(blocks[1].nodes.empty());
    EXPECT_FALSE(blocks[1].any_invalid);
    EXPECT_EQ(blocks[1].order_index, 1u);
    EXPECT_EQ(blocks[1].policy, ca::LATER_POLICY);

    // Frozen modules are listed alphabetically, not in the tree's key order zeta, alpha. In mid,
    // k2 is already owned by zeta\\b\\c, so it counts as one duplicate out of three ids.
    EXPECT_EQ(blocks[2].frozen_modules, (Ids{"alpha", "zeta"}));
    const auto& mid = blocks[2].nodes.at(0);
    EXPECT_EQ(mid.component_count, 3u);
    EXPECT_EQ(mid.novel_component_ids, (Ids{"fresh", "fresh"}));  // repeats of a new id are both novel
    EXPECT_EQ(mid.duplicate_count, 1u);
}

TEST(ClaimauditReplay, NodeAnalysis) {
    // Each entry is (path, name, ids). "a" is claimed by T/s before T/u, and the first claimant
    // keeps it.
    ca::OwnerRegistry owner = ca::build_first_owner_registry(
        {{{"T", "s"}, "s", {"b", "a"}}, {{"T", "u"}, "u", {"a", "c"}}, {{"Me"}, "Me", {"mine"}}});
    EXPECT_EQ(owner.at("a"), (Path{"T", "s"}));  // the first claimant keeps it
    EXPECT_EQ(owner.at("c"), (Path{"T", "u"}));

    // "mine" is already owned by Me itself, so it counts as neither novel nor duplicate. c, b, b
    // and a are duplicates, giving 4; "new" is the only novel id. The overlap is grouped by owner
    // display path with ids in sorted order, and links come from each owner's last name. All four
    // duplicates cross top-level modules, because Me is not under T.
    auto v = ca::analyze_node_against_registry({"Me"}, {"c", "b", "new", "b", "mine", "a"}, owner);
    EXPECT_FALSE(v.valid_as_owner);
    EXPECT_EQ(v.component_count, 6u);
    EXPECT_EQ(v.duplicate_count, 4u);  // "mine" is its own: neither novel nor duplicate
    EXPECT_EQ(v.novel_component_ids, (Ids{"new"}));
    EXPECT_EQ(v.overlap_by_owner_module, (ca::OverlapByOwner{{"T\\\\s", {"a", "b", "b"}}, {"T\\\\u", {"c"}}}));
    EXPECT_EQ(v.suggested_doc_links, (Ids{"s.md", "u.md"}));
    EXPECT_EQ(v.cross_top_level_duplicates.size(), 4u);
    EXPECT_EQ(v.recommended_fix.back(), "Link to existing docs instead of re-generating: `s.md`, `u.md`.");

    // A node with no ids is a valid owner and gets no fixes and no overlap.
    auto empty = ca::analyze_node_against_registry({"Me"}, {}, owner);
    EXPECT_TRUE(empty.valid_as_owner);
    EXPECT_TRUE(empty.recommended_fix.empty());
    EXPECT_TRUE(empty.overlap_by_owner_module.empty());

    // The key is the negated depth followed by the path, so an ascending sort puts deeper nodes
    // first and breaks ties by path.
    EXPECT_EQ(ca::processing_order_key({"a", "b"}), (std::pair<std::ptrdiff_t, Path>{-2, {"a", "b"}}));
}

TEST(ClaimauditReplay, RecordsKeepTheirKeyOrder) {
    auto doc = parse(R"({"A": {"components": ["x"]}, "B": {"components": ["x"]}})");
    auto blocks = ca::incremental_by_top_level(doc.root());
    // A came first, so B is the only violator. It is not the baseline module, and its duplicate is
    // owned under another top-level module.
    auto violations = ca::collect_cross_module_violations(blocks);
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_EQ(violations[0].violating_module, "B");
    EXPECT_FALSE(violations[0].baseline_module);
    EXPECT_TRUE(violations[0].cross_top_level);

    // Reads the keys in ordered_json iteration order, which follows insertion order. This lets the
    // test pin the exact field order of each to_dict record.
    auto keys = [](const common::ordered_json& j) {
        std::vector<std::string> out;
        for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
        return out;
    };
    EXPECT_EQ(keys(blocks[1].to_dict()), (Ids{"top_level_module", "order_index", "is_baseline_module", "policy",
                                             "frozen_modules", "nodes", "any_invalid"}));
    EXPECT_EQ(keys(blocks[1].nodes[0].to_dict()),
              (Ids{"path", "path_list", "top_level", "component_count", "valid_as_owner", "duplicate_count",
                   "novel_component_ids", "mixed_redocumentation", "cross_top_level_redocumentation",
                   "cross_top_level_duplicates", "overlap_by_owner_module", "suggested_doc_links",
                   "recommended_fix"}));
    EXPECT_EQ(keys(violations[0].to_dict()),
              (Ids{"violating_module", "top_level_module", "baseline_module", "mixed_with_novel_ids",
                   "duplicate_count", "novel_component_ids", "overlap_by_owner_module", "suggested_doc_links",
                   "recommended_fix", "cross_top_level"}));
    EXPECT_EQ(keys(blocks[1].nodes[0].to_dict()["cross_top_level_duplicates"][0]),
              (Ids{"component_id", "canonical_owner", "link"}));
}

// The replay as a plain reading of its rules: a registry rebuilt from the
// earlier modules' entries for every module. The growing registry must give
// the same blocks.
std::vector<ca::TopLevelBlock> naive_replay(const ca::json::Value& tree) {
    // The replay rebuilt from scratch for every top-level index. Entries under earlier names seed
    // a fresh first-owner registry. This block's entries are stable-sorted by processing key, then
    // analysed one by one. Each analysed entry claims its ids, so later nodes in the same block
    // see them.
    auto nodes = ca::walk_tree(tree);
    std::vector<ca::TopLevelBlock> out;
    std::vector<std::string> earlier;
    for (size_t i = 0; i < tree.size(); ++i) {
        std::string name(tree.key(i));
        std::vector<ca::NodeEntry> frozen, upcoming;
        for (const auto& n : nodes) {
            if (std::find(earlier.begin(), earlier.end(), n.path[0]) != earlier.end()) frozen.push_back(n);
            if (n.path[0] == name) upcoming.push_back(n);
        }
        auto owner = ca::build_first_owner_registry(frozen);
        std::stable_sort(upcoming.begin(), upcoming.end(), [](const auto& a, const auto& b) {
            return ca::processing_order_key(a.path) < ca::processing_order_key(b.path);
        });
        ca::TopLevelBlock b;
        b.top_level_module = name;
        b.order_index = i;
        b.is_baseline_module = i == 0;
        b.policy = std::string(i == 0 ? ca::BASELINE_POLICY : ca::LATER_POLICY);
        // Sorted to match the fast replay, which lists frozen modules alphabetically, as the
        // ProcessingOrderAndBlocks test shows.
        b.frozen_modules = earlier;
        std::sort(b.frozen_modules.begin(), b.frozen_modules.end());
        for (const auto& e : upcoming) {
            b.nodes.push_back(ca::analyze_node_against_registry(e.path, e.ids, owner));
            b.any_invalid = b.any_invalid || !b.nodes.back().valid_as_owner;
            // try_emplace leaves an existing owner in place. An id already claimed by an earlier
            // module, or earlier in this block, keeps its first claimant.
            for (const auto& id : e.ids) owner.try_emplace(id, e.path);
        }
        out.push_back(std::move(b));
        earlier.push_back(name);
    }
    return out;
}

TEST(ClaimauditReplay, GrowingRegistryMatchesRebuiltOne) {
    // A fixed seed makes every round repeat exactly, and a failing round prints its tree text.
    std::mt19937 rng(7);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int round = 0; round < 150; ++round) {
        // Each random node gets up to four ids from a pool of twelve, so repeats are common. Nodes
        // nest to depth 3, and child names come from three choices, so repeated keys also occur.
        std::function<std::string(int)> node = [&](int depth) {
            std::string s = "{\"components\": [";
            int n = pick(5);
            for (int i = 0; i < n; ++i) s += std::string(i ? ", " : "") + "\"id" + std::to_string(pick(12)) + "\"";
            s += "]";
            if (depth < 3 && pick(2)) {
                s += ", \"children\": {";
                int c = pick(4);
                for (int i = 0; i < c; ++i)
                    s += std::string(i ? ", " : "") + "\"c" + std::to_string(pick(3)) + "\": " + node(depth + 1);
                s += "}";
            }
            return s + "}";
        };
        std::string text = "{";
        int tops = pick(6);
        for (int i = 0; i < tops; ++i)
            text += std::string(i ? ", " : "") + "\"t" + std::to_string(pick(5)) + "\": " + (pick(8) ? node(0) : "0");
        text += "}";
        auto doc = parse(text);
        auto fast = ca::incremental_by_top_level(doc.root());
        auto slow = naive_replay(doc.root());
        ASSERT_EQ(fast.size(), slow.size()) << text;
        // Comparing to_dict output checks every field of every block and verdict in a single
        // assertion.
        for (size_t i = 0; i < fast.size(); ++i) ASSERT_EQ(fast[i].to_dict(), slow[i].to_dict()) << text;
    }
}

// --- report -------------------------------------------------------------------------

TEST(ClaimauditReport, IdLists) {
    auto ids = [](size_t n) {
        Ids out;
        for (size_t i = 0; i < n; ++i) out.push_back("d/x" + std::to_string(i));
        return out;
    };
    // An empty list renders as "_(none)_". Otherwise each id is shown in display form inside
    // backticks, separated by ", ".
    EXPECT_EQ(ca::detail::_format_id_list({}), "_(none)_");
    EXPECT_EQ(ca::detail::_format_id_list({"a/b::f", "c"}), "`a\\\\b::f`, `c`");
    // Each case is (n, limit, suffix). Only the first limit ids are shown, followed by the count
    // of the rest; for 25 with limit 20 the suffix reads +5. The comma count, limit minus one,
    // confirms that exactly limit ids appear.
    const std::vector<std::tuple<size_t, size_t, std::string>> cases = {
        {8, 8, ""}, {9, 8, " \u2026 (+1 more)"}, {25, 20, " \u2026 (+5 more)"}, {7, 5, " \u2026 (+2 more)"}};
    for (const auto& [n, limit, suffix] : cases) {
        const Ids all = ids(n);
        std::string text = ca::detail::_format_id_list(all, limit);
        std::string shown = ca::detail::_format_id_list(Ids(all.begin(), all.begin() + static_cast<long>(limit)), limit);
        EXPECT_EQ(text, shown + suffix) << n << "/" << limit;
        EXPECT_EQ(std::count(text.begin(), text.end(), ','), static_cast<long>(limit - 1));
    }
    // With a limit of 0 no id is shown, and only the suffix remains.
    EXPECT_EQ(ca::detail::_format_id_list({"a", "b"}, 0), " \u2026 (+2 more)");
}

TEST(ClaimauditReport, EmptyTreeLayout) {
    auto when = std::chrono::system_clock::from_time_t(1704164645);  // 2024-01-02 03:04:05 UTC
    // The time is passed in, so the Generated line is fixed; the Source line keeps only the file's
    // base name.
    std::string md = ca::render_markdown("/x/y/module_tree.json", {}, {}, {}, when);
    EXPECT_TRUE(has_line(md, "- **Generated:** 2024-01-02 03:04:05 UTC"));
    EXPECT_TRUE(has_line(md, "- **Source:** `module_tree.json`"));
    EXPECT_TRUE(has_line(md, "**Status: OK** \u2014 Each component ID is assigned to at most one module node."));
    EXPECT_NE(md.find("## Global duplicate ownership\n\n\n_No global duplicates._\n\n---\n"), std::string::npos);
    EXPECT_NE(md.find("_No re-documentation violations detected._\n\n---\n"), std::string::npos);
    EXPECT_NE(md.find("## Incremental view (by top-level module order)\n\nMatches doc generation order: baseline module "
                      "first, then each later top-level module checked against all IDs registered under earlier "
                      "modules.\n\n---\n\n## Recommended actions\n"),
              std::string::npos);
    // The report ends on the last recommended action, followed by a single newline.
    const std::string tail = "4. Re-run this script until **Status: OK**.\n";
    EXPECT_EQ(md.substr(md.size() - tail.size()), tail);
}

TEST(ClaimauditReport, NodeLinesAndStatus) {
    // A has empty components, which makes it an overview-only node, while A\\s owns x and y. B
    // re-lists x, so it is invalid against A, with link target s.md.
    auto doc = parse(R"({"A": {"components": [], "children": {"s": {"components": ["x", "y"]}}},
                         "B": {"components": ["x"]}})");
    auto nodes = ca::walk_tree(doc.root());
    auto blocks = ca::incremental_by_top_level(doc.root());
    std::string md = ca::render_markdown("module_tree.json", ca::find_global_duplicates(nodes), blocks,
                                         ca::collect_cross_module_violations(blocks));
    EXPECT_TRUE(has_line(md, "**Status: ISSUES FOUND** \u2014 See sections below."));
    EXPECT_TRUE(has_line(md, "- **`A`** \u2014 empty `components` (overview-only node)"));
    EXPECT_TRUE(has_line(md, "- **`A\\\\s`** \u2014 OK (2 component(s), all novel or first owner)"));
    EXPECT_TRUE(has_line(md, "### `A` \u2014 OK"));
    EXPECT_TRUE(has_line(md, "### `B` \u2014 INVALID"));
    EXPECT_TRUE(has_line(md, "- **Compared against:** `A`"));
    EXPECT_TRUE(has_line(md, "- **`B`** \u2014 **INVALID** (1 duplicate(s))."));
    EXPECT_TRUE(has_line(md, "  - Novel IDs (0): _(none)_"));
    EXPECT_TRUE(has_line(md, "  - Suggested markdown links: [\u2026](s.md)"));
    EXPECT_TRUE(has_line(md, "- `A\\\\s` \u2192 link target: `s.md`"));
    // The last node of a block is invalid: two empty lines before the rule.
    EXPECT_NE(md.find("`x`\n\n\n---\n\n## Recommended actions"), std::string::npos);
}

// The report is checked piece by piece as it is written; where the pieces are
// cut (between characters) must not change what the check finds.
TEST(ClaimauditReport, SinkKeepsOrHandsOnEveryText) {
    // Short texts by the thousand, one far longer than a piece, ids in
    // display form and numbers: kept whole without a drain, and handed on
    // whole, in order, in pieces cut between texts with one.
    const std::string big(200000, 'b');
    // Lines are t<i>, a space and the id a/b::c, which shows as a\\b::c; one 200000-byte line
    // follows i == 9000. A sink built without a drain keeps all of this for take().
    std::string want;
    const auto fill = [&](ca::detail::ReportSink& sink, bool record) {
        for (size_t i = 0; i < 20000; ++i) {
            sink.put("t");
            sink.number(i);
            sink.put(' ');
            ca::detail::put_component_id(sink, "a/b::c");
            sink.line();
            if (record) want += "t" + std::to_string(i) + " a\\\\b::c\n";
            if (i == 9000) {
                sink.line(big);
                if (record) want += big + "\n";
            }
        }
    };
    ca::detail::ReportSink kept;
    fill(kept, true);
    EXPECT_EQ(kept.take(), want);

    std::vector<std::string> pieces;
    // The drain receives pieces. flush() hands over whatever is still held, so it must run before
    // the pieces are joined.
    ca::detail::ReportSink drained([&](std::string_view piece) { pieces.emplace_back(piece); });
    fill(drained, false);
    drained.flush();
    std::string joined;
    for (const std::string& p : pieces) {
        // Pieces stay within 1 << 16 bytes, except the one holding the long line, which is handed
        // on whole.
        EXPECT_TRUE(p.size() <= (1 << 16) || p.find(big) != std::string::npos) << p.size();
        joined += p;
    }
    EXPECT_GT(pieces.size(), 2u);
    EXPECT_EQ(joined, want);
}

TEST(ClaimauditReport, EncodingCheckAcrossPieces) {
    const std::string d800 = "\xED\xA0\x80", dc00 = "\xED\xB0\x80";  // lone surrogates as kept
    // Positions count characters, not bytes. In the third case the two-byte é is one character, so
    // the surrogates sit at 1 and 2. Adjacent surrogates are reported as one range, and only the
    // first run is named, as the last case shows.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain caf\xC3\xA9 text", ""},
        {"ab" + d800 + "cd", "character '\\ud800' in position 2"},
        {"\xC3\xA9" + dc00 + d800 + "x", "characters in position 1-2"},
        {"tail " + d800, "character '\\ud800' in position 5"},
        {d800 + d800 + d800, "characters in position 0-2"},
        {"a" + d800 + "b" + dc00, "character '\\ud800' in position 1"},
    };
    for (const auto& [text, error] : cases) {
        const std::string want = error.empty() ? "" : "'utf-8' codec can't encode " + error + ": surrogates not allowed";
        // Cuts are placed at every character start (any byte that is not 10xxxxxx) and at the end.
        // Every pair of cuts a <= b splits the text into three scans, and the message must stay
        // the same whichever pair is used.
        std::vector<size_t> cuts;
        for (size_t i = 0; i <= text.size(); ++i)
            if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) cuts.push_back(i);
        for (size_t a : cuts) {
            for (size_t b : cuts) {
                if (b < a) continue;
                ca::detail::EncodingCheck check;
                std::string got;
                try {
                    check.scan(std::string_view(text).substr(0, a));
                    check.scan(std::string_view(text).substr(a, b - a));
                    check.scan(std::string_view(text).substr(b));
                    check.finish();
                } catch (const ca::UnicodeEncodeError& e) {
                    got = e.what();
                }
                EXPECT_EQ(got, want) << "cut at " << a << " and " << b;
            }
        }
    }
}

}  // namespace
