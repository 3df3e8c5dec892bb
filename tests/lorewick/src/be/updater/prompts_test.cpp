#include "lorewick/src/be/updater/prompts.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "lorewick/src/be/updater/verdicts.hpp"

namespace {

using namespace lorewick::updater;
using common::ordered_json;

TEST(UpdatePrompts, SystemPromptCarriesTheUsersInstructions) {
    std::string plain = prompts::format_update_system_prompt("core", "");
    EXPECT_NE(plain.find("`core`"), std::string::npos);
    EXPECT_EQ(plain.find("Additional instructions"), std::string::npos);
    std::string extra = prompts::format_update_system_prompt("core", "Use short sentences.");
    EXPECT_NE(extra.find("Additional instructions:\nUse short sentences.\n"), std::string::npos);
}

TEST(UpdatePrompts, UserPromptStatesWriteSetChangesAndTheReplyFormat) {
    edgeshift::EdgeShift diff;
    edgeshift::ChangeRecord rec;
    rec.component_id = "core.py::f";
    rec.change_class = "body";
    rec.diff = "--- a/core.py::f\n+++ b/core.py::f\n@@ -1 +1 @@\n-    return 1\n+    return 2\n";
    diff.body = {"core.py::f"};
    diff.records.insert_or_assign("core.py::f", rec);
    deltabrief::LeafReport report({"pkg", "core"});
    report.own = {"core.py::f"};
    report.context = {"core.py::f", "other::gone"};  // named twice, shown once; no record, not shown
    lorewick::graph::ComponentGraph graph;
    lorewick::graph::Node node;
    node.component_type = "function";
    node.relative_path = "core.py";
    graph["core.py::f"] = node;
    prompts::WriteRoles roles{{"core", {"leaf"}}, {"pkg", {"ancestor"}}};
    lorewick::pageplan::PageMap page_paths{{"overview", "overview.md"}, {"pkg", "pkg.md"}, {"core", "pkg/core.md"}};

    std::string p = prompts::format_update_user_prompt("core", "edit", roles, report, diff,
                                                       {"core.py::f"}, graph, std::string("# core\nOld page.\n"),
                                                       page_paths);
    EXPECT_NE(p.find("(mode: edit)"), std::string::npos);
    EXPECT_NE(p.find("- `core` at `pkg/core.md` (roles: leaf)\n- `pkg` at `pkg.md` (roles: ancestor)\n"),
              std::string::npos);
    EXPECT_NE(p.find("\"own\": [\n"), std::string::npos);  // the report
    EXPECT_NE(p.find("```diff\n--- a/core.py::f"), std::string::npos);
    EXPECT_EQ(p.find("### `core.py::f`"), p.rfind("### `core.py::f`"));
    EXPECT_NE(p.find("- `core.py::f` (function, core.py)"), std::string::npos);
    EXPECT_NE(p.find("Old page."), std::string::npos);
    EXPECT_NE(p.find("Give a verdict for each of: `core`, `pkg`."), std::string::npos);

    // The format the prompt shows is the one the parser reads.
    size_t start = p.find("## Reply format");
    ASSERT_NE(start, std::string::npos);
    std::string example = common::replace_all(p.substr(start), "<page name>", "core");
    auto parsed = verdicts::parse_verdicts(example);
    ASSERT_TRUE(parsed.verdicts.contains("core"));
    EXPECT_EQ(parsed.verdicts.at("core").verdict, "patch");

    std::string no_page = prompts::format_update_user_prompt("core", "delete", roles, report, diff, {}, graph, std::nullopt, page_paths);
    EXPECT_EQ(no_page.find("## Current page"), std::string::npos);
    EXPECT_NE(no_page.find("removed from the module tree"), std::string::npos);
}

// A stale name on the page is told what became of the component it stood
// for, as a stale id is: its new name, its removal (and who bears the name
// now), or its change.
TEST(UpdatePrompts, StaleNamesSayWhatTheirComponentBecame) {
    edgeshift::EdgeShift diff;
    const auto record = [&](const std::string& id, const std::string& cls, const char* old_name,
                            const char* new_name) {
        edgeshift::ChangeRecord rec(id, cls);
        if (old_name) rec.old_signature = ordered_json{{"name", old_name}};
        if (new_name) rec.new_signature = ordered_json{{"name", new_name}};
        diff.records.insert_or_assign(id, rec);
    };
    diff.renamed.insert_or_assign("p.py::parse", "p.py::parse_text");
    record("p.py::parse_text", "renamed", "parse", "parse_text");
    diff.deleted = {"p.py::Token", "old.py::load"};
    record("p.py::Token", "deleted", "Token", nullptr);
    record("old.py::load", "deleted", "load", nullptr);
    diff.added = {"c.py::Token"};
    record("c.py::Token", "added", nullptr, "Token");
    diff.body = {"c.py::main"};
    record("c.py::main", "body", "main", "main");
    deltabrief::LeafReport report({"cli"});
    report.refch = {"Token", "load", "main", "parse", "vanished"};
    const std::string p = prompts::format_update_user_prompt(
        "cli", "edit", {{"cli", {"leaf"}}}, report, diff, {}, lorewick::graph::ComponentGraph(),
        std::nullopt, {{"cli", "cli.md"}});
    for (const char* line : {"- `parse`: renamed to `parse_text` (`p.py::parse_text`)\n",
                             "- `Token`: removed (`p.py::Token`); `c.py::Token` bears the name now\n",
                             "- `load`: removed (`old.py::load`)\n", "- `main`: changed (`c.py::main`)\n",
                             "- `vanished`: a name of a component that was renamed, removed or changed\n"})
        EXPECT_NE(p.find(line), std::string::npos) << line << "\n" << p;
}

}  // namespace
