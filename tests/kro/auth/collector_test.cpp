// Staging the agents' files into an auth directory, from fixture homes.
#include "kro/auth/collector.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "common/errors.hpp"
#include "kro/auth/manifest.hpp"
#include "tests/kro/auth/auth_fixture.hpp"

namespace collector = kro::auth::collector;
namespace manifest = kro::auth::manifest;
using common::paths::join;
using kro_auth_test::CapturedConsole;
using kro_auth_test::FixtureHome;
using kro_auth_test::mode_of;
namespace files = common::files;

namespace {

// Every entry below `root` (links not followed): type, mode and content.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    std::function<void(const std::string&, const std::string&)> visit = [&](const std::string& path,
                                                                            const std::string& rel) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) return;
        std::string what = std::to_string(st.st_mode & 07777) + " ";
        if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
            what += "link " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
        } else if (S_ISDIR(st.st_mode)) {
            what += "dir";
            for (const auto& name : files::list_dir(path)) visit(join(path, name), join(rel, name));
        } else {
            what += files::read_bytes(path);
        }
        out[rel] = what;
    };
    visit(root, ".");
    return out;
}

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

struct Staging : ::testing::Test {
    FixtureHome home;
    FixtureHome work{"kro-auth-work"};
    std::string dest = work.file("auth");
    test_support::ScopedEnv home_env{"HOME", home.path()};
    test_support::ScopedEnv auth_env{"KRO_AUTH_DIR", std::nullopt};

    // A folder staged from `home`, as a rerun finds it.
    void stage_into(const std::string& folder) {
        home.write_all();
        CapturedConsole quiet;
        collector::setup(std::nullopt, home.path(), folder);
    }
};

}  // namespace

TEST_F(Staging, StagesEveryAgentWithItsModesWhateverTheUmask) {
    home.write_all();
    ScopedUmask permissive(0);
    CapturedConsole out;
    EXPECT_EQ(collector::setup(std::nullopt, home.path(), dest + "/"), dest);

    EXPECT_EQ(mode_of(dest), 0700u);
    const std::map<std::string, unsigned> modes = {
        {"claude", 0755},          {"codex", 0755},           {"opencode", 0755},
        {"setup-container.sh", 0755}, {"manifest.json", 0644},
        {"claude/credentials.json", 0600}, {"claude/config.json", 0644},
        {"codex/auth.json", 0600},  {"codex/config.toml", 0644},
        {"opencode/auth.json", 0600}, {"opencode/opencode.jsonc", 0644},
    };
    EXPECT_EQ(files::list_dir(dest),
              (std::vector<std::string>{"claude", "codex", "manifest.json", "opencode", "setup-container.sh"}));
    for (const auto& [rel, mode] : modes) EXPECT_EQ(mode_of(join(dest, rel)), mode) << rel;
    EXPECT_EQ(files::read_bytes(join(dest, "claude/credentials.json")),
              "{\"claudeAiOauth\": {\"accessToken\": \"tok\", \"expiresAt\": 1700000000123, \"scopes\": "
              "[\"user:inference\"]}, \"note\": \"caf\\u00e9\"}");
    EXPECT_EQ(files::read_bytes(join(dest, "codex/auth.json")), kro_auth_test::CODEX_AUTH);
    EXPECT_EQ(files::read_bytes(join(dest, "opencode/auth.json")), kro_auth_test::OPENCODE_AUTH);
    EXPECT_EQ(files::read_bytes(join(dest, "opencode/opencode.jsonc")), kro_auth_test::OPENCODE_SETTINGS);
    EXPECT_EQ(files::read_bytes(join(dest, "setup-container.sh")),
              collector::detail::_generate_setup_container_sh(manifest::Manifest{}));

    const manifest::Manifest m = manifest::Manifest::load(join(dest, "manifest.json"));
    EXPECT_EQ(m.host_home, home.path());
    EXPECT_EQ(m.mount_point, "/tmp/kro_auth");
    ASSERT_EQ(m.agents.size(), 3u);
    EXPECT_EQ(m.agents[0].first, "claude");
    EXPECT_EQ(m.agents[2].second.files[1].src, "opencode/opencode.jsonc");
    const auto data = common::loads(files::read_bytes(join(dest, "manifest.json")));
    EXPECT_EQ(data["agents"]["codex"]["files"][0]["container_target"], ".codex/auth.json");
    // Host files are only read.
    EXPECT_EQ(home.read(".claude/.credentials.json"), kro_auth_test::CLAUDE_CREDENTIALS);

    EXPECT_EQ(out.text(),
              "Collecting credentials into " + dest + "/\n\n"
              "Agents: claude, codex, opencode\n\n"
              "claude: Account: a@b.c, Org: Acme, Token expires: 2023-11-14T22:13:20.123000+00:00\n"
              "codex: API key present\n"
              "opencode: Providers: anthropic(api), openai(oauth)\n\n"
              "Collecting claude files...\n"
              "  Stripped .claude.json: 5 keys -> 4 keys\n"
              "  Stripped projects: 1 entries -> 1 entry\n"
              "Collecting codex files...\n"
              "  Stripped config.toml: local project trust -> container trust only\n"
              "Collecting opencode files...\n"
              "\nDone!\n"
              "Auth files written to: " + dest + "\n"
              "\nContents:\n"
              "  claude/credentials.json  (credential, bind)\n"
              "  claude/config.json  (config, copy)\n"
              "  codex/auth.json  (credential, bind)\n"
              "  codex/config.toml  (config, copy)\n"
              "  opencode/auth.json  (credential, bind)\n"
              "  opencode/opencode.jsonc  (config, copy)\n"
              "  manifest.json\n"
              "  setup-container.sh\n"
              "\nHost credential files are untouched; they will be bind-mounted into the container at run time. "
              "Use `kro auth docker-flags` to get the full -v flag list.\n");
}

TEST_F(Staging, ManifestRoundTrips) {
    manifest::Manifest m = manifest::Manifest::create("/home/u");
    m.set_agent("codex", {{{"codex/auth.json", ".codex/auth.json", ".codex/auth.json", "credential", "bind", "0600"}}});
    m.set_agent("claude", {});
    m.set_agent("codex", {});
    const std::string path = work.file("manifest.json");
    m.save(path);
    EXPECT_EQ(manifest::Manifest::load(path), m);
    EXPECT_EQ(m.agents[0].first, "codex");

    const std::pair<std::string, std::string> broken[] = {
        {"[]", "TypeError"},
        {"{\"host_home\": \"/h\", \"mount_point\": \"/m\"}", "ValueError"},
        {"{\"host_home\": \"/h\", \"mount_point\": \"/m\", \"agents\": {\"a\": {\"files\": [{\"src\": 1}]}}}",
         "TypeError"},
        {"{", "ValueError"},
    };
    for (const auto& [text, kind] : broken) {
        files::write_atomic(path, text);
        try {
            manifest::Manifest::load(path);
            ADD_FAILURE() << text;
        } catch (const common::Error& e) {
            EXPECT_EQ(std::string(e.kind()), kind) << text;
        }
    }
    EXPECT_THROW(manifest::Manifest::load(work.file("none.json")), common::FileNotFoundError);
}

TEST_F(Staging, RefusesADestinationThatIsNotAnAuthDirectoryAndChangesNothing) {
    home.write_all();
    struct Case {
        std::string name;
        std::function<std::string()> make;  // returns the destination to pass
    };
    const Case cases[] = {
        {"folder with other files",
         [&] {
             work.write("dest/notes.txt", "keep me");
             return work.file("dest");
         }},
        {"manifest.json that is a folder",
         [&] {
             files::make_dirs(work.file("dest/manifest.json"));
             return work.file("dest");
         }},
        {"manifest.json that is a link",
         [&] {
             work.write("real.json", "{}");
             work.link("dest/manifest.json", work.file("real.json"));
             return work.file("dest");
         }},
        {"regular file",
         [&] {
             work.write("dest", "a file");
             return work.file("dest");
         }},
        {"link to an auth folder",
         [&] {
             work.write("real/manifest.json", "{}");
             work.write("real/claude/config.json", "{}");
             work.link("dest", work.file("real"));
             return work.file("dest");
         }},
        {"link to an auth folder, named with a slash",
         [&] {
             work.write("real/manifest.json", "{}");
             work.link("dest", work.file("real"));
             return work.file("dest") + "/";
         }},
        {"dangling link",
         [&] {
             work.link("dest", work.file("gone"));
             return work.file("dest");
         }},
        {"web project with a manifest.json of its own",
         [&] {
             work.write("dest/manifest.json", "{\"name\":\"My web app\"}");
             work.write("dest/src/app.js", "main()");
             return work.file("dest");
         }},
        {"auth directory with a file of the user's beside the staged ones",
         [&] {
             stage_into(work.file("dest"));
             work.write("dest/codex/notes.txt", "keep me");
             return work.file("dest");
         }},
        {"auth directory with a link beside the staged files",
         [&] {
             stage_into(work.file("dest"));
             work.link("dest/claude/extra", work.file("gone"));
             return work.file("dest");
         }},
        {"staged file replaced by a folder",
         [&] {
             stage_into(work.file("dest"));
             files::remove_file(work.file("dest/codex/auth.json"));
             work.write("dest/codex/auth.json/inner", "x");
             return work.file("dest");
         }},
        {"manifest with a key staging never writes",
         [&] {
             stage_into(work.file("dest"));
             auto data = common::loads(files::read_bytes(work.file("dest/manifest.json")));
             data["name"] = "app";
             files::write_atomic(work.file("dest/manifest.json"), common::dumps_pretty(data));
             return work.file("dest");
         }},
        {"manifest listing a file kro does not manage",
         [&] {
             stage_into(work.file("dest"));
             auto data = common::loads(files::read_bytes(work.file("dest/manifest.json")));
             data["agents"]["codex"]["files"][0]["src"] = "src/app.js";
             files::write_atomic(work.file("dest/manifest.json"), common::dumps_pretty(data));
             work.write("dest/src/app.js", "main()");
             return work.file("dest");
         }},
    };
    for (const auto& c : cases) {
        files::remove_tree(work.file("dest"));
        files::remove_tree(work.file("real"));
        files::remove_tree(work.file("real.json"));
        const std::string target = c.make();
        const auto before = snapshot(work.path());
        CapturedConsole out;
        try {
            collector::setup(std::nullopt, home.path(), target);
            ADD_FAILURE() << c.name << ": no refusal";
        } catch (const common::OSError& e) {
            EXPECT_NE(std::string(e.what()).find("Refusing to replace"), std::string::npos) << c.name << e.what();
        }
        EXPECT_EQ(snapshot(work.path()), before) << c.name;
    }
}

TEST_F(Staging, FailuresBeforeWritingLeaveAnExistingAuthDirectoryAlone) {
    home.write_all();
    {
        CapturedConsole quiet;
        collector::setup(std::nullopt, home.path(), dest);
    }
    const auto before = snapshot(work.path());

    CapturedConsole out;
    try {
        collector::setup(std::vector<std::string>{"codex", "gemini"}, home.path(), dest);
        ADD_FAILURE() << "unknown agent accepted";
    } catch (const common::ValueError& e) {
        EXPECT_STREQ(e.what(), "Unknown agent 'gemini'. Available: claude, codex, opencode");
    }
    EXPECT_EQ(out.text(), "Collecting credentials into " + dest + "/\n\n");
    EXPECT_EQ(snapshot(work.path()), before);

    FixtureHome empty;
    out.clear();
    try {
        collector::setup(std::vector<std::string>{"codex", "opencode"}, empty.path(), dest);
        ADD_FAILURE() << "no exit";
    } catch (const common::SystemExit& e) {
        EXPECT_EQ(e.code, 1);
    }
    EXPECT_EQ(out.text(), "Collecting credentials into " + dest + "/\n\n" +
                              "Error: No valid agent credentials found.\n"
                              "  codex: missing " + empty.path() + "/.codex/auth.json\n"
                              "  opencode: missing " + empty.path() + "/.local/share/opencode/auth.json\n");
    EXPECT_EQ(snapshot(work.path()), before);

    // Content that cannot be parsed fails while collecting, before any write.
    home.write(".claude.json", "{broken");
    EXPECT_THROW(collector::setup(std::nullopt, home.path(), dest), common::ValueError);
    EXPECT_EQ(snapshot(work.path()), before);
}

// A FIFO would hang staging and a link to a device would feed it without
// end: only regular files (links followed) are read. A file far larger than
// any credential or configuration is refused before it is read whole.
TEST_F(Staging, RefusesHostFilesThatAreNotRegularFilesOrTooLarge) {
    home.write_all();
    {
        CapturedConsole quiet;
        collector::setup(std::nullopt, home.path(), dest);
    }
    const auto before = snapshot(work.path());
    const auto huge = [](const std::string& p) {
        files::write_atomic(p, "");
        ASSERT_EQ(::truncate(p.c_str(), off_t{2} << 30), 0);
    };
    struct Case {
        std::string name, agent, relative;
        std::function<void(const std::string&)> plant;
        std::string error;  // after the path; empty for "not a regular file"
    };
    const Case cases[] = {
        {"FIFO credential", "codex", ".codex/auth.json",
         [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ""},
        {"FIFO settings", "opencode", ".config/opencode/opencode.jsonc",
         [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ""},
        {"credential linked to /dev/zero", "claude", ".claude/.credentials.json",
         [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }, ""},
        {"settings linked to /dev/zero", "codex", ".codex/config.toml",
         [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }, ""},
        {"huge credential", "claude", ".claude/.credentials.json", huge, ": larger than 1 MiB; refused unread"},
        {"huge auth file", "codex", ".codex/auth.json", huge, ": larger than 1 MiB; refused unread"},
        {"huge configuration", "claude", ".claude.json", huge, ": larger than 64 MiB; refused unread"},
    };
    for (const auto& c : cases) {
        home.write_all();
        files::remove_file(home.file(c.relative));
        c.plant(home.file(c.relative));
        CapturedConsole out;
        try {
            collector::setup(std::vector<std::string>{c.agent}, home.path(), dest);
            ADD_FAILURE() << c.name << ": staged";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error.empty() ? "not a regular file: " + home.file(c.relative)
                                                             : home.file(c.relative) + c.error)
                << c.name;
        }
        EXPECT_EQ(snapshot(work.path()), before) << c.name;
        files::remove_file(home.file(c.relative));
    }
}

TEST_F(Staging, AStagedDirectoryMissingSomeOfItsFilesIsStillReplaced) {
    home.write_all();
    {
        CapturedConsole quiet;
        collector::setup(std::nullopt, home.path(), dest);
    }
    files::remove_tree(join(dest, "opencode"));
    files::remove_file(join(dest, "setup-container.sh"));
    CapturedConsole out;
    collector::setup(std::vector<std::string>{"codex"}, home.path(), dest);
    EXPECT_EQ(files::list_dir(dest), (std::vector<std::string>{"codex", "manifest.json", "setup-container.sh"}));
}

TEST_F(Staging, EachRunReplacesTheDirectoryWhole) {
    home.write_all();
    files::make_dirs(dest);  // an empty folder may be used
    CapturedConsole out;
    collector::setup(std::nullopt, home.path(), dest);
    out.clear();
    collector::setup(std::vector<std::string>{"codex", "codex"}, home.path(), dest);
    EXPECT_EQ(files::list_dir(dest), (std::vector<std::string>{"codex", "manifest.json", "setup-container.sh"}));
    const auto m = manifest::Manifest::load(join(dest, "manifest.json"));
    ASSERT_EQ(m.agents.size(), 1u);
    EXPECT_EQ(m.agents[0].second.files.size(), 2u);
    const std::string text = out.text();
    EXPECT_NE(text.find("Agents: codex, codex\n"), std::string::npos);
    EXPECT_NE(text.find("  codex/auth.json  (credential, bind)\n  codex/config.toml  (config, copy)\n"
                        "  codex/auth.json  (credential, bind)\n"),
              std::string::npos);
}

TEST_F(Staging, SkippedAgentsWarnOnceEachThenOneEmptyLine) {
    home.write(".claude.json", "{}");
    // Text from files is never read as markup.
    home.write(".local/share/opencode/auth.json", "{\"[/dim][red]x\": {\"type\": \"api\"}}");
    CapturedConsole out;
    collector::setup(std::vector<std::string>{"claude", "codex", "opencode"}, home.path(), dest);
    const std::string expected =
        "Warning: claude credentials not found: " + home.path() + "/.claude/.credentials.json\n"
        "Warning: codex credentials not found: " + home.path() + "/.codex/auth.json\n\n"
        "Agents: opencode\n\nopencode: Providers: [/dim][red]x(api)\n\n";
    EXPECT_NE(out.text().find(expected), std::string::npos) << out.text();
}

TEST_F(Staging, AgentNamesResolveInTableOrderForAll) {
    using collector::detail::_resolve_providers;
    auto names = [](const std::vector<const kro::auth::providers::AgentAuthProvider*>& list) {
        std::vector<std::string> out;
        for (const auto* p : list) out.push_back(p->name());
        return out;
    };
    EXPECT_EQ(names(_resolve_providers({"codex", "all"})), (std::vector<std::string>{"claude", "codex", "opencode"}));
    EXPECT_EQ(names(_resolve_providers({"opencode", "claude", "opencode"})),
              (std::vector<std::string>{"opencode", "claude", "opencode"}));
    home.write_all();
    CapturedConsole out;
    collector::setup(std::vector<std::string>{}, home.path(), dest);
    EXPECT_EQ(manifest::Manifest::load(join(dest, "manifest.json")).agents.size(), 3u);
}

TEST_F(Staging, DefaultAuthDirFollowsTheEnvironmentAtEachCall) {
    const std::string h = home.path();
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, h + "/.kro/auth"}, {"", h + "/.kro/auth"},   {"~/stage", h + "/stage"},
        {"~", h},                         {"rel/dir/", "rel/dir/"}, {"/abs/x", "/abs/x"},
    };
    for (const auto& [value, expected] : cases) {
        test_support::ScopedEnv env("KRO_AUTH_DIR", value);
        EXPECT_EQ(collector::default_auth_dir(), expected) << value.value_or("<unset>");
    }
    // setup() picks it up when no destination is named.
    home.write_all();
    test_support::ScopedEnv env("KRO_AUTH_DIR", dest);
    CapturedConsole out;
    EXPECT_EQ(collector::setup(std::vector<std::string>{"codex"}), dest);
    EXPECT_TRUE(files::is_file(join(dest, "codex/auth.json")));
}

TEST_F(Staging, LinkedCredentialsStageTheirTargetsAndDanglingOnesAreMissing) {
    home.write("vault/codex.json", kro_auth_test::CODEX_AUTH);
    home.link(".codex/auth.json", home.file("vault/codex.json"));
    home.link(".local/share/opencode/auth.json", home.file("vault/gone.json"));
    CapturedConsole out;
    collector::setup(std::vector<std::string>{"codex", "opencode"}, home.path(), dest);
    const std::string staged = join(dest, "codex/auth.json");
    EXPECT_FALSE(files::is_symlink(staged));
    EXPECT_EQ(files::read_bytes(staged), kro_auth_test::CODEX_AUTH);
    EXPECT_EQ(mode_of(staged), 0600u);
    EXPECT_NE(out.text().find("Warning: opencode credentials not found: " + home.file(".local/share/opencode/auth.json")),
              std::string::npos);
    EXPECT_EQ(manifest::Manifest::load(join(dest, "manifest.json")).agents.size(), 1u);
}
