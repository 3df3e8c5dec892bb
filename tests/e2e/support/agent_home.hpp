#pragma once
// What a test needs to run a real agent program against a ScriptedModel:
// the pinned program, a temporary HOME seeded so the program asks nothing,
// reaches nothing but the model server and does not retry failed requests,
// an empty working folder outside any project configuration, and a runner
// that collects the program's JSON events.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/files.hpp"

namespace e2e_support {

enum class Program { claude, codex, opencode };

const char* program_name(Program program);

// The program installed from tests/e2e/package.json (node_modules/.bin), or
// nullopt when it is not installed.
std::optional<std::string> find_program(Program program);

// Why an end-to-end test cannot run: `what` (a program, a package) is not
// installed, and how to install it or leave these tests out.
std::string missing_message(const std::string& what);
// True when LOREWICK_E2E_OPTIONAL=1 (`make test-fast`): a missing outside
// program skips its tests. Otherwise (`make test`, CI) it fails them, so a
// green run always means the real programs ran.
bool e2e_optional();

// Fails the test, or skips it when e2e_optional(), unless `found`; `what`
// names what is missing.
#define E2E_REQUIRE(found, what)                                                        \
    do {                                                                                \
        if (!(found)) {                                                                 \
            if (::e2e_support::e2e_optional()) GTEST_SKIP() << ::e2e_support::missing_message(what); \
            FAIL() << ::e2e_support::missing_message(what);                             \
        }                                                                               \
    } while (false)

// Declares `var`, the path of the installed `program`, or fails (skips)
// the test as E2E_REQUIRE does.
#define E2E_PROGRAM(var, program)                          \
    const auto var = ::e2e_support::find_program(program); \
    E2E_REQUIRE(var.has_value(), ::e2e_support::program_name(program))

// The key every seeded program sends; the server logs it as "api_key".
inline constexpr const char* API_KEY = "sk-ant-scripted-0000000000000000";
// The model codex and opencode ask for unless told otherwise (claude keeps
// its own default).
inline constexpr const char* CODEX_MODEL = "gpt-5.5";
inline constexpr const char* OPENCODE_MODEL = "local/scripted-model";  // provider/model as opencode names it

class AgentHome {
public:
    // `base_url` is the server's, e.g. ScriptedModel::base_url().
    AgentHome(Program program, const std::string& base_url);

    Program program() const { return program_; }
    const std::string& root() const { return root_.path(); }  // holds home/ and work/
    const std::string& home() const { return home_; }
    const std::string& work() const { return work_; }  // an empty folder, the program's cwd

    // The whole environment the program runs with: nothing of the test's own
    // environment leaks in (no real keys, no outside config folders).
    std::vector<std::string> environment() const;
    // The same settings as changes to an inherited environment (nullopt:
    // unset), for code that starts the program itself (wrap each in a
    // test_support::ScopedEnv).
    std::vector<std::pair<std::string, std::optional<std::string>>> env_overrides() const;

    // The print-mode command line for one message, with the JSON event stream:
    //   claude -p --output-format stream-json --verbose MESSAGE
    //   codex exec --json --skip-git-repo-check MESSAGE
    //   opencode run --format json --thinking -m local/scripted-model MESSAGE
    std::vector<std::string> print_command(const std::string& executable, const std::string& message) const;

private:
    Program program_;
    common::files::TempDir root_;
    std::string home_;
    std::string work_;
    std::string base_url_;
};

// Sets the home's kro settings so that `provider` prices `model` at these
// rates (dollars a million tokens): the programs that report no price, and
// tests that check a cost against known rates.
void price_model(const AgentHome& home, const std::string& provider, const std::string& model, double input,
                 double cached_input, double output);

struct AgentRun {
    int exit_code = -1;  // -1 when ended by a signal
    bool timed_out = false;
    std::vector<nlohmann::json> events;     // stdout lines that are JSON objects, in order
    std::vector<std::string> other_lines;   // the remaining non-blank stdout lines
    std::string err;
    std::chrono::milliseconds elapsed{0};

    // The events whose "type" is `type`.
    std::vector<nlohmann::json> of_type(const std::string& type) const;
    // Everything for a failure message.
    std::string describe() const;
};

// Runs `argv` (argv[0] a path; no shell) in `home.work()` with
// `home.environment()`, standard input at end of file, and collects its
// output; the program is stopped (TERM, then KILL) after `timeout`.
AgentRun run_agent(const std::vector<std::string>& argv, const AgentHome& home,
                   std::chrono::milliseconds timeout = std::chrono::seconds(120));

}  // namespace e2e_support
