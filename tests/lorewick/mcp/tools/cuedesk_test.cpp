/*
 * Exercises the get_prompt tool handler. It takes a JSON arguments object, picks one of six prompt
 * types from a catalog and replies with a pretty-printed JSON text that carries the catalog's
 * description and usage hint plus content rendered through the prompt_template functions. An
 * unknown prompt type gets a one-line JSON error reply, while malformed arguments or variables
 * raise typed exceptions. The tests also check how a page location and layout are derived, and
 * that prompts showing a module tree refuse a tree whose pages cannot be placed.
 */
#include "lorewick/mcp/tools/cuedesk.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/prompt_template.hpp"
#include "lorewick/src/config.hpp"
#include "lorewick/src/module_tree.hpp"

namespace cd = lorewick::mcp::tools::cuedesk;
namespace pt = lorewick::prompt_template;
using common::ordered_json;
using lorewick::config::DEFAULT_LAYOUT;

namespace {

// The catalog's type names in catalog order, written exactly as the error reply embeds them: one
// line, with items separated by a comma and a space.
const std::string CATALOG_KEYS =
    R"(["cluster", "system_complex", "system_leaf", "user", "overview_module", "overview_repo"])";

// Each call gets a fresh, empty SessionStore, so these tests rely on get_prompt needing no open
// session.
std::string ask(const ordered_json& arguments) {
    lorewick::mcp::session::SessionStore store;
    return cd::handle_get_prompt(arguments, store);
}

ordered_json content_reply(const std::string& type, const ordered_json& variables) {
    return common::loads(ask({{"prompt_type", type}, {"variables", variables}}));
}

// Gives only the rendered prompt text. Variables default to an empty object, so each type renders
// with its placeholders.
std::string content(const std::string& type, const ordered_json& variables = ordered_json::object()) {
    return content_reply(type, variables)["content"].get<std::string>();
}

}  // namespace

TEST(GetPrompt, UnknownTypesGetTheOneLineErrorReply) {
    const std::vector<std::pair<ordered_json, std::string>> cases = {
        {"Cluster", "Cluster"}, {"clust", "clust"}, {7, "7"}, {nullptr, "None"}, {true, "True"}, {7.5, "7.5"},
        {"s\xC3\xA9", "s\\u00e9"},
    };
    for (const auto& [type, shown] : cases) {
        // Here variables is null, yet nothing is raised, so the type is checked before the
        // variables are.
        EXPECT_EQ(ask({{"prompt_type", type}, {"variables", nullptr}}),
                  R"({"error": "Unknown prompt_type: )" + shown + R"(", "available_types": )" + CATALOG_KEYS + "}")
            << type.dump();
    }
}

// Non-object arguments or an array prompt_type raise TypeError, and a missing prompt_type raises
// KeyError.
TEST(GetPrompt, BadInputRaises) {
    EXPECT_THROW(ask(nullptr), common::TypeError);
    EXPECT_THROW(ask(ordered_json::array()), common::TypeError);
    EXPECT_THROW(ask(ordered_json::object()), common::KeyError);
    EXPECT_THROW(ask({{"prompt_type", ordered_json::array({"user"})}}), common::TypeError);
    // For every catalog type, variables that are given but are not an object (null, array or
    // string) raise TypeError.
    for (const auto& [type, _] : cd::detail::PROMPT_CATALOG())
        for (const ordered_json& bad : {ordered_json(nullptr), ordered_json::array(), ordered_json("x")})
            EXPECT_THROW(ask({{"prompt_type", type}, {"variables", bad}}), common::TypeError) << type;
    // These types derive a page location from module_name or module_path, so a non-string there
    // raises TypeError.
    EXPECT_THROW(content("system_complex", {{"module_name", nullptr}}), common::TypeError);
    EXPECT_THROW(content("user", {{"module_name", 5}}), common::TypeError);
    EXPECT_THROW(content("system_leaf", {{"module_path", 3}}), common::TypeError);
    // Where no page location is derived, the name is passed on whatever it is.
    EXPECT_TRUE(common::contains(content("overview_module", {{"module_name", nullptr}}), "\"None\""));
}

TEST(GetPrompt, SuccessReplyIsIndentedWithCatalogTexts) {
    const std::string text = ask({{"prompt_type", "user"}});
    const ordered_json reply = common::loads(text);
    // Entry 3 of the catalog is "user", matching its place in CATALOG_KEYS.
    const auto& [type, info] = cd::detail::PROMPT_CATALOG()[3];
    ASSERT_EQ(type, "user");
    const ordered_json expected = {{"prompt_type", "user"},
                                   {"description", info.description},
                                   {"usage_hint", info.usage_hint},
                                   {"content", reply["content"]}};
    // Comparing whole texts pins both the key order shown here and the indentation.
    EXPECT_EQ(text, common::dumps_pretty(expected));
    // The placeholder's em dash is written as itself.
    EXPECT_TRUE(common::contains(text, "<CORE_COMPONENT_CODES placeholder \xE2\x80\x94 use read_code_components"));
}

TEST(GetPrompt, PageLocation) {
    const std::vector<std::pair<ordered_json, std::vector<std::string>>> cases = {
        {"a//b/", {"a", "b"}},
        {"/", {}},
        {"", {"m"}},
        {ordered_json::array(), {"m"}},
        {nullptr, {"m"}},
        {ordered_json::array({"x/y"}), {"x/y"}},
        {ordered_json::array({"a", "b"}), {"a", "b"}},
    };
    for (const auto& [given, path] : cases) {
        // "a//b/" is split on "/" with empty parts dropped, and "/" gives an empty path. An empty
        // string, empty array or null falls back to the name "m". An array is taken as given, so
        // "x/y" stays one part.
        auto [got, layout] = cd::detail::page_location({{"module_path", given}}, "m");
        EXPECT_EQ(got, path) << given.dump();
        EXPECT_EQ(layout, DEFAULT_LAYOUT);
    }
    // An empty or null layout falls back to the default. Any other string, even "odd", is passed
    // on unchanged.
    for (const ordered_json& empty : {ordered_json(""), ordered_json(nullptr)})
        EXPECT_EQ(cd::detail::page_location({{"layout", empty}}, "m").second, DEFAULT_LAYOUT);
    EXPECT_EQ(cd::detail::page_location({{"layout", "flat"}}, "m").second, "flat");
    EXPECT_EQ(cd::detail::page_location({{"layout", "odd"}}, "m").second, "odd");
    // With no module_path the fallback name is used, so a null name raises TypeError.
    EXPECT_THROW(cd::detail::page_location(ordered_json::object(), nullptr), common::TypeError);
}

TEST(GetPrompt, RendersEachTypeThroughTheTemplates) {
    // With no variables, each type renders its placeholders; the leaf prompt, for example, uses
    // "MODULE_NAME" as both name and one-part path.
    EXPECT_EQ(content("cluster"),
              pt::format_cluster_prompt("<POTENTIAL_CORE_COMPONENTS placeholder>", ordered_json::object(), nullptr));
    EXPECT_EQ(content("system_leaf"),
              pt::format_leaf_system_prompt("MODULE_NAME", std::nullopt, {"MODULE_NAME"}, DEFAULT_LAYOUT));
    // Module path "a/m" reaches the template as the parts {"a", "m"}.
    EXPECT_EQ(content("system_complex", {{"module_name", "m"}, {"module_path", "a/m"}, {"layout", "flat"},
                                         {"custom_instructions", "Be brief."}}),
              pt::format_system_prompt("m", std::string("Be brief."), {"a", "m"}, "flat"));

    // The user prompt: the tree as indented JSON with non-ASCII escaped, the
    // links note after two line feeds; a value holding a field name stays.
    const ordered_json tree = {{"caf\xC3\xA9", {{"components", {"{module_name}"}}}}};
    const std::string user = content("user", {{"module_name", "m"}, {"module_tree", tree}});
    EXPECT_TRUE(common::contains(user, "{\n  \"caf\\u00e9\": {\n    \"components\": [\n      \"{module_name}\""));
    EXPECT_TRUE(user.ends_with("\n\n" + pt::format_links_note("m", {"m"}, DEFAULT_LAYOUT)));
    // An empty module tree leaves the placeholder in place.
    EXPECT_TRUE(common::contains(content("user", {{"module_tree", ordered_json::object()}}), "<MODULE_TREE placeholder>"));

    // A string repo_structure is filled in verbatim, line feed and leading space included.
    const std::string verbatim = content("overview_repo", {{"repo_name", "r"}, {"repo_structure", "a\n b"}});
    EXPECT_EQ(verbatim, pt::fill_template(pt::REPO_OVERVIEW_PROMPT, {{"repo_name", "r"}, {"repo_structure", "a\n b"}}));
    const std::string listed = content("overview_module", {{"repo_structure", ordered_json::array({"\xC3\xA9"})}});
    EXPECT_EQ(listed, pt::fill_template(pt::MODULE_OVERVIEW_PROMPT,
                                        {{"module_name", "MODULE_NAME"}, {"repo_structure", "[\n    \"\\u00e9\"\n]"}}));
}

// A hint sends the agent only to what the reply itself carries: the page's
// place is the prompt's own "Page location" line.
TEST(GetPrompt, PageHintsPointAtThePromptsPageLocation) {
    for (const char* type : {"system_leaf", "system_complex"}) {
        const ordered_json reply =
            content_reply(type, {{"module_name", "io"}, {"module_path", "core/io"}, {"layout", "hierarchical"}});
        EXPECT_TRUE(common::contains(reply["usage_hint"].get<std::string>(), "\"Page location\" line")) << type;
        EXPECT_TRUE(common::contains(reply["content"].get<std::string>(),
                                     "Page location: write the page of \"io\" to \"core/io.md\""))
            << type;
    }
}

// A module tree handed in is read as the commands read one: a tree whose
// pages would collide or leave the folder is refused, naming each module.
TEST(GetPrompt, ATreeWhosePagesCannotBePlacedIsRefused) {
    // Each tree is paired with the start of the line naming its offending module: two leaves both
    // named "models", a top module named "overview", and a child named "..", which is shown
    // quoted.
    const std::vector<std::pair<ordered_json, std::string>> trees = {
        {common::loads(R"({"api": {"children": {"models": {}}}, "db": {"children": {"models": {}}}})"),
         "db/models: the name 'models' is taken by api/models"},
        {common::loads(R"({"overview": {"components": []}})"), "overview: "},
        {common::loads(R"({"api": {"children": {"..": {}}}})"), "api/'..': "},
    };
    for (const char* type : {"user", "cluster"}) {
        for (const auto& [tree, line] : trees) {
            try {
                content(type, {{"module_name", "api"}, {"module_tree", tree}});
                ADD_FAILURE() << type << " " << tree.dump();
            } catch (const lorewick::module_tree::UnplaceableTreeError& e) {
                // Each offending module is named on its own line, after a line feed and two
                // spaces.
                EXPECT_TRUE(common::contains(e.what(), "\n  " + line)) << e.what();
            }
        }
    }
    // A tree whose pages fit renders normally.
    EXPECT_FALSE(content("user", {{"module_tree", common::loads(R"({"api": {"children": {"io": {}}}})")}}).empty());
}

// The prompts that never show the tree do not read it: a tree that could
// not be placed is no reason to refuse them.
TEST(GetPrompt, PromptsThatDoNotShowTheTreeIgnoreIt) {
    // This is the same colliding tree that the prompts showing a tree refuse.
    const ordered_json tree =
        common::loads(R"({"api": {"children": {"models": {}}}, "db": {"children": {"models": {}}}})");
    for (const char* type : {"system_leaf", "system_complex", "overview_module", "overview_repo"}) {
        const ordered_json variables = {{"module_name", "api"}, {"module_tree", tree}};
        std::string text;
        EXPECT_NO_THROW(text = content(type, variables)) << type;
        EXPECT_FALSE(text.empty()) << type;
    }
}
