// `kro auth` and `kro providers` as a user runs them.
#include <gtest/gtest.h>

#include <optional>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "kro/auth/manifest.hpp"
#include "tests/kro/auth/auth_fixture.hpp"
#include "tests/support/process.hpp"

using common::paths::join;
using kro_auth_test::FixtureHome;
namespace files = common::files;

namespace {

const std::string kProgram = std::string(LOREWICK_BINARY_DIR) + "/apps/kro";

struct KroAuth : ::testing::Test {
    FixtureHome home;
    std::string auth_dir = join(home.path(), ".kro/auth");

    test_support::ProcessResult kro(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                                    std::optional<std::string> cwd = std::nullopt, bool output_closed = false) {
        std::vector<std::string> argv = {kProgram};
        argv.insert(argv.end(), args.begin(), args.end());
        test_support::ProcessOptions options;
        options.cwd = std::move(cwd);
        options.output_closed = output_closed;
        options.env = std::vector<std::string>{"HOME=" + home.path(), "PATH=/usr/bin:/bin"};
        options.env->insert(options.env->end(), env.begin(), env.end());
        return test_support::run_process(argv, options);
    }
    std::vector<std::string> staged_agents() const {
        std::vector<std::string> out;
        for (const auto& [name, entry] : kro::auth::manifest::Manifest::load(join(auth_dir, "manifest.json")).agents)
            out.push_back(name);
        return out;
    }
};

}  // namespace

TEST_F(KroAuth, SetupChoosesAgentsFromTheList) {
    home.write_all();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> agents;
    };
    const Case cases[] = {
        {{}, {"claude", "codex", "opencode"}},
        {{"--agents", ""}, {"claude", "codex", "opencode"}},
        {{"--agents", "opencode, codex"}, {"opencode", "codex"}},
        {{"--agents", "codex,all"}, {"claude", "codex", "opencode"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"auth", "setup"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = kro(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("Done!"), std::string::npos);
        EXPECT_EQ(staged_agents(), c.agents) << testing::PrintToString(c.args);
    }
}

TEST_F(KroAuth, FailuresExitOneAndNameTheProblem) {
    auto r = kro({"auth", "setup"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("Error: No valid agent credentials found."), std::string::npos);
    EXPECT_FALSE(files::exists(auth_dir));

    home.write_all();
    r = kro({"auth", "setup", "--agents", "codex,gemini"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "kro auth setup: Unknown agent 'gemini'. Available: claude, codex, opencode\n");

    home.write("projects/notes.txt", "mine");
    r = kro({"auth", "setup", "--dest", home.file("projects")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Refusing to replace " + home.file("projects")), std::string::npos);
    EXPECT_EQ(home.read("projects/notes.txt"), "mine");

    r = kro({"auth", "docker-flags"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "kro auth docker-flags: No manifest.json found at " + auth_dir + "/manifest.json\n");

    for (const auto& args : std::vector<std::vector<std::string>>{{"auth"}, {"auth", "setup", "--bogus"},
                                                                 {"auth", "docker-flags", "--agents", "x"}})
        EXPECT_EQ(kro(args).exit_code, 2) << testing::PrintToString(args);
}

TEST_F(KroAuth, StatusAndFlagsReadTheStagedDirectory) {
    home.write_all();
    const std::string other = home.file("elsewhere/auth");
    ASSERT_EQ(kro({"auth", "setup", "--agents", "codex"}, {"KRO_AUTH_DIR=" + other}).exit_code, 0);
    EXPECT_FALSE(files::exists(auth_dir));

    auto r = kro({"auth", "docker-flags"}, {"KRO_AUTH_DIR=" + other});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "-v " + other + ":/tmp/kro_auth:rw\n-v " + home.file(".codex/auth.json") +
                         ":/tmp/kro_auth/codex/auth.json:rw\n");

    r = kro({"auth", "status", "--dest", other});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // A pipe gets whole rows, each file on one line.
    EXPECT_NE(r.out.find(".codex/auth.json"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("host " + home.file(".codex/auth.json")), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  -v " + other + ":/tmp/kro_auth:rw\n"), std::string::npos);

    r = kro({"auth", "status"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "No auth directory found. Run `kro auth setup` first.\n");
}

// A relative --dest: docker takes a -v source without a slash for a volume
// name, so the printed source is the folder's absolute path.
TEST_F(KroAuth, DockerFlagsOfARelativeDestAreAbsolute) {
    home.write_all();
    const auto setup = kro({"auth", "setup", "--agents", "codex", "--dest", "authdir"}, {}, home.path());
    ASSERT_EQ(setup.exit_code, 0) << setup.err;
    const auto r = kro({"auth", "docker-flags", "--dest", "authdir"}, {}, home.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "-v " + home.file("authdir") + ":/tmp/kro_auth:rw\n-v " + home.file(".codex/auth.json") +
                         ":/tmp/kro_auth/codex/auth.json:rw\n");
}

// A reader gone before the report is printed (`| head -1`): the files are
// staged all the same and the program ends quietly.
TEST_F(KroAuth, SetupIntoAClosedOutputKeepsTheStagedFiles) {
    home.write_all();
    const auto r = kro({"auth", "setup", "--agents", "codex", "--dest", "x"}, {}, home.path(), true);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(files::is_file(home.file("x/manifest.json")));
    const auto flags = kro({"auth", "docker-flags", "--dest", "x"}, {}, home.path(), true);
    EXPECT_EQ(flags.exit_code, 0) << flags.err;
    EXPECT_EQ(flags.err, "");
}

// Staged from a home whose path holds a blank: one line per flag, each
// value one shell word, as a shell reads them back.
TEST_F(KroAuth, DockerFlagsOfAHomeWithABlankAreOneQuotedLineEach) {
    const std::string spaced = home.file("my home");
    files::make_dirs(join(spaced, ".codex"));
    files::write_atomic(join(spaced, ".codex/auth.json"), kro_auth_test::CODEX_AUTH);
    ASSERT_EQ(kro({"auth", "setup", "--agents", "codex", "--source-home", spaced}).exit_code, 0);
    const auto r = kro({"auth", "docker-flags"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "-v " + auth_dir + ":/tmp/kro_auth:rw\n-v '" + spaced +
                         "/.codex/auth.json:/tmp/kro_auth/codex/auth.json:rw'\n");
    const auto words = test_support::run_process({"/bin/sh", "-c", "eval \"set -- $(tr '\\n' ' ')\"; printf '%s\\n' \"$@\""},
                                                  [&] {
                                                      test_support::ProcessOptions o;
                                                      o.input = r.out;
                                                      return o;
                                                  }());
    EXPECT_EQ(words.out, "-v\n" + auth_dir + ":/tmp/kro_auth:rw\n-v\n" + spaced +
                             "/.codex/auth.json:/tmp/kro_auth/codex/auth.json:rw\n");
}

// A credential file that is not JSON: the error names the file and the
// place, and no byte of the token reaches the output.
TEST_F(KroAuth, ACredentialParseErrorNeverShowsTheToken) {
    home.write_all();
    home.write(".claude/.credentials.json", "{\"claudeAiOauth\": {\"accessToken\": \"sk-ant-oat01-SECRET");
    const auto r = kro({"auth", "setup", "--agents", "claude"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "kro auth setup: " + home.file(".claude/.credentials.json") +
                         ": invalid JSON at line 1, column 55\n");
    EXPECT_EQ((r.out + r.err).find("SECRET"), std::string::npos) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("sk-ant"), std::string::npos) << r.out << r.err;
}

TEST_F(KroAuth, ProvidersListsTheRegisteredProviders) {
    const auto r = kro({"providers"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const char* name : {"claude_code", "codex", "opencode", "tuitail"})
        EXPECT_NE(r.out.find(name), std::string::npos) << name << "\n" << r.out;
}
