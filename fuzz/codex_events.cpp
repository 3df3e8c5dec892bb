// `codex exec --json` events through the codex provider's send.
#include "fuzz/provider_harness.hpp"
#include "kro/providers/codex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    provider_harness::set_up("codex");
    provider_harness::play(fuzz_support::bytes(data, size),
                           std::make_unique<kro::providers::codex::CodexSession>(std::vector<kro::models::MCPServer>{}));
    return 0;
}
