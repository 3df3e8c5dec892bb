// The container setup script: its text, and real runs under dash as root in
// a private mount namespace (a fresh tmpfs on /tmp, the auth directory and
// the host credential files bind-mounted as `docker run` would mount them).
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/env_paths.hpp"
#include "common/text.hpp"
#include "kro/auth/collector.hpp"
#include "kro/auth/status.hpp"
#include "tests/kro/auth/auth_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/time_limit.hpp"

namespace collector = kro::auth::collector;
namespace manifest = kro::auth::manifest;
using common::paths::join;
using kro_auth_test::CapturedConsole;
using kro_auth_test::FixtureHome;
using kro_auth_test::mode_of;
using test_support::ScopedEnv;
namespace files = common::files;

namespace {

std::string script_text() { return collector::detail::_generate_setup_container_sh(manifest::Manifest{}); }

std::string shell_quote(const std::string& s) { return "'" + common::replace_all(s, "'", "'\\''") + "'"; }

// Lines of `text` that start with `prefix`.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : common::splitlines(text))
        if (line.starts_with(prefix)) out.push_back(line);
    return out;
}

uid_t uid_of(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Why real runs cannot happen here, or "" when they can.
std::string missing_tools() {
    if (::geteuid() != 0) return "needs root for a private mount namespace";
    for (const char* tool : {"unshare", "mount", "dash", "jq", "md5sum"})
        if (!common::env_paths::which(tool)) return std::string(tool) + " is not installed";
    static const bool namespaces =
        test_support::run_process({*common::env_paths::which("unshare"), "--mount", "true"}).exit_code == 0;
    return namespaces ? "" : "unshare --mount is not permitted here";
}

// Driver lines that put a fresh tmpfs on /tmp and bind every one of `keep`
// that lies under the old /tmp back in its place, reached through a handle
// on the old /tmp taken before the mount hides it: the checkout, the build
// folder and TMPDIR may lie anywhere.
std::string fresh_tmp(const std::vector<std::string>& keep) {
    std::string lines = "exec 3</tmp\nmount -t tmpfs tmpfs /tmp\n";
    for (const auto& path : keep) {
        std::error_code ec;
        const std::string real = std::filesystem::canonical(path, ec).string();
        if (ec || !real.starts_with("/tmp/")) continue;
        const std::string rel = real.substr(5);
        lines += "mkdir -p " + shell_quote("/tmp/" + rel) + "\nmount --no-canonicalize --bind " +
                 shell_quote("/proc/self/fd/3/" + rel) + " " + shell_quote("/tmp/" + rel) + "\n";
    }
    return lines + "exec 3<&-\n";
}

// Shell lines that start the credential guard, its output in "$W/<log>" and
// its pid in $<pid>, define `probe` and `settle`, and wait until the guard
// has handled a first probe. A probe is a file written into the home folder
// the guard watches (the codex one): the guard handles events one at a time
// in the order they came and says so for each, so once it names the probe,
// everything queued before the probe has been handled too. The probe is
// written again on each try, so the first one handled also shows the guard
// watching. `settle` probes twice: the second probe comes after every event
// that the guard itself caused while handling what came before the first.
std::string guard_started(const std::string& log, const std::string& pid) {
    return "dash \"$SCRIPT\" '' \"$CHOME\" daemon >\"$W/" + log + "\" 2>&1\n" + pid +
           "=$(cat /tmp/kro_credential_guard.pid)\n"
           "GUARD_LOG=\"$W/" + log + "\"\n"
           "probes=0\n"
           "probe() { probes=$((probes + 1)); p=\"$CHOME/.codex/.probe-$probes\"\n"
           "  wait_for \"grep -qxF -- '[credential-guard] handled $p' \\\"\\$GUARD_LOG\\\"\" \": >'$p'\"; }\n"
           "settle() { probe; probe; }\n"
           "probe\n";
}

// Lines of the guard's output `text` that report what it copied or found,
// leaving out the lines that name each event handled.
std::vector<std::string> guard_actions(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : lines_with(text, "[credential-guard] "))
        if (!line.starts_with("[credential-guard] handled ") && !line.starts_with("[credential-guard] Watching "))
            out.push_back(line);
    return out;
}

// Shell lines defining `left_running`, which holds while any process runs
// with the container home or its codex folder as an argument: a guard (the
// set-up's shell) or its watcher. The names are passed in a file, so the
// search does not find itself.
const std::string LEFT_RUNNING =
    "printf '%s\\n%s\\n' \"$CHOME\" \"$CHOME/.codex\" >\"$W/watched\"\n"
    "left_running() { grep -lzxF -f \"$W/watched\" /proc/[0-9]*/cmdline 2>/dev/null | grep -q .; }\n";

// A staged auth directory and a container home; each run gets a fresh /tmp
// with only these two folders bound back in.
struct Container : ::testing::Test {
    FixtureHome host{"kro-host-home"};
    FixtureHome work{"kro-container"};
    ScopedEnv home_env{"HOME", host.path()};
    std::string auth = work.file("auth");
    std::string chome = work.file("home");
    uid_t daemon_uid = 0;

    void SetUp() override {
        if (std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << "container script runs skipped: " << why;
        struct passwd* pw = ::getpwnam("daemon");
        if (!pw) GTEST_SKIP() << "no user 'daemon' to own the copies";
        daemon_uid = pw->pw_uid;
    }

    void stage(const std::optional<std::vector<std::string>>& agents = std::nullopt) {
        host.write_all();
        CapturedConsole quiet;
        collector::setup(agents, host.path(), auth);
        files::make_dirs(chome);
    }

    // The mounts of `docker run` with the flags kro prints.
    std::string mounts() const {
        std::string out = "mkdir -p /tmp/kro_auth\n";
        for (const auto& flag : kro::auth::status::docker_flag_list(auth)) {
            const std::string value = flag.substr(3, flag.size() - 3 - 3);  // "-v " ... ":rw"
            const size_t colon = value.find(':');
            out += "mount --bind " + shell_quote(value.substr(0, colon)) + " " + shell_quote(value.substr(colon + 1)) + "\n";
        }
        return out;
    }

    // Runs `body` as root under dash in a private mount namespace whose
    // /tmp is a fresh tmpfs; $W is the work folder, $CHOME the container
    // home, $SCRIPT the staged script as the container sees it.
    test_support::ProcessResult run(const std::string& body, bool with_mounts = true,
                                    std::chrono::seconds timeout = std::chrono::seconds(120)) {
        // Whatever happens, no guard outlives the run.
        std::string driver = "set -e\n" + fresh_tmp({host.path(), work.path()}) +
            "trap 'kill \"$(cat /tmp/kro_credential_guard.pid 2>/dev/null)\" 2>/dev/null || true' EXIT\n";
        if (with_mounts) driver += mounts();
        driver += "W=" + shell_quote(work.path()) + "\nCHOME=" + shell_quote(chome) + "\nSCRIPT=/tmp/kro_auth/setup-container.sh\n";
        // Waits for a condition (up to the time limit, in tries 0.1 s
        // apart), re-running an optional action.
        const auto limit = test_support::time_limit(std::chrono::seconds(30));
        driver += "wait_for() { i=0; while ! eval \"$1\"; do i=$((i+1)); if [ $i -gt " +
                  std::to_string(limit.count() / 100) +
                  " ]; then echo \"gave up waiting for: $1 (" + test_support::seconds_text(limit) +
                  ")\" >&2; return 1; fi; ${2:+eval \"$2\"}; sleep 0.1; done; }\n";
        driver += body;
        work.write("driver.sh", driver);
        test_support::ProcessOptions options;
        options.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root"};
        options.timeout = timeout;
        return test_support::run_process(
            {*common::env_paths::which("unshare"), "--mount", "--propagation", "private",
             *common::env_paths::which("dash"), work.file("driver.sh")},
            options);
    }
    std::string out(const std::string& name) const { return files::read_bytes(work.file(name)); }

    // Driver lines that put a gate in the place of the program `program`:
    // the first run of it that starts while `condition` holds (a shell test,
    // run as root where the program's arguments are "$@" and its standard
    // input is its own) writes "$W/gate/entered" and waits until the test
    // writes "$W/gate/open". The guard reads the home copy as the container
    // user through setpriv and digests each copy it reads with md5sum, so a
    // gate on either holds the guard at a chosen point of its work.
    std::string gate(const std::string& program, const std::string& condition) {
        const std::string gate = work.file("gate");
        const auto limit = test_support::time_limit(std::chrono::seconds(30));
        work.write(program + "-gate",
                   "#!/bin/sh\n"
                   "if " + condition + " && mkdir " + shell_quote(gate) + " 2>/dev/null; then\n"
                   "    : >" + shell_quote(gate + "/entered") + "\n"
                   "    i=0\n"
                   "    while [ ! -e " + shell_quote(gate + "/open") + " ] && [ $i -lt " +
                       std::to_string(limit.count() / 50) + " ]; do i=$((i + 1)); sleep 0.05; done\n"
                   "fi\n"
                   "exec " + shell_quote(work.file(program + ".real")) + " \"$@\"\n");
        ::chmod(work.file(program + "-gate").c_str(), 0755);
        return "cp \"$(command -v " + program + ")\" \"$W/" + program + ".real\"\n"
               "mount --bind \"$W/" + program + "-gate\" \"$(command -v " + program + ")\"\n";
    }
};

}  // namespace

TEST(ContainerScriptText, IsFixedPosixShellThatShellcheckAccepts) {
    const std::string text = script_text();
    EXPECT_TRUE(text.starts_with("#!/bin/sh\n# setup-container.sh \u2014 generated by `kro auth setup`\n"));
    EXPECT_NE(text.find("\n# Usage: setup-container.sh <mount_point> <container_home> <username>\n"),
              std::string::npos);
    EXPECT_TRUE(text.ends_with("\n"));
    manifest::Manifest other = manifest::Manifest::create("/elsewhere");
    other.set_agent("codex", {});
    EXPECT_EQ(collector::detail::_generate_setup_container_sh(other), text);

    const auto shellcheck = common::env_paths::which("shellcheck");
    if (!shellcheck) GTEST_SKIP() << "shellcheck is not installed";
    FixtureHome dir;
    dir.write("setup-container.sh", text);
    const auto r = test_support::run_process({*shellcheck, "-s", "sh", dir.file("setup-container.sh")});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST_F(Container, CopiesEveryFileIntoTheHomeWithModesAndOwner) {
    stage();
    const auto r = run(
        "set +e; dash \"$SCRIPT\" '' \"$CHOME\" daemon >\"$W/out\" 2>&1; echo $? >\"$W/rc\"; set -e\n"
        "kill \"$(cat /tmp/kro_credential_guard.pid)\"\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(out("rc"), "0\n") << out("out");
    auto lines = lines_with(out("out"), "[setup-container]");
    ASSERT_EQ(lines.size(), 9u) << out("out");
    EXPECT_TRUE(lines[7].starts_with("[setup-container] Credential guard started (PID ")) << lines[7];
    lines.erase(lines.begin() + 7);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[setup-container] Setting up auth files from /tmp/kro_auth...",
                         "[setup-container]   copy (credential): .claude/.credentials.json (mode 0600)",
                         "[setup-container]   copy (config): .claude.json (mode 0644)",
                         "[setup-container]   copy (credential): .codex/auth.json (mode 0600)",
                         "[setup-container]   copy (config): .codex/config.toml (mode 0644)",
                         "[setup-container]   copy (credential): .local/share/opencode/auth.json (mode 0600)",
                         "[setup-container]   copy (config): .config/opencode/opencode.jsonc (mode 0644)",
                         "[setup-container] Auth setup complete.",
                     }));
    const std::pair<std::string, std::string> copies[] = {
        {".claude/.credentials.json", "claude/credentials.json"}, {".claude.json", "claude/config.json"},
        {".codex/auth.json", "codex/auth.json"}, {".codex/config.toml", "codex/config.toml"},
        {".local/share/opencode/auth.json", "opencode/auth.json"},
        {".config/opencode/opencode.jsonc", "opencode/opencode.jsonc"},
    };
    for (const auto& [home_rel, staged] : copies) {
        const std::string path = join(chome, home_rel);
        // Credentials come from the mounted host files, settings from the
        // staged copies.
        const bool credential = mode_of(join(auth, staged)) == 0600;
        EXPECT_EQ(files::read_bytes(path), files::read_bytes(credential ? host.file(home_rel) : join(auth, staged)))
            << home_rel;
        EXPECT_EQ(mode_of(path), mode_of(join(auth, staged))) << home_rel;
        EXPECT_EQ(uid_of(path), daemon_uid) << home_rel;
    }
    // Folders the script made belong to the container user; those above the
    // home stay as they were.
    for (const char* dir : {".claude", ".codex", ".local", ".local/share", ".local/share/opencode", ".config",
                            ".config/opencode"})
        EXPECT_EQ(uid_of(join(chome, dir)), daemon_uid) << dir;
    EXPECT_EQ(uid_of(work.path()), 0u);
}

TEST_F(Container, GuardSyncsBothWaysAndARerunReplacesIt) {
    if (!common::env_paths::which("inotifywait")) GTEST_SKIP() << "inotifywait (inotify-tools) is not installed";
    stage(std::vector<std::string>{"codex"});
    const std::string body =
        guard_started("out1", "pid1") + "HOST_FILE=" + shell_quote(host.file(".codex/auth.json")) + "\n" +
        "HOME_FILE=\"$CHOME/.codex/auth.json\"\n"
        // Rewritten unchanged: nothing to copy. Then changed in the
        // container: reaches the host file through the mount.
        "cp \"$HOME_FILE\" \"$W/same\"; cat \"$W/same\" >\"$HOME_FILE\"\n"
        "settle\n"
        "grep -c synced \"$W/out1\" >\"$W/synced-none\" || true\n"
        "echo home-change >\"$HOME_FILE\"\n"
        "wait_for 'grep -qx home-change \"$HOST_FILE\"'\n"
        "settle\n"
        // Refreshed on the host: reaches the container's copy.
        "echo host-change >\"$HOST_FILE\"\n"
        "wait_for 'grep -qx host-change \"$HOME_FILE\"'\n"
        "settle\n"
        "echo last-change >\"$HOME_FILE\"\n"
        "wait_for 'grep -qx last-change \"$HOST_FILE\"'\n"
        "settle\n"
        "stat -c '%a %U %F' \"$HOME_FILE\" >\"$W/home-stat\"\n"
        "dash \"$SCRIPT\" '' \"$CHOME\" daemon >\"$W/out2\" 2>&1\n"
        "echo \"$pid1\" >\"$W/pid1\"\n"
        "wait_for '! kill -0 \"$pid1\" 2>/dev/null'\n"
        "kill \"$(cat /tmp/kro_credential_guard.pid)\"\n";
    const auto r = run(body);
    ASSERT_EQ(r.exit_code, 0) << r.err << out("out1");
    const std::string host_file = host.file(".codex/auth.json");
    const std::string home_file = join(chome, ".codex/auth.json");
    EXPECT_EQ(files::read_bytes(host_file), "last-change\n");
    EXPECT_EQ(out("home-stat"), "600 daemon regular file\n");
    EXPECT_EQ(out("synced-none"), "0\n");
    EXPECT_EQ(guard_actions(out("out1")),
              (std::vector<std::string>{
                  "[credential-guard] synced " + home_file + " -> /tmp/kro_auth/codex/auth.json",
                  "[credential-guard] synced /tmp/kro_auth/codex/auth.json -> " + home_file,
                  "[credential-guard] synced " + home_file + " -> /tmp/kro_auth/codex/auth.json",
              }));
    EXPECT_EQ(lines_with(out("out1"), "[credential-guard] Watching"),
              (std::vector<std::string>{"[credential-guard] Watching directories: /tmp/kro_auth/codex " +
                                        join(chome, ".codex")}));
    const std::string pid1 = common::strip(out("pid1"));
    EXPECT_EQ(lines_with(out("out2"), "[setup-container] Stopped"),
              (std::vector<std::string>{"[setup-container] Stopped previous credential guard (PID " + pid1 + ")."}));
}

// Two writes close together, the second made while the guard is still
// handling the first: a gate holds the guard at a chosen point of its work
// (its read of the home copy, or its digest of a copy it read) while the
// second write lands. Checks what both sides hold at the end and what the
// guard said, <home> standing for the home file and $HOME_FILE, $HOST_FILE
// naming the two sides in the shell lines.
namespace {

struct GuardRace {
    std::string gated;         // the program held: "setpriv" or "md5sum"
    std::string gate_when;     // the shell test that holds the first run meeting it
    std::string first_write;   // raises the event the guard is handling
    std::string second_write;  // made while the guard is held
    std::string winner;
    std::vector<std::string> actions;
};

// `before` holds driver lines run before the gate and the set-up.
void expect_race(Container& t, const GuardRace& race, const std::string& before = "") {
    if (!common::env_paths::which("inotifywait")) GTEST_SKIP() << "inotifywait (inotify-tools) is not installed";
    if (!common::env_paths::which("setpriv")) GTEST_SKIP() << "setpriv is not installed";
    t.stage(std::vector<std::string>{"codex"});
    const std::string home_file = join(t.chome, ".codex/auth.json");
    const std::string body = before + t.gate(race.gated, race.gate_when) + guard_started("out", "pid") +
                             "HOST_FILE=" + shell_quote(t.host.file(".codex/auth.json")) +
                             "\nHOME_FILE=" + shell_quote(home_file) + "\n" + race.first_write +
                             "\nwait_for '[ -e \"$W/gate/entered\" ]'\n" + race.second_write +
                             "\n: >\"$W/gate/open\"\nsettle\n"
                             "cat \"$HOME_FILE\" >\"$W/home-final\"\n"
                             "kill \"$pid\"\n";
    const auto r = t.run(body);
    ASSERT_EQ(r.exit_code, 0) << r.err << t.out("out");
    EXPECT_EQ(files::read_bytes(t.host.file(".codex/auth.json")), race.winner) << t.out("out");
    EXPECT_EQ(t.out("home-final"), race.winner) << t.out("out");
    std::vector<std::string> actions;
    for (const auto& line : race.actions) actions.push_back(common::replace_all(line, "<home>", home_file));
    EXPECT_EQ(guard_actions(t.out("out")), actions);
}

const std::string MOUNT_FILE = "/tmp/kro_auth/codex/auth.json";
const std::string WRITE_HOME_1 = "printf 'home-1\\n' >\"$HOME_FILE\"";
const std::string BOTH_CHANGED =
    "[credential-guard] " + MOUNT_FILE + " and <home> both changed since the last sync; keeping the host copy.";

// A shell test that holds when md5sum is digesting the guard's copy of the
// side `side` ("home" or "host") and `also` holds.
std::string digesting(const std::string& side, const std::string& also) {
    return "{ case \"$(readlink /proc/self/fd/0)\" in */" + side + ") " + also + " ;; *) false ;; esac; }";
}

}  // namespace

// The host refreshes its file while the guard handles a change made in the
// container: the refresh is the newer, and it wins on both sides.
TEST_F(Container, AHostRefreshDuringAHomeEventWins) {
    expect_race(*this, {"setpriv", "grep -qx home-1 " + shell_quote(join(chome, ".codex/auth.json")), WRITE_HOME_1,
                        "printf 'host-refresh\\n' >\"$HOST_FILE\"",
                        "host-refresh\n",
                        {BOTH_CHANGED, "[credential-guard] synced " + MOUNT_FILE + " -> <home>"}});
}

// The container writes again after the guard copied its first write to the
// host and before the guard handled that copy's echo: the second write
// reaches the host instead of being undone on both sides.
TEST_F(Container, ASecondHomeWriteBeforeTheEchoIsKept) {
    expect_race(*this, {"setpriv", "grep -qx home-1 " + shell_quote(host.file(".codex/auth.json")), WRITE_HOME_1,
                        "printf 'home-2\\n' >\"$HOME_FILE\"",
                        "home-2\n",
                        {"[credential-guard] synced <home> -> " + MOUNT_FILE,
                         "[credential-guard] synced <home> -> " + MOUNT_FILE}});
}

// A write that lands on a side after the guard read that side and before
// it writes there: the guard finds the side changed just before it writes,
// so nothing is overwritten unseen; both sides changed, the host copy wins
// and the guard says so. In both orders of the two writes.
TEST_F(Container, AWriteLandingBetweenTheGuardsReadAndItsInstallIsSeen) {
    const struct {
        const char* name;
        GuardRace race;
    } cases[] = {
        {"a home write, then a host refresh after the guard read the host file",
         {"md5sum", digesting("host", "grep -qx home-1 " + shell_quote(join(chome, ".codex/auth.json"))),
          WRITE_HOME_1, "printf 'host-refresh\\n' >\"$HOST_FILE\"", "host-refresh\n",
          {BOTH_CHANGED, "[credential-guard] synced " + MOUNT_FILE + " -> <home>"}}},
        {"a host refresh, then a home write after the guard read the home copy",
         {"md5sum", digesting("home", "grep -qx host-refresh " + shell_quote(host.file(".codex/auth.json"))),
          "printf 'host-refresh\\n' >\"$HOST_FILE\"", "printf 'home-2\\n' >\"$HOME_FILE\"", "host-refresh\n",
          {BOTH_CHANGED, "[credential-guard] synced " + MOUNT_FILE + " -> <home>"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        files::remove_tree(work.file("gate"));
        expect_race(*this, c.race);
    }
}

TEST_F(Container, FailsLoudlyWithoutItsInputs) {
    stage(std::vector<std::string>{"codex"});
    // No manifest at the default mount point.
    auto r = run("set +e; dash " + shell_quote(join(auth, "setup-container.sh")) + " >\"$W/out\" 2>&1; echo $? >\"$W/rc\"\n",
            false);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(out("rc"), "1\n");
    EXPECT_EQ(out("out"), "[setup-container] ERROR: manifest.json not found at /tmp/kro_auth/manifest.json\n");

    // The directory is mounted but the credential file's own mount is
    // missing and its snapshot empty.
    files::write_atomic(join(auth, "codex/auth.json"), "");
    r = run("mkdir -p /tmp/kro_auth; mount --bind " + shell_quote(auth) +
                " /tmp/kro_auth\nset +e; dash \"$SCRIPT\" '' \"$CHOME\" daemon >\"$W/out\" 2>&1; echo $? >\"$W/rc\"\n"
                "[ ! -e /tmp/kro_credential_guard.pid ] || echo guard >>\"$W/out\"\n",
            false);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(out("rc"), "1\n");
    EXPECT_EQ(out("out"),
              "[setup-container] Setting up auth files from /tmp/kro_auth...\n"
              "[setup-container] ERROR: /tmp/kro_auth/codex/auth.json is empty or missing.\n"
              "[setup-container] Did you forget the credential file mount for codex/auth.json?\n"
              "[setup-container] Use `kro auth docker-flags` to get the full flag list.\n");

    // A manifest jq cannot read fails the script instead of reporting success.
    files::write_atomic(join(auth, "manifest.json"), "{\"agents\": ");
    r = run("mkdir -p /tmp/kro_auth; mount --bind " + shell_quote(auth) +
                " /tmp/kro_auth\nset +e; dash \"$SCRIPT\" '' \"$CHOME\" daemon >\"$W/out\" 2>&1; echo $? >\"$W/rc\"\n",
            false);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(out("rc"), "0\n");
    EXPECT_EQ(out("out").find("Auth setup complete"), std::string::npos) << out("out");
}

TEST_F(Container, GuardChoicesAndPidFiles) {
    if (!common::env_paths::which("inotifywait")) GTEST_SKIP() << "inotifywait (inotify-tools) is not installed";
    stage(std::vector<std::string>{"codex"});
    const std::string run_script = "dash \"$SCRIPT\" '' \"$CHOME\" daemon";
    const std::string body =
        // Bedrock mode: no guard, even with credential rows; "true" does not count.
        "CLAUDE_CODE_USE_BEDROCK=1 " + run_script + " >\"$W/bedrock\" 2>&1\n"
        "[ ! -e /tmp/kro_credential_guard.pid ] || echo guard >>\"$W/bedrock\"\n"
        "CLAUDE_CODE_USE_BEDROCK=true " + run_script + " >\"$W/true\" 2>&1\n"
        "kill \"$(cat /tmp/kro_credential_guard.pid)\"\n"
        // A PID file naming a process that is gone: removed without a word.
        "sh -c 'exit 0' & gone=$!; wait $gone || true\n"
        "echo \"$gone\" >/tmp/kro_credential_guard.pid\n" +
        run_script + " >\"$W/stale\" 2>&1\n"
        "kill \"$(cat /tmp/kro_credential_guard.pid)\"\n"
        // PID files the script did not make name no one: neither a file of
        // another user nor a link is trusted, and 0 never is.
        "sleep 60 & victim=$!\n"
        "echo \"$victim\" >/tmp/kro_credential_guard.pid; chown daemon /tmp/kro_credential_guard.pid\n" +
        run_script + " >\"$W/foreign\" 2>&1\n"
        "kill \"$(cat /tmp/kro_credential_guard.pid)\"\n"
        "echo \"$victim\" >/tmp/victim; ln -sf /tmp/victim /tmp/kro_credential_guard.pid\n" +
        run_script + " >\"$W/link\" 2>&1\n"
        "kill \"$(cat /tmp/kro_credential_guard.pid)\"\n"
        "echo 0 >/tmp/kro_credential_guard.pid\n" +
        run_script + " >\"$W/zero\" 2>&1\n"
        "kill \"$(cat /tmp/kro_credential_guard.pid)\"\n"
        "kill -0 \"$victim\" && echo alive >\"$W/victim\"; kill \"$victim\"\n"
        // Each guard was stopped right after it started: none leaves a
        // watcher behind.
        + LEFT_RUNNING + "wait_for '! left_running'\n";
    const auto r = run(body);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(lines_with(out("bedrock"), "[setup-container]").back(), "[setup-container] Auth setup complete.");
    EXPECT_NE(out("bedrock").find("[setup-container] Bedrock mode \u2014 skipping credential guard.\n"),
              std::string::npos);
    EXPECT_EQ(out("bedrock").find("guard started"), std::string::npos);
    EXPECT_EQ(out("bedrock").find("\nguard\n"), std::string::npos);
    EXPECT_NE(out("true").find("Credential guard started"), std::string::npos);
    for (const char* name : {"stale", "foreign", "link", "zero"}) {
        EXPECT_EQ(out(name).find("Stopped previous"), std::string::npos) << name << out(name);
        EXPECT_NE(out(name).find("Credential guard started"), std::string::npos) << name << out(name);
    }
    EXPECT_EQ(out("victim"), "alive\n");
}

TEST_F(Container, CopyRowsAloneStartNoGuardAndDefaultsApply) {
    stage(std::vector<std::string>{"codex"});
    auto m = manifest::Manifest::load(join(auth, "manifest.json"));
    m.agents[0].second.files.erase(m.agents[0].second.files.begin());
    m.save(join(auth, "manifest.json"));
    // Without arguments: /tmp/kro_auth, /home/playground, playground.
    const auto r = run(
        "mount -t tmpfs tmpfs /home\n"
        "dash \"$SCRIPT\" >\"$W/out\" 2>&1\n"
        "cat /home/playground/.codex/config.toml >\"$W/copied\"\n"
        "[ ! -e /tmp/kro_credential_guard.pid ] || echo guard >>\"$W/out\"\n");
    ASSERT_EQ(r.exit_code, 0) << r.err << out("out");
    EXPECT_EQ(out("out"),
              "[setup-container] Setting up auth files from /tmp/kro_auth...\n"
              "[setup-container]   copy (config): .codex/config.toml (mode 0644)\n"
              "[setup-container] Auth setup complete.\n");
    EXPECT_EQ(out("copied"), files::read_bytes(join(auth, "codex/config.toml")));
}

TEST_F(Container, LinksPlantedInTheHomeAreReplacedNotWrittenThrough) {
    stage(std::vector<std::string>{"codex"});
    work.write("victim-config", "original config");
    work.write("victim-auth", "original auth");
    work.link("home/.codex/config.toml", work.file("victim-config"));
    work.link("home/.codex/auth.json", work.file("victim-auth"));
    const auto r = run(
        "CLAUDE_CODE_USE_BEDROCK=1 dash \"$SCRIPT\" '' \"$CHOME\" daemon >\"$W/out\" 2>&1\n");
    ASSERT_EQ(r.exit_code, 0) << r.err << out("out");
    EXPECT_EQ(files::read_bytes(work.file("victim-config")), "original config");
    EXPECT_EQ(files::read_bytes(work.file("victim-auth")), "original auth");
    for (const char* rel : {".codex/config.toml", ".codex/auth.json"}) {
        EXPECT_FALSE(files::is_symlink(join(chome, rel))) << rel;
        EXPECT_EQ(uid_of(join(chome, rel)), daemon_uid) << rel;
    }
    EXPECT_EQ(files::read_bytes(join(chome, ".codex/auth.json")), kro_auth_test::CODEX_AUTH);
}

TEST_F(Container, WithoutInotifyAndAFailingAptGetTheCopiesStandWithoutAGuard) {
    stage(std::vector<std::string>{"codex"});
    work.write("not-a-program", "");
    work.write("apt-get", "#!/bin/sh\necho \"$*\" >>" + shell_quote(work.file("apt-calls")) + "\nexit 100\n");
    ::chmod(work.file("apt-get").c_str(), 0755);
    // Hides inotifywait (a file that cannot run stands in its place) and
    // puts a failing apt-get in the place of the real one.
    const auto r = run(
        "for tool in inotifywait apt-get; do p=$(command -v \"$tool\" || true); [ -n \"$p\" ] || { echo \"no $tool\" >&2; exit 3; }; done\n"
        "mount --bind \"$W/not-a-program\" \"$(command -v inotifywait)\"\n"
        "mount --bind \"$W/apt-get\" \"$(command -v apt-get)\"\n"
        "set +e; dash \"$SCRIPT\" '' \"$CHOME\" daemon >\"$W/out\" 2>&1; echo $? >\"$W/rc\"; set -e\n"
        "[ ! -e /tmp/kro_credential_guard.pid ] || echo guard >>\"$W/out\"\n");
    if (r.exit_code == 3) GTEST_SKIP() << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err << out("out");
    EXPECT_EQ(out("rc"), "0\n");
    const auto lines = common::splitlines(out("out"));
    ASSERT_GE(lines.size(), 4u) << out("out");
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{
                  "[setup-container] Installing inotify-tools...",
                  "[setup-container] WARNING: Failed to install inotify-tools. Credential guard will not run.",
                  "[setup-container] Auth setup complete (without credential guard)."}));
    EXPECT_EQ(out("apt-calls"), "update -qq\n");  // install is not tried after a failed update
    EXPECT_EQ(files::read_bytes(join(chome, ".codex/auth.json")), kro_auth_test::CODEX_AUTH);
}

TEST_F(Container, ARowOfAnUnknownStrategyOnlyMakesItsFolder) {
    stage(std::vector<std::string>{"codex"});
    auto m = manifest::Manifest::load(join(auth, "manifest.json"));
    auto odd = m.agents[0].second.files.back();
    odd.strategy = "mirror";
    odd.container_target = ".codex/odd/config.toml";
    m.agents[0].second.files.push_back(odd);
    m.save(join(auth, "manifest.json"));
    // `docker-flags` refuses such a manifest, so the folder is mounted by hand.
    const auto r = run("mkdir -p /tmp/kro_auth; mount --bind " + shell_quote(auth) +
                           " /tmp/kro_auth\nCLAUDE_CODE_USE_BEDROCK=1 dash \"$SCRIPT\" '' \"$CHOME\" daemon >\"$W/out\" 2>&1\n",
                       false);
    ASSERT_EQ(r.exit_code, 0) << r.err << out("out");
    EXPECT_TRUE(files::is_dir(join(chome, ".codex/odd")));
    EXPECT_FALSE(files::exists(join(chome, ".codex/odd/config.toml")));
    EXPECT_EQ(out("out").find("odd"), std::string::npos) << out("out");
    EXPECT_EQ(files::read_bytes(join(chome, ".codex/config.toml")), files::read_bytes(join(auth, "codex/config.toml")));
    EXPECT_EQ(lines_with(out("out"), "[setup-container]").back(), "[setup-container] Auth setup complete.");
}

// A folder of the home swapped for a link to a root folder: the script
// stops there, writes nothing through it and hands nothing behind it to
// the container user.
TEST_F(Container, FolderLinksInTheHomeAreRefusedAtSetUp) {
    stage(std::vector<std::string>{"codex", "opencode"});
    struct Case {
        std::string name, link;
    };
    const Case cases[] = {
        {"the credential's folder", "home/.codex"},
        {"a folder two levels up", "home/.local"},
    };
    for (const auto& c : cases) {
        files::remove_tree(chome);
        files::remove_tree(work.file("victim"));
        files::make_dirs(work.file("victim"));
        work.link(c.link, work.file("victim"));
        const auto r = run(
            "set +e; CLAUDE_CODE_USE_BEDROCK=1 dash \"$SCRIPT\" '' \"$CHOME\" daemon >\"$W/out\" 2>&1; "
            "echo $? >\"$W/rc\"\n");
        ASSERT_EQ(r.exit_code, 0) << c.name << r.err << out("out");
        EXPECT_EQ(out("rc"), "1\n") << c.name << out("out");
        EXPECT_NE(out("out").find("[setup-container] ERROR: " + work.file(c.link) +
                                  " is a link; refusing to write through it.\n"),
                  std::string::npos)
            << c.name << out("out");
        EXPECT_EQ(out("out").find("Auth setup complete"), std::string::npos) << c.name;
        EXPECT_TRUE(files::list_dir(work.file("victim")).empty()) << c.name;
        EXPECT_EQ(uid_of(work.file("victim")), 0u) << c.name;
    }
}

// The guard meets a folder swapped for a link after set-up: it warns and
// writes nothing through it, and keeps serving.
TEST_F(Container, TheGuardNeverWritesThroughAFolderSwappedForALink) {
    if (!common::env_paths::which("inotifywait")) GTEST_SKIP() << "inotifywait (inotify-tools) is not installed";
    stage(std::vector<std::string>{"codex"});
    files::make_dirs(work.file("victim"));
    const std::string body =
        guard_started("out", "pid") + "HOST_FILE=" + shell_quote(host.file(".codex/auth.json")) + "\n" +
        "mv \"$CHOME/.codex\" \"$CHOME/.codex-old\"; ln -s \"$W/victim\" \"$CHOME/.codex\"\n"
        "echo host-change >\"$HOST_FILE\"\n"
        "wait_for 'grep -q \"could not sync\" \"$W/out\"'\n"
        "kill \"$pid\"\n";
    const auto r = run(body);
    ASSERT_EQ(r.exit_code, 0) << r.err << out("out");
    EXPECT_TRUE(files::list_dir(work.file("victim")).empty()) << out("out");
    EXPECT_EQ(uid_of(work.file("victim")), 0u);
    EXPECT_EQ(lines_with(out("out"), "[credential-guard] WARNING"),
              (std::vector<std::string>{"[credential-guard] WARNING: could not sync /tmp/kro_auth/codex/auth.json -> " +
                                        join(chome, ".codex/auth.json")}));
}

// The container user swaps the home copy for a link to a file of root's
// and back, as fast as it can, for a minute: the guard copies only what the
// user's own regular file held, so no byte of root's files ever reaches the
// host file, while the user's own changes still do.
TEST_F(Container, TheGuardCopiesNothingButTheUsersOwnFileWhileItIsSwapped) {
    if (!common::env_paths::which("inotifywait")) GTEST_SKIP() << "inotifywait (inotify-tools) is not installed";
    if (!common::env_paths::which("setpriv")) GTEST_SKIP() << "setpriv is not installed";
    stage(std::vector<std::string>{"codex"});
    const std::string body =
        guard_started("out", "pid") + "HOST_FILE=" + shell_quote(host.file(".codex/auth.json")) + "\n" +
        // One file only root may read, one anyone may read but root owns.
        "printf 'root secret\\n' >/tmp/secret; chmod 600 /tmp/secret\n"
        "printf 'root public\\n' >/tmp/public; chmod 644 /tmp/public\n"
        "cd \"$CHOME/.codex\"\n"
        "setpriv --reuid=daemon --regid=daemon --clear-groups sh -c '\n"
        "  end=$(($(date +%s) + 60)); i=0\n"
        "  while [ \"$(date +%s)\" -lt \"$end\" ]; do\n"
        "    i=$((i + 1))\n"
        "    for target in /tmp/secret /tmp/public; do\n"
        "      rm -f auth.json; printf \"round %s\\n\" \"$i\" >auth.json\n"
        "      ln -sf \"$target\" auth.link; mv -f auth.link auth.json\n"
        "    done\n"
        "  done' &\n"
        "attacker=$!\n"
        "while kill -0 \"$attacker\" 2>/dev/null; do\n"
        "  grep -q '^root' \"$HOST_FILE\" && cp \"$HOST_FILE\" \"$W/leaked\"\n"
        "  sleep 0.01\n"
        "done\n"
        "kill \"$pid\"\n"
        "grep -q '^root' \"$HOST_FILE\" && cp \"$HOST_FILE\" \"$W/leaked\"\n"
        "true\n";
    const auto r = run(body, true, std::chrono::seconds(120));
    ASSERT_EQ(r.exit_code, 0) << r.err << out("out");
    EXPECT_FALSE(files::exists(work.file("leaked"))) << out("leaked");
    EXPECT_TRUE(files::read_bytes(host.file(".codex/auth.json")).starts_with("round ")) << out("out");
    EXPECT_FALSE(lines_with(out("out"), "[credential-guard] synced " + join(chome, ".codex/auth.json")).empty())
        << out("out");
}

// A staged file that is a FIFO or a link to a device is refused before it
// is opened: the script neither hangs nor copies without end.
TEST_F(Container, FifosAndDevicesAreRefusedAtSetUp) {
    stage(std::vector<std::string>{"codex"});
    const std::string staged = join(auth, "codex/config.toml");
    for (const std::string kind : {"fifo", "device"}) {
        files::remove_file(staged);
        if (kind == "fifo")
            ASSERT_EQ(::mkfifo(staged.c_str(), 0644), 0);
        else
            ASSERT_EQ(::symlink("/dev/zero", staged.c_str()), 0);
        const auto r = run(
            "set +e; CLAUDE_CODE_USE_BEDROCK=1 timeout 20 dash \"$SCRIPT\" '' \"$CHOME\" daemon >\"$W/out\" 2>&1; "
            "echo $? >\"$W/rc\"\n");
        ASSERT_EQ(r.exit_code, 0) << kind << r.err;
        EXPECT_EQ(out("rc"), "1\n") << kind << out("out");
        EXPECT_NE(out("out").find("[setup-container] ERROR: /tmp/kro_auth/codex/config.toml is not a regular file.\n"),
                  std::string::npos)
            << kind << out("out");
        EXPECT_FALSE(files::exists(join(chome, ".codex/config.toml"))) << kind;
    }
}

// A host credential larger than the guard's cap is refused at set-up with a
// line, before a byte of it reaches the home; one at the cap is copied.
TEST_F(Container, AHostCredentialOverTheCapIsRefusedAtSetUp) {
    stage(std::vector<std::string>{"codex"});
    const std::string host_file = host.file(".codex/auth.json");
    const std::string home_file = join(chome, ".codex/auth.json");
    for (const off_t size : {off_t{1} << 20, (off_t{1} << 20) + 1}) {
        const bool over = size > (off_t{1} << 20);
        SCOPED_TRACE(size);
        files::remove_tree(join(chome, ".codex"));
        ASSERT_EQ(::truncate(host_file.c_str(), size), 0);  // sparse beyond its first bytes
        const auto r = run(
            "set +e; CLAUDE_CODE_USE_BEDROCK=1 dash \"$SCRIPT\" '' \"$CHOME\" daemon >\"$W/out\" 2>&1; "
            "echo $? >\"$W/rc\"\n");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(out("rc"), over ? "1\n" : "0\n") << out("out");
        const bool refused =
            out("out").find("[setup-container] ERROR: /tmp/kro_auth/codex/auth.json is larger than 1048576 bytes, "
                            "too large for a credential file.\n") != std::string::npos;
        EXPECT_EQ(refused, over) << out("out");
        if (over)
            EXPECT_FALSE(files::exists(home_file));
        else
            EXPECT_EQ(files::read_bytes(home_file), files::read_bytes(host_file));
    }
}

// A set-up killed outright (its whole process group) in the middle of
// copying a credential: the next set-up leaves no copy of it behind, in
// /tmp or in the home.
TEST_F(Container, ASetUpKilledMidCopyLeavesNothingTheNextOneKeeps) {
    if (!common::env_paths::which("setsid")) GTEST_SKIP() << "setsid is not installed";
    stage(std::vector<std::string>{"codex"});
    // Held where the credential's copy is handed to the container user.
    const std::string body = gate("chown", "{ case \"$*\" in *.kro-sync.*) true ;; *) false ;; esac; }") +
                             "setsid dash \"$SCRIPT\" '' \"$CHOME\" daemon >\"$W/killed\" 2>&1 &\n"
                             "setup=$!\n"
                             "wait_for '[ -e \"$W/gate/entered\" ]'\n"
                             "kill -KILL \"-$setup\"\n"
                             "wait \"$setup\" || true\n"
                             "CLAUDE_CODE_USE_BEDROCK=1 dash \"$SCRIPT\" '' \"$CHOME\" daemon >\"$W/out\" 2>&1\n"
                             "find /tmp -xdev -type f >\"$W/tmp-files\"\n"
                             "ls -A \"$CHOME/.codex\" >\"$W/home-files\"\n";
    const auto r = run(body);
    ASSERT_EQ(r.exit_code, 0) << r.err << out("killed") << out("out");
    EXPECT_EQ(out("tmp-files"), "/tmp/_kro_guard_pairs\n");
    EXPECT_EQ(out("home-files"), "auth.json\nconfig.toml\n");
    EXPECT_EQ(files::read_bytes(join(chome, ".codex/auth.json")), kro_auth_test::CODEX_AUTH);
}

// A guard killed outright takes its watcher with it: nothing is left
// watching the home, also when the guard was killed before its watcher
// asked the kernel to follow it (the watcher then finds itself another
// parent's child and does not start).
TEST_F(Container, AKilledGuardLeavesNoWatcher) {
    if (!common::env_paths::which("inotifywait")) GTEST_SKIP() << "inotifywait (inotify-tools) is not installed";
    if (!common::env_paths::which("setpriv")) GTEST_SKIP() << "setpriv is not installed";
    stage(std::vector<std::string>{"codex"});
    const std::string kill_guard = "kill -KILL \"$pid\"\n";
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"watching", guard_started("out", "pid") + LEFT_RUNNING + "left_running\n" + kill_guard},
        {"starting its watcher",
         // The set-up waits for the watcher, so it runs beside the test.
         gate("setpriv", "[ \"$1\" = --pdeathsig ]") +
             "dash \"$SCRIPT\" '' \"$CHOME\" daemon >\"$W/out\" 2>&1 &\n"
             "setup=$!\n"
             "wait_for '[ -e \"$W/gate/entered\" ]'\n"
             "pid=$(cat /tmp/kro_credential_guard.pid)\n" +
             kill_guard + "wait_for '! grep -qs \"^State:[[:space:]]*[^Z]\" /proc/'\"$pid\"'/status'\n"
             ": >\"$W/gate/open\"\n"
             "wait \"$setup\"\n" + LEFT_RUNNING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        files::remove_tree(work.file("gate"));
        const auto r = run(c.body + "wait_for '! left_running'\n");
        EXPECT_EQ(r.exit_code, 0) << r.err << out("out");
    }
}

// A guard killed outright while it holds a copy of a credential leaves its
// folder; the next set-up removes it once nothing of the guard holds the
// folder's lock, and never a folder whose lock is held.
TEST_F(Container, AKilledGuardsFolderGoesWithTheNextSetUp) {
    if (!common::env_paths::which("inotifywait")) GTEST_SKIP() << "inotifywait (inotify-tools) is not installed";
    if (!common::env_paths::which("flock")) GTEST_SKIP() << "flock is not installed";
    stage(std::vector<std::string>{"codex"});
    const std::string held = "/tmp/kro-guard-1.AbCdEfGh";
    const std::string body = gate("md5sum", digesting("home", "true")) + guard_started("out", "pid") +
                             "printf 'home-1\\n' >" + shell_quote(join(chome, ".codex/auth.json")) + "\n"
                             "wait_for '[ -e \"$W/gate/entered\" ]'\n"
                             "kill -KILL \"$pid\"\n"
                             ": >\"$W/gate/open\"\n"
                             "ls /tmp/kro-guard-* >\"$W/left\"\n"
                             // The killed guard's last program, let through the gate, ends.
                             "wait_for 'flock -n /tmp/kro-guard-* true'\n"
                             // A marked folder whose lock a living process holds.
                             "mkdir -m 700 " + held + "; : >" + held + "/locked\n"
                             "(exec 5<" + held + "; flock 5; exec sleep 60) & live=$!\n"
                             "wait_for '! flock -n " + held + " true'\n"
                             "CLAUDE_CODE_USE_BEDROCK=1 dash \"$SCRIPT\" '' \"$CHOME\" daemon >\"$W/next\" 2>&1\n"
                             "ls -d /tmp/kro-guard-* >\"$W/after\"\n"
                             "kill \"$live\"\n";
    const auto r = run(body);
    ASSERT_EQ(r.exit_code, 0) << r.err << out("out") << out("next");
    EXPECT_NE(out("left").find("\nhome\n"), std::string::npos) << out("left");
    EXPECT_EQ(out("after"), held + "\n");
}

// A set-up in another pid namespace that shares /tmp, where the living
// guard's process id names no one, leaves the guard's folder: the guard
// goes on syncing.
TEST_F(Container, ALivingGuardsFolderStaysForASetUpInAnotherPidNamespace) {
    if (!common::env_paths::which("inotifywait")) GTEST_SKIP() << "inotifywait (inotify-tools) is not installed";
    if (test_support::run_process({*common::env_paths::which("unshare"), "--pid", "--fork", "--mount-proc", "true"})
            .exit_code != 0)
        GTEST_SKIP() << "unshare --pid is not permitted here";
    stage(std::vector<std::string>{"codex"});
    const std::string host_file = host.file(".codex/auth.json");
    const std::string body =
        guard_started("out", "pid") +
        "ls -d /tmp/kro-guard-* >\"$W/before\"\n"
        "CLAUDE_CODE_USE_BEDROCK=1 unshare --pid --fork --mount-proc dash \"$SCRIPT\" '' \"$CHOME\" daemon "
        ">\"$W/next\" 2>&1\n"
        "ls -d /tmp/kro-guard-* >\"$W/after\" 2>&1 || true\n"
        "echo home-change >\"$CHOME/.codex/auth.json\"\n"
        "wait_for 'grep -qx home-change " + shell_quote(host_file) + "'\n"
        "kill \"$pid\"\n";
    const auto r = run(body);
    ASSERT_EQ(r.exit_code, 0) << r.err << out("out") << out("next");
    EXPECT_EQ(out("after"), out("before"));
    EXPECT_TRUE(lines_with(out("out"), "[credential-guard] WARNING").empty()) << out("out");
}

// What a set-up killed outright leaves beside a credential's copy is a
// regular file of root's: the next set-up removes only such files, and
// leaves alone, without failing, whatever else of that name the container
// user made there.
TEST_F(Container, TheSetUpSweepsOnlyItsOwnLeftoverCopies) {
    stage(std::vector<std::string>{"codex"});
    const std::string dir = join(chome, ".codex");
    work.write("home/.codex/.kro-sync.folder/inside", "the user's");
    work.write("victim", "the user's target");
    work.link("home/.codex/.kro-sync.link", work.file("victim"));
    work.write("home/.codex/.kro-sync.users", "the user's file");
    ASSERT_EQ(::chown(join(dir, ".kro-sync.users").c_str(), daemon_uid, daemon_uid), 0);
    work.write("home/.codex/.kro-sync.AbCdEfGh", "a killed set-up's copy");
    const auto r = run(
        "set +e; CLAUDE_CODE_USE_BEDROCK=1 dash \"$SCRIPT\" '' \"$CHOME\" daemon >\"$W/out\" 2>&1; "
        "echo $? >\"$W/rc\"\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(out("rc"), "0\n") << out("out");
    EXPECT_EQ(files::read_bytes(join(dir, ".kro-sync.folder/inside")), "the user's");
    EXPECT_TRUE(files::is_symlink(join(dir, ".kro-sync.link")));
    EXPECT_EQ(files::read_bytes(work.file("victim")), "the user's target");
    EXPECT_EQ(files::read_bytes(join(dir, ".kro-sync.users")), "the user's file");
    EXPECT_FALSE(files::exists(join(dir, ".kro-sync.AbCdEfGh")));
    EXPECT_EQ(files::read_bytes(join(dir, "auth.json")), kro_auth_test::CODEX_AUTH);
}

// The set-up reports the guard started only once it watches: a change made
// in the home as soon as the set-up returns reaches the host.
TEST_F(Container, AHomeWriteRightAfterTheSetUpIsSynced) {
    if (!common::env_paths::which("inotifywait")) GTEST_SKIP() << "inotifywait (inotify-tools) is not installed";
    stage(std::vector<std::string>{"codex"});
    const std::string body = "dash \"$SCRIPT\" '' \"$CHOME\" daemon >\"$W/out\" 2>&1\n"
                             "echo home-at-once >\"$CHOME/.codex/auth.json\"\n"
                             "wait_for 'grep -qx home-at-once " + shell_quote(host.file(".codex/auth.json")) + "'\n"
                             "kill \"$(cat /tmp/kro_credential_guard.pid)\"\n";
    const auto r = run(body);
    EXPECT_EQ(r.exit_code, 0) << r.err << out("out");
}

// Another process holds the host file open, so the guard can take no lease
// to write there: it says so once, tries again after a pause without its
// own tries waking it as new events, and the home write reaches the host
// once the file is let go. The guard's tries are counted through perl.
TEST_F(Container, AHostFileHeldOpenIsWaitedForWithOneWarning) {
    if (!common::env_paths::which("inotifywait")) GTEST_SKIP() << "inotifywait (inotify-tools) is not installed";
    if (!common::env_paths::which("perl")) GTEST_SKIP() << "perl is not installed";
    stage(std::vector<std::string>{"codex"});
    work.write("perl-count", "#!/bin/sh\necho try >>" + shell_quote(work.file("tries")) + "\nexec " +
                                 shell_quote(work.file("perl.real")) + " \"$@\"\n");
    ::chmod(work.file("perl-count").c_str(), 0755);
    const std::string home_file = join(chome, ".codex/auth.json");
    const std::string body =
        "cp \"$(command -v perl)\" \"$W/perl.real\"\n"
        "mount --bind \"$W/perl-count\" \"$(command -v perl)\"\n" +
        guard_started("out", "pid") + "HOST_FILE=" + shell_quote(host.file(".codex/auth.json")) + "\n" +
        // The driver itself holds the file, on its fd 7.
        "exec 7<\"$HOST_FILE\"\n"
        "printf 'home-held\\n' >" + shell_quote(home_file) + "\n"
        "wait_for '[ \"$(cat \"$W/tries\" 2>/dev/null | wc -l)\" -ge 4 ]'\n"
        "cp \"$GUARD_LOG\" \"$W/held\"\n"
        "exec 7<&-\n"
        "wait_for 'grep -qx home-held \"$HOST_FILE\"'\n"
        "settle\n"
        "kill \"$pid\"\n";
    const auto r = run(body);
    ASSERT_EQ(r.exit_code, 0) << r.err << out("out");
    const std::string held = "[credential-guard] WARNING: " + MOUNT_FILE + " is held open by another process; syncing " +
                             home_file + " -> " + MOUNT_FILE + " once it is let go.";
    // While held: the one line, and no event from the guard's own tries.
    EXPECT_EQ(guard_actions(out("held")), (std::vector<std::string>{held})) << out("held");
    EXPECT_TRUE(lines_with(out("held"), "[credential-guard] handled " + MOUNT_FILE).empty()) << out("held");
    EXPECT_EQ(guard_actions(out("out")),
              (std::vector<std::string>{held, "[credential-guard] synced " + home_file + " -> " + MOUNT_FILE}));
    // The one write into the host file is the one event there.
    EXPECT_LE(lines_with(out("out"), "[credential-guard] handled " + MOUNT_FILE).size(), 1u) << out("out");
    EXPECT_EQ(files::read_bytes(host.file(".codex/auth.json")), "home-held\n");
}

// The host replaces its file by a rename, as many programs save theirs: the
// container keeps the file its mount was made on, so the guard says once
// that a restart is needed, and from then on copies nothing either way.
TEST_F(Container, AHostFileReplacedByARenameIsReportedOnce) {
    if (!common::env_paths::which("inotifywait")) GTEST_SKIP() << "inotifywait (inotify-tools) is not installed";
    stage(std::vector<std::string>{"codex"});
    const std::string home_file = join(chome, ".codex/auth.json");
    const std::string body =
        guard_started("out", "pid") + "HOST_FILE=" + shell_quote(host.file(".codex/auth.json")) + "\n" +
        "printf 'renamed\\n' >\"$HOST_FILE.new\"; mv \"$HOST_FILE.new\" \"$HOST_FILE\"\n"
        "wait_for 'grep -q \"host replaced\" \"$GUARD_LOG\"'\n"
        // Written on either side afterwards: neither reaches the other.
        "printf 'home-after\\n' >" + shell_quote(home_file) + "\n"
        "settle\n"
        "printf 'mount-after\\n' >" + shell_quote(MOUNT_FILE) + "\n"
        "settle\n"
        "kill \"$pid\"\n";
    const auto r = run(body);
    ASSERT_EQ(r.exit_code, 0) << r.err << out("out");
    EXPECT_EQ(guard_actions(out("out")),
              (std::vector<std::string>{"[credential-guard] WARNING: the host replaced " + MOUNT_FILE +
                                        " with a new file; the container must be restarted to see it, and " +
                                        home_file + " is not synced until then."}));
    EXPECT_EQ(files::read_bytes(host.file(".codex/auth.json")), "renamed\n");
    EXPECT_EQ(files::read_bytes(home_file), "home-after\n");
}

namespace {

// Driver lines that hide perl: a file that cannot run stands in its place.
const std::string HIDE_PERL = ": >\"$W/not-a-program\"\nmount --bind \"$W/not-a-program\" \"$(command -v perl)\"\n";

}  // namespace

// Without perl the guard has no lease to write the host file under: the
// set-up says so, and the guard still syncs.
TEST_F(Container, WithoutPerlTheSetUpSaysTheGuardRunsWithoutItsLease) {
    if (!common::env_paths::which("inotifywait")) GTEST_SKIP() << "inotifywait (inotify-tools) is not installed";
    if (!common::env_paths::which("perl")) GTEST_SKIP() << "perl is not installed";
    stage(std::vector<std::string>{"codex"});
    const std::string host_file = host.file(".codex/auth.json");
    const std::string body = HIDE_PERL + guard_started("out", "pid") +
                             "printf 'home-change\\n' >\"$CHOME/.codex/auth.json\"\n"
                             "wait_for 'grep -qx home-change " + shell_quote(host_file) + "'\n"
                             "kill \"$pid\"\n";
    const auto r = run(body);
    ASSERT_EQ(r.exit_code, 0) << r.err << out("out");
    EXPECT_EQ(lines_with(out("out"), "[setup-container] WARNING"),
              (std::vector<std::string>{"[setup-container] WARNING: perl is not installed, so the credential guard "
                                        "runs without its write lease: a host refresh that lands while the guard "
                                        "writes the host file can be lost."}));
}

// Without perl, a host refresh that lands right after the guard wrote the
// host file, before it read the file back: taken as a refresh made while
// both sides changed, so it wins and the guard says so. The gate holds the
// guard's read of the host file once that holds the guard's write; the
// container user reads the home copy with head too, so the work folder
// lets it reach the real one.
TEST_F(Container, WithoutPerlARefreshOverTheGuardsWriteIsTakenAsBothChanged) {
    if (!common::env_paths::which("perl")) GTEST_SKIP() << "perl is not installed";
    expect_race(*this,
                {"head",
                 "{ case \"$*\" in *" + MOUNT_FILE + "*) true ;; *) false ;; esac; } && grep -qx home-1 " +
                     shell_quote(host.file(".codex/auth.json")),
                 WRITE_HOME_1, "printf 'host-refresh\\n' >\"$HOST_FILE\"", "host-refresh\n",
                 {BOTH_CHANGED, "[credential-guard] synced " + MOUNT_FILE + " -> <home>"}},
                HIDE_PERL + "chmod 711 \"$W\"\n");
}
