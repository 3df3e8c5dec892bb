// `codex exec --json` events through the codex provider's reader.
#include "fuzz/provider_harness.hpp"
#include "kro/providers/codex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kro::providers::codex::CodexReader reader;
    provider_harness::read(fuzz_support::bytes(data, size), reader, kro::providers::codex::detect_usage_limit);
    return 0;
}
