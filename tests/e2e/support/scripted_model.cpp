/*
 * Runs a local HTTP server that answers model API requests from a JSON script of turns. Each
 * request is first read, according to the API its path names, into a Request. Model lists, token
 * counts, title generation and unknown paths are answered as side requests without touching the
 * script. Every other request takes the first turn whose conditions match and whose uses remain,
 * or else the fallback. build_reply turns that turn into thinking, text and tool-call blocks,
 * which the render functions write as one JSON body or as a server-sent event stream in that API's
 * shape. Turn counts, the request log and the stopped flag are shared under State's mutex, because
 * every connection has its own thread.
 */
#include "tests/e2e/support/scripted_model.hpp"

#include <fcntl.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/regex.hpp"
#include "tests/support/time_limit.hpp"

namespace e2e_support {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Never let a program's odd bytes end the test: invalid UTF-8 is replaced.
std::string dump(const ojson& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Compiles the pattern on every call. A match anywhere in subject counts, so a condition must use
// ^ and $ to require the whole text.
bool search(const std::string& pattern, const std::string& subject) {
    return common::Regex(pattern).search(subject).has_value();
}

// ---------------------------------------------------------------- requests

struct OfferedTool {
    std::string name;  // as the script matches it: "ns.name" inside a namespace
    std::string bare;  // the name the call carries
    std::string ns;    // Responses namespace, or empty
    std::string type;  // "function" or "custom"
};

// The parts of a request that turn conditions, tool lookup and rendering use, filled by one of the
// read_ functions according to the API.
struct Request {
    std::string api;
    std::string path;
    std::string model;
    bool stream = false;
    std::string system;
    std::vector<OfferedTool> tools;
    std::string last;  // "user", "tool_result" or ""
    std::string last_text;
    ojson tool_results = ojson::array();
    bool can_search = false;  // a client-run tool_search is offered
    bool searched = false;    // the newest input is the result of a search
    std::string body;         // the request as sent, for direct calls
};

// A string is returned as is. In an array, plain strings and parts with a string text are joined
// by newlines, and every other part, such as an image or tool call, is skipped. Any other value
// yields an empty string.
std::string text_of(const json& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    if (!content.is_array()) return out;
    for (const auto& part : content) {
        if (part.is_string()) {
            out += (out.empty() ? "" : "\n") + part.get<std::string>();
        } else if (part.is_object() && part.contains("text") && part["text"].is_string()) {
            out += (out.empty() ? "" : "\n") + part["text"].get<std::string>();
        }
    }
    return out;
}

// Empty for a non-object, a missing key or a non-string value, so callers can read optional fields
// without checks.
std::string str_at(const json& object, const char* key) {
    if (object.is_object() && object.contains(key) && object[key].is_string()) return object[key].get<std::string>();
    return {};
}

// A newest input made of tool results reads as their texts, one per line.
std::string results_text(const ojson& results) {
    std::string out;
    // get<std::string> throws on anything else. It relies on every read_ function storing each
    // result's content as a string, which they do.
    for (const auto& result : results) out += (out.empty() ? "" : "\n") + result["content"].get<std::string>();
    return out;
}

void read_anthropic(const json& body, Request& r) {
    // system may be a plain string or an array of text blocks; text_of handles both.
    r.system = text_of(body.value("system", json()));
    for (const auto& tool : body.value("tools", json::array()))
        if (tool.is_object() && tool.contains("name")) r.tools.push_back({str_at(tool, "name"), str_at(tool, "name"), "", "function"});
    const json messages = body.value("messages", json::array());
    // Without messages, last and last_text stay empty.
    if (!messages.is_array() || messages.empty()) return;
    // Context the program appends as system messages is not the newest input.
    size_t end = messages.size();
    // System messages anywhere in the list are appended to the system text, after the top-level
    // system.
    for (const auto& m : messages)
        if (str_at(m, "role") == "system") r.system += (r.system.empty() ? "" : "\n") + text_of(m.value("content", json()));
    while (end > 1 && str_at(messages[end - 1], "role") == "system") --end;
    // end has stepped back over trailing system messages but never below 1. For [user, system] the
    // newest input is the user message, and for [system] it is that system message.
    const json& last = messages[end - 1];
    const json content = last.value("content", json());
    // Only tool_result blocks of the chosen message count, with ids taken from tool_use_id.
    if (content.is_array()) {
        for (const auto& block : content) {
            if (block.is_object() && str_at(block, "type") == "tool_result")
                r.tool_results.push_back({{"id", str_at(block, "tool_use_id")}, {"content", text_of(block.value("content", json()))}});
        }
    }
    // A message with any tool results reads as tool_result even if it also carries text. Otherwise
    // its role is taken as is.
    r.last = !r.tool_results.empty() ? "tool_result" : str_at(last, "role");
    r.last_text = !r.tool_results.empty() ? results_text(r.tool_results) : text_of(content);
}

void read_chat(const json& body, Request& r) {
    for (const auto& tool : body.value("tools", json::array())) {
        const std::string name = str_at(tool.value("function", json::object()), "name");
        // Tools without a function name are left out of the offered list.
        if (!name.empty()) r.tools.push_back({name, name, "", "function"});
    }
    const json messages = body.value("messages", json::array());
    if (!messages.is_array()) return;
    // Chat puts instructions in system or developer messages, and both are merged into the system
    // text.
    for (const auto& m : messages)
        if (str_at(m, "role") == "system" || str_at(m, "role") == "developer")
            r.system += (r.system.empty() ? "" : "\n") + text_of(m.value("content", json()));
    size_t first_tool = messages.size();
    while (first_tool > 0 && str_at(messages[first_tool - 1], "role") == "tool") --first_tool;
    // The trailing run of tool messages is the newest input: [user, assistant, tool, tool] gives
    // first_tool 2 and two results. Results earlier in the conversation are ignored.
    for (size_t i = first_tool; i < messages.size(); ++i)
        r.tool_results.push_back({{"id", str_at(messages[i], "tool_call_id")}, {"content", text_of(messages[i].value("content", json()))}});
    if (messages.empty()) return;
    // With no trailing tool messages, the last message's role and text are used, whatever the
    // role.
    r.last = !r.tool_results.empty() ? "tool_result" : str_at(messages.back(), "role");
    r.last_text = !r.tool_results.empty() ? results_text(r.tool_results) : text_of(messages.back().value("content", json()));
}

void read_responses(const json& body, Request& r) {
    // The instructions field comes first, then system and developer items from the input.
    r.system = str_at(body, "instructions");
    for (const auto& item : body.value("input", json::array()))
        if (str_at(item, "role") == "system" || str_at(item, "role") == "developer")
            r.system += (r.system.empty() ? "" : "\n") + text_of(item.value("content", json()));
    // A namespace expands into its inner tools. Each inner tool is matched as "ns.name" but called
    // by its bare name with ns carried separately.
    auto offer = [&](const json& tool) {
        const std::string type = str_at(tool, "type");
        if (type == "namespace") {
            const std::string ns = str_at(tool, "name");
            for (const auto& inner : tool.value("tools", json::array()))
                r.tools.push_back({ns + "." + str_at(inner, "name"), str_at(inner, "name"), ns,
                                   str_at(inner, "type") == "custom" ? "custom" : "function"});
        } else if (tool.contains("name")) {
            r.tools.push_back({str_at(tool, "name"), str_at(tool, "name"), "", type == "custom" ? "custom" : "function"});
        } else if (!type.empty()) {
            r.tools.push_back({type, type, "", type});  // hosted tools (web_search…): named by type, never called
        }
    };
    for (const auto& tool : body.value("tools", json::array())) {
        offer(tool);
        // Only a tool_search executed by the client enables searching. Any tool_search is still
        // offered, by name or type, through offer.
        if (str_at(tool, "type") == "tool_search" && str_at(tool, "execution") == "client") r.can_search = true;
    }
    const json input = body.value("input", json());
    // Tools a search loaded stay offered for the rest of the conversation.
    if (input.is_array())
        for (const auto& item : input)
            if (str_at(item, "type") == "tool_search_output")
                for (const auto& tool : item.value("tools", json::array())) offer(tool);
    // A plain string input is a single user message, with no tools results and no search.
    if (input.is_string()) {
        r.last = "user";
        r.last_text = input.get<std::string>();
        return;
    }
    if (!input.is_array() || input.empty()) return;
    // A search the model ran is not new input: the request reads as the one
    // before it, so the turn that asked for the search answers again.
    size_t end = input.size();
    auto is_search = [](const json& item) {
        const std::string type = str_at(item, "type");
        return type == "tool_search_call" || type == "tool_search_output";
    };
    while (end > 1 && is_search(input[end - 1])) --end;
    // Trailing search items have been stepped over, never below the first item. [user,
    // tool_search_call, tool_search_output] gives end 1 and searched true, so the request reads
    // like the one that asked for the search.
    r.searched = end < input.size();
    size_t first_output = end;
    auto is_output = [](const json& item) {
        const std::string type = str_at(item, "type");
        return type == "function_call_output" || type == "custom_tool_call_output";
    };
    while (first_output > 0 && is_output(input[first_output - 1])) --first_output;
    // Tool outputs just before end form the newest input. Outputs earlier in the input or before a
    // message are ignored.
    for (size_t i = first_output; i < end; ++i) {
        const json& output = input[i].value("output", json());
        // A string output is kept as is, and an array of parts is joined with text_of.
        r.tool_results.push_back({{"id", str_at(input[i], "call_id")}, {"content", output.is_string() ? output.get<std::string>() : text_of(output)}});
    }
    if (!r.tool_results.empty()) {
        r.last = "tool_result";
        r.last_text = results_text(r.tool_results);
        return;
    }
    while (end > 1 && (str_at(input[end - 1], "role") == "system" || str_at(input[end - 1], "role") == "developer")) --end;
    // Without tool results, trailing system and developer items are stepped over as in
    // read_anthropic, keeping at least the first item.
    const json& last = input[end - 1];
    r.last = str_at(last, "role");
    r.last_text = text_of(last.value("content", json()));
}

// --------------------------------------------------------------- the script

struct Usage {
    // The defaults of 10 input and 5 output tokens apply when a turn gives no usage; cache and
    // reasoning counts default to 0.
    long input = 10, output = 5, cache_read = 0, cache_write = 0, reasoning = 0;
};

struct Block {
    std::string kind;  // "thinking", "text", "tool", "search" (text: the query)
    std::string text;
    OfferedTool tool;
    json input;
    // A number from the shared counter, prefixed per API only when rendered.
    std::string call_id;
};

struct Reply {
    std::vector<Block> blocks;
    Usage usage;
    // When set, the reply is rendered as an HTTP error and its blocks are never built.
    std::optional<json> error;
    double delay = 0;
    std::string problem;  // why the reply could not be built as scripted
    // A search reply does not use up its turn, so the next request, which carries the search
    // output, meets the same turn.
    bool search = false;  // a tool search first: the turn answers again after it
};

struct Turn {
    json spec;
    int times = 1;  // 0: unlimited
    // Counts replies built from this turn that were not searches.
    int used = 0;
};

// Validates one turn at load time, so a bad script throws invalid_argument with where the turn
// sits before any request arrives. Each pattern is also built once here, so a pattern the Regex
// constructor rejects fails at load rather than mid-run.
void check_turn(const json& turn, const std::string& where) {
    auto bad = [&](const std::string& what) { throw std::invalid_argument("scripted model: " + where + ": " + what); };
    if (!turn.is_object()) bad("a turn is a JSON object");
    // "comment" is accepted and never read, so scripts can annotate turns.
    static const std::vector<std::string> known = {"when", "blocks", "usage", "times", "delay", "error", "comment"};
    for (const auto& [key, _] : turn.items())
        if (std::find(known.begin(), known.end(), key) == known.end()) bad("unknown key \"" + key + "\"");
    if (turn.contains("when")) {
        if (!turn["when"].is_object()) bad("\"when\" is an object");
        static const std::vector<std::string> conditions = {"api", "last", "last_re", "tools_re", "model_re", "system_re", "path_re"};
        for (const auto& [key, value] : turn["when"].items()) {
            if (std::find(conditions.begin(), conditions.end(), key) == conditions.end()) bad("unknown condition \"" + key + "\"");
            if (!value.is_string()) bad("condition \"" + key + "\" is a string");
            // Only the _re conditions are compiled; api and last are compared as plain text in
            // turn_matches.
            if (key.size() > 3 && key.compare(key.size() - 3, 3, "_re") == 0) common::Regex check(value.get<std::string>());
        }
    }
    for (const auto& block : turn.value("blocks", json::array())) {
        // A block needs at least one of the four kinds. If it has several, build_reply takes the
        // first in the order thinking, text, direct, tool.
        if (!block.is_object() ||
            !(block.contains("thinking") || block.contains("text") || block.contains("tool") || block.contains("direct")))
            bad("a block holds \"thinking\", \"text\", \"tool\" or \"direct\"");
        if (block.contains("direct")) {
            const json& direct = block["direct"];
            if (!direct.is_object() || !direct.value("re", json()).is_string() || !direct.value("name", json()).is_string() ||
                (direct.contains("namespace") && !direct["namespace"].is_string()))
                bad("\"direct\" is {\"re\", \"name\"[, \"namespace\"]}");
            common::Regex check(direct["re"].get<std::string>());
        }
        for (const char* key : {"thinking", "text"})
            if (block.contains(key) && !block[key].is_string()) bad(std::string("\"") + key + "\" is a text");
        if (block.contains("tool")) {
            const json& tool = block["tool"];
            // A tool is either one pattern or a non-empty list of alternatives, each with its own
            // name pattern.
            if (tool.is_string()) {
                common::Regex check(tool.get<std::string>());
            } else if (tool.is_array() && !tool.empty()) {
                for (const auto& alt : tool) {
                    if (!alt.is_object() || !alt.contains("name") || !alt["name"].is_string()) bad("a tool alternative has a \"name\" pattern");
                    common::Regex check(alt["name"].get<std::string>());
                }
            } else {
                bad("\"tool\" is a pattern or a list of {\"name\", \"input\"}");
            }
            const json from_last = block.value("input_from_last", json::object());
            for (const auto& [key, spec] : from_last.items()) {
                const bool templated = spec.is_object() && spec.value("re", json()).is_string() &&
                                       spec.value("as", json()).is_string();
                // Each member maps to either a pattern whose group 1 is taken, or a {"re", "as"}
                // template.
                if (!spec.is_string() && !templated) bad("\"input_from_last\" maps a key to a pattern or {\"re\", \"as\"}");
                common::Regex check(templated ? spec["re"].get<std::string>() : spec.get<std::string>());
            }
        }
    }
    // An error needs an integer status, which handle uses as the HTTP status.
    if (turn.contains("error") && (!turn["error"].is_object() || !turn["error"].value("status", json()).is_number_integer()))
        bad("\"error\" is an object with an integer \"status\"");
    if (turn.contains("times") && !turn["times"].is_number_integer()) bad("\"times\" is an integer");
    if (turn.contains("delay") && !turn["delay"].is_number()) bad("\"delay\" is a number of seconds");
}

// A turn matches only if every condition in "when" holds, so a turn without "when" matches any
// script request. api and last compare exactly, and the _re conditions search anywhere in their
// text. check_turn has already rejected unknown keys and non-string values, so get<std::string>
// cannot fail here.
bool turn_matches(const json& spec, const Request& r) {
    const json when = spec.value("when", json::object());
    for (const auto& [key, value] : when.items()) {
        const std::string want = value.get<std::string>();
        if (key == "api" && r.api != want) return false;
        if (key == "last" && r.last != want) return false;
        if (key == "last_re" && !search(want, r.last_text)) return false;
        if (key == "model_re" && !search(want, r.model)) return false;
        if (key == "system_re" && !search(want, r.system)) return false;
        if (key == "path_re" && !search(want, r.path)) return false;
        if (key == "tools_re") {
            bool any = false;
            // Any single offered tool name satisfies tools_re, hosted tools included.
            for (const auto& tool : r.tools) any = any || search(want, tool.name);
            if (!any) return false;
        }
    }
    return true;
}

// Hosted tools (web search…) run on the provider's side: never called.
const OfferedTool* find_tool(const Request& r, const std::string& pattern) {
    // The first offered tool in request order that matches wins, so a loose pattern may pick an
    // earlier tool.
    for (const auto& tool : r.tools)
        if ((tool.type == "function" || tool.type == "custom") && search(pattern, tool.name)) return &tool;
    return nullptr;
}

// The words of a tool pattern make the query: "^mcp__echo(__|\\.)echo$"
// searches for "mcp echo".
std::string search_query(const json& alternatives) {
    std::vector<std::string> words;
    for (const auto& alt : alternatives) {
        std::string word;
        // The appended space flushes the last word. Underscores and punctuation split words
        // because isalnum rejects them, and a word repeated across alternatives appears only once,
        // in first-seen order.
        for (const char c : alt["name"].get<std::string>() + " ") {
            if (std::isalnum(static_cast<unsigned char>(c))) {
                word += c;
            } else {
                if (!word.empty() && std::find(words.begin(), words.end(), word) == words.end()) words.push_back(word);
                word.clear();
            }
        }
    }
    std::string query;
    for (const auto& w : words) query += (query.empty() ? "" : " ") + w;
    return query;
}

// A program that keeps some tools behind its own search tool (codex does
// for MCP tools) has the model search for them first, as a real model does.
// The search costs no tokens, so the usage the script gives stays exact.
Reply search_reply(const json& alternatives, std::atomic<long>& ids) {
    Reply reply;
    reply.search = true;
    reply.usage = Usage{0, 0, 0, 0, 0};
    // The search block's text is the query, and its id takes a number from the shared counter like
    // a tool call.
    reply.blocks.push_back(Block{"search", search_query(alternatives), {}, json(), std::to_string(++ids)});
    return reply;
}

// A tool input member taken from what the newest input says (an id a tool
// made up, say): group 1 of the pattern's first match, or, for {"re", "as"},
// the "as" text with each $1..$9 replaced by that group; "" without a match.
std::string from_last_input(const json& spec, const std::string& last_text) {
    const bool templated = spec.is_object();
    const auto m = common::Regex(templated ? spec.at("re").get<std::string>() : spec.get<std::string>()).search(last_text);
    if (!m) return "";
    // Without a template the whole value is group 1 of the first match.
    if (!templated) return m->str(1);
    const std::string as = spec.at("as").get<std::string>();
    std::string out;
    for (size_t i = 0; i < as.size(); ++i) {
        // Only $1..$9 are replaced; a $ followed by anything else, $0 included, is copied as is.
        // With pattern "id (\d+)" on "id 42" and as "item-$1", the member becomes "item-42".
        if (as[i] == '$' && i + 1 < as.size() && as[i + 1] >= '1' && as[i + 1] <= '9') {
            out += m->str(as[++i] - '0');
        } else {
            out += as[i];
        }
    }
    return out;
}

// `as` with each $0..$9 replaced by that group of the match.
std::string expand(const std::string& as, const common::Match& m) {
    std::string out;
    for (size_t i = 0; i < as.size(); ++i) {
        // Unlike from_last_input, $0 (the whole match) is allowed. Groups are single digits only,
        // so "$12" is group 1 followed by "2".
        if (as[i] == '$' && i + 1 < as.size() && as[i + 1] >= '0' && as[i + 1] <= '9') {
            out += m.str(as[++i] - '0');
        } else {
            out += as[i];
        }
    }
    return out;
}

Reply build_reply(const json& spec, const Request& r, std::atomic<long>& ids) {
    Reply reply;
    // The delay applies to error and problem replies as well, since handle waits before choosing
    // what to send.
    reply.delay = spec.value("delay", 0.0);
    if (spec.contains("error")) {
        // An error turn returns before usage and blocks are read, so its reply has none.
        reply.error = spec["error"];
        return reply;
    }
    const json usage = spec.value("usage", json::object());
    // Input and output fall back to Usage's 10 and 5; the other three counts default to 0.
    reply.usage.input = usage.value("input", reply.usage.input);
    reply.usage.output = usage.value("output", reply.usage.output);
    reply.usage.cache_read = usage.value("cache_read", 0L);
    reply.usage.cache_write = usage.value("cache_write", 0L);
    reply.usage.reasoning = usage.value("reasoning", 0L);
    // Blocks keep script order. The first block that cannot be built returns the reply with
    // problem set, and handle then answers 400 whatever blocks came before it.
    for (const auto& spec_block : spec.value("blocks", json::array())) {
        Block block;
        if (spec_block.contains("thinking")) {
            block.kind = "thinking";
            block.text = spec_block["thinking"].get<std::string>();
        } else if (spec_block.contains("text")) {
            block.kind = "text";
            block.text = spec_block["text"].get<std::string>();
        } else if (spec_block.contains("direct")) {
            // A call by a name the model read in the request, offered as a
            // tool or not: what a model does with a tool the program only
            // names (behind its tool search).
            const json& direct = spec_block["direct"];
            // Searches the raw request body, not the parsed fields, so the name can come from any
            // text the program sent: tool descriptions, system text or earlier messages.
            const auto m = common::Regex(direct["re"].get<std::string>()).search(r.body);
            if (!m) {
                reply.problem = "nothing in the request matches " + direct["re"].get<std::string>();
                return reply;
            }
            block.kind = "tool";
            // With re "mcp__(\w+)__(\w+)", name "$2" and namespace "mcp__$1", a body containing
            // "mcp__echo__echo" gives name "echo", namespace "mcp__echo" and match name
            // "mcp__echo.echo".
            const std::string name = expand(direct["name"].get<std::string>(), *m);
            const std::string ns = direct.contains("namespace") ? expand(direct["namespace"].get<std::string>(), *m) : "";
            // A direct call is always rendered as a function call, whether or not that tool was
            // offered.
            block.tool = OfferedTool{ns.empty() ? name : ns + "." + name, name, ns, "function"};
            block.input = spec_block.value("input", json::object());
            const json from_last = spec_block.value("input_from_last", json::object());
            // Each input_from_last member overwrites or adds to the scripted input.
            for (const auto& [key, from] : from_last.items()) block.input[key] = from_last_input(from, r.last_text);
            block.call_id = std::to_string(++ids);
        } else {
            block.kind = "tool";
            // A single pattern becomes a one-alternative list carrying the block's input, so both
            // forms share the loop below.
            json alternatives = spec_block["tool"].is_string()
                                    ? json::array({{{"name", spec_block["tool"]}, {"input", spec_block.value("input", json::object())}}})
                                    : spec_block["tool"];
            const OfferedTool* found = nullptr;
            for (const auto& alt : alternatives) {
                if ((found = find_tool(r, alt["name"].get<std::string>()))) {
                    block.input = alt.value("input", json::object());
                    // A block-level input_from_last overrides the chosen alternative's own.
                    const json from_last = spec_block.contains("input_from_last")
                                               ? spec_block["input_from_last"]
                                               : alt.value("input_from_last", json::object());
                    for (const auto& [key, spec] : from_last.items()) block.input[key] = from_last_input(spec, r.last_text);
                    break;
                }
            }
            // A search is asked for only when the program offers a client search and this request
            // is not already its result. After a search, a still-missing tool becomes a problem
            // instead of another search.
            if (!found && r.can_search && !r.searched) return search_reply(alternatives, ids);
            if (!found) {
                reply.problem = "no offered tool matches " + alternatives.dump();
                return reply;
            }
            // Copied, because found points into r.tools, which does not outlive the request.
            block.tool = *found;
            block.call_id = std::to_string(++ids);
        }
        reply.blocks.push_back(std::move(block));
    }
    return reply;
}

// Any tool block makes the reply a tool-call turn, which decides the stop or finish reason in each
// API.
bool has_tool_call(const Reply& reply) {
    for (const auto& b : reply.blocks)
        if (b.kind == "tool") return true;
    return false;
}

// ------------------------------------------------------------------ errors

std::string default_error_type(const std::string& api, int status) {
    // Used only when the script's error names no type. Messages-API statuses map one by one, with
    // api_error for the rest. Otherwise 401 is invalid_request_error, and other unlisted statuses
    // split at 500: 502 gives server_error and 404 gives invalid_request_error.
    if (api == "anthropic") {
        switch (status) {
            case 400: return "invalid_request_error";
            case 401: return "authentication_error";
            case 403: return "permission_error";
            case 404: return "not_found_error";
            case 413: return "request_too_large";
            case 429: return "rate_limit_error";
            case 529: return "overloaded_error";
            default: return "api_error";
        }
    }
    switch (status) {
        case 401: return "invalid_request_error";
        case 403: return "permission_error";
        case 429: return "rate_limit_exceeded";
        default: return status >= 500 ? "server_error" : "invalid_request_error";
    }
}

std::string error_body(const json& error, const std::string& api) {
    // A scripted body replaces the whole response: a string as is, anything else dumped as JSON.
    if (error.contains("body")) return error["body"].is_string() ? error["body"].get<std::string>() : dump(error["body"]);
    const int status = error["status"].get<int>();
    ojson inner = {{"type", error.value("type", default_error_type(api, status))},
                   {"message", error.value("message", "scripted error " + std::to_string(status))}};
    // The OpenAI-style error carries code, null unless scripted, and param, always null.
    if (api != "anthropic") {
        inner["code"] = error.contains("code") ? ojson(error["code"]) : ojson(nullptr);
        inner["param"] = nullptr;
    }
    const json extra = error.value("extra", json::object());
    // Extra members are merged last, so they can override type, message, code and param too.
    for (const auto& [key, value] : extra.items()) inner[key] = value;
    if (api == "anthropic") return dump(ojson{{"type", "error"}, {"error", inner}});
    return dump(ojson{{"error", inner}});
}

// -------------------------------------------------------------- rendering

struct Sse {
    std::string text;
    // Named events are the Messages and Responses form; data-only lines are the chat form.
    void event(const std::string& name, const ojson& data) { text += "event: " + name + "\ndata: " + dump(data) + "\n\n"; }
    void data(const ojson& data) { text += "data: " + dump(data) + "\n\n"; }
};

long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One fixed signature goes with every thinking block, in full and streamed replies alike.
const char* THINKING_SIGNATURE = "c2NyaXB0ZWQtbW9kZWwtc2lnbmF0dXJl";

// In a stream's message_start output_tokens is 1; the real count follows in message_delta.
ojson anthropic_usage(const Usage& u, bool final_usage) {
    return {{"input_tokens", u.input},
            {"cache_creation_input_tokens", u.cache_write},
            {"cache_read_input_tokens", u.cache_read},
            {"output_tokens", final_usage ? u.output : 1}};
}

ojson anthropic_block(const Block& b) {
    if (b.kind == "thinking") return {{"type", "thinking"}, {"thinking", b.text}, {"signature", THINKING_SIGNATURE}};
    if (b.kind == "text") return {{"type", "text"}, {"text", b.text}};
    // The call id gets a tool_use prefix, and the name is the bare name.
    return {{"type", "tool_use"}, {"id", "toolu_scripted_" + b.call_id}, {"name", b.tool.bare}, {"input", b.input}};
}

// type is an output parameter that receives the content type. r.stream decides between one JSON
// message and an event stream.
std::string render_anthropic(const Reply& reply, const Request& r, const std::string& id, std::string& type) {
    const std::string stop = has_tool_call(reply) ? "tool_use" : "end_turn";
    if (!r.stream) {
        type = "application/json";
        ojson content = ojson::array();
        for (const auto& b : reply.blocks) content.push_back(anthropic_block(b));
        return dump({{"id", id}, {"type", "message"}, {"role", "assistant"}, {"model", r.model}, {"content", content},
                     {"stop_reason", stop}, {"stop_sequence", nullptr}, {"usage", anthropic_usage(reply.usage, true)}});
    }
    type = "text/event-stream";
    Sse sse;
    sse.event("message_start", {{"type", "message_start"},
                                {"message", {{"id", id}, {"type", "message"}, {"role", "assistant"}, {"model", r.model},
                                             {"content", ojson::array()}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                                             {"usage", anthropic_usage(reply.usage, false)}}}});
    for (size_t i = 0; i < reply.blocks.size(); ++i) {
        const Block& b = reply.blocks[i];
        // The start event reuses the full block with its payload emptied, and the whole payload
        // then arrives in a single delta.
        ojson start = anthropic_block(b);
        ojson delta;
        if (b.kind == "thinking") {
            start["thinking"] = "";
            start["signature"] = "";
            delta = {{"type", "thinking_delta"}, {"thinking", b.text}};
        } else if (b.kind == "text") {
            start["text"] = "";
            delta = {{"type", "text_delta"}, {"text", b.text}};
        } else {
            start["input"] = ojson::object();
            // Tool input goes as one partial_json string holding the complete input.
            delta = {{"type", "input_json_delta"}, {"partial_json", dump(b.input)}};
        }
        sse.event("content_block_start", {{"type", "content_block_start"}, {"index", i}, {"content_block", start}});
        sse.event("content_block_delta", {{"type", "content_block_delta"}, {"index", i}, {"delta", delta}});
        // Thinking blocks get their signature in a second delta before the block stops.
        if (b.kind == "thinking")
            sse.event("content_block_delta", {{"type", "content_block_delta"}, {"index", i},
                                              {"delta", {{"type", "signature_delta"}, {"signature", THINKING_SIGNATURE}}}});
        sse.event("content_block_stop", {{"type", "content_block_stop"}, {"index", i}});
    }
    // The stop reason and the real output count arrive only in message_delta.
    sse.event("message_delta", {{"type", "message_delta"},
                                {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                                {"usage", {{"output_tokens", reply.usage.output}}}});
    sse.event("message_stop", {{"type", "message_stop"}});
    return sse.text;
}

ojson openai_chat_usage(const Usage& u) {
    // Prompt tokens include cache reads and writes. Input 10, cache_read 20 and cache_write 5 give
    // 35, and total adds the output count.
    const long prompt = u.input + u.cache_read + u.cache_write;
    return {{"prompt_tokens", prompt},
            {"completion_tokens", u.output},
            {"total_tokens", prompt + u.output},
            {"prompt_tokens_details", {{"cached_tokens", u.cache_read}}},
            {"completion_tokens_details", {{"reasoning_tokens", u.reasoning}}}};
}

std::string render_chat(const Reply& reply, const Request& r, const std::string& id, std::string& type) {
    const std::string finish = has_tool_call(reply) ? "tool_calls" : "stop";
    std::string reasoning, text;
    ojson calls = ojson::array();
    for (const auto& b : reply.blocks) {
        // All thinking blocks join into one reasoning string and all text blocks into one content
        // string, so their order relative to tool calls is not kept.
        if (b.kind == "thinking") reasoning += b.text;
        if (b.kind == "text") text += b.text;
        if (b.kind == "tool")
            calls.push_back({{"id", "call_scripted_" + b.call_id}, {"type", "function"},
                             {"function", {{"name", b.tool.bare}, {"arguments", dump(b.input)}}}});
    }
    if (!r.stream) {
        type = "application/json";
        // content is null only when there are calls and no text. With neither, it is an empty
        // string.
        ojson message = {{"role", "assistant"}, {"content", text.empty() && !calls.empty() ? ojson(nullptr) : ojson(text)}};
        if (!reasoning.empty()) message["reasoning_content"] = reasoning;
        if (!calls.empty()) message["tool_calls"] = calls;
        return dump({{"id", id}, {"object", "chat.completion"}, {"created", now_seconds()}, {"model", r.model},
                     {"choices", ojson::array({{{"index", 0}, {"message", message}, {"finish_reason", finish}}})},
                     {"usage", openai_chat_usage(reply.usage)}});
    }
    type = "text/event-stream";
    Sse sse;
    const long created = now_seconds();
    auto chunk = [&](const ojson& delta, const ojson& finish_reason) {
        sse.data({{"id", id}, {"object", "chat.completion.chunk"}, {"created", created}, {"model", r.model},
                  {"choices", ojson::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}});
    };
    // The first chunk announces the assistant role with empty content.
    chunk({{"role", "assistant"}, {"content", ""}}, nullptr);
    int call_index = 0;
    for (const auto& b : reply.blocks) {
        if (b.kind == "thinking") chunk({{"reasoning_content", b.text}}, nullptr);
        if (b.kind == "text") chunk({{"content", b.text}}, nullptr);
        if (b.kind == "tool") {
            // Calls come from the list built above, in block order, each tagged with its position
            // among calls: 0, 1, and so on.
            ojson call = calls[call_index];
            call["index"] = call_index++;
            chunk({{"tool_calls", ojson::array({call})}}, nullptr);
        }
    }
    // The closing chunk carries the finish reason with an empty delta. Usage follows in a chunk
    // with no choices, then the [DONE] line.
    chunk(ojson::object(), finish);
    sse.data({{"id", id}, {"object", "chat.completion.chunk"}, {"created", created}, {"model", r.model},
              {"choices", ojson::array()}, {"usage", openai_chat_usage(reply.usage)}});
    sse.text += "data: [DONE]\n\n";
    return sse.text;
}

// Item ids count block positions, not the shared counter. With done false, the item comes in the
// empty in-progress form that output_item.added sends.
ojson responses_item(const Block& b, int index, bool done) {
    const std::string n = std::to_string(index);
    if (b.kind == "thinking") {
        ojson summary = ojson::array();
        if (done) summary.push_back({{"type", "summary_text"}, {"text", b.text}});
        return {{"id", "rs_scripted_" + n}, {"type", "reasoning"}, {"summary", summary}};
    }
    if (b.kind == "text") {
        ojson content = ojson::array();
        if (done) content.push_back({{"type", "output_text"}, {"text", b.text}, {"annotations", ojson::array()}});
        return {{"id", "msg_scripted_" + n}, {"type", "message"}, {"role", "assistant"},
                {"status", done ? "completed" : "in_progress"}, {"content", content}};
    }
    if (b.kind == "search")
        return {{"id", "tsc_scripted_" + n}, {"type", "tool_search_call"}, {"status", done ? "completed" : "in_progress"},
                {"call_id", "call_scripted_" + b.call_id}, {"execution", "client"}, {"arguments", {{"query", b.text}}}};
    // A string input is sent as is, which is what a custom tool's free text needs; anything else
    // is dumped as JSON.
    const std::string arguments = b.input.is_string() ? b.input.get<std::string>() : dump(b.input);
    ojson item;
    if (b.tool.type == "custom") {
        item = {{"id", "ctc_scripted_" + n}, {"type", "custom_tool_call"}, {"status", done ? "completed" : "in_progress"},
                {"call_id", "call_scripted_" + b.call_id}, {"name", b.tool.bare}, {"input", done ? arguments : ""}};
    } else {
        item = {{"id", "fc_scripted_" + n}, {"type", "function_call"}, {"status", done ? "completed" : "in_progress"},
                {"call_id", "call_scripted_" + b.call_id}, {"name", b.tool.bare}, {"arguments", done ? arguments : ""}};
    }
    // Namespace is added only for tools offered inside one, so plain tools carry no namespace key.
    if (!b.tool.ns.empty()) item["namespace"] = b.tool.ns;
    return item;
}

std::string render_responses(const Reply& reply, const Request& r, const std::string& id, std::string& type) {
    const Usage& u = reply.usage;
    // Input tokens include cache reads and writes, as in the chat usage.
    const long input = u.input + u.cache_read + u.cache_write;
    const ojson usage = {{"input_tokens", input},
                         {"input_tokens_details", {{"cached_tokens", u.cache_read}}},
                         {"output_tokens", u.output},
                         {"output_tokens_details", {{"reasoning_tokens", u.reasoning}}},
                         {"total_tokens", input + u.output}};
    ojson output = ojson::array();
    for (size_t i = 0; i < reply.blocks.size(); ++i) output.push_back(responses_item(reply.blocks[i], static_cast<int>(i), true));
    auto response = [&](const std::string& status, bool full) {
        // Only the full form carries output and usage. created_at is read on each call, so events
        // within one reply may differ by a second.
        ojson out = {{"id", id}, {"object", "response"}, {"created_at", now_seconds()}, {"status", status},
                     {"model", r.model}, {"output", full ? output : ojson::array()}};
        if (full) out["usage"] = usage;
        return out;
    };
    if (!r.stream) {
        type = "application/json";
        return dump(response("completed", true));
    }
    type = "text/event-stream";
    Sse sse;
    // Every event gets the next sequence number, starting at 0 with response.created.
    long seq = 0;
    auto event = [&](const std::string& name, ojson data) {
        ojson full = {{"type", name}, {"sequence_number", seq++}};
        // The event's own members follow type and sequence_number in the ordered object.
        for (auto& [key, value] : data.items()) full[key] = value;
        sse.event(name, full);
    };
    event("response.created", {{"response", response("in_progress", false)}});
    event("response.in_progress", {{"response", response("in_progress", false)}});
    for (size_t i = 0; i < reply.blocks.size(); ++i) {
        const Block& b = reply.blocks[i];
        const ojson item = responses_item(b, static_cast<int>(i), true);
        const std::string item_id = item["id"];
        // The added event carries the in-progress item, and output_item.done later carries the
        // full one.
        event("response.output_item.added", {{"output_index", i}, {"item", responses_item(b, static_cast<int>(i), false)}});
        if (b.kind == "thinking") {
            const ojson where = {{"item_id", item_id}, {"output_index", i}, {"summary_index", 0}};
            ojson e = where;
            e["part"] = {{"type", "summary_text"}, {"text", ""}};
            event("response.reasoning_summary_part.added", e);
            e = where;
            e["delta"] = b.text;
            event("response.reasoning_summary_text.delta", e);
            e = where;
            e["text"] = b.text;
            event("response.reasoning_summary_text.done", e);
            e = where;
            e["part"] = {{"type", "summary_text"}, {"text", b.text}};
            event("response.reasoning_summary_part.done", e);
        } else if (b.kind == "text") {
            const ojson where = {{"item_id", item_id}, {"output_index", i}, {"content_index", 0}};
            ojson e = where;
            e["part"] = {{"type", "output_text"}, {"text", ""}, {"annotations", ojson::array()}};
            event("response.content_part.added", e);
            e = where;
            e["delta"] = b.text;
            event("response.output_text.delta", e);
            e = where;
            e["text"] = b.text;
            event("response.output_text.done", e);
            e = where;
            e["part"] = {{"type", "output_text"}, {"text", b.text}, {"annotations", ojson::array()}};
            event("response.content_part.done", e);
        } else if (b.kind == "search") {
            // The call comes whole with the item.
        } else if (b.tool.type == "custom") {
            // A custom call's input goes as one delta holding the whole text.
            event("response.custom_tool_call_input.delta", {{"item_id", item_id}, {"output_index", i}, {"delta", item["input"]}});
            event("response.custom_tool_call_input.done", {{"item_id", item_id}, {"output_index", i}, {"input", item["input"]}});
        } else {
            event("response.function_call_arguments.delta", {{"item_id", item_id}, {"output_index", i}, {"delta", item["arguments"]}});
            event("response.function_call_arguments.done", {{"item_id", item_id}, {"output_index", i}, {"arguments", item["arguments"]}});
        }
        // Every kind, search included, ends with the complete item.
        event("response.output_item.done", {{"output_index", i}, {"item", item}});
    }
    event("response.completed", {{"response", response("completed", true)}});
    return sse.text;
}

std::string api_of(const std::string& method, const std::string& path) {
    auto ends = [&](const std::string& suffix) {
        return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    // Any GET or HEAD counts as a model list whatever the path.
    if (method == "GET" || method == "HEAD") return "models";
    // Paths are matched by suffix, so any prefix such as /v1 works, and other POST paths are
    // unknown.
    if (ends("/messages/count_tokens")) return "count_tokens";
    if (ends("/messages")) return "anthropic";
    if (ends("/chat/completions")) return "chat";
    if (ends("/responses")) return "responses";
    return "unknown";
}

bool is_title_request(const Request& r) {
    // Only a request with no tools can be a title request, so any offered tool keeps it a script
    // turn. A system text such as "Generate a concise session title" matches, case ignored.
    return r.tools.empty() &&
           common::Regex(R"(title generator|generate a (short |concise |brief )?[^.\n]{0,40}title)", common::Regex::IGNORECASE)
               .search(r.system)
               .has_value();
}

}  // namespace

// ------------------------------------------------------------------ server

// A thread for each connection. A connection the program keeps alive holds
// its thread while idle, so a fixed pool of them, taken by a program's idle
// connections, would leave its next connection waiting unserved.
class ThreadPerConnection : public httplib::TaskQueue {
public:
    // Finished threads are joined on the next connection, so the list holds only running threads
    // and ones finished since the last connection.
    void enqueue(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        reap_finished();
        auto done = std::make_shared<std::atomic<bool>>(false);
        // done is set after fn returns, so reap_finished joins only threads that are ending.
        workers_.push_back({std::thread([fn = std::move(fn), done] {
                                fn();
                                done->store(true);
                            }),
                            done});
    }

    // The list is swapped out under the lock and joined outside it, so joining long-lived
    // connection threads never holds the mutex enqueue needs.
    void shutdown() override {
        std::vector<Worker> workers;
        {
            std::lock_guard lock(mutex_);
            workers.swap(workers_);
        }
        for (auto& w : workers) w.thread.join();
    }

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void reap_finished() {
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mutex_;
    std::vector<Worker> workers_;
};

struct ScriptedModel::State {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    mutable std::mutex mutex;
    // Guarded by mutex, like fallback, log and stopped, since handlers on several threads choose
    // turns.
    std::vector<Turn> turns;
    std::optional<json> fallback;
    std::vector<json> log;
    std::optional<std::string> log_path;
    // One counter feeds response ids and tool call ids alike, so every number is unique for the
    // server's lifetime.
    std::atomic<long> ids{0};
    // How many handlers are waiting out a delay right now.
    std::atomic<int> delayed{0};
    std::condition_variable woken;
    bool stopped = false;  // under `mutex`

    void handle(const httplib::Request& req, httplib::Response& res);
};

void ScriptedModel::State::handle(const httplib::Request& http, httplib::Response& res) {
    Request r;
    r.path = http.path;
    r.api = api_of(http.method, http.path);
    json body;
    // Logged once the reply is chosen; seq becomes the entry's position when it is appended.
    ojson entry = {{"seq", 0}, {"method", http.method}, {"path", http.path}, {"api", r.api}, {"side", nullptr},
                   {"turn", nullptr}, {"status", 200}};
    std::string api_key = http.get_header_value("x-api-key");
    const std::string auth = http.get_header_value("authorization");
    // The key comes from x-api-key, or else from a Bearer authorization header.
    if (api_key.empty() && auth.rfind("Bearer ", 0) == 0) api_key = auth.substr(7);

    std::optional<std::string> side;
    std::optional<Reply> reply;
    ojson turn_label = nullptr;
    if (http.method == "POST") {
        // Only POST bodies are parsed. GET bodies stay null and are logged that way.
        body = json::parse(http.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) {
            body = http.body;
            // An unreadable POST is logged with its raw text and, being a side request with no
            // special answer, gets a 404 below.
            side = "unreadable request";
        }
    }
    if (body.is_object()) {
        r.model = str_at(body, "model");
        r.stream = body.value("stream", false);
        // Token counts are read like Messages requests only so their details are logged.
        if (r.api == "anthropic" || r.api == "count_tokens") read_anthropic(body, r);
        if (r.api == "chat") read_chat(body, r);
        if (r.api == "responses") read_responses(body, r);
        r.body = http.body;
    }
    // API-based side requests override an unreadable body. The title check runs only when nothing
    // else made the request a side one.
    if (r.api == "models") side = "model list";
    else if (r.api == "count_tokens") side = "token count";
    else if (r.api == "unknown") side = "unknown path";
    else if (!side && is_title_request(r)) side = "title";

    {
        std::lock_guard lock(mutex);
        if (!side) {
            // Turns are tried in script order, so an earlier turn that matches shadows later ones
            // while it has uses left. A times of 0 never runs out.
            for (size_t i = 0; i < turns.size() && !reply; ++i) {
                Turn& t = turns[i];
                if ((t.times == 0 || t.used < t.times) && turn_matches(t.spec, r)) {
                    turn_label = i;
                    // Choosing, building and counting happen under one lock, so two concurrent
                    // requests cannot both take a single-use turn.
                    reply = build_reply(t.spec, r, ids);
                    if (!reply->search) ++t.used;
                }
            }
            // The fallback is never used up and is tried only after every turn failed or ran out.
            if (!reply && fallback && turn_matches(*fallback, r)) {
                turn_label = "fallback";
                reply = build_reply(*fallback, r, ids);
            }
        }
    }
    entry["side"] = side ? ojson(*side) : ojson(nullptr);
    entry["turn"] = turn_label;
    entry["model"] = r.model;
    entry["stream"] = r.stream;
    entry["system"] = r.system;
    ojson names = ojson::array();
    for (const auto& tool : r.tools) names.push_back(tool.name);
    entry["tools"] = names;
    entry["last"] = r.last;
    entry["last_text"] = r.last_text;
    entry["tool_results"] = r.tool_results;
    entry["api_key"] = api_key;

    int status = 200;
    std::string content, type = "application/json";
    // Side requests and script replies draw from the same counter as tool calls.
    const std::string id = (r.api == "anthropic" ? "msg_scripted_" : r.api == "chat" ? "chatcmpl-scripted-" : "resp_scripted_") +
                           std::to_string(++ids);
    if (side) {
        if (r.api == "models") {
            const std::string model = "scripted-model";
            content = dump({{"object", "list"},
                            {"data", ojson::array({{{"id", model}, {"object", "model"}, {"type", "model"}, {"display_name", "Scripted model"},
                                                    {"created", now_seconds()}, {"created_at", "2025-01-01T00:00:00Z"}, {"owned_by", "scripted"}}})},
                            {"has_more", false}, {"first_id", model}, {"last_id", model}, {"models", ojson::array()}});
        } else if (r.api == "count_tokens") {
            // Estimates a quarter of the body's bytes plus one: a 400-byte body reports 101.
            content = dump({{"input_tokens", static_cast<long>(http.body.size() / 4 + 1)}});
        } else if (*side == "title") {
            Reply title;
            title.blocks.push_back(Block{"text", "Scripted session", {}, json(), ""});
            title.usage = Usage{5, 3, 0, 0, 0};
            // A title reply is fixed text with small usage, rendered in the request's API.
            content = r.api == "anthropic" ? render_anthropic(title, r, id, type)
                      : r.api == "chat"    ? render_chat(title, r, id, type)
                                           : render_responses(title, r, id, type);
        } else {
            // Unknown paths and unreadable bodies end here. An unknown path gets the Messages
            // error shape.
            status = 404;
            content = error_body({{"status", 404}, {"message", "the scripted model does not serve " + http.method + " " + http.path}},
                                 r.api == "unknown" ? "anthropic" : r.api);
        }
    } else {
        // With no turn left, the program gets a normal text reply saying so, status 200, and the
        // log entry records the problem.
        if (!reply) {
            reply = Reply{};
            reply->blocks.push_back(Block{"text", "The script has no turn for this request.", {}, json(), ""});
            entry["problem"] = "no turn left";
        }
        if (reply->delay > 0) {
            // Cut short by stop(): a test that ended its program mid-delay
            // need not wait the delay out.
            ++delayed;
            // The lock is released while waiting, and the wait ends early once stop sets stopped.
            std::unique_lock lock(mutex);
            woken.wait_for(lock, std::chrono::duration<double>(reply->delay), [this] { return stopped; });
            --delayed;
        }
        // A problem takes precedence and answers 400, so the program sees that the script did not
        // fit its request.
        if (!reply->problem.empty()) {
            entry["problem"] = reply->problem;
            status = 400;
            content = error_body({{"status", 400}, {"message", "scripted model: " + reply->problem}}, r.api);
        } else if (reply->error) {
            const json& error = *reply->error;
            status = error["status"].get<int>();
            content = error_body(error, r.api);
            // text/plain is used only for a string body; a JSON body keeps the JSON type.
            if (error.contains("body") && error["body"].is_string()) type = "text/plain";
            const json headers = error.value("headers", json::object());
            // Scripted headers such as retry-after go out as strings; other values are sent dumped
            // as JSON.
            for (const auto& [name, value] : headers.items())
                res.set_header(name, value.is_string() ? value.get<std::string>() : value.dump());
        } else if (r.api == "anthropic") {
            content = render_anthropic(*reply, r, id, type);
        } else if (r.api == "chat") {
            content = render_chat(*reply, r, id, type);
        } else {
            content = render_responses(*reply, r, id, type);
        }
    }
    entry["status"] = status;
    entry["body"] = body;
    {
        std::lock_guard lock(mutex);
        // seq is the position in the log, assigned under the lock, so seq, log order and file
        // order agree.
        entry["seq"] = log.size();
        log.push_back(entry);
        if (log_path) {
            // The file is opened per entry in append mode, so a test can read it while the server
            // runs.
            std::ofstream out(*log_path, std::ios::app);
            out << dump(entry) << "\n";
        }
    }
    res.status = status;
    if (type == "text/event-stream") {
        res.set_header("Cache-Control", "no-cache");
        auto shared = std::make_shared<std::string>(std::move(content));
        // The whole stream goes out in one write, then the sink closes. The shared pointer keeps
        // the text alive after handle returns, when the provider runs.
        res.set_chunked_content_provider(type, [shared](size_t, httplib::DataSink& sink) {
            sink.write(shared->data(), shared->size());
            sink.done();
            return true;
        });
    } else {
        res.set_content(content, type);
    }
}

ScriptedModel::ScriptedModel(const json& script, std::optional<std::string> log_path) : state_(std::make_unique<State>()) {
    load(script);
    state_->log_path = std::move(log_path);
    // The log file is emptied at start, so it holds only this model's requests.
    if (state_->log_path) std::ofstream(*state_->log_path, std::ios::trunc);

    State* s = state_.get();
    // Handlers hold a raw State pointer. stop, run from the destructor, joins the listener before
    // state_ is freed.
    auto handler = [s](const httplib::Request& req, httplib::Response& res) { s->handle(req, res); };
    s->server.Get(".*", handler);
    s->server.Post(".*", handler);
    // Replaces httplib's fixed pool with a thread per connection.
    s->server.new_task_queue = [] { return new ThreadPerConnection; };
    // The server never closes a connection the program may still reuse: one
    // closed after a short idle time races the program's next request on it,
    // which a busy machine loses ("connection reset"). The programs close
    // their own connections when they end, before the server stops; one
    // still running then holds stop() up to this idle time.
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(test_support::time_limit(std::chrono::minutes(2)));
    s->server.set_keep_alive_timeout(idle.count());
    // A very large count means a connection is effectively never closed for its number of
    // requests.
    s->server.set_keep_alive_max_count(100000);
    // A program descheduled halfway through sending a request or reading a
    // reply is slow, not gone.
    const auto transfer = test_support::time_limit(std::chrono::seconds(60));
    s->server.set_read_timeout(transfer);
    s->server.set_write_timeout(transfer);
    // The programs a test starts must not inherit the listening socket.
    s->server.set_socket_options([](socket_t sock) {
        httplib::default_socket_options(sock);
        ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    });
    // Binds to a free port the system picks, on loopback only.
    s->port = s->server.bind_to_any_port("127.0.0.1");
    if (s->port <= 0) throw std::runtime_error("scripted model: cannot listen on 127.0.0.1");
    // Listening runs on its own thread. The wait that follows polls every 5 ms for up to 2000
    // rounds, about 10 seconds.
    s->thread = std::thread([s] { s->server.listen_after_bind(); });
    // The listener's stop does nothing until its accept loop runs: a model
    // made and dropped at once (a skipped test) would wait for ever.
    for (int i = 0; i < 2000 && !s->server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void ScriptedModel::load(const json& script) {
    // The script is an array of turns or an object with "turns". Anything else becomes null, and
    // the check below throws.
    const json turns = script.is_array() ? script : script.is_object() ? script.value("turns", json::array()) : json();
    if (!turns.is_array()) throw std::invalid_argument("scripted model: the script is an array of turns or {\"turns\": [...]}");
    std::optional<json> fallback;
    if (script.is_object()) {
        for (const auto& [key, _] : script.items())
            if (key != "turns" && key != "fallback" && key != "comment")
                throw std::invalid_argument("scripted model: unknown script key \"" + key + "\"");
        if (script.contains("fallback")) {
            check_turn(script["fallback"], "fallback");
            fallback = script["fallback"];
        }
    }
    std::vector<Turn> parsed;
    for (size_t i = 0; i < turns.size(); ++i) {
        check_turn(turns[i], "turn " + std::to_string(i));
        // times defaults to 1 and used starts at 0, so loading discards all progress on earlier
        // turns.
        parsed.push_back(Turn{turns[i], turns[i].value("times", 1), 0});
    }
    // Replaced under the lock, so a running server switches to the new turns between requests.
    std::lock_guard lock(state_->mutex);
    state_->turns = std::move(parsed);
    state_->fallback = std::move(fallback);
}

ScriptedModel::~ScriptedModel() { stop(); }

void ScriptedModel::stop() {
    // Without state there is nothing to stop.
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        // Repeated calls return here, so the destructor after an explicit stop does nothing.
        if (state_->stopped) return;
        state_->stopped = true;
    }
    // Woken first, so delayed handlers end their wait before the server is stopped and its threads
    // are joined.
    state_->woken.notify_all();
    state_->server.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

int ScriptedModel::port() const { return state_->port; }

std::string ScriptedModel::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::vector<json> ScriptedModel::requests() const {
    std::lock_guard lock(state_->mutex);
    // Returns a copy taken under the lock, safe to read while requests continue.
    return state_->log;
}

std::vector<json> ScriptedModel::turn_requests() const {
    std::vector<json> out;
    // A null side marks requests answered from the script, including the fallback and the
    // no-turn-left reply.
    for (auto& entry : requests())
        if (entry["side"].is_null()) out.push_back(std::move(entry));
    return out;
}

int ScriptedModel::delayed() const { return state_->delayed.load(); }

int ScriptedModel::turns_left() const {
    std::lock_guard lock(state_->mutex);
    int left = 0;
    // Unlimited turns (times 0) are never counted, so the count covers only limited turns with
    // uses left.
    for (const auto& t : state_->turns)
        if (t.times != 0 && t.used < t.times) ++left;
    return left;
}

}  // namespace e2e_support
