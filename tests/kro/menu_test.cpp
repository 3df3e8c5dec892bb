// The arrow-key menu, run by a small driver program on a test terminal.
#include "kro/menu.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "tests/support/terminal.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::Terminal;

// Every test starts this driver with "menu" as its first argument.
const std::string kDriver = std::string(LOREWICK_BINARY_DIR) + "/tests/pty_driver";
const std::vector<std::string> kThree = {"alpha", "beta", "gamma"};

// The bytes of one drawing of the menu "Pick" with `options`, `idx` lit.
std::string drawing(const std::vector<std::string>& options, int idx, bool first) {
    // A redraw first moves the cursor up one line per option, back onto the title line; for three
    // options it starts with "\x1b[3A". The first drawing starts where the cursor already is.
    std::string out = first ? "" : "\x1b[" + std::to_string(options.size()) + "A";
    out += "\r\x1b[2KPick";
    for (int i = 0; i < static_cast<int>(options.size()); ++i) {
        out += "\n\r\x1b[2K";
        // A line is a space, the marker or a space, a space and the text, so the text starts in
        // the fourth column; only the lit line is wrapped in cyan and a reset.
        const std::string line = std::string(" ") + (i == idx ? "❯" : " ") + " " + options[static_cast<std::size_t>(i)];
        out += i == idx ? "\x1b[36m" + line + "\x1b[0m" : line;
    }
    return out;
}

// The constructor's order matters: the modes are taken after READY and before "go" is typed, so
// finish can compare them with the modes after the menu returns.
struct MenuRun {
    Terminal term;
    struct termios before {};

    MenuRun(std::vector<std::string> flags, int def, const std::vector<std::string>& options,
            std::string title = "Pick")
        : term(args(std::move(flags), def, options, std::move(title))) {
        EXPECT_TRUE(term.wait_for("READY"));
        before = term.modes();
        term.type("go\n");
    }
    static std::vector<std::string> args(std::vector<std::string> flags, int def,
                                         const std::vector<std::string>& options, std::string title) {
        // For no flags, default 0 and the three options this gives the driver, "menu",
        // "--default", "0", "Pick", "alpha", "beta", "gamma".
        std::vector<std::string> a = {kDriver, "menu"};
        a.insert(a.end(), flags.begin(), flags.end());
        a.insert(a.end(), {"--default", std::to_string(def), std::move(title)});
        a.insert(a.end(), options.begin(), options.end());
        return a;
    }
    // Waits for the first drawing, so that keys are not lost to raw mode.
    void wait_drawn() { ASSERT_TRUE(term.wait_for("\x1b[2KPick")) << term.screen(); }
    // Everything the menu wrote, up to the driver's report; checks that the
    // terminal is back in its mode.
    std::string finish() {
        EXPECT_TRUE(term.wait_for("DONE\r\n")) << term.screen();
        EXPECT_TRUE(test_support::same_modes(before, term.modes()));
        const std::string& s = term.screen();
        // The menu's bytes are cut out between the echoed "go" line and the first report word
        // found.
        const std::size_t start = s.find("go\r\n") + 4;
        std::size_t end = s.find("CHOICE ");
        if (end == std::string::npos) end = s.find("INTERRUPT ");
        if (end == std::string::npos) end = s.find("ERROR ");
        // A line is typed before the exit status is read; any status but 0 fails the test.
        term.type("\n");
        EXPECT_EQ(term.wait_exit(), 0);
        return s.substr(start, end - start);
    }
    std::string report() {
        for (const char* p : {"CHOICE ", "INTERRUPT ", "ERROR "})
            if (auto l = term.line_after(p)) return p + *l;
        return "(none)";
    }
};

TEST(Menu, KeysMoveAndChoose) {
    struct Case {
        std::vector<std::string> options;
        int def;
        std::string keys;
        std::string choice;
        std::vector<int> lit;  // the highlight of every drawing
    };
    // A default out of range lands on the nearest end (5 lights 2, -1 lights 0); down from the
    // last option wraps to the first and up from the first to the last; keys that do nothing,
    // "\x1bOA" included, cause no redraw; q and Q end with no choice; with one option each arrow
    // or j/k still redraws it.
    const Case cases[] = {
        {kThree, 5, "\r", "2", {2}},
        {kThree, -1, "\n", "0", {0}},
        {kThree, 0, "jjk\r", "1", {0, 1, 2, 1}},
        {kThree, 2, "\x1b[B\r", "0", {2, 0}},
        {kThree, 0, "\x1b[A\r", "2", {0, 2}},
        {kThree, 1, "\x1bOA\r", "1", {1}},
        {kThree, 1, "x1\t\xc3\xa9Jq", "none", {1}},
        {kThree, 1, "Q", "none", {1}},
        {{"only"}, 0, "\x1b[A\x1b[Bkj\r", "0", {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        MenuRun run({}, c.def, c.options);
        run.wait_drawn();
        // Escape sequences go as one piece, as a terminal sends them.
        for (std::size_t i = 0; i < c.keys.size();) {
            // Bytes that are not escapes, the two of a UTF-8 character included, go one at a time,
            // 10 ms apart.
            const std::size_t len = c.keys[i] == '\x1b' ? 3 : 1;
            run.term.type(c.keys.substr(i, len));
            i += len;
            std::this_thread::sleep_for(10ms);
        }
        std::string expected;
        // For "jjk\r" from 0 this builds four drawings lit 0, 1, 2 and 1.
        for (std::size_t k = 0; k < c.lit.size(); ++k) expected += drawing(c.options, c.lit[k], k == 0);
        expected += "\r\n";  // the line feed after the restore, through the terminal's own translation
        EXPECT_EQ(run.finish(), expected) << testing::PrintToString(c.keys);
        EXPECT_EQ(run.report(), "CHOICE " + c.choice) << testing::PrintToString(c.keys);
    }
}

TEST(Menu, EscAloneCancelsAfterItsWait) {
    MenuRun run({}, 0, kThree);
    run.wait_drawn();
    // No further bytes follow, so the menu must give up waiting for the rest of a sequence; finish
    // waits for DONE through that pause.
    run.term.type("\x1b");
    EXPECT_EQ(run.finish(), drawing(kThree, 0, true) + "\r\n");
    EXPECT_EQ(run.report(), "CHOICE none");
}

TEST(Menu, CtrlCAndSignalsRestoreTheTerminalFirst) {
    struct Case {
        std::string key;
        int sig;
        std::string report;
    };
    // SIGTERM's status 143 is 128 plus its signal number 15; in every case finish still checks
    // that the modes were restored.
    const Case cases[] = {{"\x03", 0, "INTERRUPT KeyboardInterrupt"},
                          {"", SIGINT, "INTERRUPT KeyboardInterrupt"},
                          {"", SIGTERM, "INTERRUPT SystemExit 143"}};
    for (const auto& c : cases) {
        MenuRun run({}, 0, kThree);
        run.wait_drawn();
        if (!c.key.empty()) run.term.type(c.key);
        if (c.sig) run.term.signal(c.sig);
        EXPECT_EQ(run.finish(), drawing(kThree, 0, true) + "\r\n");
        EXPECT_EQ(run.report(), c.report);
    }
}

TEST(Menu, TheEndOfInputCancels) {
    // No key is typed, so no wait_drawn is needed; the end of input alone must end the menu with
    // no choice.
    MenuRun run({"--stdin-ends-after", "200"}, 0, kThree);
    run.finish();
    EXPECT_EQ(run.report(), "CHOICE none");
}

TEST(Menu, RefusesWithoutWritingAnything) {
    struct Case {
        std::vector<std::string> flags;
        std::vector<std::string> options;
        std::string report;
    };
    const Case cases[] = {
        {{}, {}, "ERROR ValueError: select_from_menu requires at least one option"},
        {{"--stdin-null"}, kThree, "ERROR RuntimeError: select_from_menu requires an interactive terminal (tty)."},
        {{"--stdout-null"}, kThree, "ERROR RuntimeError: select_from_menu requires an interactive terminal (tty)."},
    };
    for (const auto& c : cases) {
        MenuRun run(c.flags, 0, c.options);
        EXPECT_EQ(run.finish(), "");
        EXPECT_EQ(run.report(), c.report);
    }
}

TEST(Menu, ControlCharactersShowAsQuestionMarksAndLinesFitTheWidth) {
    test_support::TerminalOptions narrow;
    narrow.cols = 10;
    // Ten columns wide, with an escape sequence in the title, a carriage return in one option and
    // an option longer than the line.
    Terminal term({kDriver, "menu", "--default", "0", "T\x1b[2Jx", "a\rb", "0123456789abc"}, narrow);
    ASSERT_TRUE(term.wait_for("READY"));
    term.type("go\n");
    // The title's escape byte is drawn as "?", so the rest of the sequence shows as text.
    ASSERT_TRUE(term.wait_for("\x1b[2KT?[2Jx"));
    term.type("\r");
    ASSERT_TRUE(term.wait_for("DONE"));
    EXPECT_NE(term.screen().find("\x1b[36m ❯ a?b\x1b[0m"), std::string::npos) << term.screen();
    // The three-column prefix plus seven characters fill the ten columns, cutting "0123456789abc"
    // to "0123456".
    EXPECT_NE(term.screen().find("\x1b[2K   0123456\r\n"), std::string::npos) << term.screen();
    term.type("\n");
}

TEST(Menu, VisibleLine) {
    using kro::menu::detail::visible_line;
    EXPECT_EQ(visible_line("plain", 80), "plain");
    // Tab, DEL and the two-byte form of a C1 control each become one "?", and so does the invalid
    // byte 0xff.
    EXPECT_EQ(visible_line("tab\there\x7f\xc2\x9b", 80), "tab?here??");
    EXPECT_EQ(visible_line("bad\xff", 80), "bad?");
    // Each character takes two columns: two fit in five, a third would need six.
    EXPECT_EQ(visible_line("日本語", 5), "日本");
    EXPECT_EQ(visible_line("abc", 0), "");
}

}  // namespace
