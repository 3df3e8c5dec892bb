/*
 * Builds a private home and work folder for one of three agent programs, seeds that program's own
 * config so it talks to a local scripted server without any first-run screen, and runs it there.
 * The AgentHome constructor resolves a root folder named after the program, creates home, work and
 * tmp inside it, and writes the config. environment() then turns env_overrides() into a complete
 * process environment, and print_command() supplies the argv for non-interactive JSON output.
 * run_agent launches that argv in the work folder and sorts stdout into JSON object events and
 * other lines, while price_model writes a pricing table into the same home.
 */
#include "tests/e2e/support/agent_home.hpp"

#include <unistd.h>

#include <sstream>

#include "common/env_paths.hpp"
#include "common/paths.hpp"
#include "tests/support/process.hpp"

namespace e2e_support {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
namespace files = common::files;
using common::paths::join;

// Key of the codex provider entry the seeded config.toml names.
constexpr const char* CODEX_KEY_VARIABLE = "SCRIPTED_MODEL_API_KEY";

// Parent folders are created first, so nested targets such as .claude/settings.json work in a
// fresh home.
void write_file(const std::string& path, const std::string& text) {
    files::make_dirs(common::paths::dirname(path));
    files::write_atomic(path, text);
}

// JSON string quoting is reused as a TOML basic string: a path /r/work becomes "/r/work" with its
// quotes and backslashes escaped, which also lets it serve as a dotted table key.
std::string toml_string(const std::string& text) { return json(text).dump(); }

// Onboarding done, the work folder trusted, the key approved, and the
// dangerous-mode warning accepted: neither print mode nor the full-screen
// program shows a first-run screen. The settings carry the server address
// too, so a caller that strips ANTHROPIC_* from the environment still
// reaches it.
void seed_claude(const std::string& home, const std::string& work, const std::string& base_url) {
    // Only the last 20 characters of the key go into the approved list, so API_KEY must be at
    // least 20 characters long, or substr throws std::out_of_range.
    const std::string key = API_KEY;
    ojson config = {{"hasCompletedOnboarding", true},
                    {"bypassPermissionsModeAccepted", true},
                    {"customApiKeyResponses", {{"approved", {key.substr(key.size() - 20)}}, {"rejected", ojson::array()}}},
                    {"projects", {{work, {{"hasTrustDialogAccepted", true}, {"hasCompletedProjectOnboarding", true}}}}}};
    write_file(join(home, ".claude.json"), config.dump(2) + "\n");
    ojson settings = {{"skipDangerousModePermissionPrompt", true},
                      {"env", {{"ANTHROPIC_BASE_URL", base_url},
                               {"ANTHROPIC_API_KEY", key},
                               {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                               {"CLAUDE_CODE_MAX_RETRIES", "0"},
                               {"DISABLE_AUTOUPDATER", "1"},
                               {"DISABLE_TELEMETRY", "1"}}}};
    write_file(join(home, ".claude/settings.json"), settings.dump(2) + "\n");
}

// A provider entry for the server with retries off, the work folder trusted
// (no git repository needed) and no update check. A command the model asks
// for runs outside codex's sandbox unless the run names one (kro does for an
// agent whose tools are limited, as lorewick's are): the sandbox makes a
// folder in the machine's /tmp ("codex-daemon-<uid>", whatever TMPDIR
// says) and leaves it there.
void seed_codex(const std::string& home, const std::string& work, const std::string& base_url) {
    std::ostringstream toml;
    // The model_provider value must equal the [model_providers.scripted] table name, and env_key
    // names the variable that env_overrides sets for codex, so the key never appears in the file.
    toml << "model = " << toml_string(CODEX_MODEL) << "\n"
         << "model_provider = \"scripted\"\n"
         << "check_for_update_on_startup = false\n"
         << "sandbox_mode = \"danger-full-access\"\n\n"
         << "[model_providers.scripted]\n"
         << "name = \"Scripted model\"\n"
         << "base_url = " << toml_string(base_url + "/v1") << "\n"
         << "env_key = " << toml_string(CODEX_KEY_VARIABLE) << "\n"
         << "wire_api = \"responses\"\n"
         << "request_max_retries = 0\n"
         << "stream_max_retries = 0\n\n"
         << "[projects." << toml_string(work) << "]\n"
         << "trust_level = \"trusted\"\n";
    write_file(join(home, ".codex/config.toml"), toml.str());
}

// The global config names an OpenAI-compatible provider at the server; the
// model declares reasoning and tool calls so opencode shows both.
void seed_opencode(const std::string& home, const std::string& base_url) {
    // OPENCODE_MODEL has the form provider/model and the models table wants only the part after
    // the first slash, so "local/m" gives "m". With no slash, npos + 1 wraps to 0 and the whole
    // name is kept.
    const std::string model = std::string(OPENCODE_MODEL).substr(std::string(OPENCODE_MODEL).find('/') + 1);
    ojson config = {
        {"$schema", "https://opencode.ai/config.json"},
        {"provider",
         {{"local",
           {{"npm", "@ai-sdk/openai-compatible"},
            {"name", "Local"},
            {"options", {{"baseURL", base_url + "/v1"}, {"apiKey", API_KEY}}},
            {"models", {{model, {{"name", "Scripted model"}, {"reasoning", true}, {"tool_call", true}}}}}}}}},
        {"model", OPENCODE_MODEL},
        {"small_model", OPENCODE_MODEL},
        {"autoupdate", false},
        {"share", "disabled"}};
    write_file(join(home, ".config/opencode/opencode.json"), config.dump(2) + "\n");
}

std::string search_path() {
    // PATH is fixed rather than inherited. The folder holding node is put in front, so it is found
    // before the system folders.
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    // codex starts through node, which may live elsewhere.
    if (auto node = common::env_paths::which("node")) path = common::paths::dirname(*node) + ":" + path;
    return path;
}

}  // namespace

const char* program_name(Program program) {
    switch (program) {
        case Program::claude: return "claude";
        case Program::codex: return "codex";
        case Program::opencode: return "opencode";
    }
    // Reached only for a value outside the three enumerators.
    return "";
}

std::optional<std::string> find_program(Program program) {
    // Only the local install under KRO_E2E_DIR is accepted, never a copy on PATH, and it must be
    // executable for this user.
    const std::string path = join({KRO_E2E_DIR, "node_modules", ".bin", program_name(program)});
    if (::access(path.c_str(), X_OK) == 0) return path;
    return std::nullopt;
}

bool e2e_optional() {
    // Only the exact value "1" makes the tests optional; "true" or "yes" do not.
    const char* value = std::getenv("LOREWICK_E2E_OPTIONAL");
    return value && std::string_view(value) == "1";
}

std::string missing_message(const std::string& what) {
    return what + " is missing: install the pinned agent programs of tests/e2e with `make e2e-deps` (it needs "
                  "Node.js and npm: ./scripts/setup), or run `make test-fast` to leave the end-to-end tests out";
}

AgentHome::AgentHome(Program program, const std::string& base_url)
    : program_(program), root_(std::string("kro-e2e-") + program_name(program)), base_url_(base_url) {
    // Real paths: the programs key their trust and session records by them.
    const std::string root = files::real_path(root_.path()).value_or(root_.path());
    home_ = join(root, "home");
    work_ = join(root, "work");
    files::make_dirs(home_);
    files::make_dirs(work_);
    files::make_dirs(join(root, "tmp"));
    switch (program) {
        case Program::claude: seed_claude(home_, work_, base_url); break;
        case Program::codex: seed_codex(home_, work_, base_url); break;
        case Program::opencode: seed_opencode(home_, base_url); break;
    }
}

std::vector<std::pair<std::string, std::optional<std::string>>> AgentHome::env_overrides() const {
    // The root is recovered as the parent of home_, which is the folder where the constructor made
    // tmp.
    const std::string root = common::paths::dirname(home_);
    // A nullopt value marks a variable that must be absent from the child's environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {
        {"HOME", home_},
        {"TMPDIR", join(root, "tmp")},
        {"XDG_CONFIG_HOME", join(home_, ".config")},
        {"XDG_DATA_HOME", join(home_, ".local/share")},
        {"XDG_STATE_HOME", join(home_, ".local/state")},
        {"XDG_CACHE_HOME", join(home_, ".cache")},
        {"NO_COLOR", "1"},
        // Anything a program would fetch from npm must fail at once.
        {"npm_config_offline", "true"},
    };
    // Each switch case appends its own entries after the shared ones.
    auto add = [&](std::vector<std::pair<std::string, std::optional<std::string>>> more) {
        env.insert(env.end(), more.begin(), more.end());
    };
    switch (program_) {
        case Program::claude:
            add({{"ANTHROPIC_BASE_URL", base_url_},
                 {"ANTHROPIC_API_KEY", std::string(API_KEY)},
                 {"ANTHROPIC_AUTH_TOKEN", std::nullopt},
                 {"CLAUDE_CONFIG_DIR", std::nullopt},
                 {"CLAUDE_CODE_USE_BEDROCK", std::nullopt},
                 {"CLAUDE_CODE_USE_VERTEX", std::nullopt},
                 {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                 {"CLAUDE_CODE_MAX_RETRIES", "0"},
                 {"DISABLE_AUTOUPDATER", "1"},
                 {"DISABLE_TELEMETRY", "1"},
                 // MCP tools offered in the request itself rather than behind a search tool.
                 {"ENABLE_TOOL_SEARCH", "false"}});
            // The program refuses to skip permissions as root outside a sandbox.
            if (::geteuid() == 0) add({{"IS_SANDBOX", "1"}});
            break;
        case Program::codex:
            // The key goes under CODEX_KEY_VARIABLE, the name config.toml's env_key reads, while
            // any OPENAI_* settings are dropped so they cannot redirect the provider.
            add({{"CODEX_HOME", join(home_, ".codex")}, {CODEX_KEY_VARIABLE, std::string(API_KEY)},
                 {"OPENAI_API_KEY", std::nullopt}, {"OPENAI_BASE_URL", std::nullopt}});
            break;
        case Program::opencode:
            add({{"OPENCODE_CONFIG", std::nullopt},
                 {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
                 {"OPENCODE_DISABLE_MODELS_FETCH", "1"}});
            break;
    }
    return env;
}

std::vector<std::string> AgentHome::environment() const {
    // The environment starts empty: apart from PATH and LANG, only overrides that carry a value
    // are included, and nullopt entries are left out entirely.
    std::vector<std::string> env = {"PATH=" + search_path(), "LANG=C.UTF-8"};
    for (const auto& [name, value] : env_overrides())
        if (value) env.push_back(name + "=" + *value);
    return env;
}

std::vector<std::string> AgentHome::print_command(const std::string& executable, const std::string& message) const {
    switch (program_) {
        // Every form asks for one JSON object per output line, which is what run_agent parses.
        case Program::claude: return {executable, "-p", "--output-format", "stream-json", "--verbose", message};
        case Program::codex: return {executable, "exec", "--json", "--skip-git-repo-check", message};
        case Program::opencode: return {executable, "run", "--format", "json", "--thinking", "-m", OPENCODE_MODEL, message};
    }
    // Reached only for a value outside the three enumerators; it yields an empty argv.
    return {};
}

std::vector<json> AgentRun::of_type(const std::string& type) const {
    std::vector<json> out;
    // An event with no "type" field counts as an empty type, so it only matches a request for "".
    for (const auto& e : events)
        if (e.value("type", "") == type) out.push_back(e);
    return out;
}

std::string AgentRun::describe() const {
    std::string out = "exit " + std::to_string(exit_code) + (timed_out ? " (timed out)" : "") + " after " +
                      std::to_string(elapsed.count()) + " ms\n-- events\n";
    // The replace handler substitutes invalid UTF-8 instead of throwing, so a malformed event can
    // still appear in a failure message.
    for (const auto& e : events) out += e.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    for (const auto& line : other_lines) out += line + "\n";
    return out + "-- stderr\n" + err;
}

AgentRun run_agent(const std::vector<std::string>& argv, const AgentHome& home, std::chrono::milliseconds timeout) {
    test_support::ProcessOptions options;
    options.cwd = home.work();
    options.env = home.environment();
    options.timeout = timeout;
    // The elapsed time includes process start-up and the whole run, up to the timeout.
    const auto start = std::chrono::steady_clock::now();
    const auto result = test_support::run_process(argv, options);
    AgentRun run;
    run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    run.exit_code = result.exit_code;
    run.timed_out = result.timed_out;
    run.err = result.err;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        // Lines that hold only spaces, tabs or a carriage return are skipped instead of being
        // filed as other lines.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        // Parsing does not throw. Text that is not JSON, and valid JSON that is not an object such
        // as 42, goes to other_lines.
        json event = json::parse(line, nullptr, false);
        if (!event.is_discarded() && event.is_object())
            run.events.push_back(std::move(event));
        else
            run.other_lines.push_back(line);
    }
    return run;
}

void price_model(const AgentHome& home, const std::string& provider, const std::string& model, double input,
                 double cached_input, double output) {
    const json rates = {{"input", input}, {"cached_input", cached_input}, {"output", output}};
    // The whole .kro/config.json is replaced with just this pricing entry, shaped pricing →
    // provider → model → rates, so a second call drops any earlier pricing.
    write_file(join(home.home(), ".kro/config.json"), json{{"pricing", {{provider, {{model, rates}}}}}}.dump());
}

}  // namespace e2e_support
