// The `lorewick organize` command, run as the real program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "tests/support/process.hpp"

namespace files = common::files;

namespace {

// Exit code, standard output and standard error of one program run; code stays -1 until a run
// fills it.
struct ProgramRun {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs the built program through the test support helper and copies the three results into a
// ProgramRun.
ProgramRun run_lorewick(const std::vector<std::string>& args) {
    auto r = test_support::run_lorewick(args);
    return {r.exit_code, r.out, r.err};
}

}  // namespace

TEST(OrganizeCommand, MovesPagesReportsThemAndRepairsLinks) {
    files::TempDir tmp;
    const std::string d = tmp.path();
    auto put = [&](const std::string& rel, const std::string& text) {
        files::make_dirs(common::paths::dirname(common::paths::join(d, rel)));
        files::write_atomic(common::paths::join(d, rel), text);
    };
    // The tree puts server and client under api. server.md starts at the top level, so the
    // recorded hierarchical layout must move it to api/server.md, while api/client.md is already
    // in place.
    put("module_tree.json", R"({"api": {"components": [], "children": {"server": {}, "client": {}}}})");
    put("metadata.json", R"({"generation_info": {"layout": "hierarchical"}})");
    put("overview.md", "[s](server.md) [c](api/client.md)\n");
    put("api.md", "[s](server.md)\n");
    put("server.md", "[o](overview.md)\n");
    put("api/client.md", "[o](../overview.md)\n");

    ProgramRun r = run_lorewick({"organize", d});
    EXPECT_EQ(r.code, 0) << r.err;
    // Three pages are rewritten: overview.md and api.md, whose server links gain "api/", and the
    // moved server.md, whose overview link becomes "../overview.md". The link in api/client.md
    // already resolves.
    EXPECT_EQ(r.out, "Moved server.md to api/server.md\n1 page moved, 3 pages rewritten (hierarchical layout)\n");
    EXPECT_EQ(files::read_bytes(common::paths::join(d, "api/server.md")), "[o](../overview.md)\n");
    EXPECT_EQ(files::read_bytes(common::paths::join(d, "overview.md")), "[s](api/server.md) [c](api/client.md)\n");

    // Going flat moves both children up and leaves api empty, so the directory is removed. Four
    // pages change: overview.md, api.md and the two moved pages, whose "../overview.md" links lose
    // the "../".
    r = run_lorewick({"organize", d, "--layout", "flat"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "Moved api/server.md to server.md\nMoved api/client.md to client.md\n"
              "2 pages moved, 4 pages rewritten (flat layout)\n");
    EXPECT_FALSE(files::exists(common::paths::join(d, "api")));
    EXPECT_EQ(files::read_bytes(common::paths::join(d, "overview.md")), "[s](server.md) [c](client.md)\n");
}

// A page whose repaired links would make it larger than any reader takes is
// left as it was, named in one line; the other pages are repaired. (The page
// is sparse: making it costs nothing.)
TEST(OrganizeCommand, APageRepairWouldGrowPastTheLargestPageIsLeftAsItWas) {
    files::TempDir tmp;
    const std::string d = tmp.path();
    const auto at = [&](const std::string& rel) { return common::paths::join(d, rel); };
    files::write_atomic(at("module_tree.json"), R"({"api": {"components": [], "children": {"server": {}}}})");
    files::write_atomic(at("metadata.json"), R"({"generation_info": {"layout": "hierarchical"}})");
    files::make_dirs(at("api"));
    files::write_atomic(at("api/server.md"), "[o](overview.md)\n");
    files::write_atomic(at("api.md"), "[s](server.md)\n");
    const std::string head = "# Overview\n\n[s](server.md)\n";
    files::write_atomic(at("overview.md"), head);
    // Zero-extending the page to exactly 16 << 20 bytes puts it at the limit. Repairing
    // "server.md" to "api/server.md" adds four bytes and pushes it over.
    ASSERT_EQ(::truncate(at("overview.md").c_str(), static_cast<off_t>(16) << 20), 0);

    ProgramRun r = run_lorewick({"organize", d});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err,
              "lorewick organize: warning: overview.md: links not repaired: "
              "the repaired page would be larger than 16 MiB\n");
    // overview.md is not counted. The two rewritten pages are api.md and api/server.md.
    EXPECT_EQ(r.out, "0 pages moved, 2 pages rewritten (hierarchical layout)\n");
    const std::string overview = files::read_bytes(at("overview.md"));
    EXPECT_EQ(overview.size(), size_t{16} << 20);
    EXPECT_EQ(overview.substr(0, head.size()), head);
    // Only the original head followed by zero bytes remains, so the page was not written.
    EXPECT_EQ(overview.find_first_not_of('\0', head.size()), std::string::npos);
    EXPECT_EQ(files::read_bytes(at("api.md")), "[s](api/server.md)\n");
    EXPECT_EQ(files::read_bytes(at("api/server.md")), "[o](../overview.md)\n");
}

TEST(OrganizeCommand, ExitCodes) {
    files::TempDir tmp;
    // A missing directory exits with 1, writes nothing to standard output, and reports one error
    // line.
    ProgramRun r = run_lorewick({"organize", common::paths::join(tmp.path(), "missing")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("not a docs directory"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);

    // The command line refuses "tree" as a usage error, although normalize_layout would map that
    // name to hierarchical.
    EXPECT_EQ(run_lorewick({"organize", tmp.path(), "--layout", "tree"}).code, 2);
    EXPECT_EQ(run_lorewick({"organize"}).code, 2);

    // A docs directory without records is new: the default layout, nothing to do.
    r = run_lorewick({"organize", tmp.path()});
    // Neither metadata.json nor module_tree.json exists here, so the walk finds no pages and the
    // layout is the default.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "0 pages moved, 0 pages rewritten (hierarchical layout)\n");
}
