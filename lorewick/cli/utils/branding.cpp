/*
 * Renders the command line's banner. The owl art is split and measured once. Each art line is
 * padded to the widest and cut into runs of body, accent and blank characters, and each run is
 * styled separately. The wordmark goes beside the art or is centred under it, depending on the
 * width available. detail::style reads NO_COLOR on every call, so every styled piece turns plain
 * together. print_banner and should_show_banner gate the output on LOREWICK_NO_BANNER and on
 * whether the stream is a terminal.
 */
#include "lorewick/cli/utils/branding.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/text.hpp"
#include "kro/console.hpp"
#include "lorewick/version.hpp"

namespace lorewick::cli::branding {

namespace detail {

const std::vector<std::string>& art_lines() {
    // Built on first use and kept for the rest of the process, so the art is split only once.
    static const std::vector<std::string> lines = common::split(OWL_ART, "\n");
    return lines;
}

std::size_t art_width() {
    // Measured once with cp_len, which counts characters rather than bytes, and cached like the
    // lines.
    static const std::size_t width = [] {
        std::size_t w = 0;
        for (const auto& l : art_lines()) w = std::max(w, common::cp_len(l));
        return w;
    }();
    return width;
}

bool env_flag(const char* name) {
    const char* raw = std::getenv(name);
    // An unset variable reads as empty and so as false; " TRUE " counts as true once stripped and
    // lower-cased.
    const std::string value = common::lower(common::strip(raw ? raw : ""));
    return value == "1" || value == "true" || value == "yes";
}

bool colors_enabled() {
    const char* v = std::getenv("NO_COLOR");
    // Read on every call, not cached, and an empty value counts the same as unset.
    return v == nullptr || *v == '\0';
}

std::string style(std::string_view text, const StyleAttributes& attributes) {
    // Empty text comes back bare, so no escape codes wrap nothing.
    if (text.empty()) return std::string(text);
    if (!colors_enabled()) return std::string(text);
    kro::console::Style st;
    if (attributes.bold) st.set(kro::console::Style::BOLD);
    if (attributes.dim) st.set(kro::console::Style::DIM);
    // fg is a 256-colour palette index, narrowed to a byte for eight_bit; ORANGE (208) fits.
    if (attributes.fg) st.fg(kro::console::Color::eight_bit(static_cast<std::uint8_t>(*attributes.fg)));
    return kro::console::style(text, st);
}

std::string style_run(std::string_view run, RunKind kind) {
    // Body runs are bold and accent runs orange; blank runs stay plain, as does None, which only
    // an empty run carries.
    if (kind == RunKind::Body) return style(run, {true, false, std::nullopt});
    if (kind == RunKind::Accent) return style(run, {false, false, ORANGE});
    return std::string(run);
}

std::string render_art_line(std::string_view line, std::size_t width) {
    std::string padded(line);
    const std::size_t len = common::cp_len(line);
    // Padding first gives every rendered line the same visible width: a 29-character line gets 14
    // blanks at width 43.
    if (len < width) padded.append(width - len, ' ');
    std::string out, run;
    RunKind run_kind = RunKind::None;
    std::size_t i = 0;
    while (i < padded.size()) {
        const std::size_t start = i;
        // decode_at moves i past one UTF-8 character, so start to i is its byte span, which is
        // copied unchanged into the run.
        const char32_t c = common::decode_at(padded, i);
        std::string ch;
        common::append_utf8(ch, c);
        // The character is re-encoded and looked up in the two sets; anything else, spaces
        // included, is Blank.
        const RunKind kind = BODY_CHARS.find(ch) != std::string_view::npos     ? RunKind::Body
                             : ACCENT_CHARS.find(ch) != std::string_view::npos ? RunKind::Accent
                                                                               : RunKind::Blank;
        // A run closes when the kind changes, so each style call wraps one maximal run: "  %%%"
        // gives a plain run of two blanks, then a bold run of three.
        if (kind != run_kind && !run.empty()) {
            out += style_run(run, run_kind);
            run.clear();
        }
        run.append(padded, start, i - start);
        run_kind = kind;
    }
    // The last run is still open when the loop ends and is flushed here.
    if (!run.empty()) out += style_run(run, run_kind);
    return out;
}

}  // namespace detail

std::vector<std::string> render_logo() {
    std::vector<std::string> out;
    // Every line is padded to the art's width, so wordmark lines appended after it all start in
    // one column.
    for (const auto& line : detail::art_lines()) out.push_back(detail::render_art_line(line, detail::art_width()));
    return out;
}

std::vector<std::string> render_wordmark(const std::string& version) {
    return {
        detail::style("Lore", {true, false, std::nullopt}) + detail::style("Wick", {true, false, ORANGE}),
        detail::style("v" + version, {false, true, std::nullopt}),
        detail::style(TAGLINE, {false, true, std::nullopt}),
    };
}

std::string build_banner(const std::string& version, std::optional<int> columns) {
    // An explicit columns value skips asking the terminal.
    const long long width = columns ? *columns : kro::console::terminal_columns();
    const std::vector<std::string> logo = render_logo();
    const std::vector<std::string> wordmark = render_wordmark(version);
    std::size_t widest = 0;
    // Widths are measured after unstyle so escape codes do not count as columns.
    for (const auto& l : wordmark) widest = std::max(widest, common::cp_len(kro::console::unstyle(l)));
    const std::size_t art_width = detail::art_width();

    std::vector<std::string> lines;
    // Side by side only when art, gutter and widest wordmark line all fit: with art 43, gutter 2
    // and the 32-character tagline widest, that needs 77 columns.
    if (width >= static_cast<long long>(art_width + detail::GUTTER.size() + widest)) {
        const long long start = (static_cast<long long>(logo.size()) - static_cast<long long>(wordmark.size())) / 2;
        for (std::size_t i = 0; i < logo.size(); ++i) {
            const long long j = static_cast<long long>(i) - start;
            if (j >= 0 && j < static_cast<long long>(wordmark.size()))
                lines.push_back(logo[i] + std::string(detail::GUTTER) + wordmark[static_cast<std::size_t>(j)]);
            else
                lines.push_back(common::rstrip(logo[i]));
        }
    } else {
        // Lines with nothing after them are right-stripped so the padding blanks do not trail.
        for (const auto& l : logo) lines.push_back(common::rstrip(l));
        lines.emplace_back();
        for (const auto& l : wordmark) {
            const std::size_t visible = common::cp_len(kro::console::unstyle(l));
            // Centred by visible width: the 32-character tagline under 43-column art gets 5
            // spaces; a line wider than the art gets none.
            const std::size_t pad = visible < art_width ? (art_width - visible) / 2 : 0;
            lines.push_back(std::string(pad, ' ') + l);
        }
    }
    return "\n" + common::join(lines, "\n") + "\n";
}

bool should_show_banner(std::FILE* stream) {
    if (detail::env_flag("LOREWICK_NO_BANNER")) return false;
    // A null stream means standard output.
    if (stream == nullptr) stream = stdout;
    const int fd = ::fileno(stream);
    // fileno gives a negative result for a stream without a descriptor, which counts as no
    // terminal.
    return fd >= 0 && ::isatty(fd) != 0;
}

void print_banner(const std::optional<std::string>& version, bool force) {
    if (detail::env_flag("LOREWICK_NO_BANNER")) return;
    // force skips only the terminal check; the environment check above has already returned.
    if (!force && !should_show_banner()) return;
    kro::console::echo(build_banner(version ? *version : std::string(lorewick::VERSION)));
}

}  // namespace lorewick::cli::branding
