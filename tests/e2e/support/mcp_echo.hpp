#pragma once
// Where the built `mcp_echo` test server is (see mcp_echo_main.cpp): a stdio
// MCP server with one tool, `echo`, for giving an agent program an MCP
// server of the test's own.

#include <string>

namespace e2e_support {

inline std::string mcp_echo_program() { return std::string(LOREWICK_BINARY_DIR) + "/tests/mcp_echo"; }

}  // namespace e2e_support
