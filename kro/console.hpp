#pragma once
// The one console of the library: styled text, markup, tables and panels,
// written to a terminal (with escape codes only where they can show) or kept
// in a recording sink for tests.
//
// Text that comes from outside (paths, names, agent output, file contents)
// never enters markup unescaped: build a Text from it, or pass it through
// escape() before splicing it into a markup string.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kro::console {

// --- colours and styles --------------------------------------------------

struct Color {
    enum class Kind : std::uint8_t {
        Default,   // the terminal's own colour ("default")
        Standard,  // the 16 named colours, index 0-15
        EightBit,  // the 256-colour palette, "color(N)"
        TrueColor  // "#rrggbb" or "rgb(r,g,b)"
    };
    Kind kind = Kind::Default;
    std::uint8_t index = 0;
    std::uint8_t r = 0, g = 0, b = 0;

    static Color standard(std::uint8_t index);   // 0-15
    static Color eight_bit(std::uint8_t index);  // 0-255
    static Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b);
    // "red", "bright_blue", "default", "color(208)", "#ff8700", "rgb(1,2,3)".
    static std::optional<Color> parse(std::string_view name);
    // The canonical name, which parse() reads back.
    std::string name() const;
    // SGR parameters selecting this colour as foreground or background.
    std::string sgr(bool background) const;

    bool operator==(const Color&) const = default;
};

// A set of attributes and colours. Every attribute is either unset, on or
// off ("not bold"); combining two styles lets the right one's settings win.
class Style {
public:
    enum Attribute : std::uint16_t {
        BOLD = 1 << 0,
        DIM = 1 << 1,
        ITALIC = 1 << 2,
        UNDERLINE = 1 << 3,
        BLINK = 1 << 4,
        REVERSE = 1 << 5,
        CONCEAL = 1 << 6,
        STRIKE = 1 << 7,
    };

    Style() = default;
    // Parses a style text; throws common::ValueError when it is not one.
    // Implicit so that literal style texts can be passed where a Style is
    // expected: text.append("[Tool] ", "bold yellow").
    Style(const char* definition);  // NOLINT(google-explicit-constructor)
    // A style text: words separated by blanks, each an attribute ("bold",
    // "dim", "italic", "underline", "blink", "reverse", "conceal", "strike",
    // short forms "b", "d", "i", "u", "r", "s"), "not" before an attribute,
    // a colour, or "on" before a background colour. "" and "none" are plain.
    static Style parse(std::string_view definition);
    static std::optional<Style> try_parse(std::string_view definition);

    Style& set(Attribute attribute, bool on = true);
    Style& fg(Color color);
    Style& bg(Color color);
    // Back to unset, so that a style underneath shows through.
    Style& unset(Attribute attribute);
    Style& unset_fg();
    Style& unset_bg();

    // True/false when set, nullopt when unset.
    std::optional<bool> get(Attribute attribute) const;
    const std::optional<Color>& foreground() const { return fg_; }
    const std::optional<Color>& background() const { return bg_; }

    bool is_plain() const { return set_ == 0 && !fg_ && !bg_; }
    // `over` on top of this style: its settings win where it has any.
    Style operator+(const Style& over) const;
    // The same style without its colours.
    Style without_colors() const;
    // Canonical style text, e.g. "bold dim red on blue"; "" when plain.
    std::string to_string() const;
    // SGR parameters of the attributes that are on and the colours, e.g.
    // "1;31"; "" when nothing would show.
    std::string sgr() const;

    bool operator==(const Style&) const = default;

private:
    std::uint16_t set_ = 0;  // attributes that are set
    std::uint16_t on_ = 0;   // of those, the ones that are on
    std::optional<Color> fg_;
    std::optional<Color> bg_;
};

std::ostream& operator<<(std::ostream& os, const Style& style);

// --- text ----------------------------------------------------------------

struct Segment {
    std::string text;
    Style style;
    bool operator==(const Segment&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Segment& segment);

// Styled text: a sequence of segments. Appending keeps segments as given
// (empty pieces are skipped), so a line is built segment by segment.
class Text {
public:
    Text() = default;
    explicit Text(std::string text, Style style = {});

    // Markup: "[bold red]x[/bold red]" or "[bold]x[/]" style the text
    // between them; a backslash before "[" or before a backslash makes that
    // character literal (any other backslash stands for itself); a tag whose style is unknown
    // and a closing or opening tag without its partner stay literal text.
    // Never throws.
    static Text from_markup(std::string_view markup, const Style& base = {});
    // Text holding terminal escape sequences: colour and attribute codes
    // (SGR) become styles on top of `base`, every other escape sequence and
    // control character is dropped, and every line boundary becomes "\n".
    static Text from_ansi(std::string_view text, const Style& base = {});

    Text& append(std::string_view text, const Style& style = {});
    Text& append(const Text& other);

    const std::vector<Segment>& segments() const { return segments_; }
    bool empty() const { return segments_.empty(); }
    // The text without styles.
    std::string plain() const;
    // Terminal cells of the widest line.
    std::size_t cell_len() const;
    // The lines between "\n" characters (an empty text is one empty line).
    std::vector<Text> split_lines() const;
    // This text with `base` under every segment's own style.
    Text with_base(const Style& base) const;
    // Tabs expanded to the next multiple of `tab_size` cells, line by line.
    Text expand_tabs(std::size_t tab_size = 8) const;
    // One line cut into lines of at most `width` cells: breaks at blanks,
    // folds words wider than the line. `width` 0 counts as 1.
    std::vector<Text> wrap(std::size_t width) const;

    bool operator==(const Text&) const = default;

private:
    std::vector<Segment> segments_;
};

std::ostream& operator<<(std::ostream& os, const Text& text);

// Escapes `text` so that markup shows it literally, wherever it is spliced
// in: every "[" and every backslash gets a backslash before it.
std::string escape(std::string_view text);

// Terminal cells a code point takes: 2 for wide and full-width characters,
// 0 for combining marks, format and control characters, else 1.
int cell_width(char32_t c);
std::size_t cell_len(std::string_view text);

// --- tables and panels -----------------------------------------------------

struct Column {
    Text header;
    Style style;  // under every body cell of the column
};

// A table with an optional title, a header row and body rows; with
// show_lines a rule separates every two body rows. Columns shrink and their
// cells wrap when the table would be wider than the console.
class Table {
public:
    explicit Table(std::string title = "", bool show_lines = false);

    Table& add_column(std::string_view header, const Style& style = {});
    // Cells as markup (escape outside text first); missing cells are empty.
    Table& add_row(const std::vector<std::string>& markup_cells);
    Table& add_row(std::vector<Text> cells);

    const std::string& title() const { return title_; }
    bool show_lines() const { return show_lines_; }
    const std::vector<Column>& columns() const { return columns_; }
    const std::vector<std::vector<Text>>& rows() const { return rows_; }

    // The framed table for a console `width` cells wide, one Text per line.
    std::vector<Text> render(std::size_t width) const;

private:
    std::string title_;
    bool show_lines_;
    std::vector<Column> columns_;
    std::vector<std::vector<Text>> rows_;
};

// Text in a frame. Without expand the frame fits the content; with it, the
// frame takes the console's whole width. Long lines wrap inside the frame.
struct Panel {
    Text content;
    Style border_style;
    bool expand = true;

    std::vector<Text> render(std::size_t width) const;
};

// --- terminals -------------------------------------------------------------

// What a stream can show.
enum class ColorSystem {
    None,        // no escape codes (not a terminal, or TERM=dumb)
    Attributes,  // attributes only (NO_COLOR set to a non-empty value)
    Full         // attributes and colours
};

// Decides from the stream and the environment, read at each call: escape
// codes only on a terminal whose TERM is not "dumb", colours only while
// NO_COLOR is unset or empty.
ColorSystem detect_color_system(std::FILE* stream);

// Width in columns of the terminal on `fd`; 80 when there is no terminal
// there or it reports a width of 0.
int terminal_width(int fd = 1);
// Columns for laying text out on standard output: COLUMNS when it holds a
// positive whole number, else the terminal's width there, else 80.
int terminal_columns();

// `text` wrapped in the escape codes of `style` and a reset; unchanged when
// the style shows nothing.
std::string style(std::string_view text, const Style& style);
// `text` without its terminal escape sequences: what a terminal shows.
std::string unstyle(std::string_view text);
// Writes `text` and a line end to `stream`, leaving escape sequences out
// unless the stream is a terminal that shows them. Throws common::OSError
// when the write fails.
void echo(std::string_view text, std::FILE* stream = stdout);

// --- console -----------------------------------------------------------------

// Where a console's output goes. Each write is one print call: a block of
// text that the sink ends with a line feed.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Text& text) = 0;
    virtual std::size_t width() const = 0;
};

// Writes to a stdio stream: escape codes as detect_color_system() allows,
// control characters of the text itself dropped (only the console's own
// escape codes reach the terminal), invalid UTF-8 replaced. Each write is
// one stdio call, so lines from several threads never mix. Throws
// common::OSError when the stream fails (a closed pipe, a full disk).
class StreamSink : public Sink {
public:
    explicit StreamSink(std::FILE* stream = stdout,
                        std::optional<ColorSystem> color = std::nullopt,
                        std::optional<std::size_t> width = std::nullopt);
    void write(const Text& text) override;
    std::size_t width() const override;
    // The bytes a write of `text` puts on the stream.
    std::string render(const Text& text) const;

private:
    std::FILE* stream_;
    std::optional<ColorSystem> color_;
    std::optional<std::size_t> width_;
};

// Keeps every print with its styles, for tests.
class RecordingSink : public Sink {
public:
    explicit RecordingSink(std::size_t width = 80) : width_(width) {}
    void write(const Text& text) override;
    std::size_t width() const override { return width_; }

    // One Text per print call, in order.
    std::vector<Text> prints() const;
    // Everything printed, each print followed by its line feed.
    std::string plain() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::size_t width_;
    std::vector<Text> prints_;
};

class Console {
public:
    // Writes to standard output.
    Console();
    explicit Console(std::shared_ptr<Sink> sink);

    void print(const Text& text) const;
    void print(const Table& table) const;
    void print(const Panel& panel) const;
    // An empty line.
    void print() const;
    // Parses `markup` (see Text::from_markup) and prints it.
    void print_markup(std::string_view markup) const;

    std::size_t width() const { return sink_->width(); }
    const std::shared_ptr<Sink>& sink() const { return sink_; }

private:
    std::shared_ptr<Sink> sink_;
};

}  // namespace kro::console
