/*
 * Tests the LoreWick banner: a 20-row, 43-column art made of '%' and '=', the styling of its runs,
 * the three-line wordmark, and how build_banner puts the wordmark beside the art or under it
 * depending on the columns and the version's length. Each test sets or clears NO_COLOR and
 * LOREWICK_NO_BANNER with ScopedEnv for its own scope, so colour and suppression depend only on
 * that scope. should_show_banner and print_banner decide whether anything is printed at all. The
 * last tests run the built program in a pseudo-terminal and check the screen it leaves.
 */
#include "lorewick/cli/utils/branding.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/text.hpp"
#include "kro/console.hpp"
#include "lorewick/version.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/terminal.hpp"

namespace {

namespace branding = lorewick::cli::branding;
using test_support::ScopedEnv;

// ANSI SGR sequences that the expected strings are built from: bold, dim, 256-colour orange (index
// 208), bold orange, and the reset that closes every styled run.
const std::string BOLD = "\x1b[1m", DIM = "\x1b[2m", ORANGE = "\x1b[38;5;208m", BOLD_ORANGE = "\x1b[1;38;5;208m",
                  RESET = "\x1b[0m";

// Empty pieces are kept, so a banner that begins and ends with "\n" splits into an empty first and
// an empty last element.
std::vector<std::string> lines_of(const std::string& text) { return common::split(text, "\n"); }

// Raw art rows may be shorter than 43 and have no trailing blanks; render_logo pads every row to
// 43 code points, counted after the styles are stripped.
TEST(Banner, TheArtIsTwentyLinesFortyThreeWide) {
    const auto& lines = branding::detail::art_lines();
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(branding::detail::art_width(), 43u);
    for (const auto& l : lines) {
        EXPECT_EQ(l.find_first_not_of("%= "), std::string::npos) << l;
        EXPECT_NE(l.back(), ' ') << l;
    }
    for (const auto& l : branding::render_logo()) EXPECT_EQ(common::cp_len(kro::console::unstyle(l)), 43u);
}

// With NO_COLOR unset, a run of '%' is bold, a run of '=' is orange, each is closed by a reset,
// and blanks stay plain; the row is then padded to the width, so the 6-column " %%==%" gets 37
// trailing blanks.
TEST(Banner, ArtLinesAreStyledByRuns) {
    ScopedEnv color("NO_COLOR", std::nullopt);
    EXPECT_EQ(branding::detail::render_art_line(" %%==%", 43),
              " " + BOLD + "%%" + RESET + ORANGE + "==" + RESET + BOLD + "%" + RESET + std::string(37, ' '));
    const std::string full(43, '%');
    EXPECT_EQ(branding::detail::render_art_line(full, 43), BOLD + full + RESET);
    EXPECT_EQ(branding::detail::render_art_line(std::string(25, '='), 43),
              ORANGE + std::string(25, '=') + RESET + std::string(18, ' '));
}

// The version is given a "v" prefix, so "v2" becomes "vv2".
TEST(Banner, WordmarkStyles) {
    ScopedEnv color("NO_COLOR", std::nullopt);
    EXPECT_EQ(branding::render_wordmark("v2"),
              (std::vector<std::string>{BOLD + "Lore" + RESET + BOLD_ORANGE + "Wick" + RESET, DIM + "vv2" + RESET,
                                        DIM + "AI agents document your codebase" + RESET}));
}

// The exact plain text of both layouts for a 5-character version.
TEST(Banner, SideBySideAndStackedLayouts) {
    // A NO_COLOR of "1" gives plain text. Side by side, art rows 8 to 10 are padded to 43 and
    // followed by two blanks and one wordmark line. Stacked, each wordmark line is centred under
    // the art, rounding down: (43 - 8) / 2 = 17 blanks before "LoreWick", 18 before "v1.2.3" and 5
    // before the 32-character tagline.
    ScopedEnv color("NO_COLOR", "1");
    const std::vector<std::string>& art = branding::detail::art_lines();
    auto pad = [](std::string s) { return s + std::string(43 - s.size(), ' '); };
    std::string side = "\n";
    for (std::size_t i = 0; i < 20; ++i) {
        if (i == 8) side += pad(art[i]) + "  LoreWick\n";
        else if (i == 9) side += pad(art[i]) + "  v1.2.3\n";
        else if (i == 10) side += pad(art[i]) + "  AI agents document your codebase\n";
        else side += art[i] + "\n";
    }
    std::string stacked = "\n";
    for (const auto& l : art) stacked += l + "\n";
    stacked += "\n" + std::string(17, ' ') + "LoreWick\n" + std::string(18, ' ') + "v1.2.3\n" + std::string(5, ' ') +
               "AI agents document your codebase\n";
    // The threshold is 43 + 2 + 32 = 77 columns, the widest wordmark line being the tagline; 76
    // columns, zero and negative counts all give the stacked layout.
    EXPECT_EQ(branding::build_banner("1.2.3", 77), side);
    EXPECT_EQ(branding::build_banner("1.2.3", 200), side);
    for (int columns : {76, 0, -4}) EXPECT_EQ(branding::build_banner("1.2.3", columns), stacked) << columns;
    // The art rows of the wordmark keep their 43 columns: it starts in column 46.
    EXPECT_EQ(lines_of(side)[9].find("LoreWick"), 45u);
}

// A NO_COLOR of "0" still turns colour off, while an empty value leaves it on; stripping the
// styles must give back the plain text exactly, in both layouts.
TEST(Banner, ColourChangesNothingButTheStyles) {
    for (int columns : {77, 76}) {
        std::string plain, styled;
        {
            ScopedEnv color("NO_COLOR", "0");
            plain = branding::build_banner("1.2.3", columns);
        }
        {
            ScopedEnv color("NO_COLOR", "");
            styled = branding::build_banner("1.2.3", columns);
        }
        EXPECT_EQ(plain.find('\x1b'), std::string::npos);
        EXPECT_NE(styled.find('\x1b'), std::string::npos);
        EXPECT_EQ(kro::console::unstyle(styled), plain) << columns;
    }
    ScopedEnv color("NO_COLOR", std::nullopt);
    const auto lines = lines_of(branding::build_banner("1.2.3", 77));
    ASSERT_EQ(lines.size(), 22u);
    EXPECT_EQ(lines.front(), "");
    EXPECT_EQ(lines.back(), "");
    // Index 9 is art row 8, because index 0 is the empty line from the leading "\n"; the styled
    // logo row keeps its full 43-column padding before the wordmark.
    EXPECT_EQ(lines[9], branding::render_logo()[8] + "  " + BOLD + "Lore" + RESET + BOLD_ORANGE + "Wick" + RESET);
    // Other rows lose the blanks of their last, unstyled run.
    EXPECT_EQ(lines[1].substr(lines[1].size() - 4), RESET);
}

// A 40-character version makes "v" plus the version 41 wide, raising the threshold to 43 + 2 + 41
// = 86. Stacked there are 26 lines: empty, 20 art rows, a blank, three wordmark lines and an empty
// end, so index 23 is the version line, centred with (43 - 41) / 2 = 1 blank. A 44-wide version
// line is wider than the art and gets no blanks.
TEST(Banner, ALongVersionRaisesTheThreshold) {
    ScopedEnv color("NO_COLOR", "1");
    const std::string version(40, '9');
    EXPECT_EQ(lines_of(branding::build_banner(version, 86)).size(), 22u);
    const auto stacked = lines_of(branding::build_banner(version, 85));
    ASSERT_EQ(stacked.size(), 26u);
    EXPECT_EQ(stacked[23], std::string(1, ' ') + "v" + version);
    const auto wider = lines_of(branding::build_banner(std::string(43, '1'), 10));
    EXPECT_EQ(wider[23], "v" + std::string(43, '1'));
}

// Surrounding blanks are trimmed and case is ignored; only "1", "true" and "yes" count as on, so
// "on", "y", an empty value and an unset variable are all off.
TEST(Banner, EnvironmentFlag) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    const Case cases[] = {{" YES ", true}, {"TRUE", true}, {"1", true}, {"yes", true}, {"0", false},
                          {"false", false}, {"on", false}, {"y", false}, {"", false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        ScopedEnv flag("LOREWICK_TEST_FLAG", c.value);
        EXPECT_EQ(branding::detail::env_flag("LOREWICK_TEST_FLAG"), c.on) << c.value.value_or("(unset)");
    }
}

// A stream on a pseudo-terminal shows the banner, a regular temporary file does not, and a memory
// stream has no descriptor to test. A true LOREWICK_NO_BANNER suppresses it even on the terminal.
TEST(Banner, ShowsOnlyOnATerminal) {
    ScopedEnv flag("LOREWICK_NO_BANNER", std::nullopt);
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::FILE* tty = ::fdopen(slave, "w");
    std::FILE* file = std::tmpfile();
    char buf[16];
    std::FILE* memory = ::fmemopen(buf, sizeof buf, "w");
    EXPECT_TRUE(branding::should_show_banner(tty));
    EXPECT_FALSE(branding::should_show_banner(file));
    EXPECT_FALSE(branding::should_show_banner(memory));  // no descriptor to ask
    {
        ScopedEnv off("LOREWICK_NO_BANNER", " Yes ");
        EXPECT_FALSE(branding::should_show_banner(tty));
    }
    std::fclose(memory);
    std::fclose(file);
    std::fclose(tty);
    ::close(master);
}

// print_banner with standard output sent to a file for the call.
std::string printed(const std::optional<std::string>& version, bool force) {
    // Buffered output is flushed before fd 1 is redirected, so earlier text does not land in the
    // file.
    std::fflush(stdout);
    const int saved = ::dup(1);
    std::FILE* file = std::tmpfile();
    ::dup2(::fileno(file), 1);
    branding::print_banner(version, force);
    // The second flush pushes the banner's bytes into the file before fd 1 is restored from the
    // saved copy.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    // The file's position is at its end after writing, so it is rewound before reading.
    std::rewind(file);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) out.append(buf, n);
    std::fclose(file);
    return out;
}

// Standard output here is not a terminal: unforced, nothing is printed; forced, the banner has no
// escapes even with NO_COLOR unset, uses 80 columns when COLUMNS is unset and the COLUMNS value
// otherwise, and ends with one extra newline. A missing version falls back to lorewick::VERSION,
// and LOREWICK_NO_BANNER overrides force.
TEST(Banner, ForcedIntoAPipeItIsPlainAndEightyWide) {
    ScopedEnv flag("LOREWICK_NO_BANNER", std::nullopt);
    ScopedEnv color("NO_COLOR", std::nullopt);
    ScopedEnv columns("COLUMNS", std::nullopt);
    EXPECT_EQ(printed("1.2.3", false), "");
    const std::string forced = printed("1.2.3", true);
    EXPECT_EQ(forced.find('\x1b'), std::string::npos);
    {
        // NO_COLOR is set only so that build_banner renders the plain reference text.
        ScopedEnv plain("NO_COLOR", "1");
        EXPECT_EQ(forced, branding::build_banner("1.2.3", 80) + "\n");
    }
    {
        ScopedEnv narrow("COLUMNS", "50");
        ScopedEnv plain("NO_COLOR", "1");
        EXPECT_EQ(printed("1.2.3", true), branding::build_banner("1.2.3", 50) + "\n");
    }
    EXPECT_NE(printed(std::nullopt, true).find("v" + std::string(lorewick::VERSION)), std::string::npos);
    ScopedEnv off("LOREWICK_NO_BANNER", "TRUE");
    EXPECT_EQ(printed("1.2.3", true), "");
}

// The program on a terminal: the banner, then its version line; no banner
// when switched off.
TEST(Banner, VersionOnATerminal) {
    const std::string program = std::string(LOREWICK_BINARY_DIR) + "/apps/lorewick";
    struct Case {
        std::optional<std::string> no_banner;
        bool banner;
    };
    // "0" and "on" are off for env_flag, so they keep the banner, and only " YES " turns it off.
    for (const auto& c : {Case{std::nullopt, true}, Case{"0", true}, Case{"on", true}, Case{" YES ", false}}) {
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TERM=xterm"};
        if (c.no_banner) env.push_back("LOREWICK_NO_BANNER=" + *c.no_banner);
        test_support::TerminalOptions options;
        options.env = env;
        options.cols = 100;
        test_support::Terminal term({program, "--version"}, options);
        EXPECT_EQ(term.wait_exit(), 0);
        const std::string screen = term.screen();
        const std::string version = "lorewick " + std::string(lorewick::VERSION) + "\r\n";
        // NO_COLOR is absent from the environment, so the wordmark is styled; the terminal writes
        // "\r\n" line ends, and the version line follows a line break at the end of the screen.
        if (c.banner) {
            EXPECT_NE(screen.find(BOLD + "Lore" + RESET + BOLD_ORANGE + "Wick" + RESET), std::string::npos) << screen;
            EXPECT_EQ(screen.substr(screen.size() - version.size() - 2), "\r\n" + version);
        } else {
            EXPECT_EQ(screen, version);
        }
    }
}

// Diffs an empty graph file with itself and checks only the screen, not the exit status; with
// --json the banner must not appear.
TEST(Banner, CommandsShowItFirstUnlessJson) {
    const std::string program = std::string(LOREWICK_BINARY_DIR) + "/apps/lorewick";
    const std::string graphs = std::string(LOREWICK_TEST_DATA);
    std::string dir = (std::filesystem::temp_directory_path() / "banner-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string's own buffer, so dir names the created folder
    // afterwards.
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    std::ofstream(dir + "/g.json") << "{}";
    for (bool json : {false, true}) {
        std::vector<std::string> argv = {program, "diff", dir + "/g.json", dir + "/g.json"};
        if (json) argv.push_back("--json");
        test_support::TerminalOptions options;
        options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "NO_COLOR=1"};
        test_support::Terminal term(argv, options);
        term.wait_exit();
        EXPECT_EQ(term.screen().find("LoreWick") != std::string::npos, !json) << term.screen();
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
