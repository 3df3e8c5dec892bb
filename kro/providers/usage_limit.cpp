#include "kro/providers/usage_limit.hpp"

#include <ctime>
#include <limits>
#include <string>

#include "common/regex.hpp"
#include "common/text.hpp"

namespace kro::providers::usage_limit {

namespace {

using common::Regex;

constexpr int64_t LONGEST_WAIT = std::numeric_limits<int64_t>::max();

int64_t ceil_minutes(int64_t seconds) { return seconds <= 0 ? 0 : seconds / 60 + (seconds % 60 != 0); }

// A run of decimal digits (of any script, as the pattern's \d reads them)
// as a count; none past 64 bits.
std::optional<int64_t> count_of_digits(std::string_view digits) {
    int64_t n = 0;
    for (char32_t c : common::decode(digits))
        if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, common::decimal_value(c), &n))
            return std::nullopt;
    return n;
}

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
        // A wait past what the count holds is the longest it can say.
        int64_t seconds = 0;
        for (const auto& p : part.finditer(m->group(1))) {
            const auto n = count_of_digits(p.group(1));
            if (!n) return LONGEST_WAIT;
            char unit = static_cast<char>(std::tolower(static_cast<unsigned char>(p.group(2)[0])));
            const int64_t scale = unit == 'h' ? 3600 : unit == 'm' ? 60 : 1;
            int64_t part_seconds = 0;
            if (__builtin_mul_overflow(*n, scale, &part_seconds) ||
                __builtin_add_overflow(seconds, part_seconds, &seconds))
                return LONGEST_WAIT;
        }
        return ceil_minutes(seconds);
    }
    // A clock time: "resets at 3pm (UTC)", "try again at 2:41 PM", on a
    // later day with its date: "try again at Dec 15th, 2026 12:06 AM".
    static const Regex clock(
        R"((?:resets?|again|after|until)\s+(?:at\s+)?)"
        R"((?:(jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*\.?\s+(\d{1,2})(?:st|nd|rd|th)?,?\s+(?:(\d{4}),?\s+)?)?)"
        R"((\d{1,2})(?::(\d{2}))?\s*([ap]\.?m\.?)?\s*(\(?\s*utc\b)?)",
        Regex::IGNORECASE);
    if (auto m = clock.search(text)) {
        int hour = std::stoi(m->str(4));
        int minute = m->matched(5) ? std::stoi(m->str(5)) : 0;
        if (!m->matched(6) && !m->matched(5)) return std::nullopt;  // a bare number is no clock time
        if (m->matched(6)) {
            if (hour < 1 || hour > 12) return std::nullopt;
            bool pm = std::tolower(static_cast<unsigned char>(m->group(6)[0])) == 'p';
            hour = hour % 12 + (pm ? 12 : 0);
        }
        if (hour > 23 || minute > 59) return std::nullopt;
        bool utc = m->matched(7);
        std::time_t t = std::chrono::system_clock::to_time_t(now);
        std::tm tm{};
        if (utc)
            ::gmtime_r(&t, &tm);
        else
            ::localtime_r(&t, &tm);
        if (m->matched(1)) {
            // A date: the wait runs to that day's time, never below zero.
            static constexpr std::string_view MONTHS = "janfebmaraprmayjunjulaugsepoctnovdec";
            std::string month = common::ascii_lower(m->str(1));
            std::tm target{};
            target.tm_year = m->matched(3) ? std::stoi(m->str(3)) - 1900 : tm.tm_year;
            target.tm_mon = static_cast<int>(MONTHS.find(month.substr(0, 3)) / 3);
            target.tm_mday = std::stoi(m->str(2));
            target.tm_hour = hour;
            target.tm_min = minute;
            target.tm_isdst = -1;
            if (target.tm_mday < 1 || target.tm_mday > 31) return std::nullopt;
            std::time_t when = utc ? ::timegm(&target) : ::mktime(&target);
            if (when == static_cast<std::time_t>(-1)) return std::nullopt;
            return ceil_minutes(static_cast<int64_t>(when) - static_cast<int64_t>(t));
        }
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
