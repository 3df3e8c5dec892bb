#include "lorewick/src/graph.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"

using namespace lorewick::graph;

TEST(Graph, RoundTripKeepsOrderAndAbsence) {
    auto j = common::loads(R"({"b.py::f": {"name": "f", "depends_on": ["a.py::g"], "parameters": ["x"]},
                              "a.py::g": {"name": "g", "relative_path": null}})");
    ComponentGraph g = graph_from_json(j);
    ASSERT_EQ(g.keys(), (std::vector<std::string>{"b.py::f", "a.py::g"}));
    EXPECT_EQ(g.at("b.py::f").depends_on->front(), "a.py::g");
    EXPECT_FALSE(g.at("a.py::g").relative_path);
    EXPECT_FALSE(g.at("a.py::g").depends_on);
    EXPECT_EQ(common::dumps(graph_to_json(g)),
              R"({"b.py::f": {"name": "f", "depends_on": ["a.py::g"], "parameters": ["x"]}, "a.py::g": {"name": "g"}})");
}

TEST(Graph, BadShapesAreClearErrors) {
    EXPECT_THROW(graph_from_json(common::loads("[]")), common::ValueError);
    EXPECT_THROW(graph_from_json(common::loads(R"({"x": 1})")), common::ValueError);
    EXPECT_THROW(graph_from_json(common::loads(R"({"x": {"depends_on": [1]}})")), common::ValueError);
}

// --- graph files ------------------------------------------------------------

namespace {

// What a read ended in: the graph as JSON text, or the error's kind and text.
std::string outcome(const std::function<ComponentGraph()>& read) {
    try {
        ComponentGraph g = read();
        std::string out = common::dumps(graph_to_json(g));
        // Records carry their own ids.
        for (const auto& [id, node] : g)
            if (node.id != id) out += " [id of " + id.str() + " is " + node.id.str() + "]";
        return out;
    } catch (const std::exception& e) {
        return common::kind_of(e) + ": " + e.what();
    }
}

std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A JSON string body with escapes between runs of plain text of every
// length from 0 to `longest`: texts are unescaped where they lie, in blocks.
std::string escapes_between_runs(size_t longest) {
    const char* escapes[] = {"\\n", "\\\"", "\\u00e9", "\\ud83d\\ude00", "\\\\", "\\t", "\\u20ac"};
    std::string out;
    for (size_t run = 0; run <= longest; ++run) {
        for (size_t k = 0; k < run; ++k) out += static_cast<char>('a' + k % 26);
        out += escapes[run % std::size(escapes)];
    }
    return out;
}

}  // namespace

// The file reader takes its own road to the records; on every text it must
// give what the general reader gives on the file's text, errors included.
TEST(GraphFile, SameRecordsAndErrorsAsTheGeneralReader) {
    std::vector<std::string> texts = {
        R"({"b.py::f": {"name": "f", "component_type": "function", "node_type": null, "relative_path": "b.py",
             "source_code": "def f():\n    return 1\n", "depends_on": ["a.py::g", "a.py::g"],
             "parameters": ["x", 1, -2, 0, -0, 1.5, -0.0, 2e3, 1e-400, 9223372036854775808, null, true, false,
                            {"k": [1], "z": {}, "k": 2}],
             "base_classes": []},
            "a.py::g": {}})",
        // A repeated id keeps its first place and its last node; the node it
        // replaces is never read.
        R"({"a": 5, "b": {"name": "b"}, "a": {"name": "a2"}})",
        // A repeated member keeps its last value, which alone is checked.
        R"({"a": {"name": 5, "name": "x", "relative_path": "p", "relative_path": null, "depends_on": [1],
                  "depends_on": ["ok"]}})",
        // Numbers beyond 64 bits, escapes, unknown members nested deeply.
        R"({"a": {"parameters": [18446744073709551616, 1e400, -1e400]}})",
        R"({"a": {"extra": {"deep": [[[{"x": null}]]]}, "source_code": "x\u00e9\ud83d\ude00\u0000\n\"\\\/"}})",
        "{\"a\": {\"parameters\": " + nested_arrays(3000) + "}}",
        "{\"a\": {\"extra\": " + nested_arrays(3000) + "}}",
        // Keys written with escapes are the keys they spell.
        R"({"a\u00e9": {"na\u006de": "n", "depends_\u006fn": ["x\"y"], "x\u0041": 1}})",
        // Escapes close together and far apart, in texts and ids.
        "{\"a\": {\"source_code\": \"" + escapes_between_runs(70) + "\", \"depends_on\": [\"" +
            escapes_between_runs(20) + "\"]}, \"" + escapes_between_runs(40) + "\": {}}",
        // A file that ends exactly at the end of a page, and one a byte short.
        R"({"a": {"name": "x"}})" + std::string(4096 - 20, ' '),
        R"({"a": {"name": "x"}})" + std::string(4096 - 21, ' '),
        R"({"a": {"name": "x"}})" + std::string(8192 - 20, '\n'),
        " \n{}\n ",
        // Errors: shapes, then texts that are not JSON.
        "[]",
        "\"graph\"",
        R"({"x": 1})",
        R"({"x": {"depends_on": [1]}})",
        R"({"x": {"depends_on": "a"}})",
        R"({"x": {"name": 1}})",
        R"({"x": {"source_code": ["a"]}})",
        R"({"x": {"parameters": "p"}})",
        R"({"x": {"base_classes": {}}})",
        R"({"ok": {}, "x": {"name": {"n": 1}}, "y": 3})",
        R"({"x": {"name": "\ud800"}})",
        "\xEF\xBB\xBF{}",
        "",
        "{",
        R"({"a": {},})",
        R"({"a": {}} {})",
        R"({"a": {"parameters": [NaN]}})",
        R"({"a": {"parameters": [01]}})",
        "{\"a\": {\"name\": \"a\tb\"}}",
        // Members the records ignore are JSON all the same.
        R"({"a": {"extra": tru}})",
        R"({"a": {"extra": [1, nul]}})",
        R"({"a": {"extra": {"k": 01}}})",
        R"({"a": {"extra": "\x"}})",
        R"({"a": {"extra": {"\x": 1}}})",
        "{\"a\": {\"extra\": \"a\tb\"}}",
        R"({"a": {"extra": 1e400}})",
        R"({"a": {"name": "x", "extra": [1, 2}})",
        R"({"a": {}, "b": {"depends_on": ["x", 2], "name": "b"}})",
        R"({"a": {"depends_on": [null]}})",
        std::string("{\"a\": {}}\0", 10),
        "{\"a\": {\"name\": \"caf\xC3\"}}",
    };
    // Sequences of several bytes, whole or broken, across each place a read
    // of the file may be cut (at 4 KiB, 64 KiB, 256 KiB, 1 MiB).
    const std::vector<std::string> sequences = {"\xF0\x9F\x98\x80", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\"",
                                                "\x80\x80\x80\x80", "\xED\xA0\x80"};
    for (const size_t cut : {size_t{4} << 10, size_t{64} << 10, size_t{256} << 10, size_t{1} << 20})
        for (size_t shift = 1; shift <= 4; ++shift)
            for (const auto& seq : sequences) {
                const std::string head = R"({"a": {"source_code": ")";
                texts.push_back(head + std::string(cut - head.size() - shift, 'x') + seq + "\"}}");
            }
    common::files::TempDir dir("graph-file");
    const std::string path = dir.path() + "/graph.json";
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 120) + " ... " + std::to_string(text.size()) + " bytes");
        common::files::write_atomic(path, text);
        const std::string general = outcome([&] {
            const std::string read = common::files::read_text(path, false);
            try {
                return graph_from_json(common::loads(read));
            } catch (const common::ValueError& e) {
                throw common::ValueError(path + ": " + e.what());
            }
        });
        EXPECT_EQ(outcome([&] { return load_graph(path); }), general);
        // Hashed first, then parsed from the bytes hashed.
        const GraphFile file(path);
        EXPECT_EQ(file.digest(), common::sha1_hex(text));
        EXPECT_EQ(outcome([&] { return file.graph(); }), general);
    }
}

// The graph is parsed from the bytes its digest was taken from, on the fast
// road and on the general reader's: a file replaced or removed in between
// changes neither.
TEST(GraphFile, GraphComesFromTheBytesTheDigestNames) {
    common::files::TempDir dir("graph-file");
    const std::string path = dir.path() + "/graph.json", kept = dir.path() + "/kept.json";
    for (const std::string text : {R"({"a.py::f": {"name": "f", "source_code": "x\ny"}})",
                                   R"({"a.py::f": {"parameters": [18446744073709551616]}})"}) {
        SCOPED_TRACE(text);
        common::files::write_atomic(path, text);
        common::files::write_atomic(kept, text);
        const GraphFile file(path);
        const std::string digest = file.digest();
        for (const bool removed : {false, true}) {
            if (removed) {
                common::files::remove_file(path);
            } else {
                common::files::write_atomic(path, R"({"b.py::g": {}})");
            }
            EXPECT_EQ(outcome([&] { return file.graph(); }), outcome([&] { return load_graph(kept); }));
            EXPECT_EQ(file.digest(), digest);
            EXPECT_EQ(digest, common::sha1_hex(text));
        }
    }
}

// Lists are kept as their text: the same list written another way is the
// same list, and a copy of a graph keeps the bytes its texts view.
TEST(GraphFile, ListsCompareByValueAndCopiesKeepTheirBytes) {
    common::files::TempDir dir("graph-file");
    const std::string path = dir.path() + "/graph.json";
    common::files::write_atomic(path, R"({"a": {"parameters": [ "x" ,"y"], "base_classes": ["B"], "name": "a\n"},
                                          "b": {"parameters": ["x", "y"], "base_classes": ["C"]}})");
    std::optional<ComponentGraph> read = load_graph(path);
    const ComponentGraph copy = *read;
    read.reset();
    const Node& a = copy.at("a");
    const Node& b = copy.at("b");
    EXPECT_EQ(*a.name, "a\n");
    EXPECT_EQ(a.parameters->text(), R"([ "x" ,"y"])");
    EXPECT_TRUE(*a.parameters == *b.parameters);
    EXPECT_FALSE(*a.base_classes == *b.base_classes);
    EXPECT_TRUE(JsonText(common::loads("[1, 2]")) == JsonText(common::loads("[1,2]")));
    EXPECT_EQ(common::dumps(a.parameters->value()), R"(["x", "y"])");
}

// The lists of a graph read from a file share one table: a list taken from
// it and changed becomes a copy of its own, and the graph's lists stay as
// they were read.
TEST(GraphFile, AListChangedLeavesTheGraphsListsAsRead) {
    common::files::TempDir dir("graph-file");
    const std::string path = dir.path() + "/graph.json";
    common::files::write_atomic(path, R"({"a": {"depends_on": ["x", "y"]}, "b": {"depends_on": ["z"]}, "c": {"depends_on": []}})");
    const ComponentGraph g = load_graph(path);
    TextList list = *g.at("a").depends_on;
    list.push_back("w");
    TextList emptied = *g.at("b").depends_on;
    emptied.clear();
    emptied.push_back("v");
    EXPECT_EQ(list.strings(), (std::vector<std::string>{"x", "y", "w"}));
    EXPECT_EQ(emptied.strings(), (std::vector<std::string>{"v"}));
    EXPECT_EQ(g.at("a").depends_on->strings(), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(g.at("b").depends_on->strings(), (std::vector<std::string>{"z"}));
    EXPECT_TRUE(g.at("c").depends_on && g.at("c").depends_on->empty());
    TextList moved = std::move(list);
    EXPECT_EQ(moved, (TextList{"x", "y", "w"}));
    EXPECT_TRUE(list.empty());
}

TEST(GraphFile, RefusesWhatIsNotAGraphFile) {
    common::files::TempDir dir("graph-file");
    const std::string path = dir.path() + "/graph.json";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\xEF\xBB\xBF{\"a\": {}}", "ValueError: " + path + ": invalid JSON: unexpected UTF-8 byte-order mark at the start"},
        {"[]", "ValueError: " + path + ": a component graph must be a JSON object"},
        {R"({"a": {"depends_on": [2]}})", "ValueError: " + path + ": component a: \"depends_on\" must hold component ids"},
    };
    for (const auto& [text, error] : cases) {
        common::files::write_atomic(path, text);
        EXPECT_EQ(outcome([&] { return load_graph(path); }), error);
    }
    EXPECT_EQ(outcome([&] { return load_graph(dir.path() + "/missing.json"); }).rfind("FileNotFoundError: ", 0), 0u);
    EXPECT_EQ(outcome([&] { return load_graph(dir.path()); }).rfind("IsADirectoryError: ", 0), 0u);
}

TEST(Graph, UsersIndexListsEachNamingInGraphOrder) {
    ComponentGraph g;
    auto add = [&](const std::string& id, std::optional<std::vector<std::string>> deps) {
        Node n;
        n.id = id;
        n.depends_on = std::move(deps);
        g.insert_or_assign(id, n);
    };
    add("b.py::user", std::vector<std::string>{"a.py::f", "gone.py::x", "a.py::f"});
    add("a.py::f", std::nullopt);
    add("a.py::g", std::vector<std::string>{"gone.py::x", "a.py::f"});
    const UsersIndex users(g);
    using Views = std::vector<std::string_view>;
    auto of = [&](std::string_view id) {
        auto span = users.users_of(id);
        return Views(span.begin(), span.end());
    };
    EXPECT_EQ(of("a.py::f"), (Views{"b.py::user", "b.py::user", "a.py::g"}));
    // An id no node has still has its users.
    EXPECT_EQ(of("gone.py::x"), (Views{"b.py::user", "a.py::g"}));
    EXPECT_TRUE(of("b.py::user").empty());
    EXPECT_TRUE(of("nobody").empty());
    const LazyUsersIndex lazy(g);
    EXPECT_EQ(&lazy.get(), &lazy.get());
    EXPECT_EQ(lazy.get().users_of("a.py::f").size(), 3u);
}

// On a graph of thousands of namings, each id's users are those a plain
// walk of the graph finds, in graph order.
TEST(Graph, UsersIndexAgreesWithAPlainWalk) {
    ComponentGraph g;
    std::mt19937 rng(7);
    const size_t n = 3000;
    for (size_t i = 0; i < n; ++i) {
        Node node;
        std::vector<std::string> deps;
        for (size_t k = rng() % 9; k > 0; --k) deps.push_back("m" + std::to_string(rng() % (n + 50)) + ".py::f");
        node.depends_on = std::move(deps);
        g.insert_or_assign("m" + std::to_string(i) + ".py::f", node);
    }
    std::map<std::string, std::vector<std::string_view>, std::less<>> plain;
    for (const auto& [id, node] : g)
        for (const auto& dep : *node.depends_on) plain[std::string(dep)].push_back(id);
    const UsersIndex users(g);
    for (size_t i = 0; i < n + 50; ++i) {
        const std::string id = "m" + std::to_string(i) + ".py::f";
        const auto span = users.users_of(id);
        const auto want = plain.find(id);
        EXPECT_EQ(std::vector<std::string_view>(span.begin(), span.end()),
                  want == plain.end() ? std::vector<std::string_view>{} : want->second)
            << id;
    }
}

// Ids whose hashes collide keep their own users, each list in graph order.
TEST(Graph, UsersOfIdsSharingAHashStayApart) {
    std::vector<size_t> hashes = {1, 7, 7, 7, 7, 9};
    std::vector<std::string_view> named = {"a", "y", "x", "y", "x", "b"};
    std::vector<std::string_view> users = {"u0", "u1", "u2", "u3", "u4", "u5"};
    detail::group_shared_hashes(hashes, named, users);
    EXPECT_EQ(named, (std::vector<std::string_view>{"a", "x", "x", "y", "y", "b"}));
    EXPECT_EQ(users, (std::vector<std::string_view>{"u0", "u2", "u4", "u1", "u3", "u5"}));
}

TEST(GraphFile, PairReadsBothInTurn) {
    common::files::TempDir dir("graph-file");
    const std::string old_path = dir.path() + "/old.json", new_path = dir.path() + "/new.json";
    common::files::write_atomic(old_path, R"({"a.py::f": {"name": "f"}, "a.py::g": {}})");
    common::files::write_atomic(new_path, R"({"b.py::f": {"depends_on": ["a.py::g"]}})");
    auto [old_graph, new_graph] = load_graph_pair(old_path, new_path);
    EXPECT_EQ(common::dumps(graph_to_json(old_graph)), common::dumps(graph_to_json(load_graph(old_path))));
    EXPECT_EQ(common::dumps(graph_to_json(new_graph)), common::dumps(graph_to_json(load_graph(new_path))));
    // The second file larger than the first, and the other way round.
    for (const auto& [first, second] : {std::pair{new_path, old_path}, std::pair{old_path, new_path}}) {
        auto [a, b] = load_graph_pair(first, second);
        EXPECT_EQ(common::dumps(graph_to_json(a)), common::dumps(graph_to_json(load_graph(first))));
        EXPECT_EQ(common::dumps(graph_to_json(b)), common::dumps(graph_to_json(load_graph(second))));
    }
    // A failure names the file it comes from.
    common::files::write_atomic(new_path, "[]");
    EXPECT_EQ(outcome([&] { return load_graph_pair(old_path, new_path).second; }),
              "ValueError: " + new_path + ": a component graph must be a JSON object");
}
