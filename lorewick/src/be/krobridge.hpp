#pragma once
// The documentation backend of subscription mode: every completion and
// every agent run goes through the kro library's Agent to `claude` (Claude
// Code) or `codex` (Codex), found on the search path and signed in with the
// user's own login. No API key is read.
//
// Loading the backend (ensure_loaded, called by every constructor) changes
// once per process how the two providers start their programs: every MCP
// server of a Codex session gets a one-day tool time-out on the `codex`
// command line, and a `claude` command naming an MCP configuration file
// without an allow-list of its own gets "--allowedTools" for every server
// of that file, so our tools are allowed in print mode.
//
// Agent runs are blocking calls. Each runs its body on a worker thread that
// the caller joins; the body's exception reaches the caller unchanged. A run switches
// the process's working directory into its run folder while the agent
// works, so only one run at a time may be in progress at one nesting level;
// a sub-module run started by a tool of a running agent nests inside it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kro/agent/agent.hpp"
#include "kro/models.hpp"
#include "lorewick/src/be/backend.hpp"
#include "lorewick/src/config.hpp"
#include "lorewick/src/graph.hpp"

namespace lorewick::krobridge {

using backend::ModuleTree;
using kro::models::ToolGroup;

inline constexpr const char* LOGGER_NAME = "lorewick.src.be.krobridge";

// The provider names a configuration may give ("claude-code", "codex"), in
// table order: what the programs' --provider accepts.
std::vector<std::string> configured_providers();

// Refuses, before any run, a prompt budget whose prompts the configured
// provider's program would refuse on standard input: ValueError naming both
// sizes ("a budget of N tokens lets a prompt carry about M bytes, more than
// claude takes on standard input (10485760 characters)").
void check_prompt_budget(const std::string& provider, std::size_t budget_tokens);

namespace detail {

// Configured provider name -> library provider name, in table order.
const std::vector<std::pair<std::string, std::string>>& KRO_PROVIDER_MAP();
// Configured provider name -> agent program, in table order.
const std::vector<std::pair<std::string, std::string>>& CLI_BINARY();
// READER | PARALLEL: the tools of a module agent.
ToolGroup AGENT_TOOL_GROUP();

// The tool time-out (seconds) put on the codex command line for every MCP
// server; read at each command line built.
inline std::atomic<long> CODEX_TOOL_TIMEOUT_SEC{86400};

// The library provider name of a configured one. ValueError:
// "Unsupported kro provider 'x'. Expected one of: ['claude-code', 'codex']".
std::string _resolve_kro_provider(const std::string& provider);

// The library tools a module agent gets: the agent group, with the exec
// group added for Codex.
ToolGroup _agent_tool_group_for_provider(const std::string& provider);
// The tools of an update agent's session: a module agent's without the
// sub-agents (PARALLEL). An update edits the pages it is given; a
// delegated sub-agent would work outside the run's write set and budget.
ToolGroup _update_tool_group_for_provider(const std::string& provider);

// --- the two launch changes ------------------------------------------------------

// Installed flags: each installer returns at once once its flag is set.
bool codex_patch_applied();
bool claude_allowed_patch_applied();

// Wraps the Codex provider's mcp_config_args with `_patched`.
void _patch_codex_tool_timeout();
// The wrapper: the wrapped builder's arguments, then "-c",
// "mcp_servers.<name>.tool_timeout_sec=<CODEX_TOOL_TIMEOUT_SEC>" per
// server in server order. ValueError for a name outside [A-Za-z0-9_-]:
// a "." or "=" in a "-c" key would set another setting.
std::vector<std::string> _patched(const std::vector<std::string>& wrapped_args,
                                  const std::vector<kro::models::MCPServer>& servers);

// The allow-list transform of a `claude` command: when the program's last
// path component is exactly "claude", "--mcp-config" names a file and no
// "--allowedTools"/"--allowed-tools" is given (options count only before a
// "--" argument), returns the command with "--allowedTools" and
// "mcp__<server>,..." for the servers of that file, placed before "--"
// (or at the end without one). Otherwise, or when the file cannot be read
// as an object of servers (logged as a warning that never quotes the file),
// the command comes back unchanged.
std::vector<std::string> _with_allowed_tools(const std::vector<std::string>& cmd);

// Wraps the Claude Code provider's process starter so that every command
// it starts goes through _with_allowed_tools; nothing else is changed.
void _patch_claude_allowed_tools();

}  // namespace detail

// Installs both launch changes once per process, Codex first. A failure
// throws and leaves the failed change uninstalled (a later call retries).
void ensure_loaded();

// Carries out one agent run: builds the agent from `options`, completes
// `prompt` and returns the trajectory. The default runs kro's Agent;
// benchmarks put an in-process agent in its place.
using AgentRunner =
    std::function<kro::models::Trajectory(const kro::agent::AgentOptions& options, const std::string& prompt)>;
kro::models::Trajectory run_kro_agent(const kro::agent::AgentOptions& options, const std::string& prompt);

// The backend that sends every completion and agent run through kro to the
// configured agent program.
class KroBridge : public backend::LLMBackend {
public:
    // ValueError for a provider outside the table; RuntimeError when the
    // agent program is not on the search path. For Claude Code the MCP
    // time-out variables get their defaults (kept when already set).
    explicit KroBridge(config::Config config, AgentRunner runner = run_kro_agent);

    // One-shot completion with the reader tools, no tool server, on the
    // caller's thread and in the current folder. `model` (when not empty)
    // wins over the configured one. The agent's final text, or none.
    std::optional<std::string> complete(const std::string& prompt,
                                        const std::optional<std::string>& model = std::nullopt,
                                        const std::optional<std::string>& system_prompt = std::nullopt);

    backend::AgentReply run_update_agent(const std::string& system_prompt, const std::string& user_prompt,
                                         const backend::LoreWickDeps& deps) override;
    backend::AgentReply _run_update_agent_sync(const std::string& system_prompt, const std::string& user_prompt,
                                               const backend::LoreWickDeps& deps);

    // The module run on the tree the docs folder holds, loaded for the call
    // and handed back.
    ModuleTree run_module_agent(const std::string& module_name, const graph::ComponentGraph& components,
                                const std::vector<std::string>& core_component_ids,
                                const std::vector<std::string>& module_path, const std::string& working_dir);
    // The blocking module run. `module_tree` (borrowed, may be null) is the
    // tree to work on; null loads it from the docs folder. Returns the tree
    // (null JSON when there is none). ValueError when `module_name` is not
    // one safe path component; a relative `working_dir` is made absolute.
    ModuleTree _run_module_agent_sync(const std::string& module_name, const graph::ComponentGraph& components,
                                      const std::vector<std::string>& core_component_ids,
                                      const std::vector<std::string>& module_path, const std::string& working_dir,
                                      int start_depth = 1, ModuleTree* module_tree = nullptr);

    // run_module_agent on the tree the caller holds: the run's changes
    // (recorded sub-modules) land in `module_tree` itself, which is neither
    // read from the docs folder nor handed back, so that a generator going
    // through thousands of modules pays for neither. Sub-module runs nest
    // on the same tree.
    void run_module_agent_on(ModuleTree& module_tree, const std::string& module_name,
                             const graph::ComponentGraph& components,
                             const std::vector<std::string>& core_component_ids,
                             const std::vector<std::string>& module_path, const std::string& working_dir) override;
    // Its blocking body, also what a sub-module run of a running agent's
    // tool calls: the module run on the tree at hand (null: there is none),
    // in place; skipped when the module's page exists.
    void _run_module_agent_on(const std::string& module_name, const graph::ComponentGraph& components,
                              const std::vector<std::string>& core_component_ids,
                              const std::vector<std::string>& module_path, const std::string& working_dir,
                              int start_depth, ModuleTree* module_tree);

    // What stands at the page's place of the module at `module_path` in the
    // docs folder `working_dir` (the overview file for an empty path): a
    // module run whose page is there is skipped. A link to nothing is no page;
    // a FIFO, a device or a socket there is refused
    // (common::files::NotRegularFileError, naming it): no run may write
    // the page.
    std::optional<std::string> existing_page(const std::string& working_dir,
                                             const std::vector<std::string>& module_path) const;

    // Turns and tool calls of the last finished module run (for progress lines).
    struct RunCounters {
        long turns = 0;
        long tool_calls = 0;
    };
    std::optional<RunCounters> last_counters;

    // One finished agent run of the last module call: the page it wrote is
    // the module's at `module_path`, and `usage` is that run's own.
    struct ModuleRun {
        std::vector<std::string> module_path;
        std::string module_name;
        kro::models::UsageStats usage;
        RunCounters counters;
    };
    // Every run of the last run_module_agent call that finished: the
    // delegated sub-module runs in the order they finished, then the
    // module's own (absent when it failed or was skipped). last_usage of a
    // module call is the sum of them all, so the call's cost is whole.
    std::vector<ModuleRun> last_runs;

    // A Codex run whose program never opened a session with the tool
    // server fails (codex carries on without the tools otherwise). Off
    // only for agents that do not connect (fakes, in-process agents).
    bool require_tool_server_reached = true;

    const config::Config _config;
    const std::string _kro_provider;
    const std::optional<std::string> _model;
    const std::string _repo_root;

private:
    // The agent options of a run with the kit as its only tool server,
    // offered the built-in tools of `tools`.
    kro::agent::AgentOptions agent_options(const std::string& system_prompt,
                                           std::shared_ptr<kro::toolkit::ToolKit> toolkit,
                                           const std::string& run_cwd, ToolGroup tools) const;
    // The run folder: the docs folder for Codex, the repository otherwise.
    std::string run_folder(const std::string& docs_dir) const;

    // One module call from the caller's side: `run` on a worker thread,
    // the finished runs collected into last_runs, a usage limit that a
    // nested run met raised here.
    void module_call(const std::function<void()>& run);

    // A run stopped by the usage limit: raised at once, and remembered so
    // that the outermost call raises it too when the stopped run was a
    // nested one whose error only its parent agent saw.
    [[noreturn]] void usage_limited(const kro::models::Trajectory& traj);
    std::optional<int64_t> take_usage_limit();

    AgentRunner runner_;
    // Runs finish on the threads of nested tool calls too.
    std::mutex runs_mutex_;
    std::vector<ModuleRun> runs_;
    std::optional<int64_t> limit_minutes_;
};

}  // namespace lorewick::krobridge
