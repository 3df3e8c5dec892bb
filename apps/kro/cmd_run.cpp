// kro run: one run of an agent program through Agent, shown live (or, with
// --json, the run's trajectory on standard output).
#include <signal.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apps/kro/command.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/kept_file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "kro/agent/agent.hpp"
#include "kro/display.hpp"
#include "kro/models.hpp"
#include "kro/provider.hpp"
#include "kro/providers/child_process.hpp"

namespace kro::app {

namespace {

struct RunArgs {
    std::string provider;
    std::vector<std::string> messages;
    std::optional<std::string> model;
    std::optional<std::string> system_prompt;
    std::optional<std::string> reasoning;
    std::optional<std::string> cwd;
    std::vector<std::string> options;
    std::optional<std::string> resume;
    std::optional<std::string> save;
    bool json = false;
};

// Bad usage: reported as one line, exit code 2.
struct UsageError {
    std::string message;
};

provider::Options parse_options(const std::vector<std::string>& items) {
    provider::Options out = provider::Options::object();
    for (const auto& item : items) {
        auto eq = item.find('=');
        if (eq == std::string::npos || eq == 0)
            throw UsageError{"--option " + item + ": expected NAME=JSON"};
        try {
            out[item.substr(0, eq)] = common::loads(item.substr(eq + 1));
        } catch (const common::ValueError&) {
            throw UsageError{"--option " + item + ": the value is not JSON (quote a text: NAME='\"text\"')"};
        }
    }
    return out;
}

// The signal that stopped the run: the exit status is 128 + its number, as
// a shell reports a program ended by it.
volatile std::sig_atomic_t g_stop_signal = SIGINT;

void on_signal(int signum) {
    g_stop_signal = signum;
    providers::child_process::request_interrupt();
}

// The trajectory is stored after the run's tokens are paid: a place it
// cannot be written to is found out before the agent program starts. A
// missing folder is made, once the rest of the place has passed.
void prepare_save_file(const std::string& path) {
    try {
        common::files::check_can_write(path, common::files::MissingFolders::made);
    } catch (const common::OSError& e) {
        throw common::OSError(std::string("--save: ") + e.what());
    }
}

// Standard output needs no disk: with --json, the trajectory a run has
// reaches it whatever became of the save (and of the run), before any
// failure is told. A reader that went away is passed over, as after any run; any
// other failure of standard output gets a line of its own, for what it
// holds may be cut short.
void print_unsaved_trajectory(const agent::UnsavedRunError& e) {
    try {
        write_out(models::trajectory_file_text(e.trajectory()));
    } catch (const OutputClosed&) {
    } catch (const common::OSError& out) {
        std::cerr << "kro run: " << out.what() << "\n";
    }
}

// An interruption is told in a line; the exit status is the signal's.
int tell_interrupted() {
    std::cerr << "kro run: interrupted\n";
    return 128 + g_stop_signal;
}

// The run's own failure, told as when its save works: its line, and the
// exit status it gives.
int tell_run_failure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const common::KeyboardInterrupt&) {
        return tell_interrupted();
    } catch (const common::SystemExit& e) {
        return e.code;
    } catch (const std::exception& e) {
        std::cerr << "kro run: " << e.what() << "\n";
        return 1;
    }
}

// A run whose save failed is paid for: the run's failure first, when it
// failed, then the save's, and where the trajectory went. With --json the
// trajectory the run has is printed before them all.
int tell_unsaved_run(const agent::UnsavedRunError& e, bool json) {
    if (json) print_unsaved_trajectory(e);
    const int status = e.run_failure() ? tell_run_failure(e.run_failure()) : 1;
    std::cerr << "kro run: " << e.what() << "\n"
              << "kro run: --save: " << e.kept_line("the trajectory") << "\n";
    return status;
}

int run_agent(const RunArgs& a) {
    agent::AgentOptions options;
    options.provider = a.provider;
    options.model = a.model;
    options.system_prompt = a.system_prompt;
    options.options = parse_options(a.options);
    if (a.reasoning) options.options["reasoning"] = *a.reasoning;
    if (a.cwd) options.options["cwd"] = *a.cwd;
    if (a.resume) options.resume = models::read_trajectory_file(*a.resume);
    options.save_path = a.save;
    if (a.save && a.save->empty()) throw UsageError{"--save: the file name is empty"};
    if (a.save) prepare_save_file(*a.save);
    if (a.json) {
        display::set_global_display(nullptr);
    } else if (!std::getenv(std::string(display::LOG_ENV_VAR).c_str())) {
        // The whole answer, not a one-line preview.
        display::set_global_display(std::make_shared<display::Display>(display::DisplayMode::FULL));
    }

    // Ctrl-C, TERM or a hang-up stops the agent program (TERM, then KILL)
    // and removes the run's private files before we go: the program need
    // not share our terminal, so nothing else would stop it. A hang-up
    // ignored from the start (nohup) stays ignored.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (const int signum : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction before {};
        ::sigaction(signum, nullptr, &before);
        if (signum == SIGHUP && before.sa_handler == SIG_IGN) continue;
        ::sigaction(signum, &sa, nullptr);
    }

    agent::Agent agent(std::move(options));
    models::Trajectory trajectory;
    try {
        trajectory = agent.run(a.messages);
    } catch (const agent::UnsavedRunError& e) {
        return tell_unsaved_run(e, a.json);
    }
    if (a.json) write_out(models::trajectory_file_text(trajectory));
    if (auto minutes = agent.usage_limit_minutes()) {
        std::cerr << "kro run: usage limit: retry in " << *minutes << " minute" << (*minutes == 1 ? "" : "s")
                  << "\n";
        return 1;
    }
    return 0;
}

// The providers a run may name, as the help lists them: every registered
// class once, by name.
std::string provider_names() {
    kro::agent::register_builtin_providers();
    std::set<std::string> names;
    for (const auto& [key, cls] : kro::provider::provider_registry()) names.insert(cls->name);
    return common::join(std::vector<std::string>(names.begin(), names.end()), ", ");
}

Register run_command{Command{
    "run", "Run messages through an agent program and show the run", [](CLI::App& app) {
        auto a = std::make_shared<RunArgs>();
        app.add_option("provider", a->provider, "Provider name (" + provider_names() + ")")->required();
        app.add_option("message", a->messages, "Messages, sent in order in one session")->required();
        app.add_option("--model", a->model, "Model identifier");
        app.add_option("--system-prompt", a->system_prompt, "System prompt");
        app.add_option("--reasoning", a->reasoning, "Reasoning effort (for example low, medium, high)");
        app.add_option("--cwd", a->cwd, "Working directory of the agent program");
        app.add_option("--option", a->options, "Further session option as NAME=JSON (repeatable)");
        app.add_option("--resume", a->resume, "Continue the conversation of this trajectory file");
        app.add_option("--save", a->save, "Store the run's trajectory in this file");
        app.add_flag("--json", a->json, "Print the run's trajectory as JSON instead of the live view");
        return std::function<int()>([=]() -> int {
            try {
                return run_agent(*a);
            } catch (const UsageError& e) {
                std::cerr << "kro run: " << e.message << "\n";
                return 2;
            } catch (const common::KeyboardInterrupt&) {
                return tell_interrupted();
            }
        });
    }}};

}  // namespace
}  // namespace kro::app
