#pragma once
// Fixture homes for the credential tests: a temporary home folder with the
// agents' files written as the real programs keep them, and the credential
// modules' console captured while a test runs.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "kro/auth/providers.hpp"
#include "kro/console.hpp"
#include "tests/support/scoped_env.hpp"

namespace kro_auth_test {

namespace files = common::files;

// What the real programs write, in the shapes the tests need.
inline const std::string CLAUDE_CREDENTIALS =
    "{\n  \"claudeAiOauth\": {\n    \"accessToken\": \"tok\",\n    \"expiresAt\": 1700000000123,\n"
    "    \"scopes\": [\"user:inference\"]\n  },\n  \"note\": \"caf\xc3\xa9\"\n}\n";
inline const std::string CLAUDE_CONFIG =
    "{\"numStartups\": 3, \"oauthAccount\": {\"emailAddress\": \"a@b.c\", \"organizationName\": \"Acme\"},"
    " \"machineID\": \"m\", \"projects\": {\"/home/u/repo\": {\"allowedTools\": [\"Bash\"]}}, \"userID\": \"u1\"}";
inline const std::string CODEX_AUTH = "{\n  \"auth_mode\": \"apikey\",\n  \"OPENAI_API_KEY\": \"sk-test\"\n}";
inline const std::string CODEX_CONFIG =
    "model = \"o3\"\r\n[project_trust.\"/home/u/repo\"]\r\ntrust_mode = \"full\"\r\n\r\n[tools]\r\nweb = true\r\n";
inline const std::string OPENCODE_AUTH =
    "{\"anthropic\": {\"type\": \"api\", \"key\": \"sk-ant\"}, \"openai\": {\"type\": \"oauth\"}}";
inline const std::string OPENCODE_SETTINGS = "// my settings\n{\"model\": \"anthropic/x\"}\n";

class FixtureHome {
public:
    explicit FixtureHome(const std::string& prefix = "kro-auth-home")
        : dir_(prefix), path_(std::filesystem::canonical(dir_.path()).string()) {}

    // The folder's real path: the same folder by any other name (TMPDIR
    // through a link, or with "..") is not there inside a container.
    const std::string& path() const { return path_; }
    std::string file(const std::string& relative) const { return common::paths::join(path(), relative); }

    void write(const std::string& relative, const std::string& bytes) const {
        files::make_dirs(common::paths::dirname(file(relative)));
        files::write_atomic(file(relative), bytes);
    }
    void link(const std::string& relative, const std::string& target) const {
        files::make_dirs(common::paths::dirname(file(relative)));
        if (::symlink(target.c_str(), file(relative).c_str()) != 0) throw std::runtime_error("symlink failed");
    }
    std::string read(const std::string& relative) const { return files::read_bytes(file(relative)); }

    // Every file of every agent.
    void write_all() const {
        write(".claude/.credentials.json", CLAUDE_CREDENTIALS);
        write(".claude.json", CLAUDE_CONFIG);
        write(".codex/auth.json", CODEX_AUTH);
        write(".codex/config.toml", CODEX_CONFIG);
        write(".local/share/opencode/auth.json", OPENCODE_AUTH);
        write(".config/opencode/opencode.jsonc", OPENCODE_SETTINGS);
    }

private:
    files::TempDir dir_;
    std::string path_;
};

// Sends whatever the credential modules print to a recording sink.
class CapturedConsole {
public:
    CapturedConsole() : saved_(kro::auth::providers::console()) {
        kro::auth::providers::console() = kro::console::Console(sink_);
    }
    ~CapturedConsole() { kro::auth::providers::console() = saved_; }
    CapturedConsole(const CapturedConsole&) = delete;
    CapturedConsole& operator=(const CapturedConsole&) = delete;

    std::string text() const { return sink_->plain(); }
    const kro::console::RecordingSink& sink() const { return *sink_; }
    void clear() { sink_->clear(); }

private:
    std::shared_ptr<kro::console::RecordingSink> sink_ = std::make_shared<kro::console::RecordingSink>(1000);
    kro::console::Console saved_;
};

// Permission bits of a path (links not followed).
inline unsigned mode_of(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace kro_auth_test
