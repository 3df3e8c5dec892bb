/*
 * Holds the checks tool handlers run on their input map, plus the two reply formats. Error
 * messages name JSON kinds in the Python terms from kind_name, such as "must be a str, not int".
 */
#include "lorewick/mcp/tools/arguments.hpp"

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace lorewick::mcp::tools::arguments {

std::string kind_name(const common::ordered_json& value) {
    switch (value.type()) {
        case common::ordered_json::value_t::null: return "NoneType";
        case common::ordered_json::value_t::boolean: return "bool";
        case common::ordered_json::value_t::number_integer:
        // Signed and unsigned integers both read as "int".
        case common::ordered_json::value_t::number_unsigned: return "int";
        case common::ordered_json::value_t::number_float: return "float";
        case common::ordered_json::value_t::string: return "str";
        case common::ordered_json::value_t::array: return "list";
        case common::ordered_json::value_t::object: return "dict";
        // Any other type falls back to the JSON library's own type name.
        default: return value.type_name();
    }
}

void require_map(const common::ordered_json& value, const std::string& what) {
    if (!value.is_object())
        throw common::TypeError(what + " must be a dict, not " + kind_name(value));
}

const common::ordered_json& member(const common::ordered_json& arguments, const std::string& key) {
    auto it = arguments.find(key);
    // The message is the key's repr, so a missing "path" reads as 'path' in quotes.
    if (it == arguments.end()) throw common::KeyError(common::repr(key));
    return *it;
}

std::string text_member(const common::ordered_json& arguments, const std::string& key) {
    const common::ordered_json& value = member(arguments, key);
    // Names the key as given and the found kind: a number under "path" gives "path must be a str,
    // not int".
    if (!value.is_string()) throw common::TypeError(key + " must be a str, not " + kind_name(value));
    return value.get<std::string>();
}

std::string error_reply(const common::ordered_json& reply) { return common::dumps(reply); }

std::string success_reply(const common::ordered_json& reply) { return common::dumps_pretty(reply); }

}  // namespace lorewick::mcp::tools::arguments
