// The product's tool kit: what it reads and where it may write, directly
// and through its MCP server.

#include "lorewick/src/be/kro_toolkit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/module_tree.hpp"
#include "tests/support/planted_files.hpp"

namespace {

using common::ordered_json;
using lorewick::kro_toolkit::KroToolKit;
namespace files = common::files;
namespace paths = common::paths;
using ::testing::HasSubstr;

struct KroToolKitTest : ::testing::Test {
    files::TempDir root{"kit"};
    ordered_json tree = common::loads(R"({"core": {"components": ["a.py::f", "a.py::h"], "children": {}},
                                          "other": {"components": ["b.py::g"], "children": {}}})");
    lorewick::graph::ComponentGraph graph;

    std::string docs() const { return paths::join(root.path(), "docs"); }
    std::string repo() const { return paths::join(root.path(), "repo"); }

    void SetUp() override {
        files::make_dirs(docs());
        files::make_dirs(repo());
        files::write_atomic(paths::join(repo(), "a.py"), "def f(): pass\n");
        files::write_atomic(paths::join(root.path(), "secret.txt"), "secret\n");
        lorewick::graph::Node n;
        n.id = "a.py::f";
        n.relative_path = "a.py";
        n.source_code = "def f(): pass";
        graph.insert(n.id, n);
        for (const char* id : {"a.py::h", "b.py::g"}) {
            lorewick::graph::Node m;
            m.id = id;
            graph.insert(m.id, m);
        }
    }

    lorewick::backend::LoreWickDeps deps() {
        lorewick::backend::LoreWickDeps d;
        d.absolute_docs_path = docs();
        d.absolute_repo_path = repo();
        d.components = &graph;
        d.path_to_current_module = {"core"};
        d.current_module_name = "core";
        d.module_tree = &tree;
        return d;
    }
};

TEST_F(KroToolKitTest, WritesPagesOnlyUnderTheDocsFolderAndWithinTheWriteSet) {
    ASSERT_EQ(::symlink(root.path().c_str(), paths::join(docs(), "out").c_str()), 0);
    auto d = deps();
    d.allowed_write_paths = std::set<std::string>{paths::join(docs(), "core.md"), paths::join(docs(), "sub/x.md")};
    KroToolKit kit(d, nullptr, false);
    EXPECT_EQ(kit.write_page("core.md", "# Core\n"), "Wrote core.md");
    EXPECT_EQ(kit.write_page("./sub/../sub/x.md", "x"), "Wrote sub/x.md");
    EXPECT_EQ(kit.edit_page("core.md", "Core", "The core"), "Edited core.md");
    EXPECT_EQ(files::read_text(paths::join(docs(), "core.md")), "# The core\n");
    for (const char* refused : {"../escape.md", "/etc/x.md", "out/secret.md", "notes.txt", "other.md"}) {
        EXPECT_THROW(kit.write_page(refused, "x"), common::ValueError) << refused;
    }
    EXPECT_FALSE(files::exists(paths::join(root.path(), "escape.md")));
    EXPECT_FALSE(files::exists(paths::join(root.path(), "secret.md")));
    EXPECT_THROW(kit.edit_page("core.md", "absent", "x"), common::ValueError);
}

TEST_F(KroToolKitTest, ReadsStayUnderTheirRootAndAreCapped) {
    KroToolKit kit(deps(), nullptr, false);
    EXPECT_EQ(kit.read_file("a.py"), "def f(): pass\n");
    EXPECT_THROW(kit.read_file("../secret.txt"), common::ValueError);
    EXPECT_THROW(kit.read_page("../secret.txt"), common::ValueError);
    EXPECT_THAT(kit.read_components({"a.py::f", "gone"}), HasSubstr("def f(): pass"));
    files::write_atomic(paths::join(repo(), "big.txt"), std::string(lorewick::kro_toolkit::MAX_READ_BYTES + 10, 'x'));
    EXPECT_THAT(kit.read_file("big.txt"), HasSubstr("[... cut at"));
}

// Only what a reply shows is read: the bytes of a large file past that
// are never looked at (here they are not even UTF-8), and a FIFO or a
// device is refused without a blocking read.
TEST_F(KroToolKitTest, ReadsOnlyWhatTheReplyShowsOfRegularFiles) {
    KroToolKit kit(deps(), nullptr, false);
    const size_t cap = lorewick::kro_toolkit::MAX_READ_BYTES;
    // A two-byte character straddles the end of what is read.
    std::string big = std::string(cap, 'x') + "\r\n" + std::string(cap + 1, 'y') + "\xc3\xa9" + "\xff\xfe" +
                      std::string(1 << 20, 'z');
    files::write_atomic(paths::join(repo(), "big.txt"), big);
    const std::string text = kit.read_file("big.txt");
    EXPECT_EQ(text, std::string(cap, 'x') + "\n[... cut at " + std::to_string(cap) + " bytes]");
    files::write_atomic(paths::join(docs(), "big.md"), big);
    EXPECT_EQ(kit.read_page("big.md"), text);
    // Short files keep their newlines normalised and their UTF-8 checked.
    files::write_atomic(paths::join(repo(), "crlf.txt"), "a\r\nb\rc");
    EXPECT_EQ(kit.read_file("crlf.txt"), "a\nb\nc");
    files::write_atomic(paths::join(repo(), "bad.txt"), "a\xff");
    EXPECT_THROW(kit.read_file("bad.txt"), common::UnicodeDecodeError);

    ASSERT_EQ(::mkfifo(paths::join(repo(), "fifo").c_str(), 0600), 0);
    try {
        kit.read_file("fifo");
        ADD_FAILURE() << "a FIFO was read";
    } catch (const common::OSError& e) {
        EXPECT_THAT(e.what(), HasSubstr("not a regular file"));
    }
}

// Pages stay within the size every page reader takes: the agent cannot
// write a larger one, and a page no reader takes (a FIFO, a device, a
// sparse file of gigabytes) is refused unread by an edit, left as it is.
TEST_F(KroToolKitTest, PageEditsStayWithinWhatPageReadersTake) {
    KroToolKit kit(deps(), nullptr, false);
    const std::string core = paths::join(docs(), "core.md");
    EXPECT_THROW(kit.write_page("core.md", std::string(lorewick::pageplan::MAX_PAGE_FILE_BYTES + 1, 'x')),
                 common::ValueError);
    EXPECT_FALSE(files::exists(core));
    for (const auto& plant : test_support::planted_files()) {
        ASSERT_NO_FATAL_FAILURE(plant.plant(core));
        try {
            kit.edit_page("core.md", "a", "b");
            ADD_FAILURE() << plant.name << " was edited";
        } catch (const std::exception& e) {
            // (A link out of the folder is refused for that first.)
            EXPECT_THAT(e.what(), HasSubstr("core.md")) << plant.name;
        }
        files::remove_file(core);
    }
}

TEST_F(KroToolKitTest, RecordsSubModulesAndDelegatesOnlyWhenAllowed) {
    KroToolKit kit(deps(), nullptr, false);
    kit.record_sub_modules(ordered_json{{"part", {"a.py::f"}}});
    EXPECT_EQ(tree["core"]["children"]["part"]["components"], ordered_json::array({"a.py::f"}));
    EXPECT_THROW(kit.record_sub_modules(ordered_json{{"../x", ordered_json::array()}}), common::ValueError);
    EXPECT_THROW(kit.record_sub_modules(ordered_json{{"y", {1}}}), common::TypeError);
    EXPECT_FALSE(tree["core"]["children"].contains("y"));
    EXPECT_THROW(kit.document_sub_module("part"), common::ValueError);
}

// A tree change that would fail the ownership check is refused whole, as a
// tool error, and the tree stays as it was.
TEST_F(KroToolKitTest, SubModulesTakeOnlyTheModulesOwnComponentsEachOnce) {
    KroToolKit kit(deps(), nullptr, false);
    const ordered_json before = tree;
    struct Case {
        ordered_json sub_modules;
        std::string why;
    };
    const Case refused[] = {
        {{{"part", {"a.py::f"}}, {"stolen", {"b.py::g"}}}, "'b.py::g' is not owned by 'core'"},
        {{{"part", {"a.py::f", "nowhere.py::x"}}}, "'nowhere.py::x' is not in the component graph"},
        {{{"one", {"a.py::f"}}, {"two", {"a.py::h", "a.py::f"}}}, "'a.py::f' is given to more than one sub-module"},
        {{{"part", "a.py::f"}}, "must map to a list of ids"},
    };
    for (const auto& c : refused) {
        try {
            kit.record_sub_modules(c.sub_modules);
            ADD_FAILURE() << c.sub_modules.dump();
        } catch (const common::Error& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.why));
        }
        EXPECT_EQ(tree, before) << c.sub_modules.dump();
    }
    EXPECT_FALSE(kit.tree_changed());
    kit.record_sub_modules(ordered_json{{"one", {"a.py::f"}}, {"two", {"a.py::h"}}});
    EXPECT_EQ(tree["core"]["children"]["two"]["components"], ordered_json::array({"a.py::h"}));
    EXPECT_TRUE(kit.tree_changed());
}

// A sub-module's page is found by its name: a name that another module has,
// that the overview's page has, or that a page of no module has, would hand
// it a page that is not its own. Such a call is refused whole.
TEST_F(KroToolKitTest, SubModuleNamesAreNewToTheTreeAndTheFolder) {
    tree["core"]["children"]["inner"] = ordered_json{{"components", ordered_json::array()}, {"children", {{"deep", {{"components", ordered_json::array()}}}}}};
    files::write_atomic(paths::join(docs(), "guide.md"), "# A hand-written guide\n");
    files::write_atomic(paths::join(docs(), "overview.md"), "# Overview\n");
    KroToolKit kit(deps(), nullptr, false);
    const ordered_json before = tree;
    const char* refused[] = {"other", "core", "deep", "overview", "guide", ".hidden"};
    for (const char* name : refused) {
        try {
            kit.record_sub_modules(ordered_json{{"fresh", {"a.py::h"}}, {name, {"a.py::f"}}});
            ADD_FAILURE() << name;
        } catch (const common::ValueError& e) {
            EXPECT_THAT(e.what(), HasSubstr("'" + std::string(name) + "'"));
        }
        EXPECT_EQ(tree, before) << name;
    }
    // A sub-module of this module may be recorded anew under its name.
    kit.record_sub_modules(ordered_json{{"inner", {"a.py::f"}}});
    EXPECT_EQ(tree["core"]["children"]["inner"]["components"], ordered_json::array({"a.py::f"}));
}

// A name goes into page paths and into the progress and summary lines of
// every later run: one no command would take from a tree file (a line feed
// could forge such a line) is refused whole, and shown escaped.
TEST_F(KroToolKitTest, SubModuleNamesPassTheTreeFilesNameCheck) {
    KroToolKit kit(deps(), nullptr, false);
    const ordered_json before = tree;
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"a\nb", "the name 'a\\nb' holds a control character"},
        {"ok\rcore: done", "the name 'ok\\rcore: done' holds a control character"},
        {std::string("a\0b", 3), "the name 'a\\x00b' is not one safe path component"},
        {"\x1b[2K", "the name '\\x1b[2K' holds a control character"},
        {"x\x7f", "the name 'x\\x7f' holds a control character"},
        {"   ", "the name '   ' is only white space"},
        {"\t", "the name '\\t' holds a control character"},
        {"\u2003", "the name '\\u2003' is only white space"},
        {"\u00a0\u200b", "the name '\\xa0\\u200b' has no visible character"},
        {"a\u009b2J", "the name 'a\\x9b2J' holds a control character"},
        {"ok\u202e:enod", "the name 'ok\\u202e:enod' holds a bidirectional control"},
        {"..", "the name '..' is not one safe path component"},
    };
    for (const auto& [name, why] : refused) {
        try {
            kit.record_sub_modules(ordered_json{{"fresh", {"a.py::h"}}, {name, {"a.py::f"}}});
            ADD_FAILURE() << common::repr(name);
        } catch (const common::ValueError& e) {
            EXPECT_THAT(e.what(), HasSubstr(why));
            EXPECT_EQ(std::string(e.what()).find_first_of(std::string("\n\r\x1b\x7f\0", 5)), std::string::npos)
                << common::repr(e.what());
            EXPECT_TRUE(common::valid_utf8(e.what()));
            EXPECT_EQ(std::string(e.what()).find("\u009b"), std::string::npos) << common::repr(e.what());
            EXPECT_EQ(std::string(e.what()).find("\u200b"), std::string::npos) << common::repr(e.what());
        }
        EXPECT_EQ(tree, before) << common::repr(name);
    }
    EXPECT_FALSE(kit.tree_changed());
}

// A module's page file is its name and ".md": a name whose page file name
// would pass 255 bytes (counted in bytes, not characters) could never have
// its page written, so the call is refused whole.
TEST_F(KroToolKitTest, ASubModuleNameTooLongForItsPageFileIsRefused) {
    KroToolKit kit(deps(), nullptr, false);
    const ordered_json before = tree;
    std::string two_byte_letters;
    for (int i = 0; i < 127; ++i) two_byte_letters += "\xc3\xa9";
    const struct {
        std::string name;
        std::size_t page_bytes;
    } refused[] = {{std::string(253, 'a'), 256}, {two_byte_letters, 257}, {std::string(300, 'b'), 303}};
    for (const auto& c : refused) {
        try {
            kit.record_sub_modules(ordered_json{{"fresh", {"a.py::h"}}, {c.name, {"a.py::f"}}});
            ADD_FAILURE() << c.name.size();
        } catch (const common::ValueError& e) {
            EXPECT_THAT(e.what(), HasSubstr("would make a page file name of " + std::to_string(c.page_bytes) +
                                            " bytes, more than the 255 a file name may have"));
        }
        EXPECT_EQ(tree, before) << c.name.size();
    }
    const std::string longest(252, 'c');
    kit.record_sub_modules(ordered_json{{longest, {"a.py::f"}}});
    EXPECT_EQ(tree["core"]["children"][longest]["components"], ordered_json::array({"a.py::f"}));
}

// The ids a sub-module gets leave the module and the modules below it, so
// the tree the run saves passes the ownership check.
TEST_F(KroToolKitTest, IdsMoveFromTheModuleToItsSubModules) {
    tree["core"]["children"]["old"] = ordered_json{{"components", {"a.py::h"}}, {"children", ordered_json::object()}};
    KroToolKit kit(deps(), nullptr, false);
    kit.record_sub_modules(ordered_json{{"part", {"a.py::f", "a.py::h"}}});
    EXPECT_EQ(tree["core"]["components"], ordered_json::array());
    EXPECT_EQ(tree["core"]["children"]["old"]["components"], ordered_json::array());
    EXPECT_EQ(tree["core"]["children"]["part"]["components"], ordered_json::array({"a.py::f", "a.py::h"}));
    EXPECT_EQ(tree["other"]["components"], ordered_json::array({"b.py::g"}));
    std::multiset<std::string> listed;
    lorewick::module_tree::walk(tree, [&](const auto&, const ordered_json& node) {
        for (const auto& id : lorewick::module_tree::components_of(node)) listed.insert(id);
    });
    EXPECT_EQ(listed, (std::multiset<std::string>{"a.py::f", "a.py::h", "b.py::g"})) << tree.dump();
}

// A sub-module recorded anew keeps what it held: the ids it no longer lists
// go back to the current module, and its own sub-modules stay.
TEST_F(KroToolKitTest, ASubModuleRecordedAnewLosesNothing) {
    tree["core"]["components"] = ordered_json::array();
    tree["core"]["children"]["old"] = ordered_json{
        {"components", {"a.py::f", "a.py::h"}},
        {"children", {{"deep", {{"components", {"a.py::i"}}, {"children", ordered_json::object()}}}}},
        {"path", "a.py"}};
    lorewick::graph::Node n;
    n.id = "a.py::i";
    graph.insert(n.id, n);
    KroToolKit kit(deps(), nullptr, false);
    const std::string reply = kit.record_sub_modules(ordered_json{{"old", {"a.py::f"}}});
    EXPECT_THAT(reply, HasSubstr("Recorded 1 sub-module of core; 1 component that a sub-module recorded anew no "
                                 "longer lists stays with core"));
    const ordered_json want = common::loads(R"({"components": ["a.py::h"], "children": {
        "old": {"components": ["a.py::f"], "children": {
            "deep": {"components": ["a.py::i"], "children": {}}}, "path": "a.py"}}})");
    EXPECT_EQ(tree["core"], want) << tree["core"].dump();
    // Ids taken from its own sub-module move up to it; the sub-module stays.
    kit.record_sub_modules(ordered_json{{"old", {"a.py::i"}}});
    EXPECT_EQ(tree["core"]["components"], ordered_json::array({"a.py::h", "a.py::f"}));
    EXPECT_EQ(tree["core"]["children"]["old"]["components"], ordered_json::array({"a.py::i"}));
    EXPECT_EQ(tree["core"]["children"]["old"]["children"]["deep"]["components"], ordered_json::array());
}

// Whatever sub-modules are recorded, anew or not, at whatever module below
// it, the ids under a module stay the same ones, each listed once, and the
// tree outside it does not change; a refused call changes nothing.
TEST_F(KroToolKitTest, RecordingSubModulesKeepsTheIdsUnderTheModule) {
    std::vector<std::string> ids;
    for (int i = 0; i < 12; ++i) {
        ids.push_back("m.py::c" + std::to_string(i));
        lorewick::graph::Node n;
        n.id = ids.back();
        graph.insert(n.id, n);
    }
    tree["core"]["components"] = ids;
    const ordered_json other = tree["other"];
    // The ids listed by the module at `top` and the modules below it.
    auto ids_under = [&](const lorewick::module_tree::LeafPath& top) {
        std::multiset<std::string> listed;
        lorewick::module_tree::walk(tree, [&](const auto& path, const ordered_json& node) {
            if (path.size() < top.size() || !std::equal(top.begin(), top.end(), path.begin())) return;
            for (const auto& id : lorewick::module_tree::components_of(node)) listed.insert(id);
        });
        return listed;
    };
    const std::multiset<std::string> all(ids.begin(), ids.end());
    std::mt19937 random(20261215);
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    const std::vector<std::string> names = {"p0", "p1", "p2", "p3", "p4"};
    size_t recorded = 0;
    size_t anew = 0;
    for (int step = 0; step < 300; ++step) {
        // The module the call is made for: core or a module below it.
        std::vector<lorewick::module_tree::LeafPath> modules;
        lorewick::module_tree::walk(tree, [&](const auto& path, const ordered_json&) {
            if (path.front() == "core") modules.push_back(path);
        });
        auto d = deps();
        d.path_to_current_module = modules[pick(modules.size())];
        d.current_module_name = d.path_to_current_module.back();
        const std::multiset<std::string> own = ids_under(d.path_to_current_module);
        std::vector<std::string> free(own.begin(), own.end());
        std::shuffle(free.begin(), free.end(), random);
        ordered_json call = ordered_json::object();
        for (size_t k = 1 + pick(2); k > 0; --k) {
            ordered_json list = ordered_json::array();
            for (size_t n = pick(4); n > 0 && !free.empty(); --n) {
                list.push_back(free.back());
                free.pop_back();
            }
            call[names[pick(names.size())]] = list;
        }
        const ordered_json before = tree;
        const ordered_json* node = lorewick::module_tree::node_at(tree, d.path_to_current_module);
        const auto children = lorewick::module_tree::child_names(*node);
        KroToolKit kit(d, nullptr, false);
        try {
            kit.record_sub_modules(call);
            ++recorded;
            for (const auto& name : children) anew += call.contains(name);
        } catch (const common::ValueError&) {
            EXPECT_EQ(tree, before) << call.dump();
        }
        ASSERT_EQ(ids_under({"core"}), all) << "step " << step << ": " << call.dump() << "\n" << before.dump();
        ASSERT_EQ(tree["other"], other);
    }
    // The sequence recorded sub-modules, anew too.
    EXPECT_GT(recorded, 30u);
    EXPECT_GT(anew, 20u);
}

// An update run's kit: pages only. The tools that change the module tree
// are neither listed nor run.
TEST_F(KroToolKitTest, AKitWithoutTreeToolsNeitherOffersNorRunsThem) {
    KroToolKit kit(deps(), nullptr, false, /*tree_tools=*/false);
    auto handle = kit.as_server();
    std::vector<std::string> names;
    for (const auto& t : handle.server->tools()) names.push_back(t.name);
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("read_components", "read_file", "read_page", "write_page",
                                                       "edit_page"));
    auto reply = *handle.server->handle(nlohmann::json{
        {"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
        {"params", {{"name", "record_sub_modules"}, {"arguments", {{"sub_modules", {{"x", {"a.py::f"}}}}}}}}});
    EXPECT_THAT(reply["error"]["message"].get<std::string>(), HasSubstr("Unknown tool"));
    EXPECT_THROW(kit.record_sub_modules(ordered_json{{"x", {"a.py::f"}}}), common::ValueError);
    EXPECT_FALSE(tree["core"]["children"].contains("x"));
    handle.stop();
}

// A path too long for the system is refused before any folder of it is
// made, and a huge argument is quoted by its start only.
TEST_F(KroToolKitTest, OversizedPathsAreRefusedWholeAndQuotedShort) {
    KroToolKit kit(deps(), nullptr, false);
    std::string deep;
    for (int i = 0; i < 2100; ++i) deep += "a/";
    deep += "page.md";
    EXPECT_THROW(kit.write_page(deep, "x"), common::OSError);
    EXPECT_TRUE(files::list_dir(docs()).empty());
    const std::string huge = std::string(3'900'000, 'x') + "/../../out.md";
    try {
        kit.write_page(huge, "x");
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_LT(std::string(e.what()).size(), 300u) << std::string(e.what()).substr(0, 300);
    }
    auto d = deps();
    d.allowed_write_paths = std::set<std::string>{paths::join(docs(), "core.md")};
    KroToolKit limited(d, nullptr, false);
    try {
        limited.write_page(std::string(3'900'000, 'y') + ".md", "x");
        ADD_FAILURE();
    } catch (const common::ValueError& e) {
        EXPECT_THAT(e.what(), HasSubstr("'... (3900003 bytes) is outside the write set"));
        EXPECT_LT(std::string(e.what()).size(), 300u);
    }
}

TEST_F(KroToolKitTest, ServesItsToolsOverMcp) {
    KroToolKit kit(deps(), nullptr, false);
    auto handle = kit.as_server();
    EXPECT_THAT(handle.id(), ::testing::StartsWith("lorewick_"));
    EXPECT_THAT(handle.url(), ::testing::StartsWith("http://127.0.0.1:"));
    EXPECT_FALSE(kit.reached());
    // Requests as a client sends them.
    auto& srv = *handle.server;
    auto call = [&](const std::string& method, nlohmann::json params) {
        return *srv.handle(nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}});
    };
    call("initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", nlohmann::json::object()},
                        {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
    EXPECT_TRUE(kit.reached());
    std::vector<std::string> names;
    const auto listing = call("tools/list", nlohmann::json::object());
    for (const auto& t : listing["result"]["tools"]) names.push_back(t["name"]);
    EXPECT_THAT(names, ::testing::IsSupersetOf({"read_components", "read_file", "read_page", "write_page", "edit_page",
                                                "record_sub_modules", "document_sub_module"}));
    auto reply = call("tools/call", {{"name", "write_page"}, {"arguments", {{"path", "core.md"}, {"content", "# C\n"}}}});
    EXPECT_EQ(reply["result"]["isError"], false);
    EXPECT_EQ(files::read_text(paths::join(docs(), "core.md")), "# C\n");
    reply = call("tools/call", {{"name", "write_page"}, {"arguments", {{"path", "../x.md"}, {"content", "x"}}}});
    EXPECT_EQ(reply["result"]["isError"], true);
    handle.stop();
    EXPECT_TRUE(kit.reached());
}

// Sub-modules an agent records over the kit's HTTP endpoint are saved in
// the order the agent gave them: the tree's order is its generation order.
TEST_F(KroToolKitTest, RecordedSubModulesKeepTheOrderTheAgentSent) {
    KroToolKit kit(deps(), nullptr, false);
    auto handle = kit.as_server();
    httplib::Client client("127.0.0.1", handle.server->port());
    httplib::Headers headers{{"Accept", "application/json, text/event-stream"}};
    for (const auto& [k, v] : handle.headers()) headers.emplace(k, v);
    auto post = [&](const std::string& body) {
        auto res = client.Post("/mcp", headers, body, "application/json");
        return res ? res->body : std::string();
    };
    post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
         R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    const std::string reply =
        post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"record_sub_modules",)"
             R"("arguments":{"sub_modules":{"zeta":["a.py::f"],"alpha":[],"mid":[]}}}})");
    EXPECT_THAT(reply, HasSubstr("Recorded 3 sub-modules of core"));
    handle.stop();
    std::vector<std::string> names;
    for (const auto& [name, _] : tree["core"]["children"].items()) names.push_back(name);
    EXPECT_THAT(names, ::testing::ElementsAre("zeta", "alpha", "mid"));
}

}  // namespace

