// Moving misplaced pages, repairing the links between pages, and removing
// pages with the folders they leave empty.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "tests/support/docs_folder.hpp"
#include "tests/support/unprivileged.hpp"

namespace pp = lorewick::pageplan;
namespace files = common::files;
using common::ordered_json;
using V = std::vector<std::string>;

namespace {

// The logger name used to filter captured messages to those from pageplan.
const char* const kLogger = "lorewick.src.be.pageplan";

// The nested places are auth/login.md, auth/cache.md and auth/cache/store.md. store has an empty
// components list.
const ordered_json& auth_tree() {
    static const ordered_json t = common::loads(
        R"({"auth": {"components": ["webapp/auth/__init__.py::authenticate"],
                     "children": {"login": {"components": ["webapp/auth/login.py::login"]},
                                  "cache": {"components": ["webapp/auth/cache.py::TokenCache"],
                                            "children": {"store": {"components": []}}}}}})");
    return t;
}

class PageplanDocs : public test_support::DocsFolder {
protected:
    // Every file under the docs directory with its bytes.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> out;
        // Only file names are recorded. A name whose target does not exist is stored as
        // "(dangling)" rather than read.
        files::walk(d, [&](const std::string& dir, std::vector<std::string>&, std::vector<std::string>& names) {
            for (const auto& n : names) {
                std::string full = common::paths::join(dir, n);
                out[common::paths::relpath(full, d)] = files::exists(full) ? files::read_bytes(full) : "(dangling)";
            }
        });
        return out;
    }
    // A folder beside the docs directory that no test may change, and the
    // files in and below it (through its own links too).
    std::string outside() const { return common::paths::join(tmp.path(), "sentinel"); }
    // The first call creates the folder with two files, so calling it once also sets up the
    // folder. Folders are recorded as "/" so that an added or removed folder changes the snapshot.
    std::map<std::string, std::string> outside_snapshot() const {
        if (!files::exists(outside())) {
            files::make_dirs(common::paths::join(outside(), "sub"));
            files::write_atomic(common::paths::join(outside(), "readme.md"), "the user's own file\n");
            files::write_atomic(common::paths::join(outside(), "sub/notes.md"), "notes\n");
        }
        std::map<std::string, std::string> out;
        files::walk(outside(), [&](const std::string& dir, std::vector<std::string>& dirs,
                                   std::vector<std::string>& names) {
            for (const auto& n : dirs) out[common::paths::relpath(common::paths::join(dir, n), outside())] = "/";
            for (const auto& n : names) {
                std::string full = common::paths::join(dir, n);
                out[common::paths::relpath(full, outside())] = files::read_bytes(full);
            }
        });
        return out;
    }
    // Sets a file's modification time far in the past, so a rewrite shows.
    void age(const std::string& rel) const {
        // Sets both access and modification time to 1,000,000 seconds after the epoch, following
        // links. Any later rewrite then gets a newer time than this.
        struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, at(rel).c_str(), times, 0), 0);
    }
};

}  // namespace

TEST_F(PageplanDocs, RelocateNestsARootPageAndLogsTheMove) {
    put("login.md", "login page\n");
    common::log::LogCapture cap;
    // The result lists each page's new path relative to the docs directory. The move is also
    // logged at info level.
    EXPECT_EQ(pp::relocate_docs(d, auth_tree(), "hierarchical"), V{"auth/login.md"});
    EXPECT_EQ(read("auth/login.md"), "login page\n");
    EXPECT_FALSE(has("login.md"));
    ASSERT_EQ(cap.messages(kLogger), V{"Moved login.md to auth/login.md"});
    EXPECT_EQ(cap.records().back().level, spdlog::level::info);
    // Nothing left to move.
    EXPECT_TRUE(pp::relocate_docs(d, auth_tree(), "hierarchical").empty());
}

TEST_F(PageplanDocs, RelocateFlattensAndRemovesEmptiedFolders) {
    put("auth/cache/store.md", "store\n");
    common::log::LogCapture cap;
    // Flattening moves store to the root. Both auth/cache and auth are then empty and removed, but
    // the docs directory itself stays.
    EXPECT_EQ(pp::relocate_docs(d, auth_tree(), "flat"), V{"store.md"});
    EXPECT_EQ(cap.messages(kLogger), V{"Moved auth/cache/store.md to store.md"});
    EXPECT_EQ(read("store.md"), "store\n");
    EXPECT_FALSE(has("auth"));
    EXPECT_TRUE(files::is_dir(d));
}

TEST_F(PageplanDocs, RelocateLeavesBothCopiesAndPagelessModules) {
    put("login.md", "root\n");
    put("auth/login.md", "nested\n");
    const auto before = snapshot();
    // When a page exists at both its root and its nested place, neither layout moves anything, so
    // the snapshot stays byte for byte the same.
    for (std::string layout : {"hierarchical", "flat"}) EXPECT_TRUE(pp::relocate_docs(d, auth_tree(), layout).empty());
    EXPECT_EQ(snapshot(), before);
    // A null tree is rejected with TypeError rather than treated as an empty tree.
    EXPECT_THROW(pp::relocate_docs(d, nullptr, "flat"), common::TypeError);
}

TEST_F(PageplanDocs, TheOverviewPageNeverMoves) {
    // A nested module named like the overview: the root overview.md is the
    // repository overview, not that module's misplaced page.
    const ordered_json tree = common::loads(R"({"a": {"children": {"overview": {}}}})");
    put("overview.md", "# Repository\n");
    put("a.md", "# A\n");
    // The root overview.md is not treated as module a's misplaced page, so neither relocation nor
    // organizing moves it into a/.
    EXPECT_TRUE(pp::relocate_docs(d, tree, "hierarchical").empty());
    pp::organize_docs(d, "hierarchical", tree);
    EXPECT_EQ(read("overview.md"), "# Repository\n");
    EXPECT_FALSE(has("a/overview.md"));
    EXPECT_EQ(pp::find_doc(d, "overview", tree), at("overview.md"));
}

TEST_F(PageplanDocs, OrganizeMovesThenRepairsLinks) {
    put("overview.md", "# Overview\n[l](login.md) and [s](auth/cache/store.md)\n");
    put("auth.md", "[l](login.md)\n");
    put("login.md", "[s](cache/store.md)\n");
    put("auth/cache.md", "[s](cache/store.md)\n[a](../auth.md)\n");
    put("auth/cache/store.md", "[c](../cache.md)\n");
    // Ages every page so that any page rewritten by organize_docs shows a newer modification time.
    for (std::string p : {"overview.md", "auth.md", "login.md", "auth/cache.md", "auth/cache/store.md"}) age(p);
    const auto cache_mtime = files::mtime_ns(at("auth/cache.md"));

    common::log::LogCapture cap;
    pp::organize_docs(d, "hierarchical", auth_tree());
    EXPECT_EQ(cap.messages(kLogger), V{"Moved login.md to auth/login.md"});
    // Each link is rewritten relative to the page that holds it. A root page now links to
    // auth/login.md, while the moved login.md keeps cache/store.md, which is already correct from
    // inside auth/.
    EXPECT_EQ(read("overview.md"), "# Overview\n[l](auth/login.md) and [s](auth/cache/store.md)\n");
    EXPECT_EQ(read("auth.md"), "[l](auth/login.md)\n");
    EXPECT_EQ(read("auth/login.md"), "[s](cache/store.md)\n");
    // Pages whose links were right keep their bytes and modification times.
    EXPECT_EQ(read("auth/cache.md"), "[s](cache/store.md)\n[a](../auth.md)\n");
    EXPECT_EQ(files::mtime_ns(at("auth/cache.md")), cache_mtime);
    // store.md was not rewritten either, so it still carries the same aged time as cache.md.
    EXPECT_EQ(files::mtime_ns(at("auth/cache/store.md")), files::mtime_ns(at("auth/cache.md")));

    // A second run changes nothing at all.
    const auto after = snapshot();
    // Records every modification time so the second run can be checked for not rewriting anything.
    std::map<std::string, std::optional<int64_t>> mtimes;
    for (const auto& [rel, bytes] : after) mtimes[rel] = files::mtime_ns(at(rel));
    pp::organize_docs(d, "hierarchical", auth_tree());
    EXPECT_EQ(snapshot(), after);
    for (const auto& [rel, t] : mtimes) EXPECT_EQ(files::mtime_ns(at(rel)), t) << rel;
}

TEST_F(PageplanDocs, OrganizeFollowsALayoutChangeBothWays) {
    files::write_atomic(at("module_tree.json"), common::dumps_pretty(auth_tree()));
    put("overview.md", "[s](auth/cache/store.md#api) [c](auth/cache.md)\n");
    put("auth.md", "[s](auth/cache/store.md)\n");
    put("auth/cache.md", "[s](cache/store.md)\n");
    put("auth/cache/store.md", "[o](../../overview.md)\n");
    // With no tree given, organize_docs reads module_tree.json. Fragments such as #api survive the
    // rewrite, and ../../overview.md becomes overview.md once store sits at the root.
    pp::organize_docs(d, "flat");
    EXPECT_EQ(read("overview.md"), "[s](store.md#api) [c](cache.md)\n");
    EXPECT_EQ(read("store.md"), "[o](overview.md)\n");
    EXPECT_EQ(read("cache.md"), "[s](store.md)\n");
    EXPECT_FALSE(has("auth"));
    // Switching back restores the nested places and the original link text exactly.
    pp::organize_docs(d, "hierarchical");
    EXPECT_EQ(read("overview.md"), "[s](auth/cache/store.md#api) [c](auth/cache.md)\n");
    EXPECT_EQ(read("auth/cache/store.md"), "[o](../../overview.md)\n");
    EXPECT_EQ(read("auth/cache.md"), "[s](cache/store.md)\n");
}

TEST_F(PageplanDocs, EncodedLinksFollowPagesThroughSeveralMoves) {
    const ordered_json tree = common::loads(R"J({"guide": {"children": {"my page": {}, "C#": {}, "f(x)": {}}}})J");
    // The tree names contain a space, '#' and parentheses. Links to them use percent-encoding,
    // except the raw link containing a literal space.
    put("overview.md", "[p](my%20page.md) [c](C%23.md#intro) [f](f%28x%29.md) [raw](my page.md)\n");
    put("my page.md", "[c](C%23.md)\n");
    put("guide/C#.md", "[p](my%20page.md)\n");
    put("f(x).md", "[o](overview.md)\n");
    pp::organize_docs(d, "hierarchical", tree);
    EXPECT_TRUE(has("guide/my page.md"));
    EXPECT_TRUE(has("guide/f(x).md"));
    // A destination holding a space is no link to rewrite; encoded ones are.
    EXPECT_EQ(read("overview.md"),
              "[p](guide/my%20page.md) [c](guide/C%23.md#intro) [f](guide/f%28x%29.md) [raw](my page.md)\n");
    // my page and C# both end up in guide/, so the encoded link between them needs no change.
    EXPECT_EQ(read("guide/my page.md"), "[c](C%23.md)\n");
    // f(x).md moves into guide/, so its link to the root overview becomes ../overview.md.
    EXPECT_EQ(read("guide/f(x).md"), "[o](../overview.md)\n");
    // Flattening brings every page back to the root, restores the original link text and removes
    // the emptied guide folder.
    pp::organize_docs(d, "flat", tree);
    EXPECT_EQ(read("overview.md"), "[p](my%20page.md) [c](C%23.md#intro) [f](f%28x%29.md) [raw](my page.md)\n");
    EXPECT_EQ(read("C#.md"), "[p](my%20page.md)\n");
    EXPECT_FALSE(has("guide"));
}

TEST_F(PageplanDocs, OrganizeKeepsLineEndsAndSkipsUnreadablePages) {
    put("overview.md", "a\r\n[x](README.md)\r\n");       // no link changes: CR LF kept
    put("auth.md", "a\r\n[l](login.md)\r\n");             // a link changes: written with LF
    put("bad.md", "[l](login.md) \xff\n");                // not UTF-8: untouched
    put("guides/intro.md", "[l](login.md)\n");            // not a page: untouched
    // README links to store.md, which does not exist yet. The link is still redirected to store's
    // expected nested place.
    put("README.md", "[g](guides/intro.md) [s](store.md)\n");
    pp::organize_docs(d, "hierarchical", auth_tree());
    EXPECT_EQ(read("overview.md"), "a\r\n[x](README.md)\r\n");
    EXPECT_EQ(read("auth.md"), "a\n[l](auth/login.md)\n");
    EXPECT_EQ(read("bad.md"), "[l](login.md) \xff\n");
    EXPECT_EQ(read("guides/intro.md"), "[l](login.md)\n");
    // A page nobody wrote yet is linked at its expected place; the user's guide is no target.
    EXPECT_EQ(read("README.md"), "[g](guides/intro.md) [s](auth/cache/store.md)\n");
}

TEST_F(PageplanDocs, OrganizeKeepsModeAndRefusesReadOnlyPages) {
    put("auth.md", "[l](login.md)\n");
    ASSERT_EQ(::chmod(at("auth.md").c_str(), 0640), 0);
    // A rewritten page keeps its permission bits; 0640 is checked after the rewrite.
    pp::organize_docs(d, "hierarchical", auth_tree());
    struct stat st{};
    ASSERT_EQ(::stat(at("auth.md").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read("auth.md"), "[l](auth/login.md)\n");

    put("overview.md", "[l](login.md)\n");
    ASSERT_EQ(::chmod(at("overview.md").c_str(), 0444), 0);
    // A read-only page makes organize_docs throw PermissionError through the support helper, and
    // the page's bytes stay unchanged.
    EXPECT_TRUE(test_support::throws_unprivileged<common::PermissionError>(
        tmp.path(), [&] { pp::organize_docs(d, "hierarchical", auth_tree()); }));
    EXPECT_EQ(read("overview.md"), "[l](login.md)\n");
}

TEST_F(PageplanDocs, EscapingModuleNamesTouchNothingOutside) {
    // Pages an escaping name would move to or from, beside and above the docs directory.
    files::write_atomic(common::paths::join(tmp.path(), "evil.md"), "outside\n");
    files::make_dirs(common::paths::join(tmp.path(), "tmp"));
    files::write_atomic(common::paths::join(tmp.path(), "tmp/evil.md"), "outside\n");
    put("evil.md", "plain\n");
    put("inner.md", "inner\n");
    const ordered_json tree = common::loads(
        R"({"../evil": {"children": {"inner": {}}}, "/tmp/evil": {}, "api": {"children": {"..": {}, "/tmp/evil": {}}}})");
    // Captures both outside pages and the number of entries beside the docs directory, so any
    // created or altered file there shows up.
    auto outside = [&] {
        std::map<std::string, std::string> out;
        for (std::string f : {"evil.md", "tmp/evil.md"})
            out[f] = files::read_bytes(common::paths::join(tmp.path(), f));
        out["entries"] = std::to_string(files::list_dir(tmp.path()).size());
        return out;
    };
    const auto before = outside();
    // An absolute module name such as /tmp/evil must not touch the real /tmp. The test only
    // compares that file's existence before and after.
    const bool tmp_evil_existed = files::exists("/tmp/evil.md");
    common::log::LogCapture cap;
    for (std::string layout : {"hierarchical", "flat"}) {
        EXPECT_TRUE(pp::relocate_docs(d, tree, layout).empty());
        pp::organize_docs(d, layout, tree);
    }
    // No move is logged in either layout, because every name in this tree is unsafe or is a child
    // of an unsafe name.
    EXPECT_TRUE(cap.messages(kLogger).empty());
    EXPECT_EQ(outside(), before);
    EXPECT_EQ(read("inner.md"), "inner\n");
    EXPECT_EQ(read("evil.md"), "plain\n");
    EXPECT_EQ(files::exists("/tmp/evil.md"), tmp_evil_existed);
}

TEST_F(PageplanDocs, OrganizeWritesNoFileOutsideTheDocsDirectory) {
    // A linked page whose file lies elsewhere keeps its bytes; one whose file
    // lies inside the docs directory is repaired through the link.
    const std::string outside = common::paths::join(tmp.path(), "README.md");
    files::write_atomic(outside, "[l](login.md)\n");
    // readme.md links to a file outside the docs directory and alias.md links to a page inside it.
    // The outside file keeps its bytes, while the inside target is rewritten and both links stay
    // links.
    ASSERT_EQ(::symlink(outside.c_str(), at("readme.md").c_str()), 0);
    put("notes/real.md", "[l](login.md)\n");
    ASSERT_EQ(::symlink("notes/real.md", at("alias.md").c_str()), 0);
    pp::organize_docs(d, "hierarchical", auth_tree());
    EXPECT_EQ(files::read_bytes(outside), "[l](login.md)\n");
    EXPECT_TRUE(files::is_symlink(at("readme.md")));
    EXPECT_EQ(read("notes/real.md"), "[l](auth/login.md)\n");
    EXPECT_TRUE(files::is_symlink(at("alias.md")));
}

TEST_F(PageplanDocs, RelocateMovesNothingThroughFoldersLinkedOutside) {
    // docs/auth is a link to a folder elsewhere (say, the sources).
    const std::string elsewhere = common::paths::join(tmp.path(), "src_auth");
    files::make_dirs(common::paths::join(elsewhere, "cache"));
    files::write_atomic(common::paths::join(elsewhere, "login.md"), "the user's own file\n");
    // The auth folder is a link leading out of the docs directory.
    ASSERT_EQ(::symlink(elsewhere.c_str(), at("auth").c_str()), 0);
    put("store.md", "store page\n");
    // Flat: the user's file is not pulled into the docs directory.
    EXPECT_TRUE(pp::relocate_docs(d, auth_tree(), "flat").empty());
    EXPECT_EQ(files::read_bytes(common::paths::join(elsewhere, "login.md")), "the user's own file\n");
    EXPECT_FALSE(has("login.md"));
    // Hierarchical: no page is pushed out of it either.
    EXPECT_TRUE(pp::relocate_docs(d, auth_tree(), "hierarchical").empty());
    EXPECT_EQ(read("store.md"), "store page\n");
    EXPECT_FALSE(files::exists(common::paths::join(elsewhere, "cache/store.md")));
    // A linked folder inside the docs directory is an ordinary place.
    ASSERT_EQ(::unlink(at("auth").c_str()), 0);
    files::make_dirs(at("real_auth"));
    ASSERT_EQ(::symlink("real_auth", at("auth").c_str()), 0);
    // Once auth links to a folder inside the docs directory, the move goes through the link. The
    // result reports auth/cache/store.md, while the file lands in real_auth/cache/store.md.
    EXPECT_EQ(pp::relocate_docs(d, auth_tree(), "hierarchical"), V{"auth/cache/store.md"});
    EXPECT_EQ(read("real_auth/cache/store.md"), "store page\n");
}

TEST_F(PageplanDocs, RemoveDocAndEmptyParents) {
    put("auth/cache/store.md");
    put("auth/login.md");
    // Removing the only file in auth/cache also removes that folder. auth still holds login.md, so
    // it stays.
    pp::remove_doc(d, at("auth/cache/store.md"));
    EXPECT_FALSE(has("auth/cache"));
    EXPECT_TRUE(has("auth/login.md"));

    put("auth/cache/x.md");
    // A missing page throws FileNotFoundError and deletes nothing else from its folder.
    EXPECT_THROW(pp::remove_doc(d, at("auth/cache/gone.md")), common::FileNotFoundError);
    EXPECT_TRUE(has("auth/cache/x.md"));
    // A path outside the docs directory is refused before anything is deleted.
    const std::string outside = common::paths::join(tmp.path(), "keep.md");
    files::write_atomic(outside, "k");
    // A path outside the docs directory is refused with ValueError, whether given directly or
    // reached through "..".
    EXPECT_THROW(pp::remove_doc(d, outside), common::ValueError);
    EXPECT_THROW(pp::remove_doc(d, at("../keep.md")), common::ValueError);
    EXPECT_TRUE(files::exists(outside));
    // Nor through a folder linked outside it.
    files::make_dirs(common::paths::join(tmp.path(), "src/empty"));
    files::write_atomic(common::paths::join(tmp.path(), "src/empty/x.md"), "k");
    ASSERT_EQ(::symlink(common::paths::join(tmp.path(), "src").c_str(), at("linked").c_str()), 0);
    // A path that reaches outside only through a linked folder is refused too, and the target file
    // survives.
    EXPECT_THROW(pp::remove_doc(d, at("linked/empty/x.md")), common::ValueError);
    EXPECT_TRUE(files::exists(common::paths::join(tmp.path(), "src/empty/x.md")));
    // A missing docs directory still reports the missing page.
    EXPECT_THROW(pp::remove_doc(at("none"), at("none/x.md")), common::FileNotFoundError);
}

TEST_F(PageplanDocs, RemoveEmptyParentsStaysInsideTheRoot) {
    put("a/b/c/page.md");
    files::remove_file(at("a/b/c/page.md"));
    put("a/other.md");
    // The page is already deleted. c and b are then empty and removed, and the walk stops at a
    // because other.md is still there.
    pp::detail::remove_empty_parents(d, at("a/b/c/page.md"));
    EXPECT_FALSE(has("a/b"));
    EXPECT_TRUE(has("a/other.md"));

    // A file at the root removes nothing, not even an empty root.
    files::TempDir empty;
    const std::string root = common::paths::join(empty.path(), "docs");
    files::make_dirs(root);
    // Climbing stops at the root, so an empty root is never removed.
    pp::detail::remove_empty_parents(root, common::paths::join(root, "x.md"));
    EXPECT_TRUE(files::is_dir(root));
    // A path outside the root removes nothing.
    files::make_dirs(common::paths::join(empty.path(), "sibling/deep"));
    pp::detail::remove_empty_parents(root, common::paths::join(empty.path(), "sibling/deep/x.md"));
    EXPECT_TRUE(files::is_dir(common::paths::join(empty.path(), "sibling/deep")));
    // A relative docs directory with a trailing separator names the same root.
    const std::string cwd = common::paths::cwd();
    // With the working directory set to the parent of the docs directory, "docs/" names the same
    // root as d. The working directory is restored before the assertions.
    ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
    put("n/m/page.md");
    files::remove_file(at("n/m/page.md"));
    pp::detail::remove_empty_parents("docs/", "docs/n/m/page.md");
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    EXPECT_FALSE(has("n"));
    EXPECT_TRUE(files::is_dir(d));
}

// Something in the way of one page's move: that page stays where it is, the
// result and the log name both paths and why, the other page still moves,
// and links to the stuck page point where it really is. Nothing outside the
// docs directory changes.
TEST_F(PageplanDocs, OrganizeGoesOnPastAMoveSomethingBlocks) {
    // Each case holds an obstacle to build, the move it should block, the move that should still
    // succeed, and the overview text expected afterwards.
    struct Case {
        const char* what;
        std::function<void()> obstacle;
        pp::BlockedMove blocked;
        pp::PageMove moved;
        const char* overview;
    };
    const pp::PageMove login_moves{"login.md", "auth/login.md"};
    const pp::PageMove store_moves{"store.md", "auth/cache/store.md"};
    // The four obstacles are a folder at the target, a dangling link at the target, a file where a
    // folder is needed, and a folder linked outside. The overview's link to the stuck page keeps
    // that page's root path.
    const std::vector<Case> cases{
        {"a folder at the page's place", [this] { folder("auth/login.md/keep"); },
         {"login.md", "auth/login.md", "a folder stands at auth/login.md"}, store_moves,
         "[l](login.md) [s](auth/cache/store.md)\n"},
        {"a dangling link at the page's place",
         [this] {
             folder("auth");
             ASSERT_EQ(::symlink("nowhere.md", at("auth/login.md").c_str()), 0);
         },
         {"login.md", "auth/login.md", "something other than a page stands at auth/login.md"}, store_moves,
         "[l](login.md) [s](auth/cache/store.md)\n"},
        {"a file where a folder should be", [this] { put("auth/cache", "a file\n"); },
         {"store.md", "auth/cache/store.md", "auth/cache is not a folder"}, login_moves,
         "[l](auth/login.md) [s](store.md)\n"},
        {"a folder linked outside",
         [this] {
             folder("auth");
             outside_snapshot();  // makes the folder
             ASSERT_EQ(::symlink(outside().c_str(), at("auth/cache").c_str()), 0);
         },
         {"store.md", "auth/cache/store.md", "auth/cache leads out of the docs directory"}, login_moves,
         "[l](auth/login.md) [s](store.md)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts every case from a fresh docs directory so that the obstacles do not add up across
        // cases.
        files::remove_tree(d);
        files::make_dirs(d);
        put("overview.md", "[l](login.md) [s](store.md)\n");
        put("login.md", "login\n");
        put("store.md", "store\n");
        c.obstacle();
        // Taken after the obstacle is built. In the cases that do not create the outside folder,
        // this call creates it.
        const auto outside_before = outside_snapshot();

        common::log::LogCapture cap;
        const pp::OrganizeResult result = pp::organize_docs(d, "hierarchical", auth_tree());
        EXPECT_EQ(result.moved, std::vector<pp::PageMove>{c.moved});
        EXPECT_EQ(result.blocked, std::vector<pp::BlockedMove>{c.blocked});
        EXPECT_EQ(result.rewritten, V{"overview.md"});
        V logged = cap.messages(kLogger);
        // Sorted because the order of the two log lines is not part of the contract.
        std::sort(logged.begin(), logged.end());
        EXPECT_EQ(logged, (V{"Cannot move " + c.blocked.from + " to " + c.blocked.to + ": " + c.blocked.reason,
                             "Moved " + c.moved.from + " to " + c.moved.to}));
        // The stuck page keeps its original bytes at its original place.
        EXPECT_EQ(read(c.blocked.from), c.blocked.from == "login.md" ? "login\n" : "store\n");
        EXPECT_TRUE(has(c.moved.to));
        EXPECT_EQ(read("overview.md"), c.overview);
        EXPECT_EQ(outside_snapshot(), outside_before);
        // A second run is blocked the same way and writes nothing.
        const auto after = snapshot();
        // The second run reports the same blocked move. Nothing is moved or rewritten, so the
        // snapshot is unchanged.
        const pp::OrganizeResult again = pp::organize_docs(d, "hierarchical", auth_tree());
        EXPECT_EQ(again.blocked, std::vector<pp::BlockedMove>{c.blocked});
        EXPECT_TRUE(again.moved.empty());
        EXPECT_TRUE(again.rewritten.empty());
        EXPECT_EQ(snapshot(), after);
    }
}

// auth.md is already right, so it is absent from rewritten.
TEST_F(PageplanDocs, OrganizeReturnsWhatItMovedAndRewrote) {
    put("overview.md", "[l](login.md)\n");
    put("auth.md", "[c](auth/cache.md)\n");  // right already
    put("login.md", "[o](overview.md)\n");
    put("cache.md", "[s](store.md)\n");
    const pp::OrganizeResult result = pp::organize_docs(d, "hierarchical", auth_tree());
    // Both moved pages have links that become wrong after their moves, so they appear in rewritten
    // under their new paths alongside overview.md.
    EXPECT_EQ(result.moved, (std::vector<pp::PageMove>{{"login.md", "auth/login.md"}, {"cache.md", "auth/cache.md"}}));
    EXPECT_TRUE(result.blocked.empty());
    EXPECT_EQ(result.rewritten, (V{"auth/cache.md", "auth/login.md", "overview.md"}));
    // A second run rewrites nothing.
    EXPECT_EQ(pp::organize_docs(d, "hierarchical", auth_tree()).rewritten, V{});
}
