/*
 * Runs the codex command-line program once per message and turns its JSON event stream into
 * recorded turns. Remote MCP server headers become environment variables, and the settings that
 * name them are built as "-c" arguments; both derive from the same server list, so their variable
 * names match. CodexReader takes the stream line by line and collects blocks, usage, the thread id
 * and how the turn ended. CodexSession::send builds the command, starts the child and reads it,
 * then throws, records a usage-limit turn or records the finished turn. The session's _thread_id
 * and _has_sent decide whether the next run adds "resume"; CodexProvider validates options and
 * creates or resumes sessions.
 */
#include "kro/providers/codex.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <unordered_map>

#include "common/env_paths.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/regex.hpp"
#include "common/saturating.hpp"
#include "common/text.hpp"
#include "kro/auth/health.hpp"
#include "kro/config.hpp"
#include "kro/pricing.hpp"
#include "kro/providers/session_support.hpp"
#include "kro/providers/usage_limit.hpp"

namespace kro::providers::codex {

using common::ordered_json;
namespace support = session_support;

// The result carries its own quotes: a"b becomes "a\"b", so callers never add quotes around it.
std::string toml_string(std::string_view text) {
    // A JSON string is a TOML basic string, apart from JSON's "\/" which
    // the writer never produces.
    return ordered_json(common::sanitize_utf8(text)).dump();
}

// n is the server's index in the whole list, local servers included, so numbers can skip. m counts
// only one server's non-bearer headers. Example: [local, remote with "Authorization: Bearer abc"
// and "X-Key: k"] gives KRO_MCP_TOKEN_1 = abc and KRO_MCP_HEADER_1_0 = k.
std::vector<HeaderVariable> mcp_header_variables(const std::vector<models::MCPServer>& servers) {
    std::vector<HeaderVariable> out;
    for (std::size_t n = 0; n < servers.size(); ++n) {
        const auto& s = servers[n];
        if (!s.is_remote()) continue;
        std::size_t m = 0;
        for (const auto& [header, value] : s.headers) {
            HeaderVariable v{s.name, header, "", value, false};
            // The match is case-insensitive, and the value must be longer than "Bearer ", so an
            // empty token stays an ordinary header carrying the whole value.
            if (common::ascii_lower(header) == "authorization" && value.size() > 7 &&
                common::ascii_lower(value.substr(0, 7)) == "bearer ") {
                v.bearer = true;
                v.value = value.substr(7);
                v.variable = "KRO_MCP_TOKEN_" + std::to_string(n);
            } else {
                v.variable = "KRO_MCP_HEADER_" + std::to_string(n) + "_" + std::to_string(m++);
            }
            out.push_back(std::move(v));
        }
    }
    return out;
}

// Each setting is a pair of arguments, "-c" and "mcp_servers.NAME.KEY=VALUE". The server name goes
// in unquoted, while keys and values pass through toml_string or are built as TOML arrays and
// tables.
std::vector<std::string> default_mcp_config_args(const CodexSession& session) {
    std::vector<std::string> args;
    auto set = [&](const std::string& server, const std::string& key, const std::string& value) {
        args.push_back("-c");
        args.push_back("mcp_servers." + server + "." + key + "=" + value);
    };
    // Computed from the same list that send passes to mcp_header_variables, so the variable names
    // written here are the ones set in the child's environment.
    const auto header_variables = mcp_header_variables(session._mcp_servers_list());
    for (const auto& s : session._mcp_servers_list()) {
        if (s.is_remote()) {
            set(s.name, "url", toml_string(s.url));
            // Only the names of the variables go on the command line; the
            // values are in the child's environment alone.
            std::string table;
            // Variables are matched to the server by name. A bearer token gets its own setting;
            // every other header joins one inline table.
            for (const auto& v : header_variables) {
                if (v.server != s.name) continue;
                if (v.bearer)
                    set(s.name, "bearer_token_env_var", toml_string(v.variable));
                else
                    table += (table.empty() ? "" : ", ") + toml_string(v.header) + " = " + toml_string(v.variable);
            }
            // Example: {"X-Key" = "KRO_MCP_HEADER_1_0"}. A server with no headers gets no table at
            // all.
            if (!table.empty()) set(s.name, "env_http_headers", "{" + table + "}");
        } else {
            set(s.name, "command", toml_string(s.command));
            // A TOML array such as ["-y", "pkg"]; a server without args still gets "[]".
            std::string list = "[";
            for (std::size_t i = 0; i < s.args.size(); ++i) list += (i ? ", " : "") + toml_string(s.args[i]);
            set(s.name, "args", list + "]");
            // Unlike remote headers, a local server's environment values are written onto the
            // command line itself.
            if (!s.env.empty()) {
                std::string table = "{";
                bool first = true;
                for (const auto& [k, v] : s.env) {
                    table += (first ? "" : ", ") + toml_string(k) + " = " + toml_string(v);
                    first = false;
                }
                set(s.name, "env", table + "}");
            }
        }
        // exec runs without anyone to approve a call: the session's own
        // servers are trusted.
        set(s.name, "default_tools_approval_mode", toml_string("approve"));
        // A server that cannot start fails the run instead of leaving the
        // agent without its tools.
        set(s.name, "required", "true");
    }
    return args;
}

// One function-local builder serves every session. Replacing it changes the arguments of every
// later _build_command.
McpConfigArgs& mcp_config_args() {
    static McpConfigArgs builder = default_mcp_config_args;
    return builder;
}

std::optional<int64_t> detect_usage_limit(std::string_view text) { return usage_limit::detect(text); }

namespace {

// "MCP client for `docs` failed to start: …" and the startup summaries.
const common::Regex& mcp_failure() {
    // Checked against error events in read_error and against the cleaned standard error in send.
    static const common::Regex re(
        R"(MCP client for `[^`]*` failed to start|MCP startup (?:failed|incomplete)|required MCP servers failed to initialize)");
    return re;
}

// The program's own words from its standard error: the "Error:" line when
// there is one, without the backtrace and the start-up notices.
std::string stderr_message(const std::string& text) {
    // Example: "WARNING: proceeding…", "Error: boom", "Stack backtrace:" returns "boom". If no
    // Error line appears, every kept line comes back, each ending in a newline; the last Error
    // line wins.
    std::string kept, error_line;
    for (const auto& line : common::splitlines(text)) {
        if (line.rfind("Stack backtrace:", 0) == 0) break;
        if (line.rfind("WARNING: proceeding", 0) == 0 || line.rfind("Reading additional input", 0) == 0) continue;
        if (line.rfind("Error: ", 0) == 0) error_line = line.substr(7);
        kept += line + "\n";
    }
    return error_line.empty() ? kept : error_line;
}

// Precedence: the text parts of result.content joined by newlines, then the error's message or
// error string, then aggregated_output. Non-text content parts are skipped.
std::string tool_output(const ordered_json& item) {
    auto result = item.find("result");
    std::string out;
    if (result != item.end() && result->is_object()) {
        auto content = result->find("content");
        if (content != result->end() && content->is_array())
            for (const auto& part : *content)
                if (support::text_of(part, "type") == "text") {
                    if (!out.empty()) out += "\n";
                    out += support::text_of(part, "text");
                }
    }
    auto error = item.find("error");
    if (out.empty() && error != item.end() && !error->is_null())
        out = error->is_object() ? support::text_of(*error, "message") : error->is_string() ? error->get<std::string>() : "";
    if (out.empty()) out = support::text_of(item, "aggregated_output");
    return out;
}

// A tool call item as a ToolUse (without its result).
models::ToolUse tool_call_of(const ordered_json& item, const std::string& type) {
    models::ToolUse tool;
    tool.id = support::text_of(item, "id");
    if (type == "mcp_tool_call") {
        // Example: server "docs", tool "search" gives "mcp__docs__search".
        tool.name = "mcp__" + support::text_of(item, "server") + "__" + support::text_of(item, "tool");
        auto args = item.find("arguments");
        if (args != item.end() && args->is_object()) tool.arguments = *args;
        // String arguments are parsed as JSON; anything but an object leaves the arguments at
        // their default.
        if (args != item.end() && args->is_string()) {
            auto parsed = common::loads_or_discarded(args->get_ref<const std::string&>());
            if (parsed.is_object()) tool.arguments = parsed;
        }
    } else if (type == "command_execution") {
        tool.name = "shell";
        tool.arguments = {{"command", support::text_of(item, "command")}};
    } else if (type == "file_change") {
        tool.name = "apply_patch";
        auto changes = item.find("changes");
        if (changes != item.end()) tool.arguments = {{"changes", *changes}};
    } else if (type == "web_search") {
        tool.name = "web_search";
        tool.arguments = {{"query", support::text_of(item, "query")}};
    }
    return tool;
}

bool is_tool_item(const std::string& type) {
    return type == "mcp_tool_call" || type == "command_execution" || type == "file_change" || type == "web_search";
}

}  // namespace

// --- the event reader -----------------------------------------------------------

void CodexReader::read(std::string_view line, event_reader::EventSink& sink) {
    // Lines that do not parse are skipped, so noise in the stream cannot stop the reader.
    auto event = support::parse_event(line);
    if (!event) return;
    const std::string type = support::text_of(*event, "type");
    if (type == "thread.started") {
        std::string id = support::text_of(*event, "thread_id");
        // An empty id leaves an earlier thread id in place.
        if (!id.empty()) _thread_id = id;
    } else if (type == "item.started" || type == "item.updated" || type == "item.completed") {
        auto it = event->find("item");
        if (it == event->end() || !it->is_object()) return;
        read_item(type, *it, sink);
    } else if (type == "turn.completed") {
        // Set even when the event carries no usage, because send needs to know the turn ended.
        _turn_completed = true;
        auto u = event->find("usage");
        if (u != event->end() && u->is_object()) {
            // Input counts include the cached ones: store them apart so
            // cached tokens are not charged twice.
            int64_t input = support::count_of(*u, "input_tokens");
            int64_t cached = support::count_of(*u, "cached_input_tokens");
            models::UsageStats usage;
            // Example: input 1000, cached 800 gives input 200 and cache_read 800. The max keeps
            // input at 0 if cached ever exceeds input.
            usage.input_tokens = std::max<int64_t>(0, common::saturating_sub(input, cached));
            usage.cache_read_tokens = cached;
            usage.cache_write_tokens = support::count_of(*u, "cache_write_input_tokens");
            usage.output_tokens = support::count_of(*u, "output_tokens");
            // Each finished turn reports its usage once.
            _usage.add(usage);
        }
    } else if (type == "turn.failed") {
        _turn_failed = true;
        auto err = event->find("error");
        // Kept for send, which prefers it over the last error event when explaining a failure.
        if (err != event->end() && err->is_object()) _failure_text = support::text_of(*err, "message");
    } else if (type == "error") {
        read_error(support::text_of(*event, "message"));
    }
}

// Text and reasoning count only once completed. A tool item adds its block the first time its id
// appears, so the call shows before its result. Later events with the same id reuse that block
// rather than adding another.
void CodexReader::read_item(const std::string& type, const ordered_json& item, event_reader::EventSink& sink) {
    const std::string item_type = support::text_of(item, "type");
    const bool done = type == "item.completed";
    if (item_type == "agent_message" && done) {
        add_block(models::TextBlock{support::text_of(item, "text")}, sink);
        sink.step(_blocks);
    } else if (item_type == "reasoning" && done) {
        add_block(models::ThinkingBlock{support::text_of(item, "text")}, sink);
        sink.step(_blocks);
    } else if (is_tool_item(item_type)) {
        const std::string id = support::text_of(item, "id");
        auto at = _tool_blocks.find(id);
        // The map stores the index add_block returns. When only "item.completed" arrives, the
        // block is created and filled in this same call.
        if (at == _tool_blocks.end()) at = _tool_blocks.emplace(id, add_block(tool_call_of(item, item_type), sink)).first;
        if (done) {
            // The block at this index was added as a ToolUse above, so the get matches.
            auto& tool = std::get<models::ToolUse>(_blocks[at->second]);
            tool.output = tool_output(item);
            std::string status = support::text_of(item, "status");
            auto exit = item.find("exit_code");
            // Example: status "completed" with exit_code 2 is still an error; a non-integer exit
            // code is ignored.
            tool.is_error = status == "failed" || status == "declined" ||
                            (exit != item.end() && exit->is_number_integer() && exit->get<int64_t>() != 0);
            sink.tool_result(tool);
            sink.step(_blocks);
        }
    } else if (item_type == "error" && done) {
        read_error(support::text_of(item, "message"));
    }
}

// The message is stored before the check, and the throw leaves read, so it ends the run inside
// send.
void CodexReader::read_error(std::string message) {
    _last_error = std::move(message);
    if (mcp_failure().search(_last_error))
        throw common::RuntimeError("codex could not start an MCP server: " + _last_error);
}

// --- session --------------------------------------------------------------------

CodexSession::CodexSession(std::vector<models::MCPServer> mcp_servers, std::optional<std::string> model,
                           std::optional<std::string> system_prompt, std::optional<std::string> session_id,
                           std::optional<std::string> reasoning, std::optional<std::string> cwd,
                           std::optional<std::string> sandbox, std::vector<std::string> disabled_features,
                           std::optional<std::string> web_search)
    : RecordedSession(std::move(mcp_servers), std::move(session_id), std::move(model), std::move(system_prompt),
                      std::move(reasoning), std::move(cwd)),
      _sandbox(std::move(sandbox)),
      _disabled_features(std::move(disabled_features)),
      _web_search(std::move(web_search)) {}

// Setting _has_sent makes the very next _build_command add "resume" with this id.
void CodexSession::_resume_thread(const std::string& thread_id) {
    _thread_id = thread_id;
    _has_sent = true;
}

std::vector<std::string> CodexSession::_mcp_config_args() const { return mcp_config_args()(*this); }

// All options come before "resume ID" and the final "-". The message is unused here because it
// goes on standard input. Example: codex exec --json --skip-git-repo-check --model m resume T -.
std::vector<std::string> CodexSession::_build_command(const std::string& /*message*/) const {
    std::vector<std::string> cmd = {"codex", "exec", "--json", "--skip-git-repo-check"};
    if (_model && !_model->empty()) cmd.insert(cmd.end(), {"--model", *_model});
    if (_sandbox && !_sandbox->empty()) cmd.insert(cmd.end(), {"--sandbox", *_sandbox});
    for (const auto& feature : _disabled_features) cmd.insert(cmd.end(), {"--disable", feature});
    // Unlike model and sandbox, web_search is passed even when it is the empty string.
    if (_web_search) cmd.insert(cmd.end(), {"-c", "web_search=" + toml_string(*_web_search)});
    if (_reasoning && !_reasoning->empty())
        cmd.insert(cmd.end(), {"-c", "model_reasoning_effort=" + toml_string(*_reasoning)});
    if (_system_prompt && !_system_prompt->empty()) {
        // codex reads its instructions from no file: they stay one argument,
        // and one too long for the system fails here, before any run.
        std::string setting = "developer_instructions=" + toml_string(*_system_prompt);
        // The whole setting is measured: prefix, quotes and escapes included. It can therefore
        // fail when the prompt alone is a little under the limit.
        if (setting.size() > child_process::MAX_ARGUMENT_BYTES)
            throw common::ValueError("the system prompt is " + std::to_string(_system_prompt->size()) +
                                     " bytes; codex takes it as one command-line argument, which holds at most " +
                                     std::to_string(child_process::MAX_ARGUMENT_BYTES) + " bytes");
        cmd.insert(cmd.end(), {"-c", std::move(setting)});
    }
    for (auto& a : _mcp_config_args()) cmd.push_back(std::move(a));
    // Both are needed: a thread id with no send yet starts a new thread.
    if (_has_sent && _thread_id) cmd.insert(cmd.end(), {"resume", *_thread_id});
    // "-": the message comes on standard input (see send), where its length
    // has no limit and it can never pass for an option.
    cmd.push_back("-");
    return cmd;
}

// Looks only in today's and yesterday's dated folders, "sessions/YYYY/MM/DD" under CODEX_HOME or
// ~/.codex. A thread begun earlier is not found and yields none.
std::optional<std::string> CodexSession::_model_from_session_file() const {
    if (!_thread_id) return std::nullopt;
    std::string root;
    if (const char* home = std::getenv("CODEX_HOME"); home && *home)
        root = home;
    else
        root = common::paths::join(common::env_paths::home_dir(), ".codex");
    // The file sits in a folder of the local date the thread started on.
    std::time_t now = std::time(nullptr);
    for (int back = 0; back < 2; ++back) {
        std::time_t t = now - back * 86400;
        std::tm tm{};
        ::localtime_r(&t, &tm);
        char day[32];
        std::strftime(day, sizeof day, "%Y/%m/%d", &tm);
        std::string dir = common::paths::join({root, "sessions", day});
        if (!common::files::is_dir(dir)) continue;
        for (const auto& name : common::files::list_dir(dir)) {
            // A file counts when its name contains the thread id; names that are not safe path
            // parts are skipped.
            if (!common::paths::is_safe_component(name) || name.find(*_thread_id) == std::string::npos) continue;
            std::string text;
            try {
                text = common::files::read_bytes(common::paths::join(dir, name));
            } catch (const std::exception&) {
                // An unreadable file is skipped rather than failing a turn that already succeeded.
                continue;
            }
            for (const auto& line : common::split(text, "\n")) {
                auto record = support::parse_event(line);
                if (!record || support::text_of(*record, "type") != "turn_context") continue;
                // The first turn_context record with a non-empty payload model wins; a record
                // without a payload reads as an empty object.
                std::string model = support::text_of(record->value("payload", ordered_json::object()), "model");
                if (!model.empty()) return model;
            }
        }
    }
    return std::nullopt;
}

models::Turn CodexSession::send(const std::string& message) {
    std::shared_ptr<display::Display> display = display::get_global_display();
    _emit_send_preamble(message, display.get());

    // codex would start, then refuse it: say so before anything runs.
    if (const std::size_t chars = common::cp_len(message); chars > MAX_INPUT_CHARS)
        throw common::ValueError("the message is " + std::to_string(chars) + " characters; codex accepts at most " +
                                 std::to_string(MAX_INPUT_CHARS));
    child_process::LaunchSpec spec;
    spec.argv = _build_command(message);
    spec.input = message;
    spec.env = child_process::current_environment();
    // Each header variable is added on top of the current environment. These are the values the -c
    // settings only name.
    for (const auto& v : mcp_header_variables(_mcp_servers)) spec.env = child_process::with(spec.env, v.variable, v.value);
    if (_cwd && !_cwd->empty()) spec.cwd = _cwd;
    _limit_text.reset();

    CodexReader reader;
    auto started = std::chrono::steady_clock::now();

    std::unique_ptr<child_process::Child> child;
    try {
        child = child_process::Child::start(spec);
    } catch (const common::FileNotFoundError&) {
        throw common::RuntimeError(std::string(NOT_FOUND_MESSAGE));
    }

    // The thread the stream named is continued from now on, however the run
    // ends.
    auto keep_thread = [&] {
        if (reader.thread_id()) _thread_id = reader.thread_id();
    };
    int exit_code = 0;
    try {
        exit_code = _read_run(*child, reader, display.get());
    } catch (...) {
        keep_thread();
        _last_raw_output = child->stdout_text();
        if (_thread_id) _has_sent = true;
        throw;
    }
    keep_thread();
    _last_raw_output = child->stdout_text();
    const std::string stderr_text = child->stderr_text();
    // The child is released only after both output texts have been taken.
    child.reset();
    const int64_t duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (_thread_id) _has_sent = true;

    const std::string stderr_words = stderr_message(stderr_text);
    // An MCP startup failure on standard error wins, unless the stream reported a failed turn;
    // that case falls through to the turn-failure path below.
    if (mcp_failure().search(stderr_words) && !reader.turn_failed())
        throw common::RuntimeError("codex could not start an MCP server: " +
                                   child_process::error_text(stderr_words, spec.env));
    // Three failures: a non-zero exit, a failed turn, or no turn.completed at all. The reason
    // comes from the failure text, then the last error event, then standard error.
    if (exit_code != 0 || reader.turn_failed() || !reader.turn_completed()) {
        std::string why = !reader.failure_text().empty() ? reader.failure_text()
                          : !reader.last_error().empty() ? reader.last_error()
                                                         : stderr_words;
        why = child_process::error_text(why, spec.env);
        // A usage-limit notice is recorded as a turn instead of thrown.
        if (codex::detect_usage_limit(why)) return _record_limit_turn(message, why, duration_ms, display.get());
        std::string head = exit_code != 0         ? "codex exited with code " + std::to_string(exit_code)
                           : reader.turn_failed() ? "codex reported a failed turn"
                                                  : "codex ended without finishing the turn";
        throw common::RuntimeError(why.empty() ? head : head + ": " + why);
    }

    // Only when no model was given. The found model is stored, so later sends skip the file
    // search.
    if (!_model || _model->empty()) {
        if (auto used = _model_from_session_file()) _model = used;
    }
    models::UsageStats usage = reader.usage();
    // Pricing runs with an empty model name when none could be found.
    pricing::price_usage(_agent_name(), _model.value_or(""), usage);
    models::Turn turn{message, reader.take_blocks(), usage, duration_ms};
    _record_turn(turn, display.get());
    return turn;
}

// --- provider -------------------------------------------------------------------

const std::set<std::string>& CodexProvider::EXTRA_SESSION_OPTIONS() {
    static const std::set<std::string> names = {"sandbox", "disabled_features", "web_search"};
    return names;
}

std::optional<std::string> CodexProvider::resolve_model(models::ModelTier tier) const {
    return config::get_model(name(), tier);
}

// Example: WRITER|EXEC gives a workspace-write sandbox, disables "goals" and "multi_agent", and
// turns web search off.
provider::Options CodexProvider::resolve_tool_restrictions(models::ToolGroup tools) const {
    if (tools.empty())
        throw common::ValueError("ToolGroup must not be empty \u2014 at least one group is required.");
    // ALL returns no options at all, so no sandbox flag and nothing disabled.
    if (tools == models::ToolGroup::ALL) return provider::Options::object();
    bool writes = !(tools & models::ToolGroup::WRITER).empty();
    provider::Options out{{"sandbox", writes ? "workspace-write" : "read-only"}};
    // codex has no list of the built-in tools to offer: every switch it has
    // for a tool outside the groups is turned off. What it cannot switch
    // off (the patch tool, the question to the user) the sandbox and the
    // non-interactive run keep harmless.
    std::vector<std::string> off = ALWAYS_OFF_FEATURES();
    for (const auto& [group, features] : FEATURES_BY_GROUP())
        if ((tools & group).empty()) off.insert(off.end(), features.begin(), features.end());
    out["disabled_features"] = off;
    if ((tools & models::ToolGroup::WEB).empty()) out["web_search"] = "disabled";
    return out;
}

// A probe of the usage limit never needs write access.
provider::Options CodexProvider::_limit_probe_kwargs() const { return provider::Options{{"sandbox", "read-only"}}; }

std::optional<auth::health::AuthSignal> CodexProvider::check_auth() const {
    return auth::health::codex_auth_signal();
}

const std::vector<std::pair<models::ToolGroup, std::vector<std::string>>>& FEATURES_BY_GROUP() {
    static const std::vector<std::pair<models::ToolGroup, std::vector<std::string>>> table = {
        {models::ToolGroup::EXEC, {"shell_tool", "unified_exec"}},
        {models::ToolGroup::PARALLEL, {"multi_agent"}},
    };
    return table;
}

const std::vector<std::string>& ALWAYS_OFF_FEATURES() {
    static const std::vector<std::string> names = {"goals"};
    return names;
}

namespace {

// A feature name goes on the command line as one argument of its own.
std::vector<std::string> feature_list_option(const provider::Options& kwargs) {
    // Each name must be lowercase letters, digits or '_'. "shell_tool" passes; "Shell" or ""
    // throws. Absent means no names.
    std::vector<std::string> out = support::text_list_option(kwargs, "disabled_features").value_or(
        std::vector<std::string>{});
    for (const auto& name : out)
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
            }))
            throw common::ValueError("disabled_features holds " + common::repr(name) +
                                     ", not a feature name (a-z, 0-9, '_')");
    return out;
}

std::optional<std::string> sandbox_option(const provider::Options& kwargs) {
    auto sandbox = provider::text_option(kwargs, "sandbox");
    // Absent stays nullopt and adds no --sandbox; any other given value throws.
    if (sandbox && *sandbox != "read-only" && *sandbox != "workspace-write" && *sandbox != "danger-full-access")
        throw common::ValueError("sandbox must be one of 'read-only', 'workspace-write', 'danger-full-access', not " +
                                 common::repr(*sandbox));
    return sandbox;
}

}  // namespace

// Every option is read and validated before the session is built, so a bad sandbox or feature name
// leaves no session behind.
std::unique_ptr<provider::ProviderSession> CodexProvider::start_session(
    const std::vector<models::MCPServer>& mcp_servers, const provider::Options& kwargs) {
    warn_unknown_options(kwargs);
    auto cwd = resolve_cwd(provider::text_option(kwargs, "cwd"));
    return std::make_unique<CodexSession>(mcp_servers, provider::text_option(kwargs, "model"),
                                          provider::text_option(kwargs, "system_prompt"),
                                          provider::text_option(kwargs, "session_id"),
                                          provider::text_option(kwargs, "reasoning"), cwd, sandbox_option(kwargs),
                                          feature_list_option(kwargs), provider::text_option(kwargs, "web_search"));
}

std::optional<std::string> CodexProvider::resume_key_from_trajectory(const models::Trajectory& trajectory) const {
    // An empty key counts as none, the same as a missing one.
    const std::string* key = trajectory.metadata.find("codex_thread_id");
    if (!key || key->empty()) return std::nullopt;
    return *key;
}

// A model given in kwargs wins over the trajectory's. The system prompt and reasoning come only
// from the trajectory.
std::unique_ptr<provider::ProviderSession> CodexProvider::resume_session(
    const std::vector<models::MCPServer>& mcp_servers, const std::string& session_id, const std::string& resume_key,
    const std::optional<models::Trajectory>& trajectory, const provider::Options& kwargs) {
    warn_unknown_options(kwargs);
    auto cwd = resolve_cwd(provider::text_option(kwargs, "cwd"));
    // Checked before check_resume_key so the empty case gets its own message.
    if (resume_key.empty()) throw common::ValueError("resume_key must not be empty");
    support::check_resume_key("codex", resume_key);
    auto model = provider::text_option(kwargs, "model");
    if ((!model || model->empty()) && trajectory && !trajectory->model.empty()) model = trajectory->model;
    std::optional<std::string> system_prompt, reasoning;
    if (trajectory && trajectory->system_prompt && !trajectory->system_prompt->empty())
        system_prompt = trajectory->system_prompt;
    if (trajectory && trajectory->reasoning && !trajectory->reasoning->empty()) reasoning = trajectory->reasoning;
    auto session = std::make_unique<CodexSession>(mcp_servers, model, system_prompt, session_id, reasoning, cwd,
                                                  sandbox_option(kwargs), feature_list_option(kwargs),
                                                  provider::text_option(kwargs, "web_search"));
    // The thread is set before the trajectory is restored, so the first send continues it.
    session->_resume_thread(resume_key);
    if (trajectory) session->_restore_from_trajectory(*trajectory);
    return session;
}

}  // namespace kro::providers::codex
