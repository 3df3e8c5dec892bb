// `opencode run --format json` events through the opencode provider's send.
#include "fuzz/provider_harness.hpp"
#include "kro/providers/opencode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    provider_harness::set_up("opencode");
    provider_harness::play(fuzz_support::bytes(data, size), std::make_unique<kro::providers::opencode::OpencodeSession>(
                                                                std::vector<kro::models::MCPServer>{}));
    return 0;
}
