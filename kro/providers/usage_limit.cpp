#include "kro/providers/usage_limit.hpp"

#include <ctime>
#include <string>

#include "common/regex.hpp"
#include "common/text.hpp"

namespace kro::providers::usage_limit {

namespace {

using common::Regex;

int64_t ceil_minutes(int64_t seconds) { return seconds <= 0 ? 0 : (seconds + 59) / 60; }

}  // namespace

bool reports_limit(std::string_view text) {
    static const Regex limit(
        R"(usage limit|hit your (?:usage )?limit|out of usage|limit (?:reached|exceeded)|usage_limit|quota exceeded)",
        Regex::IGNORECASE);
    return limit.search(text).has_value();
}

std::optional<int64_t> minutes_until_reset(std::string_view text, std::chrono::system_clock::time_point now) {
    // A duration: "in 2 hours 5 minutes", "after 90 seconds", "in 3h 20m".
    static const Regex duration(
        R"((?:in|after)\s+((?:\d+\s*(?:hours?|hrs?|h|minutes?|mins?|m|seconds?|secs?|s)\b[\s,and]*)+))",
        Regex::IGNORECASE);
    static const Regex part(R"((\d+)\s*(h|m|s))", Regex::IGNORECASE);
    if (auto m = duration.search(text)) {
        int64_t seconds = 0;
        for (const auto& p : part.finditer(m->group(1))) {
            int64_t n = std::stoll(p.str(1));
            char unit = static_cast<char>(std::tolower(static_cast<unsigned char>(p.group(2)[0])));
            seconds += unit == 'h' ? n * 3600 : unit == 'm' ? n * 60 : n;
        }
        return ceil_minutes(seconds);
    }
    // A clock time: "resets at 3pm (UTC)", "try again at 2:41 PM".
    static const Regex clock(
        R"((?:resets?|again|after|until)\s+(?:at\s+)?(\d{1,2})(?::(\d{2}))?\s*([ap]\.?m\.?)?\s*(\(?\s*utc\b)?)",
        Regex::IGNORECASE);
    if (auto m = clock.search(text)) {
        int hour = std::stoi(m->str(1));
        int minute = m->matched(2) ? std::stoi(m->str(2)) : 0;
        if (!m->matched(3) && !m->matched(2)) return std::nullopt;  // a bare number is no clock time
        if (m->matched(3)) {
            if (hour < 1 || hour > 12) return std::nullopt;
            bool pm = std::tolower(static_cast<unsigned char>(m->group(3)[0])) == 'p';
            hour = hour % 12 + (pm ? 12 : 0);
        }
        if (hour > 23 || minute > 59) return std::nullopt;
        bool utc = m->matched(4);
        std::time_t t = std::chrono::system_clock::to_time_t(now);
        std::tm tm{};
        if (utc)
            ::gmtime_r(&t, &tm);
        else
            ::localtime_r(&t, &tm);
        int64_t now_s = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
        int64_t target_s = hour * 3600 + minute * 60;
        int64_t wait = target_s - now_s;
        if (wait <= 0) wait += 24 * 3600;
        return ceil_minutes(wait);
    }
    return std::nullopt;
}

std::optional<int64_t> detect(std::string_view text, std::chrono::system_clock::time_point now) {
    if (!reports_limit(text)) return std::nullopt;
    if (auto minutes = minutes_until_reset(text, now)) return minutes;
    return DEFAULT_WAIT_MINUTES;
}

}  // namespace kro::providers::usage_limit
