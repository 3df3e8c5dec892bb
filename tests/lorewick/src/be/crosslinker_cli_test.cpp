// The `lorewick crosslink` command, run as the real program on a small docs
// folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "tests/lorewick/src/be/crosslinker_testing.hpp"
#include "tests/support/process.hpp"

namespace files = common::files;
namespace paths = common::paths;
namespace xt = crosslinker_testing;

namespace {

// Each test gets a new fixture and so a new temp folder holding docs pages, a module tree, a
// dependency graph and an outside folder. The tests run the real program against it.
class CrosslinkCommand : public ::testing::Test {
protected:
    // core/db.py::Store sits in both core and its child data_store, and the graph makes api's
    // handle_request depend on it. The first test expects this to give the data_store page a Used
    // by line naming api.
    void SetUp() override {
        put("docs/module_tree.json",
            R"({"core": {"components": ["core/a.py::A", "core/db.py::Store"],
                         "children": {"data_store": {"components": ["core/db.py::Store"], "children": {}}}},
                "api": {"components": ["api/h.py::handle_request"], "children": {}}})");
        put("graph.json", R"({"api/h.py::handle_request": {"depends_on": ["core/db.py::Store"]},
                              "core/db.py::Store": {"depends_on": []}})");
        put("docs/overview.md", "# Overview\n\nThe api module.\n");
        // No gone.md exists, so the first run is expected to drop this link and keep its text.
        put("docs/core.md", "# Core\n\nSee the data_store module and [gone](gone.md).\n");
        // This page has CRLF line endings; the linked page is expected back with LF endings.
        put("docs/core/data_store.md", "# Data store\r\n\r\nKeeps rows.\r\n");
        // No file is named Data-Store.md, so the first run is expected to point the link at
        // core/data_store.md and count it as repaired.
        put("docs/api.md", "# API\n\nHandles requests with [the store](Data-Store.md).\n");
        // Beside the docs folder: no run may change it.
        put("outside/keep.md", "# Keep\n\nThe api and [a link](gone.md).\n");
    }
    void put(const std::string& rel, const std::string& text) const {
        std::string full = paths::join(tmp.path(), rel);
        files::make_dirs(paths::dirname(full));
        files::write_atomic(full, text);
    }
    std::string read(const std::string& rel) const { return files::read_bytes(paths::join(tmp.path(), rel)); }
    std::string path(const std::string& rel) const { return paths::join(tmp.path(), rel); }
    // Every file under `rel` (the whole folder when empty), path -> bytes.
    std::map<std::string, std::string> snapshot(const std::string& rel = "") const {
        // Tests compare snapshots taken before and after a run to show that files were left byte
        // for byte as they were.
        return xt::snapshot(rel.empty() ? tmp.path() : path(rel));
    }

    files::TempDir tmp{"crosslink-cli"};
};

// While it lives, files written by the programs it starts may grow to
// `bytes` at most: a longer write fails instead of ending the program.
class FileSizeLimit {
public:
    // Only the soft limit is lowered, and never above the hard limit, which an unprivileged
    // process cannot raise it past; for 16 KiB under an unlimited hard limit it becomes 16384.
    // SIGXFSZ is ignored because its default action ends the process; ignored, an over-limit write
    // fails with an error instead. Both settings hold for this process and are passed on to the
    // programs it starts.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limit = old_;
        limit.rlim_cur = std::min(bytes, old_.rlim_max);
        ::setrlimit(RLIMIT_FSIZE, &limit);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    }
    // Restoring both settings means the limit covers only the runs made while the object lives.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    sighandler_t old_handler_ = SIG_DFL;
};

}  // namespace

// The counts trace to the fixture. Two inline links are added (api in overview.md, data_store in
// core.md), one link is repaired (Data-Store.md in api.md) and one dangling link is dropped
// (gone.md). Three related-page links are added: core on overview.md, and parent core plus user
// api on core/data_store.md.
TEST_F(CrosslinkCommand, LinksThePagesThenASecondRunChangesNothing) {
    const auto outside = snapshot("outside");
    auto r = test_support::run_lorewick({"crosslink", path("docs"), "--graph", path("graph.json")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "4 page(s) changed: +2 inline links, 1 repaired, 1 dangling removed, +3 related-page links\n"
              "  api.md\n  core.md\n  core/data_store.md\n  overview.md\n");
    EXPECT_EQ(read("docs/overview.md"),
              "# Overview\n\nThe [api](api.md) module.\n\n" + xt::block("- **Modules:** [core](core.md)"));
    EXPECT_EQ(read("docs/core.md"), "# Core\n\nSee the [data_store](core/data_store.md) module and gone.\n");
    EXPECT_EQ(read("docs/api.md"), "# API\n\nHandles requests with [the store](core/data_store.md).\n");
    // Links in the block of a page in core/ are relative to that folder, hence ../core.md.
    EXPECT_EQ(read("docs/core/data_store.md"),
              "# Data store\n\nKeeps rows.\n\n" +
                  xt::block("- **Parent:** [core](../core.md)\n- **Used by:** [api](../api.md)"));

    // keep.md mentions api and links a missing page, yet it lies beside the docs folder, so it
    // must come through unchanged.
    EXPECT_EQ(snapshot("outside"), outside);
    auto before = snapshot();
    // A second run on the output must report nothing changed and leave every file exactly as the
    // first run left it.
    r = test_support::run_lorewick({"crosslink", path("docs"), "--graph", path("graph.json")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, xt::NOTHING_CHANGED + "\n");
    EXPECT_EQ(snapshot(), before);
}

TEST_F(CrosslinkCommand, WithoutAGraphThereAreNoDependencyLinks) {
    auto r = test_support::run_lorewick({"crosslink", path("docs")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Without --graph the data_store page still gets its Parent line but no Used by line.
    EXPECT_EQ(read("docs/core/data_store.md"), "# Data store\n\nKeeps rows.\n\n" + xt::block("- **Parent:** [core](../core.md)"));
}

TEST_F(CrosslinkCommand, FailuresExitOneWithOneLineAndWriteNothing) {
    auto before = snapshot();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The third case passes a Markdown page as the graph; only the command prefix of its error is
    // checked.
    const std::vector<Case> cases{
        {{"crosslink", path("missing")}, "not a docs directory"},
        {{"crosslink", path("docs"), "--graph", path("missing.json")}, "missing.json"},
        {{"crosslink", path("docs"), "--graph", path("docs/overview.md")}, "lorewick crosslink: "},
    };
    for (const auto& c : cases) {
        auto r = test_support::run_lorewick(c.args);
        // Each failure message ends with the case's last argument, so a failure names its case.
        EXPECT_EQ(r.exit_code, 1) << c.args.back();
        EXPECT_EQ(r.out, "") << c.args.back();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Exactly one newline in stderr means the error is a single line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// Pages the pass must not write are named in one warning line each; the
// others are written and the run succeeds.
TEST_F(CrosslinkCommand, PagesItMustNotWriteAreNamedAndTheRestWritten) {
    // In the setup below, docs/notes.md becomes a link to a file outside and docs/core a link to
    // an outside folder in place of the real one. zz.md holds a byte that is not valid UTF-8.
    put("outside/notes.md", "plain notes, api\n");
    put("outside/sub/data_store.md", "# Data store\n\nKeeps rows for the api.\n");
    files::remove_file(path("docs/core/data_store.md"));
    files::remove_dir(path("docs/core"));
    ASSERT_EQ(::symlink(path("outside/notes.md").c_str(), path("docs/notes.md").c_str()), 0);
    ASSERT_EQ(::symlink(path("outside/sub").c_str(), path("docs/core").c_str()), 0);
    put("docs/zz.md", std::string("bad \xff byte, api\n"));
    const auto outside = snapshot("outside");

    auto r = test_support::run_lorewick({"crosslink", path("docs"), "--graph", path("graph.json")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The UTF-8 skip is reported before the two not-written warnings, one line per page.
    EXPECT_EQ(r.err,
              "lorewick crosslink: warning: zz.md: skipped: not valid UTF-8\n"
              "lorewick crosslink: warning: core/data_store.md: not written: its file lies outside the docs directory\n"
              "lorewick crosslink: warning: notes.md: not written: its file lies outside the docs directory\n");
    EXPECT_EQ(snapshot("outside"), outside);
    EXPECT_EQ(read("docs/zz.md"), "bad \xff byte, api\n");
    // The page in the linked folder is still a link target.
    EXPECT_EQ(read("docs/core.md"), "# Core\n\nSee the [data_store](core/data_store.md) module and gone.\n");
    EXPECT_EQ(read("docs/overview.md"),
              "# Overview\n\nThe [api](api.md) module.\n\n" + xt::block("- **Modules:** [core](core.md)"));
}

// A write that fails (here: past the largest file the run may write) is
// listed with its error after the pages written; the run exits 1.
TEST_F(CrosslinkCommand, AFailedWriteListsWrittenAndUnwrittenPagesAndExitsOne) {
    // The link to API.md differs from api.md only by case and counts as a second repair. The 64
    // KiB of x make the rewritten page larger than the 16 KiB limit set below, while the other
    // pages fit.
    put("docs/big.md", "[the api](API.md)\n\n" + std::string(64 * 1024, 'x') + "\n");
    const auto outside = snapshot("outside");
    test_support::ProcessResult r;
    {
        // The block scope lifts the limit before the rest of the test runs.
        FileSizeLimit limit(16 * 1024);
        r = test_support::run_lorewick({"crosslink", path("docs"), "--graph", path("graph.json")});
    }
    EXPECT_EQ(r.exit_code, 1);
    // The OS error text after "[Errno" is not compared. If that marker were absent, find would
    // return npos, substr would keep the whole output and the comparison would fail.
    EXPECT_EQ(r.out.substr(0, r.out.find("[Errno")),
              "4 page(s) changed: +2 inline links, 2 repaired, 1 dangling removed, +3 related-page links\n"
              "  api.md\n  core.md\n  core/data_store.md\n  overview.md\n"
              "1 page not written:\n  big.md: ");
    EXPECT_EQ(r.err, "lorewick crosslink: 1 page could not be written\n");
    // The page keeps its original start, so the failed write left no cut-off copy in its place.
    EXPECT_EQ(read("docs/big.md").substr(0, 18), "[the api](API.md)\n");
    EXPECT_EQ(read("docs/core.md"), "# Core\n\nSee the [data_store](core/data_store.md) module and gone.\n");
    // The listing must hold only the original entries, with no extra file left in docs by the
    // failed write.
    EXPECT_EQ(files::list_dir(path("docs")),
              (std::vector<std::string>{"api.md", "big.md", "core", "core.md", "module_tree.json", "overview.md"}));
    EXPECT_EQ(snapshot("outside"), outside);
}

// A page the pass would grow past the largest page any reader takes is
// left as it was, named in one warning line like a page the pass skips;
// the other pages are written and the run succeeds. (The page is sparse:
// making it costs nothing.)
TEST_F(CrosslinkCommand, APageLinkingWouldGrowPastTheLargestPageIsLeftAsItWas) {
    const std::string head = "# API\n\nHandles requests with [the store](Data-Store.md).\n";
    put("docs/api.md", head);
    // Extends the file to 16 << 20 = 16777216 bytes: the text followed by zero bytes.
    ASSERT_EQ(::truncate(path("docs/api.md").c_str(), static_cast<off_t>(16) << 20), 0);
    const auto outside = snapshot("outside");

    auto r = test_support::run_lorewick({"crosslink", path("docs"), "--graph", path("graph.json")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "lorewick crosslink: warning: api.md: not written: linked, it would be larger than 16 MiB\n");
    // What was counted on the page left alone is not counted.
    EXPECT_EQ(r.out,
              "3 page(s) changed: +2 inline links, 0 repaired, 1 dangling removed, +3 related-page links\n"
              "  core.md\n  core/data_store.md\n  overview.md\n");
    const std::string api = read("docs/api.md");
    EXPECT_EQ(api.size(), size_t{16} << 20);
    EXPECT_EQ(api.substr(0, head.size()), head);
    EXPECT_EQ(api.find_first_not_of('\0', head.size()), std::string::npos);
    // The data_store page still lists api as a user, though api.md itself was left alone.
    EXPECT_EQ(read("docs/core/data_store.md"),
              "# Data store\n\nKeeps rows.\n\n" +
                  xt::block("- **Parent:** [core](../core.md)\n- **Used by:** [api](../api.md)"));
    EXPECT_EQ(files::list_dir(path("docs")),
              (std::vector<std::string>{"api.md", "core", "core.md", "module_tree.json", "overview.md"}));
    EXPECT_EQ(snapshot("outside"), outside);
}

TEST_F(CrosslinkCommand, BadUsageExitsTwo) {
    // Exit code 2 marks usage errors: no docs folder given, or an option the command does not
    // know.
    EXPECT_EQ(test_support::run_lorewick({"crosslink"}).exit_code, 2);
    EXPECT_EQ(test_support::run_lorewick({"crosslink", path("docs"), "--unknown"}).exit_code, 2);
}
