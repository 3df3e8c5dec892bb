#pragma once
// Puts the fake agent program (fake_agent.sh) first on PATH as `claude` and
// `codex`, and gives each test its own folder of event lines and records.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "kro/display.hpp"
#include "tests/support/scoped_env.hpp"

namespace kro_test {

// The argument vectors a fake program recorded, one line each, a run
// ended by "--end--".
inline std::vector<std::vector<std::string>> recorded_runs(const std::string& argv_text) {
    std::vector<std::vector<std::string>> out(1);
    for (const auto& line : common::split(argv_text, "\n")) {
        if (line == "--end--") {
            out.emplace_back();
        } else if (!line.empty() || !out.back().empty()) {
            out.back().push_back(line);
        }
    }
    out.pop_back();
    return out;
}

class FakeAgent {
public:
    FakeAgent() {
        const std::string script =
            common::paths::join({LOREWICK_TESTS_DIR, "kro", "providers", "fake_agent.sh"});
        common::files::make_dirs(bin());
        for (const char* name : {"claude", "codex"})
            if (::symlink(script.c_str(), common::paths::join(bin(), name).c_str()) != 0) std::abort();
        common::files::make_dirs(dir());
        kro::display::set_global_display(nullptr);
    }
    ~FakeAgent() { kro::display::detail::reset_global_display(); }

    std::string bin() const { return common::paths::join(root_.path(), "bin"); }
    std::string dir() const { return common::paths::join(root_.path(), "run"); }
    std::string file(const std::string& name) const { return common::paths::join(dir(), name); }

    void events(const std::vector<std::string>& lines) const {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        common::files::write_atomic(file("events"), text);
    }
    void exit_code(int code) const { common::files::write_atomic(file("exit"), std::to_string(code)); }
    void stderr_text(const std::string& text) const { common::files::write_atomic(file("stderr"), text); }
    void hang() const { common::files::write_atomic(file("hang"), ""); }
    std::string read(const std::string& name) const {
        return common::files::exists(file(name)) ? common::files::read_bytes(file(name)) : "";
    }

    // The argument vectors of the runs so far, program name first.
    std::vector<std::vector<std::string>> runs() const {
        return recorded_runs(read("argv"));
    }

private:
    common::files::TempDir root_{"kro-fake-agent"};
    test_support::ScopedEnv path_{"PATH", bin() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")};
    test_support::ScopedEnv fake_dir_{"FAKE_DIR", dir()};
};

}  // namespace kro_test
