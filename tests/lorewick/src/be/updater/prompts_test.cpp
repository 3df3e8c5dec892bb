#include "lorewick/src/be/updater/prompts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "common/json.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/prompt_budget.hpp"
#include "lorewick/src/be/prompt_template.hpp"
#include "lorewick/src/be/updater/recluster.hpp"
#include "lorewick/src/be/updater/routing_agent.hpp"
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

    const std::string leaf = "core";
    const std::vector<std::string> ids{"core.py::f"};
    const std::optional<std::string> old_page = "# core\nOld page.\n";
    std::string p = prompts::format_update_user_prompt(
        {leaf, leaf_mode::Mode::edit, roles, report, diff, ids, graph, old_page, page_paths});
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

    const std::vector<std::string> none;
    const std::optional<std::string> no_text;
    std::string no_page = prompts::format_update_user_prompt(
        {leaf, leaf_mode::Mode::remove, roles, report, diff, none, graph, no_text, page_paths});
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
    const std::string leaf = "cli";
    const prompts::WriteRoles roles{{"cli", {"leaf"}}};
    const std::vector<std::string> none;
    const lorewick::graph::ComponentGraph graph;
    const std::optional<std::string> no_page;
    const lorewick::pageplan::PageMap page_paths{{"cli", "cli.md"}};
    const std::string p = prompts::format_update_user_prompt(
        {leaf, leaf_mode::Mode::edit, roles, report, diff, none, graph, no_page, page_paths});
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
// longer code, a wider tree (at tenfold longer than a budget's worth of
// bytes), longer pages and diffs.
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
        for (int i = 0; i < 20 * k; ++i) {
            ordered_json parts = ordered_json::array();
            for (int j = 0; j < 6; ++j)
                parts.push_back("other/module" + std::to_string(i) + ".py::helper_function" + std::to_string(j));
            tree["other" + std::to_string(i)] = {{"components", parts}, {"children", ordered_json::object()}};
        }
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
        bool shows_code;  // the code is cut at tenfold, saying how to read it
    };
    const std::string layout = "hierarchical";
    const std::string leaf = "core";
    const prompts::WriteRoles roles{{"core", {"leaf"}}, {"pkg", {"ancestor"}}};
    const std::vector<Kind> kinds = {
        {"module",
         [&](const Grown& g, std::size_t budget) {
             const std::string system = pt::format_leaf_system_prompt("core", std::nullopt, {"pkg", "core"}, layout) +
                                        "\n\n" + pt::format_page_tools_note(false);
             return std::pair{system, pt::format_user_prompt("core", g.ids, g.graph, g.tree, {"pkg", "core"}, layout,
                                                             system.size(), budget)};
         },
         true, true},
        {"parent",
         [&](const Grown& g, std::size_t budget) {
             const std::string system = pt::format_system_prompt("pkg", std::nullopt, {"pkg"}, layout) + "\n\n" +
                                        pt::format_page_tools_note(true);
             return std::pair{system, pt::format_parent_user_prompt("pkg", g.ids, g.graph, g.tree, {"pkg"}, g.pages,
                                                                    layout, system.size(), budget)};
         },
         true, true},
        {"overview",
         [&](const Grown& g, std::size_t budget) {
             const std::string system = pt::format_system_prompt("repo", std::nullopt, {}, layout) + "\n\n" +
                                        pt::format_page_tools_note(true);
             return std::pair{system, pt::format_overview_user_prompt("repo", g.tree, g.pages, layout, system.size(),
                                                                      budget)};
         },
         false, false},
        {"update edit",
         [&](const Grown& g, std::size_t budget) {
             const std::string system = prompts::format_update_system_prompt("core", "");
             const std::optional<std::string> page = g.page;
             return std::pair{system, prompts::format_update_user_prompt(
                                          {leaf, leaf_mode::Mode::edit, roles, g.report, g.diff, g.ids, g.graph,
                                           page, g.page_paths, system.size(), budget})};
         },
         true, true},
        {"update after a rewrite",
         [&](const Grown& g, std::size_t budget) {
             const std::string system = prompts::format_update_system_prompt("core", "");
             const prompts::WriteRoles related{{"pkg", {"ancestor"}}};
             const std::optional<std::string> no_page;
             return std::pair{system, prompts::format_update_user_prompt(
                                          {leaf, leaf_mode::Mode::related_only, related, g.report, g.diff, g.ids,
                                           g.graph, no_page, g.page_paths, system.size(), budget})};
         },
         true, true},
        // A grown leaf split anew: a plain completion, names and tree only.
        {"update re-clustering",
         [&](const Grown& g, std::size_t budget) {
             return std::pair{std::string(), recluster::format_recluster_prompt(g.tree, {"pkg", "core"}, g.graph, budget)};
         },
         true, false},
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
                if (k == 10 && kind.shows_code) {
                    // a cut names its tool: the module prompt and the whole form after each cut text, the
                    // compact form once, before its changes
                    EXPECT_TRUE(common::contains(user, "read_components(") ||
                                common::contains(user, "\"[... N bytes cut]\": read_components reads"))
                        << "no word of what was left out";
                }
            }
        }
    }
}

// ---- every update prompt within its budget, however many components changed ------------

namespace {

// A library module "lib" of one large file in which `n` components changed:
// bodies (with their diffs), signatures, dependencies and renames, a tenth
// of them named on the page; the module lists every one and 50 more, and
// the update is to place the new ones.
struct ManyChanged {
    lorewick::graph::ComponentGraph graph;
    std::vector<std::string> ids, changed;
    ordered_json tree = ordered_json::object();
    edgeshift::EdgeShift diff;
    deltabrief::LeafReport report{std::vector<std::string>{"pkg", "lib"}};
    lorewick::pageplan::PageMap page_paths;
    std::string page;

    static std::string id_of(std::size_t i) {
        return "pkg/library.py::Handler" + std::to_string(i / 10) + ".handle_request_" + std::to_string(i);
    }

    explicit ManyChanged(std::size_t n) {
        for (std::size_t i = 0; i < n + 50; ++i) {
            const std::string id = id_of(i);
            lorewick::graph::Node node;
            node.relative_path = "pkg/library.py";
            node.language = "python";
            node.component_type = "method";
            node.source_code = "def handle_request_" + std::to_string(i) + "(self, request):\n    return self.app(request)\n";
            std::vector<std::string> uses;
            for (std::size_t d = 1; d <= 12; ++d) uses.push_back(id_of((i + d * 7) % (n + 50)));
            node.depends_on = uses;
            graph[id] = node;
            ids.push_back(id);
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::string id = ids[i];
            const std::string cls = i % 6 == 0 ? "renamed" : i % 3 == 0 ? "interface" : "body";
            edgeshift::ChangeRecord rec(id, cls);
            rec.relative_path = "pkg/library.py";
            rec.component_type = "method";
            if (cls == "renamed") {
                rec.old_id = "pkg/library.py::Handler" + std::to_string(i / 10) + ".old_handler_" + std::to_string(i);
                rec.similarity = 0.91;
                diff.renamed.insert_or_assign(*rec.old_id, id);
            } else {
                (cls == "interface" ? diff.interface : diff.body).insert(id);
            }
            rec.old_signature = ordered_json{{"name", "handle_request_" + std::to_string(i)}, {"parameters", {"self", "request"}}};
            rec.new_signature = ordered_json{{"name", "handle_request_" + std::to_string(i)}, {"parameters", {"self", "request", "context"}}};
            rec.signature_changed = cls == "interface";
            rec.edges_added = {ids[(i + 3) % ids.size()]};
            std::string d = "--- a/" + id + "\n+++ b/" + id + "\n@@ -1,12 +1,12 @@\n";
            while (d.size() < 700) d += "-    value = compute(request, " + std::to_string(i) + ")\n+    value = compute(request, context)\n";
            rec.diff = d;
            diff.records.insert_or_assign(id, rec);
            changed.push_back(id);
            (i % 5 == 4 ? report.up : report.own).push_back(id);
            if (i % 10 == 0) report.refch.push_back("old_handler_" + std::to_string(i));
        }
        tree["pkg"] = {{"components", ordered_json::array()},
                       {"children", {{"lib", {{"components", ids}, {"children", ordered_json::object()}}}}}};
        for (std::size_t i = 0; i < 40; ++i) page_paths.insert_or_assign("page" + std::to_string(i), "page" + std::to_string(i) + ".md");
        page_paths.insert_or_assign("lib", "pkg/lib.md");
        page = "# lib\n";
        while (page.size() < 30000) page += "The library's handlers answer requests and compute values.\n";
    }
};

}  // namespace

// Each kind of update prompt (a page edited, the related pages after a
// rewrite, a page written anew, the routing agent's, the re-clustering's)
// stays within the budget, system prompt included, with 15, 150 and 1,500
// changed components: an edit too large for one prompt is split over runs
// on the same page, which together name every changed component.
TEST(PromptBudget, EveryUpdatePromptStaysWithinTheBudgetAtAnyNumberOfChangedComponents) {
    namespace pt = lorewick::prompt_template;
    constexpr std::size_t BUDGET = 24000;
    const std::size_t limit = BUDGET * lorewick::prompt_budget::BYTES_PER_TOKEN;
    // system prompt, then the user prompts of every run
    using Prompts = std::pair<std::string, std::vector<std::string>>;
    struct Kind {
        const char* name;
        std::function<Prompts(const ManyChanged&)> build;
        bool names_every_changed;
        // The largest number of changed components the kind is held to:
        // the re-clustering names every component of the leaf in one
        // request, so that its answer can place each.
        std::size_t up_to = std::string::npos;
    };
    const auto edits = [&](const ManyChanged& g, leaf_mode::Mode mode, const prompts::WriteRoles& roles,
                           const std::optional<std::string>& page) {
        const std::string system = prompts::format_update_system_prompt("lib", "");
        const std::string leaf = "lib";
        const prompts::LeafPrompt in{leaf, mode, roles, g.report, g.diff, g.ids, g.graph, page, g.page_paths,
                                     system.size(), BUDGET};
        const auto parts = prompts::split_report(in);
        std::vector<std::string> users;
        for (std::size_t i = 0; i < parts.size(); ++i)
            users.push_back(
                prompts::format_update_user_prompt(in.with_report(parts[i]), prompts::RunPart{i, parts.size()}));
        return Prompts{system, users};
    };
    const std::vector<Kind> kinds = {
        {"edit",
         [&](const ManyChanged& g) {
             return edits(g, leaf_mode::Mode::edit, {{"lib", {"leaf"}}, {"pkg", {"ancestor"}}}, g.page);
         },
         true},
        {"related pages after a rewrite",
         [&](const ManyChanged& g) {
             return edits(g, leaf_mode::Mode::related_only, {{"pkg", {"ancestor"}}}, std::nullopt);
         },
         true},
        {"regenerate",
         [&](const ManyChanged& g) {
             const std::string system =
                 pt::format_leaf_system_prompt("lib", std::nullopt, {"pkg", "lib"}, "hierarchical") + "\n\n" +
                 pt::format_page_tools_note(false);
             return Prompts{system, {pt::format_user_prompt("lib", g.ids, g.graph, g.tree, {"pkg", "lib"},
                                                            "hierarchical", system.size(), BUDGET)}};
         },
         false},
        {"routing",
         [&](const ManyChanged& g) {
             const lorewick::module_tree::OwnerMap owner = lorewick::module_tree::owner_map(g.tree);
             const branchmend::RoutingContext context{&g.tree, &owner, &g.graph, std::nullopt};
             std::vector<std::string> asked;
             const auto router = routing_agent::make_router(
                 [&](const std::string& prompt) -> std::optional<std::string> {
                     asked.push_back(prompt);
                     return std::nullopt;
                 },
                 BUDGET);
             router(g.changed, context);
             return Prompts{"", asked};
         },
         true},
        {"re-clustering",
         [&](const ManyChanged& g) {
             return Prompts{"", {recluster::format_recluster_prompt(g.tree, {"pkg", "lib"}, g.graph, BUDGET)}};
         },
         false, 150},
    };
    for (const std::size_t n : {std::size_t{15}, std::size_t{150}, std::size_t{1500}}) {
        const ManyChanged g(n);
        for (const auto& kind : kinds) {
            if (n > kind.up_to) continue;
            SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(n) + " changed components");
            const auto [system, users] = kind.build(g);
            ASSERT_FALSE(users.empty());
            std::set<std::string> named;
            for (const auto& user : users) {
                EXPECT_LE(system.size() + user.size(), limit);
                for (const auto& id : g.changed)
                    if (common::contains(user, id)) named.insert(id);
            }
            if (kind.names_every_changed) {
                EXPECT_EQ(named.size(), g.changed.size());
            }
            if (n == 15) {
                EXPECT_EQ(users.size(), 1u) << "a small change is one run";
            }
        }
    }
}

// Where the whole prompt fits, the change report and each record are JSON;
// over the budget each says in a line what the agent needs: the old name of
// a renamed component, the new signature, what it uses now.
TEST(PromptBudget, ACompactRecordKeepsWhatTheAgentNeeds) {
    const ManyChanged g(150);
    const std::string system = prompts::format_update_system_prompt("lib", "");
    const prompts::WriteRoles roles{{"lib", {"leaf"}}};
    const std::string leaf = "lib";
    const std::optional<std::string> page = g.page;
    const prompts::LeafPrompt in{leaf, leaf_mode::Mode::edit, roles, g.report, g.diff, g.ids, g.graph, page,
                                 g.page_paths, system.size(), 24000};
    const auto parts = prompts::split_report(in);
    const std::string p = prompts::format_update_user_prompt(in.with_report(parts.front()));
    EXPECT_EQ(p.find("\"own\": [\n"), std::string::npos) << "the report is a line, not JSON";
    for (const char* line : {"### `pkg/library.py::Handler0.handle_request_0` (renamed)\nin `pkg/library.py`; was "
                             "`pkg/library.py::Handler0.old_handler_0`; similarity 0.91; uses now",
                             "### `pkg/library.py::Handler0.handle_request_3` (interface)\nin `pkg/library.py`; "
                             "signature {\"name\": \"handle_request_3\", \"parameters\": [\"self\", \"request\"]} -> "})
        EXPECT_TRUE(common::contains(p, line)) << line;
}

// A budget below what no cut makes smaller cannot be kept: the smallest
// budget is the first at which every run of the leaf fits, its system
// prompt included; one token less and a run is over.
TEST(PromptBudget, TheSmallestBudgetIsTheFirstAtWhichEveryRunFits) {
    struct Case {
        const char* name;
        std::size_t changed;
        leaf_mode::Mode mode;
        bool with_page;
    };
    for (const Case& c : {Case{"edit, a few changes", 15, leaf_mode::Mode::edit, true},
                          Case{"edit split over runs", 150, leaf_mode::Mode::edit, true},
                          Case{"related pages only", 15, leaf_mode::Mode::related_only, false}}) {
        SCOPED_TRACE(c.name);
        const ManyChanged g(c.changed);
        const std::string leaf = "lib";
        const std::string system = prompts::format_update_system_prompt(leaf, "");
        const prompts::WriteRoles roles = c.with_page ? prompts::WriteRoles{{"lib", {"leaf"}}, {"pkg", {"ancestor"}}}
                                                      : prompts::WriteRoles{{"pkg", {"ancestor"}}};
        const std::optional<std::string> page = c.with_page ? std::optional<std::string>(g.page) : std::nullopt;
        const auto largest_run = [&](std::size_t budget) {
            const prompts::LeafPrompt in{leaf, c.mode, roles, g.report, g.diff, g.ids, g.graph, page, g.page_paths,
                                         system.size(), budget};
            const auto parts = prompts::split_report(in);
            std::size_t largest = 0;
            for (std::size_t i = 0; i < parts.size(); ++i)
                largest = std::max(largest, system.size() + prompts::format_update_user_prompt(
                                                                 in.with_report(parts[i]), {i, parts.size()})
                                                                 .size());
            return largest;
        };
        const std::size_t smallest = prompts::smallest_budget_tokens(
            {leaf, c.mode, roles, g.report, g.diff, g.ids, g.graph, page, g.page_paths, system.size()});
        EXPECT_LE(largest_run(smallest), smallest * pt::BYTES_PER_TOKEN);
        EXPECT_GT(largest_run(smallest - 1), (smallest - 1) * pt::BYTES_PER_TOKEN);
        EXPECT_LT(smallest, 24000u);
    }
}

// Under a tight budget the change records and the page list go compact
// before the page and the diffs are cut to a sliver: the agent still sees
// a good part of what it edits.
TEST(PromptBudget, UnderATightBudgetRecordsGoCompactBeforeThePageIsCutToASliver) {
    // A few changes: the module's list of components, the page list and
    // the records as JSON, kept whole by the usual cut, would leave the
    // page a sixth of itself.
    ManyChanged g(3);
    g.page = g.page.substr(0, 2000);
    const std::string leaf = "lib";
    const std::string system = prompts::format_update_system_prompt(leaf, "");
    const prompts::WriteRoles roles{{"lib", {"leaf"}}, {"pkg", {"ancestor"}}};
    const std::optional<std::string> page = g.page;
    const std::string p = prompts::format_update_user_prompt(
        {leaf, leaf_mode::Mode::edit, roles, g.report, g.diff, g.ids, g.graph, page, g.page_paths, system.size(), 3000});
    EXPECT_LE(system.size() + p.size(), 3000 * pt::BYTES_PER_TOKEN);
    EXPECT_EQ(p.find("\"own\": [\n"), std::string::npos) << "the records are lines, not JSON";
    EXPECT_TRUE(common::contains(p, g.page.substr(0, g.page.size() / 2))) << "the page cut to a sliver";
    EXPECT_TRUE(common::contains(p, g.diff.records.at(g.changed.front()).diff.substr(0, 100)));
}

// The page the agent edits in place and the body diffs beside it share what
// the rest of the prompt leaves in proportion: whichever form the cut takes,
// the page keeps no smaller part of itself than any diff keeps of its own.
TEST(PromptBudget, ThePageKeepsNoSmallerShareOfItselfThanTheDiffs) {
    // The longest head of `text` the prompt shows, as a part of `text`.
    const auto kept = [](const std::string& prompt, const std::string& text) {
        std::size_t low = 0, high = text.size();
        while (low < high) {
            const std::size_t mid = low + (high - low + 1) / 2;
            if (common::contains(prompt, std::string_view(text).substr(0, mid)))
                low = mid;
            else
                high = mid - 1;
        }
        return static_cast<double>(low) / static_cast<double>(text.size());
    };
    struct Case {
        const char* name;
        std::size_t changed;
        std::size_t page_bytes;
        std::size_t budget;
    };
    for (const Case& c : {Case{"a few diffs beside a long page", 3, 30000, 3000},
                          Case{"cut to the compact form", 8, 60000, 2200},
                          Case{"many diffs, a page twice their size", 40, 60000, 6000}}) {
        SCOPED_TRACE(c.name);
        ManyChanged g(c.changed);
        while (g.page.size() < c.page_bytes) g.page += "The library's handlers answer requests and compute values.\n";
        const std::string leaf = "lib";
        const std::string system = prompts::format_update_system_prompt(leaf, "");
        const prompts::WriteRoles roles{{"lib", {"leaf"}}};
        const std::optional<std::string> page = g.page;
        const prompts::LeafPrompt in{leaf, leaf_mode::Mode::edit, roles, g.report, g.diff, g.ids, g.graph, page,
                                     g.page_paths, system.size(), c.budget};
        ASSERT_EQ(prompts::split_report(in).size(), 1u);
        const std::string p = prompts::format_update_user_prompt(in);
        ASSERT_LE(system.size() + p.size(), c.budget * pt::BYTES_PER_TOKEN);
        const double page_share = kept(p, g.page);
        ASSERT_LT(page_share, 1.0) << "the budget is tight";
        for (const auto& id : g.changed) {
            // a cut ends at a line's end: a diff's lines are short
            EXPECT_GE(page_share + 0.06, kept(p, g.diff.records.at(id).diff)) << id;
        }
    }
}

// The request to split a grown leaf names each of its components once (the
// tree shows the leaf without them), and its tree keeps to what the names
// leave of the budget, no less than its floor of 8,000 bytes.
TEST(PromptBudget, TheReClusteringPromptNamesEachComponentOnce) {
    const ManyChanged g(600);
    const std::string tree_open = "<MODULE_TREE>\n", tree_close = "\n</MODULE_TREE>";
    for (const std::size_t budget : {std::size_t{2584}, std::size_t{24000}}) {
        SCOPED_TRACE(budget);
        const std::string p = recluster::format_recluster_prompt(g.tree, {"pkg", "lib"}, g.graph, budget);
        for (const auto& id : {g.ids.front(), g.ids[300], g.ids.back()}) {
            const std::size_t listed = p.find("\t" + id + "\n");
            ASSERT_NE(listed, std::string::npos) << id << " not in the listing";
            EXPECT_EQ(p.find(id), listed + 1) << id << " named twice";
            EXPECT_EQ(p.find(id, listed + 1 + id.size()), std::string::npos) << id << " named twice";
        }
        const std::size_t open = p.find(tree_open), close = p.find(tree_close);
        ASSERT_NE(open, std::string::npos);
        ASSERT_NE(close, std::string::npos);
        EXPECT_LE(close - open - tree_open.size(), std::max<std::size_t>(8000, budget * pt::BYTES_PER_TOKEN));
    }
}

namespace {

// A tree that earlier splits grew: 40 packages, each split into three parts
// of one component, and in the first one the grown leaf "lib".
struct SplitTree {
    lorewick::graph::ComponentGraph graph;
    ordered_json tree = ordered_json::object();
    std::vector<std::string> lib_ids;

    SplitTree() {
        for (int p = 0; p < 40; ++p) {
            ordered_json parts = ordered_json::object();
            for (int k = 0; k < 3; ++k)
                parts["part" + std::to_string(k)] = {
                    {"components", {"pkg" + std::to_string(p) + "/part" + std::to_string(k) + ".py::run"}},
                    {"children", ordered_json::object()}};
            tree["pkg" + std::to_string(p)] = {{"components", ordered_json::array()}, {"children", parts}};
        }
        for (int i = 0; i < 60; ++i) {
            lorewick::graph::Node node;
            node.id = "pkg0/lib.py::step" + std::to_string(i);
            node.relative_path = "pkg0/lib.py";
            node.component_type = "function";
            node.source_code = "def step" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n";
            graph.insert(node.id, node);
            lib_ids.push_back(node.id.str());
        }
        tree["pkg0"]["children"]["lib"] = {{"components", lib_ids}, {"children", ordered_json::object()}};
    }
};

// Each module `shown` (a level of a prompt's tree) shows the sub-modules and
// components it has in `whole`, or says how many are not shown.
void expect_none_shown_empty(const ordered_json& shown, const ordered_json& whole, const std::string& above) {
    for (auto it = shown.begin(); it != shown.end(); ++it) {
        const std::string where = above + "/" + it.key();
        ASSERT_TRUE(whole.contains(it.key())) << where;
        const ordered_json& real = whole[it.key()];
        for (const char* key : {"children", "components"}) {
            if (real[key].empty()) continue;
            const ordered_json& part = it.value()[key];
            if (part.is_string())
                EXPECT_TRUE(common::contains(part.get<std::string>(), "[... " + std::to_string(real[key].size()) + " "))
                    << where << " " << key << ": " << part.dump();
            else
                EXPECT_FALSE(part.empty()) << where << " shows no " << key;
        }
        if (it.value()["children"].is_object()) expect_none_shown_empty(it.value()["children"], real["children"], where);
    }
}

}  // namespace

// A prompt that shows a trimmed tree says so, the request to split a leaf
// as a module's prompt, and no module in it looks empty when it is not: a
// module shown without its sub-modules (or the split leaf without its
// components, which the request lists) says how many there are.
TEST(PromptBudget, ATrimmedTreeSaysSoAndShowsNoModuleEmptyThatIsNot) {
    namespace pt = lorewick::prompt_template;
    const SplitTree g;
    const std::size_t budget = 3000;
    const pt::ModulePath lib = {"pkg0", "lib"};
    const std::string system = pt::format_leaf_system_prompt("lib", std::nullopt, lib, "hierarchical");
    const struct {
        const char* kind;
        std::string prompt;
        std::size_t bytes;
    } prompts[] = {
        {"module prompt",
         pt::format_user_prompt("lib", g.lib_ids, g.graph, g.tree, lib, "hierarchical", system.size(), budget),
         system.size()},
        {"split request", recluster::format_recluster_prompt(g.tree, lib, g.graph, budget), 0},
    };
    for (const auto& p : prompts) {
        SCOPED_TRACE(p.kind);
        EXPECT_LE(p.bytes + p.prompt.size(), budget * pt::BYTES_PER_TOKEN);
        const std::string open = "<MODULE_TREE>\n" + pt::TREE_TRIMMED_NOTE;
        const std::size_t start = p.prompt.find(open);
        ASSERT_NE(start, std::string::npos) << p.prompt;
        const std::size_t json = p.prompt.find('\n', start + open.size()) + 1;
        const std::size_t end = p.prompt.find("\n</MODULE_TREE>", json);
        ASSERT_NE(end, std::string::npos);
        const ordered_json shown = common::loads(p.prompt.substr(json, end - json));
        expect_none_shown_empty(shown, g.tree, "");
        EXPECT_TRUE(common::contains(p.prompt, R"("children": "[... 3 modules not shown]")")) << p.prompt;
    }
    EXPECT_TRUE(common::contains(prompts[1].prompt, R"("components": "[... 60 components, listed below]")"));
}
