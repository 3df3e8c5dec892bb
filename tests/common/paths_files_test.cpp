#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "tests/support/unprivileged.hpp"

namespace paths = common::paths;
namespace files = common::files;

TEST(Paths, PosixSemantics) {
    EXPECT_EQ(paths::join("a", "b"), "a/b");
    EXPECT_EQ(paths::join("a/", "b"), "a/b");
    EXPECT_EQ(paths::join("a", "/b"), "/b");
    EXPECT_EQ(paths::join("", "b"), "b");
    EXPECT_EQ(paths::join({"a", "", "c"}), "a/c");
    EXPECT_EQ(paths::normpath("a//b/./../c/"), "a/c");
    EXPECT_EQ(paths::normpath("../../x"), "../../x");
    EXPECT_EQ(paths::normpath("/../x"), "/x");
    EXPECT_EQ(paths::normpath(""), ".");
    EXPECT_EQ(paths::relpath("/a/b/c", "/a/d"), "../b/c");
    EXPECT_EQ(paths::relpath("/a", "/a"), ".");
    EXPECT_EQ(paths::dirname("a/b.md"), "a");
    EXPECT_EQ(paths::dirname("b.md"), "");
    EXPECT_EQ(paths::splitext("a/b.c.md").second, ".md");
    EXPECT_EQ(paths::splitext(".hidden").second, "");
}

TEST(Paths, SafeComponentsAndContainment) {
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "/tmp"}) EXPECT_FALSE(paths::is_safe_component(bad)) << bad;
    EXPECT_FALSE(paths::is_safe_component(std::string_view("a\0b", 3)));
    EXPECT_TRUE(paths::is_safe_component("C#"));
    EXPECT_TRUE(paths::is_within("/d", "/d/x/../y"));
    EXPECT_FALSE(paths::is_within("/d", "/d/../e"));
    EXPECT_FALSE(paths::is_within("/d", "/dd"));
}

TEST(Files, AtomicWriteOnlyWhenChangedKeepsMode) {
    files::TempDir dir;
    std::string p = paths::join(dir.path(), "page.md");
    EXPECT_TRUE(files::write_if_changed(p, "one"));
    ::chmod(p.c_str(), 0640);
    auto before = files::mtime_ns(p);
    EXPECT_FALSE(files::write_if_changed(p, "one"));
    EXPECT_EQ(files::mtime_ns(p), before);
    EXPECT_TRUE(files::write_if_changed(p, "two"));
    EXPECT_EQ(files::read_bytes(p), "two");
    struct stat st{};
    ::stat(p.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(files::list_dir(dir.path()), std::vector<std::string>{"page.md"});  // no temporary left
}

TEST(Files, ReadOnlyFileIsRefused) {
    files::TempDir dir;
    std::string p = paths::join(dir.path(), "ro.md");
    files::write_atomic(p, "x");
    ASSERT_EQ(::chmod(p.c_str(), 0444), 0);
    EXPECT_TRUE(test_support::throws_unprivileged<common::PermissionError>(
        dir.path(), [&] { files::write_atomic(p, "y"); }));
    EXPECT_EQ(files::read_bytes(p), "x");
}

TEST(Files, StrictUtf8AndNewlines) {
    files::TempDir dir;
    std::string p = paths::join(dir.path(), "t");
    files::write_atomic(p, "a\r\nb\rc");
    EXPECT_EQ(files::read_text(p), "a\nb\nc");
    files::write_atomic(p, "a\xFF");
    EXPECT_THROW(files::read_text(p), common::UnicodeDecodeError);
    EXPECT_THROW(files::read_bytes(paths::join(dir.path(), "missing")), common::FileNotFoundError);
}
