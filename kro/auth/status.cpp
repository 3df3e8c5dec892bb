/*
 * Reports on an auth directory from its manifest: status records per file, the docker -v flags
 * that mount it, and a console table combining both. Every entry point resolves the directory (the
 * argument, or the collector's default when it is absent or empty) and loads manifest.json from
 * it. It then walks the agents in manifest order, keeping those that selected() allows. A file is
 * "backed" by the host original when its strategy is "bind" and by the staged copy otherwise. That
 * backing path decides the presence shown, the modification time and where the token expiry is
 * read. Docker flags are built only after check_for_flags has accepted every path and entry of the
 * manifest.
 */
#include "kro/auth/status.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <exception>

#include "common/env_paths.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "kro/auth/collector.hpp"
#include "kro/auth/json_text.hpp"
#include "kro/auth/providers.hpp"

namespace kro::auth::status {

using common::ordered_json;
using console::escape;
using providers::detail::path_text;

namespace {

// Wall-clock microseconds since the epoch; used as "now" for token expiry and for file ages.
std::chrono::microseconds now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
}

// The text is decoded so that whitespace is checked per code point, not only ASCII blanks.
bool has_blank(std::string_view text) {
    for (char32_t c : common::decode(text))
        if (common::is_space(c)) return true;
    return false;
}

// A relative path that stays where it is put: not absolute, no "..".
bool is_tame_relative(const std::string& path) {
    // The check is on whole components, so "a/../b" and ".." are refused while "a..b" passes.
    if (path.empty() || path.front() == '/') return false;
    const auto parts = common::split(path, "/");
    return std::none_of(parts.begin(), parts.end(), [](const std::string& p) { return p == ".."; });
}

// Equality covers the whole record, so an entry that changes only its mode (for example to "0777")
// or its strategy no longer matches any row.
bool is_managed(const std::string& agent, const detail::ManifestFile& mf) {
    for (const auto& row : providers::MANAGED_FILES())
        if (row.agent == agent && row.file == mf) return true;
    return false;
}

// Only C0 control bytes and DEL count; bytes 0x80 and above pass, so UTF-8 text is allowed.
bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// A flag's value as one shell word: as it is when it holds only characters
// no shell treats specially, else in single quotes.
std::string shell_word(const std::string& text) {
    // For example, "/h/.kro/auth:/tmp/kro_auth:rw" stays as it is, "a b" becomes "'a b'", "it's"
    // becomes "'it'\''s'" and an empty text becomes "''".
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) || u >= 0x80 || std::string_view("_./:@%+=,-").find(c) != std::string_view::npos;
    });
    if (plain) return text;
    return "'" + common::replace_all(text, "'", "'\\''") + "'";
}

// Refuses a manifest whose flags could mount more than staging put there.
// The host home is the manifest's own: a folder staged from another home
// (--source-home) mounts that home's files.
void check_for_flags(const detail::Manifest& manifest, const std::string& dir) {
    // Every refusal is a ValueError, and that is the only exception type status() catches to hide
    // the flags.
    auto refuse = [](const std::string& why) {
        throw common::ValueError("Refusing to print docker flags: " + why);
    };
    // docker splits a volume at ':', and a line break would split the
    // flag lines.
    if (dir.find(':') != std::string::npos || has_control(dir))
        refuse("the auth directory path holds ':' or a control character: " + common::repr(dir));
    // The mount point becomes the target side of every -v flag, which is why a ':' in it is
    // refused.
    if (!common::paths::is_abs(manifest.mount_point) || has_blank(manifest.mount_point) ||
        manifest.mount_point.find(':') != std::string::npos)
        refuse("the manifest's mount point is not a plain absolute path: " + common::repr(manifest.mount_point));
    if (!common::paths::is_abs(manifest.host_home) || manifest.host_home.find(':') != std::string::npos ||
        has_control(manifest.host_home))
        refuse("the manifest's host home is not an absolute path without ':' or control characters: " +
               common::repr(manifest.host_home));
    // Each agent must have a known provider, each of the entry's three paths must be relative
    // without "..", and the entry as a whole must equal one of that agent's MANAGED_FILES rows.
    for (const auto& [agent, entry] : manifest.agents) {
        if (!providers::find_provider(agent)) refuse("unknown agent " + common::repr(agent) + " in the manifest");
        for (const auto& mf : entry.files) {
            for (const std::string* path : {&mf.src, &mf.container_target, &mf.host_original})
                if (!is_tame_relative(*path))
                    refuse("the manifest path " + common::repr(*path) + " of " + agent +
                           " is not relative or leaves its folder");
            if (!is_managed(agent, mf))
                refuse("the manifest entry " + common::repr(mf.src) + " is not a file kro manages for " + agent);
        }
    }
}

}  // namespace

namespace detail {
namespace {

// The token text of the agent's first credential file, read where it is
// backed; none when the agent has no credential file or no known expiry.
std::optional<std::string> agent_token(const Manifest& manifest, const std::string& dir, const std::string& agent,
                                       const manifest::AgentManifest& entry) {
    // Only the agent's first credential entry is looked at; _check_token_expiry returns none for
    // any agent other than claude.
    for (const auto& mf : entry.files)
        if (mf.type == "credential") return _check_token_expiry(_backing_path(manifest, dir, mf), agent);
    return std::nullopt;
}

}  // namespace

std::string resolved_dir(const std::optional<std::string>& auth_dir) {
    // An empty string is treated the same as no argument and falls back to the default directory.
    return path_text(auth_dir && !auth_dir->empty() ? *auth_dir : collector::default_auth_dir());
}

Manifest load_manifest(const std::string& dir) {
    const std::string path = path_text(common::paths::join(dir, "manifest.json"));
    // Checking existence first gives a FileNotFoundError that names the path; any other problem
    // with the file comes from Manifest::load.
    if (!common::files::exists(path)) throw common::FileNotFoundError("No manifest.json found at " + path);
    return Manifest::load(path);
}

// No list, an empty list or a list that contains "all" selects every agent; otherwise the name
// must appear exactly as given.
bool selected(const Agents& agents, const std::string& name) {
    if (!agents || agents->empty()) return true;
    if (std::find(agents->begin(), agents->end(), "all") != agents->end()) return true;
    return std::find(agents->begin(), agents->end(), name) != agents->end();
}

std::string _bind_source(const Manifest& manifest, const ManifestFile& mf) {
    return providers::detail::home_path(manifest.host_home, mf.host_original);
}

std::string _staged_path(const std::string& auth_dir, const ManifestFile& mf) {
    return path_text(common::paths::join(auth_dir, mf.src));
}

std::string _backing_path(const Manifest& manifest, const std::string& auth_dir, const ManifestFile& mf) {
    // Any strategy other than "bind" is read from the staged copy under the auth directory.
    return mf.strategy == "bind" ? _bind_source(manifest, mf) : _staged_path(auth_dir, mf);
}

// Returns none for other agents, for a missing file, for content that is not an object, for a
// missing or unset expiresAt, and, through the catch, for any read, parse or date error.
std::optional<std::string> _check_token_expiry(const std::string& path, const std::string& agent_name) {
    try {
        if (agent_name != "claude" || !common::files::exists(path)) return std::nullopt;
        const ordered_json data = providers::detail::read_json(path, providers::detail::MAX_CREDENTIAL_BYTES);
        if (!data.is_object()) return std::nullopt;
        const ordered_json empty = ordered_json::object();
        const auto oauth_it = data.find("claudeAiOauth");
        // A missing "claudeAiOauth" is treated as an empty object, so the result falls through to
        // the missing-expiresAt case.
        const ordered_json& oauth = oauth_it == data.end() ? empty : *oauth_it;
        if (!oauth.is_object()) return std::nullopt;
        const auto expires_it = oauth.find("expiresAt");
        if (expires_it == oauth.end() || !common::is_set(*expires_it)) return std::nullopt;
        const auto expiry = providers::detail::utc_from_millis(*expires_it).time_since_epoch();
        const auto now = now_us();
        // For example, an expiry 90 s ago gives "EXPIRED (1m ago)", and one 2 h 5 m away gives
        // "valid (2h 5m remaining)".
        if (expiry < now) return "EXPIRED (" + _format_delta(now - expiry) + " ago)";
        return "valid (" + _format_delta(expiry - now) + " remaining)";
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string _format_delta(std::chrono::microseconds delta) {
    // The division truncates, so a part of a second is dropped and -0.5 s shows as "0s". A
    // negative delta, such as a file time in the future, is always below 60 and shows as a
    // negative count of seconds.
    const int64_t n = delta.count() / 1000000;  // truncates toward zero
    // For example, 59 gives "59s", 3599 gives "59m", 3661 gives "1h 1m" and 90061 gives "1d 1h".
    if (n < 60) return std::to_string(n) + "s";
    if (n < 3600) return std::to_string(n / 60) + "m";
    if (n < 86400) return std::to_string(n / 3600) + "h " + std::to_string((n % 3600) / 60) + "m";
    return std::to_string(n / 86400) + "d " + std::to_string((n % 86400) / 3600) + "h";
}

std::string _format_mtime(const std::string& path) {
    struct stat st{};
    // stat follows links, so a bind entry reports the age of the file the link points to; any stat
    // failure shows as "unknown".
    if (::stat(path.c_str(), &st) != 0) return "unknown";
    const std::chrono::microseconds mtime(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000 +
                                          st.st_mtim.tv_nsec / 1000);
    return _format_delta(now_us() - mtime) + " ago";
}

}  // namespace detail

std::vector<AuthFileStatus> get_status(const Agents& agents, const std::optional<std::string>& auth_dir) {
    const std::string dir = detail::resolved_dir(auth_dir);
    const detail::Manifest manifest = detail::load_manifest(dir);
    std::vector<AuthFileStatus> out;
    for (const auto& [agent, entry] : manifest.agents) {
        if (!detail::selected(agents, agent)) continue;
        const std::optional<std::string> token_info = detail::agent_token(manifest, dir, agent, entry);
        // Presence is checked on the backing path, and token text appears only on credential rows,
        // as the agent's one shared value.
        for (const auto& mf : entry.files)
            out.push_back(AuthFileStatus{agent, mf.host_original, mf.type, mf.strategy,
                                         common::files::exists(detail::_backing_path(manifest, dir, mf)),
                                         mf.type == "credential" ? token_info : std::nullopt});
    }
    return out;
}

std::vector<std::string> docker_flag_list(const std::optional<std::string>& auth_dir) {
    const std::string dir = detail::resolved_dir(auth_dir);
    const detail::Manifest manifest = detail::load_manifest(dir);
    check_for_flags(manifest, dir);
    // docker reads a -v source without a slash as the name of a volume, so a
    // relative --dest would mount an empty volume. (The bind sources come
    // from the manifest's host home, which check_for_flags holds absolute.)
    std::vector<std::string> flags = {
        "-v " + shell_word(common::paths::abspath(dir) + ":" + manifest.mount_point + ":rw")};
    for (const auto& [agent, entry] : manifest.agents)
        for (const auto& mf : entry.files)
            if (mf.strategy == "bind")
                flags.push_back("-v " + shell_word(detail::_bind_source(manifest, mf) + ":" + manifest.mount_point +
                                                   "/" + mf.src + ":rw"));
    return flags;
}

std::string get_docker_flags(const std::optional<std::string>& auth_dir) {
    // Each flag is already quoted by shell_word, so joining them with single spaces keeps them
    // separable on a command line.
    return common::join(docker_flag_list(auth_dir), " ");
}

void status(const Agents& agents, const std::optional<std::string>& auth_dir) {
    console::Console& out = providers::console();
    const std::string dir = detail::resolved_dir(auth_dir);
    // A missing manifest prints a hint instead of raising; a manifest that exists but is malformed
    // still throws from load_manifest.
    if (!common::files::exists(path_text(common::paths::join(dir, "manifest.json")))) {
        out.print_markup("[yellow]No auth directory found.[/yellow] Run `kro auth setup` first.");
        return;
    }
    const detail::Manifest manifest = detail::load_manifest(dir);
    console::Table table("kro auth status", true);
    table.add_column("Agent", "bold");
    table.add_column("File", "dim");
    table.add_column("Type");
    table.add_column("Strategy");
    table.add_column("Source");
    table.add_column("Last Modified");
    table.add_column("Token");
    for (const auto& [agent, entry] : manifest.agents) {
        if (!detail::selected(agents, agent)) continue;
        const std::optional<std::string> token_info = detail::agent_token(manifest, dir, agent, entry);
        for (size_t i = 0; i < entry.files.size(); ++i) {
            const auto& mf = entry.files[i];
            const std::string backing = detail::_backing_path(manifest, dir, mf);
            const bool present = common::files::exists(backing);
            std::string source_label;
            // The label names the path that was actually checked: the host file for bind entries,
            // the staged copy otherwise.
            if (!present)
                source_label = "[red]missing[/red] " + escape(backing);
            else if (mf.strategy == "bind")
                source_label = "[dim]host[/dim] " + escape(backing);
            else
                source_label = "[dim]staged[/dim] " + escape(backing);
            const std::string mtime = present ? escape(detail::_format_mtime(backing)) : "[red]missing[/red]";
            // The agent's name and its token text appear only on the agent's first row, so later
            // rows read as a continuation.
            const std::string token_col = i == 0 && token_info ? escape(*token_info) : "";
            table.add_row(std::vector<std::string>{i == 0 ? escape(agent) : "", escape(mf.host_original),
                                                   escape(mf.type), escape(mf.strategy), source_label, mtime,
                                                   token_col});
        }
    }
    out.print(table);
    out.print_markup("\n[dim]Docker mount flags:[/dim]");
    std::vector<std::string> flags;
    try {
        // The manifest is loaded a second time here. Only a check_for_flags refusal (ValueError)
        // is caught; in that case a warning is printed in place of the flags and the function
        // returns.
        flags = docker_flag_list(dir);
    } catch (const common::ValueError& e) {
        // Flags that would not mount what they say are not shown at all.
        out.print_markup("[yellow]" + escape(e.what()) + "[/yellow]");
        return;
    }
    // The flags are escaped so that brackets in a path are not read as console markup.
    for (const auto& flag : flags) out.print_markup("[dim]  " + escape(flag) + "[/dim]");
}

}  // namespace kro::auth::status
