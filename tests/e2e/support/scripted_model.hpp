#pragma once
// A model server for the real agent programs: it listens on 127.0.0.1, speaks
// the Anthropic Messages, OpenAI Chat Completions and OpenAI Responses APIs
// (streamed as server-sent events or not), and answers each request with the
// next turn of a JSON script, so a test decides exactly what the "model" says.
//
// Script: an array of turns, or {"turns": [...], "fallback": turn}.
// A turn:
//   "when":   all optional; a request takes the first turn whose conditions
//             hold and which has uses left, else the fallback:
//             "api" ("anthropic" | "chat" | "responses"),
//             "last" ("user" | "tool_result": what the newest input is),
//             "last_re", "tools_re" (any offered tool name), "model_re",
//             "system_re", "path_re" (PCRE2 searches).
//   "blocks": [{"thinking": "..."}, {"text": "..."},
//              {"tool": "REGEX", "input": {...}}            a tool call,
//              {"tool": [{"name": "REGEX", "input": {...}}, ...]}  alternatives]
//             A tool call may add "input_from_last": {"key": "REGEX"}: the
//             member `key` of its input is group 1 of the pattern's first
//             match in the newest input's text ("" when none); or
//             {"key": {"re": "REGEX", "as": "$1/$2"}}: the "as" text with
//             each $N replaced by group N.
//             {"direct": {"re": "REGEX", "name": "$0", "namespace": "..."},
//              "input": {...}}: a call by a name read in the request, not
//             from its tool list (a tool the program only names, behind
//             its own tool search): "re" is searched in the request body,
//             "name" (and the optional Responses "namespace") are texts
//             with each $N replaced by group N of that match; it may
//             take "input_from_last" as a tool call does.
//             A tool pattern is searched among the names of the tools the
//             request offers (Responses namespaces show as "ns.name"), so one
//             script drives programs whose tool names differ.
//             On the Responses API, a tool not offered while a client-run
//             "tool_search" is first gets searched for (a tool_search_call
//             whose query is the pattern's words, no tokens used); the
//             request carrying the search's result, which offers the tools
//             it found, takes the same turn again.
//   "usage":  {"input", "output", "cache_read", "cache_write", "reasoning"}:
//             input excludes the cached tokens; output includes reasoning.
//   "times":  uses (default 1; 0 = every matching request).
//   "delay":  seconds to wait before answering.
//   "error":  {"status", "message", "type", "headers": {...},
//              "extra": {...} merged into the error object,
//              "body": used verbatim instead (object or text)}.
//
// Requests that are not model turns never use a turn: model lists (any GET),
// token counting, and title generation (no tools offered, a system prompt
// asking for a title). Every request is logged as one JSON object (see
// `requests()`), in memory and, when a log path is given, as a JSON line.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace e2e_support {

class ScriptedModel {
public:
    // Starts serving at once on a free port. Throws std::invalid_argument on
    // a malformed script, std::runtime_error when no port can be bound.
    explicit ScriptedModel(const nlohmann::json& script = nlohmann::json::array(),
                           std::optional<std::string> log_path = std::nullopt);
    ~ScriptedModel();
    ScriptedModel(const ScriptedModel&) = delete;
    ScriptedModel& operator=(const ScriptedModel&) = delete;

    // Replaces the script (uses start again; the request log stays), e.g. once
    // the paths a script names are known. Throws as the constructor does.
    void load(const nlohmann::json& script);

    int port() const;
    std::string base_url() const;  // "http://127.0.0.1:PORT", no trailing slash

    // One object per request, in arrival order:
    //   seq, method, path, api ("anthropic" | "chat" | "responses" |
    //   "count_tokens" | "models" | "unknown"), side (why it used no turn, or
    //   null), turn (index, "fallback", or null when nothing was scripted for
    //   it), status, model, stream, system, tools (offered names), last,
    //   last_text, tool_results ([{"id", "content"}] of the newest input),
    //   api_key (x-api-key or bearer token), body (the parsed request).
    std::vector<nlohmann::json> requests() const;
    // Only the requests that took a turn or found none (no side requests).
    std::vector<nlohmann::json> turn_requests() const;
    // Turns with uses left (fallback not counted).
    int turns_left() const;
    // Requests now waiting out a turn's "delay": a test that acts while the
    // program waits for the model waits for this rather than for a guess of
    // how long the program takes to get there.
    int delayed() const;

    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace e2e_support
