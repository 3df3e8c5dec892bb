/*
 * Runs messages through one provider session per run. The constructor registers the built-in
 * providers once, checks the tool group and kits and creates the provider; session_options merges
 * derived settings beneath the caller's own options. run installs the display, serves each tool
 * kit, starts or resumes a session, and sends messages until one hits a usage limit. It then ends
 * the session, strips server headers and saves the trajectory, while a Cleanup object stops the
 * servers and restores the display on every exit.
 */
#include "kro/agent/agent.hpp"

#include <mutex>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "kro/providers/claude_code.hpp"
#include "kro/providers/codex.hpp"
#include "kro/providers/opencode.hpp"
#include "kro/providers/tuitail.hpp"
#include "kro/toolkit/toolkit.hpp"

namespace kro::agent {

// call_once keeps repeated or concurrent calls (every Agent constructor makes one) from
// registering a name twice; four names are registered, and only "claude_code" gets aliases.
void register_builtin_providers() {
    static std::once_flag once;
    std::call_once(once, [] {
        provider::register_provider(
            "claude_code", [] { return std::make_unique<providers::claude_code::ClaudeCodeProvider>(); },
            {"claude-code", "claude"});
        provider::register_provider("codex", [] { return std::make_unique<providers::codex::CodexProvider>(); });
        provider::register_provider("tuitail",
                                    [] { return std::make_unique<providers::tuitail::TuitailProvider>(); });
        provider::register_provider("opencode",
                                    [] { return std::make_unique<providers::opencode::OpencodeProvider>(); });
    });
}

namespace {

// How the agent program reaches a kit's running server.
models::MCPServer served(const mcp::MCPServerHandle& handle) {
    // The handle's id becomes the server name; insert_or_assign lets a later header of the same
    // name replace an earlier one.
    models::MCPServer s;
    s.name = handle.id();
    s.url = handle.url();
    for (const auto& [name, value] : handle.headers()) s.headers.insert_or_assign(name, value);
    return s;
}

}  // namespace

// Registration comes first so built-in names resolve in create_provider; the tool group is checked
// and a null kit refused before any provider is made, while a non-object options value is caught
// only after.
Agent::Agent(AgentOptions options) : _options(std::move(options)) {
    register_builtin_providers();
    if (_options.tools) provider::check_tool_group(*_options.tools);
    for (const auto& kit : _options.tool_servers)
        if (!kit) throw common::ValueError("tool_servers holds no tool kit at one of its places");
    _provider = provider::create_provider(_options.provider);
    _provider_name = _provider->name();
    if (!_options.options.is_object()) throw common::TypeError("options must be an object");
}

provider::Options Agent::session_options() const {
    provider::Options out = provider::Options::object();
    std::optional<std::string> model = _options.model;
    // An absent or empty model falls back to the tier's model, e.g. model "" with a tier set asks
    // resolve_model; when the result is still missing or empty, no "model" key is written.
    if ((!model || model->empty()) && _options.tier) model = _provider->resolve_model(*_options.tier);
    if (model && !model->empty()) out["model"] = *model;
    if (_options.system_prompt) out["system_prompt"] = *_options.system_prompt;
    // The caller's options are merged last, so a caller "model" or limit key overrides the derived
    // one.
    provider::Options limits = _provider->resolve_tool_restrictions(_options.tools.value_or(ToolGroup::ALL));
    for (auto it = limits.begin(); it != limits.end(); ++it) out[it.key()] = it.value();
    for (auto it = _options.options.begin(); it != _options.options.end(); ++it) out[it.key()] = it.value();
    return out;
}

models::Trajectory Agent::completion(const std::string& prompt) { return run({prompt}); }

models::Trajectory Agent::run(const std::vector<std::string>& messages) {
    // Cleared first so usage_limit_minutes reports only this run's limit.
    _limit_minutes.reset();
    provider::Options options = session_options();
    // The child starts in the folder current now, whatever another thread
    // makes the working directory later.
    if (!options.contains("cwd") || options["cwd"].is_null()) options["cwd"] = common::paths::cwd();

    // The display of this run, put back on every way out.
    std::shared_ptr<display::Display> previous;
    bool swapped = false;
    if (_options.display) {
        previous = display::get_global_display();
        display::set_global_display(_options.display);
        swapped = true;
    }
    // Every server started for the run is stopped on every way out,
    // interruptions included, before the display is put back.
    std::vector<mcp::MCPServerHandle> started;
    // Built before any server starts, so a kit whose as_server throws still leaves the earlier
    // servers stopped. Servers stop in reverse start order, and a failing stop is swallowed so the
    // rest are still tried and the destructor never throws.
    struct Cleanup {
        std::vector<mcp::MCPServerHandle>& servers;
        bool swapped;
        std::shared_ptr<display::Display>& previous;
        ~Cleanup() {
            for (auto it = servers.rbegin(); it != servers.rend(); ++it) {
                try {
                    it->stop();
                } catch (const std::exception&) {
                }
            }
            if (swapped) display::set_global_display(previous);
        }
    } cleanup{started, swapped, previous};

    std::vector<models::MCPServer> servers = _options.mcp_servers;
    for (const auto& kit : _options.tool_servers) {
        started.push_back(kit->as_server());
        servers.push_back(served(started.back()));
    }

    std::unique_ptr<provider::ProviderSession> session;
    // A stored trajectory with no agent name is accepted; one made by another provider, or one
    // lacking a resume key, raises before any session exists. The resumed session gets no
    // system_prompt option.
    if (_options.resume) {
        const models::Trajectory& stored = *_options.resume;
        if (!stored.agent.empty() && stored.agent != _provider_name)
            throw common::ValueError("the trajectory was made by " + stored.agent + ", not by " + _provider_name);
        auto key = _provider->resume_key_from_trajectory(stored);
        if (!key)
            throw common::ValueError("the trajectory holds no key to resume its " + _provider_name +
                                     " conversation");
        options.erase("system_prompt");
        session = _provider->resume_session(servers, stored.session_id, *key, stored, options);
    } else {
        session = _provider->start_session(servers, options);
    }
    if (_options.on_step) session->set_step_callback(_options.on_step);
    if (_options.logger) session->set_logger(_options.logger);

    // Used on both exits: ends the session and clears the headers of every MCP server in the
    // trajectory, where the kits' tokens would be.
    auto finish = [&] {
        models::Trajectory t = session->end();
        // The servers' tokens end with the run and are nobody's business.
        for (auto& s : t.mcp_servers) s.headers.clear();
        return t;
    };
    auto save = [&](const models::Trajectory& t) {
        if (_options.save_path) models::write_trajectory_file(*_options.save_path, t);
    };
    // Messages go in order, and the first turn with a reported usage limit ends the loop: of three
    // messages, a limit on the second leaves the third unsent.
    try {
        for (const auto& message : messages) {
            models::Turn turn = session->send(message);
            if (auto minutes = session->detect_usage_limit(turn)) {
                _limit_minutes = minutes;
                break;
            }
        }
    } catch (...) {
        // The failure stays the run's: a save that fails after it is told
        // beside it, not in its place.
        const std::exception_ptr failure = std::current_exception();
        // On failure the session is still ended and its trajectory saved; a NotWrittenError from
        // the save is wrapped together with the original failure, otherwise the original is
        // rethrown.
        models::Trajectory t = finish();
        try {
            save(t);
        } catch (const common::kept_file::NotWrittenError& e) {
            throw UnsavedRunError(e, std::move(t), failure);
        }
        throw;
    }
    // A normal end saves the same way; an UnsavedRunError raised here carries no run failure.
    models::Trajectory t = finish();
    try {
        save(t);
    } catch (const common::kept_file::NotWrittenError& e) {
        throw UnsavedRunError(e, std::move(t));
    }
    return t;
}

}  // namespace kro::agent
