/*
 * Checks the module-naming helpers. sanitize_module_name turns any text into one path component,
 * and collect_module_tree_names with resolve_unique_name picks a name not yet taken in a module
 * tree. The sample tree mixes proper nodes with malformed members (a number, a list of children,
 * an empty node), so the name collection is shown to take every key at every level.
 */
#include "lorewick/src/be/module_naming_sanitize.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/text.hpp"

namespace N = lorewick::module_naming;

namespace {

common::ordered_json sample() {
    return common::ordered_json::parse(R"({
      "core": {"components": [], "children": {"io": {"components": []}, "cache": 3}},
      "docs": {"components": ["d.py::Doc"], "children": []},
      "bad": 7,
      "empty": {"components": [], "children": {"inner": {"components": [], "children": {"deep": {}}}}}
    })");
}

}  // namespace

TEST(ModuleNaming, SanitizeAlwaysGivesOneSafeComponent) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cache", "cache"},
        {"Data Access Layer", "Data_Access_Layer"},
        {"../../etc/passwd", "etc_passwd"},
        {"..", "module"},
        {"", "module"},
        {".hidden", "hidden"},
        {"a/b\\c", "a_b_c"},
        {"na\xffme", "na_me"},
        {"caf\u00e9-\u00fcber", "caf\u00e9-\u00fcber"},
        {"__init__", "init"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(N::sanitize_module_name(in), out) << in;
    // A 500-character name is cut to MAX_MODULE_NAME_LENGTH counted in code points by cp_len, not
    // in bytes.
    EXPECT_EQ(common::cp_len(N::sanitize_module_name(std::string(500, 'x'))), N::MAX_MODULE_NAME_LENGTH);
}

TEST(ModuleNaming, UniqueNames) {
    auto taken = N::collect_module_tree_names(sample());
    // Every member name at every level is taken, nodes or not.
    EXPECT_EQ(taken, (std::set<std::string>{"bad", "cache", "core", "deep", "docs", "empty", "inner", "io"}));
    EXPECT_EQ(N::resolve_unique_name("fresh", std::nullopt, taken), "fresh");
    // Given a parent, the parent-prefixed name is tried first, and "core_io" is free here.
    EXPECT_EQ(N::resolve_unique_name("io", std::string("core"), taken), "core_io");
    // Without a parent, a taken name gets a numeric suffix that starts at 2.
    EXPECT_EQ(N::resolve_unique_name("io", std::nullopt, taken), "io_2");
    // "overview" is not in the taken set, yet it still gets "_2".
    EXPECT_EQ(N::resolve_unique_name("overview", std::nullopt, taken), "overview_2");
    taken.insert("core_io");
    // Once the prefixed name is taken as well, the answer falls back to the suffixed bare name.
    EXPECT_EQ(N::resolve_unique_name("io", std::string("core"), taken), "io_2");
    // The parent is sanitized before it is used as a prefix, so "../x" contributes only "x".
    EXPECT_EQ(N::resolve_unique_name("io", std::string("../x"), {"io"}), "x_io");
}
