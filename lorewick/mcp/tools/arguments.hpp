#pragma once
// Reading a tool's input map: the checks that every tool handler makes
// before it answers, raising TypeError or KeyError as the server reports
// them.

#include <string>

#include "common/json_fwd.hpp"

namespace lorewick::mcp::tools::arguments {

// The kind of a JSON value as messages name it: "NoneType", "bool", "int",
// "float", "str", "list", "dict".
std::string kind_name(const common::ordered_json& value);

// TypeError naming `what` unless `value` is a map.
void require_map(const common::ordered_json& value, const std::string& what);

// The member `key` of the map `arguments`; KeyError naming it when absent.
const common::ordered_json& member(const common::ordered_json& arguments, const std::string& key);

// The member `key` as text; KeyError when absent, TypeError when not text.
std::string text_member(const common::ordered_json& arguments, const std::string& key);

// One line, ", " and ": " between items, non-ASCII characters escaped: the
// form of every error reply.
std::string error_reply(const common::ordered_json& reply);
// Indented by two spaces, non-ASCII characters kept: the form of every
// success reply.
std::string success_reply(const common::ordered_json& reply);

}  // namespace lorewick::mcp::tools::arguments
