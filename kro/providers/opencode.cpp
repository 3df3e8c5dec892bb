/*
 * Runs the opencode command-line agent as a provider session: it builds the command line and
 * environment, writes a private config file for MCP servers and disabled tools, and parses the
 * JSON event stream into turn blocks and usage. OpencodeSession::send starts the child and feeds
 * its output to a fresh OpencodeReader through _read_run. It then copies the reader's session id,
 * usage-limit flag and raw output back into the session before recording the turn.
 * OpencodeProvider maps tool groups to opencode tool names, starts or resumes sessions, and builds
 * interactive runs driven through a pseudo-terminal.
 */
#include "kro/providers/opencode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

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
#include "kro/providers/child_process.hpp"
#include "kro/providers/session_support.hpp"
#include "kro/pty.hpp"

namespace kro::providers::opencode {

using common::ordered_json;
namespace support = session_support;

// --- usage limits ------------------------------------------------------------------

std::optional<int64_t> detect_opencode_usage_limit(std::string_view text) {
    // Lowercasing first lets one test match "usageLimit", "UsageLimit" and "usage limit".
    const std::string low = common::lower(text);
    if (!common::contains(low, "usagelimit") && !common::contains(low, "usage limit")) return std::nullopt;
    // Runs on the lowercased text: "Retry-After: 120" matches with group 120.
    static const common::Regex retry(R"(retry[\s-]*after[:\s]+(\d+))");
    auto m = retry.search(low);
    // A usage-limit text with no retry time waits DEFAULT_WAIT_MINUTES.
    if (!m) return DEFAULT_WAIT_MINUTES;
    // A retry time past 64 bits waits as long as a count can say.
    constexpr int64_t most = std::numeric_limits<int64_t>::max();
    int64_t seconds = 0;
    for (char32_t c : common::decode(m->group(1))) {
        int d = common::decimal_value(c);
        // Checks before multiplying: when seconds * 10 + d would pass the largest int64_t, the
        // count is clamped to it and the remaining digits are ignored.
        if (seconds > (most - d) / 10) {
            seconds = most;
            break;
        }
        seconds = seconds * 10 + d;
    }
    // Seconds become whole minutes plus one: 120 seconds gives 3 minutes, 59 gives 1, and 0 gives
    // 1.
    return std::max<int64_t>(1, seconds / 60 + 1);
}

const std::vector<std::pair<models::ToolGroup, std::vector<std::string>>>& TOOL_GROUP_MAP() {
    // INTERACTION lists no names, so it never adds a tool to disable. resolve_tool_restrictions
    // and _limit_probe_kwargs both walk this table in this order.
    static const std::vector<std::pair<models::ToolGroup, std::vector<std::string>>> table = {
        {models::ToolGroup::READER, {"read", "glob", "grep"}},
        {models::ToolGroup::WRITER, {"edit", "write"}},
        {models::ToolGroup::EXEC, {"bash"}},
        {models::ToolGroup::WEB, {"webfetch", "websearch"}},
        {models::ToolGroup::PARALLEL, {"task"}},
        {models::ToolGroup::INTERACTION, {}},
    };
    return table;
}

// --- program lookup and configuration files ------------------------------------------

namespace detail {

const std::vector<std::string>& OPENCODE_FALLBACKS() {
    // Install places tried in order after the PATH lookup. The list is built on the first call, so
    // the home directory is read once.
    static const std::vector<std::string> places = {
        common::paths::join({common::env_paths::home_dir(), ".opencode", "bin", "opencode"}),
        "/usr/local/bin/opencode",
        "/opt/homebrew/bin/opencode",
    };
    return places;
}

std::optional<std::string> resolve_opencode_path() {
    // An empty result from the PATH lookup counts as not found.
    if (auto found = common::env_paths::which("opencode"); found && !found->empty()) return found;
    for (const auto& place : OPENCODE_FALLBACKS())
        if (common::files::is_file(place) && ::access(place.c_str(), X_OK) == 0) return place;
    return std::nullopt;
}

// With no install found, the bare name goes on the command line; send turns a FileNotFoundError
// from the start into NOT_FOUND_MESSAGE.
std::string find_opencode_binary() { return resolve_opencode_path().value_or("opencode"); }

std::string config_document(const std::vector<models::MCPServer>& servers,
                            const std::vector<std::string>& disabled_tools) {
    // Keys keep insertion order, and "mcp" and "tools" appear only when they have entries.
    ordered_json doc = ordered_json::object();
    doc["$schema"] = CONFIG_SCHEMA;
    if (!servers.empty()) {
        ordered_json mcp = ordered_json::object();
        for (const auto& s : servers) {
            ordered_json entry = ordered_json::object();
            // Remote servers get "url" and optional "headers". Local ones get a command array of
            // the command followed by its args, so "node" with args ["srv.js"] becomes ["node",
            // "srv.js"].
            if (s.is_remote()) {
                entry["type"] = "remote";
                entry["url"] = s.url;
                // The server's token: the file is private and removed with the session.
                if (!s.headers.empty()) {
                    ordered_json headers = ordered_json::object();
                    for (const auto& [k, v] : s.headers) headers[k] = v;
                    entry["headers"] = std::move(headers);
                }
            } else {
                entry["type"] = "local";
                ordered_json command = ordered_json::array({s.command});
                for (const auto& a : s.args) command.push_back(a);
                entry["command"] = std::move(command);
                if (!s.env.empty()) {
                    ordered_json env = ordered_json::object();
                    for (const auto& [k, v] : s.env) env[k] = v;
                    entry["environment"] = std::move(env);
                }
            }
            mcp[s.name] = std::move(entry);  // a later one of the same name keeps the first one's place
        }
        doc["mcp"] = std::move(mcp);
    }
    if (!disabled_tools.empty()) {
        ordered_json tools = ordered_json::object();
        // Each disabled tool maps to false; a name given twice yields one key.
        for (const auto& t : disabled_tools) tools[t] = false;
        doc["tools"] = std::move(tools);
    }
    return common::dumps(doc);
}

ConfigFile write_config_file(const std::vector<models::MCPServer>& servers,
                             const std::vector<std::string>& disabled_tools) {
    const std::string text = config_document(servers, disabled_tools);
    ConfigFile file;
    // The returned ConfigFile holds the folder's owner, so the caller's copy decides how long the
    // folder lives.
    file.folder = std::make_unique<run_folder::RunFolder>(CONFIG_FOLDER_PREFIX);
    // The file name uses the first 13 characters of a fresh uuid4, so repeated writes get distinct
    // names.
    file.path = common::paths::join(file.folder->path(), "kro_opencode_" + support::uuid4().substr(0, 13) + ".json");
    support::write_private_file(file.path, text);
    return file;
}

std::string config_content(const std::optional<std::string>& host_value, const std::vector<std::string>& disabled_tools) {
    // Starts from the host's OPENCODE_CONFIG_CONTENT when it parses as a JSON object, keeping its
    // other settings. A non-object "tools" is replaced by {}, then each disabled tool is set to
    // false. Host {"tools":{"bash":true}} with disabled ["bash"] gives {"tools":{"bash":false}}.
    ordered_json doc = ordered_json::object();
    if (host_value) {
        ordered_json parsed = common::loads_or_discarded(*host_value);
        // Host text that does not parse, or is not an object, is dropped and the document starts
        // empty instead of failing.
        if (!parsed.is_discarded() && parsed.is_object()) doc = std::move(parsed);
    }
    if (!doc.contains("tools") || !doc["tools"].is_object()) doc["tools"] = ordered_json::object();
    for (const auto& t : disabled_tools) doc["tools"][t] = false;
    return common::dumps(doc);
}

}  // namespace detail

namespace {

// opencode's session ids: "ses_" and letters or digits.
const session_support::ResumeKeyForm& RESUME_KEY() {
    static const common::Regex id(R"(ses_[0-9A-Za-z]{1,64})");
    // The regex and a readable description of its form, which check_resume_key receives together.
    static const session_support::ResumeKeyForm form{id, "\"ses_\" and letters or digits"};
    return form;
}

std::optional<std::string> env_entry(const std::vector<std::string>& env, std::string_view name) {
    // Matches "NAME=value" only when '=' follows the name directly, so "FOOBAR=1" does not match
    // FOO. The size test keeps e[name.size()] in range, and the first match wins.
    for (const auto& e : env)
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
            return e.substr(name.size() + 1);
    return std::nullopt;
}

// Missing, null, false, 0, "", [] and {}.
bool is_empty(const ordered_json* v) {
    // A null pointer means the member is missing; both it and JSON null count as empty.
    if (!v || v->is_null()) return true;
    if (v->is_boolean()) return !v->get<bool>();
    // Floats are checked before the general number test, which also covers floats: 0.0 is empty,
    // while the string "0" is not.
    if (v->is_number_float()) return v->get<double>() == 0.0;
    if (v->is_number()) return v->get<int64_t>() == 0;
    if (v->is_string()) return v->get_ref<const std::string&>().empty();
    if (v->is_array() || v->is_object()) return v->empty();
    return false;
}

const ordered_json* member(const ordered_json& object, std::string_view key) {
    // Null for a missing key or a non-object. The pointer stays valid only while `object` lives.
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const ordered_json& empty_object() {
    // One shared empty object, so lookups can return a reference even when the key is missing.
    static const ordered_json empty = ordered_json::object();
    return empty;
}

// "part": a missing key is an empty object; anything but an object fails.
const ordered_json& part_of(const ordered_json& event) {
    const ordered_json* part = member(event, "part");
    // A missing part reads as {}, so the branches below find no members and fall back to their
    // empty values.
    if (!part) return empty_object();
    if (!part->is_object()) throw common::TypeError("opencode event 'part' must be an object");
    return *part;
}

// A nested object whose empty value counts as {}.
const ordered_json& object_or_empty(const ordered_json& object, std::string_view key) {
    const ordered_json* v = member(object, key);
    // Null, false, 0, "", [] and {} all read as {}: "metadata": [] gives {}, while "metadata": "x"
    // throws TypeError.
    if (is_empty(v)) return empty_object();
    if (!v->is_object()) throw common::TypeError("opencode event '" + std::string(key) + "' must be an object");
    return *v;
}

std::string text_member(const ordered_json& object, std::string_view key) {
    const ordered_json* v = member(object, key);
    // A missing or empty value gives ""; a non-empty non-string such as 5 throws TypeError.
    if (is_empty(v)) return "";
    if (!v->is_string()) throw common::TypeError("opencode event '" + std::string(key) + "' must be a string");
    return v->get<std::string>();
}

// Compact JSON text, used for non-string ids, names and outputs.
std::string json_text(const ordered_json& value) { return common::dumps(value); }

// A token count: fractions dropped, true is 1, a decimal text its value.
int64_t whole_number(const ordered_json* v) {
    // Missing, null, false and 0 give 0; true gives 1. Floats are truncated toward zero, so 12.9
    // gives 12 and -3.7 gives -3.
    if (is_empty(v)) return 0;
    if (v->is_boolean()) return 1;
    if (v->is_number_unsigned()) {
        auto u = v->get<uint64_t>();
        // An unsigned value above the largest int64_t clamps to that maximum.
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                               : static_cast<int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<int64_t>();
    if (v->is_number_float()) {
        double d = v->get<double>();
        if (!std::isfinite(d)) throw common::ValueError("token count is not a finite number");
        // Magnitudes near or past 2^63 clamp to the limits instead of being cast, since casting an
        // out-of-range double to int64_t is undefined.
        if (std::fabs(d) >= 9.2e18) return d < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
        return static_cast<int64_t>(std::trunc(d));
    }
    if (v->is_string()) {
        std::string s = common::strip(v->get<std::string>());
        // Allows one leading sign, then digits only: " 42 " gives 42 and "+7" gives 7, while
        // "4.5", "-" and a blank string throw ValueError.
        std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
        bool ok = i < s.size();
        for (std::size_t j = i; j < s.size(); ++j)
            if (s[j] < '0' || s[j] > '9') ok = false;
        if (!ok) throw common::ValueError("invalid literal for int() with base 10: " + common::repr(v->get<std::string>()));
        errno = 0;
        long long n = std::strtoll(s.c_str(), nullptr, 10);
        return n;  // saturates past 64 bits
    }
    // Non-empty arrays and objects end here.
    throw common::TypeError("token count must be a number, not " + std::string(v->type_name()));
}

double real_number(const ordered_json* v) {
    // Like whole_number but keeps fractions: "1.5" gives 1.5, while "1.5x" throws because strtod
    // must consume the whole stripped text.
    if (is_empty(v)) return 0.0;
    if (v->is_boolean()) return 1.0;
    if (v->is_number()) return v->get<double>();
    if (v->is_string()) {
        std::string s = common::strip(v->get<std::string>());
        char* end = nullptr;
        double d = s.empty() ? 0.0 : std::strtod(s.c_str(), &end);
        if (s.empty() || end != s.c_str() + s.size())
            throw common::ValueError("could not convert string to float: " + common::repr(v->get<std::string>()));
        return d;
    }
    throw common::TypeError("cost must be a number, not " + std::string(v->type_name()));
}

// The text of an error event's "error".
std::string error_message(const ordered_json* err) {
    // Order of choice: error.message, then "name: data.message", then the name alone, then the
    // object as JSON. {"name":"APIError","data":{"message":"rate"}} gives "APIError: rate".
    if (err && err->is_object()) {
        // A non-empty message that is not a string throws TypeError here.
        std::string message = text_member(*err, "message");
        if (!message.empty()) return message;
        // opencode puts the upstream text under "data": keep the name in front,
        // so a usage limit reads as one and a failure says what failed.
        std::string detail;
        if (const ordered_json* data = member(*err, "data"); data && data->is_object()) {
            const ordered_json* dm = member(*data, "message");
            if (dm && dm->is_string()) detail = dm->get<std::string>();
        }
        std::string name = text_member(*err, "name");
        if (!detail.empty()) return name.empty() ? detail : name + ": " + detail;
        if (!name.empty()) return name;
        return json_text(*err);
    }
    // A non-empty string error is used as is, other values as JSON text, and a missing or empty
    // error as the fixed "opencode error".
    if (!is_empty(err)) return err->is_string() ? err->get<std::string>() : json_text(*err);
    return "opencode error";
}

int64_t now_ms() {
    // Wall-clock milliseconds since the epoch, used only to time a turn.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// --- session -------------------------------------------------------------------------

// opencode's trajectories store an absent prompt or reasoning as empty text,
// and its raw output is text (empty) before the first run.
OpencodeSession::OpencodeSession(std::vector<models::MCPServer> mcp_servers, std::optional<std::string> model,
                                 std::optional<std::string> system_prompt, std::optional<std::string> session_id,
                                 std::optional<std::string> reasoning,
                                 std::optional<std::vector<std::string>> disabled_tools,
                                 std::optional<std::string> cwd)
    : RecordedSession(std::move(mcp_servers), std::move(session_id), std::move(model), system_prompt.value_or(""),
                      reasoning.value_or(""), std::move(cwd)),
      _disabled_tools(disabled_tools ? std::move(*disabled_tools) : std::vector<std::string>{}) {
    // Replaced by the reader's raw text after each run in send.
    _last_raw_output.emplace();
}

OpencodeSession::~OpencodeSession() = default;

std::optional<std::string> OpencodeSession::_ensure_config() {
    // With nothing to configure, no OPENCODE_CONFIG is set.
    if (_mcp_servers.empty() && _disabled_tools.empty()) return std::nullopt;
    // A file that vanished (a cleaner of the temporary folder) is written
    // again: without it the servers would be gone and the tools back on.
    if (_config_path && common::files::exists(*_config_path)) return _config_path;
    // Assigning the new owner releases the previous folder's owner, if there was one.
    detail::ConfigFile file = detail::write_config_file(_mcp_servers, _disabled_tools);
    _config_folder = std::move(file.folder);
    _config_path = file.path;
    return _config_path;
}

std::vector<std::string> OpencodeSession::_build_command(const std::string& prompt) const {
    // For session ses_1, model m and prompt "hi": [binary, run, --format, json,
    // --dangerously-skip-permissions, --session, ses_1, --model, m, --thinking, --, hi]. Empty id,
    // model or reasoning add no flag.
    std::vector<std::string> cmd = {detail::find_opencode_binary(), "run", "--format", "json",
                                    "--dangerously-skip-permissions"};
    if (_opencode_session_id && !_opencode_session_id->empty()) cmd.insert(cmd.end(), {"--session", *_opencode_session_id});
    if (_model && !_model->empty()) cmd.insert(cmd.end(), {"--model", *_model});
    if (_reasoning && !_reasoning->empty()) cmd.insert(cmd.end(), {"--variant", *_reasoning});
    cmd.push_back("--thinking");
    // opencode reads a prompt starting with "-" as options without "--"; a
    // prompt too long for one argument goes on standard input instead.
    if (prompt.size() <= MAX_ARGUMENT_BYTES) cmd.insert(cmd.end(), {"--", prompt});
    return cmd;
}

void OpencodeSession::_resume(const std::string& key) {
    // Setting _has_sent keeps send from prepending the system prompt again. An empty key adds no
    // --session argument.
    _opencode_session_id = key;
    _has_sent = true;
}

// --- the event reader ----------------------------------------------------------------

OpencodeReader::OpencodeReader(std::optional<std::string> model, std::optional<std::string> session_id)
    : _model(std::move(model)), _session_id(std::move(session_id)) {}

void OpencodeReader::read(std::string_view line, event_reader::EventSink& sink) {
    // Line ends as text mode reads them: "\n", "\r\n" and a lone "\r".
    std::size_t start = 0;
    // "a\rb" reads "a" then "b". "a\r\n" arrives as "a\r" and reads only "a", because start then
    // equals the size.
    for (std::size_t cr; (cr = line.find('\r', start)) != std::string_view::npos; start = cr + 1)
        read_one(line.substr(start, cr - start), sink);
    // start == 0 covers a line with no "\r", an empty one included, so every call reads at least
    // one line.
    if (start == 0 || start < line.size()) read_one(line.substr(start), sink);
}

void OpencodeReader::read_one(std::string_view line, event_reader::EventSink& sink) {
    // Each line is kept in _raw, joined by "\n", and counted before validation, so the raw output
    // holds even the line that throws.
    if (_raw_lines++) _raw += '\n';
    _raw.append(line);
    if (!common::valid_utf8(line)) throw common::ValueError("opencode wrote output that is not UTF-8 text");
    std::string_view s = line;
    // Trims ASCII blanks cheaply; the full Unicode strip runs only when an end byte is non-ASCII.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    std::string wide;  // Unicode white space at an end: rare, so stripped apart
    if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80)) {
        wide = common::strip(s);
        // The stripped text lives in `wide`, so `s` keeps pointing at valid memory.
        s = wide;
    }
    // Lines that are not a JSON object (notices, numbers, lists) carry no event.
    if (s.empty() || s.front() != '{') return;
    ordered_json event = common::loads_or_discarded(s);
    // Text that fails to parse comes back discarded and is skipped like a notice.
    if (event.is_discarded() || !event.is_object()) return;
    // Only step_finish returns usage, and it is added without an id, so every step counts on its
    // own.
    if (auto step = read_event(event, sink)) _usage.add(*step);
    // Runs after every JSON object, even one of an unknown type.
    sink.step(_blocks);
}

std::optional<models::UsageStats> OpencodeReader::read_event(const ordered_json& event,
                                                             event_reader::EventSink& sink) {
    if (!event.is_object()) throw common::TypeError("event must be a JSON object");
    const ordered_json* type_value = member(event, "type");
    // A missing or non-string type becomes "", which matches no branch and returns nullopt at the
    // end.
    const std::string type = type_value && type_value->is_string() ? type_value->get<std::string>() : "";

    // The id is taken from the first event that names a non-empty one, and only while the reader
    // holds no id.
    if (!_session_id) {
        const ordered_json* sid = member(event, "sessionID");
        if (sid && sid->is_string() && !sid->get_ref<const std::string&>().empty())
            _session_id = sid->get<std::string>();
    }

    if (type == "text" || type == "reasoning") {
        const ordered_json& part = part_of(event);
        std::string text = text_member(part, "text");
        if (type == "reasoning" && text.empty()) {
            // Reasoning with no text but with a metadata entry holding reasoningEncryptedContent
            // still gets a block, with a placeholder text.
            for (const auto& v : object_or_empty(part, "metadata"))
                if (v.is_object() && v.contains("reasoningEncryptedContent")) {
                    text = "[encrypted reasoning]";
                    break;
                }
        }
        // Empty text adds no block.
        if (text.empty()) return std::nullopt;
        models::ContentBlock block = type == "text" ? models::ContentBlock{models::TextBlock{std::move(text)}}
                                                    : models::ContentBlock{models::ThinkingBlock{std::move(text)}};
        add_block(std::move(block), sink);
        return std::nullopt;
    }

    if (type == "tool_use") {
        const ordered_json& part = part_of(event);
        const ordered_json* part_type = member(part, "type");
        // Only parts of type "tool" make or update a block.
        if (!part_type || !part_type->is_string() || part_type->get_ref<const std::string&>() != "tool") return std::nullopt;
        ordered_json id;
        // The id is callID, else id, else a fresh uuid4; an event with neither therefore gets a
        // new block every time.
        if (const ordered_json* v = member(part, "callID"); !is_empty(v))
            id = *v;
        else if (const ordered_json* w = member(part, "id"); !is_empty(w))
            id = *w;
        else
            id = support::uuid4();
        const ordered_json& st = object_or_empty(part, "state");
        const ordered_json* status = member(st, "status");
        const bool is_error = status && status->is_string() && status->get_ref<const std::string&>() == "error";

        // Keyed by the id's JSON text: the id "1" and the id 1 are two calls.
        const std::string key = json_text(id);
        auto at = _tool_blocks.find(key);
        // The first event of a call makes the block, with its name and arguments. Later events of
        // that call change only its output and error state.
        if (at == _tool_blocks.end()) {
            models::ToolUse tool;
            tool.id = id.is_string() ? id.get<std::string>() : key;
            const ordered_json* name = member(part, "tool");
            // A missing name becomes "tool", and a non-string name becomes its JSON text.
            tool.name = !name ? "tool" : name->is_string() ? name->get<std::string>() : json_text(*name);
            const ordered_json* input = member(st, "input");
            tool.arguments = is_empty(input) ? ordered_json::object() : *input;
            // The map keeps the block's index; every index in _tool_blocks came from add_block
            // with a ToolUse.
            at = _tool_blocks.emplace(key, add_block(std::move(tool), sink)).first;
        }
        const ordered_json* out_value = member(st, "output");
        // A missing output becomes "".
        ordered_json output = out_value ? *out_value : ordered_json("");
        // On error the output is error.message (any JSON value), else the error object's JSON,
        // else a non-empty non-object error itself. If none of these exists, the output stays
        // unless it is empty, which becomes "tool call failed".
        if (is_error) {
            const ordered_json* err = member(st, "error");
            if (err && err->is_object()) {
                const ordered_json* message = member(*err, "message");
                output = message ? *message : ordered_json(json_text(*err));
            } else if (!is_empty(err)) {
                output = err->is_string() ? *err : ordered_json(json_text(*err));
            } else if (is_empty(&output)) {
                output = "tool call failed";
            }
        }
        auto& tool = std::get<models::ToolUse>(_blocks[at->second]);
        // A non-string output is stored as JSON text: {"a":1} becomes "{\"a\":1}".
        tool.output = output.is_string() ? output.get<std::string>() : json_text(output);
        // Each event overwrites the flag, so a later status other than "error" clears it.
        tool.is_error = is_error;
        sink.tool_result(tool);
        return std::nullopt;
    }

    if (type == "step_finish") {
        const ordered_json& part = part_of(event);
        const ordered_json& tokens = object_or_empty(part, "tokens");
        const ordered_json& cache = object_or_empty(tokens, "cache");
        models::UsageStats usage;
        usage.input_tokens = whole_number(member(tokens, "input"));
        // Reasoning tokens count as output: output 100 and reasoning 40 give 140, with the sum
        // clamped rather than wrapped.
        usage.output_tokens =
            common::saturating_add(whole_number(member(tokens, "output")), whole_number(member(tokens, "reasoning")));
        usage.cache_read_tokens = whole_number(member(cache, "read"));
        usage.cache_write_tokens = whole_number(member(cache, "write"));
        usage.cost_usd = real_number(member(part, "cost"));
        // A zero or missing cost is priced from the model when a model is known.
        if (usage.cost_usd == 0.0 && _model && !_model->empty())
            pricing::price_usage("opencode", *_model, usage);
        return usage;
    }

    if (type == "error") {
        const std::string msg = error_message(member(event, "error"));
        // A usage-limit error does not end the run: its text becomes a block and the flag is set.
        // Any other error is kept in _failure and thrown.
        if (detect_opencode_usage_limit(msg)) {
            _usage_limited = true;
            add_block(models::TextBlock{msg}, sink);
            return std::nullopt;
        }
        _failure = "opencode error: " + msg;
        throw common::RuntimeError(*_failure);
    }
    return std::nullopt;
}

models::Turn OpencodeSession::send(const std::string& message) {
    std::shared_ptr<display::Display> display = display::get_global_display();
    _emit_send_preamble(message, display.get());

    // The system prompt is prepended only before the first send: "Be brief" and "hi" give "Be
    // brief\n\nhi".
    const std::string prompt = !_has_sent && _system_prompt && !_system_prompt->empty()
                                   ? *_system_prompt + "\n\n" + message
                                   : message;

    child_process::LaunchSpec spec;
    spec.argv = _build_command(prompt);
    spec.env = child_process::current_environment();
    if (auto path = _ensure_config()) spec.env = child_process::with(std::move(spec.env), "OPENCODE_CONFIG", *path);
    // A project's own opencode.json ranks above OPENCODE_CONFIG; this
    // variable ranks above both, so switched-off tools stay off.
    if (!_disabled_tools.empty())
        spec.env = child_process::with(
            spec.env, "OPENCODE_CONFIG_CONTENT",
            detail::config_content(env_entry(spec.env, "OPENCODE_CONFIG_CONTENT"), _disabled_tools));
    if (_cwd && !_cwd->empty()) spec.cwd = _cwd;
    // Matches _build_command: a prompt above MAX_ARGUMENT_BYTES is left off the arguments and sent
    // on standard input.
    if (prompt.size() > MAX_ARGUMENT_BYTES) spec.input = prompt;

    // A fresh reader for each turn, starting from the session's known opencode id.
    OpencodeReader reader(_model, _opencode_session_id);
    const int64_t turn_start_ms = now_ms();

    std::unique_ptr<child_process::Child> child;
    try {
        child = child_process::Child::start(spec);
    } catch (const common::FileNotFoundError&) {
        throw common::RuntimeError(std::string(NOT_FOUND_MESSAGE));
    }

    // What the stream named stays the session's, however the run ends.
    auto keep_reading = [&] {
        _opencode_session_id = reader.session_id();
        if (reader.usage_limited()) _usage_limited = true;
    };
    int exit_code = 0;
    try {
        exit_code = _read_run(*child, reader, display.get());
    } catch (...) {
        keep_reading();
        // Only an error event sets the reader's failure, so other exceptions are rethrown without
        // this log line.
        if (reader.failure() && _logger) _logger->error(*reader.failure());
        throw;
    }
    keep_reading();
    // Standard error is read before the child is released.
    const std::string stderr_text = common::sanitize_utf8(child->stderr_text());
    child.reset();
    _last_raw_output = reader.raw();
    // A nonzero exit fails the turn only when no line was read; exit code 1 with JSON output still
    // yields a turn.
    if (exit_code != 0 && reader.raw_lines() == 0)
        throw common::RuntimeError("opencode CLI exited with code " + std::to_string(exit_code) + ": " + stderr_text);

    // Set only after a run that succeeds, so a failed first send prepends the system prompt again
    // on the next try.
    _has_sent = true;
    // The duration covers launching the program and reading all of its output.
    const int64_t duration_ms = now_ms() - turn_start_ms;
    models::Turn turn{message, reader.take_blocks(), reader.usage(), duration_ms};
    _record_turn(turn, display.get());
    return turn;
}

std::optional<int64_t> OpencodeSession::detect_usage_limit(const models::Turn& turn) {
    // Applies the same text test to the turn's result.
    return detect_opencode_usage_limit(turn.result());
}

models::Trajectory OpencodeSession::end() {
    // Ends the recorded session first, then releases the owner of the config file's folder.
    models::Trajectory t = RecordedSession::end();
    if (_config_path && !_config_path->empty() && common::files::exists(*_config_path)) _config_path.reset();
    _config_folder.reset();
    return t;
}

// --- provider ------------------------------------------------------------------------

const std::set<std::string>& OpencodeProvider::EXTRA_SESSION_OPTIONS() {
    // disabled_tools is the one extra option name here.
    static const std::set<std::string> names = {"disabled_tools"};
    return names;
}

std::optional<std::string> OpencodeProvider::find_binary() const { return detail::resolve_opencode_path(); }

std::optional<auth::health::AuthSignal> OpencodeProvider::check_auth() const {
    return auth::health::opencode_auth_signal();
}

std::optional<std::string> OpencodeProvider::resolve_model(models::ModelTier tier) const {
    return config::get_model("opencode", tier);
}

provider::Options OpencodeProvider::resolve_tool_restrictions(models::ToolGroup tools) const {
    // ALL needs no restriction; otherwise check_tool_group vets the groups before any names are
    // picked.
    if (tools == models::ToolGroup::ALL) return provider::Options::object();
    provider::check_tool_group(tools);
    ordered_json off = ordered_json::array();
    // A group with no overlap with `tools` has all of its names disabled: READER|EXEC disables
    // edit, write, webfetch, websearch and task.
    for (const auto& [group, names] : TOOL_GROUP_MAP())
        if ((group & tools).empty())
            for (const auto& n : names) off.push_back(n);
    // When every listed group is allowed, no option is returned.
    if (off.empty()) return provider::Options::object();
    return provider::Options{{"disabled_tools", std::move(off)}};
}

provider::Options OpencodeProvider::_limit_probe_kwargs() const {
    // Disables every tool named in TOOL_GROUP_MAP.
    ordered_json all = ordered_json::array();
    for (const auto& row : TOOL_GROUP_MAP())
        for (const auto& n : row.second) all.push_back(n);
    return provider::Options{{"disabled_tools", std::move(all)}};
}

std::unique_ptr<provider::ProviderSession> OpencodeProvider::start_session(
    const std::vector<models::MCPServer>& mcp_servers, const provider::Options& kwargs) {
    warn_unknown_options(kwargs);
    auto model = provider::text_option(kwargs, "model");
    auto system_prompt = provider::text_option(kwargs, "system_prompt");
    auto session_id = provider::text_option(kwargs, "session_id");
    auto reasoning = provider::text_option(kwargs, "reasoning");
    auto disabled = support::text_list_option(kwargs, "disabled_tools");
    auto cwd = resolve_cwd(provider::text_option(kwargs, "cwd"));
    return std::make_unique<OpencodeSession>(mcp_servers, model, system_prompt, session_id, reasoning, disabled, cwd);
}

std::optional<std::string> OpencodeProvider::resume_key_from_trajectory(const models::Trajectory& trajectory) const {
    // The key is the trajectory's "opencode_session_id" metadata; without it there is nothing to
    // resume.
    const std::string* key = trajectory.metadata.find("opencode_session_id");
    if (!key) return std::nullopt;
    return *key;
}

std::unique_ptr<provider::ProviderSession> OpencodeProvider::resume_session(
    const std::vector<models::MCPServer>& mcp_servers, const std::string& session_id, const std::string& resume_key,
    const std::optional<models::Trajectory>& trajectory, const provider::Options& kwargs) {
    warn_unknown_options(kwargs);
    // An empty key starts a new conversation.
    if (!resume_key.empty()) support::check_resume_key("opencode", resume_key, RESUME_KEY());
    auto model = provider::text_option(kwargs, "model");
    // A missing or empty model option falls back to the trajectory's model.
    if ((!model || model->empty())) model = trajectory ? std::optional<std::string>(trajectory->model) : std::nullopt;
    std::optional<std::string> system_prompt, reasoning;
    // An empty system prompt or reasoning in the trajectory counts as absent.
    if (trajectory && trajectory->system_prompt && !trajectory->system_prompt->empty())
        system_prompt = trajectory->system_prompt;
    if (trajectory && trajectory->reasoning && !trajectory->reasoning->empty()) reasoning = trajectory->reasoning;
    auto disabled = support::text_list_option(kwargs, "disabled_tools");
    auto cwd = resolve_cwd(provider::text_option(kwargs, "cwd"));
    auto session = std::make_unique<OpencodeSession>(mcp_servers, model, system_prompt, session_id, reasoning,
                                                     disabled, cwd);
    // _resume runs before the restore, so the session counts as already sent.
    session->_resume(resume_key);
    if (trajectory) session->_restore_from_trajectory(*trajectory);
    return session;
}

// --- interactive runs ----------------------------------------------------------------

std::vector<std::string> OpencodeProvider::interactive_command(const std::string& initial_prompt,
                                                               const provider::Options& kwargs) {
    // The interactive prompt must go on the command line, so one above MAX_ARGUMENT_BYTES throws
    // instead of using standard input.
    if (initial_prompt.size() > MAX_ARGUMENT_BYTES)
        throw common::ValueError("the initial prompt is too long for opencode's command line (" +
                                 std::to_string(initial_prompt.size()) + " bytes, at most " +
                                 std::to_string(MAX_ARGUMENT_BYTES) + ")");
    std::vector<std::string> cmd = {detail::find_opencode_binary(), "run", "--interactive"};
    // Unlike text_option, a value that is not a string is ignored and reads as "".
    auto loose_text = [&](std::string_view name) -> std::string {
        const ordered_json* v = member(kwargs, name);
        return v && v->is_string() ? v->get<std::string>() : "";
    };
    if (auto model = loose_text("model"); !model.empty()) cmd.insert(cmd.end(), {"--model", model});
    if (auto reasoning = loose_text("reasoning"); !reasoning.empty()) cmd.insert(cmd.end(), {"--variant", reasoning});
    const ordered_json* skip = member(kwargs, "dangerously_skip_permissions");
    // A missing option, or any non-empty value such as true or "yes", adds the flag; false, 0, ""
    // and null leave it out.
    if (!skip || !is_empty(skip)) cmd.push_back("--dangerously-skip-permissions");
    cmd.insert(cmd.end(), {"--", initial_prompt});
    return cmd;
}

models::InteractiveResult OpencodeProvider::start_interactive(const std::string& initial_prompt,
                                                              const std::vector<models::MCPServer>& mcp_servers,
                                                              int64_t capture_bytes, const provider::Options& kwargs) {
    std::vector<std::string> cmd = interactive_command(initial_prompt, kwargs);
    support::check_server_names(mcp_servers);
    auto disabled = support::text_list_option(kwargs, "disabled_tools").value_or(std::vector<std::string>{});

    // The file goes on every way out: at the bridge's end, and when anything
    // fails before the bridge runs (with its folder, as this object goes).
    detail::ConfigFile config;
    std::optional<common::OrderedMap<std::string, std::string>> env;
    // The config file and environment are made only when there is something to configure;
    // otherwise env stays empty.
    if (!mcp_servers.empty() || !disabled.empty()) {
        config = detail::write_config_file(mcp_servers, disabled);
        env.emplace();
        (*env)["OPENCODE_CONFIG"] = config.path;
        if (!disabled.empty()) {
            // This process's own OPENCODE_CONFIG_CONTENT is merged in so its other settings
            // survive.
            const char* host = std::getenv("OPENCODE_CONFIG_CONTENT");
            (*env)["OPENCODE_CONFIG_CONTENT"] =
                detail::config_content(host ? std::optional<std::string>(host) : std::nullopt, disabled);
        }
    }
    const ordered_json* cwd_value = member(kwargs, "cwd");
    // A cwd that is not a string is ignored.
    auto cwd = resolve_cwd(cwd_value && cwd_value->is_string() ? std::optional<std::string>(cwd_value->get<std::string>())
                                                               : std::nullopt);
    // The callback releases the folder's owner; it captures config by reference, and config lives
    // until this call returns.
    return pty::drive_interactive_pty(cmd, env, cwd, capture_bytes, [&config] { config.folder.reset(); });
}

}  // namespace kro::providers::opencode
