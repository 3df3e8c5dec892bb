/*
 * Runs the agent program as a child process once per send, with streamed JSON output. The message
 * goes on standard input, and the same conversation continues by session id. ClaudeCodeSession
 * builds the command line and a filtered environment, and writes the system prompt and MCP server
 * list to private files when they are first needed. Each output line goes to a ClaudeReader, which
 * turns assistant and user events into content blocks, tool results, usage and cost. After the
 * run, send uses the exit code and the reader's result to decide between a normal turn, a
 * usage-limit turn and an error, while ClaudeCodeProvider maps options, tool groups and stored
 * trajectories onto sessions.
 */
#include "kro/providers/claude_code.hpp"

#include <chrono>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "kro/auth/health.hpp"
#include "kro/config.hpp"
#include "kro/pricing.hpp"
#include "kro/providers/session_support.hpp"
#include "kro/providers/usage_limit.hpp"

namespace kro::providers::claude_code {

using common::ordered_json;
namespace support = session_support;

std::unique_ptr<child_process::Child> default_process_starter(const child_process::LaunchSpec& spec) {
    return child_process::Child::start(spec);
}

// A function-local static that send calls through for every launch; replacing its value changes
// how all later sends start the program.
ProcessStarter& process_starter() {
    static ProcessStarter starter = default_process_starter;
    return starter;
}

void _register_process(pid_t pid) { child_process::register_process(pid); }

void _unregister_process(pid_t pid) { child_process::unregister_process(pid); }

std::optional<int64_t> detect_usage_limit(std::string_view text) { return usage_limit::detect(text); }

// Removed from the inherited environment of every launch by _child_env.
const std::vector<std::string>& NESTED_SESSION_ENV() {
    static const std::vector<std::string> names = {"CLAUDECODE", "CLAUDE_CODE_SESSION_ID",
                                                   "CLAUDE_CODE_CHILD_SESSION", "CLAUDE_CODE_SSE_PORT",
                                                   "CLAUDE_CODE_ENTRYPOINT"};
    return names;
}

// The table's order sets the order of names in the tools option and in the probe's disallowed
// list.
const std::vector<std::pair<models::ToolGroup, std::vector<std::string>>>& TOOLS_BY_GROUP() {
    using models::ToolGroup;
    static const std::vector<std::pair<ToolGroup, std::vector<std::string>>> table = {
        {ToolGroup::READER, {"Read", "Glob", "Grep", "LS", "NotebookRead"}},
        {ToolGroup::WRITER, {"Write", "Edit", "MultiEdit", "NotebookEdit"}},
        {ToolGroup::EXEC, {"Bash", "BashOutput", "KillShell"}},
        {ToolGroup::WEB, {"WebFetch", "WebSearch"}},
        {ToolGroup::PARALLEL, {"Task", "Agent"}},
        {ToolGroup::INTERACTION, {"AskUserQuestion", "ExitPlanMode"}},
    };
    return table;
}

namespace {

// Joined with bare commas, so {"Read","Glob"} becomes "Read,Glob".
std::string joined(const std::vector<std::string>& names) { return common::join(names, ","); }

// A string is returned as is. In an array only text parts count, joined by line feeds, so [text
// "a", image, text "b"] gives "a\nb". Any other value gives an empty string.
std::string content_text(const ordered_json& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    if (content.is_array())
        for (const auto& part : content)
            if (part.is_object() && support::text_of(part, "type") == "text") {
                if (!out.empty()) out += "\n";
                out += support::text_of(part, "text");
            }
    return out;
}

}  // namespace

// --- session --------------------------------------------------------------------

ClaudeCodeSession::ClaudeCodeSession(std::vector<models::MCPServer> mcp_servers, std::optional<std::string> model,
                                     std::optional<std::string> system_prompt,
                                     std::optional<std::string> session_id,
                                     std::optional<std::vector<std::string>> disallowed_tools,
                                     std::optional<std::string> reasoning, std::optional<std::string> cwd,
                                     std::optional<std::vector<std::string>> allowed_tools,
                                     std::optional<std::vector<std::string>> tools)
    : RecordedSession(std::move(mcp_servers), std::move(session_id), std::move(model), std::move(system_prompt),
                      std::move(reasoning), std::move(cwd)),
      _disallowed_tools(std::move(disallowed_tools)),
      _allowed_tools(std::move(allowed_tools)),
      _tools(std::move(tools)) {}

// Removes the private files even when end was never called.
ClaudeCodeSession::~ClaudeCodeSession() { _remove_mcp_config(); }

// Each removal's error is swallowed so that one failure does not keep the other path set. Both
// paths and the folder handle are always reset, so a second call removes nothing.
void ClaudeCodeSession::_remove_mcp_config() {
    for (auto* file : {&_mcp_config_path, &_system_prompt_path}) {
        try {
            if (*file) common::files::remove_file(**file);
        } catch (const std::exception&) {
        }
        file->reset();
    }
    _private_dir.reset();
}

// Created on first need and shared by the prompt file and the MCP config.
const std::string& ClaudeCodeSession::_ensure_private_dir() {
    if (!_private_dir) _private_dir = std::make_unique<run_folder::RunFolder>("kro-claude-");
    return _private_dir->path();
}

// A missing or empty prompt writes no file. Otherwise the file is written once per session and its
// path reused on later calls.
std::optional<std::string> ClaudeCodeSession::_ensure_system_prompt_file() {
    if (!_system_prompt || _system_prompt->empty()) return std::nullopt;
    if (_system_prompt_path) return _system_prompt_path;
    // A file, not an argument: Linux refuses any one argument over 128 KiB.
    std::string path = common::paths::join(_ensure_private_dir(), "system-prompt.md");
    support::write_private_file(path, *_system_prompt);
    _system_prompt_path = path;
    return path;
}

// None until the session has sent; after that, the session id, which the init event may have
// replaced.
std::optional<std::string> ClaudeCodeSession::resume_key() const {
    if (!_has_sent) return std::nullopt;
    return _session_id;
}

// Built once per session; later sends reuse the same path.
std::optional<std::string> ClaudeCodeSession::_ensure_mcp_config() {
    if (_mcp_servers.empty()) return std::nullopt;
    if (_mcp_config_path) return _mcp_config_path;
    ordered_json servers = ordered_json::object();
    for (const auto& s : _mcp_servers) {
        ordered_json entry = ordered_json::object();
        // A remote server gets http with its url, plus headers only when there are some. Any other
        // server gets stdio with command, args and an env object that is always present, even when
        // empty.
        if (s.is_remote()) {
            entry["type"] = "http";
            entry["url"] = s.url;
            // The file is private (0600): the server's token stays off the
            // command line.
            if (!s.headers.empty()) {
                ordered_json headers = ordered_json::object();
                for (const auto& [k, v] : s.headers) headers[k] = v;
                entry["headers"] = headers;
            }
        } else {
            entry["type"] = "stdio";
            entry["command"] = s.command;
            entry["args"] = s.args;
            ordered_json env = ordered_json::object();
            for (const auto& [k, v] : s.env) env[k] = v;
            entry["env"] = env;
        }
        // Servers are keyed by name, so a later server with the same name replaces the earlier
        // entry.
        servers[s.name] = entry;
    }
    ordered_json config = {{"mcpServers", servers}};
    std::string path = common::paths::join(_ensure_private_dir(), "mcp.json");
    support::write_private_file(path, common::dumps_pretty(config));
    _mcp_config_path = path;
    return path;
}

std::vector<std::string> ClaudeCodeSession::_build_command(const std::string& /*message*/) {
    std::vector<std::string> cmd = {"claude", "-p", "--output-format", "stream-json", "--verbose"};
    // The first send names the new conversation with --session-id; every later send continues it
    // with --resume and the same id.
    if (_has_sent) {
        cmd.insert(cmd.end(), {"--resume", _session_id});
    } else {
        cmd.insert(cmd.end(), {"--session-id", _session_id});
    }
    if (_model && !_model->empty()) cmd.insert(cmd.end(), {"--model", *_model});
    if (_reasoning && !_reasoning->empty()) cmd.insert(cmd.end(), {"--effort", *_reasoning});
    // The system prompt file is passed only on the first send.
    if (!_has_sent)
        if (auto path = _ensure_system_prompt_file()) cmd.insert(cmd.end(), {"--system-prompt-file", *path});
    // Unlike the allowed and disallowed lists, a set but empty tools list is still passed, as an
    // empty value.
    if (_tools) cmd.insert(cmd.end(), {"--tools", joined(*_tools)});
    if (auto path = _ensure_mcp_config()) cmd.insert(cmd.end(), {"--mcp-config", *path});
    if (_allowed_tools && !_allowed_tools->empty()) cmd.insert(cmd.end(), {"--allowedTools", joined(*_allowed_tools)});
    if (_disallowed_tools && !_disallowed_tools->empty())
        cmd.insert(cmd.end(), {"--disallowedTools", joined(*_disallowed_tools)});
    // The message goes on standard input (see send): it may be longer than
    // one argument can be, and read there it can never pass for an option.
    return cmd;
}

std::vector<std::string> ClaudeCodeSession::_child_env() const {
    return child_process::without(child_process::current_environment(), NESTED_SESSION_ENV());
}

// --- the event reader -----------------------------------------------------------

std::vector<models::ContentBlock> assistant_blocks(const ordered_json& record) {
    // Keeps text, thinking and tool_use blocks in stream order and drops any other type and any
    // non-object entry. A tool's arguments are set only when input is an object.
    std::vector<models::ContentBlock> out;
    auto msg = record.find("message");
    if (msg == record.end() || !msg->is_object()) return out;
    auto content = msg->find("content");
    if (content == msg->end() || !content->is_array()) return out;
    for (const auto& block : *content) {
        if (!block.is_object()) continue;
        std::string type = support::text_of(block, "type");
        if (type == "text") {
            out.push_back(models::TextBlock{support::text_of(block, "text")});
        } else if (type == "thinking") {
            out.push_back(models::ThinkingBlock{support::text_of(block, "thinking")});
        } else if (type == "tool_use") {
            models::ToolUse tool;
            tool.id = support::text_of(block, "id");
            tool.name = support::text_of(block, "name");
            auto input = block.find("input");
            if (input != block.end() && input->is_object()) tool.arguments = *input;
            out.push_back(std::move(tool));
        }
    }
    return out;
}

// Finds the ToolUse for each tool_result through the id-to-index map and fills its output and
// error flag in place, then calls on_result. Results whose id is not in the map are skipped.
void pair_tool_results(const ordered_json& record, std::vector<models::ContentBlock>& blocks,
                       const ToolIndex& tool_blocks, const std::function<void(const models::ToolUse&)>& on_result) {
    auto msg = record.find("message");
    if (msg == record.end() || !msg->is_object()) return;
    auto content = msg->find("content");
    if (content == msg->end() || !content->is_array()) return;
    for (const auto& item : *content) {
        if (!item.is_object() || support::text_of(item, "type") != "tool_result") continue;
        auto at = tool_blocks.find(support::text_of(item, "tool_use_id"));
        if (at == tool_blocks.end()) continue;
        // The index must point at a ToolUse in blocks; std::get throws otherwise.
        auto& tool = std::get<models::ToolUse>(blocks[at->second]);
        auto c = item.find("content");
        tool.output = c == item.end() ? "" : content_text(*c);
        auto err = item.find("is_error");
        // Only a JSON true marks an error; a string or a number counts as false.
        tool.is_error = err != item.end() && err->is_boolean() && err->get<bool>();
        on_result(tool);
    }
}

// Missing or non-object usage gives zero stats. Cache creation tokens count as cache writes.
models::UsageStats message_usage(const ordered_json& message) {
    models::UsageStats usage;
    auto u = message.is_object() ? message.find("usage") : message.end();
    if (!message.is_object() || u == message.end() || !u->is_object()) return usage;
    usage.input_tokens = support::count_of(*u, "input_tokens");
    usage.output_tokens = support::count_of(*u, "output_tokens");
    usage.cache_read_tokens = support::count_of(*u, "cache_read_input_tokens");
    usage.cache_write_tokens = support::count_of(*u, "cache_creation_input_tokens");
    return usage;
}

void ClaudeReader::read(std::string_view line, event_reader::EventSink& sink) {
    // Lines that parse_event rejects produce nothing.
    auto event = support::parse_event(line);
    if (!event) return;
    const std::string type = support::text_of(*event, "type");
    if (type == "system" && support::text_of(*event, "subtype") == "init") {
        _init_seen = true;
        // The program names its session: keep continuing that one.
        std::string sid = support::text_of(*event, "session_id");
        // An empty id in the event leaves the current session id as it is.
        if (!sid.empty()) _session_id = sid;
        std::string model = support::text_of(*event, "model");
        // A model already known is never replaced by the one the event names.
        if (!_model && !model.empty()) _model = model;
        auto servers = event->find("mcp_servers");
        // Any server reported as failed aborts the read with a RuntimeError naming it.
        if (servers != event->end() && servers->is_array())
            for (const auto& s : *servers)
                if (support::text_of(s, "status") == "failed")
                    throw common::RuntimeError("claude could not start the MCP server " +
                                               common::repr(support::text_of(s, "name")) + "; the run was stopped");
    } else if (type == "assistant") {
        auto msg = event->find("message");
        const ordered_json empty = ordered_json::object();
        const ordered_json& m = msg != event->end() && msg->is_object() ? *msg : empty;
        auto err = event->find("error");
        // An event-level error that is not null, or the "<synthetic>" model, records the message
        // text as the error text and adds no blocks and no step.
        if ((err != event->end() && !err->is_null()) || support::text_of(m, "model") == "<synthetic>") {
            // The program's own notice of a failed request, not the model's words.
            auto content = m.find("content");
            if (content != m.end()) _error_text = content_text(*content);
            return;
        }
        // Usage counts per API message id (the stream repeats a message's
        // usage on every block of it); a message without one is passed over.
        std::string id = support::text_of(m, "id");
        if (!id.empty()) _usage.add(id, message_usage(m));
        // Each tool use's index in _blocks is recorded so a later user event can attach its
        // result; a repeated id points at the newest block.
        for (auto& block : assistant_blocks(*event)) {
            const std::size_t at = add_block(std::move(block), sink);
            if (auto* tool = std::get_if<models::ToolUse>(&_blocks[at])) _tool_blocks[tool->id] = at;
        }
        // step always receives every block of the turn so far, not only the new ones.
        sink.step(_blocks);
    } else if (type == "user") {
        // Results fill the existing ToolUse blocks in place; the step then shows them completed.
        pair_tool_results(*event, _blocks, _tool_blocks, [&](const models::ToolUse& tool) { sink.tool_result(tool); });
        sink.step(_blocks);
    } else if (type == "result") {
        _result_seen = true;
        auto is_error = event->find("is_error");
        // A true is_error, or any subtype containing "error", marks the result as failed.
        _result_is_error = (is_error != event->end() && is_error->is_boolean() && is_error->get<bool>()) ||
                           common::contains(support::text_of(*event, "subtype"), "error");
        _result_text = support::text_of(*event, "result");
        auto usage = event->find("usage");
        // Wrapped so that message_usage, which looks under "usage", can read it. usage() then
        // prefers it to the sum of the per-message counts.
        if (usage != event->end() && usage->is_object()) _result_usage = message_usage(ordered_json{{"usage", *usage}});
        auto cost = event->find("total_cost_usd");
        // Recorded only when the value is numeric.
        if (cost != event->end() && cost->is_number()) _reported_cost = cost->get<double>();
    }
}

// The result event's totals win; without one, the per-message-id sum is used.
models::UsageStats ClaudeReader::usage() const { return _result_usage ? *_result_usage : _usage.total(); }

// --- hooks of the interactive provider ------------------------------------------------

std::vector<models::ContentBlock> ClaudeCodeSession::_parse_assistant_blocks(const ordered_json& record) const {
    return assistant_blocks(record);
}

// Appends each parsed block, indexes tool uses by id for later results and shows the block on the
// display and logger.
void ClaudeCodeSession::_emit_blocks(const std::vector<models::ContentBlock>& parsed,
                                     std::vector<models::ContentBlock>& blocks, ToolIndex& tool_blocks,
                                     display::Display* display) {
    for (const auto& block : parsed) {
        blocks.push_back(block);
        if (auto* tool = std::get_if<models::ToolUse>(&block)) tool_blocks[tool->id] = blocks.size() - 1;
        support::show_block(block, display, _logger.get());
    }
}

void ClaudeCodeSession::_pair_tool_results(const ordered_json& record, std::vector<models::ContentBlock>& blocks,
                                           ToolIndex& tool_blocks, display::Display* display) {
    pair_tool_results(record, blocks, tool_blocks, [&](const models::ToolUse& tool) {
        support::show_tool_result(tool, display, _logger.get());
    });
}

models::UsageStats ClaudeCodeSession::_usage_from_message(const ordered_json& message) {
    return message_usage(message);
}

models::Turn ClaudeCodeSession::send(const std::string& message) {
    std::shared_ptr<display::Display> display = display::get_global_display();
    _emit_send_preamble(message, display.get());
    child_process::LaunchSpec spec;
    spec.argv = _build_command(message);
    // The message travels on standard input, never as an argument.
    spec.input = message;
    spec.env = _child_env();
    if (_cwd && !_cwd->empty()) spec.cwd = _cwd;
    _limit_text.reset();

    ClaudeReader reader;
    auto started = std::chrono::steady_clock::now();

    std::unique_ptr<child_process::Child> child;
    try {
        child = process_starter()(spec);
    } catch (const common::FileNotFoundError&) {
        throw common::RuntimeError(std::string(NOT_FOUND_MESSAGE));
    }

    // The session and model the program named are the session's, however
    // the run ends; once the program has started, its session exists.
    auto keep_names = [&] {
        if (reader.session_id()) _session_id = *reader.session_id();
        if ((!_model || _model->empty()) && reader.model()) _model = reader.model();
        if (reader.init_seen()) _has_sent = true;
    };
    int exit_code = 0;
    try {
        exit_code = _read_run(*child, reader, display.get());
    } catch (...) {
        // The raw output is kept even when the read throws, so last_raw_output shows what the
        // program printed.
        _last_raw_output = child->stdout_text();
        keep_names();
        throw;
    }
    _last_raw_output = child->stdout_text();
    // Copied before the Child is destroyed, since its text goes with it.
    const std::string stderr_text = child->stderr_text();
    child.reset();
    const int64_t duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    keep_names();

    // A run fails on a nonzero exit, on a missing result event or on a result flagged as an error.
    if (exit_code != 0 || !reader.result_seen() || reader.result_is_error()) {
        // The first non-empty source wins. For exit code 1 with no result event and a synthetic
        // error notice, why is that notice; with nothing from the reader, it falls back to stderr.
        std::string why = reader.result_is_error() && !reader.result_text().empty() ? reader.result_text()
                          : !reader.error_text().empty()                            ? reader.error_text()
                          : !reader.result_text().empty() && exit_code != 0         ? reader.result_text()
                                                                                    : stderr_text;
        // Masked with the launch environment and cut to 1000 code points before it is matched or
        // shown.
        why = child_process::error_text(why, spec.env);
        // A usage limit is recorded as a turn and returned, not thrown, and the session counts as
        // having sent.
        if (claude_code::detect_usage_limit(why)) {
            // The account's limit is an answer, not a failure: the caller
            // reads the wait from the turn.
            _has_sent = true;
            return _record_limit_turn(message, why, duration_ms, display.get());
        }
        // The head names the first cause that applies: exit code 0 with no result event gives
        // "claude ended without a result".
        std::string head = exit_code != 0          ? "claude exited with code " + std::to_string(exit_code)
                           : !reader.result_seen() ? "claude ended without a result"
                                                   : "claude reported an error";
        throw common::RuntimeError(why.empty() ? head : head + ": " + why);
    }

    models::UsageStats usage = reader.usage();
    // The program's own price when it gives one; the rate table otherwise.
    if (reader.reported_cost() > 0)
        usage.cost_usd = reader.reported_cost();
    else
        pricing::price_usage(_agent_name(), _model.value_or(""), usage);
    models::Turn turn{message, reader.take_blocks(), usage, duration_ms};
    _has_sent = true;
    _record_turn(turn, display.get());
    return turn;
}

models::Trajectory ClaudeCodeSession::end() {
    // The private files are removed before the trajectory is built. The destructor's later call
    // finds both paths reset and removes nothing.
    _remove_mcp_config();
    return RecordedSession::end();
}

// --- provider -------------------------------------------------------------------

const std::set<std::string>& ClaudeCodeProvider::EXTRA_SESSION_OPTIONS() {
    // Accepted in addition to the common options and read by start_session and resume_session.
    static const std::set<std::string> names = {"allowed_tools", "disallowed_tools", "tools"};
    return names;
}

std::optional<std::string> ClaudeCodeProvider::resolve_model(models::ModelTier tier) const {
    return config::get_model(name(), tier);
}

provider::Options ClaudeCodeProvider::resolve_tool_restrictions(models::ToolGroup tools) const {
    // An empty group raises ValueError before anything else. ALL gives no restriction at all.
    provider::check_tool_group(tools);
    if (tools == models::ToolGroup::ALL) return provider::Options::object();
    std::vector<std::string> offered;
    // Offers the union of the names of every group that overlaps the request: READER and EXEC give
    // Read, Glob, Grep, LS, NotebookRead, Bash, BashOutput and KillShell.
    for (const auto& [group, names] : TOOLS_BY_GROUP())
        if (!(tools & group).empty()) offered.insert(offered.end(), names.begin(), names.end());
    return provider::Options{{"tools", offered}};
}

provider::Options ClaudeCodeProvider::_limit_probe_kwargs() const {
    std::vector<std::string> all;
    // Disallows every tool name in the table for the probe session.
    for (const auto& [group, names] : TOOLS_BY_GROUP()) all.insert(all.end(), names.begin(), names.end());
    return provider::Options{{"disallowed_tools", all}};
}

std::optional<auth::health::AuthSignal> ClaudeCodeProvider::check_auth() const {
    return auth::health::claude_auth_signal();
}

std::unique_ptr<provider::ProviderSession> ClaudeCodeProvider::start_session(
    const std::vector<models::MCPServer>& mcp_servers, const provider::Options& kwargs) {
    // Unknown option names only cause a warning. cwd is resolved before the session exists, so a
    // path that is not a directory throws here.
    warn_unknown_options(kwargs);
    auto cwd = resolve_cwd(provider::text_option(kwargs, "cwd"));
    return std::make_unique<ClaudeCodeSession>(
        mcp_servers, provider::text_option(kwargs, "model"), provider::text_option(kwargs, "system_prompt"),
        provider::text_option(kwargs, "session_id"), support::text_list_option(kwargs, "disallowed_tools"),
        provider::text_option(kwargs, "reasoning"), cwd, support::text_list_option(kwargs, "allowed_tools"),
        support::text_list_option(kwargs, "tools"));
}

std::optional<std::string> ClaudeCodeProvider::resume_key_from_trajectory(
    const models::Trajectory& trajectory) const {
    // A missing or empty entry means there is nothing to resume.
    const std::string* key = trajectory.metadata.find("claude_session_id");
    if (!key || key->empty()) return std::nullopt;
    return *key;
}

std::unique_ptr<provider::ProviderSession> ClaudeCodeProvider::resume_session(
    const std::vector<models::MCPServer>& mcp_servers, const std::string& /*session_id*/,
    const std::string& resume_key, const std::optional<models::Trajectory>& trajectory,
    const provider::Options& kwargs) {
    warn_unknown_options(kwargs);
    auto cwd = resolve_cwd(provider::text_option(kwargs, "cwd"));
    // The session_id argument is not used: the resume key becomes the session's id, and it must
    // match the UUID form.
    if (resume_key.empty()) throw common::ValueError("resume_key must not be empty");
    support::check_resume_key("claude", resume_key, support::UUID_RESUME_KEY());
    auto model = provider::text_option(kwargs, "model");
    // A non-empty model from kwargs wins; otherwise the trajectory's non-empty model is used, else
    // none.
    if ((!model || model->empty()) && trajectory && !trajectory->model.empty()) model = trajectory->model;
    std::optional<std::string> system_prompt, reasoning;
    // The system prompt and reasoning come only from the trajectory; kwargs entries of those names
    // are not read here.
    if (trajectory && trajectory->system_prompt && !trajectory->system_prompt->empty())
        system_prompt = trajectory->system_prompt;
    if (trajectory && trajectory->reasoning && !trajectory->reasoning->empty()) reasoning = trajectory->reasoning;
    auto session = std::make_unique<ClaudeCodeSession>(
        mcp_servers, model, system_prompt, resume_key, support::text_list_option(kwargs, "disallowed_tools"),
        reasoning, cwd, support::text_list_option(kwargs, "allowed_tools"), support::text_list_option(kwargs, "tools"));
    session->_mark_sent();
    // The stored trajectory, when given, reseeds turns, usage, duration and creation time after
    // the session is marked as sent.
    if (trajectory) session->_restore_from_trajectory(*trajectory);
    return session;
}

}  // namespace kro::providers::claude_code
