#pragma once
// The banner of the command line: an owl drawn in text beside (or above) the
// product's name, version and tagline, styled unless colour is switched off.
// Every call reads the environment afresh.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorewick::cli::branding {

// 20 lines, the widest 43 characters: "%" body, "=" accents, blanks.
inline constexpr std::string_view OWL_ART =
    "   %%%%                         %%%%\n"
    "    %%%%%%                   %%%%%%\n"
    "     %%%%%%%%%%%%%%%%%%%%%%%%%%%%%\n"
    "   %%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%\n"
    " %%%%%%%   =======   %   =======   %%%%%%%\n"
    "%%%%%%   ===     === % ===     ===   %%%%%%\n"
    "%%%%%%  ===   =   ===%===   =   ===  %%%%%%\n"
    "%%%%%%   ===     === % ===     ===   %%%%%%\n"
    "%%%%%%%    =======   =   =======    %%%%%%%\n"
    " %%%%%%%%%%         ===         %%%%%%%%%%\n"
    "  %%%%%%%%%%%%%      =      %%%%%%%%%%%%%\n"
    " %%%%%%%%%  %%%%%%%%%%%%%%%%%%%  %%%%%%%%%\n"
    "%%%%%%%%  %%   %%   %%   %%   %%  %%%%%%%%\n"
    "%%%%%%%%%   %%   %%   %%   %%   %%%%%%%%%\n"
    " %%%%%%%%%  %%   %%   %%   %%  %%%%%%%%%\n"
    "   %%%%%%%%%   %%   %%   %%   %%%%%%%%%\n"
    "     %%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%\n"
    "         %%%%%%%%%%%%%%%%%%%%%%%\n"
    "           ====   ====   ====\n"
    "===========================================";

// 256-colour palette index of the accents and of "Wick".
inline constexpr int ORANGE = 208;
inline constexpr std::string_view BODY_CHARS = "%@";
inline constexpr std::string_view ACCENT_CHARS = "=+#*";
inline constexpr std::string_view TAGLINE = "AI agents document your codebase";

// Writes the banner to standard output when LOREWICK_NO_BANNER is not true
// and standard output is a terminal (or `force`; LOREWICK_NO_BANNER still
// wins). `version` defaults to the product's.
void print_banner(const std::optional<std::string>& version = std::nullopt, bool force = false);

// False when LOREWICK_NO_BANNER is true or `stream` (standard output when
// null) is not a terminal, or has no descriptor to ask.
bool should_show_banner(std::FILE* stream = nullptr);

// The banner's text, "\n" first and last: side by side when `columns` (by
// default the terminal's width) holds the art, a gutter and the widest
// wordmark line, else the wordmark centred under the art.
std::string build_banner(const std::string& version, std::optional<int> columns = std::nullopt);

// Name, "v" + version, tagline; styled.
std::vector<std::string> render_wordmark(const std::string& version);

// The art's lines, each 43 visible characters wide, styled by runs.
std::vector<std::string> render_logo();

namespace detail {

inline constexpr std::string_view GUTTER = "  ";

// OWL_ART split at every line feed.
const std::vector<std::string>& art_lines();
// The length of the longest art line.
std::size_t art_width();

enum class RunKind { None, Body, Accent, Blank };

struct StyleAttributes {
    bool bold = false;
    bool dim = false;
    std::optional<int> fg;
};

// `text` styled, unless it is empty or colour is off.
std::string style(std::string_view text, const StyleAttributes& attributes);
std::string style_run(std::string_view run, RunKind kind);
// One art line brought to `width` with blanks and styled run by run.
std::string render_art_line(std::string_view line, std::size_t width);
// NO_COLOR unset or empty.
bool colors_enabled();
// The variable's value, stripped and lower-cased, is "1", "true" or "yes".
bool env_flag(const char* name);

}  // namespace detail

}  // namespace lorewick::cli::branding
