#pragma once
// The product's MCP server for coding agents in an IDE, over stdio: the
// tools get_prompt and read_code_components, and analyze_repo and
// close_session, which open and end the sessions those tools work in.
// Sessions (and their workspace folders) are removed when they expire, when
// closed, when the input ends and on SIGTERM, SIGINT or SIGHUP.

#include <chrono>
#include <string>

#include "common/json_fwd.hpp"
#include "lorewick/mcp/session.hpp"

namespace kro::mcp {
class Server;
}

namespace lorewick::mcp::tools::stdio_server {

inline const std::string SERVER_ID = "lorewick";
inline const std::string COMPONENT_INDEX = "component_index.json";

// Opens a session on the repository `repo_path` (made absolute) with the
// graph file `graph_path` (relative to the repository unless absolute),
// writes the component index (every component without its source) to the
// workspace and replies with the session id and the places of both.
std::string handle_analyze_repo(const common::ordered_json& arguments, session::SessionStore& store);
// Ends the session `session_id`; an unknown one gets the error reply of the
// other tools.
std::string handle_close_session(const common::ordered_json& arguments, session::SessionStore& store);

// Puts the four tools on `server`; their calls reach `store`.
void register_tools(kro::mcp::Server& server, session::SessionStore& store);

struct ServeOptions {
    std::chrono::seconds session_idle_limit = std::chrono::hours(1);
};

// Serves MCP on `in_fd` / `out_fd` (nothing else is written there) until the
// input ends or a stop signal comes; every session is removed on the way out.
// Returns the exit status: 0 at the end of input; a stop signal ends the
// process with 128 + its number once the sessions are gone.
int serve(int in_fd, int out_fd, const ServeOptions& options = {});

}  // namespace lorewick::mcp::tools::stdio_server
