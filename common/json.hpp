#pragma once
// JSON values and a writer byte-compatible with the host language's
// json.dumps. Use ordered_json wherever member order is part of a contract.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace common {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

struct DumpOptions {
    // Spaces per level; negative writes everything on one line.
    int indent = -1;
    // Escape every non-ASCII character as \uXXXX.
    bool ensure_ascii = true;
    bool sort_keys = false;
    // Separators; empty means the host default: ", " and ": " on one line,
    // "," and ": " when indenting.
    std::optional<std::string> item_separator;
    std::optional<std::string> key_separator;
};

// json.dumps(value) with the host's defaults (", ", ": ", ASCII escapes).
std::string dumps(const ordered_json& value, const DumpOptions& options = {});
std::string dumps(const json& value, const DumpOptions& options = {});
// json.dumps(value, indent=2, ensure_ascii=False): the files the system writes.
std::string dumps_pretty(const ordered_json& value);

// A JSON string literal, quoted and escaped.
std::string quote(std::string_view text, bool ensure_ascii = true);

// True when the bytes start with a UTF-8 byte-order mark.
bool has_bom(std::string_view bytes);

// Parses JSON text; throws ValueError with a one-line message on bad input.
ordered_json loads(std::string_view text);

}  // namespace common
