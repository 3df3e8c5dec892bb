/*
 * Reads the scale factor from the environment once and applies it to every wait limit, in
 * milliseconds or whole seconds.
 */
#include "tests/support/time_limit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

namespace test_support {

double time_scale() {
    // When the lambda throws, the static stays uninitialised, so every later call reads the
    // variable again and throws again.
    static const double scale = [] {
        const char* text = std::getenv("LOREWICK_TEST_TIME_SCALE");
        if (!text || !*text) return 1.0;
        char* end = nullptr;
        // The check on `end` rejects text with anything after the number, such as "2x".
        const double value = std::strtod(text, &end);
        if (*end != '\0' || !std::isfinite(value) || value <= 0)
            throw std::invalid_argument(std::string("LOREWICK_TEST_TIME_SCALE must be a positive number, not \"") +
                                        text + "\"");
        return value;
    }();
    return scale;
}

std::chrono::milliseconds time_limit(std::chrono::milliseconds base) {
    return std::chrono::milliseconds(std::llround(static_cast<double>(base.count()) * time_scale()));
}

// Scale 0.3 on a base of 1 rounds to 0, so max() raises it to the one-second floor.
long time_limit_seconds(long base) { return std::max(1L, std::lround(static_cast<double>(base) * time_scale())); }

std::string seconds_text(std::chrono::milliseconds limit) {
    std::ostringstream out;
    // 2500 ms prints as "2.5 s".
    out << static_cast<double>(limit.count()) / 1000 << " s";
    return out.str();
}

}  // namespace test_support
