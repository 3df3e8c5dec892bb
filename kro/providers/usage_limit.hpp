#pragma once
// Reading a usage-limit notice of an agent program: whether a text reports
// that the account's usage limit was hit, and how many minutes remain until
// it resets ("resets at 3pm (UTC)", "try again at 2:41 PM", "retry after 90
// seconds", "try again in 2 hours").

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kro::providers::usage_limit {

// The wait assumed when a notice names no reset time.
inline constexpr int64_t DEFAULT_WAIT_MINUTES = 60;

// True when the text reports a usage limit.
bool reports_limit(std::string_view text);

// Whole minutes (rounded up) until the reset time the text names, measured
// from `now`; none when it names none. A clock time without a zone is read
// as local time; one followed by "UTC" as UTC; a time already past today is
// tomorrow's.
std::optional<int64_t> minutes_until_reset(std::string_view text, std::chrono::system_clock::time_point now);

// Minutes to wait when the text reports a usage limit (the named reset, or
// DEFAULT_WAIT_MINUTES), else none.
std::optional<int64_t> detect(std::string_view text,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace kro::providers::usage_limit
