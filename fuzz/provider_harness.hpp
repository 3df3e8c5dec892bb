#pragma once
// The event stream of one agent program through its provider's reader: the
// input is what the program prints, read as a run delivers it, with no
// program started. Every ordinary failure is one of the system's own errors
// with a message; anything else (another exception, a sanitizer report) is
// a fault. Each block the reader keeps was reported once, as it came, and
// the turn the blocks make is read for a usage-limit notice.

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/errors.hpp"
#include "fuzz/fuzz_support.hpp"
#include "kro/models.hpp"
#include "kro/providers/event_reader.hpp"

namespace provider_harness {

namespace er = kro::providers::event_reader;

// Counts what a reader reports.
class Counted : public er::EventSink {
public:
    void block_added(const kro::models::ContentBlock&) override { ++blocks; }
    void tool_result(const kro::models::ToolUse&) override {}
    void step(const std::vector<kro::models::ContentBlock>& now) override { FUZZ_CHECK(now.size() == blocks); }
    std::size_t blocks = 0;
};

// Reads `events` with `reader`; `detect_limit` reads the turn's reply as
// the provider reads it for a usage limit.
template <typename DetectLimit>
void read(std::string_view events, er::EventReader& reader, DetectLimit detect_limit) {
    Counted counted;
    try {
        er::read_all(reader, events, counted);
    } catch (const common::Error&) {
        // The run stops here, with the program's message.
    }
    FUZZ_CHECK(counted.blocks == reader.blocks().size());
    const kro::models::Turn turn{"go", reader.blocks(), reader.usage(), 0};
    (void)detect_limit(turn.result());
}

}  // namespace provider_harness
