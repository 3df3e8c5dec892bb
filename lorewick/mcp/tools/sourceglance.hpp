#pragma once
// The MCP tool read_code_components: writes the complete source of each
// requested component of a session to a file in the session's workspace and
// replies with the file names and their folder, so that source text never
// travels (cut short) through the MCP channel; the agent reads the files.
//
// Success reply (indented by two spaces, non-ASCII characters kept):
//   {"written": n, "not_found_count": m, "not_found": [ids],
//    "source_dir": "<workspace>/sources", "files": {file name: id}}
// Error replies (one line, non-ASCII escaped): an unknown or expired
// session, or a session without workspace. Other bad input raises TypeError
// or KeyError to the server; files written before it stay.

#include <string>

#include "common/json_fwd.hpp"
#include "lorewick/mcp/session.hpp"

namespace lorewick::mcp::tools::sourceglance {

std::string handle_read_code_components(const common::ordered_json& arguments, session::SessionStore& store);

}  // namespace lorewick::mcp::tools::sourceglance
