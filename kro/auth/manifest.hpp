#pragma once
// The manifest of an auth directory: which files were staged for which
// agent, where each goes in the container, and the home and mount point
// they belong to. Written as manifest.json by staging and read back by the
// status functions and the container setup script.

#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace kro::auth::manifest {

// The folder where a container sees the auth directory.
inline constexpr const char* DEFAULT_MOUNT_POINT = "/tmp/kro_auth";

// One managed file.
struct ManifestFile {
    std::string src;               // staged path, relative to the auth directory
    std::string container_target;  // relative to the container user's home
    std::string host_original;     // relative to the host home it came from
    std::string type;              // "credential" or "config"
    std::string strategy;          // "bind" or "copy"
    std::string mode;              // octal text, e.g. "0600"

    bool operator==(const ManifestFile&) const = default;
    common::ordered_json to_dict() const;
};

struct AgentManifest {
    std::vector<ManifestFile> files;
    bool operator==(const AgentManifest&) const = default;
};

struct Manifest {
    std::string host_home;
    std::string mount_point = DEFAULT_MOUNT_POINT;
    // Agent name to its files, in the order the agents were entered.
    std::vector<std::pair<std::string, AgentManifest>> agents;

    // A new manifest for files collected from `host_home`, with no agents.
    static Manifest create(const std::string& host_home);
    // Reads manifest.json; FileNotFoundError when it is missing, ValueError
    // or TypeError (naming the member) when it is not a manifest.
    static Manifest load(const std::string& path);

    // Enters an agent; an agent entered before keeps its place and gets the
    // new files.
    void set_agent(const std::string& name, AgentManifest agent);
    // The agent's entry, or null.
    const AgentManifest* find_agent(const std::string& name) const;

    common::ordered_json to_dict() const;
    // Writes manifest.json (mode 0644) at `path`.
    void save(const std::string& path) const;

    bool operator==(const Manifest&) const = default;
};

}  // namespace kro::auth::manifest
