// lorewick: the thin command-line host of the documentation core.
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>

#include "apps/lorewick/command.hpp"
#include "lorewick/src/module_tree.hpp"

namespace lorewick::app {

std::vector<Command>& commands() {
    static std::vector<Command> all;
    return all;
}

bool stderr_is_tty() { return ::isatty(STDERR_FILENO) != 0; }

}  // namespace lorewick::app

int main(int argc, char** argv) {
    using namespace lorewick::app;
    CLI::App app{"lorewick: documentation generator core"};
    app.require_subcommand(1);
    auto& all = commands();
    std::sort(all.begin(), all.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
    std::map<CLI::App*, std::function<int()>> actions;
    for (auto& c : all) {
        CLI::App* sub = app.add_subcommand(c.name, c.help);
        actions[sub] = c.setup(*sub);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }
    for (auto& [sub, action] : actions) {
        if (sub->parsed()) {
            try {
                return action();
            } catch (const lorewick::module_tree::NestingError& e) {
                // A tree nested past the limit is invalid input.
                std::cerr << "lorewick " << sub->get_name() << ": " << e.what() << "\n";
                return 2;
            } catch (const std::exception& e) {
                std::cerr << "lorewick " << sub->get_name() << ": " << e.what() << "\n";
                return 1;
            }
        }
    }
    return 2;
}
