/*
 * Exercises the console layer: Style parsing and SGR rendering, markup and raw ANSI output turned
 * into styled Text, escape(), cell widths, wrapping, Table and Panel layout, and the sinks that
 * turn Text into bytes. Results are compared as (text, style) segment lists through segs, or as
 * plain lines. Terminal behaviour is checked against a real pseudo-terminal from openpty, a
 * temporary file and a pipe, with ScopedEnv setting TERM and NO_COLOR per case so colour detection
 * can be steered.
 */
#include "kro/console.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/kro/text_segments.hpp"
#include "common/text.hpp"

using namespace kro::console;

namespace {

using kro_test::Segs;
using kro_test::segs;

// The style of the first segment holding exactly `text`.
std::string style_of(const Text& line, const std::string& text) {
    // A linear scan where the first exact match wins, so a text that occurs twice in a line
    // reports only its first style.
    for (const auto& s : line.segments())
        if (s.text == text) return s.style.to_string();
    // A missing segment yields a readable sentinel instead of a crash, so a failed expectation
    // shows which text was sought.
    return "<no segment " + text + ">";
}

// Drops styles so layout can be compared as strings, one per rendered line.
std::vector<std::string> plain_lines(const std::vector<Text>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.plain());
    return out;
}

using test_support::ScopedEnv;

// A real pseudo-terminal of a given size; `slave` is a stdio stream on it.
struct Pty {
    // Read by drain to see what the terminal received.
    int master = -1;
    // The stream the code under test writes to; fdopen hands it ownership of the slave descriptor,
    // so fclose in the destructor closes that descriptor.
    std::FILE* slave = nullptr;

    explicit Pty(unsigned short columns) {
        struct winsize ws {};
        ws.ws_col = columns;
        // Rows are fixed because only the column count matters to the width checks.
        ws.ws_row = 24;
        int slave_fd = -1;
        // Fails loudly so a test never runs against an unopened terminal.
        if (openpty(&master, &slave_fd, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
        slave = fdopen(slave_fd, "w");
    }
    ~Pty() {
        std::fclose(slave);
        close(master);
    }
    // What the terminal received so far (output processing turns "\n" into
    // "\r\n").
    std::string drain() const {
        std::string out;
        char buf[4096];
        // The master is switched to non-blocking so read stops with an error once the buffered
        // output is exhausted instead of waiting forever; the original flags are put back
        // afterwards.
        int flags = fcntl(master, F_GETFL);
        fcntl(master, F_SETFL, flags | O_NONBLOCK);
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        fcntl(master, F_SETFL, flags);
        return out;
    }
};

}  // namespace

// Each case gives the input, its canonical to_string form and its SGR parameters; attributes are
// listed before colours, single letters expand ("B" to bold) and rgb() becomes lower-case hex,
// e.g. #FF8700 gives 38;2;255;135;0 because FF, 87 and 00 are 255, 135 and 0.
TEST(ConsoleStyle, ParsesNormalisesAndRendersCodes) {
    struct Case {
        const char* text;
        const char* canonical;
        const char* sgr;
    };
    const Case cases[] = {
        {"", "", ""},
        {"none", "", ""},
        {"dim bold", "bold dim", "1;2"},
        {"bold yellow", "bold yellow", "1;33"},
        {"B  I  u", "bold italic underline", "1;3;4"},
        {"bright_blue on red", "bright_blue on red", "94;41"},
        {"color(208)", "color(208)", "38;5;208"},
        {"#FF8700 on color(0)", "#ff8700 on color(0)", "38;2;255;135;0;48;5;0"},
        {"rgb(1,2,3)", "#010203", "38;2;1;2;3"},
        {"not bold green", "not bold green", "32"},
        {"default on default", "default on default", "39;49"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Style s = Style::parse(c.text);
        // "not bold green" keeps the negation in its text but emits only 32, since the negation
        // has no SGR code of its own here.
        EXPECT_EQ(s.to_string(), c.canonical);
        EXPECT_EQ(s.sgr(), c.sgr);
        // The canonical text must parse back to an equal Style.
        EXPECT_EQ(Style::parse(s.to_string()), s);
    }
    // Unknown words, "on" or "not" with nothing after them, "not" before a colour, a palette index
    // over 255, a short hex code and rgb() with two parts are all rejected.
    for (const char* bad : {"bolder", "on", "not", "not red", "color(256)", "#12345", "rgb(1,2)", "on bold"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Style::try_parse(bad));
        EXPECT_THROW(Style::parse(bad), common::ValueError);
    }
    // The right-hand style wins where it sets something.
    EXPECT_EQ((Style("bold red") + Style("not bold on blue")).to_string(), "not bold red on blue");
    // An empty Style adds nothing to the left side.
    EXPECT_EQ((Style("dim") + Style()).to_string(), "dim");
}

TEST(ConsoleMarkup, TagsStyleTextAndAnythingElseStaysLiteral) {
    struct Case {
        std::string markup;
        Segs expected;
    };
    // Tags nest and close by name or with [/]; a backslash escapes a following bracket and a
    // doubled one gives a literal backslash; unknown names, unclosed tags, a close naming no open
    // tag, spaces or a newline inside brackets all leave the text literal.
    const Case cases[] = {
        {"[bold red]x[/bold red]y", {{"x", "bold red"}, {"y", ""}}},
        {"[bold]a[/]b", {{"a", "bold"}, {"b", ""}}},
        {"[bold]a[red]b[/red]c[/bold]", {{"a", "bold"}, {"b", "bold red"}, {"c", "bold"}}},
        // A closing tag ends the innermost tag it names, even out of order.
        {"[bold]a[red]b[/bold]c[/red]", {{"a", "bold"}, {"b", "bold red"}, {"c", "red"}}},
        {"[red bold]x[/bold red]", {{"x", "bold red"}}},
        {"\\[bold]x[/]", {{"[bold]x[/]", ""}}},
        {"\\\\[bold]x[/]", {{"\\", ""}, {"x", "bold"}}},
        {"\\\\\\[bold]x", {{"\\[bold]x", ""}}},
        {"a\\b\\", {{"a\\b\\", ""}}},
        {"[foo]x[/foo]", {{"[foo]x[/foo]", ""}}},
        {"x[/]y[/bold]", {{"x[/]y[/bold]", ""}}},
        {"[bold]never closed", {{"[bold]never closed", ""}}},
        {"[bold]a[/red]b[/bold]", {{"a[/red]b", "bold"}}},
        {"list[0] and a[] and [ red ]", {{"list[0] and a[] and [ red ]", ""}}},
        {"[bo\nld]x[/]", {{"[bo\nld]x[/]", ""}}},
        {"[[bold]x[/]]", {{"[", ""}, {"x", "bold"}, {"]", ""}}},
        {"[dim]  -v /a b:/c:rw[/dim]", {{"  -v /a b:/c:rw", "dim"}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.markup);
        EXPECT_EQ(segs(Text::from_markup(c.markup)), c.expected);
    }
    // The base style lies under every segment, so the red tag adds to dim rather than replacing
    // it.
    EXPECT_EQ(segs(Text::from_markup("a[red]b[/]", Style("dim"))), (Segs{{"a", "dim"}, {"b", "dim red"}}));
}

TEST(ConsoleMarkup, EscapedOutsideTextShowsLiterallyInsideAndOutsideTags) {
    const std::vector<std::string> hostile = {
        "[/]",           "[bold]report.md", "notes[/dim]x[dim].md", "dir\\",         "dir\\\\",
        "a\\[b",         "\\\\[red]",       "C:\\docs\\[bold]",     "]",             "[",
        "\\",            "[/bold red]",     "[[red]]",              "日本[bold]語", "line\n[red]two",
    };
    for (const auto& s : hostile) {
        SCOPED_TRACE(s);
        // Each hostile text must survive escaping on its own, inside a tag and after a closed tag,
        // always coming back as one unstyled or dim segment.
        EXPECT_EQ(segs(Text::from_markup(escape(s))), (Segs{{s, ""}}));
        EXPECT_EQ(segs(Text::from_markup("[dim]" + escape(s) + "[/dim] tail")), (Segs{{s, "dim"}, {" tail", ""}}));
        EXPECT_EQ(segs(Text::from_markup("[red]missing[/red] " + escape(s))), (Segs{{"missing", "red"}, {" " + s, ""}}));
    }
    // Every text over a small alphabet of markup pieces: parsing never
    // throws, and the escaped form always reads back as the text.
    const std::vector<std::string> alphabet = {"[", "]", "\\", "/", "bold", "x"};
    // Builds every string of 1 to 5 pieces from the 6-piece alphabet: 6+36+216+1296+7776 = 9330
    // texts, which is why more than 9000 must be checked.
    std::vector<std::string> texts = {""};
    size_t checked = 0;
    for (int len = 1; len <= 5; ++len) {
        std::vector<std::string> longer;
        for (const auto& t : texts)
            for (const auto& a : alphabet) longer.push_back(t + a);
        for (const auto& t : longer) {
            (void)Text::from_markup(t);
            // Escaped text wrapped in a red tag must read back exactly and stay red throughout, so
            // no piece can open or close a tag once escaped.
            const Text back = Text::from_markup("[red]" + escape(t) + "[/red]");
            ASSERT_EQ(back.plain(), t);
            for (const auto& seg : back.segments()) ASSERT_EQ(seg.style, Style("red")) << t;
            ++checked;
        }
        // Each round extends every text of the previous round by one piece.
        texts = std::move(longer);
    }
    EXPECT_GT(checked, 9000u);
}

TEST(ConsoleAnsi, EscapeSequencesBecomeStylesOrGo) {
    struct Case {
        std::string input;
        Segs expected;
    };
    // The base style is dim and SGR codes layer on it until a reset; OSC links, cursor, erase and
    // charset sequences vanish; CR LF, a lone CR and a vertical tab become newlines; other control
    // bytes go but tabs stay; one final newline is dropped; an unfinished sequence loses its ESC
    // and keeps the rest as text.
    const Case cases[] = {
        {"plain", {{"plain", "dim"}}},
        {"\x1b[1;31mred\x1b[0m after", {{"red", "bold dim red"}, {" after", "dim"}}},
        {"\x1b[38;5;208mo\x1b[48;2;1;2;3mx", {{"o", "dim color(208)"}, {"x", "dim color(208) on #010203"}}},
        {"\x1b[38:2::1:2:3mt\x1b[39mu", {{"t", "dim #010203"}, {"u", "dim"}}},
        {"\x1b[94mb\x1b[mc", {{"b", "dim bright_blue"}, {"c", "dim"}}},
        {"\x1b[1mb\x1b[22mn", {{"b", "bold dim"}, {"n", "dim"}}},
        {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x07!", {{"link", "dim"}, {"!", "dim"}}},
        {"\x1b[2K\x1b[1Gdone\x1b(B", {{"done", "dim"}}},
        {"a\r\nb\rc\x0b" "d\n\n", {{"a\nb\nc\nd\n", "dim"}}},
        {"bell\x07 back\x08 nul", {{"bell back nul", "dim"}}},
        {"tab\there", {{"tab\there", "dim"}}},
        {"cut \x1b[31", {{"cut ", "dim"}, {"31", "dim"}}},
        {"lone \x1b", {{"lone ", "dim"}}},
        {"\x1b[31m\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(segs(Text::from_ansi(c.input, Style("dim"))), c.expected);
    }
}

TEST(ConsoleStyling, StyleUnstyleAndCellWidths) {
    const std::string orange = style("Wick", Style("bold color(208)"));
    // style wraps the text in its SGR code and a reset; with an empty Style the text comes back
    // unchanged.
    EXPECT_EQ(orange, "\x1b[1;38;5;208mWick\x1b[0m");
    EXPECT_EQ(style("v1", Style()), "v1");
    // unstyle removes both SGR codes and the OSC title sequence but leaves bracketed markup alone.
    EXPECT_EQ(unstyle("\x1b[1mLore\x1b[0m" + orange + "\x1b]0;title\x07"), "LoreWick");
    EXPECT_EQ(unstyle("no codes [bold]"), "no codes [bold]");

    struct Case {
        std::string text;
        size_t cells;
    };
    // Wide CJK and fullwidth letters, emoji and Hangul syllables take two cells each; combining
    // marks, the zero-width space and a bare ESC take none.
    const Case cases[] = {
        {"abc", 3},
        {"日本語", 6},
        {"ｆｕｌｌ", 8},
        {"e\xCC\x81", 1},               // e + combining acute
        {"\xF0\x9F\x98\x80", 2},        // emoji
        {"a\xE2\x80\x8B" "b", 2},       // zero-width space
        {"\xED\x95\x9C", 2},            // precomposed Hangul syllable
        {"x\x1b", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cell_len(c.text), c.cells);
    }
    // A multi-line Text measures its widest line: "ab" is 2 cells, "日本語x" is 3×2+1 = 7.
    EXPECT_EQ(Text("ab\n日本語x").cell_len(), 7u);
}

TEST(ConsoleText, WrapBreaksAtBlanksFoldsLongWordsAndKeepsStyles) {
    struct Case {
        std::string text;
        size_t width;
        std::vector<std::string> lines;
    };
    // Lines break at blanks; a word longer than the width starts a new line and is folded; widths
    // count cells, so width 5 fits two CJK characters (4 cells) but not three (6); inner and
    // leading spaces and empty lines stay; empty text gives one empty line and width 0 leaves the
    // text unwrapped.
    const Case cases[] = {
        {"hello world foo", 11, {"hello world", "foo"}},
        {"hello world foo", 5, {"hello", "world", "foo"}},
        {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
        {"ab abcdefgh", 4, {"ab", "abcd", "efgh"}},
        {"日本語テキスト", 5, {"日本", "語テ", "キス", "ト"}},
        {"a  b", 10, {"a  b"}},
        {"  indented words", 10, {"  indented", "words"}},
        {"one\n\ntwo three", 5, {"one", "", "two", "three"}},
        {"", 5, {""}},
        {"x", 0, {"x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " @" + std::to_string(c.width));
        EXPECT_EQ(plain_lines(Text(c.text).wrap(c.width)), c.lines);
    }
    Text styled("red words", Style("red"));
    styled.append(" bold", Style("bold"));
    // Styles follow their characters across the break, and the blank where the line breaks is
    // dropped.
    const auto lines = styled.wrap(9);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(segs(lines[0]), (Segs{{"red words", "red"}}));
    EXPECT_EQ(segs(lines[1]), (Segs{{"bold", "bold"}}));

    // Tabs pad to the next multiple of 4 and a newline resets the column: "a" ends at column 1, so
    // 3 spaces; "bc" ends at 6, so 2 spaces.
    EXPECT_EQ(Text("a\tbc\td\n\tx").expand_tabs(4).plain(), "a   bc  d\n    x");
}

TEST(ConsoleTable, FramesTitleHeaderAndRuledRows) {
    Table table("kro auth status", true);
    table.add_column("Agent", "bold").add_column("File", "dim").add_column("Token");
    // Each column is its widest cell plus one space on each side, and the title is centred over
    // the whole frame.
    table.add_row(std::vector<std::string>{"claude", ".claude/.credentials.json", "valid (6d 23h remaining)"});
    // A row with fewer cells than columns gets empty cells for the rest.
    table.add_row(std::vector<std::string>{"", "[red]missing[/red] " + escape("[x].json")});
    const std::vector<std::string> expected = {
        "                         kro auth status",
        "┏━━━━━━━━┳━━━━━━━━━━━━━━━━━━━━━━━━━━━┳━━━━━━━━━━━━━━━━━━━━━━━━━━┓",
        "┃ Agent  ┃ File                      ┃ Token                    ┃",
        "┡━━━━━━━━╇━━━━━━━━━━━━━━━━━━━━━━━━━━━╇━━━━━━━━━━━━━━━━━━━━━━━━━━┩",
        "│ claude │ .claude/.credentials.json │ valid (6d 23h remaining) │",
        "├────────┼───────────────────────────┼──────────────────────────┤",
        "│        │ missing [x].json          │                          │",
        "└────────┴───────────────────────────┴──────────────────────────┘",
    };
    // 100 columns is wider than the table needs, so it keeps its natural width.
    const auto lines = table.render(100);
    EXPECT_EQ(plain_lines(lines), expected);
    // Column styles lie under the cells' own styles; headers are bold.
    EXPECT_EQ(style_of(lines[4], "claude"), "bold");
    EXPECT_EQ(style_of(lines[4], ".claude/.credentials.json"), "dim");
    EXPECT_EQ(style_of(lines[6], "missing"), "dim red");
    EXPECT_EQ(style_of(lines[6], " [x].json"), "dim");
    EXPECT_EQ(style_of(lines[2], "Agent"), "bold");
    // The title is italic.
    EXPECT_EQ(style_of(lines[0], "kro auth status"), "italic");

    Table empty("t");
    empty.add_column("A");
    // Without rows the header closes straight into the bottom border; the title "t" is centred
    // over 5 cells, giving (5−1)/2 = 2 leading spaces.
    EXPECT_EQ(plain_lines(empty.render(80)), (std::vector<std::string>{"  t", "┏━━━┓", "┃ A ┃", "┗━━━┛"}));
}

TEST(ConsoleTable, NarrowConsoleWrapsTheWidestColumnsAndKeepsEveryLineAligned) {
    Table table;
    table.add_column("Name").add_column("Path");
    table.add_row(std::vector<std::string>{"名前", "/home/user/.local/share/opencode/auth.json"});
    table.add_row(std::vector<std::string>{"x", "short"});
    // The natural width exceeds 30 cells, so the widest column, Path, must wrap.
    const auto lines = table.render(30);
    ASSERT_GT(lines.size(), 6u);
    // Every line, including those holding the 4-cell 名前, must be exactly 30 cells wide so the
    // borders line up.
    for (const auto& l : lines) EXPECT_EQ(l.cell_len(), 30u) << l.plain();
    std::string path;
    for (const auto& l : lines) {
        const auto cells = common::split(l.plain(), "│");
        // Body lines split into four pieces: the empty pieces outside the borders and the two
        // cells. Joining the stripped Path cells must rebuild the path and "short" with nothing
        // lost.
        if (cells.size() == 4) path += common::strip(cells[2]);
    }
    EXPECT_EQ(path, "/home/user/.local/share/opencode/auth.jsonshort");
}

TEST(ConsolePanel, FitsItsContentOrTheWholeWidthAndShowsTextLiterally) {
    // The braced fields are the content, the border style and whether to fill the width; the
    // content is plain Text, so its brackets are never parsed as markup.
    const Panel panel{Text("done [bold]x[/] \\[y"), Style("green"), false};
    const auto lines = panel.render(80);
    // The natural width is the 19-cell content plus two padding cells and two borders, 23 in all.
    EXPECT_EQ(plain_lines(lines), (std::vector<std::string>{
                                      "╭─────────────────────╮",
                                      "│ done [bold]x[/] \\[y │",
                                      "╰─────────────────────╯",
                                  }));
    // Only the border glyphs take the panel style; the padding and content keep their own.
    EXPECT_EQ(segs(lines[1]), (Segs{{"│", "green"}, {" ", ""}, {"done [bold]x[/] \\[y", ""}, {" ", ""}, {"│", "green"}}));

    const Panel wide{Text("a\nbb"), Style(), true};
    // Filling the 10-cell width leaves 6 cells inside the padding, so short lines are padded on
    // the right.
    EXPECT_EQ(plain_lines(wide.render(10)), (std::vector<std::string>{"╭────────╮", "│ a      │", "│ bb     │", "╰────────╯"}));
    const Panel narrow{Text("one two three"), Style(), false};
    // At 9 cells only 5 remain for content, so the text wraps word by word and "three" exactly
    // fits.
    EXPECT_EQ(plain_lines(narrow.render(9)),
              (std::vector<std::string>{"╭───────╮", "│ one   │", "│ two   │", "│ three │", "╰───────╯"}));
}

TEST(ConsoleSink, StreamOutputCarriesOnlyTheConsolesOwnEscapeCodes) {
    Text line("[Tool] ", "bold yellow");
    line.append("name", "bold cyan").append(" ").append("a\x1b]0;pwned\x07\rb\nc", "dim");
    // The console strips the ESC, BEL and CR bytes from the content but keeps the printable rest,
    // so an embedded title-setting sequence cannot reach the terminal.
    const std::string body = "a]0;pwnedb";
    struct Case {
        ColorSystem system;
        std::string bytes;
    };
    // The content's newline ends the styled run, so each line opens and resets its own SGR code;
    // Attributes keeps bold and dim but drops colours, and None emits no codes.
    const Case cases[] = {
        {ColorSystem::Full, "\x1b[1;33m[Tool] \x1b[0m\x1b[1;36mname\x1b[0m \x1b[2m" + body + "\x1b[0m\n\x1b[2mc\x1b[0m\n"},
        {ColorSystem::Attributes, "\x1b[1m[Tool] \x1b[0m\x1b[1mname\x1b[0m \x1b[2m" + body + "\x1b[0m\n\x1b[2mc\x1b[0m\n"},
        {ColorSystem::None, "[Tool] name " + body + "\nc\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.system));
        EXPECT_EQ(StreamSink(stdout, c.system).render(line), c.bytes);
    }
    // A byte that is not valid UTF-8 is replaced by the encoded replacement character U+FFFD.
    EXPECT_EQ(StreamSink(stdout, ColorSystem::None).render(Text("bad \xff utf8")), "bad \xEF\xBF\xBD utf8\n");
}

TEST(ConsoleSink, FailedWritesRaise) {
    // Every write to /dev/full fails, so both printing paths must raise OSError instead of losing
    // output silently.
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    Console console(std::make_shared<StreamSink>(full, ColorSystem::None, 80));
    EXPECT_THROW(console.print_markup("[bold]lost[/bold]"), common::OSError);
    EXPECT_THROW(echo("lost", full), common::OSError);
    std::fclose(full);
}

TEST(ConsoleTerminal, ColourOnlyOnATerminalWithoutNoColorOrDumbTerm) {
    Pty pty(100);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    struct Case {
        std::optional<std::string> term;
        std::optional<std::string> no_color;
        ColorSystem on_terminal;
    };
    // Only a terminal gets colour and a regular file always gets None; a non-empty NO_COLOR of any
    // value, "0" included, drops to Attributes, an empty one is ignored, TERM=dumb forces None and
    // an unset TERM counts as full colour.
    const Case cases[] = {
        {"xterm-256color", std::nullopt, ColorSystem::Full},
        {std::nullopt, std::nullopt, ColorSystem::Full},
        {"xterm", "", ColorSystem::Full},
        {"xterm", "1", ColorSystem::Attributes},
        {"xterm", "0", ColorSystem::Attributes},
        {"dumb", std::nullopt, ColorSystem::None},
        {"dumb", "1", ColorSystem::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term.value_or("<unset>") + " / " + c.no_color.value_or("<unset>"));
        ScopedEnv term("TERM", c.term);
        ScopedEnv no_color("NO_COLOR", c.no_color);
        EXPECT_EQ(detect_color_system(pty.slave), c.on_terminal);
        EXPECT_EQ(detect_color_system(file), ColorSystem::None);
    }
    // The width comes from the terminal's window size; a file, which has none, falls back to 80.
    EXPECT_EQ(terminal_width(fileno(pty.slave)), 100);
    EXPECT_EQ(terminal_width(fileno(file)), 80);
    EXPECT_EQ(StreamSink(pty.slave).width(), 100u);
    std::fclose(file);
}

TEST(ConsoleTerminal, PrintsAndEchoesThroughARealTerminal) {
    ScopedEnv term("TERM", "xterm");
    ScopedEnv no_color("NO_COLOR", std::nullopt);
    Pty pty(40);
    Console console(std::make_shared<StreamSink>(pty.slave));
    console.print_markup("[bold]Done![/bold] " + escape("[/]"));
    echo(style("Lore", Style("bold")), pty.slave);
    // The terminal's output processing turns each "\n" into "\r\n", and the escaped "[/]" arrives
    // literally.
    EXPECT_EQ(pty.drain(), "\x1b[1mDone!\x1b[0m [/]\r\n\x1b[1mLore\x1b[0m\r\n");

    // The same through a pipe: no escape codes at all.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::FILE* out = fdopen(fds[1], "w");
    Console piped(std::make_shared<StreamSink>(out));
    piped.print_markup("[bold]Done![/bold]");
    echo(style("Lore", Style("bold")), out);
    // Closing the writer flushes it and gives the reader end-of-file, without which the read loop
    // below would block.
    std::fclose(out);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    // A pipe is not a terminal, so neither the console nor echo adds escape codes.
    EXPECT_EQ(got, "Done!\nLore\n");
}

TEST(ConsoleRecording, KeepsEveryPrintWithItsStyles) {
    // The recording sink's width becomes the console's width.
    auto sink = std::make_shared<RecordingSink>(30);
    Console console(sink);
    EXPECT_EQ(console.width(), 30u);
    console.print_markup("[yellow]Warning: [/yellow]" + escape("codex [bold]"));
    // print with no arguments records one empty Text, and the panel after it counts as a single
    // print, giving three in all.
    console.print();
    console.print(Panel{Text("ok"), Style("green"), false});
    ASSERT_EQ(sink->prints().size(), 3u);
    EXPECT_EQ(segs(sink->prints()[0]), (Segs{{"Warning: ", "yellow"}, {"codex [bold]", ""}}));
    EXPECT_TRUE(sink->prints()[1].empty());
    // plain ends every recorded line with a newline, so the empty print shows as an empty line.
    EXPECT_EQ(sink->plain(), "Warning: codex [bold]\n\n╭────╮\n│ ok │\n╰────╯\n");
    sink->clear();
    EXPECT_EQ(sink->plain(), "");
}
