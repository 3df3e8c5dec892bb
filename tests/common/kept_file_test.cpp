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

// With neither place the runner's alone, the error names both, and
// neither gets a folder or a file.
TEST(KeptFile, NoPlaceLeftIsOneErrorNamingBoth) {
    Places places;
    ::chmod(places.home.path().c_str(), 0777);
    ::chmod(places.temp.path().c_str(), 0777);
    try {
        kept_file::keep("kro", "trajectory.json", "data\n");
        ADD_FAILURE() << "kept";
    } catch (const common::OSError& e) {
        EXPECT_EQ(std::string(e.what()), "refusing '" + places.home.path() +
                                             "': other users may write to it; refusing '" + places.temp.path() +
                                             "': other users may write to it and it has no sticky bit");
    }
    EXPECT_EQ(files::list_dir(places.home.path()), std::vector<std::string>{});
    EXPECT_EQ(files::list_dir(places.temp.path()), std::vector<std::string>{});
    ::chmod(places.home.path().c_str(), 0700);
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
    try {
        kept_file::write_named_or_keep(missing, "paid for\n", "kro", "trajectory.json");
        ADD_FAILURE() << "written";
    } catch (const kept_file::NotWrittenError& e) {
        EXPECT_FALSE(e.kept_in());
        EXPECT_THAT(e.kept_line("the trajectory"),
                    MatchesRegex("the trajectory could not be kept elsewhere either \\(refusing .*\\)"));
    }
    ::chmod(places.home.path().c_str(), 0700);
}
