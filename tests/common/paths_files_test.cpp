#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <thread>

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
        EXPECT_NE(std::string(e.what()).find("a link of /proc, which names an open file"), std::string::npos)
            << e.what();
    }
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

// A link the kernel would follow is followed, link by link, at the last
// name or as a folder: the file it leads to is replaced and the link
// stays. A chain is judged at each link, so a link of one's own cannot
// lead through another user's planted one.
TEST(Files, ANamedFileFollowsTheLinksTheKernelWould) {
    files::TempDir dir;
    for (const auto& followed : test_support::followed_links(dir.path())) {
        SCOPED_TRACE(followed.name);
        files::check_can_write(followed.link);
        files::write_named_file(followed.link, "new\n");
        EXPECT_TRUE(files::is_symlink(followed.link));
        EXPECT_EQ(files::read_bytes(followed.target), "new\n");
        if (!followed.to_own_folder) continue;
        // The same link standing for a folder of the path, and a folder
        // made below it when asked.
        struct stat link{};
        ASSERT_EQ(::lstat(followed.link.c_str(), &link), 0);
        const std::string target = followed.target + ".d";
        const std::string as_folder = paths::join(paths::dirname(followed.link), "folder");
        files::make_dirs(target);
        ASSERT_EQ(::symlink(target.c_str(), as_folder.c_str()), 0);
        ASSERT_EQ(::lchown(as_folder.c_str(), link.st_uid, link.st_gid), 0);
        files::check_can_write(paths::join({as_folder, "new", "t.json"}), files::MissingFolders::made);
        files::write_named_file(paths::join({as_folder, "new", "t.json"}), "new\n");
        EXPECT_EQ(files::read_bytes(paths::join({target, "new", "t.json"})), "new\n");
    }
    // Relative links, two in a row, and a target not there yet.
    const std::string first = paths::join(dir.path(), "first");
    ASSERT_EQ(::symlink("second", first.c_str()), 0);
    ASSERT_EQ(::symlink("mine/../made.json", paths::join(dir.path(), "second").c_str()), 0);
    files::write_named_file(first, "made\n");
    EXPECT_EQ(files::read_bytes(paths::join(dir.path(), "made.json")), "made\n");
    // This user's own places, folders missing on the way made when asked.
    for (const auto& own : test_support::own_places(paths::join(dir.path(), "own"))) {
        SCOPED_TRACE(own.name);
        const auto missing = own.makes_folders ? files::MissingFolders::made : files::MissingFolders::refused;
        files::check_can_write(own.path, missing);
        files::write_named_file(own.path, "own\n");
        EXPECT_EQ(files::read_bytes(own.written), "own\n");
    }

    if (::geteuid() != 0) GTEST_SKIP() << "a link of another user needs root";
    files::TempDir other;
    const auto places = test_support::refused_places(other.path());
    const std::string chain = paths::join(dir.path(), "chain");
    ASSERT_EQ(::symlink(places.refused.front().path.c_str(), chain.c_str()), 0);
    EXPECT_THROW(files::write_named_file(chain, "x"), common::PermissionError);
    EXPECT_EQ(places.refused.front().changed(), "");
}

namespace {

// Every path below `top` (links not entered), with each regular file's
// bytes: what a refused write must leave as it was.
std::vector<std::string> tree_of(const std::string& top) {
    std::vector<std::string> out;
    files::walk(top, [&](const std::string& folder, std::vector<std::string>& dirs, std::vector<std::string>& names) {
        for (const auto& d : dirs) out.push_back(paths::join(folder, d) + "/");
        for (const auto& n : names) {
            const std::string path = paths::join(folder, n);
            const bool text = !files::is_symlink(path) && files::is_file(path);
            out.push_back(path + (text ? ": " + files::read_bytes(path) : ""));
        }
    });
    return out;
}

// What `action` refused, in one line; empty when it took the place.
std::string refusal_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const common::OSError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// Each name of a place's path is judged as its last name is, wherever the
// link stands and however the path reaches it: another user's link in a
// shared sticky folder leads the write nowhere, a link of /proc names no
// place, and nothing is made: neither the file nor a folder for it.
TEST(Files, ANamedPlaceIsJudgedAtEveryNameOfItsPath) {
    files::TempDir dir;
    const std::string top = dir.path();
    const std::string pid = std::to_string(::getpid());
    const std::string to_stdout = paths::join(top, "to-stdout");
    ASSERT_EQ(::symlink("/dev/stdout", to_stdout.c_str()), 0);
    struct Case {
        std::string path;
        std::string refusal;
    };
    std::vector<Case> cases = {
        {"/proc/self/root" + top + "/x.json", "refusing to follow the link '/proc/self' (on the way to"},
        {"/proc/" + pid + "/root" + top + "/x.json", "refusing to follow the link '/proc/" + pid + "/root' (on"},
        {"/dev/fd/1", "refusing to follow the link '/proc/self' (on the way to '/dev/fd/1')"},
        {"/dev/stderr", "refusing to follow the link '/proc/self' (on the way to '/dev/stderr')"},
        {to_stdout, "refusing to follow the link '/proc/self' (on the way to '" + to_stdout + "')"},
    };
    if (::geteuid() == 0) {
        // vault/ (root's only), shared/ (1777): evil -> vault (another
        // user's), hop -> evil and own/ (root's); via -> shared/evil and
        // to-keep -> shared/evil/keep.json (root's, outside).
        const std::string vault = paths::join(top, "vault");
        files::make_dirs(vault);
        ASSERT_EQ(::chmod(vault.c_str(), 0700), 0);
        files::write_atomic(paths::join(vault, "keep.json"), test_support::kKeptText, 0600);
        const std::string shared = test_support::shared_sticky_folder(top, "shared");
        const std::string evil = paths::join(shared, "evil");
        ASSERT_EQ(::symlink(vault.c_str(), evil.c_str()), 0);
        ASSERT_EQ(::lchown(evil.c_str(), test_support::nobody_uid(), test_support::nobody_uid()), 0);
        ASSERT_EQ(::symlink("evil", paths::join(shared, "hop").c_str()), 0);
        files::make_dirs(paths::join(shared, "own"));
        ASSERT_EQ(::symlink(evil.c_str(), paths::join(top, "via").c_str()), 0);
        ASSERT_EQ(::symlink((evil + "/keep.json").c_str(), paths::join(top, "to-keep").c_str()), 0);
        const std::string at_evil = "refusing to follow the link '" + evil + "' (on the way to";
        for (const std::string& path : std::initializer_list<std::string>{
                 evil + "/keep.json", evil + "/new.json", evil + "/a/b/x.json", shared + "/./evil//keep.json",
                 shared + "/hop/keep.json", top + "/via/keep.json", top + "/via/a/x.json", top + "/to-keep"})
            cases.push_back({path, at_evil});
        cases.push_back({shared + "/own/../evil/keep.json",
                         "refusing to follow the link '" + shared + "/own/../evil' (on the way to"});

        // Past another user's folder or link only that user's own folders:
        // theirs/ (another user's) holds up.json -> ../vault/keep.json;
        // beside.json -> keep-beside.json, and inward.json -> vault/keep.json
        // (both theirs, relative, in root's folder).
        const std::string past = "past another user's folder or link, the way may lead only into that user's own "
                                 "folders";
        const std::string theirs = paths::join(top, "theirs");
        files::make_dirs(theirs);
        ASSERT_EQ(::chown(theirs.c_str(), test_support::nobody_uid(), test_support::nobody_uid()), 0);
        const auto plant = [&](const std::string& target, const std::string& link) {
            ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
            ASSERT_EQ(::lchown(link.c_str(), test_support::nobody_uid(), test_support::nobody_uid()), 0);
        };
        plant("../vault/keep.json", paths::join(theirs, "up.json"));
        files::write_atomic(paths::join(top, "keep-beside.json"), test_support::kKeptText, 0600);
        plant("keep-beside.json", paths::join(top, "beside.json"));
        plant("vault/keep.json", paths::join(top, "inward.json"));
        for (const std::string& path : {theirs + "/up.json", theirs + "/../vault/keep.json"})
            cases.push_back({path, "refusing to enter '" + theirs + "/..' (on the way to '" + path + "'): " + past});
        cases.push_back({top + "/beside.json", "refusing to write '" + top + "/keep-beside.json' (where '" + top +
                                                   "/beside.json' leads): " + past});
        cases.push_back({top + "/inward.json",
                         "refusing to enter '" + top + "/vault' (on the way to '" + top + "/inward.json'): " + past});
    }
    const auto before = tree_of(top);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        for (const auto missing : {files::MissingFolders::refused, files::MissingFolders::made}) {
            const std::string refused = refusal_of([&] { files::check_can_write(c.path, missing); });
            EXPECT_EQ(refused.rfind(c.refusal, 0), 0u) << refused;
            EXPECT_EQ(refused.find('\n'), std::string::npos) << refused;
        }
        EXPECT_EQ(refusal_of([&] { files::write_named_file(c.path, "{}\n"); }).rfind(c.refusal, 0), 0u);
        EXPECT_EQ(tree_of(top), before);
    }
    if (::geteuid() != 0) return;
    // No folder is made in another user's folder: it would be root's, and
    // the next write past theirs would refuse it.
    const std::string made = top + "/theirs/new/x.json";
    EXPECT_EQ(refusal_of([&] { files::check_can_write(made, files::MissingFolders::made); }),
              "refusing to make the folder '" + top + "/theirs/new' (on the way to '" + made +
                  "'): past another user's folder or link, the way may lead only into that user's own folders");
    EXPECT_EQ(tree_of(top), before);
    // A new file there is theirs to have: root was told to write it there.
    files::write_named_file(top + "/theirs/x.json", "{}\n");
    EXPECT_EQ(files::read_bytes(top + "/theirs/x.json"), "{}\n");
}

// The write is made in the folder it judged, held open from the walk to
// the rename: another user who swaps their own folder for a link to one of
// root's, once the check before the run has passed or during the write,
// does not lead the write there.
TEST(Files, ANamedFileIsWrittenInTheFolderItsPlaceWasJudgedIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root";
    files::TempDir dir;
    const std::string vault = paths::join(dir.path(), "vault");
    files::make_dirs(vault);
    ASSERT_EQ(::chmod(vault.c_str(), 0700), 0);
    files::write_atomic(paths::join(vault, "keep.json"), test_support::kKeptText, 0600);
    const std::string shared = test_support::shared_sticky_folder(dir.path(), "shared");
    const std::string theirs = paths::join(shared, "theirs");
    const std::string away = paths::join(shared, "theirs.away");
    const uid_t nobody = test_support::nobody_uid();
    files::make_dirs(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), nobody, nobody), 0);
    const std::string place = paths::join(theirs, "keep.json");
    // The link is made aside and moved in whole: it is never root's.
    const std::string link = paths::join(dir.path(), "link");
    ASSERT_EQ(::symlink(vault.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), nobody, nobody), 0);
    const auto swap_in_link = [&] {
        return ::rename(theirs.c_str(), away.c_str()) == 0 && ::rename(link.c_str(), theirs.c_str()) == 0;
    };
    const auto swap_back = [&] {
        return ::rename(theirs.c_str(), link.c_str()) == 0 && ::rename(away.c_str(), theirs.c_str()) == 0;
    };
    const auto vault_as_it_was = [&] {
        return files::list_dir(vault) == std::vector<std::string>{"keep.json"} &&
               files::read_bytes(paths::join(vault, "keep.json")) == test_support::kKeptText;
    };

    // Swapped after the check: the write walks again and refuses.
    files::check_can_write(place);
    ASSERT_TRUE(swap_in_link());
    EXPECT_THROW(files::write_named_file(place, "root's\n"), common::PermissionError);
    EXPECT_TRUE(vault_as_it_was());
    ASSERT_TRUE(swap_back());

    // Swapped back and forth while 20 writes run: each is refused, finds
    // nothing, or lands in the other user's own folder.
    // A jthread: stopped and joined however the writes end.
    std::jthread swapper([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (swap_in_link()) swap_back();
        }
    });
    int written = 0;
    for (int i = 0; i < 20; ++i) {
        try {
            files::write_named_file(place, "root's\n");
            ++written;
        } catch (const common::OSError&) {
        }
    }
    swapper.request_stop();
    swapper.join();
    EXPECT_TRUE(vault_as_it_was());
    if (written > 0) {
        EXPECT_EQ(files::read_bytes(place), "root's\n");
    }
}

// In a shared sticky folder another user's file at the place is refused,
// as the kernel's protected_regular would refuse it, and the write never
// leaves root's text in a file that user owns: not when the file was there
// first, nor when it is made while 20 writes run.
TEST(Files, AnotherUsersFileInAStickyFolderNeverHoldsTheWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
    files::TempDir dir;
    const std::string shared = test_support::shared_sticky_folder(dir.path(), "shared");
    const std::string place = paths::join(shared, "t.json");
    const uid_t nobody = test_support::nobody_uid();
    // Makes the other user's file at the place, 0666 as a careless or a
    // scheming user leaves it; false when something is there already.
    const auto plant = [&] {
        const int fd = ::open(place.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) return false;
        const bool made =
            ::fchown(fd, nobody, nobody) == 0 && ::fchmod(fd, 0666) == 0 && ::write(fd, "theirs\n", 7) == 7;
        ::close(fd);
        return made;
    };
    // What the file at the place holds and who owns it, read through one
    // descriptor.
    const auto found = [&]() -> std::optional<std::pair<uid_t, std::string>> {
        const int fd = ::open(place.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        struct stat st{};
        char buf[64];
        const ssize_t n = ::fstat(fd, &st) == 0 ? ::read(fd, buf, sizeof buf) : -1;
        ::close(fd);
        return std::make_pair(st.st_uid, std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))));
    };

    ASSERT_TRUE(plant());
    EXPECT_THROW(files::check_can_write(place), common::PermissionError);
    EXPECT_THROW(files::write_named_file(place, "root's\n"), common::PermissionError);
    EXPECT_EQ(found(), std::make_pair(nobody, std::string("theirs\n")));

    // The other user removes root's file as soon as it is there (a sticky
    // folder's owner may) and makes its own.
    ASSERT_EQ(::unlink(place.c_str()), 0);
    // A jthread, so that the planter is stopped and joined however the
    // loop below ends.
    std::jthread planter([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (plant()) continue;
            if (auto now = found(); now && now->first != nobody) ::unlink(place.c_str());
        }
    });
    for (int i = 0; i < 20; ++i) {
        // The race may also end a write with another error (the file gone
        // between two steps of it): only what lands at the place matters.
        try {
            files::write_named_file(place, "root's\n");
        } catch (const common::OSError&) {
        }
        if (auto now = found(); now && now->second == "root's\n") {
            EXPECT_EQ(now->first, 0u) << "write " << i;
        }
    }
}

// Folders missing on the way are made only when asked, and only once the
// rest of the place has passed; a place named as a folder makes none.
TEST(Files, MissingFoldersAreMadeOnlyForAPlaceThatPassed) {
    files::TempDir dir;
    const std::string deep = paths::join({dir.path(), "new", "a", "t.json"});
    EXPECT_THROW(files::check_can_write(deep), common::FileNotFoundError);
    EXPECT_EQ(files::list_dir(dir.path()), std::vector<std::string>{});
    EXPECT_THROW(files::check_can_write(paths::join(dir.path(), "other/"), files::MissingFolders::made),
                 common::IsADirectoryError);
    EXPECT_THROW(files::check_can_write(paths::join(dir.path(), "new/../t.json"), files::MissingFolders::made),
                 common::FileNotFoundError);
    EXPECT_EQ(files::list_dir(dir.path()), std::vector<std::string>{});
    files::check_can_write(deep, files::MissingFolders::made);
    EXPECT_TRUE(files::is_dir(paths::join(dir.path(), "new/a")));
    EXPECT_EQ(files::list_dir(paths::join(dir.path(), "new/a")), std::vector<std::string>{});
    files::write_named_file(deep, "{}\n");
    EXPECT_EQ(files::read_bytes(deep), "{}\n");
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
