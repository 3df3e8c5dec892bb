// Claude Code keeps its OAuth login in ~/.claude/.credentials.json and its
// settings, account and per-project state in ~/.claude.json.
#include <exception>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "kro/auth/json_text.hpp"
#include "kro/auth/providers.hpp"

namespace kro::auth::providers {

using common::ordered_json;

namespace {

// Both are joined under the source home by home_path; only the credentials file is read with the
// MAX_CREDENTIAL_BYTES cap.
constexpr const char* CLAUDE_CREDENTIALS = ".claude/.credentials.json";
constexpr const char* CLAUDE_CONFIG = ".claude.json";

// dict.get(key, fallback) on a value that must be a map.
const ordered_json& get_or(const ordered_json& map, const char* key, const ordered_json& fallback,
                           const char* what) {
    // Mirrors dict.get: a non-object map raises TypeError naming `what`, and a missing key returns
    // a reference to `fallback`, which must outlive the result, as describe's locals do.
    if (!map.is_object()) throw common::TypeError(std::string(what) + " is not an object");
    auto it = map.find(key);
    return it == map.end() ? fallback : *it;
}

// len() of the "projects" value: members, items or code points.
size_t project_count(const ordered_json& config) {
    // A missing key counts 0, an object or array counts its size and a string its code points;
    // null, numbers and booleans raise TypeError.
    auto it = config.find("projects");
    if (it == config.end()) return 0;
    if (it->is_object() || it->is_array()) return it->size();
    if (it->is_string()) return common::cp_len(it->get_ref<const std::string&>());
    throw common::TypeError("object of type '" + std::string(it->type_name()) + "' has no len()");
}

}  // namespace

namespace detail {

// Keeps only the CLAUDE_JSON_KEEP_KEYS members the source has, then replaces "projects" with a
// single entry keyed CONTAINER_HOME holding fresh defaults, with the trust dialog not accepted. A
// non-object source raises TypeError.
ordered_json _build_clean_claude_json(const ordered_json& source) {
    if (!source.is_object()) throw common::TypeError("source must be a JSON object");
    ordered_json clean = ordered_json::object();
    for (const auto& key : CLAUDE_JSON_KEEP_KEYS())
        if (auto it = source.find(key); it != source.end()) clean[key] = *it;
    ordered_json entry = ordered_json::object();
    entry["allowedTools"] = ordered_json::array();
    entry["mcpContextUris"] = ordered_json::array();
    entry["mcpServers"] = ordered_json::object();
    entry["enabledMcpjsonServers"] = ordered_json::array();
    entry["disabledMcpjsonServers"] = ordered_json::array();
    entry["hasTrustDialogAccepted"] = false;
    entry["projectOnboardingSeenCount"] = 1;
    entry["hasClaudeMdExternalIncludesApproved"] = false;
    entry["hasClaudeMdExternalIncludesWarningShown"] = false;
    entry["exampleFiles"] = ordered_json::array();
    entry["lastTotalWebSearchRequests"] = 0;
    ordered_json projects = ordered_json::object();
    projects[CONTAINER_HOME] = std::move(entry);
    clean["projects"] = std::move(projects);
    return clean;
}

}  // namespace detail

// Lists each missing path, config first and then credentials; an empty result means both exist.
std::vector<std::string> ClaudeAuthProvider::validate(const std::string& src_home) const {
    std::vector<std::string> missing;
    for (const char* relative : {CLAUDE_CONFIG, CLAUDE_CREDENTIALS}) {
        std::string path = detail::home_path(src_home, relative);
        if (!common::files::exists(path)) missing.push_back(path);
    }
    return missing;
}

// Any std::exception while reading or shaping yields the fixed fallback text. An absent email or
// organization reads "unknown", and the expiry is added only when expiresAt is set, converted from
// milliseconds to a UTC time.
std::string ClaudeAuthProvider::describe(const std::string& src_home) const {
    try {
        const ordered_json empty = ordered_json::object();
        const ordered_json unknown = "unknown";
        const ordered_json none;
        const ordered_json config = detail::read_json(detail::home_path(src_home, CLAUDE_CONFIG));
        const ordered_json& account = get_or(config, "oauthAccount", empty, "the configuration");
        const std::string email = json_text::to_text(get_or(account, "emailAddress", unknown, "oauthAccount"));
        const std::string org = json_text::to_text(get_or(account, "organizationName", unknown, "oauthAccount"));
        const ordered_json credentials = detail::read_json(detail::home_path(src_home, CLAUDE_CREDENTIALS), detail::MAX_CREDENTIAL_BYTES);
        const ordered_json& oauth = get_or(credentials, "claudeAiOauth", empty, "the credentials");
        const ordered_json& expires_at = get_or(oauth, "expiresAt", none, "claudeAiOauth");
        std::string summary = "Account: " + email + ", Org: " + org;
        if (common::is_set(expires_at))
            summary += ", Token expires: " + detail::isoformat(detail::utc_from_millis(expires_at));
        return summary;
    } catch (const std::exception&) {
        return "Could not read account info";
    }
}

// Unlike describe, read failures propagate from here. The credentials go out as their plain JSON
// dump, and the configuration as its cleaned form dumped with indent 2.
std::vector<CollectedFile> ClaudeAuthProvider::collect(const std::string& src_home) const {
    std::vector<CollectedFile> out;
    const ordered_json credentials = detail::read_json(detail::home_path(src_home, CLAUDE_CREDENTIALS), detail::MAX_CREDENTIAL_BYTES);
    out.push_back(
        CollectedFile{detail::managed_file(name(), "claude/credentials.json"), json_text::dump(credentials)});

    const ordered_json config = detail::read_json(detail::home_path(src_home, CLAUDE_CONFIG));
    const ordered_json clean = detail::_build_clean_claude_json(config);
    // Counted from the original config; a scalar "projects" raises here, after the credentials
    // entry is in `out` but before anything is returned.
    const size_t projects = project_count(config);
    // The printed counts compare the original top-level members with the kept ones plus the single
    // "projects".
    console().print_markup("  [dim]Stripped .claude.json: " + std::to_string(config.size()) + " keys -> " +
                           std::to_string(clean.size()) + " keys[/dim]");
    console().print_markup("  [dim]Stripped projects: " + std::to_string(projects) + " entries -> 1 entry[/dim]");
    out.push_back(CollectedFile{detail::managed_file(name(), "claude/config.json"), json_text::dump(clean, 2)});
    return out;
}

}  // namespace kro::auth::providers
