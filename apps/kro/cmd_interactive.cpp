// kro interactive: hands the terminal to an agent program's own interface
// with a first prompt; the menu picks the program when none is named.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "apps/kro/command.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "kro/agent/agent.hpp"
#include "kro/menu.hpp"
#include "kro/provider.hpp"

namespace kro::app {

namespace {

struct InteractiveArgs {
    std::optional<std::string> provider;
    std::string prompt;
    std::optional<std::string> model;
    std::optional<std::string> reasoning;
    std::optional<std::string> cwd;
    std::vector<std::string> disabled_tools;
    bool ask_permissions = false;
    // The command shows the output as it comes and keeps none of it, so a
    // long session must not grow the capture without bound: 1 MiB.
    int64_t capture_bytes = 1 << 20;
};

// The registered providers that can hand the terminal over, one entry per
// provider (aliases left out).
std::vector<std::string> interactive_providers() {
    std::vector<std::string> names;
    for (const auto& [key, cls] : provider::provider_registry())
        if (key == cls->name && cls->make()->supports_interactive()) names.push_back(key);
    return names;
}

int run_interactive(const InteractiveArgs& a) {
    agent::register_builtin_providers();
    std::string name;
    if (a.provider) {
        name = *a.provider;
    } else {
        auto names = interactive_providers();
        if (names.empty()) throw common::RuntimeError("no provider offers interactive runs");
        auto chosen = menu::select_from_menu("Choose an agent program", names);
        if (!chosen) {
            std::cerr << "kro interactive: cancelled\n";
            return 1;
        }
        name = names[static_cast<std::size_t>(*chosen)];
    }
    auto p = provider::create_provider(name);
    provider::Options options = provider::Options::object();
    if (a.model) options["model"] = *a.model;
    if (a.reasoning) options["reasoning"] = *a.reasoning;
    if (a.cwd) options["cwd"] = *a.cwd;
    if (!a.disabled_tools.empty()) options["disabled_tools"] = a.disabled_tools;
    if (a.ask_permissions) options["dangerously_skip_permissions"] = false;
    models::InteractiveResult result = p->start_interactive(a.prompt, {}, a.capture_bytes, options);
    // The program's own exit code, as a shell reports it: a script running
    // kro interactive tells the program's failures apart. A program ended by
    // a signal gives 128 + the signal's number.
    return result.exit_code >= 0 ? result.exit_code : 128 - result.exit_code;
}

Register interactive_command{Command{
    "interactive", "Hand the terminal to an agent program's own interface", [](CLI::App& app) {
        auto a = std::make_shared<InteractiveArgs>();
        app.add_option("prompt", a->prompt, "The first message")->required();
        app.add_option("--provider", a->provider, "Provider name (chosen from a menu when left out)");
        app.add_option("--model", a->model, "Model identifier");
        app.add_option("--reasoning", a->reasoning, "Reasoning variant");
        app.add_option("--cwd", a->cwd, "Working directory of the agent program");
        app.add_option("--disable-tool", a->disabled_tools, "Tool to switch off (repeatable)");
        app.add_flag("--ask-permissions", a->ask_permissions, "Let the program ask before it acts");
        app.add_option("--capture-bytes", a->capture_bytes, "Keep only this many last bytes of output (default 1 MiB; 0: all)");
        return std::function<int()>([=]() -> int { return run_interactive(*a); });
    }}};

}  // namespace
}  // namespace kro::app
