/*
 * Sets up a fake interactive `claude` for tests. The constructor links fake_claude_tui.sh into a
 * temporary bin folder and creates the run, home and work folders, while the members point PATH,
 * FAKE_DIR and HOME at that tree for the object's lifetime. Tests write step scripts into the run
 * folder with script() or write(), run the code under test, then read back what the fake recorded
 * with read() and runs(). Transcript paths follow the projects/<project>/<id>.jsonl layout under
 * the fake home. The global display is cleared on construction and reset on destruction.
 */
#pragma once
// Puts the fake interactive `claude` (fake_claude_tui.sh) first on PATH,
// gives it a home folder of its own and each test a folder of scripts and
// records.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "kro/display.hpp"
#include "tests/kro/providers/fake_agent.hpp"
#include "tests/support/scoped_env.hpp"

namespace kro_test {

class FakeClaudeTui {
public:
    FakeClaudeTui() {
        const std::string script =
            common::paths::join({LOREWICK_TESTS_DIR, "kro", "providers", "fake_claude_tui.sh"});
        common::files::make_dirs(bin());
        // Only `claude` is linked here. A failed link aborts the whole test binary rather than
        // letting a test run against a real program found later on PATH.
        if (::symlink(script.c_str(), common::paths::join(bin(), "claude").c_str()) != 0) std::abort();
        common::files::make_dirs(dir());
        common::files::make_dirs(home());
        common::files::make_dirs(work());
        kro::display::set_global_display(nullptr);
    }
    ~FakeClaudeTui() { kro::display::detail::reset_global_display(); }

    std::string bin() const { return common::paths::join(root_.path(), "bin"); }
    std::string dir() const { return common::paths::join(root_.path(), "run"); }
    std::string home() const { return common::paths::join(root_.path(), "home"); }
    std::string work() const { return common::paths::join(root_.path(), "work"); }
    std::string file(const std::string& name) const { return common::paths::join(dir(), name); }
    std::string projects() const { return common::paths::join({home(), ".claude", "projects"}); }
    // With the default project, transcript("s1") gives <home>/.claude/projects/-work/s1.jsonl.
    std::string transcript(const std::string& session_id, const std::string& project = "-work") const {
        return common::paths::join({projects(), project, session_id + ".jsonl"});
    }

    // The steps of every run (run = 0) or of the Nth run.
    void script(const std::vector<std::string>& steps, int run = 0) const {
        std::string text;
        for (const auto& s : steps) text += s + "\n";
        // run 0 writes the shared file "script"; run 3 writes "script.3". Each step becomes one
        // line.
        write(run == 0 ? "script" : "script." + std::to_string(run), text);
    }
    void write(const std::string& name, const std::string& bytes) const {
        common::files::write_atomic(file(name), bytes);
    }
    std::string read(const std::string& name) const {
        return common::files::exists(file(name)) ? common::files::read_bytes(file(name)) : "";
    }
    // The argument vectors of the runs so far, program name excluded.
    std::vector<std::vector<std::string>> runs() const {
        // The fake writes one argument per line and a "--end--" line after each run, so an
        // argument that holds a newline cannot be told apart from two arguments.
        return recorded_runs(read("argv"));
    }

private:
    // Members are built in declaration order, so root_ must stay first: path_, fake_dir_ and home_
    // call bin(), dir() and home(), which read root_.path().
    common::files::TempDir root_{"kro-fake-tui"};
    // The fake bin folder goes before the inherited PATH, so `claude` resolves to the fake. An
    // unset PATH leaves just "<bin>:".
    test_support::ScopedEnv path_{"PATH", bin() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")};
    test_support::ScopedEnv fake_dir_{"FAKE_DIR", dir()};
    // HOME points at the fake home, so anything under ~/.claude is read and written inside the
    // temporary tree.
    test_support::ScopedEnv home_{"HOME", home()};
};

}  // namespace kro_test
