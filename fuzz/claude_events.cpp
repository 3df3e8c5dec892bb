// `claude` stream-json events through the print-mode provider's reader.
#include "fuzz/provider_harness.hpp"
#include "kro/providers/claude_code.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kro::providers::claude_code::ClaudeReader reader;
    provider_harness::read(fuzz_support::bytes(data, size), reader, kro::providers::claude_code::detect_usage_limit);
    return 0;
}
