// Runs the built claimaudit program, copied next to fixture trees, and the
// `lorewick validate` command, and checks exit codes, output and reports.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;
using common::files::TempDir;
using test_support::ProcessResult;
using test_support::run_process;

const std::string kProgram = LOREWICK_BINARY_DIR "/apps/claimaudit";
const std::string kLorewick = LOREWICK_BINARY_DIR "/apps/lorewick";
const std::string kData = LOREWICK_TEST_DATA "/claimaudit";
const std::string kCopyHint = "Copy claimaudit into your docs folder (next to module_tree.json) and run again.\n";

std::string real(const std::string& p) { return fs::canonical(p).string(); }

// Replaces the time stamp line after checking its form.
std::string masked(const std::string& report) {
    static const common::Regex stamp(R"(^- \*\*Generated:\*\* \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$)");
    std::string out;
    size_t start = 0;
    while (start < report.size()) {
        size_t end = report.find('\n', start);
        if (end == std::string::npos) end = report.size();
        std::string line = report.substr(start, end - start);
        if (line.starts_with("- **Generated:** ")) {
            EXPECT_TRUE(stamp.search(line).has_value()) << line;
            line = "- **Generated:** <time stamp>";
        }
        out += line;
        if (end < report.size()) out += '\n';
        start = end + 1;
    }
    return out;
}

class ClaimauditProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(common::files::is_file(kProgram)) << kProgram;
        docs_ = real(dir_.path());
        exe_ = docs_ + "/claimaudit";
        fs::copy_file(kProgram, exe_);
        ::chmod(exe_.c_str(), 0755);
    }

    void write_tree(const std::string& text) { common::files::write_atomic(tree_path(), text); }
    void use_fixture(const std::string& name) { write_tree(common::files::read_bytes(kData + "/" + name + ".json")); }

    // Runs the copy from another working directory.
    ProcessResult run(std::vector<std::string> args = {}) {
        args.insert(args.begin(), exe_);
        test_support::ProcessOptions opts;
        opts.cwd = elsewhere_.path();
        return run_process(args, opts);
    }

    std::string tree_path() const { return docs_ + "/module_tree.json"; }
    std::string report_dir() const { return docs_ + "/validation_results"; }
    std::string report_path() const { return report_dir() + "/module_tree_ownership.md"; }
    std::string wrote() const { return "Wrote " + report_path() + "\n"; }
    std::string report() const { return common::files::read_bytes(report_path()); }

    TempDir dir_{"claimaudit"};
    TempDir elsewhere_{"claimaudit-cwd"};
    std::string docs_;
    std::string exe_;
};

struct Golden {
    std::string fixture;
    int exit_code;
};

TEST_F(ClaimauditProgram, ReportsMatchTheirExpectedText) {
    const std::vector<Golden> cases = {
        {"clean", 0},     // every id has one owner
        {"within", 1},    // duplicates inside one top-level module
        {"overlap", 1},   // re-documentation across modules; the owner is the parent, first in walk order
        {"ordering", 1},  // processing order, tolerated shapes, an id repeated in one node
        {"truncation", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        use_fixture(c.fixture);
        ProcessResult r = run();
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, wrote());
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(masked(report()), common::files::read_bytes(kData + "/" + c.fixture + ".md"));
        if (c.fixture == "overlap") {
            // B re-lists an id that A and its sub-module A1 both list: the owner
            // shown is A, first in walk order, not A1, which won A's own replay.
            const std::string md = report();
            EXPECT_NE(md.find("### `B`\n\n- **Top-level module:** `B`\n"
                              "- **Scope:** cross-top-level (e.g. module_b vs module_a subtree)\n"
                              "- **Mixed bundle:** yes \u2014 remove duplicates; keep or relocate novel IDs only\n"
                              "- **Duplicate IDs (already documented elsewhere):** 1\n"
                              "  - Canonical subtree `A` (1 ID(s)): `a.py::x`\n"),
                      std::string::npos);
        }
    }
}

TEST_F(ClaimauditProgram, MissingTree) {
    auto check = [&](const char* what) {
        SCOPED_TRACE(what);
        ProcessResult r = run();
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Missing " + tree_path() + "\n" + kCopyHint);
        EXPECT_FALSE(common::files::exists(report_dir()));
    };
    check("no file");
    ASSERT_EQ(::symlink("nowhere.json", tree_path().c_str()), 0);
    check("dangling link");
    ::unlink(tree_path().c_str());
    common::files::make_dirs(tree_path());
    check("a folder");
}

TEST_F(ClaimauditProgram, RootMustBeAnObject) {
    for (const char* text : {"[]", "\"x\"", "5", "true", "null", "[{\"A\": {}}]"}) {
        SCOPED_TRACE(text);
        write_tree(text);
        ProcessResult r = run();
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "module_tree.json root must be a JSON object\n");
        EXPECT_FALSE(common::files::exists(report_dir()));
    }
}

TEST_F(ClaimauditProgram, InvalidJson) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\xEF\xBB\xBF{}", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
        {"", "Expecting value: line 1 column 1 (char 0)"},
        {"{\"A\": {\"components\": [\"x\",]}}", "Illegal trailing comma before end of array: line 1 column 26 (char 25)"},
        {"{\"A\": {}} {}", "Extra data: line 1 column 11 (char 10)"},
    };
    for (const auto& [text, why] : cases) {
        SCOPED_TRACE(why);
        write_tree(text);
        ProcessResult r = run();
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Invalid JSON in " + tree_path() + ": " + why + "\n");
        EXPECT_FALSE(common::files::exists(report_dir()));
    }
}

TEST_F(ClaimauditProgram, ReaderQuirksOfTheTreeFormat) {
    // Non-finite numbers are read (and dropped as ids); an empty tree is clean.
    write_tree("{\"A\": {\"components\": [NaN, Infinity, -Infinity, 1e999, \"p\"]}}");
    EXPECT_EQ(run().exit_code, 0);
    write_tree("{}");
    ProcessResult empty = run();
    EXPECT_EQ(empty.exit_code, 0);
    EXPECT_EQ(empty.out, wrote());
    EXPECT_NE(report().find("modules.\n\n---\n\n## Recommended actions"), std::string::npos);

    // A repeated key stays in its first place with its last value: A (now
    // owning y) comes first, so B re-documents y.
    write_tree(R"({"A": {"components": ["x"]}, "B": {"components": ["y"]}, "A": {"components": ["y"]}})");
    ProcessResult r = run();
    EXPECT_EQ(r.exit_code, 1);
    std::string md = report();
    EXPECT_LT(md.find("### `A` \u2014 OK"), md.find("### `B` \u2014 INVALID"));
    EXPECT_NE(md.find("  - Canonical subtree `A` (1 ID(s)): `y`"), std::string::npos);
    EXPECT_EQ(md.find("`x`"), std::string::npos);
}

TEST_F(ClaimauditProgram, InvalidUtf8EndsWithoutAReport) {
    write_tree("{\"A\xFF\": {}}");
    ProcessResult r = run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 3: invalid start byte "
                     "(reading " + tree_path() + ")\n");
    EXPECT_FALSE(common::files::exists(report_dir()));
}

TEST_F(ClaimauditProgram, LoneSurrogateMattersOnlyWhenReported) {
    // Read like any string: where the report never shows it, the run is normal.
    write_tree(R"({"A": {"components": ["a.py::x"], "note": "\ud800"}, "B": {"components": ["\udc00::f"]}})");
    ProcessResult r = run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, wrote());
    EXPECT_EQ(r.err, "");

    // Shown in the report, it cannot be written as UTF-8: the earlier report stays.
    const std::string earlier = report();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"A": {"components": ["x\udc00\ud800"]}, "B": {"components": ["x\udc00\ud800"]}})",
         "characters in position 1437-1438"},  // "  - Canonical subtree `A` (1 ID(s)): `x\udc00\ud800`"
    };
    for (const auto& [text, what] : cases) {
        SCOPED_TRACE(what);
        write_tree(text);
        r = run();
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "UnicodeEncodeError: 'utf-8' codec can't encode " + what + ": surrogates not allowed\n");
        EXPECT_EQ(report(), earlier);
        EXPECT_EQ(common::files::list_dir(report_dir()), std::vector<std::string>{"module_tree_ownership.md"});
    }
}

// A module that no lorewick command would give a page (a name that is no
// file name, that would break the report's lines, or that another module
// has) makes the tree invalid input: one line per module, its name escaped,
// and the earlier report stays.
TEST_F(ClaimauditProgram, ModulesNoPageCanBePlacedForAreInvalidInput) {
    use_fixture("clean");
    ASSERT_EQ(run().exit_code, 0);
    const std::string earlier = report();
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {R"({"..": {"components": ["a.py::f"]}})", {"'..': the name '..' is not one safe path component"}},
        {R"({"A": {"children": {"x\n### `B` \u2014 OK": {}, " ": {}}}})",
         {"A/'x\\n### `B` \u2014 OK': the name 'x\\n### `B` \u2014 OK' holds a control character",
          "A/' ': the name ' ' is only white space"}},
        {R"({"B\ud800": {}})", {"'B\\udced\\udca0\\udc80': the name 'B\\udced\\udca0\\udc80' is not UTF-8 text"}},
        {R"({"m": {"children": {"m": {}}}, "overview": {}})",
         {"m/m: the name 'm' is taken by m", "overview: the name 'overview' is the overview page's"}},
    };
    for (const auto& [text, faults] : cases) {
        SCOPED_TRACE(text);
        write_tree(text);
        ProcessResult r = run();
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        const std::vector<std::string> lines = common::splitlines(r.err);
        ASSERT_EQ(lines.size(), 1 + faults.size()) << r.err;
        EXPECT_EQ(lines[0].rfind("module tree file " + tree_path() + ": " + std::to_string(faults.size()) +
                                     (faults.size() == 1 ? " module cannot have a page of its own"
                                                         : " modules cannot have a page of their own"),
                                 0),
                  0u)
            << r.err;
        for (size_t i = 0; i < faults.size(); ++i) EXPECT_EQ(lines[1 + i], "  " + faults[i]);
        EXPECT_EQ(report(), earlier);
    }
}

TEST_F(ClaimauditProgram, ReportThatCannotBeWritten) {
    use_fixture("clean");
    common::files::write_atomic(report_dir(), "a plain file");
    ProcessResult r = run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("FileExistsError: "), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    EXPECT_EQ(common::files::read_bytes(report_dir()), "a plain file");
}

// Every entry below `root`, links not followed: a file's bytes, "/" for a
// folder, "-> target" for a link.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        if (e.is_symlink()) out[rel] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_directory()) out[rel] = "/";
        else out[rel] = common::files::read_bytes(e.path().string());
    }
    return out;
}

// A report folder or report left in the docs folder as a link that leads
// outside it is never written through, by the program or by `lorewick
// validate`: one line, the exit code of a report that cannot be written, and
// the folder outside exactly as it was. A link to a place inside is used.
TEST_F(ClaimauditProgram, NeverWritesThroughALinkLeadingOutside) {
    use_fixture("clean");
    const std::string out = real(elsewhere_.path()) + "/outside";
    const std::string report_name = "module_tree_ownership.md";
    const struct {
        const char* what;
        std::string link;    // relative to the docs folder
        std::string target;  // absolute
        bool inside;
    } cases[] = {
        {"report folder linked to a folder outside", "validation_results", out + "/reports", false},
        {"report folder linked to a missing folder outside", "validation_results", out + "/missing", false},
        {"report linked to a file outside", "validation_results/" + report_name, out + "/notes.md", false},
        {"report linked to a missing file outside", "validation_results/" + report_name, out + "/new.md", false},
        {"report folder linked to a folder inside", "validation_results", docs_ + "/reports", true},
    };
    for (const bool through_lorewick : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (through_lorewick ? " (lorewick validate)" : " (claimaudit)"));
            common::files::remove_tree(out);
            common::files::remove_tree(report_dir());
            common::files::remove_tree(docs_ + "/reports");
            common::files::make_dirs(out + "/reports");
            common::files::write_atomic(out + "/reports/" + report_name, "the user's own file\n");
            common::files::write_atomic(out + "/notes.md", "notes\n");
            common::files::make_dirs(docs_ + "/reports");
            common::files::make_dirs(common::paths::dirname(docs_ + "/" + c.link));
            ASSERT_EQ(::symlink(c.target.c_str(), (docs_ + "/" + c.link).c_str()), 0);
            const auto outside_before = snapshot(out);

            const ProcessResult r = through_lorewick ? run_process({kLorewick, "validate", docs_}) : run();
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(snapshot(out), outside_before);
            if (c.inside) {
                EXPECT_EQ(r.exit_code, 0) << r.err;
                EXPECT_EQ(r.out, wrote());
                EXPECT_EQ(masked(common::files::read_bytes(docs_ + "/reports/" + report_name)),
                          common::files::read_bytes(kData + "/clean.md"));
                continue;
            }
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "PermissionError: refusing to write the report through " + docs_ + "/" + c.link +
                                 ": a link leading outside " + docs_ + "\n");
            EXPECT_EQ(common::files::list_dir(docs_ + "/reports"), std::vector<std::string>{});
        }
    }
}

TEST_F(ClaimauditProgram, ReplacesAnEarlierReportWhole) {
    common::files::make_dirs(report_dir());
    common::files::write_atomic(report_path(), std::string(100000, 'x'));
    use_fixture("clean");
    ASSERT_EQ(run().exit_code, 0);
    EXPECT_EQ(masked(report()), common::files::read_bytes(kData + "/clean.md"));
    EXPECT_EQ(common::files::list_dir(report_dir()), std::vector<std::string>{"module_tree_ownership.md"});
}

TEST_F(ClaimauditProgram, WorksBesideItsOwnFileWhateverTheCallerDoes) {
    use_fixture("clean");
    // Arguments are ignored and the working directory plays no part.
    ProcessResult r = run({"--help", "other/module_tree.json"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, wrote());
    EXPECT_FALSE(common::files::exists(elsewhere_.path() + "/validation_results"));

    // Started through a link in another folder, it works on the real file's folder.
    std::string link = elsewhere_.path() + "/linked-claimaudit";
    ASSERT_EQ(::symlink(exe_.c_str(), link.c_str()), 0);
    common::files::write_atomic(elsewhere_.path() + "/module_tree.json", "[]");
    ProcessResult via_link = run_process({link});
    EXPECT_EQ(via_link.exit_code, 0);
    EXPECT_EQ(via_link.out, wrote());
}

std::string module_chain(size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i)
        text += "{\"m" + std::to_string(i) + "\": {\"components\": [\"c" + std::to_string(i) + "\"], \"children\": ";
    text += "{}";
    text += std::string(2 * depth, '}');
    return text;
}

TEST_F(ClaimauditProgram, DeepNestingEndsWithAMessage) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {module_chain(1001), "module_tree.json nests modules more than 1000 levels deep\n"},
        {module_chain(100000), "module_tree.json nests values more than 4000 levels deep\n"},
        // Nesting inside keys the check ignores counts too: a few megabytes
        // of brackets must not cost gigabytes of memory.
        {"{\"A\": {\"meta\": " + std::string(4000000, '[') + std::string(4000000, ']') + "}}",
         "module_tree.json nests values more than 4000 levels deep\n"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(message);
        write_tree(text);
        ProcessResult r = run();
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, message);
        EXPECT_FALSE(common::files::exists(report_dir()));
    }

    // Below the limits, deep values in ignored keys and a deep module chain are read.
    write_tree("{\"A\": {\"meta\": " + std::string(3000, '[') + std::string(3000, ']') + "}}");
    EXPECT_EQ(run().exit_code, 0);
    write_tree(module_chain(1000));
    ProcessResult limit = run();
    EXPECT_EQ(limit.exit_code, 0);
    EXPECT_EQ(limit.out, wrote());
}

class LorewickValidate : public ::testing::Test {
protected:
    TempDir dir_{"lorewick-validate"};
};

TEST_F(LorewickValidate, SameCheckOnANamedFolder) {
    std::string docs = real(dir_.path());
    common::files::write_atomic(docs + "/module_tree.json", common::files::read_bytes(kData + "/overlap.json"));
    test_support::ProcessOptions opts;
    opts.cwd = docs;
    ProcessResult r = run_process({kLorewick, "validate", "."}, opts);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Wrote " + docs + "/validation_results/module_tree_ownership.md\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(masked(common::files::read_bytes(docs + "/validation_results/module_tree_ownership.md")),
              common::files::read_bytes(kData + "/overlap.md"));

    ProcessResult missing = run_process({kLorewick, "validate", docs + "/nope"});
    EXPECT_EQ(missing.exit_code, 2);
    // The command's own hint, not the stand-alone program's.
    EXPECT_EQ(missing.err.find("Copy claimaudit"), std::string::npos) << missing.err;

    EXPECT_EQ(run_process({kLorewick, "validate"}).exit_code, 2);
}

}  // namespace
