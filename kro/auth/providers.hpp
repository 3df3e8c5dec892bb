#pragma once
// Agent auth providers — knows where each agent stores credentials and
// config. One definition per agent program (claude, codex, opencode): which
// files under a home directory hold its login and settings, how each is
// staged for a container, and a one-line summary of the login.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "kro/auth/health.hpp"
#include "kro/auth/manifest.hpp"
#include "kro/console.hpp"

namespace kro::auth::providers {

using manifest::ManifestFile;

// The home folder of the user inside the container.
inline constexpr const char* CONTAINER_HOME = "/home/playground";

// The console the credential modules print on (standard output, markup
// on). Tests put a recording sink behind it.
console::Console& console();

// A file collected from the host, ready to be written to ~/.kro/auth/.
struct CollectedFile {
    ManifestFile manifest_file;
    std::string content;  // the exact bytes to stage

    bool operator==(const CollectedFile&) const = default;
};

// One row of the table of every file the system manages.
struct ManagedFile {
    std::string agent;
    ManifestFile file;
    bool required;
};

// Every file any definition may stage, in the order the definitions stage
// them; opencode's settings appear under both of their names.
const std::vector<ManagedFile>& MANAGED_FILES();

// Base class for agent auth providers.
class AgentAuthProvider {
public:
    virtual ~AgentAuthProvider() = default;

    // The agent's name, its key in PROVIDERS and the first component of
    // every `src` it creates.
    virtual std::string name() const = 0;
    // Return list of missing required file paths (as strings): `src_home`
    // joined with each required file that does not exist (links followed).
    virtual std::vector<std::string> validate(const std::string& src_home) const = 0;
    // Return a short account info summary. Never throws: any failure gives
    // the definition's fixed fallback text.
    virtual std::string describe(const std::string& src_home) const = 0;
    // Collect cleaned auth/config files: the credential entry first, then
    // the settings entry if there is one. A missing required file and
    // unparsable content raise to the caller.
    virtual std::vector<CollectedFile> collect(const std::string& src_home) const = 0;

protected:
    AgentAuthProvider() = default;
};

class ClaudeAuthProvider final : public AgentAuthProvider {
public:
    std::string name() const override { return "claude"; }
    std::vector<std::string> validate(const std::string& src_home) const override;
    std::string describe(const std::string& src_home) const override;
    std::vector<CollectedFile> collect(const std::string& src_home) const override;
};

class CodexAuthProvider final : public AgentAuthProvider {
public:
    std::string name() const override { return "codex"; }
    std::vector<std::string> validate(const std::string& src_home) const override;
    std::string describe(const std::string& src_home) const override;
    std::vector<CollectedFile> collect(const std::string& src_home) const override;
};

class OpencodeAuthProvider final : public AgentAuthProvider {
public:
    std::string name() const override { return "opencode"; }
    std::vector<std::string> validate(const std::string& src_home) const override;
    std::string describe(const std::string& src_home) const override;
    std::vector<CollectedFile> collect(const std::string& src_home) const override;
};

// The single definition of each agent, keyed by name: "claude", "codex",
// "opencode", in this order.
const std::vector<std::pair<std::string, const AgentAuthProvider*>>& PROVIDERS();
// The definition of `name`, or null.
const AgentAuthProvider* find_provider(std::string_view name);

// The 16 top-level keys of ".claude.json" that the cleaned copy keeps, in
// the order the cleaned copy holds them.
const std::vector<std::string>& CLAUDE_JSON_KEEP_KEYS();

namespace detail {

// Build a minimal .claude.json, keeping only essential keys: the kept keys
// in CLAUDE_JSON_KEEP_KEYS order, then "projects" holding one fresh entry
// for CONTAINER_HOME. TypeError when `source` is not an object.
common::ordered_json _build_clean_claude_json(const common::ordered_json& source);

// The Codex settings text without the host's project trust tables, with
// one trust table for CONTAINER_HOME appended. A line filter; no TOML is
// parsed.
std::string _build_clean_codex_config(std::string_view source_toml);

// The manifest entry of the managed file `src` of `agent`.
ManifestFile managed_file(std::string_view agent, std::string_view src);

// `src_home` joined with `relative`, in the normal form of path_text.
std::string home_path(const std::string& src_home, std::string_view relative);

// A path's text in normal form, as messages and the manifest show it:
// repeated "/" collapsed (two leading ones kept), "." components and a trailing "/"
// dropped, "" as ".". ".." stays.
std::string path_text(std::string_view path);

// The instant `millis` milliseconds after the epoch, in UTC, rounded to
// the microsecond (halves to even). TypeError for a value that is not a
// number, ValueError outside the years 1 to 9999.
health::Timestamp utc_from_millis(const common::ordered_json& millis);

// "YYYY-MM-DDTHH:MM:SS+00:00", with ".ffffff" before the offset when the
// instant has a fraction of a second.
std::string isoformat(health::Timestamp instant);

// The most a host file is read to: a credential file holds a few tokens,
// a configuration file a little more; a larger one is refused before it is
// read whole (ValueError naming the file and the limit).
inline constexpr size_t MAX_CREDENTIAL_BYTES = size_t{1} << 20;
inline constexpr size_t MAX_CONFIG_BYTES = size_t{64} << 20;

// The file's bytes parsed as strict UTF-8 JSON (json_text::parse); a
// parse error names the file, the line and the column, never the text.
common::ordered_json read_json(const std::string& path, size_t limit = MAX_CONFIG_BYTES);

// The bytes of a host file; anything but a regular file (links followed)
// is refused with OSError, so a FIFO cannot hang staging and a link to a
// device cannot feed it without end.
std::string read_file(const std::string& path, size_t limit = MAX_CONFIG_BYTES);

}  // namespace detail

}  // namespace kro::auth::providers
