#include "kro/providers/child_process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/interrupt.hpp"

namespace {

namespace cp = kro::providers::child_process;

// A signal recorded after the run's last look (here while the child's last
// line, which ends without a line feed, is handed over at its end) stops the
// run all the same: a child that ended, maybe by that very signal, gave no
// answer.
TEST(ChildProcess, ASignalRecordedAsTheChildEndsStopsTheRun) {
    cp::LaunchSpec spec;
    spec.argv = {"/bin/sh", "-c", "printf 'first\\nlast'"};
    spec.env = cp::current_environment();
    auto child = cp::Child::start(spec);
    std::vector<std::string> lines;
    {
        common::interrupt::Watch watch;
        EXPECT_THROW(child->run([&](std::string_view line) {
            lines.emplace_back(line);
            if (line == "last") ::raise(SIGTERM);
        }),
                     common::KeyboardInterrupt);
        // The record stays: the command still ends by the signal.
        EXPECT_EQ(common::interrupt::pending(), SIGTERM);
    }
    common::interrupt::clear();
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "last"}));
}

}  // namespace
