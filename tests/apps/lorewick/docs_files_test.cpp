// The docs folder's own files as a repository may carry them: a FIFO, a
// link to a device, a sparse file of gigabytes in place of the metadata,
// the module tree or the update's record. Every command that reads one
// refuses it at once with a line naming it, without blocking and without
// taking the memory the file claims.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "tests/support/planted_files.hpp"
#include "tests/support/process.hpp"

namespace docs_files_tests {

namespace {

namespace files = common::files;
namespace paths = common::paths;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string EXAMPLES = paths::join(LOREWICK_SOURCE_DIR, "examples");

// Well above what a run of these commands on the example folder takes,
// far below what reading the planted sparse file would.
constexpr long kMemoryKib = 100L << 10;

struct DocsFiles : ::testing::Test {
    files::TempDir root{"lw-docs-files"};
    std::string docs = paths::join(root.path(), "docs");
    std::string repo = paths::join(root.path(), "repo");
    std::string bin = paths::join(root.path(), "bin");

    // An agent program that writes nothing: a run that gets as far as
    // starting one has not refused the file, and misses pages.
    void SetUp() override {
        files::make_dirs(repo);
        files::make_dirs(bin);
        ASSERT_EQ(::symlink("/bin/true", paths::join(bin, "claude").c_str()), 0);
    }

    // A fresh copy of the example docs, its pages at their places.
    void example_docs() const {
        test_support::run_process({"/bin/rm", "-rf", docs});
        test_support::run_process({"/bin/cp", "-R", EXAMPLES + "/docs", docs});
        ASSERT_EQ(test_support::run_lorewick({"organize", docs}).exit_code, 0);
    }

    struct Run {
        std::string name;
        std::vector<std::string> args;
    };
    // The commands of these names as they run over the example docs.
    std::vector<Run> example_runs(const std::vector<std::string>& names) const {
        const std::string old_graph = EXAMPLES + "/graph_old.json";
        const std::string new_graph = EXAMPLES + "/graph_new.json";
        const std::vector<Run> all = {
            {"crosslink", {"crosslink", docs}},
            {"organize", {"organize", docs}},
            {"update --plan", {"update", docs, "--old", old_graph, "--new", new_graph, "--plan"}},
            {"update", {"update", docs, "--old", old_graph, "--new", new_graph, "--repo", repo}},
            {"generate", {"generate", docs, "--graph", EXAMPLES + "/graph.json", "--repo", repo}},
        };
        std::vector<Run> out;
        for (const auto& name : names)
            for (const auto& run : all)
                if (run.name == name) out.push_back(run);
        return out;
    }

    test_support::ProcessResult lorewick(const std::vector<std::string>& args) const {
        test_support::ProcessOptions options;
        options.env = std::vector<std::string>{"PATH=" + bin + ":/usr/bin:/bin", "HOME=" + root.path()};
        // A run that blocks is stopped once this passes and fails the test.
        options.timeout = std::chrono::seconds(60);
        return test_support::run_lorewick(args, options);
    }

    // A fresh example folder with `plant` at the docs-relative `file`, then
    // `run` over it: a run that blocks, ends by a signal or takes the
    // planted file's size in memory fails. `planted` is the planted file's
    // inode, to show it stayed.
    void run_with_planted(const std::string& file, const test_support::PlantedFile& plant, const Run& run,
                          const std::string& what, ino_t& planted, test_support::ProcessResult& r) const {
        ASSERT_NO_FATAL_FAILURE(example_docs());
        const std::string path = paths::join(docs, file);
        if (files::exists(path)) files::remove_file(path);
        ASSERT_NO_FATAL_FAILURE(plant.plant(path));
        struct stat st{};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        planted = st.st_ino;
        r = lorewick(run.args);
        EXPECT_FALSE(r.timed_out) << what << "\n" << r.err;
        EXPECT_EQ(r.signal, 0) << what;
        EXPECT_LT(r.peak_rss_kib, kMemoryKib) << what;
    }

    // Nothing was put in the planted file's place.
    void expect_still_planted(const std::string& file, ino_t planted, const std::string& what) const {
        struct stat now{};
        EXPECT_EQ(::lstat(paths::join(docs, file).c_str(), &now), 0) << what;
        EXPECT_EQ(now.st_ino, planted) << what;
    }
};

}  // namespace

TEST_F(DocsFiles, EveryCommandRefusesAPlantedFileAtOnce) {
    const auto commands = example_runs({"update --plan", "update", "generate"});
    const struct {
        const char* file;
        bool read_by_generate;
    } docs_files[] = {{"metadata.json", true}, {"module_tree.json", true}, {"update_progress.json", false}};
    for (const auto& file : docs_files) {
        for (const auto& plant : test_support::planted_files()) {
            for (const auto& command : commands) {
                const std::string what = command.name + ", " + plant.name + " at " + file.file;
                const std::string path = paths::join(docs, file.file);
                ino_t planted = 0;
                test_support::ProcessResult r;
                ASSERT_NO_FATAL_FAILURE(run_with_planted(file.file, plant, command, what, planted, r));
                if (command.name == "generate" && !file.read_by_generate) {
                    EXPECT_EQ(r.exit_code, 0) << what << "\n" << r.err;
                    continue;
                }
                EXPECT_THAT(r.exit_code, ::testing::AnyOf(1, 2)) << what;
                EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << "\n" << r.err;
                EXPECT_THAT(r.err, HasSubstr(path)) << what;
                EXPECT_THAT(r.err, HasSubstr(plant.refusal)) << what;
                expect_still_planted(file.file, planted, what);
            }
        }
    }
}

// The lines of a run's output that hold `text`.
std::vector<std::string> lines_with(const std::string& output, const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        if (line.find(text) != std::string::npos) out.push_back(line);
        start = end + 1;
    }
    return out;
}

// A page is read as the folder's own files are: a FIFO, a device or a
// sparse file of gigabytes at a page's place is refused before a byte is
// read and named in a line, and every command goes on with the other pages.
TEST_F(DocsFiles, EveryCommandNamesAPageNoReaderTakes) {
    const auto commands = example_runs({"crosslink", "organize", "update --plan", "update", "generate"});
    // Each planted file in turn at a top-level module's page and at a
    // nested one.
    const std::string pages[] = {"cli.md", "api/server/routes.md"};
    const auto& plants = test_support::planted_files();
    for (size_t i = 0; i < plants.size(); ++i) {
        const std::string& page = pages[i % 2];
        const auto& plant = plants[i];
        for (const auto& command : commands) {
            const std::string what = command.name + ", " + plant.name + " at " + page;
            ino_t planted = 0;
            test_support::ProcessResult r;
            ASSERT_NO_FATAL_FAILURE(run_with_planted(page, plant, command, what, planted, r));
            EXPECT_THAT(r.err, Not(HasSubstr("bad_alloc"))) << what;
            // Told once on the error stream (the plan tells it among its
            // steps), and every line that tells it names the page.
            const auto told_err = lines_with(r.err, plant.refusal);
            const auto told = lines_with(r.out + r.err, plant.refusal);
            EXPECT_EQ(told_err.size(), command.name == "update --plan" ? 0u : 1u)
                << what << "\n" << r.out << r.err;
            EXPECT_FALSE(told.empty()) << what << "\n" << r.out << r.err;
            for (const auto& line : told) EXPECT_THAT(line, HasSubstr(page)) << what;
            // The update's measure of its prompts passes over that page too:
            // the leaf fails at its turn, and the leaves after it run.
            if (command.name == "update") {
                EXPECT_THAT(r.out, HasSubstr(page.substr(0, page.size() - 3) + " (edit): failed: ")) << what;
                EXPECT_THAT(r.out, HasSubstr("api/server/routes (edit): ")) << what;
            }
            // A page that is not there is not also a page that exists.
            if (std::string(plant.refusal) == "not a regular file") {
                EXPECT_THAT(lines_with(r.out, page.substr(0, page.size() - 3) + ": skipped (page exists)"),
                            ::testing::IsEmpty())
                    << what;
            }
            expect_still_planted(page, planted, what);
        }
    }
}

// A link at the module tree's place that leads nowhere is a missing tree,
// in every command that reads the tree, as the file's absence is.
TEST_F(DocsFiles, ALinkToNoTreeIsAMissingTree) {
    const std::string tree = paths::join(docs, "module_tree.json");
    const std::string graph = paths::join(root.path(), "graph.json");
    files::write_atomic(graph, "{}");
    const std::vector<std::vector<std::string>> runs = {
        {"generate", docs, "--graph", graph, "--repo", repo},
        {"update", docs, "--old", graph, "--new", graph, "--plan"},
        {"update", docs, "--old", graph, "--new", graph, "--repo", repo},
        {"validate", docs},
        {"crosslink", docs},
        {"organize", docs},
    };
    for (const auto& args : runs) {
        const std::string what = args[0] + (args.back() == "--plan" ? " --plan" : "");
        files::make_dirs(docs);
        const auto missing = lorewick(args);
        ASSERT_EQ(::symlink("nowhere", tree.c_str()), 0);
        const auto dangling = lorewick(args);
        files::remove_file(tree);
        EXPECT_FALSE(dangling.timed_out) << what;
        EXPECT_EQ(dangling.exit_code, missing.exit_code) << what << "\n" << dangling.err << "\n" << missing.err;
        EXPECT_EQ(std::count(dangling.err.begin(), dangling.err.end(), '\n'),
                  std::count(missing.err.begin(), missing.err.end(), '\n'))
            << what << "\n" << dangling.err << "\n" << missing.err;
    }
    // generate names the link, and fails as for a missing tree: exit 2
    // before any agent starts.
    files::make_dirs(docs);
    ASSERT_EQ(::symlink("nowhere", tree.c_str()), 0);
    const auto r = lorewick({"generate", docs, "--graph", graph, "--repo", repo});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.err, "lorewick generate: no module tree in " + docs + " (" + tree +
                         " is a link to a file that does not exist)\n");
}

}  // namespace docs_files_tests
