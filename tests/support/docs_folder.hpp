#pragma once
// A throw-away docs directory for tests: `d` is its path, `put` writes a page
// (creating folders), `read` returns a file's bytes.

#include <gtest/gtest.h>

#include <string>

#include "common/files.hpp"
#include "common/paths.hpp"

namespace test_support {

class DocsFolder : public ::testing::Test {
protected:
    common::files::TempDir tmp;
    std::string d = common::paths::join(tmp.path(), "docs");
    void SetUp() override { common::files::make_dirs(d); }
    std::string at(const std::string& rel) const { return common::paths::join(d, rel); }
    void put(const std::string& rel, const std::string& text = "# page\n") const {
        common::files::make_dirs(common::paths::dirname(at(rel)));
        common::files::write_atomic(at(rel), text);
    }
    void folder(const std::string& rel) const { common::files::make_dirs(at(rel)); }
    std::string read(const std::string& rel) const { return common::files::read_bytes(at(rel)); }
    bool has(const std::string& rel) const { return common::files::exists(at(rel)); }
};

}  // namespace test_support
