// The programs as `cmake --install` lays them out under a prefix: each runs
// from there as it does from the build folder, finding what it reads at run
// time without being told where.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "tests/support/process.hpp"

namespace files = common::files;
using common::paths::join;

namespace {

const std::string kBuild = LOREWICK_BINARY_DIR;

class Installed : public ::testing::Test {
protected:
    // Installed once per run of this test program: it copies some tens of
    // megabytes.
    static void SetUpTestSuite() {
        prefix_ = new files::TempDir("lorewick-prefix");
        auto install = test_support::run_process({LOREWICK_CMAKE, "--install", kBuild, "--prefix", prefix_->path()});
        install_ok_ = install.exit_code == 0;
        install_log_ = install.out + install.err;
    }
    static void TearDownTestSuite() {
        delete prefix_;
        prefix_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(install_ok_) << install_log_; }

    static std::string bin(const std::string& program) { return join({prefix_->path(), "bin", program}); }

    // Runs `program` with a home folder of its own (no user overrides) and
    // from a working folder that is neither the build's nor the prefix's.
    test_support::ProcessResult run(const std::string& program, const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        test_support::ProcessOptions options;
        const char* path = std::getenv("PATH");
        options.env = std::vector<std::string>{"HOME=" + home_.path(), std::string("PATH=") + (path ? path : "")};
        options.cwd = home_.path();
        return test_support::run_process(argv, options);
    }

    static std::string copy_program(const std::string& from, const std::string& to) {
        files::write_atomic(to, files::read_bytes(from));
        ::chmod(to.c_str(), 0755);
        return to;
    }

    files::TempDir home_{"lorewick-install-home"};
    static inline files::TempDir* prefix_ = nullptr;
    static inline bool install_ok_ = false;
    static inline std::string install_log_;
};

TEST_F(Installed, KroPricesFromItsBakedRatesWhereverItRuns) {
    // Copied out of the build folder together with its defaults/ folder.
    files::TempDir copied{"kro-copied"};
    const std::string copy = copy_program(join({kBuild, "apps", "kro"}), join(copied.path(), "kro"));
    files::make_dirs(join(copied.path(), "defaults"));
    files::write_atomic(join({copied.path(), "defaults", "pricing.json"}),
                        files::read_bytes(join({kBuild, "apps", "defaults", "pricing.json"})));

    const std::vector<std::pair<std::string, std::string>> places = {
        {"build folder", join({kBuild, "apps", "kro"})},
        {"prefix", bin("kro")},
        {"copy with its data", copy},
    };
    for (const auto& [where, program] : places) {
        SCOPED_TRACE(where);
        auto cost = run(program, {"pricing", "cost", "claude", "claude-sonnet-4-5", "1000", "0", "0", "0"});
        EXPECT_EQ(cost.exit_code, 0);
        EXPECT_EQ(cost.out, "0.003\n");
        EXPECT_EQ(cost.err, "");  // no warning about a table it could not read
        auto version = run(program, {"--version"});
        EXPECT_EQ(version.exit_code, 0);
        EXPECT_EQ(version.out, "kro 0.1.0\n");
    }
}

TEST_F(Installed, LorewickRunsItsJobsFromThePrefix) {
    auto version = run(bin("lorewick"), {"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_NE(version.out.find("0.1.0"), std::string::npos) << version.out;

    files::TempDir docs{"installed-docs"};
    files::write_atomic(join(docs.path(), "module_tree.json"),
                        files::read_bytes(join({LOREWICK_TEST_DATA, "claimaudit", "clean.json"})));
    auto validate = run(bin("lorewick"), {"validate", docs.path()});
    EXPECT_EQ(validate.exit_code, 0) << validate.out << validate.err;
    EXPECT_TRUE(files::is_file(join({docs.path(), "validation_results", "module_tree_ownership.md"})));
}

TEST_F(Installed, ClaimauditChecksTheTreeBesideItsCopy) {
    // The installed program is the one a user copies into a docs folder.
    files::TempDir docs{"claimaudit-docs"};
    files::write_atomic(join(docs.path(), "module_tree.json"),
                        files::read_bytes(join({LOREWICK_TEST_DATA, "claimaudit", "clean.json"})));
    const std::string program = copy_program(bin("claimaudit"), join(docs.path(), "claimaudit"));
    auto audit = run(program, {});
    EXPECT_EQ(audit.exit_code, 0) << audit.out << audit.err;
    EXPECT_TRUE(files::is_file(join({docs.path(), "validation_results", "module_tree_ownership.md"})));
}

}  // namespace
