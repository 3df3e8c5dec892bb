// lorewick: the command-line program of the documentation core. Each
// sub-command parses its options, calls the library and prints what it
// returns. Exit status: 0 success, 1 failure, 2 a command line it cannot act on
// or a module tree file no command can take.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <map>

#include "apps/lorewick/command.hpp"
#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/text.hpp"
#include "lorewick/cli/utils/branding.hpp"
#include "lorewick/src/module_tree.hpp"
#include "lorewick/version.hpp"

namespace lorewick::app {

std::vector<Command>& commands() {
    static std::vector<Command> all;
    return all;
}

bool stderr_is_tty() { return ::isatty(STDERR_FILENO) != 0; }

CLI::Validator accepted_by(std::function<void(const std::string&)> apply) {
    return CLI::Validator(
        [apply = std::move(apply)](std::string& value) -> std::string {
            try {
                apply(value);
            } catch (const common::ValueError& e) {
                return e.what();
            }
            return {};
        },
        "");
}

// Machine-readable output stays free of the banner.
bool wants_json(const CLI::App* sub) {
    const CLI::Option* json = sub->get_option_no_throw("--json");
    return json != nullptr && json->count() > 0;
}

}  // namespace lorewick::app

int main(int argc, char** argv) {
    using namespace lorewick::app;
    namespace branding = lorewick::cli::branding;
    // Past a file-size limit a write fails with EFBIG instead of ending the
    // process: the run's usual clean-up puts set-aside pages back, removes
    // its temporary files and says which write failed.
    std::signal(SIGXFSZ, SIG_IGN);
    common::interrupt::install();
    const std::string version_line = "lorewick " + std::string(lorewick::VERSION);
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        try {
            branding::print_banner();
            std::cout << version_line << std::endl;
        } catch (const std::exception& e) {
            std::cerr << "lorewick: " << e.what() << "\n";
            return 1;
        }
        return 0;
    }
    CLI::App app{"lorewick: documentation generator core"};
    app.set_version_flag("--version", version_line);
    app.require_subcommand(1);
    auto& all = commands();
    std::sort(all.begin(), all.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
    std::map<CLI::App*, std::function<int()>> actions;
    std::map<CLI::App*, bool> banners;
    std::vector<std::string> names;
    for (auto& c : all) {
        CLI::App* sub = app.add_subcommand(c.name, c.help);
        actions[sub] = c.setup(*sub);
        banners[sub] = c.banner;
        names.push_back(c.name);
    }
    // The first word that is not an option names the sub-command.
    if (argc > 1 && argv[1][0] != '-' && std::find(names.begin(), names.end(), argv[1]) == names.end()) {
        std::cerr << "lorewick: unknown command " << common::repr(argv[1]) << " (commands: " << common::join(names, ", ")
                  << ")\n";
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        std::string where = "lorewick";
        for (const CLI::App* sub : app.get_subcommands()) where += " " + sub->get_name();
        std::cerr << where << ": " << e.what() << " (see " << where << " --help)\n";
        return 2;
    }
    for (auto& [sub, action] : actions) {
        if (!sub->parsed()) continue;
        try {
            if (banners[sub] && !wants_json(sub)) branding::print_banner();
            return action();
        } catch (const UsageError& e) {
            std::cerr << "lorewick " << sub->get_name() << ": " << e.what() << "\n";
            return 2;
        } catch (const lorewick::module_tree::TreeFileError& e) {
            // A module tree file that is there but cannot be read as one is
            // invalid input, whichever command reads it.
            std::cerr << "lorewick " << sub->get_name() << ": " << e.what() << "\n";
            return 2;
        } catch (const lorewick::module_tree::NestingError& e) {
            // So is a tree nested past the limit,
            std::cerr << "lorewick " << sub->get_name() << ": " << e.what() << "\n";
            return 2;
        } catch (const lorewick::module_tree::UnplaceableTreeError& e) {
            // and a tree whose pages would collide or leave the folder.
            std::cerr << "lorewick " << sub->get_name() << ": " << e.what() << "\n";
            return 2;
        } catch (const std::exception& e) {
            std::cerr << "lorewick " << sub->get_name() << ": " << e.what() << "\n";
            return 1;
        } catch (const common::KeyboardInterrupt&) {
            std::cerr << "lorewick " << sub->get_name() << ": interrupted\n";
            return 130;
        } catch (const common::SystemExit& e) {
            return e.code;
        }
    }
    return 2;
}
