#pragma once
// Root may write any file, so a refusal to write a read-only file can only be
// seen by an ordinary user. These helpers run an action in a forked child
// that, when the tests run as root, hands a fixture tree to the user "nobody"
// and becomes that user before acting. The parent keeps its privileges and
// checks the files afterwards.

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

namespace test_support {

// Runs `body` in the child described above, after giving the tree at `root`
// to the unprivileged user (and checking that user may enter and write it).
// Returns what `body` returned, or a description of what went wrong with the
// child itself. `body` reports through its result, not through gtest
// assertions, which a child cannot pass back.
std::string run_unprivileged(const std::string& root, const std::function<std::string()>& body);

// Succeeds when `action`, run unprivileged on the tree at `root`, throws E.
template <typename E>
::testing::AssertionResult throws_unprivileged(const std::string& root, const std::function<void()>& action) {
    std::string outcome = run_unprivileged(root, [&]() -> std::string {
        try {
            action();
        } catch (const E&) {
            return "";
        } catch (const std::exception& e) {
            return std::string("threw another error: ") + e.what();
        }
        return "threw nothing";
    });
    if (outcome.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << outcome;
}

}  // namespace test_support
