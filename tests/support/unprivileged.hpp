#pragma once
// Root may write any file, so a refusal to write a read-only file can only be
// seen by an ordinary user. These helpers run an action in a forked child
// that, when the tests run as root, hands a fixture tree to the user "nobody"
// and becomes that user before acting. The parent keeps its privileges and
// checks the files afterwards.

#include <gtest/gtest.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// Runs `body` in the child described above, after giving the tree at `root`
// to the unprivileged user (and checking that user may enter and write it).
// Returns what `body` returned, or a description of what went wrong with the
// child itself. `body` reports through its result, not through gtest
// assertions, which a child cannot pass back.
std::string run_unprivileged(const std::string& root, const std::function<std::string()>& body);

// The path by which the body of run_unprivileged() can start `program`:
// the program itself when the unprivileged user may run it there (or the
// tests do not run as root), else a copy in a folder of its own that every
// user may enter. A checkout under a folder closed to others (a home
// folder, a `mktemp -d` folder) is out of that user's reach. The programs
// link no library of the build, so the copy runs as the original does.
// Throws, saying why, when not even the copy can be reached.
std::string unprivileged_program(const std::string& program);

// Runs `body` in a forked child whose own mount namespace (in a user
// namespace of its own when not root) has a new, empty /tmp that everyone
// may write to and that has no sticky bit: a place no program may keep a
// file in. The folders under /tmp that the paths `kept` lie in (the test's
// own, the programs it starts) stay at their paths there. Returns what
// `body` returned, or what went wrong with the child; none when no mount
// namespace may be had here. `body` reports as run_unprivileged's does.
std::optional<std::string> run_with_refused_tmp(const std::vector<std::string>& kept,
                                                const std::function<std::string()>& body);

// As run_with_refused_tmp, but the new /tmp is like the usual one (everyone
// may write to it, with the sticky bit) and holds at most `bytes`: a file
// system that a test can fill.
std::optional<std::string> run_with_small_tmp(const std::vector<std::string>& kept, size_t bytes,
                                              const std::function<std::string()>& body);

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
