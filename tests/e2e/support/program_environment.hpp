#pragma once
// The test process takes a seeded home's environment, with the pinned
// program first on the search path and kro's live display off, while the
// object lives.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/paths.hpp"
#include "kro/display.hpp"
#include "tests/e2e/support/agent_home.hpp"
#include "tests/support/scoped_env.hpp"

namespace e2e_support {

class ProgramEnvironment {
public:
    ProgramEnvironment(const AgentHome& home, const std::string& exe) {
        for (const auto& [name, value] : home.env_overrides())
            scoped_.push_back(std::make_unique<test_support::ScopedEnv>(name, value));
        const char* path = std::getenv("PATH");
        scoped_.push_back(std::make_unique<test_support::ScopedEnv>(
            "PATH", common::paths::dirname(exe) + ":" + (path ? path : "")));
        kro::display::set_global_display(nullptr);
    }
    ~ProgramEnvironment() { kro::display::detail::reset_global_display(); }
    ProgramEnvironment(const ProgramEnvironment&) = delete;
    ProgramEnvironment& operator=(const ProgramEnvironment&) = delete;

    // Leaves `name` unset in the test process while the object lives.
    void unset(const std::string& name) {
        scoped_.push_back(std::make_unique<test_support::ScopedEnv>(name, std::nullopt));
    }

private:
    std::vector<std::unique_ptr<test_support::ScopedEnv>> scoped_;
};

}  // namespace e2e_support
