#pragma once
// Sub-commands of the lorewick program register themselves here; each lives
// in its own source file next to main.cpp.

#include <CLI/CLI.hpp>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lorewick::app {

struct Command {
    std::string name;
    std::string help;
    // Adds the sub-command's options; returns the action run when it is chosen.
    // The action returns the process exit code.
    std::function<std::function<int()>(CLI::App&)> setup;
    // False for a command whose output is a protocol: no banner before it.
    bool banner = true;
};

std::vector<Command>& commands();

struct Register {
    explicit Register(Command c) { commands().push_back(std::move(c)); }
};

// A command line the program cannot act on: the action throws it, main
// prints it as one line and exits with 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An option check that accepts a value when `apply` (which throws
// common::ValueError with the reason) accepts it, so that values out of
// range are usage errors found while the command line is read.
CLI::Validator accepted_by(std::function<void(const std::string&)> apply);

// True when stderr is a terminal (progress lines are shown only then).
bool stderr_is_tty();

}  // namespace lorewick::app
