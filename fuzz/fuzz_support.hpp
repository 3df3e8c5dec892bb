#pragma once
// What every harness shares: a failed property aborts, so that the fuzzer
// reports the input; a scratch folder of the process, removed at its end.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/files.hpp"

#define FUZZ_CHECK(cond)                                                                          \
    do {                                                                                          \
        if (!(cond)) {                                                                            \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond);      \
            std::abort();                                                                         \
        }                                                                                         \
    } while (0)

namespace fuzz_support {

// The process's scratch folder (under TMPDIR).
inline const std::string& scratch() {
    static const common::files::TempDir dir("lorewick-fuzz");
    return dir.path();
}

inline std::string_view bytes(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz_support
