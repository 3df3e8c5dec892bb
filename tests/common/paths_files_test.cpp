#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <future>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "tests/support/named_places.hpp"
#include "tests/support/time_limit.hpp"
#include "tests/support/unprivileged.hpp"

namespace paths = common::paths;
namespace files = common::files;

TEST(Paths, PosixSemantics) {
    EXPECT_EQ(paths::join("a", "b"), "a/b");
    EXPECT_EQ(paths::join("a/", "b"), "a/b");
    EXPECT_EQ(paths::join("a", "/b"), "/b");
    EXPECT_EQ(paths::join("", "b"), "b");
    EXPECT_EQ(paths::join({"a", "", "c"}), "a/c");
    EXPECT_EQ(paths::normpath("a//b/./../c/"), "a/c");
    EXPECT_EQ(paths::normpath("../../x"), "../../x");
    EXPECT_EQ(paths::normpath("/../x"), "/x");
    EXPECT_EQ(paths::normpath(""), ".");
    EXPECT_EQ(paths::relpath("/a/b/c", "/a/d"), "../b/c");
    EXPECT_EQ(paths::relpath("/a", "/a"), ".");
    EXPECT_EQ(paths::dirname("a/b.md"), "a");
    EXPECT_EQ(paths::dirname("b.md"), "");
    EXPECT_EQ(paths::splitext("a/b.c.md").second, ".md");
    EXPECT_EQ(paths::splitext(".hidden").second, "");
}

TEST(Paths, SafeComponentsAndContainment) {
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "/tmp"}) EXPECT_FALSE(paths::is_safe_component(bad)) << bad;
    EXPECT_FALSE(paths::is_safe_component(std::string_view("a\0b", 3)));
    EXPECT_TRUE(paths::is_safe_component("C#"));
    const std::string cwd = paths::cwd();
    const struct {
        std::string root, path;
        bool within;
    } cases[] = {
        {"/d", "/d/x/../y", true}, {"/d", "/d/../e", false}, {"/d", "/dd", false}, {"/d", "/d", true},
        {"/", "/anything", true},  {"d", "d/x", true},       {"d/", "d/./x", true}, {"d", "dd/x", false},
        {"d", "d/../x", false},    {"", "x/y", true},        {".", "..", false},    {".", "../x", false},
        {"..", "../..", false},    {"..", "../x", true},     {"../a", "../a/b", true},
        {cwd, "x", true},          {"x", cwd + "/x/y", true}, {"x", cwd, false},
    };
    for (const auto& c : cases) EXPECT_EQ(paths::is_within(c.root, c.path), c.within) << c.root << " " << c.path;
}

TEST(Files, AtomicWriteOnlyWhenChangedKeepsMode) {
    files::TempDir dir;
    std::string p = paths::join(dir.path(), "page.md");
    EXPECT_TRUE(files::write_if_changed(p, "one"));
    ::chmod(p.c_str(), 0640);
    auto before = files::mtime_ns(p);
    EXPECT_FALSE(files::write_if_changed(p, "one"));
    EXPECT_EQ(files::mtime_ns(p), before);
    EXPECT_TRUE(files::write_if_changed(p, "two"));
    EXPECT_EQ(files::read_bytes(p), "two");
    struct stat st{};
    ::stat(p.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(files::list_dir(dir.path()), std::vector<std::string>{"page.md"});  // no temporary left
}

// A link planted at a folder's own file is replaced, never written through,
// even when the target already holds the text; a plain file is written as
// usual.
TEST(Files, ReplaceIfChangedNeverWritesThroughALink) {
    files::TempDir dir;
    const std::string outside = paths::join(dir.path(), "outside.json");
    const std::string own = paths::join(dir.path(), "own.json");
    for (const std::string target_text : {"theirs", "ours"}) {
        files::write_atomic(outside, target_text);
        if (files::exists(own) || files::is_symlink(own)) files::remove_file(own);
        ASSERT_EQ(::symlink(outside.c_str(), own.c_str()), 0);
        EXPECT_TRUE(files::replace_if_changed(own, "ours")) << target_text;
        EXPECT_FALSE(files::is_symlink(own)) << target_text;
        EXPECT_EQ(files::read_bytes(own), "ours");
        EXPECT_EQ(files::read_bytes(outside), target_text);
    }
    EXPECT_FALSE(files::replace_if_changed(own, "ours"));
    EXPECT_TRUE(files::replace_if_changed(own, "more"));
    EXPECT_EQ(files::read_bytes(own), "more");
}

TEST(Files, ReadOnlyFileIsRefused) {
    files::TempDir dir;
    std::string p = paths::join(dir.path(), "ro.md");
    files::write_atomic(p, "x");
    ASSERT_EQ(::chmod(p.c_str(), 0444), 0);
    EXPECT_TRUE(test_support::throws_unprivileged<common::PermissionError>(
        dir.path(), [&] { files::write_atomic(p, "y"); }));
    EXPECT_EQ(files::read_bytes(p), "x");
}

// check_can_write refuses what the write would refuse, and leaves no file
// behind either way.
TEST(Files, CheckCanWriteRefusesWhatTheWriteWouldAndLeavesNothing) {
    files::TempDir dir;
    const std::string plain = paths::join(dir.path(), "plain");
    const std::string folder = paths::join(dir.path(), "folder");
    const std::string closed = paths::join(dir.path(), "closed");
    files::write_atomic(plain, "x");
    files::make_dirs(folder);
    files::make_dirs(closed);
    ASSERT_EQ(::chmod(closed.c_str(), 0555), 0);
    files::check_can_write(plain);
    files::check_can_write(paths::join(folder, "new.json"));
    EXPECT_THROW(files::check_can_write(folder), common::IsADirectoryError);
    EXPECT_THROW(files::check_can_write(paths::join(plain, "t.json")), common::NotADirectoryError);
    EXPECT_THROW(files::check_can_write(paths::join({dir.path(), "missing", "t.json"})), common::FileNotFoundError);
    EXPECT_TRUE(test_support::throws_unprivileged<common::PermissionError>(
        dir.path(), [&] { files::check_can_write(paths::join(closed, "t.json")); }));
    EXPECT_EQ(files::list_dir(dir.path()), (std::vector<std::string>{"closed", "folder", "plain"}));
    EXPECT_EQ(files::list_dir(folder), std::vector<std::string>{});
    EXPECT_EQ(files::list_dir(closed), std::vector<std::string>{});
    EXPECT_EQ(files::read_bytes(plain), "x");
}

// A place a user names for a file is taken only where they meant it: the
// check before the work and the write after it refuse the same places, in
// one line, and leave each as it was.
TEST(Files, ANamedFileRefusesAPlaceItMustNotReplace) {
    files::TempDir dir;
    const auto places = test_support::refused_places(dir.path());
    for (const auto& place : places.refused) {
        SCOPED_TRACE(place.name);
        for (const bool check : {true, false}) {
            try {
                if (check)
                    files::check_can_write(place.path);
                else
                    files::write_named_file(place.path, "{}\n");
                ADD_FAILURE() << (check ? "the check" : "the write") << " took it";
            } catch (const common::OSError& e) {
                EXPECT_NE(std::string(e.what()).find(place.refusal), std::string::npos) << e.what();
                EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
            }
            EXPECT_EQ(place.changed(), "");
        }
    }
    // Whoever runs this: the machine's own /dev/null is refused as it is,
    // and so is a pipe named by a link of /proc, as /dev/stdout names one.
    EXPECT_THROW(files::write_named_file("/dev/null", "{}\n"), common::OSError);
    struct stat st{};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    try {
        files::check_can_write("/proc/self/fd/" + std::to_string(pipe_fds[1]));
        ADD_FAILURE() << "a pipe was taken";
    } catch (const common::OSError& e) {
        EXPECT_NE(std::string(e.what()).find("a FIFO, not a regular file"), std::string::npos) << e.what();
    }
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

// A link the kernel would follow is followed, link by link: the file it
// leads to is replaced and the link stays. A chain is judged at each link,
// so a link of one's own cannot lead through another user's planted one.
TEST(Files, ANamedFileFollowsTheLinksTheKernelWould) {
    files::TempDir dir;
    for (const auto& followed : test_support::followed_links(dir.path())) {
        SCOPED_TRACE(followed.name);
        files::check_can_write(followed.link);
        files::write_named_file(followed.link, "new\n");
        EXPECT_TRUE(files::is_symlink(followed.link));
        EXPECT_EQ(files::read_bytes(followed.target), "new\n");
    }
    // Relative links, two in a row, and a target not there yet.
    const std::string first = paths::join(dir.path(), "first");
    ASSERT_EQ(::symlink("second", first.c_str()), 0);
    ASSERT_EQ(::symlink("mine/../made.json", paths::join(dir.path(), "second").c_str()), 0);
    files::write_named_file(first, "made\n");
    EXPECT_EQ(files::read_bytes(paths::join(dir.path(), "made.json")), "made\n");

    if (::geteuid() != 0) GTEST_SKIP() << "a link of another user needs root";
    files::TempDir other;
    const auto places = test_support::refused_places(other.path());
    const std::string chain = paths::join(dir.path(), "chain");
    ASSERT_EQ(::symlink(places.refused.front().path.c_str(), chain.c_str()), 0);
    EXPECT_THROW(files::write_named_file(chain, "x"), common::PermissionError);
    EXPECT_EQ(places.refused.front().changed(), "");
}

TEST(Files, StrictUtf8AndNewlines) {
    files::TempDir dir;
    std::string p = paths::join(dir.path(), "t");
    files::write_atomic(p, "a\r\nb\rc");
    EXPECT_EQ(files::read_text(p), "a\nb\nc");
    files::write_atomic(p, "a\xFF");
    EXPECT_THROW(files::read_text(p), common::UnicodeDecodeError);
    EXPECT_THROW(files::read_bytes(paths::join(dir.path(), "missing")), common::FileNotFoundError);
}

// read_capped on `path` in a thread, bounded: a read that blocks on a FIFO
// is released (a writer opens and closes it) and reported, not waited for.
std::string read_capped_bounded(const std::string& path, size_t max_bytes) {
    auto read = std::async(std::launch::async, [&] { return files::read_capped(path, max_bytes); });
    if (read.wait_for(test_support::time_limit(std::chrono::seconds(10))) != std::future_status::ready) {
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        read.wait();
        ADD_FAILURE() << "reading " << path << " blocked";
    }
    return read.get();
}

// A file that no file of its kind could be is refused before a byte of it
// is read, with a line naming it: a FIFO would block, a device never ends,
// and a sparse file of gigabytes costs nothing to plant.
TEST(Files, ReadCappedRefusesWhatIsNoRegularFileOrTooLarge) {
    files::TempDir dir;
    const std::string p = paths::join(dir.path(), "record.json");
    const size_t cap = size_t{1} << 20;
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string error;
    };
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file: " + p},
        {"a link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }, "not a regular file: " + p},
        {"a folder", [&] { files::make_dirs(p); }, "not a regular file: " + p},
        {"a sparse file of 2 GiB",
         [&] {
             files::write_atomic(p, "");
             ASSERT_EQ(::truncate(p.c_str(), off_t{2} << 30), 0);
         },
         p + ": larger than 1 MiB; refused unread"},
        {"one byte past the cap", [&] { files::write_atomic(p, std::string(cap + 1, 'x')); },
         p + ": larger than 1 MiB; refused unread"},
    };
    for (const auto& c : cases) {
        c.plant();
        try {
            read_capped_bounded(p, cap);
            ADD_FAILURE() << c.name << " was read";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.name;
            EXPECT_NE(dynamic_cast<const files::RefusedUnread*>(&e), nullptr) << c.name;
        }
        if (files::is_dir(p))
            files::remove_dir(p);
        else
            files::remove_file(p);
    }
    // A file up to the cap is read whole, also through a link; a missing one
    // is missing.
    const std::string target = paths::join(dir.path(), "target");
    files::write_atomic(target, std::string(cap, 'x'));
    ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0);
    EXPECT_EQ(read_capped_bounded(p, cap).size(), cap);
    EXPECT_THROW(files::read_capped(paths::join(dir.path(), "missing"), cap), common::FileNotFoundError);
    // The refusals keep the kinds callers catch.
    EXPECT_THROW(files::read_capped(target, cap - 1), common::ValueError);
    files::remove_file(target);
    ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    EXPECT_THROW(read_capped_bounded(target, cap), common::OSError);
}

TEST(Files, APathTooLongIsRefusedBeforeAnyFolderIsMade) {
    files::TempDir dir("toolong");
    std::string deep = dir.path();
    for (int i = 0; i < 2100; ++i) deep += "/a";
    std::string wide = paths::join({dir.path(), "b", std::string(NAME_MAX + 1, 'c')});
    for (const std::string& path : {deep, wide}) {
        try {
            files::make_dirs(path);
            ADD_FAILURE() << "made " << path.size() << " bytes of folders";
        } catch (const common::OSError& e) {
            EXPECT_NE(std::string(e.what()).find("File name too long"), std::string::npos) << e.what();
            // The path is quoted by its start only.
            EXPECT_LT(std::string(e.what()).size(), 1200u);
        }
    }
    EXPECT_TRUE(files::list_dir(dir.path()).empty());
    EXPECT_NO_THROW(files::check_path_fits(paths::join(dir.path(), std::string(NAME_MAX, 'c'))));
}

TEST(Files, ListingSortedOrAsListed) {
    files::TempDir dir;
    for (const char* n : {"b", "a", "c"}) files::write_atomic(paths::join(dir.path(), n), "");
    EXPECT_EQ(files::list_dir(dir.path()), (std::vector<std::string>{"a", "b", "c"}));
    auto listed = files::list_dir(dir.path(), files::ListOrder::as_listed);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_THROW(files::list_dir(paths::join(dir.path(), "none")), common::FileNotFoundError);
    EXPECT_THROW(files::list_dir(paths::join(dir.path(), "a")), common::NotADirectoryError);
}

// Where a path really leads: links followed, a path not made yet judged by
// its nearest existing folder.
TEST(Files, RealFolderContainsWhatReallyLiesInIt) {
    files::TempDir tmp;
    const std::string d = paths::join(tmp.path(), "docs");
    const std::string out = paths::join(tmp.path(), "out");
    files::make_dirs(paths::join(d, "sub"));
    files::make_dirs(out);
    files::write_atomic(paths::join(d, "page.md"), "");
    files::write_atomic(paths::join(out, "notes.md"), "");
    ASSERT_EQ(::symlink(paths::join(out, "notes.md").c_str(), paths::join(d, "notes.md").c_str()), 0);
    ASSERT_EQ(::symlink(out.c_str(), paths::join(d, "linked").c_str()), 0);
    ASSERT_EQ(::symlink("page.md", paths::join(d, "alias.md").c_str()), 0);
    ASSERT_EQ(::symlink(paths::join(tmp.path(), "gone").c_str(), paths::join(d, "dangling.md").c_str()), 0);
    const files::RealFolder folder(d);
    const struct {
        const char* rel;
        bool inside;
    } cases[] = {
        {"", true},
        {"page.md", true},
        {"alias.md", true},            // a link that stays inside
        {"sub/new/deep.md", true},     // not made yet, below a real folder
        {"notes.md", false},           // a link to a file elsewhere
        {"linked", false},             // a folder linked elsewhere
        {"linked/new/page.md", false}, // not made yet, below that folder
        {"dangling.md", false},        // may lead anywhere
        {"../out/notes.md", false},
    };
    for (const auto& c : cases) EXPECT_EQ(folder.contains(paths::join(d, c.rel)), c.inside) << c.rel;
    EXPECT_EQ(files::real_path(paths::join(d, "notes.md")), files::real_path(paths::join(out, "notes.md")));
    EXPECT_EQ(files::real_path(paths::join(d, "dangling.md")), std::nullopt);
    EXPECT_FALSE(files::RealFolder(paths::join(tmp.path(), "none")).contains(paths::join(d, "page.md")));
}

namespace {
// A process id that no running process has: a child that has ended.
pid_t ended_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}
}  // namespace

// A write killed before its rename leaves its temporary file; the next write
// into that folder, or a sweep, removes it, and nothing else.
TEST(Files, StaleTemporaryFilesAreRecognisedAndRemoved) {
    files::TempDir dir;
    const std::string dead = std::to_string(ended_pid());
    const std::string live = std::to_string(::getpid());
    const struct {
        std::string name;
        bool stale;
    } cases[] = {
        {".page.md." + dead + ".a1B2c3.lwtmp", true},
        {".my page.md." + dead + ".zzzzzz.lwtmp", true},
        {".page.md." + live + ".a1B2c3.lwtmp", false},  // a write in progress
        {".page.md.a1B2c3", false},                      // not one of ours
        {"page.md." + dead + ".a1B2c3.lwtmp", false},
        {".page.md." + dead + ".a1B2c.lwtmp", false},
        {".page.md.x" + dead + ".a1B2c3.lwtmp", false},
        {".page.md.swp", false},
        {"notes.md", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(files::is_stale_temp_name(c.name), c.stale) << c.name;
        files::write_atomic(paths::join(dir.path(), c.name), "x");
    }
    files::make_dirs(paths::join(dir.path(), "sub"));
    files::write_atomic(paths::join(dir.path(), "sub/.a.md." + dead + ".qwerty.lwtmp"), "x");

    const auto removed = files::remove_stale_temp_files(dir.path(), true);
    EXPECT_EQ(removed.size(), 3u);
    for (const auto& c : cases) EXPECT_EQ(files::exists(paths::join(dir.path(), c.name)), !c.stale) << c.name;
    EXPECT_FALSE(files::exists(paths::join(dir.path(), "sub/.a.md." + dead + ".qwerty.lwtmp")));

    // The first atomic write into a folder sweeps it too.
    files::TempDir other;
    const std::string stale = paths::join(other.path(), ".page.md." + dead + ".a1B2c3.lwtmp");
    ASSERT_EQ(::close(::open(stale.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    files::write_atomic(paths::join(other.path(), "page.md"), "new");
    EXPECT_EQ(files::list_dir(other.path()), std::vector<std::string>{"page.md"});
}
