// Finding and listing the pages of a docs directory.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "tests/support/docs_folder.hpp"

namespace pp = lorewick::pageplan;
namespace files = common::files;
using common::ordered_json;
using Items = std::vector<std::pair<std::string, std::string>>;

namespace {

const ordered_json& T() {
    static const ordered_json t = common::loads(
        R"({"api": {"components": ["webapp/api/__init__.py::create_app"],
                    "children": {"client": {}, "server": {"children": {"routes": {}}}}}})");
    return t;
}

const ordered_json& twice() {
    static const ordered_json t = common::loads(R"({"A": {"children": {"X": {}}}, "B": {"children": {"X": {}}}})");
    return t;
}

using Lookup = test_support::DocsFolder;

// Copies the page map into a vector of pairs in the map's own iteration order, so an equality
// check tests the order as well as the entries.
Items lookup_items(const pp::PageMap& m) { return {m.begin(), m.end()}; }

// A folder's entry names exactly as the platform lists them.
std::vector<std::string> readdir_order(const std::string& dir) {
    // Returns every entry the platform reports, "." and ".." included, in the platform's order;
    // the name checks in ListDocFiles drop everything but the four root pages.
    std::vector<std::string> out;
    DIR* h = ::opendir(dir.c_str());
    // A folder that cannot be opened yields an empty list rather than an error.
    if (!h) return out;
    while (const dirent* e = ::readdir(h)) out.emplace_back(e->d_name);
    ::closedir(h);
    return out;
}

}  // namespace

// Each candidate list puts the module's nested place first and its root place last. A top-level
// module such as "api" has only one place. A name missing from the tree, or a null tree, gives
// only the root place. "overview" stays at the root even when a module of that name is nested.
// When "X" sits under both A and B, the nested candidate is "B/X.md".
TEST(Candidates, NestedPlaceThenRootPlace) {
    using V = std::vector<std::string>;
    EXPECT_EQ(pp::detail::candidate_relpaths("routes", T()), (V{"api/server/routes.md", "routes.md"}));
    EXPECT_EQ(pp::detail::candidate_relpaths("api", T()), (V{"api.md"}));
    EXPECT_EQ(pp::detail::candidate_relpaths("billing", T()), (V{"billing.md"}));
    EXPECT_EQ(pp::detail::candidate_relpaths("routes", nullptr), (V{"routes.md"}));
    EXPECT_EQ(pp::detail::candidate_relpaths("overview", common::loads(R"({"a": {"children": {"overview": {}}}})")),
              (V{"overview.md"}));
    EXPECT_EQ(pp::detail::candidate_relpaths("X", twice()), (V{"B/X.md", "X.md"}));
}

// A page is found only if a file exists at one of its candidate places. The nested copy wins once
// both copies exist.
TEST_F(Lookup, FindDocPrefersTheNestedPlace) {
    EXPECT_EQ(pp::find_doc(d, "routes", T()), std::nullopt);
    put("routes.md");
    EXPECT_EQ(pp::find_doc(d, "routes", T()), at("routes.md"));
    put("api/server/routes.md");
    EXPECT_EQ(pp::find_doc(d, "routes", T()), at("api/server/routes.md"));
    // Without a tree argument the stored tree is read.
    files::write_atomic(at("module_tree.json"), common::dumps_pretty(T()));
    // Called with no tree, find_doc reads the module_tree.json just written into the docs
    // directory, so the nested place is still preferred.
    EXPECT_EQ(pp::find_doc(d, "routes"), at("api/server/routes.md"));
    // A folder is no page.
    folder("client.md");
    // A folder named client.md is not returned, even with the fourth argument set to true.
    EXPECT_EQ(pp::find_doc(d, "client", T(), true), std::nullopt);
}

// Setting the fourth argument to true lets find_doc look for a page outside its candidate places
// by searching below the docs directory.
TEST_F(Lookup, FindDocSearchesForDroppedPages) {
    put("old/legacy.md");
    EXPECT_EQ(pp::find_doc(d, "legacy", T()), std::nullopt);
    EXPECT_EQ(pp::find_doc(d, "legacy", T(), true), at("old/legacy.md"));

    put("b/x.md");
    put("a/deep/x.md");
    // With copies at both b/x.md and a/deep/x.md, the search is expected to return a/deep/x.md.
    EXPECT_EQ(pp::find_doc(d, "x", T(), true), at("a/deep/x.md"));

    // Folders named temp, folders starting with a dot, and .git are all skipped. templates and
    // Temp are not, so the skipping matches whole names and is case-sensitive.
    for (std::string hidden : {"temp/y.md", ".cache/y.md", "a/.git/y.md"}) put(hidden);
    EXPECT_EQ(pp::find_doc(d, "y", T(), true), std::nullopt);
    put("templates/y.md");
    EXPECT_EQ(pp::find_doc(d, "y", T(), true), at("templates/y.md"));
    put("Temp/z.md");
    EXPECT_EQ(pp::find_doc(d, "z", T(), true), at("Temp/z.md"));

    // The overview is never searched for.
    put("old/overview.md");
    // A copy of the overview in a subfolder is never found; only the root overview.md counts.
    EXPECT_EQ(pp::find_doc(d, "overview", nullptr, true), std::nullopt);
    put("overview.md");
    EXPECT_EQ(pp::find_doc(d, "overview", nullptr, true), at("overview.md"));
}

TEST_F(Lookup, SearchDoesNotEnterLinkedFolders) {
    files::TempDir outside;
    files::write_atomic(common::paths::join(outside.path(), "w.md"), "x");
    // Links "linked" to a folder outside the docs directory. The search must not follow the link,
    // so w.md stays unfound.
    ASSERT_EQ(::symlink(outside.path().c_str(), at("linked").c_str()), 0);
    EXPECT_EQ(pp::find_doc(d, "w", T(), true), std::nullopt);
}

// A docs directory that does not exist yields nothing rather than an exception.
TEST(FindDoc, MissingDocsDirectory) {
    EXPECT_EQ(pp::find_doc("/nonexistent/docs/dir", "routes", T()), std::nullopt);
    EXPECT_EQ(pp::find_doc("/nonexistent/docs/dir", "routes", T(), true), std::nullopt);
    EXPECT_TRUE(pp::list_doc_files("/nonexistent/docs/dir", T()).empty());
}

TEST_F(Lookup, ListDocFiles) {
    for (std::string f : {"overview.md", "api.md", "routes.md", "README.md", ".hidden.md", "NOTES.MD",
                          "api/server/routes.md", "api/notes.txt", "guides/intro.md"})
        put(f);
    folder("x.md");
    // Root files come in the order the platform lists the root, unsorted; the
    // nested page replaces the root copy in place.
    Items want, want_untreed;
    // The expected list follows readdir order because list_doc_files does not sort. With a tree,
    // the routes entry points at its nested copy; without one, it keeps its root path.
    for (const auto& name : readdir_order(d)) {
        if (name == "overview.md" || name == "api.md" || name == "README.md" || name == "routes.md") {
            const std::string stem = name.substr(0, name.size() - 3);
            want.emplace_back(stem, stem == "routes" ? "api/server/routes.md" : name);
            want_untreed.emplace_back(stem, name);
        }
    }
    // Guards against the loop silently matching fewer than the four root pages.
    ASSERT_EQ(want.size(), 4u);
    EXPECT_EQ(lookup_items(pp::list_doc_files(d, T())), want);
    EXPECT_EQ(lookup_items(pp::list_doc_files(d)), want_untreed);
}

TEST_F(Lookup, ListDocFilesRepeatedAndOverviewNames) {
    put("A/X.md");
    put("B/X.md");
    // With X under both A and B, the listing maps X to the existing A/X.md, while target_doc_path
    // gives B/X.md.
    EXPECT_EQ(lookup_items(pp::list_doc_files(d, twice())), (Items{{"X", "A/X.md"}}));
    EXPECT_EQ(pp::target_doc_path(d, "X", std::nullopt, twice()), at("B/X.md"));

    files::TempDir other;
    const std::string e = other.path();
    files::write_atomic(common::paths::join(e, "overview.md"), "o");
    files::make_dirs(common::paths::join(e, "a"));
    files::write_atomic(common::paths::join(e, "a/overview.md"), "o");
    // A nested module named overview takes the overview entry. The listing maps it to
    // a/overview.md even though a root overview.md exists.
    EXPECT_EQ(lookup_items(pp::list_doc_files(e, common::loads(R"({"a": {"children": {"overview": {}}}})"))),
              (Items{{"overview", "a/overview.md"}}));
}

TEST_F(Lookup, DocPathMap) {
    put("api/server/routes.md");
    // No metadata file: mapped as flat.
    EXPECT_EQ(lookup_items(pp::doc_path_map(d, T())), (Items{{"overview", "overview.md"},
                                                       {"api", "api.md"},
                                                       {"client", "client.md"},
                                                       {"server", "server.md"},
                                                       {"routes", "api/server/routes.md"}}));
    files::write_atomic(at("metadata.json"), R"({"generation_info": {"layout": "hierarchical"}})");
    put("client.md");
    put("README.md");
    EXPECT_EQ(lookup_items(pp::doc_path_map(d, T())), (Items{{"overview", "overview.md"},
                                                       {"api", "api.md"},
                                                       {"client", "client.md"},
                                                       {"server", "api/server.md"},
                                                       {"routes", "api/server/routes.md"},
                                                       {"README", "README.md"}}));
}

TEST(TargetDocPath, ByLayoutAndTree) {
    const std::string d = "/srv/docs";
    EXPECT_EQ(pp::target_doc_path(d, "routes", "flat", T()), "/srv/docs/routes.md");
    // A missing layout and "tree" both produce the hierarchical result.
    for (pp::Layout l : {pp::Layout("hierarchical"), pp::Layout(), pp::Layout("tree")})
        EXPECT_EQ(pp::target_doc_path(d, "routes", l, T()), "/srv/docs/api/server/routes.md");
    EXPECT_EQ(pp::target_doc_path(d, "billing", "flat", T()), "/srv/docs/billing.md");
    EXPECT_EQ(pp::target_doc_path(d, "billing", "hierarchical", T()), "/srv/docs/billing.md");
    EXPECT_EQ(pp::target_doc_path(d, "overview", "flat", T()), "/srv/docs/overview.md");
    // A relative docs directory stays relative in the returned path.
    EXPECT_EQ(pp::target_doc_path("docs", "client", std::nullopt, T()), "docs/api/client.md");
}

TEST_F(Lookup, UnsafeModuleNamesAreNeverAPlaceOnDisk) {
    // A page that an escaping name would reach, next to the docs directory.
    files::write_atomic(common::paths::join(tmp.path(), "evil.md"), "outside");
    const ordered_json tree = common::loads(
        R"({"../evil": {"children": {"inner": {}}}, "/tmp/evil": {}, "api": {"children": {"..": {}, "a\\b": {}}}})");
    // Neither the escaping name nor "evil" may reach the evil.md placed beside the docs directory.
    EXPECT_EQ(pp::find_doc(d, "../evil", tree, true), std::nullopt);
    EXPECT_EQ(pp::find_doc(d, "evil", tree, true), std::nullopt);
    put("inner.md");
    // inner, nested under the unsafe "../evil", is still found at its root place.
    EXPECT_EQ(pp::find_doc(d, "inner", tree), at("inner.md"));
    // Every name in the unsafe tree throws ValueError, inner included, because its nested place
    // would lie under "../evil".
    for (std::string name : {"../evil", "/tmp/evil", "..", "a\\b", "inner"})
        EXPECT_THROW(pp::target_doc_path(d, name, std::nullopt, tree), common::ValueError) << name;
    EXPECT_EQ(lookup_items(pp::list_doc_files(d, tree)), (Items{{"inner", "inner.md"}}));
    // Every stem in the map must be a safe path component, and every mapped path must resolve
    // inside the docs directory.
    for (const auto& [stem, rel] : pp::doc_path_map(d, tree)) {
        EXPECT_TRUE(common::paths::is_safe_component(stem)) << stem;
        EXPECT_TRUE(common::paths::is_within(d, common::paths::join(d, rel))) << rel;
    }
}
