// `opencode run --format json` events through the opencode provider's reader.
#include "fuzz/provider_harness.hpp"
#include "kro/providers/opencode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kro::providers::opencode::OpencodeReader reader(std::nullopt, std::nullopt);
    provider_harness::read(fuzz_support::bytes(data, size), reader,
                           kro::providers::opencode::detect_opencode_usage_limit);
    return 0;
}
