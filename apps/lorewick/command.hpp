#pragma once
// Sub-commands of the lorewick program register themselves here; each lives
// in its own source file next to main.cpp.

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace lorewick::app {

struct Command {
    std::string name;
    std::string help;
    // Adds the sub-command's options; returns the action run when it is chosen.
    // The action returns the process exit code.
    std::function<std::function<int()>(CLI::App&)> setup;
};

std::vector<Command>& commands();

struct Register {
    explicit Register(Command c) { commands().push_back(std::move(c)); }
};

// True when stderr is a terminal (progress lines are shown only then).
bool stderr_is_tty();

}  // namespace lorewick::app
