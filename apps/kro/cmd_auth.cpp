// kro auth: stage the agents' credentials for a container, report their
// state, print the docker volume flags.
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "apps/kro/command.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "kro/auth/collector.hpp"
#include "kro/auth/providers.hpp"
#include "kro/auth/status.hpp"

namespace kro::app {

// The credential modules' console prints whole table rows when standard
// output is not a terminal; a terminal gets rows folded to its width.
void whole_rows_when_piped() {
    if (::isatty(STDOUT_FILENO)) return;
    auth::providers::console() = console::Console(std::make_shared<console::StreamSink>(stdout, std::nullopt, 1000));
}

namespace {

struct AuthArgs {
    std::optional<std::string> agents;  // comma-separated; "" is the empty list
    std::optional<std::string> source_home;
    std::optional<std::string> dest;
};

// "claude, codex" -> {"claude", "codex"}; no option -> none (every agent).
std::optional<std::vector<std::string>> agent_list(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& part : common::split(*text, ",")) {
        std::string name = common::strip(part);
        if (!name.empty()) names.push_back(std::move(name));
    }
    return names;
}

Register auth_command{Command{
    "auth", "Stage agent credentials for containers and report their state", [](CLI::App& app) {
        auto a = std::make_shared<AuthArgs>();
        app.require_subcommand(1);
        auto add_dest = [&](CLI::App* sub) {
            sub->add_option("--dest", a->dest, "Auth directory (default: $KRO_AUTH_DIR, else ~/.kro/auth)");
        };
        auto add_agents = [&](CLI::App* sub) {
            sub->add_option("--agents", a->agents, "Comma-separated agents: claude, codex, opencode, all");
        };

        CLI::App* setup_cmd =
            app.add_subcommand("setup", "Copy the agents' credential and config files into the auth directory");
        add_agents(setup_cmd);
        setup_cmd->add_option("--source-home", a->source_home, "Home directory to read from (default: $HOME)");
        add_dest(setup_cmd);

        CLI::App* status_cmd = app.add_subcommand("status", "Show the staged files and the docker mount flags");
        add_agents(status_cmd);
        add_dest(status_cmd);

        CLI::App* flags_cmd = app.add_subcommand("docker-flags", "Print the -v flags for docker run");
        add_dest(flags_cmd);

        return std::function<int()>([=]() -> int {
            if (setup_cmd->parsed()) {
                try {
                    auth::collector::setup(agent_list(a->agents), a->source_home, a->dest);
                } catch (const common::SystemExit& e) {
                    return e.code;
                }
                return 0;
            }
            if (status_cmd->parsed()) {
                whole_rows_when_piped();
                auth::status::status(agent_list(a->agents), a->dest);
                return 0;
            }
            // One line per flag, each a shell word pair, so that a path
            // holding a blank stays one flag.
            std::string lines;
            for (const auto& flag : auth::status::docker_flag_list(a->dest)) lines += flag + "\n";
            write_out(lines);
            return 0;
        });
    }}};

}  // namespace
}  // namespace kro::app
