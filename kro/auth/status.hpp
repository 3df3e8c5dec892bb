#pragma once
// What staging left in an auth directory: the state of every managed file,
// the sign-in token's remaining life, and the `docker run` volume flags
// that give a container the staged directory and the live credential
// files. Every call reads the manifest and the files afresh.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kro/auth/manifest.hpp"

namespace kro::auth::status {

struct AuthFileStatus {
    std::string agent;
    std::string file;      // host_original
    std::string type;      // "credential" or "config"
    std::string strategy;  // "bind" or "copy"
    bool exists;           // whether the backing path exists
    // For a credential file: its agent's token text ("valid (…)" or
    // "EXPIRED (…)"); none otherwise.
    std::optional<std::string> token_expiry;

    bool operator==(const AuthFileStatus&) const = default;
};

using Agents = std::optional<std::vector<std::string>>;

// One record per managed file of the selected agents (none, an empty list
// or a list holding "all": every agent; names the manifest lacks are
// ignored), in manifest order. FileNotFoundError "No manifest.json found at
// <path>" when the manifest is missing.
std::vector<AuthFileStatus> get_status(const Agents& agents = std::nullopt,
                                       const std::optional<std::string>& auth_dir = std::nullopt);

// The volume flags, each "-v <source>:<target>:rw" with the value as one
// shell word (in single quotes when it holds a blank or another character
// a shell would read): the auth directory at the mount point, then every
// bind file's host file (under the manifest's host home) at its place under
// the mount point. The manifest is checked first, since whoever can write
// it could otherwise mount any host path into a container: every path in
// it must be relative without "..", every entry a row of the managed-file
// table of its agent, the host home and the mount point absolute, no path
// may hold ':' (docker's separator) or a control character, and the mount
// point no white space. ValueError names what is wrong.
std::vector<std::string> docker_flag_list(const std::optional<std::string>& auth_dir = std::nullopt);
// The flags joined by single blanks (paths without special characters
// appear as they are).
std::string get_docker_flags(const std::optional<std::string>& auth_dir = std::nullopt);

// Prints the status table and the flag lines on providers::console(); a
// missing manifest prints a hint instead, and a manifest whose flags
// docker_flag_list refuses prints the reason in place of the flag lines.
void status(const Agents& agents = std::nullopt, const std::optional<std::string>& auth_dir = std::nullopt);

namespace detail {

using manifest::Manifest;
using manifest::ManifestFile;

// The auth directory to read: `auth_dir` when given and not empty, else
// the default one.
std::string resolved_dir(const std::optional<std::string>& auth_dir);
// The manifest under `dir`; FileNotFoundError when there is none.
Manifest load_manifest(const std::string& dir);
// Whether an agent of the manifest is selected.
bool selected(const Agents& agents, const std::string& name);

std::string _bind_source(const Manifest& manifest, const ManifestFile& mf);
std::string _staged_path(const std::string& auth_dir, const ManifestFile& mf);
std::string _backing_path(const Manifest& manifest, const std::string& auth_dir, const ManifestFile& mf);
// "valid (<delta> remaining)" or "EXPIRED (<delta> ago)" from the Claude
// Code credential file at `path`; none for other agents and on any error.
std::optional<std::string> _check_token_expiry(const std::string& path, const std::string& agent_name);
// "59s", "1m", "1h 0m", "1d 0h": whole seconds, truncated toward zero.
std::string _format_delta(std::chrono::microseconds delta);
// "<delta> ago" since the file's modification; "unknown" on any error.
std::string _format_mtime(const std::string& path);

}  // namespace detail

}  // namespace kro::auth::status
