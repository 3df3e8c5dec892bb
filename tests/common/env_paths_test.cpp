/*
 * Tests `ep::which` on a colon-separated search path, taking the first regular, executable file
 * found. A second test checks that empty entries are skipped rather than read as the working
 * directory. A third checks that `home_dir` reads `HOME` afresh on each call and still gives a
 * non-empty answer when `HOME` is unset.
 */
#include "common/env_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "tests/support/scoped_env.hpp"

namespace ep = common::env_paths;
using test_support::ScopedEnv;
namespace files = common::files;
using common::paths::join;

namespace {

// The parent folders are made first. The mode is set after the write, so the mode `which` sees is
// the one the test asks for.
void make_file(const std::string& path, unsigned mode) {
    files::make_dirs(common::paths::dirname(path));
    files::write_atomic(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), mode);
}


}  // namespace

TEST(EnvPaths, WhichTakesTheFirstExecutableOnTheSearchPath) {
    files::TempDir dir;
    const std::string a = join(dir.path(), "a"), b = join(dir.path(), "b"), c = join(dir.path(), "c");
    make_file(join(a, "tool"), 0644);        // not executable: passed over
    files::make_dirs(join(b, "tool"));        // a folder: passed over
    make_file(join(c, "tool"), 0755);
    make_file(join(b, "other"), 0755);
    // The search path is "a::b:c:c", which has an empty entry and a repeated folder. For "tool",
    // a's file is not executable, the empty entry is skipped, b's entry is a folder, so c's file
    // wins.
    const std::string search = a + "::" + b + ":" + c + ":" + c;

    struct Case {
        std::string name;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"tool", join(c, "tool")},
        {"other", join(b, "other")},
        {"missing", std::nullopt},
        {"", std::nullopt},
        {join(c, "tool"), join(c, "tool")},  // a path is checked as it is
        {join(a, "tool"), std::nullopt},
    };
    for (const auto& k : cases) EXPECT_EQ(ep::which(k.name, search), k.expected) << k.name;

    // With no search path given, `which` reads `PATH`. `ScopedEnv` puts the old value back at the
    // end of the test.
    ScopedEnv path("PATH", c + ":" + b);
    EXPECT_EQ(ep::which("tool"), join(c, "tool"));
}

TEST(EnvPaths, EmptySearchPathEntriesNeverMeanTheWorkingDirectory) {
    files::TempDir dir;
    make_file(join(dir.path(), "here-only"), 0755);
    const std::string old = common::paths::cwd();
    // Moving into the folder means an empty entry, if it were read as ".", would find here-only.
    // The old directory is restored afterwards.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    EXPECT_EQ(ep::which("here-only", std::string(":")), std::nullopt);
    EXPECT_EQ(ep::which("here-only", std::string("")), std::nullopt);
    ASSERT_EQ(::chdir(old.c_str()), 0);
}

TEST(EnvPaths, HomeIsReadAtEachCall) {
    {
        ScopedEnv home("HOME", "/somewhere/else");
        EXPECT_EQ(ep::home_dir(), "/somewhere/else");
    }
    // `std::nullopt` unsets `HOME` for this scope.
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_FALSE(ep::home_dir().empty());  // from the user database
}
