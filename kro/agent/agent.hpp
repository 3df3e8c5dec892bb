#pragma once
// Agent: the one entry point that runs messages through any registered
// provider. It picks the provider by name, turns its settings (model or
// model tier, system prompt, tool groups, tool servers, further session
// options) into a session, shows the run on a display, sends the messages,
// ends the session and returns (and may store) the trajectory.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/kept_file.hpp"
#include "kro/display.hpp"
#include "kro/logger.hpp"
#include "kro/models.hpp"
#include "kro/provider.hpp"

namespace kro::toolkit {
class ToolKit;
}

namespace kro::agent {

// The tool groups of an agent, as the data model defines them.
using models::ToolGroup;

struct AgentOptions {
    // A registered provider name or one of its aliases ("claude-code").
    std::string provider;
    std::optional<std::string> model;
    // Used when no model is given: the provider's model for the tier.
    std::optional<models::ModelTier> tier;
    std::optional<std::string> system_prompt;
    // The tools the agent may use; ALL when none. ValueError when empty.
    std::optional<ToolGroup> tools;
    std::vector<models::MCPServer> mcp_servers;
    // Tool kits served for each run: every kit gets a server of its own on
    // the loopback address (its as_server), which the agent program reaches
    // with the server's token. The servers stop when the run ends, however
    // it ends.
    std::vector<std::shared_ptr<toolkit::ToolKit>> tool_servers;
    // Further session options ("cwd", "reasoning", a provider's own); they
    // win over what the settings above make of the same name.
    provider::Options options = provider::Options::object();
    // Installed as the process-wide display for the run (and put back
    // after); none keeps the process-wide one.
    std::shared_ptr<display::Display> display;
    provider::StepCallback on_step;
    std::shared_ptr<logger::AgentLogger> logger;
    // Continue this stored conversation instead of starting a new one.
    std::optional<models::Trajectory> resume;
    // Where the trajectory is stored after a run (also after a failed one).
    std::optional<std::string> save_path;
};

// A run whose trajectory save_path could not take: the save's failure (and
// where the trajectory was kept instead), with the trajectory the run has,
// which the caller may still show. A run that failed (or was interrupted)
// before its save carries that failure too: it is what the caller tells
// first and exits with, the save's failure after it.
class UnsavedRunError : public common::kept_file::NotWrittenError {
public:
    UnsavedRunError(const common::kept_file::NotWrittenError& failure, models::Trajectory trajectory,
                    std::exception_ptr run_failure = nullptr)
        : NotWrittenError(failure), trajectory_(std::move(trajectory)), run_failure_(std::move(run_failure)) {}
    const models::Trajectory& trajectory() const { return trajectory_; }
    // The run's own failure; null for a run that ended as it should.
    const std::exception_ptr& run_failure() const { return run_failure_; }

private:
    models::Trajectory trajectory_;
    std::exception_ptr run_failure_;
};

class Agent {
public:
    // ValueError for an unknown provider (naming the known ones), an empty
    // tool group or a missing tool kit.
    explicit Agent(AgentOptions options);

    const std::string& provider_name() const { return _provider_name; }
    provider::Provider& provider() { return *_provider; }

    // Sends the messages in order in one session and returns its
    // trajectory. A message stopped by the usage limit ends the run there:
    // usage_limit_minutes() then tells the wait. Errors and interruptions of
    // the run pass to the caller after the session has ended and the tool
    // servers stopped. The trajectory holds no server's headers. A
    // save_path that cannot take the trajectory (of a run that ended, or
    // of one that failed) is UnsavedRunError.
    models::Trajectory run(const std::vector<std::string>& messages);
    // One message: run({prompt}).
    models::Trajectory completion(const std::string& prompt);

    // Minutes to wait after a run that the usage limit stopped; else none.
    std::optional<int64_t> usage_limit_minutes() const { return _limit_minutes; }

    // The session options the next run will use (without tool servers).
    provider::Options session_options() const;

private:
    AgentOptions _options;
    std::string _provider_name;
    std::unique_ptr<provider::Provider> _provider;
    std::optional<int64_t> _limit_minutes;
};

// Registers the providers built into the library ("claude_code", with the
// aliases "claude-code" and "claude", and "codex"); runs once.
void register_builtin_providers();

}  // namespace kro::agent
