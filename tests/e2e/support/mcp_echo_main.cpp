// mcp_echo: an MCP server on standard input and output (newline-delimited
// JSON-RPC 2.0) with one tool, `echo` ({"text"} -> "echo: <text>"), for the
// tests that give an agent program an MCP server of their own. Every message
// received is appended as one line to the file named by MCP_ECHO_LOG when set.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {

// The single tool's schema requires one string member, text.
json tool_list() {
    return {{"tools", json::array({{{"name", "echo"},
                                    {"description", "Echoes the text back, prefixed with \"echo: \"."},
                                    {"inputSchema", {{"type", "object"},
                                                     {"properties", {{"text", {{"type", "string"}}}}},
                                                     {"required", json::array({"text"})}}}}})}};
}

json call(const json& params) {
    // Any other tool name gets a normal result flagged isError, not a JSON-RPC error.
    if (params.value("name", "") != "echo")
        return {{"content", json::array({{{"type", "text"}, {"text", "unknown tool"}}})}, {"isError", true}};
    const json arguments = params.value("arguments", json::object());
    // A missing or non-string text echoes as just "echo: ".
    const std::string text = arguments.contains("text") && arguments["text"].is_string() ? arguments["text"].get<std::string>() : "";
    return {{"content", json::array({{{"type", "text"}, {"text", "echo: " + text}}})}, {"isError", false}};
}

}  // namespace

int main() {
    const char* log_path = std::getenv("MCP_ECHO_LOG");
    std::ofstream log;
    // An unset or empty MCP_ECHO_LOG leaves the stream closed, so nothing is logged.
    if (log_path && *log_path) log.open(log_path, std::ios::app);
    for (std::string line; std::getline(std::cin, line);) {
        // Blank or whitespace-only lines are skipped before logging and get no reply.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        // Each line is flushed at once, so a test can read the log while the server still runs.
        if (log.is_open()) log << line << "\n" << std::flush;
        // Parsing with exceptions off turns bad JSON into a discarded value instead of ending the
        // server.
        const json message = json::parse(line, nullptr, false);
        if (message.is_discarded() || !message.is_object()) {
            // Unreadable or non-object input gets error -32700 with a null id, since no id could
            // be read.
            std::cout << json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "Parse error"}}}}.dump()
                      << std::endl;
            continue;
        }
        // Only messages without an id are skipped; any id, null included, gets a reply.
        if (!message.contains("id")) continue;  // a notification needs no answer
        const std::string method = message.value("method", "");
        const json params = message.value("params", json::object());
        json reply = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
        if (method == "initialize") {
            // Returns the protocolVersion the client asked for, so the handshake accepts whatever
            // the client proposes.
            reply["result"] = {{"protocolVersion", params.value("protocolVersion", "2025-06-18")},
                               {"capabilities", {{"tools", json::object()}}},
                               {"serverInfo", {{"name", "mcp_echo"}, {"version", "1.0.0"}}}};
        } else if (method == "tools/list") {
            reply["result"] = tool_list();
        } else if (method == "tools/call") {
            reply["result"] = call(params);
        } else if (method == "ping") {
            reply["result"] = json::object();
        } else {
            // Unknown methods get error -32601, naming the method.
            reply["error"] = {{"code", -32601}, {"message", "Method not found: " + method}};
        }
        // The replace handler keeps invalid UTF-8 in an echoed text from throwing. std::endl
        // flushes, so the client sees each reply immediately.
        std::cout << reply.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
    }
    return 0;
}
