// Trajectory statistics: where the head-and-tail reading gives a record of a
// file that is a trajectory, the full parse gives the same one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "kro/tallyscan.hpp"

namespace detail = kro::tallyscan::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz_support::bytes(data, size);
    if (text.empty()) return 0;
    // Header members beyond the head keep their defaults on the fast road:
    // the whole file lies in the head here, so both readings see it all.
    if (text.size() > detail::HEAD_BYTES) return 0;
    const std::string path = "t/trajectory.json";
    const auto fast = detail::fast_extract(text, text, text.size(), path);
    if (!fast) return 0;
    // The fast road reads the fields it needs and no more: a file broken
    // elsewhere is no trajectory to the parser, and nothing to compare.
    const auto full = detail::full_parse(text, path);
    if (!full) return 0;
    // The fast road reads the duration only as the layout writes it, a line
    // of its own with a run of digits after the run's usage; anywhere else
    // (a line that starts with the comma, a negative value, before the usage)
    // it reads 0 by design, where the parser may read the value.
    auto same = *fast;
    if (same.record.duration_ms == 0) same.record.duration_ms = full->record.duration_ms;
    FUZZ_CHECK(same == *full);
    return 0;
}
