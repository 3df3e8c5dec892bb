#pragma once
// AssertionError: a broken internal invariant, reported as its own kind.
#include "common/errors.hpp"

namespace common {
class AssertionError : public Error {
public:
    explicit AssertionError(const std::string& message = "") : Error(message) {}
    const char* kind() const noexcept override { return "AssertionError"; }
};
}  // namespace common
