// The agents' credential definitions against fixture homes.
#include "kro/auth/providers.hpp"

#include <gtest/gtest.h>

#include <map>
#include <type_traits>

#include "common/errors.hpp"
#include "tests/kro/auth/auth_fixture.hpp"

using namespace kro::auth::providers;
using common::ordered_json;
using kro_auth_test::CapturedConsole;
using kro_auth_test::FixtureHome;

namespace {

const AgentAuthProvider& def(const std::string& name) { return *find_provider(name); }

}  // namespace

static_assert(std::is_abstract_v<AgentAuthProvider>);

TEST(AuthProviders, RegistryHoldsTheThreeAgentsInOrder) {
    std::vector<std::string> keys;
    for (const auto& [key, provider] : PROVIDERS()) {
        keys.push_back(key);
        EXPECT_EQ(provider->name(), key);
        EXPECT_EQ(find_provider(key), provider);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"claude", "codex", "opencode"}));
    EXPECT_EQ(find_provider("gemini"), nullptr);
}

TEST(AuthProviders, ValidateListsMissingRequiredFilesOnly) {
    FixtureHome home;
    const std::string h = home.path();
    EXPECT_EQ(def("claude").validate(h), (std::vector<std::string>{h + "/.claude.json", h + "/.claude/.credentials.json"}));
    EXPECT_EQ(def("codex").validate(h), (std::vector<std::string>{h + "/.codex/auth.json"}));
    EXPECT_EQ(def("opencode").validate(h), (std::vector<std::string>{h + "/.local/share/opencode/auth.json"}));
    // A trailing "/" on the home does not double in the paths.
    EXPECT_EQ(def("codex").validate(h + "/"), (std::vector<std::string>{h + "/.codex/auth.json"}));

    // Settings never count; a dangling link is missing, a link to a file is not.
    home.write(".codex/config.toml", "x = 1\n");
    home.write(".config/opencode/opencode.json", "{}");
    EXPECT_EQ(def("codex").validate(h).size(), 1u);
    EXPECT_EQ(def("opencode").validate(h).size(), 1u);
    home.link(".codex/auth.json", h + "/nowhere.json");
    EXPECT_EQ(def("codex").validate(h), (std::vector<std::string>{h + "/.codex/auth.json"}));
    home.write("elsewhere/auth.json", "{}");
    home.link(".local/share/opencode/auth.json", h + "/elsewhere/auth.json");
    EXPECT_TRUE(def("opencode").validate(h).empty());

    home.write_all();
    for (const auto& [key, provider] : PROVIDERS()) EXPECT_TRUE(provider->validate(h).empty()) << key;
}

TEST(AuthProviders, DescribeSummarisesOrFallsBack) {
    struct Case {
        std::string agent;
        std::map<std::string, std::string> files;
        std::string expected;
    };
    const std::string creds_ms = R"({"claudeAiOauth": {"expiresAt": 1700000000123}})";
    const std::string account = R"({"oauthAccount": {"emailAddress": "zo\u00eb@b.c", "organizationName": "[bold]x"}})";
    const Case cases[] = {
        {"claude", {{".claude.json", account}, {".claude/.credentials.json", creds_ms}},
         "Account: zo\u00eb@b.c, Org: [bold]x, Token expires: 2023-11-14T22:13:20.123000+00:00"},
        {"claude", {{".claude.json", account}, {".claude/.credentials.json", R"({"claudeAiOauth": {"expiresAt": 1700000000000}})"}},
         "Account: zo\u00eb@b.c, Org: [bold]x, Token expires: 2023-11-14T22:13:20+00:00"},
        {"claude", {{".claude.json", "{}"}, {".claude/.credentials.json", R"({"claudeAiOauth": {"expiresAt": 0}})"}},
         "Account: unknown, Org: unknown"},
        {"claude", {{".claude.json", "{}"}, {".claude/.credentials.json", "{}"}}, "Account: unknown, Org: unknown"},
        {"claude", {{".claude.json", R"({"oauthAccount": {"emailAddress": null}})"}, {".claude/.credentials.json", "{}"}},
         "Account: None, Org: unknown"},
        {"claude", {{".claude.json", R"({"oauthAccount": null})"}, {".claude/.credentials.json", "{}"}},
         "Could not read account info"},
        {"claude", {{".claude.json", account}}, "Could not read account info"},
        {"claude", {{".claude.json", account}, {".claude/.credentials.json", R"({"claudeAiOauth": {"expiresAt": 1e15}})"}},
         "Could not read account info"},
        {"claude", {{".claude.json", account}, {".claude/.credentials.json", R"({"claudeAiOauth": {"expiresAt": "soon"}})"}},
         "Could not read account info"},
        {"claude", {{".claude.json", "[1]"}, {".claude/.credentials.json", "{}"}}, "Could not read account info"},
        {"codex", {{".codex/auth.json", R"({"OPENAI_API_KEY": "sk"})"}}, "API key present"},
        {"codex", {{".codex/auth.json", R"({"tokens": {"a": 1}, "OPENAI_API_KEY": "sk"})"}},
         "API key present, OAuth tokens present"},
        {"codex", {{".codex/auth.json", R"({"OPENAI_API_KEY": ""})"}}, "Auth file found (no recognized keys)"},
        {"codex", {{".codex/auth.json", R"({"OPENAI_API_KEY": null, "auth_mode": "apikey"})"}},
         "Auth file found (no recognized keys)"},
        {"codex", {{".codex/auth.json", R"({"tokens": {}, "token": "t"})"}}, "OAuth tokens present"},
        {"codex", {{".codex/auth.json", R"({"access_token": 0, "tokens": []})"}}, "Auth file found (no recognized keys)"},
        {"codex", {{".codex/auth.json", "[]"}}, "Could not read auth info"},
        {"codex", {{".codex/auth.json", "{\"OPENAI_API_KEY\": \"\xff\"}"}}, "Could not read auth info"},
        {"codex", {}, "Could not read auth info"},
        {"opencode", {{".local/share/opencode/auth.json", "{}"}}, "Auth file present (no providers configured)"},
        {"opencode",
         {{".local/share/opencode/auth.json",
           R"({"z": null, "b": {"type": true}, "c": {"x": 1}, "d": {"type": null}, "e": {"type": 2.5}, "f": {"type": 12345678901234567890123}})"}},
         "Providers: z(unknown), b(True), c(unknown), d(None), e(2.5), f(12345678901234567890123)"},
        {"opencode", {{".local/share/opencode/auth.json", R"({"a": {"type": "api"}, "a": {"type": "oauth"}})"}},
         "Providers: a(oauth)"},
        {"opencode", {{".local/share/opencode/auth.json", R"({"a": "str"})"}}, "Could not read auth info"},
        {"opencode", {{".local/share/opencode/auth.json", "[]"}}, "Could not read auth info"},
        {"opencode", {{".local/share/opencode/auth.json", "{"}}, "Could not read auth info"},
    };
    for (const auto& c : cases) {
        FixtureHome home;
        for (const auto& [rel, bytes] : c.files) home.write(rel, bytes);
        EXPECT_EQ(def(c.agent).describe(home.path()), c.expected) << c.agent << " " << testing::PrintToString(c.files);
    }
}

TEST(AuthProviders, ClaudeStagesCompactCredentialsAndACleanedConfig) {
    FixtureHome home;
    // Odd but valid JSON: indentation, duplicate keys, floats, integers
    // beyond 64 bits, non-ASCII text and a character beyond U+FFFF.
    home.write(".claude/.credentials.json",
               "{\n\t\"claudeAiOauth\" : {\"accessToken\":\"t/k\",\"expiresAt\":1700000000123},"
               "\n \"f\": 1e5, \"g\": 0.0000001, \"n\": -0.0, \"big\": -123456789012345678901234567890,"
               " \"dup\": 1, \"s\": \"caf\xc3\xa9 \xf0\x9f\x98\x80\\u007f\", \"dup\": [true, null]}");
    std::string config = "{\"zeta\": 1, \"projects\": {";
    for (int i = 0; i < 12; ++i) config += (i ? ", " : "") + std::string("\"/p") + std::to_string(i) + "\": {}";
    config += "}, \"autoUpdates\": false, \"userID\": \"u\", \"oauthAccount\": {\"emailAddress\": \"zo\xc3\xab@b.c\"}";
    for (int i = 0; i < 35; ++i) config += ", \"k" + std::to_string(i) + "\": " + std::to_string(i);
    config += "}";
    home.write(".claude.json", config);

    CapturedConsole out;
    const auto files = def("claude").collect(home.path());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].manifest_file,
              (ManifestFile{"claude/credentials.json", ".claude/.credentials.json", ".claude/.credentials.json",
                            "credential", "bind", "0600"}));
    EXPECT_EQ(files[0].content,
              "{\"claudeAiOauth\": {\"accessToken\": \"t/k\", \"expiresAt\": 1700000000123}, \"f\": 100000.0, "
              "\"g\": 1e-07, \"n\": -0.0, \"big\": -123456789012345678901234567890, \"dup\": [true, null], "
              "\"s\": \"caf\\u00e9 \\ud83d\\ude00\\u007f\"}");
    EXPECT_EQ(files[1].manifest_file,
              (ManifestFile{"claude/config.json", ".claude.json", ".claude.json", "config", "copy", "0644"}));
    EXPECT_EQ(files[1].content,
              "{\n  \"oauthAccount\": {\n    \"emailAddress\": \"zo\\u00eb@b.c\"\n  },\n  \"userID\": \"u\",\n"
              "  \"autoUpdates\": false,\n  \"projects\": {\n    \"/home/playground\": {\n"
              "      \"allowedTools\": [],\n      \"mcpContextUris\": [],\n      \"mcpServers\": {},\n"
              "      \"enabledMcpjsonServers\": [],\n      \"disabledMcpjsonServers\": [],\n"
              "      \"hasTrustDialogAccepted\": false,\n      \"projectOnboardingSeenCount\": 1,\n"
              "      \"hasClaudeMdExternalIncludesApproved\": false,\n"
              "      \"hasClaudeMdExternalIncludesWarningShown\": false,\n      \"exampleFiles\": [],\n"
              "      \"lastTotalWebSearchRequests\": 0\n    }\n  }\n}");
    EXPECT_EQ(out.text(),
              "  Stripped .claude.json: 40 keys -> 4 keys\n  Stripped projects: 12 entries -> 1 entry\n");
}

TEST(AuthProviders, ClaudeCollectRaisesOnUnusableFiles) {
    struct Case {
        std::string credentials, config, kind;
    };
    const Case cases[] = {
        {"{}", R"({"projects": 5})", "TypeError"},
        {"{}", R"({"projects": null})", "TypeError"},
        {"{}", "[1, 2]", "TypeError"},
        {"{\"a\": ", "{}", "ValueError"},
        {"{}", "", "FileNotFoundError"},
    };
    for (const auto& c : cases) {
        FixtureHome home;
        home.write(".claude/.credentials.json", c.credentials);
        if (!c.config.empty()) home.write(".claude.json", c.config);
        CapturedConsole out;
        try {
            def("claude").collect(home.path());
            ADD_FAILURE() << "no error for " << c.config;
        } catch (const common::Error& e) {
            EXPECT_EQ(std::string(e.kind()), c.kind) << c.config << ": " << e.what();
        }
        EXPECT_EQ(out.text(), "");
    }
    // "projects" given as text counts its code points.
    FixtureHome home;
    home.write(".claude/.credentials.json", "[]");
    home.write(".claude.json", "{\"projects\": \"\xc3\xa9t\xc3\xa9\"}");
    CapturedConsole out;
    EXPECT_EQ(def("claude").collect(home.path())[0].content, "[]");
    EXPECT_NE(out.text().find("Stripped projects: 3 entries -> 1 entry"), std::string::npos);
}

TEST(AuthProviders, CleanClaudeJsonBuildsAFreshProjectEntryEachTime) {
    const ordered_json source = ordered_json::parse(R"({"projects": {"/a": {}}, "userID": "u", "other": 1})");
    const ordered_json before = source;
    ordered_json first = detail::_build_clean_claude_json(source);
    const ordered_json second = detail::_build_clean_claude_json(source);
    EXPECT_EQ(source, before);
    first["projects"]["/home/playground"]["allowedTools"].push_back("Bash");
    EXPECT_TRUE(second["projects"]["/home/playground"]["allowedTools"].empty());
    EXPECT_EQ(detail::_build_clean_claude_json(ordered_json::object()).size(), 1u);
    EXPECT_THROW(detail::_build_clean_claude_json(ordered_json::array()), common::TypeError);
}

TEST(AuthProviders, CodexConfigCleaningDropsHostTrustTables) {
    const std::string trust = "\n[project_trust.\"/home/playground\"]\ntrust_mode = \"full\"\n";
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"model = \"o3\"\n[project_trust.\"/home/u/repo\"]\ntrust_mode = \"full\"\n\n[tools]\nweb = true\n",
         "model = \"o3\"\n[tools]\nweb = true\n" + trust},
        {"", trust},
        {"[project_trust.\"/a\"]\nx = 1\n", trust},
        // Indented headers count; sub-tables go with their table.
        {" \t[project_trust.\"/a\"]\nx = 1\n[project_trust.\"/a\".sub]\ny = 2\n[tools]\n", "[tools]\n" + trust},
        // No dot, arrays of tables and other tables end a dropped section.
        {"[project_trust.a]\nx = 1\n[project_trust]\nz = 1\n", "[project_trust]\nz = 1\n" + trust},
        {"[project_trust.a]\nx = 1\n[[project_trust.a]]\nz = 1\n", "[[project_trust.a]]\nz = 1\n" + trust},
        // Dotted keys stay; a "[" line inside a value counts as a header.
        {"project_trust.a = 1\n", "project_trust.a = 1\n" + trust},
        {"[project_trust.a]\nv = [\n[1]\n]\n", "[1]\n]\n" + trust},
        // The container's own table is dropped and added once.
        {"[project_trust.\"/home/playground\"]\ntrust_mode = \"none\"\n", trust},
        // Retained empty lines are kept; every line break becomes LF.
        {"a = 1\n\n\n", "a = 1\n\n\n" + trust},
        {"a = 1\r\nb = 2\rc = 3\x0b" "d = 4\xe2\x80\xa8" "e = 5", "a = 1\nb = 2\nc = 3\nd = 4\ne = 5\n" + trust},
        // Unicode white space before a header is trimmed; copied lines keep theirs.
        {"\xe3\x80\x80[project_trust.a]\nx = 1\n  [tools]  \n", "  [tools]  \n" + trust},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::_build_clean_codex_config(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(AuthProviders, CodexStagesTheLoginUnchangedAndTheConfigCleaned) {
    FixtureHome home;
    const std::string auth = "{ \"OPENAI_API_KEY\" :\"sk\", \"x\": 1.50 }";
    home.write(".codex/auth.json", auth);
    {
        CapturedConsole out;
        const auto files = def("codex").collect(home.path());
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].content, auth);
        EXPECT_EQ(out.text(), "");
    }
    home.write(".codex/config.toml", kro_auth_test::CODEX_CONFIG);
    CapturedConsole out;
    const auto files = def("codex").collect(home.path());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].manifest_file,
              (ManifestFile{"codex/config.toml", ".codex/config.toml", ".codex/config.toml", "config", "copy", "0644"}));
    EXPECT_EQ(files[1].content,
              "model = \"o3\"\n[tools]\nweb = true\n\n[project_trust.\"/home/playground\"]\ntrust_mode = \"full\"\n");
    EXPECT_EQ(out.text(), "  Stripped config.toml: local project trust -> container trust only\n");

    home.write(".codex/config.toml", "name = \"\xff\"\n");
    EXPECT_THROW(def("codex").collect(home.path()), common::UnicodeDecodeError);
    FixtureHome empty;
    EXPECT_THROW(def("codex").collect(empty.path()), common::FileNotFoundError);
}

TEST(AuthProviders, OpencodeStagesTheFirstSettingsFileByteForByte) {
    FixtureHome home;
    home.write(".local/share/opencode/auth.json", kro_auth_test::OPENCODE_AUTH);
    EXPECT_EQ(def("opencode").collect(home.path()).size(), 1u);
    home.write(".config/opencode/opencode.json", "{\"a\": 1}");
    auto files = def("opencode").collect(home.path());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].manifest_file.src, "opencode/opencode.json");
    EXPECT_EQ(files[1].content, "{\"a\": 1}");
    home.write(".config/opencode/opencode.jsonc", kro_auth_test::OPENCODE_SETTINGS);
    files = def("opencode").collect(home.path());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].content, kro_auth_test::OPENCODE_AUTH);
    EXPECT_EQ(files[1].manifest_file,
              (ManifestFile{"opencode/opencode.jsonc", ".config/opencode/opencode.jsonc",
                            ".config/opencode/opencode.jsonc", "config", "copy", "0644"}));
    EXPECT_EQ(files[1].content, kro_auth_test::OPENCODE_SETTINGS);
}

TEST(AuthProviders, SymlinkedCredentialsAreReadThroughTheLink) {
    FixtureHome home;
    home.write("vault/codex.json", kro_auth_test::CODEX_AUTH);
    home.link(".codex/auth.json", home.file("vault/codex.json"));
    const auto files = def("codex").collect(home.path());
    EXPECT_EQ(files[0].content, kro_auth_test::CODEX_AUTH);
    EXPECT_EQ(def("codex").describe(home.path()), "API key present");
}

TEST(AuthProviders, EveryEntryFollowsTheManagedFileTable) {
    FixtureHome home;
    home.write_all();
    CapturedConsole out;
    for (const auto& [key, provider] : PROVIDERS()) {
        const auto files = provider->collect(home.path());
        ASSERT_EQ(files.size(), 2u) << key;
        EXPECT_EQ(files[0].manifest_file.type, "credential");
        for (const auto& f : files) {
            EXPECT_TRUE(f.manifest_file.src.starts_with(key + "/")) << f.manifest_file.src;
            EXPECT_EQ(f.manifest_file.container_target, f.manifest_file.host_original);
            EXPECT_EQ(f.manifest_file, detail::managed_file(key, f.manifest_file.src));
        }
    }
}

TEST(AuthProviders, TimestampsRoundToTheMicrosecondWithinYearsOneTo9999) {
    struct Case {
        ordered_json millis;
        std::string iso;
    };
    const Case cases[] = {
        {1700000000123, "2023-11-14T22:13:20.123000+00:00"},
        {1700000000000, "2023-11-14T22:13:20+00:00"},
        {1700000000000.5, "2023-11-14T22:13:20.000500+00:00"},
        {-1500, "1969-12-31T23:59:58.500000+00:00"},
        {true, "1970-01-01T00:00:00.001000+00:00"},
        {253402300799000LL, "9999-12-31T23:59:59+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::isoformat(detail::utc_from_millis(c.millis)), c.iso) << c.millis;
    EXPECT_THROW(detail::utc_from_millis(253402300800000LL), common::ValueError);
    EXPECT_THROW(detail::utc_from_millis("1"), common::TypeError);
    EXPECT_THROW(detail::utc_from_millis(ordered_json::array({1})), common::TypeError);
}
