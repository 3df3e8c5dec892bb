#pragma once
// A throw-away docs directory for tests: `d` is its path, `put` writes a page
// (creating folders), `read` returns a file's bytes; dangling_links finds
// the links between pages that lead nowhere.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/paths.hpp"

namespace test_support {

// "page.md -> target.md" for every Markdown link of a page of `docs` whose
// target is a relative .md path (anchors dropped) that no file answers.
// Fenced code is not prose: what looks like a link there is left out.
inline std::vector<std::string> dangling_links(const std::string& docs) {
    std::vector<std::string> out;
    common::files::walk(docs, [&](const std::string& dir, std::vector<std::string>&, std::vector<std::string>& names) {
        for (const auto& name : names) {
            if (!name.ends_with(".md")) continue;
            const std::string page = common::paths::join(dir, name);
            const std::string text = common::files::read_bytes(page);
            bool fenced = false;
            for (std::size_t start = 0; start < text.size();) {
                std::size_t stop = text.find('\n', start);
                if (stop == std::string::npos) stop = text.size();
                const std::string line = text.substr(start, stop - start);
                start = stop + 1;
                if (line.starts_with("```")) fenced = !fenced;
                if (fenced) continue;
                for (std::size_t at = line.find("]("); at != std::string::npos; at = line.find("](", at + 2)) {
                    const std::size_t end = line.find(')', at + 2);
                    if (end == std::string::npos) break;
                    std::string target = line.substr(at + 2, end - at - 2);
                    target = target.substr(0, target.find('#'));
                    if (!target.ends_with(".md") || target.find("://") != std::string::npos) continue;
                    if (!common::files::exists(common::paths::join(dir, target)))
                        out.push_back(common::paths::relpath(page, docs) + " -> " + target);
                }
            }
        }
    });
    return out;
}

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
