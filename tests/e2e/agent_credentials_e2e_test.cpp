// The credential files the real agent programs write, read back by kro's
// credential definitions. The programs are the ones pinned in this folder's
// package.json (installed by `make e2e-deps`), else the ones on PATH.
#include <gtest/gtest.h>

#include <pwd.h>

#include <cstdlib>

#include "common/env_paths.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "kro/auth/collector.hpp"
#include "kro/auth/health.hpp"
#include "kro/auth/providers.hpp"
#include "kro/console.hpp"
#include "tests/e2e/support/agent_home.hpp"
#include "tests/kro/auth/auth_fixture.hpp"
#include "tests/kro/auth/container_fixture.hpp"
#include "tests/support/process.hpp"

using common::paths::join;
using kro_auth_test::CapturedConsole;
using kro_auth_test::FixtureHome;
using kro_auth_test::mode_of;
namespace files = common::files;
namespace providers = kro::auth::providers;

namespace {

std::optional<std::string> agent_program(const std::string& name) {
    const std::string pinned = join({KRO_E2E_DIR, "node_modules", ".bin", name});
    if (auto found = common::env_paths::which(pinned)) return found;
    return common::env_paths::which(name);
}

// The program's environment: only the home, a temporary folder in it (the
// programs keep files there that the machine's /tmp must not get) and a
// search path that finds node (the programs start through it).
test_support::ProcessOptions options_for(const std::string& home) {
    test_support::ProcessOptions options;
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    if (auto node = common::env_paths::which("node")) path = common::paths::dirname(*node) + ":" + path;
    const std::string tmp = join(home, "tmp");
    files::make_dirs(tmp);
    options.env = std::vector<std::string>{"HOME=" + home, "TMPDIR=" + tmp, "PATH=" + path, "NO_COLOR=1",
                                           "OPENCODE_DISABLE_AUTOUPDATE=1", "OPENCODE_DISABLE_MODELS_FETCH=1"};
    options.timeout = std::chrono::seconds(120);
    return options;
}

// The container set-up script's real runs, as root in a mount namespace of
// their own, with a real agent program in the container.
using CodexInAContainer = kro_auth_test::Container;

}  // namespace

TEST(AgentProgramsE2E, CodexLoginWritesWhatTheCodexDefinitionReads) {
    const auto codex = agent_program("codex");
    E2E_REQUIRE(codex.has_value(), "codex");
    FixtureHome home("kro-e2e-codex");
    auto options = options_for(home.path());
    options.input = "sk-e2e-secret-0000\n";
    const auto r = test_support::run_process({*codex, "login", "--with-api-key"}, options);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    const auto& def = *providers::find_provider("codex");
    EXPECT_TRUE(def.validate(home.path()).empty());
    EXPECT_EQ(def.describe(home.path()), "API key present");
    const std::string written = home.read(".codex/auth.json");
    EXPECT_EQ(def.collect(home.path()).at(0).content, written);

    test_support::ScopedEnv home_env("HOME", home.path());
    test_support::ScopedEnv key("OPENAI_API_KEY", std::nullopt);
    const auto signal = kro::auth::health::codex_auth_signal();
    EXPECT_TRUE(signal.present);
    EXPECT_EQ(signal.detail, "API key present");

    // Staged byte for byte with the credential mode; the key is never shown.
    CapturedConsole out;
    const std::string auth = kro::auth::collector::setup(std::vector<std::string>{"codex"}, home.path(),
                                                         home.file("staged"));
    EXPECT_EQ(files::read_bytes(join(auth, "codex/auth.json")), written);
    EXPECT_EQ(mode_of(join(auth, "codex/auth.json")), 0600u);
    EXPECT_EQ(out.text().find("sk-e2e-secret"), std::string::npos);
}

TEST(AgentProgramsE2E, OpencodeListsTheLoginsTheOpencodeDefinitionDescribes) {
    const auto opencode = agent_program("opencode");
    E2E_REQUIRE(opencode.has_value(), "opencode");
    FixtureHome home("kro-e2e-opencode");
    const std::string logins =
        "{\n  \"anthropic\": {\"type\": \"api\", \"key\": \"sk-ant-e2e\"},\n"
        "  \"openai\": {\"type\": \"oauth\", \"refresh\": \"r\", \"access\": \"a\", \"expires\": 1}\n}\n";
    home.write(".local/share/opencode/auth.json", logins);

    const auto r = test_support::run_process({*opencode, "auth", "list"}, options_for(home.path()));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string shown = kro::console::unstyle(r.out + r.err);
    for (const char* text : {"Anthropic", "api", "OpenAI", "oauth", "2 credentials"})
        EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << shown;

    const auto& def = *providers::find_provider("opencode");
    EXPECT_TRUE(def.validate(home.path()).empty());
    EXPECT_EQ(def.describe(home.path()), "Providers: anthropic(api), openai(oauth)");
    // The program only read its logins; staging copies them unchanged.
    EXPECT_EQ(home.read(".local/share/opencode/auth.json"), logins);
    const auto staged = def.collect(home.path());
    ASSERT_FALSE(staged.empty());
    EXPECT_EQ(staged[0].content, logins);
}

// codex saves its login under another name and renames it over auth.json.
// Logged in inside a container, as the container user, with the credential
// guard running: the login it writes in the container's home reaches the
// host's file.
TEST_F(CodexInAContainer, ALoginWrittenInTheContainerReachesTheHost) {
    const auto codex = agent_program("codex");
    E2E_REQUIRE(codex.has_value(), "codex");
    for (const char* tool : {"inotifywait", "setpriv", "node"})
        if (!common::env_paths::which(tool)) GTEST_SKIP() << tool << " is not installed";
    stage(std::vector<std::string>{"codex"});
    const std::string modules = keep(common::paths::dirname(common::paths::dirname(*codex)));
    const std::string home_file = join(chome, ".codex/auth.json");
    const std::string host_file = host.file(".codex/auth.json");
    // The container user reaches the installed program through a bind mount
    // of its own (named node_modules, where the program looks for its parts):
    // the checkout may lie under a folder closed to others.
    const std::string body =
        "chmod 711 \"$W\"\n"
        "mkdir -p /tmp/e2e/node_modules && mount --bind " + kro_auth_test::shell_quote(modules) +
        " /tmp/e2e/node_modules || exit 1\n" + kro_auth_test::guard_started("out", "pid") +
        "printf 'sk-container-login-0000\\n' | HOME=\"$CHOME\" PATH=" +
        kro_auth_test::shell_quote(common::paths::dirname(*common::env_paths::which("node")) + ":/usr/bin:/bin") +
        " setpriv --reuid=" + std::to_string(daemon_uid) + " --regid=" +
        std::to_string(::getpwnam("daemon")->pw_gid) + " --clear-groups /tmp/e2e/node_modules/.bin/codex" +
        " login --with-api-key >\"$W/codex\" 2>&1\n"
        "wait_for 'grep -q sk-container-login " + kro_auth_test::shell_quote(host_file) + "'\n"
        "settle\n"
        "kill \"$pid\"\n";
    const auto r = run(body);
    ASSERT_EQ(r.exit_code, 0) << shown(r);
    EXPECT_EQ(files::read_bytes(host_file), files::read_bytes(home_file));
    EXPECT_NE(files::read_bytes(host_file).find("\"OPENAI_API_KEY\""), std::string::npos) << files::read_bytes(host_file);
    for (const auto& line : kro_auth_test::guard_actions(out("out")))
        EXPECT_EQ(line, "[credential-guard] synced " + home_file + " -> /tmp/kro_auth/codex/auth.json");
}
