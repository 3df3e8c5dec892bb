// `claude` stream-json events through the print-mode provider's send.
#include "fuzz/provider_harness.hpp"
#include "kro/providers/claude_code.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    provider_harness::set_up("claude");
    provider_harness::play(fuzz_support::bytes(data, size),
                           std::make_unique<kro::providers::claude_code::ClaudeCodeSession>(
                               std::vector<kro::models::MCPServer>{}));
    return 0;
}
