#include "common/kept_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "tests/support/named_places.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/unprivileged.hpp"

namespace paths = common::paths;
namespace files = common::files;
namespace kept_file = common::kept_file;
using ::testing::MatchesRegex;

namespace {

struct stat lstat_of(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) ADD_FAILURE() << "lstat " << path;
    return st;
}

// A kept file: the data, the runner's, read and written by the runner
// alone, in a folder only the runner may enter.
void expect_private_file(const std::string& path, const std::string& data) {
    EXPECT_EQ(files::read_bytes(path), data) << path;
    const struct stat file = lstat_of(path);
    EXPECT_TRUE(S_ISREG(file.st_mode)) << path;
    EXPECT_EQ(file.st_mode & 07777, 0600u) << path;
    EXPECT_EQ(file.st_uid, ::geteuid()) << path;
    const struct stat folder = lstat_of(paths::dirname(path));
    EXPECT_EQ(folder.st_mode & 07777, 0700u) << path;
    EXPECT_EQ(folder.st_uid, ::geteuid()) << path;
}

// A home folder and a temporary folder of the test's own.
struct Places {
    files::TempDir home{"kept-home"};
    files::TempDir temp{"kept-temp"};
    test_support::ScopedEnv home_env{"HOME", home.path()};
    test_support::ScopedEnv temp_env{"TMPDIR", temp.path()};
    std::string unsaved() const { return paths::join({home.path(), ".kro", "unsaved"}); }
};

}  // namespace

// The data goes to a new file under ~/.kro/unsaved, made for it, named after
// the data's kind, the time and 64 random bits, and ending in the kind's
// extensions: no two keeps share a file.
TEST(KeptFile, KeepsInANewPrivateFileUnderTheHome) {
    Places places;
    const mode_t umask_before = ::umask(0);  // the folders are private whatever the umask
    const std::string first = kept_file::keep("kro", "trajectory.json", "{\"turns\": []}\n");
    ::umask(umask_before);
    const std::string second = kept_file::keep("kro", "trajectory.json", "second\n");
    const std::string third = kept_file::keep("kro", "trajectory.traj.json", "third\n");
    EXPECT_THAT(first, MatchesRegex(places.unsaved() + "/trajectory-[0-9]{8}T[0-9]{6}Z-[0-9a-f]{16}\\.json"));
    EXPECT_THAT(third,
                MatchesRegex(places.unsaved() + "/trajectory-[0-9]{8}T[0-9]{6}Z-[0-9a-f]{16}\\.traj\\.json"));
    EXPECT_NE(first, second);
    expect_private_file(first, "{\"turns\": []}\n");
    expect_private_file(second, "second\n");
    expect_private_file(third, "third\n");
    EXPECT_EQ(lstat_of(paths::join(places.home.path(), ".kro")).st_mode & 07777, 0700u);
    EXPECT_EQ(files::list_dir(places.temp.path()), std::vector<std::string>{});
}

// A home where another user could plant or move the folder is not taken:
// the data goes to a new private folder in $TMPDIR, and nothing is made
// or changed at the home.
TEST(KeptFile, AHomeNotTheRunnersAloneSendsItToANewPrivateTemporaryFolder) {
    const struct Case {
        std::string name;
        std::function<void(const std::string& home, const std::string& elsewhere)> make;
        bool root_only = false;
    } cases[] = {
        {"a home others may write to",
         [](const std::string& home, const std::string&) { ASSERT_EQ(::chmod(home.c_str(), 0777), 0); }},
        {"~/.kro a link",
         [](const std::string& home, const std::string& elsewhere) {
             ASSERT_EQ(::symlink(elsewhere.c_str(), paths::join(home, ".kro").c_str()), 0);
         }},
        {"~/.kro/unsaved a link",
         [](const std::string& home, const std::string& elsewhere) {
             files::make_dirs(paths::join(home, ".kro"));
             ASSERT_EQ(::symlink(elsewhere.c_str(), paths::join({home, ".kro", "unsaved"}).c_str()), 0);
         }},
        {"~/.kro writable by its group",
         [](const std::string& home, const std::string&) {
             files::make_dirs(paths::join(home, ".kro"));
             ::chmod(paths::join(home, ".kro").c_str(), 0770);
         }},
        {"~/.kro another user's",
         [](const std::string& home, const std::string&) {
             files::make_dirs(paths::join(home, ".kro"));
             ASSERT_EQ(::chown(paths::join(home, ".kro").c_str(), test_support::nobody_uid(),
                               test_support::nobody_uid()),
                       0);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.root_only && ::geteuid() != 0) continue;
        Places places;
        files::TempDir elsewhere("kept-elsewhere");
        c.make(places.home.path(), elsewhere.path());
        const std::string kept = kept_file::keep("kro", "trajectory.json", "data\n");
        EXPECT_THAT(kept, MatchesRegex(places.temp.path() +
                                       "/kro-unsaved-[0-9a-f]{16}/trajectory-[0-9TZ]+-[0-9a-f]{16}\\.json"));
        expect_private_file(kept, "data\n");
        EXPECT_EQ(files::list_dir(elsewhere.path()), std::vector<std::string>{});
        EXPECT_TRUE(!files::exists(places.unsaved()) || files::is_symlink(places.unsaved()));
        ::chmod(places.home.path().c_str(), 0700);
    }
}

// With no place the runner's alone (the home, $TMPDIR and /tmp), the
// error names each, and none gets a folder or a file.
TEST(KeptFile, NoPlaceLeftIsOneErrorNamingEach) {
    Places places;
    ::chmod(places.home.path().c_str(), 0777);
    ::chmod(places.temp.path().c_str(), 0777);
    const auto outcome =
        test_support::run_with_refused_tmp({places.home.path(), places.temp.path()}, [&]() -> std::string {
            const auto before = files::list_dir("/tmp");
            try {
                return "kept in " + kept_file::keep("kro", "trajectory.json", "data\n");
            } catch (const common::OSError& e) {
                const std::string expected = "refusing '" + places.home.path() +
                                             "': other users may write to it; refusing '" + places.temp.path() +
                                             "': other users may write to it and it has no sticky bit; refusing "
                                             "'/tmp': other users may write to it and it has no sticky bit";
                if (e.what() != expected) return std::string("error: ") + e.what();
            }
            return files::list_dir("/tmp") == before ? "" : "/tmp changed";
        });
    if (!outcome) GTEST_SKIP() << "no mount namespace may be had here";
    EXPECT_EQ(*outcome, "");
    EXPECT_EQ(files::list_dir(places.home.path()), std::vector<std::string>{});
    EXPECT_EQ(files::list_dir(places.temp.path()), std::vector<std::string>{});
    ::chmod(places.home.path().c_str(), 0700);
}

// A $TMPDIR that cannot take the data (one others may write to without
// the sticky bit, one missing, another user's as `sudo -E` leaves it to
// root) leaves /tmp, under the same rules: a new private folder there.
// /tmp is tried once, whatever $TMPDIR names.
TEST(KeptFile, ATemporaryFolderThatFailsLeavesTmp) {
    const struct Case {
        std::string name;
        std::function<std::string(const std::string& temp)> tmpdir;  // made of the test's temporary folder
        // The failure of that $TMPDIR, named; empty when it is /tmp.
        std::function<std::string(const std::string& tmpdir)> failure;
        bool root_only = false;
    } cases[] = {
        {"others may write to it",
         [](const std::string& temp) {
             ::chmod(temp.c_str(), 0777);
             return temp;
         },
         [](const std::string& tmpdir) {
             return "refusing '" + tmpdir + "': other users may write to it and it has no sticky bit";
         }},
        {"missing", [](const std::string& temp) { return paths::join(temp, "gone"); },
         [](const std::string& tmpdir) { return "[Errno 2] No such file or directory: '" + tmpdir + "'"; }},
        {"another user's",
         [](const std::string& temp) {
             const std::string theirs = paths::join(temp, "theirs");
             files::make_dirs(theirs);
             if (::chown(theirs.c_str(), test_support::nobody_uid(), test_support::nobody_uid()) != 0)
                 ADD_FAILURE() << "chown " << theirs;
             return theirs;
         },
         [](const std::string& tmpdir) { return "refusing '" + tmpdir + "': another user's folder"; }, true},
        {"/tmp itself", [](const std::string&) { return std::string("/tmp/"); },
         [](const std::string&) { return std::string(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.root_only && ::geteuid() != 0) continue;
        Places places;
        ::chmod(places.home.path().c_str(), 0777);
        const std::string tmpdir = c.tmpdir(places.temp.path());
        const test_support::ScopedEnv tmpdir_env("TMPDIR", tmpdir);
        const std::string kept = kept_file::keep("kro", "trajectory.traj.json", "data\n");
        EXPECT_THAT(kept, MatchesRegex("/tmp/kro-unsaved-[0-9a-f]{16}/trajectory-[0-9TZ]+-[0-9a-f]{16}\\.traj\\.json"));
        expect_private_file(kept, "data\n");
        files::remove_tree(paths::dirname(kept));
        EXPECT_EQ(files::list_dir(places.home.path()), std::vector<std::string>{});

        // With /tmp refused too, the error names each place once.
        const auto outcome =
            test_support::run_with_refused_tmp({places.home.path(), places.temp.path()}, [&]() -> std::string {
                try {
                    return "kept in " + kept_file::keep("kro", "trajectory.json", "data\n");
                } catch (const common::OSError& e) {
                    return e.what();
                }
            });
        if (!outcome) continue;
        const std::string tmpdir_failed = c.failure(tmpdir);
        EXPECT_EQ(*outcome, "refusing '" + places.home.path() + "': other users may write to it; " +
                                (tmpdir_failed.empty() ? "" : tmpdir_failed + "; ") +
                                "refusing '/tmp': other users may write to it and it has no sticky bit");
        ::chmod(places.home.path().c_str(), 0700);
    }
}

// A named write that fails keeps its data and says so; one that works
// keeps nothing.
TEST(KeptFile, AFailedNamedWriteKeepsItsData) {
    Places places;
    const std::string missing = paths::join({places.temp.path(), "gone", "t.json"});
    try {
        kept_file::write_named_or_keep(missing, "paid for\n", "kro", "trajectory.json");
        ADD_FAILURE() << "written";
    } catch (const kept_file::NotWrittenError& e) {
        EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + missing + "'");
        ASSERT_TRUE(e.kept_in());
        expect_private_file(*e.kept_in(), "paid for\n");
        EXPECT_EQ(e.kept_line("the trajectory"), "the trajectory is kept in " + *e.kept_in() + " instead");
    }
    const std::string named = paths::join(places.temp.path(), "t.json");
    kept_file::write_named_or_keep(named, "written\n", "kro", "trajectory.json");
    EXPECT_EQ(files::read_bytes(named), "written\n");
    EXPECT_EQ(files::list_dir(places.unsaved()).size(), 1u);

    ::chmod(places.home.path().c_str(), 0777);
    ::chmod(places.temp.path().c_str(), 0777);
    const auto outcome =
        test_support::run_with_refused_tmp({places.home.path(), places.temp.path()}, [&]() -> std::string {
            try {
                kept_file::write_named_or_keep(missing, "paid for\n", "kro", "trajectory.json");
                return "written";
            } catch (const kept_file::NotWrittenError& e) {
                return e.kept_in() ? "kept in " + *e.kept_in() : e.kept_line("the trajectory");
            }
        });
    if (outcome) {
        EXPECT_THAT(*outcome, MatchesRegex("the trajectory could not be kept elsewhere either \\(refusing .*\\)"));
    }
    ::chmod(places.home.path().c_str(), 0700);
}

// The line names the file by the path it was written under, with no link
// on the way: the owner of a link on the way given ($TMPDIR, or the home)
// could lead that path elsewhere once the line is shown.
TEST(KeptFile, TheKeptFileIsNamedWithNoLinkOnTheWay) {
    const struct Case {
        std::string name;
        std::string variable;  // the one that names the link
        bool home_refused;     // so that $TMPDIR is taken
    } cases[] = {
        {"$TMPDIR a link of another user's", "TMPDIR", true},
        {"the home through a link of another user's", "HOME", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        files::TempDir links("kept-links");
        files::TempDir elsewhere("kept-elsewhere");
        Places places;
        if (c.home_refused) ::chmod(places.home.path().c_str(), 0777);
        const std::string shared = test_support::shared_sticky_folder(links.path(), "shared");
        const std::string target = c.variable == "HOME" ? places.home.path() : places.temp.path();
        const std::string link = paths::join(shared, "theirs");
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        if (::geteuid() == 0) {
            ASSERT_EQ(::lchown(link.c_str(), test_support::nobody_uid(), test_support::nobody_uid()), 0);
        }
        const test_support::ScopedEnv link_env(c.variable, link);
        const std::string missing = paths::join({places.temp.path(), "gone", "t.json"});
        try {
            kept_file::write_named_or_keep(missing, "paid for\n", "kro", "trajectory.json");
            ADD_FAILURE() << "written";
        } catch (const kept_file::NotWrittenError& e) {
            ASSERT_TRUE(e.kept_in());
            const std::string kept = *e.kept_in();
            EXPECT_EQ(e.kept_line("the trajectory"), "the trajectory is kept in " + kept + " instead");
            EXPECT_TRUE(kept.starts_with(target + "/")) << kept;
            EXPECT_EQ(files::real_path(kept), kept);
            expect_private_file(kept, "paid for\n");
            // The link led elsewhere now: the named path still leads to the file.
            files::remove_file(link);
            ASSERT_EQ(::symlink(elsewhere.path().c_str(), link.c_str()), 0);
            EXPECT_EQ(files::read_bytes(kept), "paid for\n");
        }
        ::chmod(places.home.path().c_str(), 0700);
    }
}
