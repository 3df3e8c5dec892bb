#include "common/interrupt.hpp"

#include <gtest/gtest.h>
#include <signal.h>

namespace {

namespace interrupt = common::interrupt;

sighandler_t disposition(int signum) {
    struct sigaction now {};
    ::sigaction(signum, nullptr, &now);
    return now.sa_handler;
}

// Puts a signal's disposition back as the test found it.
struct KeepDisposition {
    int signum;
    struct sigaction saved {};
    explicit KeepDisposition(int s) : signum(s) { ::sigaction(signum, nullptr, &saved); }
    ~KeepDisposition() { ::sigaction(signum, &saved, nullptr); }
};

// A watch records a hang-up, unless the program was started with hang-ups
// ignored (nohup): then the run goes on and nothing is recorded. Either
// way the disposition in force before comes back when the watch ends.
TEST(InterruptWatch, AHangUpIgnoredAtTheStartStaysIgnored) {
    KeepDisposition keep(SIGHUP);
    for (const sighandler_t before : {SIG_DFL, SIG_IGN}) {
        SCOPED_TRACE(before == SIG_IGN ? "ignored" : "default");
        ::signal(SIGHUP, before);
        {
            interrupt::Watch watch;
            ::raise(SIGHUP);
            EXPECT_EQ(interrupt::pending(), before == SIG_IGN ? 0 : SIGHUP);
            interrupt::clear();
            // The other signals are watched all the same.
            ::raise(SIGTERM);
            EXPECT_EQ(interrupt::pending(), SIGTERM);
            interrupt::clear();
        }
        EXPECT_EQ(disposition(SIGHUP), before);
    }
}

}  // namespace
