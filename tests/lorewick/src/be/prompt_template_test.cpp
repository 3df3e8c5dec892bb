/*
 * Tests for the prompt template functions. They cover single-pass field filling and the fields
 * each named template requires, the links note and system prompts for each layout, and the user,
 * cluster, parent and overview prompts. They also check how a grouping answer is parsed and how
 * prompts keep to PROMPT_BUDGET_BYTES as the tree or the code grows. wide_tree and one_file_module
 * build inputs large enough to force trimming and cutting, and each test builds its own data with
 * no shared state.
 */
#include "lorewick/src/be/prompt_template.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/cluster_modules.hpp"
#include "lorewick/src/config.hpp"

namespace pt = lorewick::prompt_template;
namespace cm = lorewick::cluster_modules;
using common::ordered_json;

namespace {

// Checking the size first keeps the offset passed to compare from going below zero, so a tail
// longer than the string gives false instead of an exception.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// In "{a}-{b} {{x}}", a's value "{b}" is inserted as literal text, b becomes "B" and the doubled
// braces collapse to single ones, which gives "{b}-B {x}".
TEST(PromptTemplate, FillsFieldsInOnePass) {
    // A value holding a field name is inserted as it is, never filled again.
    EXPECT_EQ(pt::fill_template("{a}-{b} {{x}}", {{"a", "{b}"}, {"b", "B"}}), "{b}-B {x}");
    // An empty field map leaves "{missing}" with no value, which is reported as a KeyError rather
    // than a syntax error.
    EXPECT_THROW(pt::fill_template("{missing}", {}), common::KeyError);
    // Field a is supplied, so each ValueError comes from the lone or unclosed brace itself and not
    // from a missing field.
    for (const char* bad : {"a { b", "a } b", "{a"}) EXPECT_THROW(pt::fill_template(bad, {{"a", ""}}), common::ValueError) << bad;
}

TEST(PromptTemplate, TemplatesNameTheirFields) {
    // The case holds a pointer to the template constant, so fill_template is called on that exact
    // string.
    struct Case {
        const std::string* tmpl;
        pt::TemplateFields fields;
    };
    // The values M1, T1 and C1 are distinct markers, so finding each one in the filled text shows
    // that its field was actually substituted.
    const std::vector<Case> cases = {
        {&pt::USER_PROMPT, {{"module_name", "M1"}, {"module_tree", "T1"}, {"formatted_core_component_codes", "C1"}}},
        {&pt::MODULE_OVERVIEW_PROMPT, {{"module_name", "M1"}, {"repo_structure", "T1"}}},
        {&pt::REPO_OVERVIEW_PROMPT, {{"repo_name", "M1"}, {"repo_structure", "T1"}}},
        {&pt::CLUSTER_PROMPT, {{"potential_core_components", "M1"}, {"module_context", "T1"}}},
    };
    for (const Case& c : cases) {
        const std::string text = pt::fill_template(*c.tmpl, c.fields);
        for (const auto& [name, value] : c.fields) EXPECT_TRUE(common::contains(text, value)) << name;
        // Each field is needed: leaving one out fails.
        for (const auto& [name, value] : c.fields) {
            // A fresh copy for each dropped field keeps c.fields whole for the next iteration, so
            // only one field is missing at a time.
            pt::TemplateFields fewer = c.fields;
            fewer.erase(name);
            EXPECT_THROW(pt::fill_template(*c.tmpl, fewer), common::KeyError) << name;
        }
    }
}

// For module path {a, b, c} the hierarchical layout links to a/b/c.md and the flat layout to c.md;
// an empty path points at the overview filename.
TEST(PromptTemplate, LinksNoteNamesThePageOfTheLayout) {
    using lorewick::config::LAYOUT_FLAT;
    using lorewick::config::LAYOUT_HIERARCHICAL;
    EXPECT_TRUE(common::contains(pt::format_links_note("c", {"a", "b", "c"}, LAYOUT_HIERARCHICAL), "\"a/b/c.md\""));
    EXPECT_TRUE(common::contains(pt::format_links_note("c", {"a", "b", "c"}, LAYOUT_FLAT), "\"c.md\""));
    EXPECT_TRUE(common::contains(pt::format_links_note("m", {}, LAYOUT_HIERARCHICAL),
                                 "\"" + lorewick::config::OVERVIEW_FILENAME + "\""));
}

TEST(PromptTemplate, SystemPromptsCarryNameLocationAndInstructions) {
    // Both formatters share one signature, so the same checks run on each: the quoted name, the
    // hierarchical page location core/store.md, and the extra instructions placed at the very end.
    for (auto* format : {&pt::format_system_prompt, &pt::format_leaf_system_prompt}) {
        const std::string with = format("store", std::string("Write in French."), {"core", "store"}, "hierarchical");
        EXPECT_TRUE(common::contains(with, "\"store\""));
        EXPECT_TRUE(common::contains(with, "core/store.md"));
        EXPECT_TRUE(ends_with(with, "Write in French."));
        // With no extra instructions, no "Additional instructions" section may appear at all.
        const std::string without = format("store", std::nullopt, {"store"}, "flat");
        EXPECT_FALSE(common::contains(without, "Additional instructions"));
    }
    // The leaf and non-leaf system prompts are required to differ for the same inputs.
    EXPECT_NE(pt::format_system_prompt("m", std::nullopt, {"m"}, "flat"),
              pt::format_leaf_system_prompt("m", std::nullopt, {"m"}, "flat"));
}

TEST(PromptTemplate, UserPromptCarriesTreeCodeAndNote) {
    lorewick::graph::ComponentGraph graph;
    lorewick::graph::Node node;
    node.id = "src/a.py::f";
    node.relative_path = "src/a.py";
    // The code is padded with blank lines and holds the text "{module_name}". The expected block
    // shows the blank lines trimmed inside the fence and the brace text left unfilled.
    node.source_code = "\n\ndef f():\n    return '{module_name}'\n\n";
    node.language = "python";
    graph.insert(node.id, node);
    const ordered_json tree = {{"m", {{"components", {"src/a.py::f"}}}}};
    // "gone::x" has no node in the graph, so it must not appear in the prompt at all.
    const std::string prompt = pt::format_user_prompt("m", {"src/a.py::f", "gone::x"}, graph, tree, {"m"}, "flat");
    EXPECT_TRUE(common::contains(prompt, "```python\ndef f():\n    return '{module_name}'\n```"));
    common::DumpOptions indented;
    indented.indent = 2;
    // The tree is expected verbatim as it dumps with an indent of 2.
    EXPECT_TRUE(common::contains(prompt, common::dumps(tree, indented)));
    EXPECT_FALSE(common::contains(prompt, "gone::x"));
    EXPECT_TRUE(ends_with(prompt, "\n\n" + pt::format_links_note("m", {"m"}, "flat")));
    // A null tree still gives a prompt, with a placeholder where the tree would go.
    EXPECT_TRUE(common::contains(pt::format_user_prompt("m", {}, graph, nullptr, {"m"}, "flat"),
                                 "<MODULE_TREE placeholder>"));
}

TEST(PromptTemplate, ClusterPromptForRepositoryOrModule) {
    // A null module name selects the whole-repository form, which asks for grouped components and
    // shows no module tree.
    const std::string whole = pt::format_cluster_prompt("src/a.py: f, g", ordered_json::object(), nullptr);
    EXPECT_TRUE(common::contains(whole, "src/a.py: f, g"));
    EXPECT_TRUE(common::contains(whole, "<GROUPED_COMPONENTS>"));
    EXPECT_FALSE(common::contains(whole, "<MODULE_TREE>"));
    // Naming a module switches to the module form, which quotes the name and includes the tree
    // section.
    const std::string part = pt::format_cluster_prompt("x", {{"core", ordered_json::object()}}, "core");
    EXPECT_TRUE(common::contains(part, "module \"core\""));
    EXPECT_TRUE(common::contains(part, "<MODULE_TREE>"));
}

// An answer to the cluster prompt is read whole or not at all.
TEST(PromptTemplate, GroupingAnswerIsReadWholeOrNotAtAll) {
    // The "schema" module has no path key; the expected groups read that as an empty path.
    const std::string two =
        R"({"query": {"path": "src/db", "components": ["src/db/q.py::Query", "src/db/q.py::run"]}, )"
        R"("schema": {"components": ["src/db/s.py::Table"]}})";
    const std::vector<cm::ComponentGroup> groups = {
        {"query", "src/db", {"src/db/q.py::Query", "src/db/q.py::run"}},
        {"schema", "", {"src/db/s.py::Table"}},
    };
    struct Case {
        std::string reply;
        std::optional<std::vector<cm::ComponentGroup>> want;
    };
    // An empty object inside the tags gives an empty vector, not nullopt, so "no groups" stays
    // distinct from an unreadable answer. Each malformed case, from missing or unclosed tags to
    // wrong value types, gives nullopt with no partial result.
    const std::vector<Case> cases = {
        {"Here it is:\n<GROUPED_COMPONENTS>\n" + two + "\n</GROUPED_COMPONENTS>\n", groups},
        // A fence inside the tags; the last block counts.
        {"<GROUPED_COMPONENTS>{}</GROUPED_COMPONENTS> then\n<GROUPED_COMPONENTS>\n```json\n" + two +
             "\n```\n</GROUPED_COMPONENTS>",
         groups},
        {"<GROUPED_COMPONENTS>{}</GROUPED_COMPONENTS>", std::vector<cm::ComponentGroup>{}},
        {two, std::nullopt},                                                       // no tags
        {"<GROUPED_COMPONENTS>" + two, std::nullopt},                              // never closed
        {"<GROUPED_COMPONENTS>{\"a\": </GROUPED_COMPONENTS>", std::nullopt},       // not JSON
        {"<GROUPED_COMPONENTS>[\"a\"]</GROUPED_COMPONENTS>", std::nullopt},        // not an object
        {"<GROUPED_COMPONENTS>{\"a\": [\"x\"]}</GROUPED_COMPONENTS>", std::nullopt},  // a list, not a module
        {"<GROUPED_COMPONENTS>{\"a\": {\"path\": \"p\"}}</GROUPED_COMPONENTS>", std::nullopt},
        {"<GROUPED_COMPONENTS>{\"a\": {\"components\": [\"x\", 1]}}</GROUPED_COMPONENTS>", std::nullopt},
    };
    // Comparing optionals checks both whether a result exists and, when it does, every group in
    // it.
    for (const auto& c : cases) EXPECT_EQ(cm::parse_grouped_components(c.reply), c.want) << c.reply;
}

// ---- generation prompts: tools, parents, the overview, bounds --------------------------------

namespace {

// A tree of `parents` top-level modules of `leaves` leaves each, named
// "pkgP" and "pkgP_modL", every module owning one component.
ordered_json wide_tree(int parents, int leaves) {
    // Parents own no components of their own; each leaf owns "pkgP/pkgP_modL.py::f", so leaf names
    // are unique across the whole tree.
    ordered_json tree = ordered_json::object();
    for (int p = 0; p < parents; ++p) {
        const std::string parent = "pkg" + std::to_string(p);
        ordered_json children = ordered_json::object();
        for (int l = 0; l < leaves; ++l) {
            const std::string leaf = parent + "_mod" + std::to_string(l);
            children[leaf] = {{"components", {parent + "/" + leaf + ".py::f"}}, {"children", ordered_json::object()}};
        }
        tree[parent] = {{"components", ordered_json::array()}, {"children", std::move(children)}};
    }
    return tree;
}

}  // namespace

TEST(PromptTemplate, PageToolsNoteNamesEachToolAndItsUse) {
    // false selects the leaf note, which lists the page tools and the two code-reading tools but
    // not the sub-module tool.
    const std::string leaf = pt::format_page_tools_note(false);
    for (const char* tool : {"write_page(path, content)", "read_page(path)", "edit_page(path, old_text, new_text)",
                             "read_components(component_ids)", "read_file(path)", "mcp__lorewick_<id>__write_page"})
        EXPECT_TRUE(common::contains(leaf, tool)) << tool;
    EXPECT_TRUE(common::contains(leaf, "Write this module's page with it."));
    EXPECT_FALSE(common::contains(leaf, "document_sub_module"));
    // true selects the parent note, which adds the tools for recording and documenting
    // sub-modules.
    const std::string parent = pt::format_page_tools_note(true);
    EXPECT_TRUE(common::contains(parent, "record_sub_modules(sub_modules)"));
    EXPECT_TRUE(common::contains(parent, "document_sub_module(name)"));
}

TEST(PromptTemplate, AParentIsShownItsChildrensPagesAndItsOwnCode) {
    lorewick::graph::ComponentGraph graph;
    lorewick::graph::Node node;
    node.id = "core/__init__.py::setup";
    node.relative_path = "core/__init__.py";
    node.source_code = "def setup(): pass";
    graph.insert(node.id, node);
    // zeta is listed before alpha, so the order check below shows the pages follow the tree's
    // order, not alphabetical order.
    const ordered_json tree = common::loads(R"({"core": {"components": ["core/__init__.py::setup"], "children": {
        "zeta": {"components": ["z.py::Z"], "children": {}},
        "alpha": {"components": ["a.py::A"], "children": {}}}},
      "cli": {"components": ["cli.py::main"], "children": {}}})");
    // ChildPages maps a child module's name to its page text, which is embedded as that child's
    // "docs" value.
    const pt::ChildPages pages = {{"zeta", "# Zeta\n\nZeta reads the wire."}, {"alpha", "# Alpha\n\nAlpha keeps state."}};
    const std::string prompt = pt::format_parent_user_prompt("core", {"core/__init__.py::setup"}, graph, tree, {"core"}, pages,
                                                             "hierarchical");
    EXPECT_TRUE(prompt.starts_with("Write the overview of the module \"core\" from the documentation of its sub-modules."));
    // The structure the overview prompt expects: the tree, each child with its page as "docs".
    EXPECT_TRUE(common::contains(prompt, R"("docs": "# Zeta\n\nZeta reads the wire.")")) << prompt;
    EXPECT_TRUE(common::contains(prompt, R"("docs": "# Alpha\n\nAlpha keeps state.")"));
    EXPECT_LT(prompt.find("Zeta reads"), prompt.find("Alpha keeps"));
    EXPECT_TRUE(common::contains(prompt, "def setup(): pass"));
    // The parent prompt uses no <OVERVIEW> tags, and because this small tree fits, no trimming is
    // reported.
    EXPECT_FALSE(common::contains(prompt, "<OVERVIEW>"));
    EXPECT_TRUE(ends_with(prompt, "\n\n" + pt::format_links_note("core", {"core"}, "hierarchical")));
    EXPECT_FALSE(common::contains(prompt, "trimmed"));

    // The repository overview takes top-level pages instead of child pages and links to the
    // overview filename.
    const std::string overview =
        pt::format_overview_user_prompt("shop", tree, {{"core", "# Core page"}, {"cli", "# Cli page"}}, "hierarchical");
    EXPECT_TRUE(overview.starts_with("Write the overview of the repository \"shop\"."));
    EXPECT_TRUE(common::contains(overview, R"("docs": "# Core page")"));
    EXPECT_TRUE(common::contains(overview, R"("docs": "# Cli page")"));
    EXPECT_TRUE(common::contains(overview, "\"" + lorewick::config::OVERVIEW_FILENAME + "\""));

    // A child page larger than its share of the budget is cut, visibly.
    const std::string huge(3 * pt::PROMPT_BUDGET_BYTES, 'x');
    // zeta's page is three times the whole budget, so it must be cut with the marker while alpha's
    // short page stays whole and the prompt stays under budget.
    const std::string cut = pt::format_parent_user_prompt("core", {}, graph, tree, {"core"},
                                                          {{"zeta", huge}, {"alpha", "# Alpha"}}, "hierarchical");
    EXPECT_TRUE(common::contains(cut, "[... page cut here: the rest does not fit this prompt's budget]"));
    EXPECT_TRUE(common::contains(cut, R"("docs": "# Alpha")"));
    EXPECT_LT(cut.size(), pt::PROMPT_BUDGET_BYTES);
}

// Whatever the size of the tree, a module's prompt keeps within the budget
// and shows the module's neighbourhood: its ancestors, its siblings, its
// own subtree and the top level, saying that the tree was trimmed.
// A tree is shown whole only when its text, as written (non-ASCII
// characters escaped, six bytes each or twelve for an astral one), fits the
// room; a tree a little smaller than the room is shown whole.
TEST(PromptTemplate, ATreeShownWholeFitsItsRoomAsWritten) {
    // The letters are one-, two-, three- and four-byte UTF-8 sequences, so the same tree of
    // 20-letter names has a different written size for each.
    for (const std::string letter : {"a", "\xc3\xa9", "\xe6\xa8\xa1", "\xf0\x9d\x90\x80"}) {
        ordered_json tree = ordered_json::object();
        for (int i = 0; i < 10; ++i) {
            std::string name;
            for (int k = 0; k < 20; ++k) name += letter;
            tree[name + std::to_string(i)] = {{"components", {"m.py::f" + std::to_string(i)}},
                                              {"children", ordered_json::object()}};
        }
        common::DumpOptions options;
        options.indent = 2;
        // written is the dumped size of the tree with an indent of 2, used as the yardstick for
        // the rooms tested next.
        const std::size_t written = common::dumps(tree, options).size();
        SCOPED_TRACE(letter + ": " + std::to_string(written) + " bytes written");
        // Rooms of half the written size and of one byte less must trim; a room 200 bytes larger
        // than written must show the tree whole.
        for (const std::size_t room : {written / 2, written - 1}) EXPECT_TRUE(pt::tree_view(tree, {}, room).trimmed);
        EXPECT_FALSE(pt::tree_view(tree, {}, written + 200).trimmed);
    }
}

TEST(PromptTemplate, PromptsStayWithinTheBudgetAsTheTreeGrows) {
    // An empty graph contributes no code, so the prompt size comes from the tree and fixed text
    // alone.
    const lorewick::graph::ComponentGraph graph;
    // The user prompt must leave this reserve free for the system prompt, so the size checks add
    // it to the prompt's length.
    const std::size_t system_reserve = pt::SYSTEM_PROMPT_RESERVE_BYTES;
    // A 3-by-4 tree fits, so nothing is trimmed and even a module under another parent, pkg2_mod3,
    // is shown.
    const std::string small = pt::format_user_prompt("pkg1_mod2", {}, graph, wide_tree(3, 4), {"pkg1", "pkg1_mod2"}, "flat");
    EXPECT_FALSE(common::contains(small, pt::TREE_TRIMMED_NOTE));
    EXPECT_TRUE(common::contains(small, "pkg2_mod3"));

    struct Case {
        int parents, leaves;
    };
    // Three shapes outgrow the budget: 20000 leaves under 400 parents, 1000 siblings under each of
    // 20 parents, and 20000 top-level modules with no children. With no leaves the path is the
    // parent alone.
    for (const Case c : {Case{400, 50}, Case{20, 1000}, Case{20000, 0}}) {
        const ordered_json tree = wide_tree(c.parents, c.leaves);
        const std::string parent = "pkg" + std::to_string(c.parents / 2);
        const std::string leaf = parent + "_mod" + std::to_string(c.leaves / 2);
        const pt::ModulePath path = c.leaves ? pt::ModulePath{parent, leaf} : pt::ModulePath{parent};
        const std::string prompt = pt::format_user_prompt(path.back(), {}, graph, tree, path, "flat");
        SCOPED_TRACE(std::to_string(c.parents) + "x" + std::to_string(c.leaves));
        EXPECT_LE(prompt.size() + system_reserve, pt::PROMPT_BUDGET_BYTES);
        EXPECT_TRUE(common::contains(prompt, pt::TREE_TRIMMED_NOTE));
        EXPECT_TRUE(common::contains(prompt, "\"" + path.back() + "\": {"));  // the module itself
        EXPECT_TRUE(common::contains(prompt, "\"" + parent + "\": {"));       // its ancestor
        if (c.leaves) {
            // Its neighbours are shown, other parents' leaves are not.
            EXPECT_TRUE(common::contains(prompt, "\"" + parent + "_mod" + std::to_string(c.leaves / 2 + 1) + "\""));
            // The chosen parent is pkg10 or later in every case, so pkg0_mod0 belongs to another
            // parent and must be left out.
            EXPECT_FALSE(common::contains(prompt, "\"pkg0_mod0\""));
        }
        // The overview: the top level with the pages it is given.
        const std::string overview = pt::format_overview_user_prompt("repo", tree, {{"pkg0", "# pkg0 page"}}, "flat");
        EXPECT_LE(overview.size() + system_reserve, pt::PROMPT_BUDGET_BYTES);
        EXPECT_TRUE(common::contains(overview, pt::TREE_TRIMMED_NOTE));
        EXPECT_TRUE(common::contains(overview, R"("docs": "# pkg0 page")"));
        // For the leafless case the && makes this check pass trivially, because there is no leaf
        // to look for.
        EXPECT_FALSE(common::contains(overview, "\"" + leaf + "\"") && c.leaves);
    }
}

namespace {

// One module whose `count` components live in one file, as a library
// written as a single module is: many small functions and a few large
// classes (sizes from 80 bytes up, growing with the fourth power).
struct OneFileModule {
    lorewick::graph::ComponentGraph graph;
    std::vector<std::string> ids;
    ordered_json tree;
    // Total bytes of generated code, used to assert that the module really is several times the
    // budget.
    std::size_t code_bytes = 0;
};

OneFileModule one_file_module(int count) {
    OneFileModule m;
    for (int i = 0; i < count; ++i) {
        // With count 400, 37 shares no factor with 400, so i*37 % 400 visits each of 0..399 once
        // in a shuffled order. For example, i = 1 gives x = 0.0925 and a target size of about 80
        // bytes, while x = 399/400 gives about 3446 bytes.
        const double x = static_cast<double>((i * 37) % count) / count;
        const std::size_t size = 80 + static_cast<std::size_t>(3400 * x * x * x * x);
        lorewick::graph::Node node;
        node.id = "lib/app.py::Part" + std::to_string(i);
        node.relative_path = "lib/app.py";
        node.language = "python";
        std::string code = "def part" + std::to_string(i) + "(value):\n";
        while (code.size() < size) code += "    value = value * 3 + 1\n";
        m.code_bytes += code.size();
        node.source_code = code;
        m.graph.insert(node.id, node);
        m.ids.push_back(node.id.str());
    }
    // A single module "app" lists every component, so all of them compete for the same prompt.
    m.tree = {{"app", {{"components", m.ids}, {"children", ordered_json::object()}}}};
    return m;
}

}  // namespace

// A module whose code is several times the budget: the prompt carries the
// whole code of most of its components and names every one, and together
// with its system prompt it fills the budget to within 2 %.
TEST(PromptTemplate, ALargeModulesPromptFillsItsBudgetWithCode) {
    const OneFileModule m = one_file_module(400);
    ASSERT_GE(m.code_bytes, 300u * 1024u);
    const pt::ModulePath path = {"app"};
    // The system prompt is built as the leaf system prompt plus the tools note, and its size is
    // passed to format_user_prompt so the user prompt leaves exactly that much room.
    const std::string system = pt::format_leaf_system_prompt("app", std::nullopt, path, "hierarchical") + "\n\n" +
                               pt::format_page_tools_note(false);
    const std::string prompt =
        pt::format_user_prompt("app", m.ids, m.graph, m.tree, path, "hierarchical", system.size());
    const std::size_t total = system.size() + prompt.size();
    EXPECT_LE(total, pt::PROMPT_BUDGET_BYTES);
    // Together the two prompts must land between 98 % and 100 % of the budget.
    EXPECT_GE(total, pt::PROMPT_BUDGET_BYTES * 98 / 100);

    std::size_t whole = 0;
    for (const auto& id : m.ids) {
        const bool shown = common::contains(prompt, "## Component: " + id + "\n");
        // A component counts as whole when its header is present and no read_components hint names
        // it, since such a hint marks a cut one.
        whole += shown && !common::contains(prompt, "read_components([\"" + id + "\"])");
        EXPECT_TRUE(shown || common::contains(prompt, "\n- " + id + " (lib/app.py)")) << id;
    }
    // More than half of the 400 components must keep their whole code.
    EXPECT_GT(whole, m.ids.size() / 2);
    EXPECT_TRUE(common::contains(prompt, "read_components(component_ids) or read_file(path)"));
}
