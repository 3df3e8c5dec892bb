#pragma once
// Real runs of the container setup script: under dash as root in a private
// mount namespace (a fresh tmpfs on /tmp, the auth directory and the host
// credential files bind-mounted as `docker run` would mount them), with the
// shell lines that start its credential guard and wait on it.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/env_paths.hpp"
#include "common/text.hpp"
#include "kro/auth/collector.hpp"
#include "kro/auth/status.hpp"
#include "tests/kro/auth/auth_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/time_limit.hpp"

namespace kro_auth_test {

inline std::string shell_quote(const std::string& s) { return "'" + common::replace_all(s, "'", "'\\''") + "'"; }

// Lines of `text` that start with `prefix`.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : common::splitlines(text))
        if (line.starts_with(prefix)) out.push_back(line);
    return out;
}

// Why real runs cannot happen here, or "" when they can.
inline std::string missing_tools() {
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
inline std::string fresh_tmp(const std::vector<std::string>& keep) {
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
inline std::string guard_started(const std::string& log, const std::string& pid) {
    return "dash \"$SCRIPT\" '' \"$CHOME\" daemon >\"$W/" + log + "\" 2>&1\n" + pid +
           "=$(cat /tmp/kro_credential_guard.pid)\n"
           "GUARD_LOG=\"$W/" + log + "\"\n"
           "probes=0\n"
           "probe() { probes=$((probes + 1)); p=\"$CHOME/.codex/.probe-$probes\"\n"
           "  wait_for \"grep -qxF -- '[credential-guard] handled $p' \\\"\\$GUARD_LOG\\\"\" \": >'$p'\"; }\n"
           "settle() { probe; probe; }\n"
           // The guard writes a host file only under a lease, which it cannot
           // take while anything holds the file open, a poll reading it too:
           // a wait for a copy to reach the host watches the guard's report
           // of it instead. `to_host N`: N copies to the host reported.
           "to_host() { [ \"$(grep -c '^\\[credential-guard\\] synced .* -> /tmp/kro_auth/' \"$GUARD_LOG\")\" -ge \"$1\" ]; }\n"
           "probe\n";
}

// Lines of the guard's output `text` that report what it copied or found,
// leaving out the lines that name each event handled.
inline std::vector<std::string> guard_actions(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : lines_with(text, "[credential-guard] "))
        if (!line.starts_with("[credential-guard] handled ") && !line.starts_with("[credential-guard] Watching "))
            out.push_back(line);
    return out;
}

// A staged auth directory and a container home; each run gets a fresh /tmp
// with only these two folders, and those kept with keep(), bound back in.
// They are bound back by their real paths, so every path a test hands the
// container is a real one (no link, no "..") and exists inside it too.
struct Container : ::testing::Test {
    FixtureHome host{"kro-host-home"};
    FixtureHome work{"kro-container"};
    test_support::ScopedEnv home_env{"HOME", host.path()};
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
        kro::auth::collector::setup(agents, host.path(), auth);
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
        std::vector<std::string> keep{host.path(), work.path()};
        keep.insert(keep.end(), kept_.begin(), kept_.end());
        std::string driver = "set -e\n" + fresh_tmp(keep) +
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
    // What the run wrote into "$W/<name>", or a line saying it wrote no
    // such file: a run that failed early leaves files out, and reading one
    // must not replace the failure with an exception of its own.
    std::string out(const std::string& name) const {
        if (!files::exists(work.file(name))) return "[no file $W/" + name + "]\n";
        return files::read_bytes(work.file(name));
    }

    // Why a run failed: its exit code, its standard error and every file it
    // left in the work folder.
    std::string shown(const test_support::ProcessResult& r) const {
        std::string text = "exit code " + std::to_string(r.exit_code) + "\n--- standard error\n" + r.err;
        for (const auto& name : files::list_dir(work.path()))
            if (files::is_file(work.file(name))) text += "\n--- $W/" + name + "\n" + out(name);
        return text;
    }

    // `path` as the container sees it, bound back into its fresh /tmp when
    // it lies under the old one: its real path, which the bind keeps.
    std::string keep(const std::string& path) {
        const std::string real = std::filesystem::canonical(path).string();
        kept_.push_back(real);
        return real;
    }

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

private:
    std::vector<std::string> kept_;
};

}  // namespace kro_auth_test
