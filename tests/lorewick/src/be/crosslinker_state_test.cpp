// The linker's state: loading pages, module paths, module pages,
// component owners, slugs, hrefs, name resolution, component anchors and the
// report's summary.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "lorewick/src/be/crosslinker.hpp"
#include "lorewick/src/be/module_naming.hpp"
#include "tests/lorewick/src/be/crosslinker_testing.hpp"

namespace cl = lorewick::crosslinker;
using crosslinker_testing::Docs;
using crosslinker_testing::no_resolve;
using crosslinker_testing::tree;

// Pages are keyed by stem alone, so api/server.md is listed as "server" between "alpha" and
// "zeta". Both CR LF and a lone CR become LF: "z\r\nline\rend" reads back as "z\nline\nend".
TEST(CrossLinkerState, LoadsPagesInStemOrderWithLineFeeds) {
    Docs d;
    d.write("zeta.md", "z\r\nline\rend");
    d.write("alpha.md", "# Alpha\n");
    d.write("api/server.md", "## Serve\n");
    auto t = tree(R"({"api": {"children": {"server": {}}}})");
    cl::CrossLinker linker(d.path(), t, nullptr, no_resolve());
    std::vector<std::string> stems;
    for (const auto& [stem, text] : linker.docs) stems.push_back(stem);
    EXPECT_EQ(stems, (std::vector<std::string>{"alpha", "server", "zeta"}));
    EXPECT_EQ(linker.docs.at("zeta"), "z\nline\nend");
    // page_rel keeps the docs-relative file, while module_page maps a module only to a page stem
    // that exists; "api" has no api.md, so it gets no entry.
    EXPECT_EQ(*linker.page_rel.find("server"), "api/server.md");
    EXPECT_EQ(*linker.module_page.find("server"), "server");
    EXPECT_FALSE(linker.module_page.contains("api"));  // no page
    EXPECT_EQ(linker.module_path.at("server"), (cl::ModulePath{"api", "server"}));
    // The "## Serve" heading gives the slug "serve" as the first entry of that page's slug list.
    EXPECT_EQ(linker.slugs.at("server").at(0).slug, "serve");
}

TEST(CrossLinkerState, MissingDocsFolderLoadsNothing) {
    auto t = tree(R"({"a": {"components": ["x.py::f"]}})");
    // With no docs folder, no page is loaded, but the tree is still walked: module "a" gets a path
    // and owns "x.py::f".
    cl::CrossLinker linker("/nonexistent/docs/folder", t, nullptr, no_resolve());
    EXPECT_TRUE(linker.docs.empty());
    EXPECT_TRUE(linker.module_page.empty());
    EXPECT_EQ(linker.module_path.size(), 1u);
    EXPECT_EQ(*linker.component_owner.find("x.py::f"), "a");
}

TEST(CrossLinkerState, BadResolverFailsTheConstructorABadPageDoesNot) {
    // A page that is not UTF-8 is still a page, read with its bad bytes
    // replaced (and never written).
    Docs d;
    // Byte 0xE9 alone is not valid UTF-8, so it reads back as U+FFFD (EF BF BD), and the CR LF
    // after it still becomes LF.
    d.write("bad.md", std::string("caf\xe9\r\n"));
    auto t = tree("{}");
    cl::CrossLinker linker(d.path(), t, nullptr, no_resolve());
    EXPECT_EQ(linker.docs.at("bad"), "caf\xEF\xBF\xBD\n");

    Docs d2;
    d2.write("p.md", "x");
    auto t2 = tree(R"({"m": {}})");
    // Module "m" has no page "m.md", so this resolver is asked about it, and the constructor lets
    // its RuntimeError through instead of skipping the module.
    auto throwing = [](const std::string&, const std::string&, const cl::ModuleTree&) -> std::optional<std::string> {
        throw common::RuntimeError("naming failed");
    };
    EXPECT_THROW(cl::CrossLinker(d2.path(), t2, nullptr, throwing), common::RuntimeError);
    // Not called for a module named like its page.
    auto t3 = tree(R"({"p": {}})");
    EXPECT_NO_THROW(cl::CrossLinker(d2.path(), t3, nullptr, throwing));
}

TEST(CrossLinkerState, RejectsATreeThatIsNotAMap) {
    Docs d;
    // A null tree and a JSON array are both refused with TypeError, by the constructor and by
    // crosslink_docs alike.
    EXPECT_THROW(cl::CrossLinker(d.path(), cl::ModuleTree(nullptr)), common::TypeError);
    EXPECT_THROW(cl::crosslink_docs(d.path(), cl::ModuleTree::array()), common::TypeError);
}

TEST(CrossLinkerState, ResolvedPageFileNamesTheModulePage) {
    Docs d;
    d.write("x.y.md", "x");
    d.write("other.md", "o");
    auto t = tree(R"({"m": {}, "n": {}, "q": {}})");
    auto resolve = [](const std::string&, const std::string& name,
                      const cl::ModuleTree&) -> std::optional<std::string> {
        // Only the stem of the returned file's base name counts. "pages/x.y.md" gives "x.y",
        // because splitext drops just the last extension, and that names the root page x.y.md even
        // though the folder differs.
        if (name == "m") return "pages/x.y.md";
        if (name == "n") return "pages/missing.md";
        return std::nullopt;
    };
    cl::CrossLinker linker(d.path(), t, nullptr, resolve);
    EXPECT_EQ(*linker.module_page.find("m"), "x.y");
    // A file the resolver names that was never loaded gives no page, and neither does the nullopt
    // answer for "q".
    EXPECT_FALSE(linker.module_page.contains("n"));
    EXPECT_FALSE(linker.module_page.contains("q"));
}

TEST(ModuleNaming, ResolvesTheExistingPageFile) {
    Docs d;
    d.write("api/server.md", "s");
    d.write("cli.md", "c");
    auto t = tree(R"({"api": {"children": {"server": {}}}, "cli": {}})");
    namespace mn = lorewick::module_naming;
    // A module's page is looked for along its tree path (api/server.md) and at the docs root
    // (cli.md), and the answer is the full path under the docs folder.
    EXPECT_EQ(mn::resolve_module_doc_path(d.path(), "server", t), d.file("api/server.md"));
    EXPECT_EQ(mn::resolve_module_doc_path(d.path(), "cli", t), d.file("cli.md"));
    EXPECT_EQ(mn::resolve_module_doc_path(d.path(), "missing", t), std::nullopt);
    // "../cli" is refused instead of climbing out to cli.md, and an unknown name finds nothing.
    EXPECT_EQ(mn::resolve_module_doc_path(d.path(), "../cli", t), std::nullopt);
}

// The resolver for one tree walks it once and then answers every name as
// the lookup over the whole tree does: the first path of a name in the page
// layout's walk order, then the page at the docs root.
TEST(ModuleNaming, OneWalkResolverAnswersAsTheFullLookup) {
    Docs d;
    for (const char* rel : {"api/server.md", "cli.md", "twice.md", "deep/a/b/leaf.md", "x/twice.md", "overview.md",
                            ".hidden.md", "root_only.md", "api/cli.md"})
        d.write(rel, "page");
    // The tree adds a value that is not a node ("odd") and a key holding a slash ("a/b"), so the
    // one-walk resolver meets the same awkward names as the full lookup.
    auto t = tree(R"({"api": {"children": {"server": {}, "cli": {}, "twice": {"children": {"twice": {}}}}},
                     "cli": {}, "x": {"children": {"twice": {}}},
                     "deep": {"children": {"a": {"children": {"b": {"children": {"leaf": {}}}}}}},
                     "odd": "not a node", "nested": {"children": {"overview": {}, "root_only": {}, ".hidden": {}}},
                     "a/b": {"children": {"unsafe_parent": {}}}})");
    namespace mn = lorewick::module_naming;
    auto resolve = mn::resolver_for(t);
    for (const char* name : {"server", "cli", "twice", "leaf", "overview", "root_only", ".hidden", "odd", "x",
                             "unsafe_parent", "missing", "../cli", "a/b", ""}) {
        // The empty name and "../cli" are compared too, so refusals must agree as well as finds.
        EXPECT_EQ(resolve(d.path(), name, t), mn::resolve_module_doc_path(d.path(), name, t)) << name;
    }
    EXPECT_EQ(resolve(d.path(), "leaf", t), d.file("deep/a/b/leaf.md"));
    // Another tree is looked up in full.
    auto other = tree(R"({"x": {"children": {"server": {}}}})");
    // The answers prepared for t are not reused for another tree. Under `other`, "server" would be
    // x/server.md, which does not exist, so nothing is found even though api/server.md does.
    EXPECT_EQ(resolve(d.path(), "server", other), std::nullopt);
}

// Many modules and few pages: the module pages the linker finds are the
// ones the lookup of each name alone finds, and no module without a page
// gets one. Pages sit in their folder, at the docs root, under a name two
// modules share, or in a folder the tree does not lead to.
TEST(CrossLinkerState, ModulePagesOfALargeTreeWithFewPages) {
    Docs d;
    std::string json = "{";
    // Twenty top modules with forty leaves each; leaf numbers run top * 40 + k, so leaf41 to
    // leaf43 sit under top1 and leaf5 under top0.
    for (int top = 0; top < 20; ++top) {
        json += std::string(top ? ", " : "") + "\"top" + std::to_string(top) + "\": {\"children\": {";
        for (int k = 0; k < 40; ++k) {
            const int n = top * 40 + k;
            json += std::string(k ? ", " : "") + "\"leaf" + std::to_string(n) + "\": {\"components\": [\"m" +
                    std::to_string(n) + ".py::f\"]}";
        }
        // top3 also gets a second child named "leaf5", a name shared by two modules, before both
        // closing braces.
        json += top == 3 ? ", \"leaf5\": {}}}" : "}}";
    }
    json += "}";
    auto t = tree(json);
    d.write("overview.md", "# Overview\n");
    d.write("top0/leaf5.md", "# leaf5\n");        // its folder; "leaf5" again under top3
    d.write("leaf41.md", "# leaf41\n");           // the docs root
    d.write("top1/leaf42.md", "# leaf42\n");      // its folder
    d.write("elsewhere/leaf43.md", "# leaf43\n");  // a folder the tree does not lead to
    d.write("top7.md", "# top7\n");               // a top-level module
    d.write("notes.md", "# Notes\n");             // no module
    cl::CrossLinker linker(d.path(), t);
    // The pages are copied into an ordered map so the comparison does not depend on module_page's
    // own order.
    const std::map<std::string, std::string> found(linker.module_page.begin(), linker.module_page.end());
    // Only leaf5, leaf41 (at the root), leaf42 (in its folder) and top7 get pages; leaf43 under
    // elsewhere/ gets none.
    EXPECT_EQ(found, (std::map<std::string, std::string>{
                         {"leaf5", "leaf5"}, {"leaf41", "leaf41"}, {"leaf42", "leaf42"}, {"top7", "top7"}}));
    // The same from the lookup of each name alone.
    namespace mn = lorewick::module_naming;
    std::map<std::string, std::string> one_by_one;
    for (const auto& [name, path] : linker.module_path) {
        // The reference takes a page of the module's own name first, and only then the stem of the
        // file the lookup names, if that stem was loaded.
        if (linker.docs.count(name)) {
            one_by_one[name] = name;
        } else if (auto file = mn::resolve_module_doc_path(d.path(), name, t)) {
            std::string stem = common::paths::splitext(common::paths::basename(*file)).first;
            if (linker.docs.count(stem)) one_by_one[name] = stem;
        }
    }
    EXPECT_EQ(found, one_by_one);
    // 20 top modules plus 800 leaf names make 820; the second "leaf5" adds no entry, because
    // module_path is keyed by name.
    EXPECT_EQ(linker.module_path.size(), 820u);
}

TEST(CrossLinkerState, ComponentOwnersPreferTheDeepestThenTheFirst) {
    auto t = tree(R"({
        "a": {"components": ["c1", "c2", 7], "children": {"b": {"components": ["c1"]}}},
        "s1": {"components": ["c3"]},
        "s2": {"components": ["c3", "c4"]},
        "n": {"components": null}})");
    cl::CrossLinker linker("/nonexistent", t, nullptr, no_resolve());
    // Keys follow first sight in the walk, and the non-string 7 and the null list of "n" add none.
    EXPECT_EQ(linker.component_owner.keys(), (std::vector<std::string>{"c1", "c2", "c3", "c4"}));
    // The deeper "b" takes c1 from its parent, while for c3, held at equal depth, the first
    // module, s1, keeps it.
    EXPECT_EQ(*linker.component_owner.find("c1"), "b");
    EXPECT_EQ(*linker.component_owner.find("c2"), "a");
    EXPECT_EQ(*linker.component_owner.find("c3"), "s1");
}

TEST(CrossLinkerState, ResolveStem) {
    Docs d;
    d.write("Foo.md", "");
    d.write("foo.md", "");
    d.write("data_store.md", "");
    auto t = tree("{}");
    cl::CrossLinker linker(d.path(), t, nullptr, no_resolve());
    // With Foo.md and foo.md both loaded, the lower-cased index maps "foo" to the all-lower-case
    // stem.
    EXPECT_EQ(linker._lower_stems.at("foo"), "foo");
    // An exact stem wins ("Foo"). Otherwise case is folded ("FOO"), and spaces or hyphens are read
    // as underscores to reach data_store.
    EXPECT_EQ(linker._resolve_stem("FOO"), "foo");
    EXPECT_EQ(linker._resolve_stem("Foo"), "Foo");
    EXPECT_EQ(linker._resolve_stem("Data Store"), "data_store");
    EXPECT_EQ(linker._resolve_stem("data-store"), "data_store");
    EXPECT_EQ(linker._resolve_stem("nothing"), std::nullopt);

    Docs d2;
    d2.write("data-store.md", "");
    cl::CrossLinker linker2(d2.path(), t, nullptr, no_resolve());
    // Against data-store.md, spaces reach the hyphen, but an underscore never turns into a hyphen,
    // so "data_store" finds nothing.
    EXPECT_EQ(linker2._resolve_stem("Data Store"), "data-store");
    EXPECT_EQ(linker2._resolve_stem("data_store"), std::nullopt);
}

TEST(CrossLinkerState, ComponentAnchorPicksTheTightestNonTitleHeading) {
    Docs d;
    d.write("p.md",
            "# Foo\n## Foo methods\n### Foo\n## FooBar\n## x.Foo\n## Foo.bar\n## Foo()\n## `Bar`\n## Baz one\n"
            "## Baz two\n");
    auto t = tree("{}");
    cl::CrossLinker linker(d.path(), t, nullptr, no_resolve());
    EXPECT_EQ(linker._component_anchor("p", "Foo"), "foo-1");  // "### Foo"; level 1 is skipped
    EXPECT_EQ(linker._component_anchor("p", "Bar"), "bar");     // backticks fall away
    // Two headings fit equally well, so the first, "Baz one", is taken.
    EXPECT_EQ(linker._component_anchor("p", "Baz"), "baz-one");
    // Matching keeps case, so "## `Bar`" does not fit "bar", and in "Foo.bar" it follows a dot.
    EXPECT_EQ(linker._component_anchor("p", "bar"), std::nullopt);  // never right after "."
    EXPECT_EQ(linker._component_anchor("p", "Qux"), std::nullopt);
    EXPECT_EQ(linker._component_anchor("nopage", "Foo"), std::nullopt);

    Docs d2;
    d2.write("q.md", "## FooBar\n## x.Foo\n## Foo()\n");
    cl::CrossLinker linker2(d2.path(), t, nullptr, no_resolve());
    // FooBar (the name inside a word) and x.Foo (after a dot) are passed over; "Foo()" fits, and
    // its slug is plain "foo".
    EXPECT_EQ(linker2._component_anchor("q", "Foo"), "foo");
}

TEST(CrossLinkerState, HrefsAreRelativeAndEncoded) {
    Docs d;
    d.write("guide.md", "## Setup\n");
    d.write("core/data store.md", "");
    auto t = tree(R"({"core": {"children": {"data store": {}}}})");
    cl::CrossLinker linker(d.path(), t, nullptr, no_resolve());
    // Within one page, a link is only the fragment, and with no anchor it is empty.
    EXPECT_EQ(linker._href("guide", "guide", std::string("setup")), "#setup");
    EXPECT_EQ(linker._href("guide", "guide"), "");
    // An empty anchor adds no "#". The space in "data store" is percent-encoded, and the path runs
    // from guide.md at the root into core/.
    EXPECT_EQ(linker._href("guide", "data store", std::string("")), "core/data%20store.md");
    EXPECT_EQ(linker._href("data store", "guide", std::string("setup")), "../guide.md#setup");
    EXPECT_EQ(linker._slug_set("guide"), (std::unordered_set<std::string>{"setup"}));
    // A page that was never loaded has an empty slug set.
    EXPECT_TRUE(linker._slug_set("missing").empty());
}

// The linker's relative paths, made from each page's path segments, are the
// page layout's between every two pages: siblings, cousins, the root, names
// that need encoding.
TEST(CrossLinkerState, RelativePathsAreThePageLayouts) {
    Docs d;
    auto t = tree(R"J({"a": {"children": {"b (1)": {"children": {"c%d": {}, "e\u00e9 f": {}}}, "g#h": {}}},
                      "x": {"children": {"y": {"children": {"z": {}}}}}})J");
    for (const char* rel : {"overview.md", "a.md", "a/b (1).md", "a/b (1)/c%d.md", "a/b (1)/e\u00e9 f.md", "a/g#h.md",
                            "x.md", "x/y.md", "x/y/z.md", "root page.md"})
        d.write(rel, "# page\n");
    cl::CrossLinker linker(d.path(), t, nullptr, no_resolve());
    // All ten pages load, overview.md and "root page.md" included.
    ASSERT_EQ(linker.page_rel.size(), 10u);
    for (const auto& [from, from_rel] : linker.page_rel) {
        for (const auto& [to, to_rel] : linker.page_rel) {
            // The expected link comes from the page layout's own relative_link over the two
            // docs-relative files.
            const std::string raw = lorewick::pageplan::relative_link(from_rel, to_rel);
            const auto got = linker.rel_path(from, to);
            EXPECT_EQ(got.raw, raw) << from_rel << " -> " << to_rel;
            EXPECT_EQ(got.encoded, lorewick::pageplan::link_destination(raw, {})) << from_rel << " -> " << to_rel;
            // The check without the path made answers alike, for the path
            // and for paths a part longer or shorter.
            EXPECT_TRUE(linker.rel_path_is(from, to, raw)) << from_rel << " -> " << to_rel;
            // These are near misses: one segment more or fewer, a leading "../", a last character
            // dropped, empty and ".". When raw has no '/', find gives npos, npos + 1 wraps to 0,
            // and the last candidate is raw itself, which is expected to match.
            for (const std::string& other : {raw + "/x", "../" + raw, raw.substr(0, raw.size() - 1), std::string(),
                                             std::string("."), raw.substr(raw.find('/') + 1)})
                EXPECT_EQ(linker.rel_path_is(from, to, other), other == raw) << from_rel << " -> " << other;
        }
    }
}

TEST(CrossLinkReport, Summary) {
    cl::CrossLinkReport r;
    EXPECT_EQ(r.summary(), "0 page(s) changed: +0 inline links, 0 repaired, 0 dangling removed, +0 related-page links");
    // The page count printed is the number of entries in pages_changed, here 2.
    r.pages_changed = {"a", "b"};
    r.links_added = 12345;
    r.links_repaired = 3;
    r.links_removed = 1;
    r.related_added = 7;
    EXPECT_EQ(r.summary(), "2 page(s) changed: +12345 inline links, 3 repaired, 1 dangling removed, +7 related-page links");
}

TEST(Target, EqualityAndHashCoverAllFields) {
    cl::detail::Target a{"p", std::nullopt, "module"};
    cl::detail::Target b{"p", std::string(""), "module"};
    cl::detail::Target c{"p", std::nullopt, "component"};
    // A missing anchor differs from an empty one, and the kind counts too.
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    // A Target built from two fields takes the kind "module", so it equals a.
    EXPECT_EQ(a, (cl::detail::Target{"p", std::nullopt}));
    // The repeated a collapses, leaving three, so hashing must agree with every field that
    // equality compares.
    std::unordered_set<cl::detail::Target, cl::detail::TargetHash> set{a, b, c, a};
    EXPECT_EQ(set.size(), 3u);
}

TEST(DisplayName, UnderscoresReadAsSpaces) {
    // Inner underscores become spaces and edge underscores are dropped, while inner runs keep
    // their width ("_a__b_" gives "a  b"); a name made only of underscores is returned as it is.
    const std::pair<const char*, const char*> cases[] = {
        {"data_store", "data store"},
        {"api-v2", "api-v2"},
        // No display name starts or ends with a blank.
        {"_internal", "internal"},
        {"__init__", "init"},
        {"cache_", "cache"},
        {"_a__b_", "a  b"},
        {"_", "_"},
        {"__", "__"},
    };
    for (const auto& [name, shown] : cases) EXPECT_EQ(cl::detail::display_name(name), shown) << name;
}

TEST(CrossLinkerState, ModulePathsOfEveryNodeOnly) {
    // Only object values are nodes, so "text" and "list" get no path. "C", whose children value is
    // an array, still counts, and so does "D" with no children.
    auto t = tree(R"({"B": {"children": {"B1": {}}}, "A": {"children": {"A1": {"children": {"A1a": {}}}}},
                     "text": "x", "list": [1], "C": {"children": []}, "D": {"children": {}}})");
    cl::CrossLinker linker("/nonexistent", t, nullptr, no_resolve());
    std::map<std::string, cl::ModulePath> got(linker.module_path.begin(), linker.module_path.end());
    EXPECT_EQ(got, (std::map<std::string, cl::ModulePath>{{"A", {"A"}},
                                                           {"A1", {"A", "A1"}},
                                                           {"A1a", {"A", "A1", "A1a"}},
                                                           {"B", {"B"}},
                                                           {"B1", {"B", "B1"}},
                                                           {"C", {"C"}},
                                                           {"D", {"D"}}}));
}
