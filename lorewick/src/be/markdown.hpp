#pragma once
// Markdown structure of a page, read line by line without a document tree:
// the lines with fenced code flagged, ATX headings and their anchor slugs,
// the patterns of links and of the spans where prose is not prose, link text
// escapes, link destinations, and the managed blocks the cross-linker keeps
// at the end of a page. The page layout's looser link and fence patterns,
// which it uses to point links at moved pages, live here too.
//
// Positions and lengths that the rules count are code points.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/regex.hpp"

namespace lorewick::markdown {

// --- code points --------------------------------------------------------------

// The byte offset of the code point after the one starting at byte `i`.
std::size_t next_char(std::string_view s, std::size_t i);
// The code point that ends right before byte `i` (i > 0).
char32_t char_before(std::string_view s, std::size_t i);

// --- lines ------------------------------------------------------------------

// One line of a page (without its "\n") and whether it belongs to fenced code.
struct Line {
    std::size_t index = 0;
    std::string_view line;
    bool in_code = false;
};
// Every line of the text cut at "\n", fence lines and the lines between them
// flagged as code.
std::vector<Line> iter_lines(std::string_view text);

// A fence run at the start of a line: (character, length), or length 0.
std::pair<char, std::size_t> fence_run(std::string_view line);
// Is the line a link reference definition?
bool is_ref_def(std::string_view line);
// Does the line, after its leading white space, begin with `c`?
bool starts_after_space(std::string_view line, char c);

// --- headings ---------------------------------------------------------------

// One ATX heading of a page.
struct Heading {
    int level = 0;
    std::string raw_text;
    std::string slug;
    bool operator==(const Heading&) const = default;
};

// An ATX heading line as HEADING_RE reads it: its level and its text (the
// line after the hashes and the white space behind them, without a closing
// run of hashes that follows white space, and without trailing white space).
struct AtxHeading {
    int level = 0;
    std::string_view text;
};
std::optional<AtxHeading> atx_heading(std::string_view line);

// The GitHub-style anchor of one heading text, without a duplicate suffix.
std::string github_slug(std::string_view text);
// Every ATX heading outside fenced code and outside the managed blocks, in
// page order, with slugs made unique within the page.
std::vector<Heading> parse_headings(std::string_view text);
// Hands out the slugs of one page's headings in order, a repeated base slug
// suffixed "-1", "-2", ... as parse_headings does.
class SlugCounter {
public:
    std::string next(const std::string& base);

private:
    std::unordered_map<std::string, int> counts_;
};
// A heading text reduced to its words.
std::string plain(std::string_view heading_text);

// --- patterns ---------------------------------------------------------------
// Compiled once. The line patterns begin with "^": a search tries the start
// of the line only.

const common::Regex& FENCE_RE();
const common::Regex& HEADING_RE();
const common::Regex& REF_DEF_RE();
// An inline link or image. A backslash and the character after it are one
// unit, as in Markdown, so "\]" never closes the text.
const common::Regex& LINK_RE();
// Spans of a line where no word is prose: code spans, links, bracketed text,
// comments, autolinks, tags, bare addresses, and the destination part of
// anything shaped like a link ("](...").
const common::Regex& PROTECTED_RE();

// Calls `fn` for every match of `re` in `text`, left to right, without
// overlap, except a match whose first character is escaped by a backslash:
// the search then goes on from the character after it.
void for_each_unescaped(const common::Regex& re, std::string_view text,
                        const std::function<void(const common::Match&)>& fn);

// --- links and protected spans, in one pass ------------------------------------
// The readings of for_each_unescaped with LINK_RE and with PROTECTED_RE,
// found in time linear in the text's length: a backtracking search tries
// every "[" and may rescan to the end of the line from each of them.

// One inline link or image. `title` keeps its leading white space and
// quotes; it is empty when the link has none.
struct Link {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string_view whole;
    std::string_view img;
    std::string_view text;
    std::string_view href;
    std::string_view title;
};
void for_each_link(std::string_view text, const std::function<void(const Link&)>& fn);

// One protected span and which of PROTECTED_RE's alternatives it is.
struct ProtectedSpan {
    enum Kind { code, link, ref, comment, autolink, html, url, dest };
    std::size_t start = 0;
    std::size_t end = 0;
    std::string_view whole;
    Kind kind = code;
    // For a code span, what lies between its backtick runs.
    std::string_view body;
};
void for_each_protected(std::string_view text, const std::function<void(const ProtectedSpan&)>& fn);

// --- link text and destinations ----------------------------------------------

// Link text as the cross-linker writes it: "\", "[" and "]" escaped with "\".
std::string escape_link_text(std::string_view text);
// True when "[" + text + "]" reads as the text part of a link.
bool is_link_text(std::string_view text);
// A destination without the "<" and ">" around it.
std::string strip_angles(std::string_view href);
// The path a link destination names: "<" and ">" trimmed, anchor dropped,
// literal backslashes read as "/", percent-decoded. Empty for an in-page
// anchor.
std::string link_path(std::string_view href);
// The last component of link_path(href).
std::string linked_file_name(std::string_view href);
// The text after the last "/".
std::string_view last_component(std::string_view path);

// --- managed blocks ---------------------------------------------------------

// The managed related-pages block: its first and last line.
inline const std::string RELATED_START = "<!-- lorewick:related:start -->";
inline const std::string RELATED_END = "<!-- lorewick:related:end -->";

// A managed block: a start marker outside fenced code and the next end
// marker, on a later line, with no other start marker between them.
// `begin`/`end` span the markers; `cut_begin` and `cut_end` span what goes
// when the block is removed: the line feeds directly before it (or, when an
// editor put text before the start marker, the blanks between them) and at
// most one line feed after it. A block that cannot go without changing how
// the rest of the page reads says why in `kept_because`.
struct BlockSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t cut_begin = 0;
    std::size_t cut_end = 0;
    std::string_view kept_because;
};
std::vector<BlockSpan> find_related_blocks(std::string_view text);
// The same, with the text's lines at hand (as iter_lines cuts them).
std::vector<BlockSpan> find_related_blocks(std::string_view text, const std::vector<Line>& lines);
// Flags the lines (of the text cut at "\n") that hold any part of a block.
std::vector<bool> block_lines(std::string_view text, std::size_t line_count);
// The same, with the text's lines at hand (as iter_lines cuts them).
std::vector<bool> block_lines(std::string_view text, const std::vector<Line>& lines);
// The text without the managed blocks that can go. Text that follows a
// removed block stays a paragraph of its own.
std::string remove_related_blocks(std::string_view text);
// The same with the text's blocks at hand (as find_related_blocks gives them).
std::string remove_related_blocks(std::string_view text, const std::vector<BlockSpan>& blocks);
// The first managed block that can go (from its start to its end marker).
std::optional<std::string> first_related_block(std::string_view text);

// --- the page layout's patterns ---------------------------------------------
// Pointing links at moved pages reads Markdown more loosely than the
// cross-linker: it knows only links to ".md" files, and a fence is any line
// that starts, after white space of any width, with three backticks or
// tildes, closed by the next such line of either kind.

// One inline link to a Markdown file: (opening)(target)(anchor, ">", title, ")").
const common::Regex& MD_FILE_LINK_RE();
const common::Regex& LOOSE_FENCE_RE();

}  // namespace lorewick::markdown
