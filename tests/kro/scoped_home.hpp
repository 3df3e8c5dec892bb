#pragma once
// A temporary home folder: HOME points at it while the object lives.

#include <string>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "tests/support/scoped_env.hpp"

namespace kro_test {

class ScopedHome {
public:
    ScopedHome() = default;
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

    const std::string& path() const { return dir_.path(); }
    std::string kro_dir() const { return common::paths::join(path(), ".kro"); }
    std::string config_path() const { return common::paths::join(kro_dir(), "config.json"); }
    // Writes the configuration file as these bytes.
    void write_config(const std::string& bytes) const {
        common::files::make_dirs(kro_dir());
        common::files::write_atomic(config_path(), bytes);
    }
    std::string read_config() const { return common::files::read_bytes(config_path()); }

private:
    common::files::TempDir dir_{"kro-home"};
    test_support::ScopedEnv home_{"HOME", dir_.path()};
};

}  // namespace kro_test
