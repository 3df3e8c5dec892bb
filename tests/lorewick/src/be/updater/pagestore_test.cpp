/*
 * Tests where the page store puts a module's page in a docs folder, using the layout in
 * metadata.json and the tree in module_tree.json. It also checks which stems the store refuses,
 * how it sets a page aside and puts it back around a run, and how it takes hash snapshots to find
 * changed pages. Each test gets a fresh temp docs folder. put() creates parent folders, so pages
 * can be placed anywhere, even outside docs.
 */
#include "lorewick/src/be/updater/pagestore.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "lorewick/src/module_tree.hpp"

namespace {

namespace P = lorewick::updater::pagestore;
namespace files = common::files;
namespace paths = common::paths;

class PageStore : public ::testing::Test {
protected:
    files::TempDir tmp;
    std::string docs = paths::join(tmp.path(), "docs");
    void SetUp() override { files::make_dirs(docs); }
    void put(const std::string& rel, const std::string& text) {
        std::string p = paths::join(docs, rel);
        files::make_dirs(paths::dirname(p));
        files::write_atomic(p, text);
    }
    std::string at(const std::string& rel) const { return paths::join(docs, rel); }
    // Writes both files the store reads to place pages: metadata with a hierarchical layout, and
    // the given tree.
    void hierarchical(const std::string& tree_json) {
        put("metadata.json", R"({"generation_info": {"layout": "hierarchical"}})");
        put("module_tree.json", tree_json);
    }
};

// A page not yet written is placed where the layout puts it, or at the root for stems missing from
// the tree. A missing page reads as an empty string.
TEST_F(PageStore, WhereAPageIs) {
    hierarchical(R"({"core": {"components": [], "children": {"io": {"components": ["a::f"], "children": {}}}}})");
    // Not there yet: where the layout puts it, else at the root.
    EXPECT_EQ(P::page_rel(docs, "io"), "core/io.md");
    EXPECT_EQ(P::page_rel(docs, "core"), "core.md");
    EXPECT_EQ(P::page_rel(docs, "stray"), "stray.md");
    put("core/io.md", "# io nested\n");
    EXPECT_EQ(P::page_rel(docs, "io"), "core/io.md");
    EXPECT_TRUE(P::page_exists(docs, "io"));
    EXPECT_EQ(P::read_page(docs, "io"), "# io nested\n");
    EXPECT_EQ(P::read_page(docs, "missing"), "");
    EXPECT_FALSE(P::page_exists(docs, "missing"));
}

// A module's page is the file at its own place in the folder's layout; a
// page elsewhere that shares its name (a hand-written page at the root) is
// never handed out as the module's page. With no layout recorded, either
// layout's place is the module's.
TEST_F(PageStore, AModulePageIsFoundOnlyAtItsOwnPlace) {
    const std::string tree = R"({"api": {"components": [], "children": {"notes": {"components": []}}}})";
    struct Case {
        const char* layout;  // recorded in the metadata file; "" records none
        std::vector<std::string> present;
        std::string rel;
        bool exists;
    };
    // Hierarchical: only api/notes.md counts, so a root notes.md is ignored. Flat: only the root
    // counts. With no layout recorded, whichever of the two exists is the page, and the root is
    // named when neither does.
    const std::vector<Case> cases{
        {"hierarchical", {"notes.md"}, "api/notes.md", false},
        {"hierarchical", {"notes.md", "api/notes.md"}, "api/notes.md", true},
        {"flat", {"notes.md"}, "notes.md", true},
        {"flat", {"api/notes.md"}, "notes.md", false},
        {"", {"notes.md"}, "notes.md", true},
        {"", {"api/notes.md"}, "api/notes.md", true},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty docs folder, so one case's files never count in the next.
        files::remove_tree(docs);
        files::make_dirs(docs);
        put("module_tree.json", tree);
        put("metadata.json", std::string(c.layout).empty()
                                 ? std::string(R"({"generation_info": {}})")
                                 : std::string(R"({"generation_info": {"layout": ")") + c.layout + R"("}})");
        for (const auto& rel : c.present) put(rel, "# " + rel + "\n");
        const std::string what = std::string(c.layout) + " with " + c.present.front();
        EXPECT_EQ(P::page_rel(docs, "notes"), c.rel) << what;
        EXPECT_EQ(P::page_exists(docs, "notes"), c.exists) << what;
        EXPECT_EQ(P::read_page(docs, "notes"), c.exists ? "# " + c.rel + "\n" : "") << what;
        // Removing the module's page leaves a page at another place alone.
        P::remove_page(docs, "notes");
        // Removing the page deletes only the file at c.rel; every other present file survives.
        for (const auto& rel : c.present)
            EXPECT_EQ(files::is_file(at(rel)), rel != c.rel) << what << ": " << rel;
    }
}

// Given the tree the caller read, the finder answers as one that reads it.
TEST_F(PageStore, FinderWithTheTreeAtHandAnswersAsOneThatReadsIt) {
    const std::string tree =
        R"({"core": {"components": [], "children": {"io": {"components": ["a::f"], "children": {}}}}})";
    hierarchical(tree);
    put("core/io.md", "# io\n");
    put("core.md", "# core\n");
    // One finder reads the tree from disk, the other is given the same tree already parsed. They
    // must agree even for stems the tree lacks.
    const P::PageFinder read(docs);
    const P::PageFinder given(docs, common::ordered_json::parse(tree));
    for (const std::string stem : {"io", "core", "stray", "overview"}) {
        EXPECT_EQ(given.rel(stem), read.rel(stem)) << stem;
        EXPECT_EQ(given.exists(stem), read.exists(stem)) << stem;
    }
    EXPECT_EQ(given.rel("io"), "core/io.md");
}

TEST_F(PageStore, PagePathsAreAbsoluteAndNormalised) {
    // "/./sub/../" collapses back to docs, so both calls give the same absolute path.
    std::string messy = docs + "/./sub/../";
    std::string p = P::page_path(messy, "core");
    EXPECT_EQ(p, paths::abspath(docs) + "/core.md");
    EXPECT_EQ(P::page_path(docs, "core"), p);
}

TEST_F(PageStore, UnsafeStemsAreRefusedAndTouchNothing) {
    put("../outside.md", "keep\n");
    put("secret.md", "keep\n");
    // Refused stems: empty, dot names, names holding a separator or backslash, an absolute path, a
    // hidden name, an embedded NUL, and a non-text byte.
    const std::vector<std::string> stems{"",      ".",        "..", "../outside", "a/b", "/etc/passwd", ".hidden",
                                         "a\\b", std::string("x\0y", 3), "\xff"};
    for (const auto& stem : stems) {
        EXPECT_THROW(P::page_path(docs, stem), common::ValueError) << stem;
        EXPECT_THROW(P::remove_page(docs, stem), common::ValueError) << stem;
    }
    EXPECT_TRUE(files::is_file(paths::join(tmp.path(), "outside.md")));
}

TEST_F(PageStore, TreeNamesThatClimbOutAreNotFollowed) {
    // A parent named ".." would put the child's page outside the docs folder.
    hierarchical(R"({"..": {"components": [], "children": {"evil": {"components": ["a::f"], "children": {}}}}})");
    // The tree is refused as it is read, before any page is looked for.
    put("../evil.md", "not a page of ours\n");
    EXPECT_THROW(P::page_rel(docs, "evil"), lorewick::module_tree::UnplaceableTreeError);
    EXPECT_THROW(P::remove_page(docs, "evil"), lorewick::module_tree::UnplaceableTreeError);
    EXPECT_TRUE(files::is_file(paths::join(tmp.path(), "evil.md")));
}

TEST_F(PageStore, RemoveAndSetAside) {
    put("core.md", "old\n");
    // set_aside moves the page to a hidden copy and returns a handle holding its backup path. The
    // page then reads as missing, and the hidden copy is not counted as a page.
    auto aside = P::set_aside(docs, "core");
    ASSERT_TRUE(aside);
    EXPECT_FALSE(P::page_exists(docs, "core"));
    EXPECT_TRUE(P::page_hashes(docs).empty());  // the hidden copy is no page
    put("core.md", "partial\n");
    P::restore(*aside);
    EXPECT_EQ(P::read_page(docs, "core"), "old\n");
    // A missing page has nothing to set aside, so the handle is empty.
    EXPECT_FALSE(P::set_aside(docs, "missing"));

    aside = P::set_aside(docs, "core");
    // discard deletes the backup instead of restoring it. remove_page reports true when it deleted
    // a page and false when none was there.
    P::discard(*aside);
    EXPECT_FALSE(files::exists(aside->backup));
    put("core.md", "x\n");
    EXPECT_TRUE(P::remove_page(docs, "core"));
    EXPECT_FALSE(P::remove_page(docs, "core"));
}

// A run killed while a page was set aside: the next run puts every hidden
// copy back over whatever is in its place, and touches nothing else.
TEST_F(PageStore, SetAsidePagesLeftByAKilledRunAreRestored) {
    put("core.md", "old core\n");
    ASSERT_TRUE(P::set_aside(docs, "core"));
    put("core.md", "half a new page");  // what the killed agent wrote
    // Set-aside copies are named ".<page>.previous" beside the page's place, including inside
    // subfolders.
    put("api/.routes.md.previous", "old routes\n");
    put(".hidden/.x.md.previous", "inside a hidden folder\n");
    put(".notes.txt.previous", "no page\n");
    put(".previous", "no name\n");
    put("..md.previous", "a hidden page name\n");
    ASSERT_EQ(::symlink(at("core.md").c_str(), at(".link.md.previous").c_str()), 0);
    // folder.md is a directory, so its hidden copy has no file to replace and is kept.
    files::make_dirs(at("folder.md"));
    put(".folder.md.previous", "a folder in its place\n");

    // Only core.md and api/routes.md come back. The other entries are kept: a copy inside a hidden
    // folder, one that is not .md, one with no name, one that would become ".md", a symlink, and
    // one whose place is a folder. A second call finds nothing, and a missing folder gives an
    // empty list.
    EXPECT_EQ(P::restore_set_aside(docs), (std::vector<std::string>{"core.md", "api/routes.md"}));
    EXPECT_EQ(files::read_text(at("core.md")), "old core\n");
    EXPECT_EQ(files::read_text(at("api/routes.md")), "old routes\n");
    for (const char* kept : {".hidden/.x.md.previous", ".notes.txt.previous", ".previous", "..md.previous",
                             ".folder.md.previous"})
        EXPECT_TRUE(files::is_file(at(kept))) << kept;
    EXPECT_TRUE(files::is_symlink(at(".link.md.previous")));
    EXPECT_FALSE(files::exists(at("link.md")));
    EXPECT_TRUE(P::restore_set_aside(docs).empty());
    EXPECT_TRUE(P::restore_set_aside(at("missing")).empty());
}

TEST_F(PageStore, SnapshotsTellChangedPages) {
    put("a.md", "a\n");
    put("b.md", "b\n");
    put("sub/c.md", "c\n");
    put("notes.txt", "not a page\n");
    put(".hidden/d.md", "skipped\n");
    // Only .md files outside hidden folders are hashed, hence 3. The changed set, keyed by stem,
    // holds the edited a, the removed c and the new e. b was rewritten with the same text, so it
    // is not listed.
    auto before = P::page_hashes(docs);
    EXPECT_EQ(before.size(), 3u);
    put("a.md", "a changed\n");
    put("b.md", "b\n");  // same text
    files::remove_file(at("sub/c.md"));
    put("e.md", "new\n");
    put("notes.txt", "changed\n");
    put(".hidden/d.md", "changed\n");
    EXPECT_EQ(P::changed_pages(before, P::page_hashes(docs)), (std::set<std::string>{"a", "c", "e"}));
}

TEST_F(PageStore, SameStemInTwoFoldersIsWatchedAsOne) {
    put("io.md", "root\n");
    put("core/io.md", "nested\n");
    auto before = P::page_hashes(docs);
    // Pages are keyed by stem, so io.md and core/io.md give one entry, and a change to the root
    // copy is reported as io.
    EXPECT_EQ(before.size(), 1u);
    put("io.md", "root changed\n");
    EXPECT_EQ(P::changed_pages(before, P::page_hashes(docs)), (std::set<std::string>{"io"}));
}

TEST_F(PageStore, ReadPageReplacesBadBytes) {
    put("core.md", "ok \xff\n");
    // An invalid byte is replaced in the text read rather than making the read fail.
    EXPECT_EQ(P::read_page(docs, "core"), "ok \xEF\xBF\xBD\n");
}

}  // namespace
