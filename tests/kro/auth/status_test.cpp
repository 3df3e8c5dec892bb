// Reading an auth directory back: file states, token texts, docker flags
// and the printed report.
#include "kro/auth/status.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <functional>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "kro/auth/collector.hpp"
#include "tests/kro/auth/auth_fixture.hpp"

namespace status = kro::auth::status;
namespace manifest = kro::auth::manifest;
using common::paths::join;
using kro_auth_test::CapturedConsole;
using kro_auth_test::FixtureHome;
using status::AuthFileStatus;
namespace files = common::files;

namespace {

// Wall-clock milliseconds since the epoch, the unit the expiresAt cases below add their offsets
// in.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The expiry text is spliced in unquoted, so callers can pass a number, null, a quoted string or
// an out-of-range literal and test how each parses.
std::string claude_credentials(const std::string& expires_at) {
    return "{\"claudeAiOauth\": {\"accessToken\": \"t\", \"expiresAt\": " + expires_at + "}}";
}

// The body rows of a rendered table, cells trimmed.
std::vector<std::vector<std::string>> table_rows(const std::string& text) {
    // Only lines opening with the vertical box bar count; splitting such a line on that bar leaves
    // an empty piece before the first bar and after the last, which the begin+1/end-1 range drops,
    // so "│ a │ b │" yields {"a", "b"}.
    std::vector<std::vector<std::string>> rows;
    for (const auto& line : common::splitlines(text)) {
        if (!line.starts_with("\xe2\x94\x82")) continue;  // "│"
        std::vector<std::string> cells;
        for (const auto& cell : common::split(line, "\xe2\x94\x82")) cells.push_back(common::strip(cell));
        rows.emplace_back(cells.begin() + 1, cells.end() - 1);
    }
    return rows;
}

// Makes the file's last change `seconds` ago (and a little more, so that
// the whole seconds shown do not depend on how fast the test runs).
void set_age(const std::string& path, int64_t seconds) {
    // Subtracting an extra 500 ms keeps the whole seconds shown stable while the test runs; for
    // example, 42 becomes 42.5 s ago and still reads "42s ago" until half a second passes.
    const auto at = std::chrono::system_clock::now() - std::chrono::seconds(seconds) - std::chrono::milliseconds(500);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
    // The access and modification times both get the same instant, split into whole seconds and
    // leftover microseconds as timeval needs.
    const struct timeval times[2] = {{us / 1000000, us % 1000000}, {us / 1000000, us % 1000000}};
    // A failed ASSERT here returns only from this helper, so the calling test keeps running with
    // the file's old time.
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Two scratch homes: one stands in for $HOME, the other holds the staged auth directory at "auth".
// KRO_AUTH_DIR is cleared so an outer setting cannot redirect lookups; dest is built from work,
// which is declared before it.
struct AuthDir : ::testing::Test {
    FixtureHome home;
    FixtureHome work{"kro-auth-work"};
    std::string dest = work.file("auth");
    test_support::ScopedEnv home_env{"HOME", home.path()};
    test_support::ScopedEnv auth_env{"KRO_AUTH_DIR", std::nullopt};

    // Writes the fixture's files into the home, then stages them, with console output captured so
    // setup's messages stay out of the test log.
    void stage(const std::optional<std::vector<std::string>>& agents = std::nullopt) {
        home.write_all();
        CapturedConsole quiet;
        kro::auth::collector::setup(agents, home.path(), dest);
    }
    // Loads, edits and saves the manifest on disk, so a test can tamper with what later reads will
    // see.
    void edit_manifest(const std::function<void(manifest::Manifest&)>& change) {
        auto m = manifest::Manifest::load(join(dest, "manifest.json"));
        change(m);
        m.save(join(dest, "manifest.json"));
    }
};

}  // namespace

// Records come out in manifest order whatever order the request names them in, so asking for codex
// then claude still starts with claude.
TEST_F(AuthDir, SelectsAgentsInManifestOrder) {
    stage();
    using Agents = status::Agents;
    auto agents_of = [&](const Agents& a) {
        std::vector<std::string> out;
        for (const auto& s : status::get_status(a, dest)) out.push_back(s.agent + ":" + s.file);
        return out;
    };
    // With no selection, all three agents' six files are returned, in the order the next
    // expectation spells out.
    const std::vector<std::string> all = agents_of(std::nullopt);
    EXPECT_EQ(all, (std::vector<std::string>{"claude:.claude/.credentials.json", "claude:.claude.json",
                                             "codex:.codex/auth.json", "codex:.codex/config.toml",
                                             "opencode:.local/share/opencode/auth.json",
                                             "opencode:.config/opencode/opencode.jsonc"}));
    // An empty list, "all", or any list holding "all" selects the same six files as no selection.
    for (const Agents& a : {Agents(std::vector<std::string>{}), Agents(std::vector<std::string>{"all"}),
                            Agents(std::vector<std::string>{"all", "codex"})})
        EXPECT_EQ(agents_of(a), all);
    // An agent the manifest lacks, here gemini, is dropped without an error.
    EXPECT_EQ(agents_of(std::vector<std::string>{"codex", "gemini"}),
              (std::vector<std::string>{"codex:.codex/auth.json", "codex:.codex/config.toml"}));
    EXPECT_EQ(agents_of(std::vector<std::string>{"codex", "claude"}).front(), "claude:.claude/.credentials.json");

    // The default directory is used for an empty text.
    test_support::ScopedEnv env("KRO_AUTH_DIR", dest);
    // An empty directory text falls back to KRO_AUTH_DIR, which now points at the staged folder,
    // so all six records come back.
    EXPECT_EQ(status::get_status(std::nullopt, "").size(), 6u);
}

// Whether a file exists is judged where its strategy keeps it: a copy at its staged copy, a bind
// at the host original.
TEST_F(AuthDir, ExistsFollowsTheBackingPath) {
    stage();
    files::remove_file(join(dest, "codex/config.toml"));     // copy: the staged copy counts
    files::remove_file(home.file(".codex/auth.json"));        // bind: the host file counts
    const auto records = status::get_status(std::vector<std::string>{"codex"}, dest);
    ASSERT_EQ(records.size(), 2u);
    // Fields are agent, home-relative file, kind, strategy, exists and token text; only the
    // backing each strategy reads was removed.
    EXPECT_EQ(records[0], (AuthFileStatus{"codex", ".codex/auth.json", "credential", "bind", false, std::nullopt}));
    EXPECT_EQ(records[1], (AuthFileStatus{"codex", ".codex/config.toml", "config", "copy", false, std::nullopt}));
    // The other side of each file is still present, which shows exists does not look there.
    EXPECT_TRUE(files::exists(join(dest, "codex/auth.json")));
    EXPECT_TRUE(files::exists(home.file(".codex/config.toml")));
}

// The token text is read from the host's claude credential file on every call, so rewriting that
// file changes the next status.
TEST_F(AuthDir, TokenTextComesFromTheHostCredentialFile) {
    stage();
    struct Case {
        std::string credentials;
        std::optional<std::string> token;
    };
    // Worked cases: 2 h 5 m 30 s ahead shows "2h 5m", 90 s past shows "1m ago", 11 d 13 h 30 m
    // shows "11d 13h"; zero, null, a string, 1e300, a non-object and bad JSON all give no text.
    const Case cases[] = {
        {claude_credentials(std::to_string(now_ms() + (2 * 3600 + 5 * 60 + 30) * 1000)), "valid (2h 5m remaining)"},
        {claude_credentials(std::to_string(now_ms() - 90 * 1000)), "EXPIRED (1m ago)"},
        {claude_credentials(std::to_string(now_ms() + 11 * 86400000LL + 13 * 3600000LL + 1800000)),
         "valid (11d 13h remaining)"},
        {claude_credentials("0"), std::nullopt},
        {claude_credentials("null"), std::nullopt},
        {claude_credentials("\"tomorrow\""), std::nullopt},
        {claude_credentials("1e300"), std::nullopt},
        {"{\"claudeAiOauth\": [1]}", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        home.write(".claude/.credentials.json", c.credentials);
        const auto records = status::get_status(std::nullopt, dest);
        EXPECT_EQ(records[0].token_expiry, c.token) << c.credentials;
        // Only the first record, the claude credential, may carry a token text.
        for (size_t i = 1; i < records.size(); ++i) EXPECT_EQ(records[i].token_expiry, std::nullopt);
    }
    files::remove_file(home.file(".claude/.credentials.json"));
    // With the host credential file gone there is no token text, and no error is raised.
    EXPECT_EQ(status::get_status(std::nullopt, dest)[0].token_expiry, std::nullopt);
    // Asking as codex gives no text even for the staged claude credential path.
    EXPECT_EQ(status::detail::_check_token_expiry(join(dest, "claude/credentials.json"), "codex"), std::nullopt);
}

// The two library calls throw on a missing manifest, while the printed report turns a missing
// directory into a hint.
TEST_F(AuthDir, MissingManifestIsReportedPerCaller) {
    files::make_dirs(dest);
    try {
        status::get_status(std::nullopt, dest);
        ADD_FAILURE() << "no error";
    } catch (const common::FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "No manifest.json found at " + dest + "/manifest.json");
    }
    EXPECT_THROW(status::get_docker_flags(dest), common::FileNotFoundError);
    CapturedConsole out;
    // This path was never created, so the report prints only the setup hint.
    status::status(std::nullopt, work.file("nowhere"));
    EXPECT_EQ(out.text(), "No auth directory found. Run `kro auth setup` first.\n");
}

// Deltas are truncated toward zero to whole seconds, so 59.9 s gives 59s and -5.5 s gives -5s.
// Below a minute only seconds show, below an hour only minutes (3599 s gives 59m), below a day
// hours and minutes, and beyond that days and hours.
TEST(AuthStatusFormat, DeltasAndAges) {
    using std::chrono::microseconds;
    const std::pair<int64_t, std::string> cases[] = {
        {0, "0s"},           {59900000, "59s"},     {-5500000, "-5s"},     {60000000, "1m"},
        {3599000000, "59m"}, {3600000000, "1h 0m"}, {86399000000, "23h 59m"}, {86400000000, "1d 0h"},
        {(11 * 86400LL + 13 * 3600 + 59 * 60) * 1000000, "11d 13h"},
    };
    for (const auto& [us, text] : cases) EXPECT_EQ(status::detail::_format_delta(microseconds(us)), text) << us;

    FixtureHome dir;
    dir.write("f", "x");
    // A time 42.5 s in the future formats as a negative age, "-42s ago".
    const auto future = std::chrono::system_clock::now() + std::chrono::seconds(42) + std::chrono::milliseconds(500);
    const auto secs = std::chrono::duration_cast<std::chrono::microseconds>(future.time_since_epoch()).count();
    const struct timeval times[2] = {{secs / 1000000, secs % 1000000}, {secs / 1000000, secs % 1000000}};
    ASSERT_EQ(::utimes(dir.file("f").c_str(), times), 0);
    EXPECT_EQ(status::detail::_format_mtime(dir.file("f")), "-42s ago");
    // A missing file's age reads "unknown" rather than raising.
    EXPECT_EQ(status::detail::_format_mtime(dir.file("none")), "unknown");
}

// The first flag mounts the auth directory at the mount point; each bind file then adds its host
// original mounted over its staged path, all read-write.
TEST_F(AuthDir, DockerFlagsMountTheDirectoryAndEveryHostCredential) {
    stage(std::vector<std::string>{"claude", "codex", "opencode"});
    const std::string h = home.path();
    // The trailing slash on the directory does not appear in the printed flag.
    EXPECT_EQ(status::get_docker_flags(dest + "/"),
              "-v " + dest + ":/tmp/kro_auth:rw -v " + h +
                  "/.claude/.credentials.json:/tmp/kro_auth/claude/credentials.json:rw -v " + h +
                  "/.codex/auth.json:/tmp/kro_auth/codex/auth.json:rw -v " + h +
                  "/.local/share/opencode/auth.json:/tmp/kro_auth/opencode/auth.json:rw");
    edit_manifest([](manifest::Manifest& m) {
        for (auto& [agent, entry] : m.agents)
            std::erase_if(entry.files, [](const auto& f) { return f.strategy == "bind"; });
    });
    // With every bind entry removed, only the directory flag remains.
    EXPECT_EQ(status::get_docker_flags(dest), "-v " + dest + ":/tmp/kro_auth:rw");
}

// Each case edits a fresh copy of the staged manifest, saves it, and expects a ValueError carrying
// the refusal prefix. The edits cover host paths leaving the home, a row outside the known set, a
// config turned into a bind, a src leaving the mount, an unknown agent, and host homes or mount
// points that are not absolute or hold a colon, blank or line break.
TEST_F(AuthDir, DockerFlagsRefuseATamperedManifest) {
    stage(std::vector<std::string>{"codex"});
    const auto original = manifest::Manifest::load(join(dest, "manifest.json"));
    using Change = std::function<void(manifest::Manifest&)>;
    // Picks the first file of the first agent, which here is codex's credential.
    auto cred = [](manifest::Manifest& m) -> manifest::ManifestFile& { return m.agents[0].second.files[0]; };
    const std::pair<std::string, Change> cases[] = {
        {"absolute host path", [&](auto& m) { cred(m).host_original = "/etc/shadow"; }},
        {"parent folder", [&](auto& m) { cred(m).host_original = ".codex/../../etc/shadow"; }},
        {"off-table row", [&](auto& m) { cred(m).host_original = cred(m).container_target = ".ssh/id_rsa"; }},
        {"config made a bind", [&](auto& m) { m.agents[0].second.files[1].strategy = "bind"; }},
        {"src leaving the mount", [&](auto& m) { cred(m).src = "../x"; }},
        {"unknown agent", [&](auto& m) { m.agents[0].first = "gemini"; }},
        {"relative host home", [&](auto& m) { m.host_home = "home/user"; }},
        {"host home with a colon", [&](auto& m) { m.host_home = "/home/a:/etc"; }},
        {"host home with a line break", [&](auto& m) { m.host_home = "/home/a\n-v /etc"; }},
        {"relative mount point", [&](auto& m) { m.mount_point = "tmp/kro_auth"; }},
        {"mount point with a blank", [&](auto& m) { m.mount_point = "/tmp/kro auth"; }},
        {"mount point with options", [&](auto& m) { m.mount_point = "/tmp/x:ro"; }},
    };
    for (const auto& [name, change] : cases) {
        manifest::Manifest m = original;
        change(m);
        m.save(join(dest, "manifest.json"));
        try {
            status::get_docker_flags(dest);
            // ADD_FAILURE lets the loop go on, so every case that is accepted gets reported, not
            // just the first.
            ADD_FAILURE() << name << ": accepted";
        } catch (const common::ValueError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("Refusing to print docker flags: ")) << name;
        }
    }
}

// The credential expires 7 days less a minute ahead, so it shows as "6d 23h remaining". Only an
// agent's first row names the agent.
TEST_F(AuthDir, ReportShowsOneRowPerFileAndEveryFlag) {
    stage();
    home.write(".claude/.credentials.json", claude_credentials(std::to_string(now_ms() + 7 * 86400000LL - 60000)));
    files::remove_file(home.file(".codex/auth.json"));
    set_age(home.file(".claude/.credentials.json"), 3 * 3600 + 12 * 60);
    // The .claude.json copy is staged as claude/config.json, the file whose age the second row
    // shows.
    set_age(join(dest, "claude/config.json"), 42);
    CapturedConsole out;
    status::status(std::nullopt, dest);
    const std::string text = out.text();
    const auto rows = table_rows(text);
    ASSERT_EQ(rows.size(), 6u) << text;
    EXPECT_EQ(rows[0], (std::vector<std::string>{"claude", ".claude/.credentials.json", "credential", "bind",
                                                 "host " + home.file(".claude/.credentials.json"), "3h 12m ago",
                                                 "valid (6d 23h remaining)"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"", ".claude.json", "config", "copy",
                                                 "staged " + join(dest, "claude/config.json"), "42s ago", ""}));
    EXPECT_EQ(rows[2], (std::vector<std::string>{"codex", ".codex/auth.json", "credential", "bind",
                                                 "missing " + home.file(".codex/auth.json"), "missing", ""}));
    EXPECT_NE(text.find("kro auth status"), std::string::npos);
    // The flags section still lists the codex credential mount, even though its host file was
    // removed.
    const std::string flags = text.substr(text.find("\nDocker mount flags:\n"));
    EXPECT_EQ(flags, "\nDocker mount flags:\n  -v " + dest + ":/tmp/kro_auth:rw\n  -v " + home.path() +
                         "/.claude/.credentials.json:/tmp/kro_auth/claude/credentials.json:rw\n  -v " + home.path() +
                         "/.codex/auth.json:/tmp/kro_auth/codex/auth.json:rw\n  -v " + home.path() +
                         "/.local/share/opencode/auth.json:/tmp/kro_auth/opencode/auth.json:rw\n");

    // Selecting codex shows its rows only, but still every flag; the styles
    // of the labels show as styles, not as text.
    out.clear();
    // Selecting codex filters the table rows, but the flags still cover every staged bind file.
    status::status(std::vector<std::string>{"codex"}, dest);
    EXPECT_EQ(table_rows(out.text()).size(), 2u);
    EXPECT_NE(out.text().find("claude/credentials.json:rw"), std::string::npos);
    // Style markup such as "[red]" must be rendered as styling and never printed as literal text.
    EXPECT_EQ(out.text().find("[red]"), std::string::npos);
}

// Swapping the files puts the config first, yet the token text lands on that first row, not on the
// credential's row.
TEST_F(AuthDir, ReportPutsTheTokenOnTheAgentsFirstRow) {
    stage(std::vector<std::string>{"claude"});
    home.write(".claude/.credentials.json", claude_credentials(std::to_string(now_ms() - 90000)));
    edit_manifest([](manifest::Manifest& m) {
        auto& f = m.agents[0].second.files;
        std::swap(f[0], f[1]);
    });
    CapturedConsole out;
    status::status(std::nullopt, dest);
    const auto rows = table_rows(out.text());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][1], ".claude.json");
    EXPECT_EQ(rows[0][6], "EXPIRED (1m ago)");
    EXPECT_EQ(rows[1][6], "");
}

// A refused manifest still gets its table; the refusal is printed in place of the flags, and no
// exception escapes.
TEST_F(AuthDir, ReportOmitsFlagsItWouldRefuse) {
    stage(std::vector<std::string>{"codex"});
    edit_manifest([](manifest::Manifest& m) { m.host_home = "home/user"; });
    CapturedConsole out;
    EXPECT_NO_THROW(status::status(std::nullopt, dest));
    EXPECT_EQ(table_rows(out.text()).size(), 2u);
    EXPECT_NE(out.text().find("Refusing to print docker flags: the manifest's host home"), std::string::npos);
    // No "-v " appears anywhere, so not even the directory flag is printed.
    EXPECT_EQ(out.text().find("-v "), std::string::npos);
}

// A folder staged from another home mounts that home's files: the home
// the manifest names is the one the flags are for, whatever $HOME says.
TEST_F(AuthDir, DockerFlagsOfAFolderStagedFromAnotherHome) {
    // $HOME still points at the fixture's home, so the expected flags can only come from the host
    // home recorded in the manifest.
    FixtureHome other{"kro-other-home"};
    other.write_all();
    {
        CapturedConsole quiet;
        kro::auth::collector::setup(std::vector<std::string>{"codex"}, other.path(), dest);
    }
    // docker_flag_list gives one entry per mount, each entry a whole "-v source:target:rw" text.
    EXPECT_EQ(status::docker_flag_list(dest),
              (std::vector<std::string>{"-v " + dest + ":/tmp/kro_auth:rw",
                                        "-v " + other.file(".codex/auth.json") + ":/tmp/kro_auth/codex/auth.json:rw"}));
}

// A home or an auth directory holding blanks or quotes: every flag stays
// one shell word pair, on a line of its own in the report.
TEST_F(AuthDir, FlagsOfPathsWithBlanksAreShellQuoted) {
    // The blank in "my home" and the quote in "it's auth" force shell quoting in the flags.
    FixtureHome parent{"kro-blank"};
    const std::string spaced = parent.file("my home");
    const std::string quoted_dest = parent.file("it's auth");
    files::make_dirs(join(spaced, ".codex"));
    files::write_atomic(join(spaced, ".codex/auth.json"), kro_auth_test::CODEX_AUTH);
    {
        CapturedConsole quiet;
        kro::auth::collector::setup(std::vector<std::string>{"codex"}, spaced, quoted_dest);
    }
    // The whole mount spec is wrapped in single quotes, and the embedded quote is written as '\''
    // (close, escaped quote, reopen), while "-v" stays bare.
    const std::string dir_flag = "-v '" + parent.path() + "/it'\\''s auth:/tmp/kro_auth:rw'";
    const std::string cred_flag = "-v '" + spaced + "/.codex/auth.json:/tmp/kro_auth/codex/auth.json:rw'";
    EXPECT_EQ(status::docker_flag_list(quoted_dest), (std::vector<std::string>{dir_flag, cred_flag}));
    // The joined form is the two quoted flags separated by one space.
    EXPECT_EQ(status::get_docker_flags(quoted_dest), dir_flag + " " + cred_flag);
    CapturedConsole out;
    status::status(std::nullopt, quoted_dest);
    const std::string text = out.text();
    ASSERT_NE(text.find("\nDocker mount flags:\n"), std::string::npos) << text;
    // In the report, each quoted flag sits on its own line, indented two spaces.
    EXPECT_EQ(text.substr(text.find("\nDocker mount flags:\n")),
              "\nDocker mount flags:\n  " + dir_flag + "\n  " + cred_flag + "\n");
}
