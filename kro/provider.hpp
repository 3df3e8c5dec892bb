#pragma once
// The interface every agent-program provider implements: a Provider starts
// and resumes sessions of one agent program; a ProviderSession is one live
// conversation with it. The operations that have a body here are the
// defaults a provider gets unless it overrides them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "kro/auth/health.hpp"
#include "kro/logger.hpp"
#include "kro/models.hpp"

namespace kro::provider {

// Named session options, in the order the caller gave them: a JSON object
// from option name to value. A null value is an option given as none; it
// still counts as given.
using Options = common::ordered_json;

// Called after each step of a send with the blocks of that step.
using StepCallback = std::function<void(const std::vector<models::ContentBlock>&)>;

// The option of that name as text: none when absent or null, TypeError
// naming the option when it holds anything else.
std::optional<std::string> text_option(const Options& options, std::string_view name);

class ProviderSession {
public:
    virtual ~ProviderSession() = default;

    // Sends the message and returns the agent's response turn.
    virtual models::Turn send(const std::string& message) = 0;
    // Finalises the session and returns the complete trajectory.
    virtual models::Trajectory end() = 0;
    // The trajectory accumulated so far.
    virtual models::Trajectory trajectory() const = 0;

    // Minutes to wait when the turn shows the provider's usage limit; none
    // by default.
    virtual std::optional<int64_t> detect_usage_limit(const models::Turn& turn);
    // The session id the agent program assigned; none by default.
    virtual std::optional<std::string> session_id() const;
    // The key the agent program needs to continue this conversation; none
    // by default, and until the program has assigned one.
    virtual std::optional<std::string> resume_key() const;
    // Re-seeds a fresh session with a stored trajectory's history, usage,
    // duration and creation time (kept when the trajectory's is empty), and
    // marks it as having sent.
    virtual void _restore_from_trajectory(const models::Trajectory& trajectory);
    // The program's raw standard output of the latest send; none by default.
    virtual std::optional<std::string> last_raw_output() const;
    // The callback to invoke after each step of a send; ignored by default.
    virtual void set_step_callback(StepCallback callback);
    // The logger that gets a one-line summary per event; ignored by default.
    virtual void set_logger(std::shared_ptr<logger::AgentLogger> logger);

protected:
    ProviderSession() = default;

    // Kept by every session under these names: the default restore writes
    // them, and each provider's send and resume maintain them.
    std::vector<models::Turn> _turns;
    models::UsageStats _total_usage;
    int64_t _total_duration_ms = 0;
    std::string _created_at;
    bool _has_sent = false;
};

class Provider {
public:
    virtual ~Provider() = default;

    // The options every provider accepts: "model", "system_prompt",
    // "session_id", "reasoning", "cwd".
    static const std::set<std::string>& SESSION_OPTIONS();
    // None in the base; a provider overrides extra_session_options().
    static const std::set<std::string>& EXTRA_SESSION_OPTIONS();
    // The two sets as this provider's class defines them.
    virtual const std::set<std::string>& session_options() const;
    virtual const std::set<std::string>& extra_session_options() const;

    // The provider identifier, e.g. "claude_code".
    virtual std::string name() const = 0;

    // One warning on the "kro.provider" logger naming the options (sorted)
    // that neither set holds; values are not looked at. Never throws.
    virtual void warn_unknown_options(const Options& kwargs) const;
    // None for none; else the path unchanged when it names a directory
    // (links followed, relative to the working directory), NotADirectoryError
    // "cwd is not a directory: <path>" otherwise.
    virtual std::optional<std::string> resolve_cwd(const std::optional<std::string>& cwd) const;
    // The model id for a tier; NotImplementedError by default.
    virtual std::optional<std::string> resolve_model(models::ModelTier tier) const;
    // Provider options that restrict the tools to `tools`; a new empty
    // object by default.
    virtual Options resolve_tool_restrictions(models::ToolGroup tools) const;
    // The usage-limit probe: minutes to wait, or none. Silences the
    // process-wide display, starts a session with the probe prompt and the
    // options of _limit_probe_kwargs(), sends "hi", asks the session, and
    // always ends the session and puts the display back. Errors pass after
    // that clean-up.
    virtual std::optional<int64_t> check_limit(const std::optional<std::string>& model = std::nullopt);
    // Extra session options of the probe; a new empty object by default.
    virtual Options _limit_probe_kwargs() const;
    // The executable's name on the search path; name() by default.
    virtual std::string binary_name() const;
    // The executable's full path on PATH, or none.
    virtual std::optional<std::string> find_binary() const;
    // What the credentials look like; none by default.
    virtual std::optional<auth::health::AuthSignal> check_auth() const;
    // Raw health signals: installed, where, credentials, and with `live`
    // (only when installed) the result of one probe. An ordinary error of
    // the probe is kept in `error`; interruptions pass through, as do errors
    // of name(), find_binary() and check_auth().
    virtual auth::health::ProviderHealth check_health(bool live = false,
                                                      const std::optional<std::string>& model = std::nullopt);
    // Whether start_interactive hands the terminal over; false by default.
    virtual bool supports_interactive() const { return false; }
    // Hands the terminal to the agent program; NotImplementedError by default.
    virtual models::InteractiveResult start_interactive(const std::string& initial_prompt,
                                                        const std::vector<models::MCPServer>& mcp_servers,
                                                        int64_t capture_bytes = 0, const Options& kwargs = {});
    // A new session with these tool servers and options.
    virtual std::unique_ptr<ProviderSession> start_session(const std::vector<models::MCPServer>& mcp_servers,
                                                           const Options& kwargs = {}) = 0;
    // The resume key a stored trajectory holds; none by default.
    virtual std::optional<std::string> resume_key_from_trajectory(const models::Trajectory& trajectory) const;
    // A session that continues an earlier conversation; NotImplementedError
    // by default.
    virtual std::unique_ptr<ProviderSession> resume_session(
        const std::vector<models::MCPServer>& mcp_servers, const std::string& session_id,
        const std::string& resume_key, const std::optional<models::Trajectory>& trajectory = std::nullopt,
        const Options& kwargs = {});

protected:
    Provider() = default;
};

// The system prompt and message of the usage-limit probe.
inline constexpr std::string_view PROBE_SYSTEM_PROMPT = "Reply with the single word 'ok'.";
inline constexpr std::string_view PROBE_MESSAGE = "hi";

// --- registry ----------------------------------------------------------------

// One provider class: its name and how to build an instance without
// arguments. Aliases share the same entry.
struct ProviderClass {
    std::string name;
    std::function<std::unique_ptr<Provider>()> make;
};
using ProviderClassPtr = std::shared_ptr<const ProviderClass>;

// ValueError for the empty tool group: a session offers at least one.
void check_tool_group(models::ToolGroup tools);

// Registers `name` and its aliases for one class; a key registered before
// is taken over by the new class and keeps its place.
void register_provider(const std::string& name, std::function<std::unique_ptr<Provider>()> make,
                       const std::vector<std::string>& aliases = {});
// Every key (names and aliases) with its class, in registration order.
std::vector<std::pair<std::string, ProviderClassPtr>> provider_registry();
// The class registered under `key`, or null.
ProviderClassPtr find_provider_class(std::string_view key);
// A new provider of the class registered under `key`; ValueError
// "Unknown provider 'x'. Available: ['a', 'b']" for an unknown key.
std::unique_ptr<Provider> create_provider(std::string_view key);
// Removes one key (tests).
void unregister_provider(std::string_view key);

}  // namespace kro::provider
