#pragma once
// Sub-commands of the kro program register themselves here; each group lives
// in its own source file next to main.cpp.

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kro::app {

struct Command {
    std::string name;
    std::string help;
    // Adds the sub-command's options and its own sub-commands; returns the
    // action run when it (or one of its sub-commands) is chosen. The action
    // returns the process exit code.
    std::function<std::function<int()>(CLI::App&)> setup;
};

std::vector<Command>& commands();

struct Register {
    explicit Register(Command c) { commands().push_back(std::move(c)); }
};

// Writes `text` to standard output. A reader that went away (a closed pipe)
// ends the output quietly; any other failure raises OSError.
void write_out(std::string_view text);

// Thrown by write_out when standard output is gone: main stops quietly.
struct OutputClosed {};

}  // namespace kro::app
