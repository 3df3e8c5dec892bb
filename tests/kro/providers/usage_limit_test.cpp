// Usage-limit notices of the agent programs and the waits they name.
#include "kro/providers/usage_limit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "tests/support/scoped_env.hpp"

namespace usage_limit_tests {

using namespace kro::providers::usage_limit;

namespace {

// 2026-12-14 13:20:30 UTC.
std::chrono::system_clock::time_point at_1320() {
    // std::tm counts years from 1900 and months from 0, and timegm reads the fields as UTC
    // whatever TZ holds, so this instant does not move with the host's zone.
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 11;
    tm.tm_mday = 14;
    tm.tm_hour = 13;
    tm.tm_min = 20;
    tm.tm_sec = 30;
    return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

}  // namespace

TEST(UsageLimit, NoticesAndWaits) {
    // Clock times in the notices come with no zone and are read in local time, so TZ is pinned to
    // UTC and tzset makes the C library take it up before detect runs.
    test_support::ScopedEnv tz("TZ", "UTC");
    ::tzset();
    struct Case {
        const char* text;
        // Expected wait in whole minutes, or nullopt when the text is no usage-limit notice.
        std::optional<int64_t> minutes;
    };
    // Against 13:20:30 the waits round up to whole minutes: 3pm is 99.5 min away and expects 100,
    // 2:41 PM is 80.5 and expects 81, and 90 seconds expects 2. A clock time already past today
    // (1pm) moves to tomorrow, 23 h 39.5 min, giving 1420, while a dated time already past gives
    // 0. 9223372036854775807 s rounds up to INT64_MAX / 60 + 1.
    const std::vector<Case> cases = {
        {"API Error: Request rejected (429) · You have hit your usage limit. Your limit resets at 3pm (UTC).", 100},
        {"Claude usage limit reached. Your limit will reset at 1pm.", 23 * 60 + 40},  // past today: tomorrow
        {"You’ve hit your usage limit. Upgrade to Pro or try again at 2:41 PM.", 81},
        {"You’ve hit your usage limit. Upgrade to Pro or try again later.", DEFAULT_WAIT_MINUTES},
        // On a later day the time comes with its date; 12 AM is midnight.
        {"You’ve hit your usage limit. Try again at Dec 15th, 2026 12:06 AM.", 10 * 60 + 46},
        {"You’ve hit your usage limit. Try again at Dec 16, 1:20 PM.", 48 * 60},
        {"You’ve hit your usage limit. Try again at Dec 14th, 2026 1:00 PM.", 0},
        {"Usage limit reached. Retry after 90 seconds", 2},
        {"You're out of usage. Try again in 3h 20m.", 200},
        {"5-hour limit reached ∙ resets 11pm", 9 * 60 + 40},
        // A wait past 64 bits is the longest the count holds.
        {"You've hit your usage limit. Try again in 99999999999999999999s.", INT64_MAX},
        {"You've hit your usage limit. Try again in 99999999999999999999 hours.", INT64_MAX},
        {"You've hit your usage limit. Try again in 9223372036854775807h.", INT64_MAX},
        {"You've hit your usage limit. Try again in 9223372036854775807s.", INT64_MAX / 60 + 1},
        // Digits of any script count.
        {"You've hit your usage limit. Try again in \u0662h.", 120},
        {"Here is the answer: 42.", std::nullopt},
        {"Invalid API key · Fix external API key", std::nullopt},
        {"", std::nullopt},
    };
    // Every case is checked against the same fixed now, and streaming the text names the case that
    // failed.
    for (const auto& c : cases) EXPECT_EQ(detect(c.text, at_1320()), c.minutes) << c.text;
    ::unsetenv("TZ");
    ::tzset();
}

}  // namespace usage_limit_tests
