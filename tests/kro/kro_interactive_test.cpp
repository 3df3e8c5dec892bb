// `kro interactive` as a user runs it, on a terminal, with a fake `opencode`
// on PATH: the program's exit code is kro's, as a shell would report it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "tests/support/terminal.hpp"

namespace files = common::files;
using common::paths::join;

TEST(KroInteractive, EndsWithTheProgramsExitCode) {
    struct Case {
        const char* ending;  // the fake program's last command
        int exit_code;
    };
    const Case cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"kill -TERM $$", 128 + SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ending);
        files::TempDir dir("kro-interactive");
        const std::string bin = join(dir.path(), "bin");
        files::make_dirs(bin);
        const std::string fake = join(bin, "opencode");
        files::write_atomic(fake, std::string("#!/bin/sh\necho fake opencode: \"$@\"\n") + c.ending + "\n");
        ::chmod(fake.c_str(), 0755);

        test_support::TerminalOptions options;
        options.env = std::vector<std::string>{"HOME=" + dir.path(), "PATH=" + bin + ":/usr/bin:/bin", "TERM=dumb"};
        test_support::Terminal terminal(
            {std::string(LOREWICK_BINARY_DIR) + "/apps/kro", "interactive", "--provider", "opencode", "hello"}, options);
        const auto status = terminal.wait_exit();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, c.exit_code) << terminal.screen();
        EXPECT_NE(terminal.screen().find("fake opencode:"), std::string::npos) << terminal.screen();
    }
}
