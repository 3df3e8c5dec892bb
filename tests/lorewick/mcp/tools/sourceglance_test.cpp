/*
 * Exercises the read_code_components tool handler. It looks up a session in the store, writes each
 * requested component's source into the session workspace's sources folder and replies with a
 * pretty-printed JSON summary. The Fixture builds session "s1" of four components, with or without
 * a workspace under a temporary repository, and reads written files back under the name
 * safe_filename gives each id. Unknown sessions and a missing workspace get one-line error
 * replies, while malformed arguments raise.
 */
#include "lorewick/mcp/tools/sourceglance.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"

namespace sg = lorewick::mcp::tools::sourceglance;
namespace ss = lorewick::mcp::session;
namespace ws = lorewick::mcp::workspace;
using common::ordered_json;
using common::files::TempDir;
using common::paths::join;

namespace {

// Gives each test one temporary repository and store; session keeps the stored session so tests
// can reach its workspace.
struct Fixture {
    TempDir repo;
    ss::SessionStore store;
    std::shared_ptr<ss::Session> session;

    explicit Fixture(bool with_workspace = true) {
        ss::Session s;
        s.id = "s1";
        auto node = [&](const std::string& id, std::optional<std::string> source, std::optional<std::string> lang) {
            lorewick::graph::Node n;
            n.id = id;
            n.source_code = std::move(source);
            n.language = std::move(lang);
            s.components.insert(id, n);
        };
        // The source is padded with blank lines and indentation, which the written file must trim.
        node("A", "\n\n  def a(): pass\n\n", "python");
        node("C", "int c;", "c");
        node("bare", std::nullopt, std::nullopt);
        node("\xC3\xA9t\xC3\xA9", "x", "python");
        // Without a workspace the session is found but cannot take writes, which the workspace
        // error reply needs.
        if (with_workspace) s.workspace = std::make_shared<ws::SessionWorkspace>(repo.path(), "s1");
        session = store.add(std::move(s));
    }

    std::string call(const ordered_json& arguments) { return sg::handle_read_code_components(arguments, store); }
    std::string file(const std::string& id) {
        return common::files::read_bytes(join(session->workspace->sources_dir(), ws::detail::safe_filename(id)));
    }
};

}  // namespace

TEST(ReadCodeComponents, WritesFoundAndListsMissing) {
    Fixture f;
    // A repeated found id is written once, while a repeated missing id is listed each time, in
    // request order: written 2, not_found ["B", "B"].
    const std::string text = f.call({{"session_id", "s1"}, {"component_ids", {"A", "B", "C", "A", "B"}}});
    ordered_json files;
    // The files map goes from written file name to component id.
    files[ws::detail::safe_filename("A")] = "A";
    files[ws::detail::safe_filename("C")] = "C";
    const ordered_json expected = {{"written", 2},
                                   {"not_found_count", 2},
                                   {"not_found", {"B", "B"}},
                                   {"source_dir", f.session->workspace->sources_dir()},
                                   {"files", files}};
    EXPECT_EQ(text, common::dumps_pretty(expected));
    // The file holds two header lines, then the source with its surrounding whitespace stripped.
    EXPECT_EQ(f.file("A"), "// Component: A\n// Language: python\ndef a(): pass");
    EXPECT_EQ(f.file("C"), "// Component: C\n// Language: c\nint c;");
}

TEST(ReadCodeComponents, EdgeReplies) {
    Fixture f;
    const std::string empty = f.call({{"session_id", "s1"}, {"component_ids", ordered_json::array()}});
    EXPECT_EQ(empty, common::dumps_pretty({{"written", 0},
                                           {"not_found_count", 0},
                                           {"not_found", ordered_json::array()},
                                           {"source_dir", f.session->workspace->sources_dir()},
                                           {"files", ordered_json::object()}}));
    // An empty request writes nothing.
    EXPECT_TRUE(common::files::list_dir(f.session->workspace->sources_dir()).empty());

    // No source and no language: the two header lines alone.
    f.call({{"session_id", "s1"}, {"component_ids", {"bare"}}});
    EXPECT_EQ(f.file("bare"), "// Component: bare\n// Language: \n");

    // Non-ASCII ids are written as themselves in the reply.
    const std::string reply = f.call({{"session_id", "s1"}, {"component_ids", {"\xC3\xA9t\xC3\xA9", "n\xC3\xA9"}}});
    // Non-ASCII ids appear unescaped both in not_found and as values in the files map.
    EXPECT_NE(reply.find("\"n\xC3\xA9\""), std::string::npos);
    EXPECT_NE(reply.find(": \"\xC3\xA9t\xC3\xA9\""), std::string::npos);
}

TEST(ReadCodeComponents, SessionErrorsAreOneLineReplies) {
    Fixture f;
    // Unlike the success reply, this error reply escapes non-ASCII.
    EXPECT_EQ(f.call({{"session_id", "s\xC3\xA9"}, {"component_ids", ordered_json::array()}}),
              R"({"error": "Session s\u00e9 not found or expired."})");
    // A non-string session id is shown as given (42) rather than raising.
    EXPECT_EQ(f.call({{"session_id", 42}}), R"({"error": "Session 42 not found or expired."})");
    Fixture bare(false);
    // Given before component_ids is read, so its absence is no error.
    EXPECT_EQ(bare.call({{"session_id", "s1"}}), R"({"error": "Session workspace not initialized."})");
}

TEST(ReadCodeComponents, BadInputRaises) {
    Fixture f;
    EXPECT_THROW(f.call(nullptr), common::TypeError);
    EXPECT_THROW(f.call(ordered_json::object()), common::KeyError);
    // With session and workspace found, a missing component_ids raises KeyError.
    EXPECT_THROW(f.call({{"session_id", "s1"}}), common::KeyError);
    EXPECT_THROW(f.call({{"session_id", "s1"}, {"component_ids", nullptr}}), common::TypeError);
    // A single string is not taken as a list of one id.
    EXPECT_THROW(f.call({{"session_id", "s1"}, {"component_ids", "A"}}), common::TypeError);
    // Files written before a bad id stay.
    EXPECT_THROW(f.call({{"session_id", "s1"}, {"component_ids", {"A", 42, "C"}}}), common::TypeError);
    // Ids are handled in order and the first bad one stops the call, so C is never written.
    EXPECT_EQ(common::files::list_dir(f.session->workspace->sources_dir()),
              std::vector<std::string>{ws::detail::safe_filename("A")});
}
