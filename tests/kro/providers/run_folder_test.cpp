#include "kro/providers/run_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace files = common::files;
namespace paths = common::paths;
namespace rf = kro::providers::run_folder;

const std::string LOCK(rf::LOCK_FILENAME);

// A folder under `root` as a run left it: its lock file holding `lock`
// (none: no lock file) and the configuration with the server's token.
std::string left_folder(const std::string& root, const std::string& name, const std::optional<std::string>& lock) {
    const std::string folder = paths::join(root, name);
    files::make_dirs(folder);
    files::write_atomic(paths::join(folder, "mcp.json"), "{\"headers\": {\"Authorization\": \"Bearer t\"}}");
    if (lock) files::write_atomic(paths::join(folder, LOCK), *lock);
    return folder;
}

void age_by_hours(const std::string& path, int hours) {
    struct timeval times[2];
    ::gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= hours * 3600;
    times[1] = times[0];
    ASSERT_EQ(::lutimes(path.c_str(), times), 0);
}

// A run's folder is private, names its run in the lock file while the run
// holds it, is kept by a sweep meanwhile and goes with the run.
TEST(RunFolder, AFolderLivesAsLongAsItsRun) {
    files::TempDir root("run-folder");
    test_support::ScopedEnv tmp("TMPDIR", root.path());
    std::string path;
    {
        const rf::RunFolder folder("kro-claude-");
        path = folder.path();
        EXPECT_EQ(paths::dirname(path), root.path());
        EXPECT_TRUE(paths::basename(path).starts_with("kro-claude-"));
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(common::strip(files::read_bytes(paths::join(path, LOCK))), std::to_string(::getpid()));
        files::write_atomic(paths::join(path, "mcp.json"), "{}");
        EXPECT_EQ(rf::sweep_stale(root.path()), std::vector<std::string>{});
        EXPECT_TRUE(files::is_dir(path));
    }
    EXPECT_FALSE(files::exists(path));
}

// A sweep removes the folders whose run is gone and nothing else: not a
// folder whose run still makes it, not a folder of another kind, never
// through a link.
TEST(RunFolder, ASweepRemovesOnlyTheFoldersOfGoneRuns) {
    files::TempDir root("run-folder");
    files::TempDir elsewhere("run-folder-elsewhere");
    const std::string target = left_folder(elsewhere.path(), "kro-claude-target", "4242\n");
    struct Case {
        std::string name;
        std::optional<std::string> lock;
        int hours_old;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"kro-claude-gone01", "4242\n", 0, true},          // its run named itself, then died
        {"kro-claude-old001", "", 2, true},                // killed while making its folder, long ago
        {"kro-claude-making", "", 0, false},               // a run making its folder right now
        {"kro-e2e-home", std::nullopt, 5, false},          // not a run folder: no lock file
        {"lorewick-gone", "4242\n", 0, false},             // not a run folder's name
    };
    for (const auto& c : cases) {
        const std::string folder = left_folder(root.path(), c.name, c.lock);
        if (c.lock && c.hours_old) age_by_hours(paths::join(folder, LOCK), c.hours_old);
    }
    // A link named like a run folder, and a run folder whose lock is a link.
    ASSERT_EQ(::symlink(target.c_str(), paths::join(root.path(), "kro-claude-link").c_str()), 0);
    const std::string linked_lock = left_folder(root.path(), "kro-claude-lnlock", std::nullopt);
    ASSERT_EQ(::symlink(paths::join(target, LOCK).c_str(), paths::join(linked_lock, LOCK).c_str()), 0);

    std::set<std::string> removed;
    for (const auto& path : rf::sweep_stale(root.path())) removed.insert(path);
    for (const auto& c : cases) {
        EXPECT_EQ(removed.count(paths::join(root.path(), c.name)), c.removed ? 1u : 0u) << c.name;
        EXPECT_EQ(files::exists(paths::join(root.path(), c.name)), !c.removed) << c.name;
    }
    EXPECT_TRUE(files::is_symlink(paths::join(root.path(), "kro-claude-link")));
    EXPECT_TRUE(files::is_file(paths::join(linked_lock, "mcp.json")));
    EXPECT_TRUE(files::is_file(paths::join(target, "mcp.json")));
    EXPECT_EQ(removed.size(), 2u);
}

}  // namespace
