// The check that a run left nothing running tells what the run left from
// what an agent program leaves for a moment by itself: the agent program
// the run was handed, or a tool server of this build, still running is
// reported at once; a program the agent program started (codex's `git`)
// that ends within the moment is no fault, one that never ends is.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "tests/e2e/support/mcp_echo.hpp"
#include "tests/support/process.hpp"

namespace {

namespace files = common::files;
using common::paths::join;

// A folder holding a stand-in agent program (lib/agent.sh, which waits for
// a line that never comes) and a link to it as the installed programs have
// one (bin/agent); programs left behind are ended when the test ends.
class LeftRunning : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        files::make_dirs(join(dir.path(), "lib"));
        files::make_dirs(join(dir.path(), "bin"));
        files::write_atomic(agent, "#!/bin/sh\nread line\n");
        ASSERT_EQ(::chmod(agent.c_str(), 0755), 0);
        ASSERT_EQ(::symlink("../lib/agent.sh", link.c_str()), 0);
        ASSERT_EQ(::mkfifo(never.c_str(), 0600), 0);
    }
    void TearDown() override {
        for (const pid_t pid : started) end(pid);
    }

    // Starts the simple shell command `command` in the background from a
    // shell that then ends, as a run leaves a program behind: the program
    // becomes this process's child. Its input is a pipe no line ever comes
    // through.
    pid_t left_behind(const std::string& command) {
        const auto r = test_support::run_process(
            {"/bin/sh", "-c", command + " <>\"$1\" >/dev/null 2>&1 & echo $!", "sh", never});
        const pid_t pid = std::stoi(r.out);
        started.push_back(pid);
        return pid;
    }

    static void end(pid_t pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    files::TempDir dir{"left-running"};
    const std::string agent = join(dir.path(), "lib/agent.sh");
    const std::string link = join(dir.path(), "bin/agent");
    const std::string never = join(dir.path(), "never");
    std::vector<pid_t> started;
};

// A program of the run's own, never ended: reported at once as such.
TEST_F(LeftRunning, AProgramOfTheRunsOwnIsReported) {
    struct Case {
        const char* what;
        std::string command;
        std::string shown;  // its command line
    };
    const Case cases[] = {
        // Handed as the link, run by its real path as its interpreter.
        {"the agent program", "/bin/sh '" + agent + "'", "/bin/sh " + agent},
        {"a tool server of this build", "'" + e2e_support::mcp_echo_program() + "'", e2e_support::mcp_echo_program()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const pid_t pid = left_behind(c.command);
        EXPECT_THAT(test_support::left_running({link}),
                    ::testing::ElementsAre(std::to_string(pid) + " " + c.shown + " (the run's own)"));
        end(pid);
    }
}

// A program the agent program started, which ends a moment after it by
// itself, is no fault; one that is still running after the moment is.
TEST_F(LeftRunning, AnotherProgramIsGivenAMomentToEnd) {
    left_behind("sleep 0.5");
    EXPECT_THAT(test_support::left_running({link}), ::testing::IsEmpty());

    const pid_t pid = left_behind("sleep 600");
    EXPECT_THAT(test_support::left_running({link}, std::chrono::milliseconds(500)),
                ::testing::ElementsAre(std::to_string(pid) + " sleep 600"));
}

}  // namespace
