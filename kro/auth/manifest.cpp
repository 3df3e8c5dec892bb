/*
 * Reads and writes an auth directory's manifest.json. Manifest::load parses the file with
 * common::loads, checks the type of every level it walks and names the failing spot in the error
 * (for example "agents.codex.files[2].mode"), then fills agents through set_agent. set_agent and
 * find_agent are linear scans over a vector of pairs, which keeps agents in the order they were
 * entered. save writes the record's JSON form, pretty-printed and followed by a newline, through
 * common::files::write_atomic with mode 0644.
 */
#include "kro/auth/manifest.hpp"

#include "common/errors.hpp"
#include "common/json_record.hpp"
#include "common/files.hpp"

namespace kro::auth::manifest {

using common::ordered_json;

namespace {

// The reference points into `object` and is valid only while `object` lives; a missing key throws
// ValueError, with `where` naming the enclosing object.
const ordered_json& member(const ordered_json& object, const char* key, const std::string& where) {
    auto it = object.find(key);
    if (it == object.end()) throw common::ValueError("manifest: " + where + " has no \"" + key + "\"");
    return *it;
}

// No conversion is tried: a number where text is expected (for example "mode": 600) throws
// TypeError instead of becoming "600".
std::string text_member(const ordered_json& object, const char* key, const std::string& where) {
    const ordered_json& v = member(object, key, where);
    if (!v.is_string()) throw common::TypeError("manifest: " + where + "." + key + " must be a string");
    return v.get<std::string>();
}

}  // namespace

COMMON_JSON_RECORD(ManifestFile, src, container_target, host_original, type, strategy, mode)
ordered_json ManifestFile::to_dict() const { return *this; }

Manifest Manifest::create(const std::string& host_home) {
    Manifest m;
    m.host_home = host_home;
    return m;
}

// A repeated name replaces the earlier files in place, so the order of first entry is kept and no
// name appears twice.
void Manifest::set_agent(const std::string& name, AgentManifest agent) {
    for (auto& [n, a] : agents)
        if (n == name) {
            a = std::move(agent);
            return;
        }
    agents.emplace_back(name, std::move(agent));
}

// The pointer refers into `agents`, so a later set_agent that appends can reallocate the vector
// and leave it dangling.
const AgentManifest* Manifest::find_agent(const std::string& name) const {
    for (const auto& [n, a] : agents)
        if (n == name) return &a;
    return nullptr;
}

COMMON_JSON_RECORD(AgentManifest, files)
COMMON_JSON_RECORD(Manifest, host_home, mount_point, agents)
ordered_json Manifest::to_dict() const { return *this; }

void Manifest::save(const std::string& path) const {
    common::files::write_atomic(path, common::dumps_pretty(to_dict()) + "\n", 0644);
}

// All six ManifestFile members are required in every file entry; members this code does not ask
// for are ignored.
Manifest Manifest::load(const std::string& path) {
    ordered_json data = common::loads(common::files::read_text(path));
    if (!data.is_object()) throw common::TypeError("manifest: " + path + " does not hold a JSON object");
    Manifest m;
    m.host_home = text_member(data, "host_home", "manifest");
    m.mount_point = text_member(data, "mount_point", "manifest");
    const ordered_json& agent_map = member(data, "agents", "manifest");
    if (!agent_map.is_object()) throw common::TypeError("manifest: agents must be an object");
    for (auto it = agent_map.begin(); it != agent_map.end(); ++it) {
        const std::string where = "agents." + it.key();
        if (!it->is_object()) throw common::TypeError("manifest: " + where + " must be an object");
        const ordered_json& files = member(*it, "files", where);
        if (!files.is_array()) throw common::TypeError("manifest: " + where + ".files must be a list");
        AgentManifest agent;
        for (size_t i = 0; i < files.size(); ++i) {
            const std::string at = where + ".files[" + std::to_string(i) + "]";
            const ordered_json& f = files[i];
            if (!f.is_object()) throw common::TypeError("manifest: " + at + " must be an object");
            agent.files.push_back(ManifestFile{text_member(f, "src", at), text_member(f, "container_target", at),
                                               text_member(f, "host_original", at), text_member(f, "type", at),
                                               text_member(f, "strategy", at), text_member(f, "mode", at)});
        }
        // Goes through set_agent rather than emplace_back, so even if the parsed map yields one
        // name twice the result holds that agent once.
        m.set_agent(it.key(), std::move(agent));
    }
    return m;
}

}  // namespace kro::auth::manifest
