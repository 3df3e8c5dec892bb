/*
 * Exercises SessionWorkspace and safe_filename. SessionWorkspace keeps one session's files under
 * <repo>/.lorewick/sessions/<id>, with a sources folder for component files, and safe_filename
 * turns a component id into a file name. The tests pin how names are sanitised and shortened, that
 * session ids and JSON file names must be single path components, and that writes replace planted
 * symbolic links instead of following them. They also check that cleanup removes the session
 * folder, then the shared folders above it only once they are empty, and that four threads can
 * open and end sessions side by side.
 */
#include "lorewick/mcp/workspace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "tests/support/unprivileged.hpp"

namespace ws = lorewick::mcp::workspace;
using common::ordered_json;
using common::files::TempDir;
using common::paths::join;

namespace {

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The suffix is an underscore, eight characters and ".src", 13 bytes in all as in "_7d39a68c.src",
// so this keeps the sanitised and shortened part.
std::string stem_of(const std::string& name) { return name.substr(0, name.size() - 13); }

// Creating the link must succeed, or the test stops.
void link_to(const std::string& target, const std::string& link) { ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0); }

}  // namespace

TEST(SafeFilename, SanitisesCutsAndSuffixes) {
    // "/" becomes "__" and so does each ":", so "::" becomes "____".
    EXPECT_EQ(ws::detail::safe_filename("src/main.py::MyClass"), "src__main.py____MyClass_7d39a68c.src");

    struct Case {
        std::string id;
        size_t part_chars;
        size_t name_bytes;
    };
    // The expected numbers fit a cut at 180 characters and at 240 bytes. 300 ASCII letters keep
    // 180 (180 + 13 = 193 bytes). 3-byte letters keep 80 and 4-byte letters keep 60 (240 + 13 =
    // 253). 100 slashes make 200 characters, which are cut to 180.
    const std::vector<Case> cases = {
        {std::string(300, 'a'), 180, 193},
        {repeat("\xE3\x81\x82", 200), 80, 253},          // a letter of 3 bytes
        {repeat("\xF0\x9D\x92\x9C", 200), 60, 253},      // a letter of 4 bytes
        {repeat("/", 100), 180, 193},                    // each "/" becomes two characters
    };
    for (const Case& c : cases) {
        const std::string name = ws::detail::safe_filename(c.id);
        EXPECT_EQ(common::cp_len(stem_of(name)), c.part_chars) << c.id;
        EXPECT_EQ(name.size(), c.name_bytes) << c.id;
        // The cut never splits a multi-byte letter.
        EXPECT_TRUE(common::valid_utf8(name));
    }
    // Letters and numbers of every script stay; a combining mark does not.
    EXPECT_EQ(stem_of(ws::detail::safe_filename("\xC2\xB2\xC2\xBD\xE2\x85\xAB_x-y.z")), "\xC2\xB2\xC2\xBD\xE2\x85\xAB_x-y.z");
    // The combining mark and the space each become "__", giving "e____".
    EXPECT_EQ(stem_of(ws::detail::safe_filename("e\xCC\x81 ")), "e____");
    // Ids that sanitise alike keep apart by their suffix; one id, one name.
    EXPECT_NE(ws::detail::safe_filename("a/b"), ws::detail::safe_filename("a:b"));
    EXPECT_EQ(ws::detail::safe_filename("a/b"), ws::detail::safe_filename("a/b"));
}

TEST(SessionWorkspace, LayoutAndFiles) {
    TempDir repo;
    ws::SessionWorkspace w(repo.path(), "s1");
    // Constructing the workspace makes the root and its sources folder at once.
    EXPECT_EQ(w.root(), join({repo.path(), ".lorewick", "sessions", "s1"}));
    EXPECT_TRUE(common::files::is_dir(join(w.root(), "sources")));

    const std::string path = w.write_component_source("a.py::f", "def f():\n    pass", "python");
    EXPECT_EQ(path, join(w.sources_dir(), ws::detail::safe_filename("a.py::f")));
    EXPECT_EQ(common::files::read_bytes(path), "// Component: a.py::f\n// Language: python\ndef f():\n    pass");
    // Rewriting the same id goes to the same file and replaces it. An omitted language gives an
    // empty Language line, and empty source leaves only the header.
    const std::string again = w.write_component_source("a.py::f", "");
    EXPECT_EQ(again, path);
    EXPECT_EQ(common::files::read_bytes(path), "// Component: a.py::f\n// Language: \n");
    EXPECT_EQ(common::files::list_dir(w.sources_dir()).size(), 1u);

    const std::string json_path = w.write_json("index.json", ordered_json{{"\xC3\xA9", ordered_json::array()}});
    // JSON is written with a two-space indent and non-ASCII as itself.
    EXPECT_EQ(common::files::read_bytes(json_path), "{\n  \"\xC3\xA9\": []\n}");
    EXPECT_EQ(*w.read_json("index.json"), (ordered_json{{"\xC3\xA9", ordered_json::array()}}));
    // A missing file reads as no value, whereas a malformed one raises ValueError.
    EXPECT_FALSE(w.read_json("never.json").has_value());
    common::files::write_atomic(join(w.root(), "bad.json"), "{");
    EXPECT_THROW(w.read_json("bad.json"), common::ValueError);

    // A second workspace object on the same session keeps its files.
    ws::SessionWorkspace same(repo.path(), "s1");
    EXPECT_TRUE(common::files::is_file(path));
}

TEST(SessionWorkspace, NamesMustBeOneSafeComponent) {
    TempDir repo;
    // Empty, dot, parent, multi-part and backslash ids all raise, and nothing is created before
    // the check.
    for (const char* id : {"", ".", "..", "../..", "a/b", "a\\b"})
        EXPECT_THROW(ws::SessionWorkspace(repo.path(), id), common::ValueError) << id;
    EXPECT_FALSE(common::files::exists(join(repo.path(), ".lorewick")));
    ws::SessionWorkspace w(repo.path(), "s");
    // JSON file names, for writing and for reading alike, must be one plain component.
    for (const char* name : {"../x.json", "..", "a/b.json", ""}) {
        EXPECT_THROW(w.write_json(name, 1), common::ValueError) << name;
        EXPECT_THROW(w.read_json(name), common::ValueError) << name;
    }
}

TEST(SessionWorkspace, NeverFollowsLinks) {
    TempDir repo, outside;
    // A link in place of a shared folder is refused, and nothing lands where it leads.
    link_to(outside.path(), join(repo.path(), ".lorewick"));
    // The refusal is NotADirectoryError, and it comes before anything is written through the link.
    EXPECT_THROW(ws::SessionWorkspace(repo.path(), "s"), common::NotADirectoryError);
    EXPECT_TRUE(common::files::list_dir(outside.path()).empty());
    common::files::remove_file(join(repo.path(), ".lorewick"));

    ws::SessionWorkspace w(repo.path(), "s");
    // A link planted where a file goes is replaced, its target untouched.
    const std::string target = join(outside.path(), "target.txt");
    common::files::write_atomic(target, "keep");
    const std::string name = ws::detail::safe_filename("x");
    link_to(target, join(w.sources_dir(), name));
    w.write_component_source("x", "new");
    // The planted link itself is replaced by a regular file.
    EXPECT_FALSE(common::files::is_symlink(join(w.sources_dir(), name)));
    EXPECT_EQ(common::files::read_bytes(target), "keep");
    link_to(target, join(w.root(), "index.json"));
    // The same holds for JSON files in the session root.
    w.write_json("index.json", 1);
    EXPECT_EQ(common::files::read_bytes(target), "keep");

    // The sources folder swapped for a link: writes go nowhere else.
    common::files::remove_tree(w.sources_dir());
    link_to(outside.path(), w.sources_dir());
    // Writing into a sources folder that is a link raises FileNotFoundError rather than following
    // it.
    EXPECT_THROW(w.write_component_source("y", "src"), common::FileNotFoundError);
    EXPECT_EQ(common::files::list_dir(outside.path()), std::vector<std::string>{"target.txt"});

    // Cleanup removes the links, never what they lead to.
    w.cleanup();
    EXPECT_EQ(common::files::read_bytes(target), "keep");
    EXPECT_FALSE(common::files::exists(join(repo.path(), ".lorewick")));
}

TEST(SessionWorkspace, CleanupPrunesOnlyEmptySharedFolders) {
    TempDir repo;
    ws::SessionWorkspace a(repo.path(), "a");
    ws::SessionWorkspace b(repo.path(), "b");
    a.write_component_source("x", "1");
    // Ending one session leaves the other's folder and the shared folders above it.
    a.cleanup();
    EXPECT_FALSE(common::files::exists(a.root()));
    EXPECT_TRUE(common::files::is_dir(b.root()));

    common::files::write_atomic(join({repo.path(), ".lorewick", "notes.txt"}), "mine");
    // With b gone, the sessions folder is empty and removed, but .lorewick stays because it holds
    // a file of its own.
    b.cleanup();
    EXPECT_FALSE(common::files::exists(join({repo.path(), ".lorewick", "sessions"})));
    EXPECT_TRUE(common::files::is_file(join({repo.path(), ".lorewick", "notes.txt"})));
    common::files::remove_file(join({repo.path(), ".lorewick", "notes.txt"}));

    ws::SessionWorkspace c(repo.path(), "c");
    // With nothing else left, cleanup removes .lorewick too.
    c.cleanup();
    EXPECT_FALSE(common::files::exists(join(repo.path(), ".lorewick")));
    // A second cleanup does not raise. After cleanup, writes raise FileNotFoundError rather than
    // recreating folders, and reads find no value.
    EXPECT_NO_THROW(c.cleanup());
    EXPECT_THROW(c.write_component_source("x", "1"), common::FileNotFoundError);
    EXPECT_THROW(c.write_json("x.json", 1), common::FileNotFoundError);
    EXPECT_FALSE(c.read_json("x.json").has_value());
}

TEST(SessionWorkspace, CleanupGoesOnPastWhatItCannotRemove) {
    TempDir repo;
    ws::SessionWorkspace w(repo.path(), "s");
    const std::string locked = join(w.root(), "locked");
    common::files::make_dirs(locked);
    common::files::write_atomic(join(locked, "stuck.txt"), "x");
    w.write_component_source("a", "1");
    w.write_component_source("b", "2");
    w.write_json("z.json", 1);
    // The folder loses write permission, so its file cannot be deleted.
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    // Runs without privileges, because a privileged user could delete the file whatever the
    // folder's mode.
    const std::string outcome = test_support::run_unprivileged(repo.path(), [&]() -> std::string {
        w.cleanup();
        return "";
    });
    // An empty outcome means cleanup returned without raising.
    ASSERT_EQ(outcome, "");
    ::chmod(locked.c_str(), 0755);
    // Only the file in the folder it may not write stays, and the folders above it.
    EXPECT_EQ(common::files::list_dir(w.root()), std::vector<std::string>{"locked"});
    EXPECT_EQ(common::files::list_dir(locked), std::vector<std::string>{"stuck.txt"});
}

// Servers on one repository open and end sessions side by side: one ending
// its last session prunes the shared folders, and the others' sessions,
// opened at that moment, are made all the same and keep their files.
TEST(SessionWorkspace, SessionsOpenedWhileAnotherEndsAreMadeAndKept) {
    TempDir repo;
    std::atomic<int> failures{0};
    std::vector<std::thread> servers;
    // Each of four threads opens up to 1500 sessions with unique ids, writes a JSON file, reads it
    // back and ends the session. Any mismatch or exception is counted and stops every thread's
    // loop.
    for (int t = 0; t < 4; ++t)
        servers.emplace_back([&, t] {
            for (int i = 0; i < 1500 && failures == 0; ++i) {
                try {
                    ws::SessionWorkspace w(repo.path(), "s" + std::to_string(t) + "-" + std::to_string(i));
                    w.write_json("index.json", i);
                    if (w.read_json("index.json") != ordered_json(i)) ++failures;
                    w.cleanup();
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    for (auto& s : servers) s.join();
    EXPECT_EQ(failures, 0);
    // Once every session has ended, the shared folders are gone too.
    EXPECT_FALSE(common::files::exists(join(repo.path(), ".lorewick")));
}
