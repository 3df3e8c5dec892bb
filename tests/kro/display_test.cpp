/*
 * Tests Display, which receives a provider's run as events (metadata, user message, thinking,
 * text, tool call and result, turn end) and prints them through a Console in SHORT, FULL, RESULT
 * or OFF mode. A text block is held instead of printed at once: a later text or tool call pushes
 * it out plain, while on_turn_end shows it bold as the turn's answer, or in a panel in RESULT
 * mode. A RecordingSink captures every print so output is compared as segment lists. The line
 * helpers, mode parsing, the process-wide display chosen from KRO_LOG, failed writes and
 * concurrent threads are covered too.
 */
#include "kro/display.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/kro/text_segments.hpp"

using namespace kro::display;
using kro::console::Console;
using kro::console::RecordingSink;
using kro::console::StreamSink;
using kro::console::Text;
using kro::models::TextBlock;
using kro::models::ThinkingBlock;
using kro::models::ToolUse;
using kro::models::UsageStats;

namespace {

using kro_test::Segs;
using kro_test::segs;

std::vector<Segs> recorded(const RecordingSink& sink) {
    std::vector<Segs> out;
    for (const auto& p : sink.prints()) out.push_back(segs(p));
    return out;
}

// The sink is declared before display, so it is built first and is ready when display's
// initializer hands it to a Console.
struct Recorded {
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>(80);
    Display display;
    explicit Recorded(DisplayMode mode) : display(mode, Console(sink)) {}
};

UsageStats usage(int64_t in, int64_t out, double cost) {
    UsageStats u;
    u.input_tokens = in;
    u.output_tokens = out;
    u.cost_usd = cost;
    return u;
}

// Every call gets the same id, which the tests never compare.
ToolUse tool(std::string name, kro::models::ordered_json arguments, std::string output = "", bool is_error = false) {
    ToolUse t;
    t.id = "call-1";
    t.name = std::move(name);
    t.arguments = std::move(arguments);
    t.output = std::move(output);
    t.is_error = is_error;
    return t;
}

// One turn of a run as a provider reports it.
void play_turn(Display& d) {
    // The empty session and zero n are unset values, so the metadata line lists only agent and
    // model.
    d.on_metadata({{"agent", "opencode"}, {"model", "m"}, {"session", ""}, {"n", 0}});
    d.on_user_message("  hi\nthere  ");
    d.on_text(TextBlock{"first [/bold][red]x"});
    d.on_thinking(ThinkingBlock{"hmm\nwell"});
    auto call = tool("read", {{"path", "\xC3\xA9"}, {"opts", kro::models::ordered_json::object()}});
    d.on_tool_call(call);
    // Five lines with colour codes and a CR LF: SHORT keeps three and counts the rest, FULL keeps
    // all, and is_error makes the header red.
    call.output = "\x1b[32mok\x1b[0m\nl2\r\nl3\nl4\nl5";
    call.is_error = true;
    d.on_tool_result(call);
    d.on_text(TextBlock{"done"});
    // The text argument never appears in any expected output; the held "done" is what each mode
    // shows as the answer.
    d.on_turn_end("ignored", usage(120, 34, 0.0123), 512);
}

using test_support::ScopedEnv;

}  // namespace

TEST(Display, EachModeShowsARecordedTurnWithItsStyles) {
    // The cost pair appears only because the cost is non-zero.
    const Segs stats = {{"[Metadata] ", "bold dim"}, {"duration=512ms  tokens=120in/34out  cost=$0.0123", "dim"}};
    const Segs metadata = {{"[Metadata] ", "bold dim"}, {"agent=opencode  model=m", "dim"}};
    struct Case {
        DisplayMode mode;
        std::vector<Segs> prints;
    };
    const Case cases[] = {
        {DisplayMode::SHORT,
         {
             metadata,
             {{"[User] ", "bold green"}, {"hi there", "bold"}},
             {{"[Thinking] ", "dim magenta"}, {"hmm well", "dim"}},
             {{"[Assistant] ", "bold blue"}, {"first [/bold][red]x", ""}},
             {{"[Tool] ", "bold yellow"}, {"read", "bold cyan"}, {" ", ""}, {"{\"path\":\"\\u00e9\",\"opts\":{}}", "dim"}},
             {{"[Result] ", "bold red"},
              {"read", "bold cyan"},
              {"\n", ""},
              {"ok", "dim green"},
              {"\nl2\nl3\n… (2 more lines)", "dim"}},
             {{"[Assistant] ", "bold blue"}, {"done", "bold"}},
             stats,
         }},
        {DisplayMode::FULL,
         {
             metadata,
             {{"[User] ", "bold green"}, {"  hi\nthere  ", "bold"}},
             {{"[Thinking] ", "dim magenta"}, {"hmm\nwell", "dim"}},
             {{"[Assistant] ", "bold blue"}, {"first [/bold][red]x", ""}},
             {{"[Tool] ", "bold yellow"},
              {"read", "bold cyan"},
              {" ", ""},
              {"{\n  \"path\": \"\\u00e9\",\n  \"opts\": {}\n}", "dim"}},
             {{"[Result] ", "bold red"},
              {"read", "bold cyan"},
              {"\n", ""},
              {"ok", "dim green"},
              {"\nl2\nl3\nl4\nl5", "dim"}},
             {{"[Assistant] ", "bold blue"}, {"done", "bold"}},
             stats,
         }},
        {DisplayMode::RESULT,
         {
             metadata,
             {{"╭──────╮", "green"},
              {"\n", ""},
              {"│", "green"},
              {" ", ""},
              {"done", ""},
              {" ", ""},
              {"│", "green"},
              {"\n", ""},
              {"╰──────╯", "green"}},
         }},
        {DisplayMode::OFF, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(to_string(c.mode)));
        Recorded r(c.mode);
        play_turn(r.display);
        EXPECT_EQ(recorded(*r.sink), c.prints);
    }
}

TEST(Display, HeldTextIsShownPlainWhenPushedOutAndBoldAtTheTurnsEnd) {
    Recorded r(DisplayMode::SHORT);
    auto& d = r.display;
    d.on_text(TextBlock{"one"});
    // Metadata, user messages and tool results print at once without pushing out the held "one";
    // only the next text does.
    d.on_metadata({{"model", "m"}});        // never flushes
    d.on_user_message("again");             // never flushes
    // An empty output prints just the header, and a result without an error gets a yellow header.
    d.on_tool_result(tool("t", {}, "", false));  // never flushes; empty output: header only
    d.on_text(TextBlock{"two"});
    d.on_turn_end(std::nullopt, usage(0, 0, 0.0), 0);
    // Nothing is held any more, so this turn end prints only its stats line.
    d.on_turn_end("x", usage(1, 2, 0.0), 3);  // nothing held any more
    EXPECT_EQ(recorded(*r.sink), (std::vector<Segs>{
                                     {{"[Metadata] ", "bold dim"}, {"model=m", "dim"}},
                                     {{"[User] ", "bold green"}, {"again", "bold"}},
                                     {{"[Result] ", "bold yellow"}, {"t", "bold cyan"}},
                                     {{"[Assistant] ", "bold blue"}, {"one", ""}},
                                     {{"[Assistant] ", "bold blue"}, {"two", "bold"}},
                                     {{"[Metadata] ", "bold dim"}, {"duration=0ms  tokens=0in/0out", "dim"}},
                                     {{"[Metadata] ", "bold dim"}, {"duration=3ms  tokens=1in/2out", "dim"}},
                                 }));
}

TEST(Display, MetadataShowsOnlySetValuesInTheCallersOrder) {
    using J = kro::models::ordered_json;
    struct Case {
        std::vector<Display::Field> fields;
        std::optional<std::string> pairs;
    };
    // Empty strings, null, zeros, false, and empty arrays and objects all count as unset, and if
    // every value is unset nothing is printed; true prints as True, the largest uint64 prints
    // exactly, the caller's order is kept and markup stays literal.
    const Case cases[] = {
        {{{"a", ""}, {"b", nullptr}, {"c", 0}, {"d", false}, {"e", 0.0}, {"f", J::array()}, {"g", J::object()}},
         std::nullopt},
        {{{"z", "last"}, {"a", 7}, {"m", true}, {"f", 1.5}, {"u", J(uint64_t{18446744073709551615u})}},
         "z=last  a=7  m=True  f=1.5  u=18446744073709551615"},
        {{{"session", "[bold]id[/]"}}, "session=[bold]id[/]"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        Recorded r(DisplayMode::RESULT);
        r.display.on_metadata(c.fields);
        if (!c.pairs) {
            EXPECT_TRUE(r.sink->prints().empty());
            continue;
        }
        EXPECT_EQ(recorded(*r.sink), (std::vector<Segs>{{{"[Metadata] ", "bold dim"}, {*c.pairs, "dim"}}}));
    }
}

TEST(Display, CostPairOnlyWhenNonZero) {
    struct Case {
        double cost;
        std::string stats;
        std::string unpriced = "";
    };
    // Costs show four decimals, so 0.00004 prints as $0.0000 yet still appears since it is
    // non-zero, and 12.34567 rounds to $12.3457; a named unpriced pair turns a zero cost into
    // "unknown" and is appended after a non-zero sum.
    const Case cases[] = {
        {0.0, "duration=9ms  tokens=5in/6out"},
        {0.0123, "duration=9ms  tokens=5in/6out  cost=$0.0123"},
        {0.00004, "duration=9ms  tokens=5in/6out  cost=$0.0000"},
        {12.34567, "duration=9ms  tokens=5in/6out  cost=$12.3457"},
        // No rate for the pair: unknown, never a free $0.
        {0.0, "duration=9ms  tokens=5in/6out  cost=unknown (no rate for codex/gpt-5.5)", "codex/gpt-5.5"},
        // Some turns priced: their sum is shown, the others said apart.
        {0.0123, "duration=9ms  tokens=5in/6out  cost=$0.0123 + turns with no rate for codex/gpt-5.5", "codex/gpt-5.5"},
    };
    for (const auto& c : cases) {
        Recorded r(DisplayMode::FULL);
        UsageStats u = usage(5, 6, c.cost);
        u.unpriced = c.unpriced;
        r.display.on_turn_end("", u, 9);
        EXPECT_EQ(r.sink->plain(), "[Metadata] " + c.stats + "\n");
    }
}

TEST(Display, ResultModeShowsOnlyEachTurnsLastTextOnce) {
    Recorded r(DisplayMode::RESULT);
    auto& d = r.display;
    d.on_user_message("q");
    d.on_thinking(ThinkingBlock{"t"});
    d.on_tool_call(tool("x", {}));
    d.on_tool_result(tool("x", {}, "out"));
    d.on_text(TextBlock{"draft"});
    d.on_text(TextBlock{"[bold]final[/] \\[x] [/]"});
    // Only the last text of the turn, "final", is shown and the draft is discarded; RESULT prints
    // no stats line.
    d.on_turn_end("other text", usage(1, 1, 1.0), 1);
    // Nothing is held after the previous turn end, so this one prints nothing at all.
    d.on_turn_end("no text this turn", usage(1, 1, 1.0), 1);
    EXPECT_EQ(r.sink->plain(),
              "╭─────────────────────────╮\n"
              "│ [bold]final[/] \\[x] [/] │\n"
              "╰─────────────────────────╯\n");
}

TEST(Display, OffModeKeepsNothingAndAModeChangeShowsFromTheNextEvent) {
    Recorded r(DisplayMode::OFF);
    auto& d = r.display;
    play_turn(d);
    // OFF drops text instead of holding it, so nothing is waiting when the mode changes.
    d.on_text(TextBlock{"held while off"});
    d.mode = DisplayMode::SHORT;
    // A mode compares equal to its lower-case name.
    EXPECT_EQ(d.mode, "short");
    d.on_turn_end("", usage(1, 2, 0.0), 3);
    d.mode = DisplayMode::RESULT;
    d.on_turn_end("", usage(1, 2, 0.0), 3);
    // Only the SHORT turn end prints; the RESULT one has no held text and shows no stats.
    EXPECT_EQ(r.sink->plain(), "[Metadata] duration=3ms  tokens=1in/2out\n");
}

TEST(Display, TruncateCutsToOneLineOfAtMostFortyCodePoints) {
    const std::string forty(40, 'a');
    std::string accented;
    for (int k = 0; k < 41; ++k) accented += "\xC3\xA9";
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {forty, forty},
        {"  " + forty + "\n", forty},
        {forty + "b", std::string(39, 'a') + "…"},
        {accented, accented.substr(0, 39 * 2) + "…"},
        {"  one\ntwo\n\nthree  ", "one two  three"},
        {"keep\rcr\tand tab", "keep\rcr\tand tab"},
        {"\xC2\xA0 \n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Display::_truncate(c.text), c.expected);
    }
}

TEST(Display, FirstLinesKeepShortTextsAndCountTheRest) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Up to three lines come back unchanged, separators included; beyond that the first three are
    // joined with "\n" and the rest counted, with CR, CR LF, vertical tab, \x1c and U+2028 all
    // ending a line: five lines there give three plus "(2 more lines)".
    const Case cases[] = {
        {"a\r\nb\rc\n", "a\r\nb\rc\n"},
        {"a\nb\nc\nd", "a\nb\nc\n… (1 more lines)"},
        {"a\r\nb\x0b" "c\x1c" "d\xE2\x80\xA8" "e\n", "a\nb\nc\n… (2 more lines)"},
        {"\n\n\n\n", "\n\n\n… (1 more lines)"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Display::_first_n_lines(c.text), c.expected);
    }
}

TEST(Display, ModesConvertFromTheirExactValueTexts) {
    EXPECT_EQ(parse_display_mode("full"), DisplayMode::FULL);
    EXPECT_EQ(parse_display_mode("off"), DisplayMode::OFF);
    EXPECT_EQ(Display("result").mode, DisplayMode::RESULT);
    EXPECT_EQ(Display().mode, DisplayMode::SHORT);
    // Mode names match only exactly in lower case; the string constructor parses the same way and
    // the default is SHORT.
    EXPECT_TRUE(DisplayMode::SHORT == "short");
    EXPECT_FALSE(DisplayMode::SHORT == "full");
    for (const char* bad : {"FULL", " full", "full ", "", "none"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse_display_mode(bad), common::ValueError);
        EXPECT_THROW(Display{std::string_view(bad)}, common::ValueError);
    }
}

TEST(Display, GlobalDisplayIsSettledOnceFromTheEnvironment) {
    struct Case {
        std::optional<std::string> env;
        std::optional<DisplayMode> mode;  // none: the first call fails
    };
    const Case cases[] = {
        {std::nullopt, DisplayMode::SHORT}, {"full", DisplayMode::FULL}, {"result", DisplayMode::RESULT},
        {"off", DisplayMode::OFF},          {"short", DisplayMode::SHORT}, {"FULL", std::nullopt},
        {" full", std::nullopt},            {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.value_or("<unset>"));
        // The cached display is cleared before each case so KRO_LOG is read afresh.
        detail::reset_global_display();
        ScopedEnv env("KRO_LOG", c.env);
        if (!c.mode) {
            // A bad value throws once; later calls return null without reading the environment
            // again, even after it is corrected.
            EXPECT_THROW(get_global_display(), common::ValueError);
            EXPECT_EQ(get_global_display(), nullptr);
            ScopedEnv fixed("KRO_LOG", "full");
            EXPECT_EQ(get_global_display(), nullptr);
            continue;
        }
        const auto first = get_global_display();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->mode, *c.mode);
        ScopedEnv changed("KRO_LOG", "result");
        // Once built, the display is cached, and a changed KRO_LOG does not replace it.
        EXPECT_EQ(get_global_display(), first);
    }
    detail::reset_global_display();
}

TEST(Display, SetGlobalDisplayWinsOverTheEnvironmentAndCanBePutBack) {
    detail::reset_global_display();
    ScopedEnv env("KRO_LOG", "full");
    // Setting a display, even null, takes priority over KRO_LOG.
    set_global_display(nullptr);
    EXPECT_EQ(get_global_display(), nullptr);

    detail::reset_global_display();
    const auto earlier = get_global_display();
    ASSERT_NE(earlier, nullptr);
    set_global_display(nullptr);  // what the usage-limit probe does
    EXPECT_EQ(get_global_display(), nullptr);
    set_global_display(earlier);
    EXPECT_EQ(get_global_display(), earlier);

    // A display set before the first get means the bad KRO_LOG is never parsed, so nothing throws.
    ScopedEnv bad("KRO_LOG", "BAD");
    detail::reset_global_display();
    auto own = std::make_shared<Display>(DisplayMode::OFF);
    set_global_display(own);
    EXPECT_EQ(get_global_display(), own);
    detail::reset_global_display();
}

TEST(Display, AFailedPrintLosesTheHeldTextAndReleasesTheLock) {
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    Display d(DisplayMode::SHORT, Console(std::make_shared<StreamSink>(full, kro::console::ColorSystem::None, 80)));
    d.on_text(TextBlock{"first"});
    // "second" pushes out "first", whose print fails; neither block is kept, and the lock must be
    // released, or the thread below would hang at join.
    EXPECT_THROW(d.on_text(TextBlock{"second"}), common::OSError);
    auto sink = std::make_shared<RecordingSink>();
    std::thread other([&] {
        // Another thread can take the lock, and neither block is held.
        d.console = Console(sink);
        d.on_turn_end("", usage(1, 1, 0.0), 1);
    });
    other.join();
    EXPECT_EQ(sink->plain(), "[Metadata] duration=1ms  tokens=1in/1out\n");
    std::fclose(full);
}

// Four threads share one Display; every print must stay whole, and each held text must be printed
// exactly once whichever thread pushes it out.
TEST(Display, SessionsOnSeveralThreadsInterleaveWholeLines) {
    Recorded r(DisplayMode::SHORT);
    constexpr int kThreads = 4;
    constexpr int kTurns = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kTurns; ++k) {
                r.display.on_text(TextBlock{"t" + std::to_string(t)});
                r.display.on_tool_call(tool("x", {{"k", k}}));
                r.display.on_turn_end("", usage(1, 1, 0.0), 1);
            }
        });
    }
    for (auto& th : threads) th.join();
    size_t assistant = 0, tools = 0, stats = 0;
    for (const auto& p : recorded(*r.sink)) {
        ASSERT_FALSE(p.empty());
        if (p[0].first == "[Assistant] ") {
            ++assistant;
            ASSERT_EQ(p.size(), 2u);
            // Each assistant print is a prefix plus a two-character "tN" text.
            ASSERT_EQ(p[1].first.size(), 2u);
        } else if (p[0].first == "[Tool] ") {
            ++tools;
            // Each tool print has the prefix, name, blank and arguments; anything else must be the
            // exact stats line.
            ASSERT_EQ(p.size(), 4u);
        } else {
            ++stats;
            ASSERT_EQ(p, (Segs{{"[Metadata] ", "bold dim"}, {"duration=1ms  tokens=1in/1out", "dim"}}));
        }
    }
    // Every text block is shown exactly once, whichever thread pushed it out.
    EXPECT_EQ(assistant, size_t{kThreads * kTurns});
    EXPECT_EQ(tools, size_t{kThreads * kTurns});
    EXPECT_EQ(stats, size_t{kThreads * kTurns});
}
