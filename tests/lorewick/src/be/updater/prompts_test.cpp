#include "lorewick/src/be/updater/prompts.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/text.hpp"
#include "lorewick/src/be/prompt_template.hpp"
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

    std::string p = prompts::format_update_user_prompt("core", leaf_mode::Mode::edit, roles, report, diff,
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
    EXPECT_NE(p.find("\nRoles: `leaf` is this module's own page; `ancestor` the page of a module above it (or the "
                     "overview), which lists and links it; `uses-changed` a page whose module uses a changed "
                     "component of this module; `used-by-changed` a page whose module a changed component of this "
                     "module uses. Edit a related page only"),
              std::string::npos);

    // The format the prompt shows is the one the parser reads.
    size_t start = p.find("## Reply format");
    ASSERT_NE(start, std::string::npos);
    std::string example = common::replace_all(p.substr(start), "<page name>", "core");
    auto parsed = verdicts::parse_verdicts(example);
    ASSERT_TRUE(parsed.verdicts.contains("core"));
    EXPECT_EQ(parsed.verdicts.at("core").verdict, "patch");

    std::string no_page = prompts::format_update_user_prompt("core", leaf_mode::Mode::remove, roles, report, diff, {}, graph, std::nullopt, page_paths);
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
        "cli", leaf_mode::Mode::edit, {{"cli", {"leaf"}}}, report, diff, {}, lorewick::graph::ComponentGraph(),
        std::nullopt, {{"cli", "cli.md"}});
    for (const char* line : {"- `parse`: renamed to `parse_text` (`p.py::parse_text`)\n",
                             "- `Token`: removed (`p.py::Token`); `c.py::Token` bears the name now\n",
                             "- `load`: removed (`old.py::load`)\n", "- `main`: changed (`c.py::main`)\n",
                             "- `vanished`: a name of a component that was renamed, removed or changed\n"})
        EXPECT_NE(p.find(line), std::string::npos) << line << "\n" << p;
}

}  // namespace

// ---- every prompt within its budget ----------------------------------------------------

namespace {

namespace pt = lorewick::prompt_template;

// A repository whose module "pkg/core" grows with `k`: more components and
// longer code, a wider tree, longer pages and diffs.
struct Grown {
    lorewick::graph::ComponentGraph graph;
    std::vector<std::string> ids;
    ordered_json tree = ordered_json::object();
    pt::ChildPages pages;
    edgeshift::EdgeShift diff;
    deltabrief::LeafReport report{std::vector<std::string>{"pkg", "core"}};
    lorewick::pageplan::PageMap page_paths;
    std::string page;

    explicit Grown(int k) {
        for (int i = 0; i < 8 * k; ++i) {
            const std::string id = "pkg/core" + std::to_string(i % 4) + ".py::Part" + std::to_string(i);
            lorewick::graph::Node node;
            node.relative_path = "pkg/core" + std::to_string(i % 4) + ".py";
            node.language = "python";
            node.component_type = "class";
            std::string code = "class Part" + std::to_string(i) + ":\n";
            while (code.size() < static_cast<std::size_t>(1500 * k * (1 + i % 3))) code += "    value = compute(value) + 1\n";
            node.source_code = code;
            graph[id] = node;
            ids.push_back(id);
            if (i % 2 == 0) {
                edgeshift::ChangeRecord rec(id, "body");
                std::string d = "--- a/" + id + "\n+++ b/" + id + "\n";
                while (d.size() < static_cast<std::size_t>(800 * k)) d += "-    value = 1\n+    value = 2\n";
                rec.diff = d;
                diff.body.insert(id);
                diff.records.insert_or_assign(id, rec);
                report.own.push_back(id);
            }
        }
        ordered_json children = ordered_json::object();
        children["core"] = {{"components", ids}, {"children", ordered_json::object()}};
        for (int i = 0; i < 3 * k; ++i) {
            const std::string name = "side" + std::to_string(i);
            children[name] = {{"components", {"pkg/" + name + ".py::f"}}, {"children", ordered_json::object()}};
            std::string text = "# " + name + "\n";
            while (text.size() < static_cast<std::size_t>(3000 * k)) text += "A paragraph about " + name + ".\n";
            pages.emplace_back(name, text);
        }
        tree["pkg"] = {{"components", ordered_json::array()}, {"children", children}};
        for (int i = 0; i < 20 * k; ++i)
            tree["other" + std::to_string(i)] = {{"components", {"o" + std::to_string(i) + ".py::g"}},
                                                 {"children", ordered_json::object()}};
        for (int i = 0; i < 30 * k; ++i) page_paths.insert_or_assign("page" + std::to_string(i), "page" + std::to_string(i) + ".md");
        page_paths.insert_or_assign("core", "pkg/core.md");
        page = "# core\n";
        while (page.size() < static_cast<std::size_t>(6000 * k)) page += "The core parts compute values.\n";
    }
};

}  // namespace

// The prompts of generate (a module, a parent, the overview) and of update
// (a page edited, and the related pages after a page was written anew, whose
// module prompt is the first kind) stay within the budget, system prompt
// included, when their inputs grow tenfold; every component is still named,
// and what was cut says how to read it.
TEST(PromptBudget, EveryPromptKindStaysWithinTheBudgetAsItsInputsGrowTenfold) {
    struct Kind {
        const char* name;
        std::function<std::pair<std::string, std::string>(const Grown&, std::size_t)> build;  // system, user
        bool names_components;
    };
    const std::string layout = "hierarchical";
    const prompts::WriteRoles roles{{"core", {"leaf"}}, {"pkg", {"ancestor"}}};
    const std::vector<Kind> kinds = {
        {"module",
         [&](const Grown& g, std::size_t budget) {
             const std::string system = pt::format_leaf_system_prompt("core", std::nullopt, {"pkg", "core"}, layout) +
                                        "\n\n" + pt::format_page_tools_note(false);
             return std::pair{system, pt::format_user_prompt("core", g.ids, g.graph, g.tree, {"pkg", "core"}, layout,
                                                             system.size(), budget)};
         },
         true},
        {"parent",
         [&](const Grown& g, std::size_t budget) {
             const std::string system = pt::format_system_prompt("pkg", std::nullopt, {"pkg"}, layout) + "\n\n" +
                                        pt::format_page_tools_note(true);
             return std::pair{system, pt::format_parent_user_prompt("pkg", g.ids, g.graph, g.tree, {"pkg"}, g.pages,
                                                                    layout, system.size(), budget)};
         },
         true},
        {"overview",
         [&](const Grown& g, std::size_t budget) {
             const std::string system = pt::format_system_prompt("repo", std::nullopt, {}, layout) + "\n\n" +
                                        pt::format_page_tools_note(true);
             return std::pair{system, pt::format_overview_user_prompt("repo", g.tree, g.pages, layout, system.size(),
                                                                      budget)};
         },
         false},
        {"update edit",
         [&](const Grown& g, std::size_t budget) {
             const std::string system = prompts::format_update_system_prompt("core", "");
             return std::pair{system, prompts::format_update_user_prompt(
                                          "core", leaf_mode::Mode::edit, roles, g.report, g.diff, g.ids, g.graph,
                                          g.page, g.page_paths, system.size(), budget)};
         },
         true},
        {"update after a rewrite",
         [&](const Grown& g, std::size_t budget) {
             const std::string system = prompts::format_update_system_prompt("core", "");
             return std::pair{system, prompts::format_update_user_prompt(
                                          "core", leaf_mode::Mode::related_only, {{"pkg", {"ancestor"}}}, g.report,
                                          g.diff, g.ids, g.graph, std::nullopt, g.page_paths, system.size(),
                                          budget)};
         },
         true},
    };
    for (const std::size_t budget : {std::size_t{24000}, std::size_t{12000}}) {
        for (const int k : {1, 10}) {
            const Grown g(k);
            for (const auto& kind : kinds) {
                SCOPED_TRACE(std::string(kind.name) + ", inputs x" + std::to_string(k) + ", budget " +
                             std::to_string(budget));
                const auto [system, user] = kind.build(g, budget);
                EXPECT_LE(system.size() + user.size(), budget * pt::BYTES_PER_TOKEN);
                if (!kind.names_components) continue;
                for (const auto& id : g.ids) EXPECT_TRUE(common::contains(user, id)) << id;
                if (k == 10) {
                    EXPECT_TRUE(common::contains(user, "read_components(")) << "no word of what was left out";
                }
            }
        }
    }
}
