// Codex keeps its login (an API key or OAuth tokens) in ~/.codex/auth.json
// and its settings, the host's per-folder trust among them, in
// ~/.codex/config.toml.
#include <exception>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "kro/auth/json_text.hpp"
#include "kro/auth/providers.hpp"

namespace kro::auth::providers {

using common::ordered_json;

namespace {

constexpr const char* CODEX_AUTH = ".codex/auth.json";
constexpr const char* CODEX_CONFIG = ".codex/config.toml";

// True only when the key exists and its value passes is_set.
bool has_set(const ordered_json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && common::is_set(*it);
}

}  // namespace

namespace detail {

// Drops every table whose trimmed header starts with "[project_trust." together with its lines up
// to the next header, and keeps all other lines as written. It then appends one trust table for
// CONTAINER_HOME. Example: "[a]", "x=1", "[project_trust.\"/h\"]", "t=1", "[b]" keeps "[a]",
// "x=1", "[b]"; the final empty element makes the joined text end in a newline.
std::string _build_clean_codex_config(std::string_view source_toml) {
    std::vector<std::string> out;
    bool skip_section = false;
    for (auto& line : common::splitlines(source_toml)) {
        const std::string trimmed = common::strip(line);
        if (trimmed.starts_with("[")) {
            skip_section = trimmed.starts_with("[project_trust.");
            if (skip_section) continue;
        } else if (skip_section) {
            continue;
        }
        out.push_back(std::move(line));
    }
    out.emplace_back("");
    out.push_back(std::string("[project_trust.\"") + CONTAINER_HOME + "\"]");
    out.emplace_back("trust_mode = \"full\"");
    out.emplace_back("");
    return common::join(out, "\n");
}

}  // namespace detail

// Only auth.json is required here; collect stages config.toml only when it exists.
std::vector<std::string> CodexAuthProvider::validate(const std::string& src_home) const {
    std::string path = detail::home_path(src_home, CODEX_AUTH);
    if (common::files::exists(path)) return {};
    return {path};
}

// A non-object file reads like a failure. Any of three token keys counts as OAuth, and a file with
// neither kind of key is still reported as found.
std::string CodexAuthProvider::describe(const std::string& src_home) const {
    try {
        const ordered_json data = detail::read_json(detail::home_path(src_home, CODEX_AUTH), detail::MAX_CREDENTIAL_BYTES);
        if (!data.is_object()) return "Could not read auth info";
        const bool has_token = has_set(data, "tokens") || has_set(data, "token") || has_set(data, "access_token");
        const bool has_api_key = has_set(data, "OPENAI_API_KEY");
        std::vector<std::string> parts;
        if (has_api_key) parts.emplace_back("API key present");
        if (has_token) parts.emplace_back("OAuth tokens present");
        if (parts.empty()) return "Auth file found (no recognized keys)";
        return common::join(parts, ", ");
    } catch (const std::exception&) {
        return "Could not read auth info";
    }
}

// auth.json is copied byte for byte under the credential size cap, and a missing one raises.
std::vector<CollectedFile> CodexAuthProvider::collect(const std::string& src_home) const {
    std::vector<CollectedFile> out;
    out.push_back(CollectedFile{detail::managed_file(name(), "codex/auth.json"),
                                detail::read_file(detail::home_path(src_home, CODEX_AUTH), detail::MAX_CREDENTIAL_BYTES)});
    const std::string config = detail::home_path(src_home, CODEX_CONFIG);
    if (common::files::exists(config)) {
        // Read as UTF-8 whatever the locale, so the staged bytes never
        // depend on it; CR LF and lone CR become LF.
        std::string text = detail::read_file(config);
        // Invalid UTF-8 raises instead of staging altered bytes, ending collect with auth.json
        // gathered but nothing returned.
        if (!common::valid_utf8(text)) throw common::UnicodeDecodeError("'utf-8' codec can't decode " + common::repr(config));
        text = common::files::normalize_newlines(text);
        out.push_back(
            CollectedFile{detail::managed_file(name(), "codex/config.toml"), detail::_build_clean_codex_config(text)});
        console().print_markup("  [dim]Stripped config.toml: local project trust -> container trust only[/dim]");
    }
    return out;
}

}  // namespace kro::auth::providers
