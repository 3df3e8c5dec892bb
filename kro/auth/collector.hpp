#pragma once
// Stages the agents' credential and configuration files for a container:
// checks the host files, collects copies in memory, and only then rebuilds
// the auth directory with the copies, manifest.json and setup-container.sh.
// The host files are only read.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kro/auth/manifest.hpp"
#include "kro/auth/providers.hpp"

namespace kro::auth::collector {

// The auth directory: $KRO_AUTH_DIR when set and not empty (a leading "~"
// expanded, nothing else changed), else ~/.kro/auth. Read at every call;
// creates nothing.
std::string default_auth_dir();

// Stages the chosen agents' files (none or an empty list: every agent) from
// `source_home` (none or empty: the user's home) into `dest_dir` (none or
// empty: default_auth_dir()) and returns the auth directory.
//
// Prints its progress on providers::console(). An unknown agent name raises
// ValueError before any file is read; when no chosen agent has its files it
// prints why and throws common::SystemExit(1). Nothing on disk changes until
// everything is collected, and an existing destination is replaced only
// when it is an empty folder or a folder that staging made: a regular
// manifest.json at its top level in the shape staging writes it (its keys
// only, every file a managed file of a known agent), and nothing beside it
// but the files and folders that manifest lists and setup-container.sh.
// Anything else is refused (OSError) and left as it was.
// The auth directory itself gets mode 0700, the folders below it 0755, and
// every staged file its manifest mode from the moment it is created.
std::string setup(const std::optional<std::vector<std::string>>& agents = std::nullopt,
                  const std::optional<std::string>& source_home = std::nullopt,
                  const std::optional<std::string>& dest_dir = std::nullopt);

namespace detail {

using providers::AgentAuthProvider;

// The definitions to process: every one (in table order) when the list
// holds "all"; else one per name, in order, repeats kept. ValueError
// "Unknown agent 'x'. Available: claude, codex, opencode" at the first
// unknown name.
std::vector<const AgentAuthProvider*> _resolve_providers(const std::vector<std::string>& agent_names);

struct Skipped {
    const AgentAuthProvider* provider;
    std::vector<std::string> missing;
};
// Splits the definitions into those whose files are all present and those
// missing some, keeping the order.
std::pair<std::vector<const AgentAuthProvider*>, std::vector<Skipped>> _validate_providers(
    const std::vector<const AgentAuthProvider*>& providers, const std::string& src_home);

// The container setup script. Its text is fixed: the script reads
// manifest.json when it runs.
std::string _generate_setup_container_sh(const manifest::Manifest& manifest);

// Refuses (OSError, nothing changed) a destination that may not be
// replaced; removes one that may. Nothing happens when it does not exist.
void remove_auth_dir(const std::string& path);

// Creates `path` with exactly `mode`, whatever the umask, before writing
// any byte; never follows a link at `path`.
void write_private(const std::string& path, std::string_view content, unsigned mode);

}  // namespace detail

}  // namespace kro::auth::collector
