#include "lorewick/src/be/prompt_template.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "lorewick/src/config.hpp"

namespace pt = lorewick::prompt_template;
using common::ordered_json;

namespace {

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(PromptTemplate, FillsFieldsInOnePass) {
    // A value holding a field name is inserted as it is, never filled again.
    EXPECT_EQ(pt::fill_template("{a}-{b} {{x}}", {{"a", "{b}"}, {"b", "B"}}), "{b}-B {x}");
    EXPECT_THROW(pt::fill_template("{missing}", {}), common::KeyError);
    for (const char* bad : {"a { b", "a } b", "{a"}) EXPECT_THROW(pt::fill_template(bad, {{"a", ""}}), common::ValueError) << bad;
}

TEST(PromptTemplate, TemplatesNameTheirFields) {
    struct Case {
        const std::string* tmpl;
        pt::TemplateFields fields;
    };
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
            pt::TemplateFields fewer = c.fields;
            fewer.erase(name);
            EXPECT_THROW(pt::fill_template(*c.tmpl, fewer), common::KeyError) << name;
        }
    }
}

TEST(PromptTemplate, LinksNoteNamesThePageOfTheLayout) {
    using lorewick::config::LAYOUT_FLAT;
    using lorewick::config::LAYOUT_HIERARCHICAL;
    EXPECT_TRUE(common::contains(pt::format_links_note("c", {"a", "b", "c"}, LAYOUT_HIERARCHICAL), "\"a/b/c.md\""));
    EXPECT_TRUE(common::contains(pt::format_links_note("c", {"a", "b", "c"}, LAYOUT_FLAT), "\"c.md\""));
    EXPECT_TRUE(common::contains(pt::format_links_note("m", {}, LAYOUT_HIERARCHICAL),
                                 "\"" + lorewick::config::OVERVIEW_FILENAME + "\""));
}

TEST(PromptTemplate, SystemPromptsCarryNameLocationAndInstructions) {
    for (auto* format : {&pt::format_system_prompt, &pt::format_leaf_system_prompt}) {
        const std::string with = format("store", std::string("Write in French."), {"core", "store"}, "hierarchical");
        EXPECT_TRUE(common::contains(with, "\"store\""));
        EXPECT_TRUE(common::contains(with, "core/store.md"));
        EXPECT_TRUE(ends_with(with, "Write in French."));
        const std::string without = format("store", std::nullopt, {"store"}, "flat");
        EXPECT_FALSE(common::contains(without, "Additional instructions"));
    }
    EXPECT_NE(pt::format_system_prompt("m", std::nullopt, {"m"}, "flat"),
              pt::format_leaf_system_prompt("m", std::nullopt, {"m"}, "flat"));
}

TEST(PromptTemplate, UserPromptCarriesTreeCodeAndNote) {
    lorewick::graph::ComponentGraph graph;
    lorewick::graph::Node node;
    node.id = "src/a.py::f";
    node.relative_path = "src/a.py";
    node.source_code = "\n\ndef f():\n    return '{module_name}'\n\n";
    node.language = "python";
    graph.insert(node.id, node);
    const ordered_json tree = {{"m", {{"components", {"src/a.py::f"}}}}};
    const std::string prompt = pt::format_user_prompt("m", {"src/a.py::f", "gone::x"}, graph, tree, {"m"}, "flat");
    EXPECT_TRUE(common::contains(prompt, "```python\ndef f():\n    return '{module_name}'\n```"));
    common::DumpOptions indented;
    indented.indent = 2;
    EXPECT_TRUE(common::contains(prompt, common::dumps(tree, indented)));
    EXPECT_FALSE(common::contains(prompt, "gone::x"));
    EXPECT_TRUE(ends_with(prompt, "\n\n" + pt::format_links_note("m", {"m"}, "flat")));
    EXPECT_TRUE(common::contains(pt::format_user_prompt("m", {}, graph, nullptr, {"m"}, "flat"),
                                 "<MODULE_TREE placeholder>"));
}

TEST(PromptTemplate, ClusterPromptForRepositoryOrModule) {
    const std::string whole = pt::format_cluster_prompt("src/a.py: f, g", ordered_json::object(), nullptr);
    EXPECT_TRUE(common::contains(whole, "src/a.py: f, g"));
    EXPECT_TRUE(common::contains(whole, "<GROUPED_COMPONENTS>"));
    EXPECT_FALSE(common::contains(whole, "<MODULE_TREE>"));
    const std::string part = pt::format_cluster_prompt("x", {{"core", ordered_json::object()}}, "core");
    EXPECT_TRUE(common::contains(part, "module \"core\""));
    EXPECT_TRUE(common::contains(part, "<MODULE_TREE>"));
}
