// kro: the command line of the agent-program library.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <map>

#include "apps/kro/command.hpp"
#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "kro/version.hpp"

namespace kro::app {

std::vector<Command>& commands() {
    static std::vector<Command> all;
    return all;
}

void write_out(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE) throw OutputClosed{};
            common::raise_os_error(errno, "<stdout>");
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// "pricing set" for `kro pricing set ...`: the chosen command and its
// chosen sub-commands.
std::string command_path(const CLI::App* sub) {
    std::string path = sub->get_name();
    for (const CLI::App* s = sub; s;) {
        auto chosen = s->get_subcommands();
        s = chosen.empty() ? nullptr : chosen.front();
        if (s) path += " " + s->get_name();
    }
    return path;
}

}  // namespace kro::app

int main(int argc, char** argv) {
    using namespace kro::app;
    // A reader that closes the pipe early must not kill the program.
    std::signal(SIGPIPE, SIG_IGN);
    // Past a file-size limit a write fails with EFBIG, which says what
    // failed, instead of ending the program with files half made.
    std::signal(SIGXFSZ, SIG_IGN);
    common::interrupt::install();

    CLI::App app{"kro: drive coding-agent programs, price their token usage"};
    app.set_version_flag("--version", "kro " + std::string(kro::VERSION));
    app.require_subcommand(1);
    std::map<CLI::App*, std::function<int()>> actions;
    for (auto& c : commands()) {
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
        if (!sub->parsed()) continue;
        try {
            return action();
        } catch (const OutputClosed&) {
            return 0;
        } catch (const std::exception& e) {
            std::cerr << "kro " << command_path(sub) << ": " << e.what() << "\n";
            return 1;
        } catch (const common::KeyboardInterrupt&) {
            std::cerr << "kro " << command_path(sub) << ": interrupted\n";
            return 130;
        } catch (const common::SystemExit& e) {
            return e.code;
        }
    }
    return 2;
}
