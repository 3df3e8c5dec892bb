#include "lorewick/src/docs_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "common/files.hpp"
#include "common/paths.hpp"

namespace {

namespace files = common::files;
using lorewick::docs_lock::DocsLock;
using lorewick::docs_lock::FolderInUse;

struct DocsLockTest : ::testing::Test {
    files::TempDir tmp{"lw-lock"};
    std::string docs = common::paths::join(tmp.path(), "docs");
    std::string lock_file = common::paths::join(docs, ".lorewick.lock");
    void SetUp() override { files::make_dirs(docs); }
};

// A process id that no running process has: a child that has ended.
std::string ended_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::to_string(pid);
}

TEST_F(DocsLockTest, ASecondRunIsRefusedUntilTheFirstLetsGo) {
    {
        const DocsLock first(docs);
        EXPECT_TRUE(first.held());
        try {
            const DocsLock second(docs);
            ADD_FAILURE() << "a second lock was taken";
        } catch (const FolderInUse& e) {
            EXPECT_EQ(std::string(e.what()),
                      "another lorewick run is using " + docs + " (pid " + std::to_string(::getpid()) + ")");
        }
        EXPECT_TRUE(files::exists(lock_file));
    }
    EXPECT_FALSE(files::exists(lock_file));
    const DocsLock again(docs);
    EXPECT_TRUE(again.held());
}

// A run killed outright leaves its lock file behind, naming a process that
// is gone: the next run takes it over.
TEST_F(DocsLockTest, ALockLeftByAProcessThatIsGoneIsTakenOver) {
    files::write_atomic(lock_file, ended_pid() + "\n");
    {
        const DocsLock lock(docs);
        EXPECT_TRUE(lock.held());
        EXPECT_EQ(files::read_bytes(lock_file), std::to_string(::getpid()) + "\n");
    }
    EXPECT_FALSE(files::exists(lock_file));
}

// A link planted at the lock's name is refused, never followed: the file
// it leads to stays as it was.
TEST_F(DocsLockTest, ALinkAtTheLocksNameIsRefused) {
    const std::string outside = common::paths::join(tmp.path(), "outside");
    files::write_atomic(outside, "keep me");
    ASSERT_EQ(::symlink(outside.c_str(), lock_file.c_str()), 0);
    EXPECT_THROW(DocsLock{docs}, common::OSError);
    EXPECT_EQ(files::read_bytes(outside), "keep me");
    EXPECT_TRUE(files::is_symlink(lock_file));
}

TEST_F(DocsLockTest, AFolderThatIsNotThereTakesNoLock) {
    const std::string missing = common::paths::join(tmp.path(), "missing");
    const DocsLock lock(missing);
    EXPECT_FALSE(lock.held());
    EXPECT_FALSE(files::exists(missing));
}

}  // namespace
