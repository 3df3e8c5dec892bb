#include "lorewick/src/be/crosslinker.hpp"

#include <algorithm>
#include <utility>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/module_naming.hpp"
#include "lorewick/src/config.hpp"

namespace lorewick::crosslinker {

namespace {

using common::Match;
using common::Regex;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool is_ascii_punct(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x80 && ((u >= 0x21 && u <= 0x2F) || (u >= 0x3A && u <= 0x40) || (u >= 0x5B && u <= 0x60) ||
                        (u >= 0x7B && u <= 0x7E));
}

size_t next_char(std::string_view s, size_t i) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    return i;
}

// The code point that ends right before byte `i` (i > 0).
char32_t prev_cp(std::string_view s, size_t i) {
    size_t j = i - 1;
    while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
    return common::decode_at(s, j);
}

char32_t cp_at(std::string_view s, size_t i) { return common::decode_at(s, i); }

// The text after the last "/".
std::string_view last_component(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string strip_angles(std::string_view href) {
    size_t b = 0;
    size_t e = href.size();
    while (b < e && (href[b] == '<' || href[b] == '>')) ++b;
    while (e > b && (href[e - 1] == '<' || href[e - 1] == '>')) --e;
    return std::string(href.substr(b, e - b));
}

// Skips at most three white-space code points at the start of a line and
// returns the byte offset after them (the place a fence or heading opens).
size_t after_indent(std::string_view line) {
    size_t i = 0;
    for (int n = 0; n < 3 && i < line.size(); ++n) {
        size_t j = i;
        char32_t c = common::decode_at(line, j);
        if (!common::is_space(c)) break;
        i = j;
    }
    return i;
}

// A fence run at the start of a line: (character, length), or length 0.
std::pair<char, size_t> fence_run(std::string_view line) {
    size_t i = after_indent(line);
    if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return {0, 0};
    char c = line[i];
    size_t j = i;
    while (j < line.size() && line[j] == c) ++j;
    if (j - i < 3) return {0, 0};
    return {c, j - i};
}

bool only_space_after_run(std::string_view line) {
    size_t i = after_indent(line);
    char c = line[i];
    while (i < line.size() && line[i] == c) ++i;
    return common::strip(line.substr(i)).empty();
}

// Does the line, after its leading white space, begin with `c`?
bool starts_after_space(std::string_view line, char c) {
    size_t i = 0;
    while (i < line.size()) {
        size_t j = i;
        if (!common::is_space(common::decode_at(line, j))) break;
        i = j;
    }
    return i < line.size() && line[i] == c;
}

// May the line be a heading line? (A cheap test before the pattern.)
bool may_be_heading(std::string_view line) {
    size_t i = after_indent(line);
    return i < line.size() && line[i] == '#';
}

// Is the line a link reference definition?
bool may_be_ref_def(std::string_view line) {
    size_t i = after_indent(line);
    return i < line.size() && line[i] == '[' && detail::REF_DEF_RE().search(line).has_value();
}

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool is_ascii_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The tokens of an ASCII text, as the token pattern finds them, passed to
// `fn(start, token)` left to right.
template <typename Fn>
void scan_ascii_tokens(std::string_view s, Fn&& fn) {
    auto tail = [&](size_t j) {
        while (j < s.size() && (is_ascii_word(s[j]) || s[j] == '-')) ++j;
        return j;
    };
    size_t i = 0;
    while (i < s.size()) {
        if (!is_ascii_word(s[i])) {
            ++i;
            continue;
        }
        size_t j = tail(i + 1);
        while (j + 1 < s.size() && s[j] == '.' && (is_ascii_word(s[j + 1]) || s[j + 1] == '-')) j = tail(j + 2);
        fn(i, s.substr(i, j - i));
        i = j;
    }
}

const Regex& TAG_RE() {
    static const Regex re(R"(<[!/a-zA-Z][^>]*>)");
    return re;
}

// The text part of a link, as the link pattern reads it.
const Regex& LINK_TEXT_RE() {
    static const Regex re(R"((?:[^\[\]\\]|\\.|\[(?:[^\[\]\\]|\\.)*\])*)");
    return re;
}

// Group numbers of the link pattern and of the protected-span pattern.
struct LinkGroups {
    int img, text, href, title;
};
const LinkGroups& LINK() {
    static const LinkGroups g{detail::LINK_RE().group_index("img"), detail::LINK_RE().group_index("text"),
                              detail::LINK_RE().group_index("href"), detail::LINK_RE().group_index("title")};
    return g;
}
struct ProtectedGroups {
    int code, body, link;
};
const ProtectedGroups& PROTECTED() {
    static const ProtectedGroups g{detail::PROTECTED_RE().group_index("code"),
                                   detail::PROTECTED_RE().group_index("body"),
                                   detail::PROTECTED_RE().group_index("link")};
    return g;
}

std::string short_name(const std::string& cid) {
    size_t p = cid.find("::");
    return p == std::string::npos ? cid : cid.substr(p + 2);
}

// The character that a term ending right before a protected span is glued
// to: for a link the first character of its text (a link the pass inserted
// holds the very word that followed the term before), for anything else none.
char32_t first_visible(const Match& m) {
    std::string_view piece = m.group(0);
    if (piece.empty() || !m.matched(PROTECTED().link)) return 0;
    size_t i = piece[0] == '!' ? 2 : 1;
    if (i < piece.size() && piece[i] == '\\') ++i;
    if (i >= piece.size() || piece[i] == ']') return 0;
    return cp_at(piece, i);
}

// The first character of a link's text (0 when the text is empty).
char32_t text_visible(const Match& m) {
    std::string_view text = m.group(LINK().text);
    if (text.empty()) return 0;
    size_t i = text[0] == '\\' && text.size() > 1 ? 1 : 0;
    return cp_at(text, i);
}

// Line starts (byte offsets) of a text cut at "\n".
std::vector<size_t> line_starts(std::string_view text) {
    std::vector<size_t> out{0};
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') out.push_back(i + 1);
    return out;
}

// Flags the lines that hold any part of a managed block.
std::vector<bool> block_lines(std::string_view text, size_t line_count) {
    std::vector<bool> flags(line_count, false);
    auto blocks = detail::find_related_blocks(text);
    if (blocks.empty()) return flags;
    auto starts = line_starts(text);
    for (const auto& b : blocks) {
        size_t first = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), b.begin) - starts.begin()) - 1;
        size_t last =
            static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), b.end - 1) - starts.begin()) - 1;
        for (size_t i = first; i <= last && i < line_count; ++i) flags[i] = true;
    }
    return flags;
}

const ModuleTree& empty_tree() {
    static const ModuleTree tree = ModuleTree::object();
    return tree;
}

const Components& empty_components() {
    static const Components none;
    return none;
}

const ModuleTree& checked_tree(const ModuleTree& tree) {
    if (!tree.is_object()) throw common::TypeError("module_tree must be a map, not " + std::string(tree.type_name()));
    return tree;
}

}  // namespace

const std::string& OVERVIEW_STEM() { return pageplan::OVERVIEW_STEM(); }

// --- patterns ------------------------------------------------------------------

namespace detail {

// The line patterns begin with "^": a search tries the start of the line only
// (and, unlike an anchored match, runs the compiled matcher).
const Regex& FENCE_RE() {
    static const Regex re(R"(^\s{0,3}(`{3,}|~{3,}))");
    return re;
}

const Regex& HEADING_RE() {
    static const Regex re(R"(^\s{0,3}(#{1,6})\s+(.*?)(?:\s+#+)?\s*$)");
    return re;
}

// An inline link or image. A backslash and the character after it are one
// unit, as in Markdown, so "\]" never closes the text.
const Regex& LINK_RE() {
    static const Regex re(
        R"((?P<img>!?)\[(?P<text>(?:[^\[\]\\]|\\.|\[(?:[^\[\]\\]|\\.)*\])*)\]\()"
        R"((?P<href><(?:[^>\n\\]|\\.)*>|(?:[^)\s\\]|\\\S)*)(?P<title>\s+"(?:[^"\\]|\\.)*")?\))");
    return re;
}

// Spans of a line where no term is linked. Besides code spans, links,
// bracketed text, comments, autolinks, tags and bare addresses, the
// destination part of anything shaped like a link ("](...") is protected.
const Regex& PROTECTED_RE() {
    static const Regex re(
        R"((?P<code>(?P<ticks>`+)(?P<body>.+?)(?P=ticks)))"
        R"(|(?P<link>!?\[(?:[^\[\]\\]|\\.|\[(?:[^\[\]\\]|\\.)*\])*\]\()"
        R"((?:<(?:[^>\n\\]|\\.)*>|(?:[^)\s\\]|\\\S)*)(?:\s+"(?:[^"\\]|\\.)*")?\)))"
        R"(|(?P<ref>\[(?:[^\[\]\\]|\\.)*\](?:\[(?:[^\]\\]|\\.)*\](?!\()|\((?:[^)\\\n]|\\.)*\)?)?))"
        R"(|(?P<comment><!--.*?-->))"
        R"(|(?P<auto><(?:https?:|mailto:)[^>]+>))"
        R"(|(?P<html></?[A-Za-z][^>]*>))"
        R"(|(?P<url>https?://[^\s)>\]]+))"
        R"(|(?P<dest>\]\((?:[^)\\\n]|\\.)*\)?))");
    return re;
}

const Regex& TOKEN_RE() {
    static const Regex re(R"([A-Za-z0-9_][\w\-]*(?:\.[\w\-]+)*)");
    return re;
}

const Regex& REF_DEF_RE() {
    static const Regex re(R"(^\s{0,3}\[[^\]]+\]:\s)");
    return re;
}

const Regex& DISTINCTIVE_RE() {
    static const Regex re(R"([a-z0-9][A-Z]|[A-Za-z0-9]_[A-Za-z0-9]|\w\.\w)");
    return re;
}

void for_each_unescaped(const Regex& re, std::string_view text, const std::function<void(const Match&)>& fn) {
    // Without a backslash no match is escaped: one plain scan (the patterns
    // used here never match the empty text).
    if (text.find('\\') == std::string_view::npos) {
        re.for_each(text, [&](const Match& m) {
            fn(m);
            return true;
        });
        return;
    }
    size_t pos = 0;
    size_t gap = 0;
    while (pos <= text.size()) {
        auto m = re.search(text, pos);
        if (!m) break;
        size_t s = m->start();
        size_t k = s;
        while (k > gap && text[k - 1] == '\\') --k;
        if ((s - k) % 2 == 1 && s < text.size() && is_ascii_punct(text[s])) {
            pos = next_char(text, s);
            continue;
        }
        fn(*m);
        pos = gap = m->end();
        if (m->end() == s) pos = next_char(text, s);
    }
}

// --- lines, headings, slugs --------------------------------------------------------

std::vector<Line> iter_lines(std::string_view text) {
    std::vector<Line> out;
    char open_char = 0;
    size_t open_len = 0;
    size_t start = 0;
    size_t index = 0;
    while (true) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        auto [c, len] = fence_run(line);
        if (open_len == 0) {
            if (len > 0) {
                open_char = c;
                open_len = len;
                out.push_back({index, line, true});
            } else {
                out.push_back({index, line, false});
            }
        } else {
            out.push_back({index, line, true});
            if (len > 0 && c == open_char && len >= open_len && only_space_after_run(line)) {
                open_len = 0;
                open_char = 0;
            }
        }
        ++index;
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

std::string plain(std::string_view heading_text) {
    std::string out;
    size_t last = 0;
    if (heading_text.find('[') != std::string_view::npos) {
        for_each_unescaped(LINK_RE(), heading_text, [&](const Match& m) {
            out.append(heading_text.substr(last, m.start() - last));
            out.append(m.group(LINK().text));
            last = m.end();
        });
    }
    out.append(heading_text.substr(last));
    std::string result;
    result.reserve(out.size());
    for (char c : out)
        if (c != '`' && c != '*') result.push_back(c);
    return result;
}

std::string display_name(std::string_view module_name) {
    std::string out(module_name);
    std::replace(out.begin(), out.end(), '_', ' ');
    return out;
}

namespace {
void walk_into(const ModuleTree& tree, ModulePath& path, std::vector<WalkItem>& out) {
    if (!tree.is_object()) return;
    for (auto it = tree.begin(); it != tree.end(); ++it) {
        if (!it.value().is_object()) continue;
        path.push_back(it.key());
        out.push_back({path, &it.value()});
        auto ch = it.value().find("children");
        if (ch != it.value().end() && ch->is_object() && !ch->empty()) walk_into(*ch, path, out);
        path.pop_back();
    }
}
}  // namespace

std::vector<WalkItem> walk(const ModuleTree& tree, const ModulePath& parent) {
    std::vector<WalkItem> out;
    ModulePath path = parent;
    walk_into(tree, path, out);
    return out;
}

std::size_t TargetHash::operator()(const Target& t) const {
    std::size_t h = std::hash<std::string>{}(t.page);
    h = h * 31 + (t.anchor ? std::hash<std::string>{}(*t.anchor) + 1 : 0);
    h = h * 31 + std::hash<std::string>{}(t.kind);
    return h;
}

std::string escape_link_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 4);
    for (char c : text) {
        if (c == '\\' || c == '[' || c == ']') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

bool is_link_text(std::string_view text) { return LINK_TEXT_RE().fullmatch(text).has_value(); }

// --- the managed block ---------------------------------------------------------------

namespace {
// A block can go without changing how the rest of the page reads: it starts
// a line, holds no fence line, and what follows its end marker on the same
// line (which then starts a line of its own) is no fence and no heading.
bool removable_block(std::string_view text, size_t begin, size_t end) {
    if (begin > 0 && text[begin - 1] != '\n') return false;
    for (size_t q = text.find('\n', begin); q != std::string_view::npos && q < end; q = text.find('\n', q + 1)) {
        size_t stop = text.find('\n', q + 1);
        if (fence_run(text.substr(q + 1, stop == std::string_view::npos ? stop : stop - q - 1)).second > 0)
            return false;
    }
    size_t stop = text.find('\n', end);
    std::string_view rest = text.substr(end, stop == std::string_view::npos ? stop : stop - end);
    if (rest.empty()) return true;
    if (fence_run(rest).second > 0) return false;
    return !(may_be_heading(rest) && HEADING_RE().search(rest));
}
}  // namespace

std::vector<BlockSpan> find_related_blocks(std::string_view text) {
    std::vector<BlockSpan> out;
    // Marker positions in text order; true for a start marker.
    std::vector<std::pair<size_t, bool>> markers;
    // Both markers begin with "<!--": find those, then tell them apart.
    for (size_t p = text.find('<'); p != std::string_view::npos; p = text.find('<', p + 1)) {
        if (text.compare(p, RELATED_START.size(), RELATED_START) == 0) {
            markers.emplace_back(p, true);
            p += RELATED_START.size() - 1;
        } else if (text.compare(p, RELATED_END.size(), RELATED_END) == 0) {
            markers.emplace_back(p, false);
            p += RELATED_END.size() - 1;
        }
    }
    size_t prev_end = 0;
    for (size_t i = 0; i + 1 < markers.size(); ++i) {
        if (!markers[i].second || markers[i + 1].second) continue;
        BlockSpan b;
        b.begin = markers[i].first;
        b.end = markers[i + 1].first + RELATED_END.size();
        if (!removable_block(text, b.begin, b.end)) continue;
        b.cut_begin = b.begin;
        while (b.cut_begin > prev_end && text[b.cut_begin - 1] == '\n') --b.cut_begin;
        b.cut_end = b.end + (b.end < text.size() && text[b.end] == '\n' ? 1 : 0);
        prev_end = b.cut_end;
        out.push_back(b);
        ++i;
    }
    return out;
}

std::string remove_related_blocks(std::string_view text) {
    auto blocks = find_related_blocks(text);
    if (blocks.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    bool cut = false;
    // Text after a removed block keeps a line of its own.
    auto keep = [&](std::string_view part) {
        if (part.empty()) return;
        if (cut && !out.empty() && out.back() != '\n' && part.front() != '\n') out.push_back('\n');
        out.append(part);
        cut = false;
    };
    size_t last = 0;
    for (const auto& b : blocks) {
        keep(text.substr(last, b.cut_begin - last));
        cut = true;
        last = b.cut_end;
    }
    keep(text.substr(last));
    return out;
}

std::optional<std::string> first_related_block(std::string_view text) {
    auto blocks = find_related_blocks(text);
    if (blocks.empty()) return std::nullopt;
    return std::string(text.substr(blocks[0].begin, blocks[0].end - blocks[0].begin));
}

std::string link_path(std::string_view href) {
    std::string h = strip_angles(href);
    size_t hash = h.find('#');
    if (hash != std::string::npos) h.resize(hash);
    if (h.empty()) return h;
    std::replace(h.begin(), h.end(), '\\', '/');
    return pageplan::unquote(h);
}

std::string linked_file_name(std::string_view href) { return std::string(last_component(link_path(href))); }

}  // namespace detail

std::string github_slug(std::string_view text) {
    std::string s = text.find('<') == std::string_view::npos ? std::string(text) : TAG_RE().sub(text, "");
    s = common::lower(common::strip(s));
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t b = i;
        char32_t c = common::decode_at(s, i);
        if (c == ' ') {
            out.push_back('-');
        } else if (c == '_' || c == '-' || common::is_alnum(c)) {
            out.append(s, b, i - b);
        } else if (c > 0x7F && common::category(c)[0] == 'M') {
            out.append(s, b, i - b);
        }
    }
    return out;
}

std::vector<Heading> parse_headings(std::string_view text) {
    std::vector<Heading> out;
    auto lines = detail::iter_lines(text);
    std::vector<bool> in_block = block_lines(text, lines.size());
    std::unordered_map<std::string, int> counts;
    for (const auto& l : lines) {
        if (l.in_code || in_block[l.index] || !may_be_heading(l.line)) continue;
        auto m = detail::HEADING_RE().search(l.line);
        if (!m) continue;
        Heading h;
        h.level = static_cast<int>(m->group(1).size());
        h.raw_text = m->str(2);
        std::string base = github_slug(h.raw_text);
        int& n = counts[base];
        h.slug = n == 0 ? base : base + "-" + std::to_string(n);
        ++n;
        out.push_back(std::move(h));
    }
    return out;
}

std::string CrossLinkReport::summary() const {
    return std::to_string(pages_changed.size()) + " page(s) changed: +" + std::to_string(links_added) +
           " inline links, " + std::to_string(links_repaired) + " repaired, " + std::to_string(links_removed) +
           " dangling removed, +" + std::to_string(related_added) + " related-page links";
}


// --- term index ----------------------------------------------------------------------

TermIndex::TermIndex(const TermTable& prose) {
    for (const auto& [term, target] : prose) {
        auto m = detail::TOKEN_RE().match(term);
        if (!m) continue;
        by_token_[std::string(m->group(0))].push_back(term);
    }
    for (auto& [token, terms] : by_token_) {
        std::stable_sort(terms.begin(), terms.end(),
                         [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    }
}

const std::vector<std::string>& TermIndex::terms(std::string_view token) const {
    static const std::vector<std::string> none;
    auto it = by_token_.find(token);
    return it == by_token_.end() ? none : it->second;
}

// --- the linker's state ----------------------------------------------------------------

CrossLinker::CrossLinker(std::string working_dir_, const ModuleTree& tree, const Components* components_,
                         ResolveModuleDocPath resolve)
    : working_dir(std::move(working_dir_)),
      module_tree(checked_tree(tree)),
      components(components_ ? *components_ : empty_components()) {
    if (!resolve) resolve = module_naming::resolve_module_doc_path;
    page_rel = pageplan::list_doc_files(working_dir, module_tree);

    std::vector<std::pair<std::string, std::string>> pages(page_rel.begin(), page_rel.end());
    std::sort(pages.begin(), pages.end());
    for (const auto& [stem, rel] : pages) {
        docs[stem] = common::files::read_text(common::paths::join(working_dir, rel), true);
    }
    for (const auto& [stem, text] : docs) _lower_stems[common::lower(stem)] = stem;

    for (const auto& item : detail::walk(module_tree)) {
        const std::string& name = item.path.back();
        module_path[name] = item.path;
        if (docs.count(name)) {
            module_page.insert_or_assign(name, name);
            continue;
        }
        auto found = resolve(working_dir, name, module_tree);
        if (!found) continue;
        std::string stem = common::paths::splitext(last_component(*found)).first;
        if (docs.count(stem)) module_page.insert_or_assign(name, stem);
    }
    component_owner = _component_owners();
    for (const auto& [stem, rel] : page_rel)
        page_files_.insert(common::paths::normpath(common::paths::join(working_dir, rel)));
    _refresh_slugs();
}

common::OrderedMap<std::string, std::string> CrossLinker::_component_owners() const {
    common::OrderedMap<std::string, std::pair<size_t, std::string>> owner;
    for (const auto& item : detail::walk(module_tree)) {
        auto comps = item.info->find("components");
        if (comps == item.info->end() || !comps->is_array()) continue;
        size_t depth = item.path.size();
        for (const auto& id : *comps) {
            if (!id.is_string()) continue;
            const std::string& cid = id.get_ref<const std::string&>();
            auto* e = owner.find(cid);
            if (!e) {
                owner.insert(cid, {depth, item.path.back()});
            } else if (depth > e->first) {
                *e = {depth, item.path.back()};
            }
        }
    }
    common::OrderedMap<std::string, std::string> out;
    out.reserve(owner.size());
    for (const auto& [cid, e] : owner) out.insert(cid, e.second);
    return out;
}

void CrossLinker::_refresh_slugs() {
    slugs.clear();
    plain_headings_.clear();
    slug_sets_.clear();
    for (const auto& [stem, text] : docs) parse_page_headings(stem, text);
}

void CrossLinker::parse_page_headings(const std::string& stem, const std::string& text) {
    auto headings = parse_headings(text);
    auto& plains = plain_headings_[stem];
    auto& set = slug_sets_[stem];
    plains.clear();
    set.clear();
    for (const auto& h : headings) {
        set.insert(h.slug);
        if (h.level == 1) continue;
        std::string p = detail::plain(h.raw_text);
        size_t len = common::cp_len(p);
        plains.push_back({h.level, std::move(p), len, h.slug});
    }
    slugs.insert_or_assign(stem, std::move(headings));
}

const CrossLinker::RelPath& CrossLinker::rel_path(const std::string& from_stem, const std::string& to_stem) const {
    const std::string& from_rel = page_rel.at(from_stem);
    const std::string& to_rel = page_rel.at(to_stem);
    size_t slash = from_rel.rfind('/');
    std::string_view folder = slash == std::string::npos ? std::string_view() : std::string_view(from_rel).substr(0, slash);
    auto f = rel_paths_.find(folder);
    if (f == rel_paths_.end()) f = rel_paths_.emplace(std::string(folder), RelPaths{}).first;
    auto e = f->second.find(to_rel);
    if (e == f->second.end()) {
        std::string raw = pageplan::relative_link(from_rel, to_rel);
        std::string encoded = pageplan::link_destination(raw, {});
        e = f->second.emplace(to_rel, RelPath{std::move(raw), std::move(encoded)}).first;
    }
    return e->second;
}

std::string CrossLinker::_href(const std::string& from_stem, const std::string& to_stem,
                               const std::optional<std::string>& anchor) const {
    std::string out;
    if (to_stem != from_stem) out = rel_path(from_stem, to_stem).encoded;
    if (anchor && !anchor->empty()) {
        out += '#';
        out += *anchor;
    }
    return out;
}

std::unordered_set<std::string> CrossLinker::_slug_set(const std::string& stem) const {
    auto it = slug_sets_.find(stem);
    return it == slug_sets_.end() ? std::unordered_set<std::string>{} : it->second;
}

const std::unordered_set<std::string>& CrossLinker::slug_set_ref(const std::string& stem) const {
    static const std::unordered_set<std::string> none;
    auto it = slug_sets_.find(stem);
    return it == slug_sets_.end() ? none : it->second;
}

std::optional<std::string> CrossLinker::_resolve_stem(const std::string& name) const {
    if (docs.count(name)) return name;
    if (const auto* page = module_page.find(name)) return *page;
    const std::string variants[] = {name, common::replace_all(name, " ", "_"), common::replace_all(name, "-", "_"),
                                    common::replace_all(name, " ", "-")};
    for (const auto& v : variants) {
        auto it = _lower_stems.find(common::lower(v));
        if (it != _lower_stems.end()) return it->second;
    }
    return std::nullopt;
}

namespace {
// Does `name` occur in `text` with no word character or "." right before it
// and no word character right after it?
bool occurs_as_name(std::string_view text, std::string_view name) {
    size_t from = 0;
    while (from <= text.size()) {
        size_t p = text.find(name, from);
        if (p == std::string_view::npos) return false;
        bool ok = true;
        if (p > 0) {
            char32_t before = prev_cp(text, p);
            if (before == '.' || common::is_word(before)) ok = false;
        }
        size_t e = p + name.size();
        if (ok && e < text.size() && common::is_word(cp_at(text, e))) ok = false;
        if (ok) return true;
        if (p >= text.size()) return false;
        from = next_char(text, p);
    }
    return false;
}
}  // namespace

std::optional<std::string> CrossLinker::_component_anchor(const std::string& stem, const std::string& name) const {
    auto it = plain_headings_.find(stem);
    if (it == plain_headings_.end()) return std::nullopt;
    const PlainHeading* best = nullptr;
    for (const auto& h : it->second) {
        if (best && h.length >= best->length) continue;
        if (occurs_as_name(h.plain, name)) best = &h;
    }
    if (!best) return std::nullopt;
    return best->slug;
}

bool CrossLinker::is_other_file(const std::string& stem, const std::string& path) const {
    if (path.empty() || path[0] == '/') return false;
    std::string page_file = common::paths::join(working_dir, page_rel.at(stem));
    std::string full = common::paths::normpath(common::paths::join(common::paths::dirname(page_file), path));
    return !page_files_.count(full) && common::files::is_file(full);
}


// --- link repair ---------------------------------------------------------------------------

std::string CrossLinker::_repair_links(const std::string& stem, const std::string& text,
                                       CrossLinkReport& report) const {
    const auto& own_slugs = slug_set_ref(stem);

    auto fix = [&](const Match& m, std::string& out) {
        std::string_view whole = m.group(0);
        std::string_view link_text = m.group(LINK().text);
        std::string_view href = m.group(LINK().href);
        if (m.group(LINK().img) == "!" || href.find("://") != std::string_view::npos || starts_with(href, "mailto:") ||
            starts_with(href, "<http")) {
            out.append(whole);
            return;
        }
        if (starts_with(href, "<")) href = href.size() >= 2 ? href.substr(1, href.size() - 2) : std::string_view();
        size_t hash = href.find('#');
        std::string_view raw_path = href.substr(0, hash);
        std::string decoded =
            hash == std::string_view::npos ? std::string() : pageplan::unquote(href.substr(hash + 1));

        if (raw_path.empty()) {
            if (decoded.empty() || own_slugs.count(decoded)) {
                out.append(whole);
                return;
            }
            std::string slug = github_slug(decoded);
            if (own_slugs.count(slug)) {
                ++report.links_repaired;
                out += '[';
                out += link_text;
                out += "](#";
                out += slug;
                out += ')';
                return;
            }
            ++report.links_removed;
            out.append(link_text);
            return;
        }

        // A literal backslash separates folders; an encoded one is part of a name.
        std::string path(raw_path);
        std::replace(path.begin(), path.end(), '\\', '/');
        path = pageplan::unquote(path);
        if (path.size() < 3 || common::ascii_lower(std::string_view(path).substr(path.size() - 3)) != ".md") {
            out.append(whole);
            return;
        }
        std::string name(last_component(path));
        name.resize(name.size() - 3);
        auto target = _resolve_stem(name);

        std::string new_frag;
        const RelPath* rel = nullptr;
        if (target) {
            const auto& target_slugs = slug_set_ref(*target);
            new_frag = decoded;
            if (!decoded.empty() && !target_slugs.count(decoded)) {
                std::string slug = github_slug(decoded);
                new_frag = target_slugs.count(slug) ? slug : std::string();
            }
            rel = &rel_path(stem, *target);
            if (rel->raw == path && new_frag == decoded) {
                out.append(whole);
                return;
            }
        }
        // A link to an existing file that is not a page is the author's.
        if (is_other_file(stem, path)) {
            out.append(whole);
            return;
        }
        if (!target) {
            ++report.links_removed;
            out.append(link_text);
            return;
        }
        ++report.links_repaired;
        out += '[';
        out += link_text;
        out += "](";
        out += rel->encoded;
        if (!new_frag.empty()) {
            out += '#';
            out += new_frag;
        }
        out += m.group(LINK().title);
        out += ')';
    };

    std::string out;
    out.reserve(text.size() + 64);
    bool first = true;
    for (const auto& l : detail::iter_lines(text)) {
        if (!first) out.push_back('\n');
        first = false;
        if (l.in_code || l.line.find('[') == std::string_view::npos) {
            out.append(l.line);
            continue;
        }
        size_t last = 0;
        detail::for_each_unescaped(detail::LINK_RE(), l.line, [&](const Match& m) {
            out.append(l.line.substr(last, m.start() - last));
            fix(m, out);
            last = m.end();
        });
        out.append(l.line.substr(last));
    }
    return out;
}

// --- term tables ---------------------------------------------------------------------------

std::pair<TermTable, TermTable> CrossLinker::_build_terms() const {
    TermTable prose;
    TermTable code;
    // Short name -> its one page, whether a second page was seen, and its
    // anchor there.
    struct ByName {
        std::string page;
        bool shared;
        std::optional<std::string> anchor;
    };
    common::OrderedMap<std::string, ByName> by_name;
    code.reserve(2 * component_owner.size() + 2 * module_page.size() + docs.size());
    by_name.reserve(component_owner.size());

    for (const auto& [cid, owner] : component_owner) {
        if (const graph::Node* node = components.find(cid)) {
            if (node->component_type && *node->component_type == "artifact" &&
                !(node->node_type && *node->node_type == "artifact_file"))
                continue;
        }
        const std::string* page = module_page.find(owner);
        if (!page) continue;
        std::string name = short_name(cid);
        auto anchor = _component_anchor(*page, name);
        code.insert_or_assign(cid, detail::Target{*page, anchor, "component"});
        if (common::cp_len(name) < 3 || starts_with(name, "__")) continue;
        if (auto* e = by_name.find(name)) {
            if (e->page != *page) e->shared = true;
        } else {
            by_name.insert(name, ByName{*page, false, std::move(anchor)});
        }
    }
    for (const auto& [name, e] : by_name) {
        if (e.shared) continue;
        detail::Target target{e.page, e.anchor, "component"};
        code.insert_or_assign(name, target);
        if (common::cp_len(name) >= 4 && detail::DISTINCTIVE_RE().search(name)) prose.insert_or_assign(name, target);
    }
    for (const auto& [module, page] : module_page) {
        std::string shown = detail::display_name(module);
        for (const std::string* term : std::initializer_list<const std::string*>{&module, &shown}) {
            if (common::cp_len(*term) < 3) continue;
            prose.insert_or_assign(*term, detail::Target{page, std::nullopt, "module"});
            code.insert_or_assign(*term, detail::Target{page, std::nullopt, "module"});
        }
    }
    for (const auto& [stem, text] : docs) {
        prose.insert_or_assign(stem + ".md", detail::Target{stem, std::nullopt, "module"});
        code.insert_or_assign(stem + ".md", detail::Target{stem, std::nullopt, "module"});
    }
    return {std::move(prose), std::move(code)};
}


// --- inline linking --------------------------------------------------------------------------

std::string CrossLinker::_link_inline(const std::string& stem, const std::string& text, const TermTable& prose,
                                      const TermTable& code, CrossLinkReport& report) const {
    TermIndex first_token(prose);
    return _link_inline(stem, text, first_token, prose, code, report);
}

std::string CrossLinker::_link_inline(const std::string& stem, const std::string& text, const TermIndex& first_token,
                                      const TermTable& prose, const TermTable& code, CrossLinkReport& report) const {
    auto line_info = detail::iter_lines(text);
    const size_t n = line_info.size();
    std::vector<bool> in_block = block_lines(text, n);
    std::vector<bool> flags(n);
    for (size_t i = 0; i < n; ++i) flags[i] = line_info[i].in_code || in_block[i];

    // Sections start at every level-1 or level-2 heading outside code.
    // The heading lines are the ones parse_headings reads; their slugs are
    // made unique the same way.
    std::vector<std::pair<size_t, size_t>> sections;
    std::unordered_map<std::string, size_t> section_of_heading;
    std::unordered_map<std::string, int> slug_counts;
    std::vector<bool> heading_line(n, false);
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        if (flags[i] || !may_be_heading(line_info[i].line)) continue;
        auto m = detail::HEADING_RE().search(line_info[i].line);
        if (!m) continue;
        heading_line[i] = true;
        size_t level = m->group(1).size();
        if (level <= 2 && i > start) {
            sections.emplace_back(start, i);
            start = i;
        }
        std::string base = github_slug(m->group(2));
        int& count = slug_counts[base];
        std::string slug = count == 0 ? base : base + "-" + std::to_string(count);
        ++count;
        section_of_heading[std::move(slug)] = sections.size();
    }
    sections.emplace_back(start, n);

    std::string result;
    result.reserve(text.size() + text.size() / 4);
    struct LinkSpan {
        size_t begin;
        size_t end;
        char32_t visible;
    };
    std::vector<std::vector<LinkSpan>> link_spans(n);
    std::unordered_set<std::string> linked;
    size_t idx = 0;

    auto href_for = [&](const detail::Target& target) { return _href(stem, target.page, target.anchor); };
    auto allowed = [&](const detail::Target& target) -> std::optional<std::string> {
        if (target.page == stem) {
            if (target.kind == "module" || !target.anchor || target.anchor->empty()) return std::nullopt;
            auto it = section_of_heading.find(*target.anchor);
            if (it != section_of_heading.end() && it->second == idx) return std::nullopt;
        }
        std::string href = href_for(target);
        std::string page_file = target.page + ".md";
        bool module = target.kind == "module";
        if (linked.count(href) || (module && linked.count(page_file))) return std::nullopt;
        linked.insert(href);
        if (module) linked.insert(page_file);
        return href;
    };

    // A backslash would escape the link's "[", and a "!" would make it an image.
    static const std::string_view kBlockBefore = "_/.-#\\!";
    // `next` is the first visible character after the segment (0 for none):
    // a term glued to the text of a following link stays glued on every pass.
    auto link_text = [&](std::string_view seg, std::string& out, char32_t next) {
        if (seg.empty()) return;
        size_t pos = 0;
        size_t skip_until = 0;
        auto on_token = [&](size_t s, std::string_view token) {
            if (s < pos || s < skip_until) return;
            if (s > 0) {
                char32_t before = prev_cp(seg, s);
                if (common::is_alnum(before) || (before < 0x80 && kBlockBefore.find(static_cast<char>(before)) !=
                                                                      std::string_view::npos))
                    return;
            }
            for (const auto& term : first_token.terms(token)) {
                if (seg.compare(s, term.size(), term) != 0) continue;
                size_t end = s + term.size();
                char32_t after = end < seg.size() ? cp_at(seg, end) : next;
                if (after != 0) {
                    if (common::is_alnum(after) || after == '-' || after == '_') continue;
                    if (after == '.') {
                        char32_t then = end + 1 < seg.size() ? cp_at(seg, end + 1) : end + 1 == seg.size() ? next : 0;
                        if (then != 0 && common::is_alnum(then)) continue;
                    }
                }
                const detail::Target* target = prose.find(term);
                if (!target) continue;
                if (auto href = allowed(*target)) {
                    out.append(seg.substr(pos, s - pos));
                    out += "[" + detail::escape_link_text(term) + "](" + *href + ")";
                    ++report.links_added;
                    pos = end;
                } else {
                    // Nothing that starts inside a refused term is linked.
                    skip_until = end;
                }
                break;
            }
        };
        if (is_ascii(seg)) {
            scan_ascii_tokens(seg, on_token);
        } else {
            detail::TOKEN_RE().for_each(seg, [&](const Match& m) {
                on_token(m.start(), m.group(0));
                return true;
            });
        }
        out.append(seg.substr(pos));
    };

    for (idx = 0; idx < sections.size(); ++idx) {
        auto [first, last] = sections[idx];
        linked.clear();
        for (size_t i = first; i < last; ++i) {
            std::string_view line = line_info[i].line;
            if (flags[i] || line.find('[') == std::string_view::npos) continue;
            detail::for_each_unescaped(detail::LINK_RE(), line, [&](const Match& m) {
                link_spans[i].push_back({m.start(), m.end(), text_visible(m)});
                std::string href = strip_angles(m.group(LINK().href));
                std::string file = detail::linked_file_name(href);
                linked.insert(std::move(href));
                if (!file.empty()) linked.insert(std::move(file));
            });
        }
        for (size_t i = first; i < last; ++i) {
            std::string_view line = line_info[i].line;
            if (i > 0) result.push_back('\n');
            if (flags[i] || heading_line[i] || may_be_ref_def(line) || starts_after_space(line, '<')) {
                result.append(line);
                continue;
            }
            std::string& out = result;
            // Unprotected text, except what lies inside a link: another
            // protected span may hide a link's start, never its text.
            const auto& spans = link_spans[i];
            size_t next_span = 0;
            auto gap = [&](size_t a, size_t b, char32_t next) {
                while (next_span < spans.size() && spans[next_span].end <= a) ++next_span;
                for (; next_span < spans.size() && spans[next_span].begin < b; ++next_span) {
                    const auto& sp = spans[next_span];
                    if (sp.begin > a) link_text(line.substr(a, sp.begin - a), out, sp.visible);
                    size_t stop = std::min(b, sp.end);
                    if (stop > std::max(a, sp.begin)) out.append(line.substr(std::max(a, sp.begin), stop - std::max(a, sp.begin)));
                    a = std::max(a, stop);
                    if (sp.end > b) return;
                }
                if (b > a) link_text(line.substr(a, b - a), out, next);
            };
            size_t pos = 0;
            // Every protected span starts with one of these (a bare address with "http").
            bool may_protect = line.find_first_of("`[]<") != std::string_view::npos ||
                               line.find("http") != std::string_view::npos;
            if (may_protect) detail::for_each_unescaped(detail::PROTECTED_RE(), line, [&](const Match& m) {
                gap(pos, m.start(), first_visible(m));
                std::string_view piece = m.group(0);
                bool as_link = false;
                std::optional<std::string> href;
                if (m.matched(PROTECTED().code)) {
                    std::string body = common::strip(m.group(PROTECTED().body));
                    if (ends_with(body, "()")) body.resize(body.size() - 2);
                    const detail::Target* target = code.find(body);
                    // The span becomes the link text unchanged, so it must read as
                    // one; after a "!" the link would read as an image.
                    bool after_bang = m.start() > 0 && line[m.start() - 1] == '!';
                    if (target && !after_bang && detail::is_link_text(piece)) {
                        if ((href = allowed(*target))) {
                            as_link = true;
                            ++report.links_added;
                        }
                    }
                }
                if (as_link) {
                    out += '[';
                    out += piece;
                    out += "](";
                    out += *href;
                    out += ')';
                } else {
                    out += piece;
                }
                pos = m.end();
            });
            gap(pos, line.size(), 0);
        }
    }
    return result;
}

// --- related pages ---------------------------------------------------------------------------

std::pair<CountTable, CountTable> CrossLinker::_dependency_neighbours() const {
    CountTable uses;
    CountTable used_by;
    for (const auto& [cid, owner] : component_owner) {
        const graph::Node* node = components.find(cid);
        if (!node || !node->depends_on) continue;
        std::unordered_map<std::string, long>* mine = nullptr;  // uses[owner], made on its first count
        for (const auto& dep : *node->depends_on) {
            const std::string* other = component_owner.find(dep);
            if (!other || other->empty() || *other == owner) continue;
            if (!mine) mine = &uses[owner];
            ++(*mine)[*other];
            ++used_by[*other][owner];
        }
    }
    return {std::move(uses), std::move(used_by)};
}

RelationGroups CrossLinker::_related(const std::optional<std::string>& module, const CountTable& uses,
                                     const CountTable& used_by) const {
    auto with_page = [&](std::vector<std::string> names) {
        std::vector<std::string> out;
        for (auto& name : names)
            if (module_page.contains(name)) out.push_back(std::move(name));
        return out;
    };
    if (!module) {
        std::vector<std::string> names;
        for (auto it = module_tree.begin(); it != module_tree.end(); ++it) names.push_back(it.key());
        return {{"Modules", with_page(std::move(names))}};
    }
    static const ModulePath no_path;
    auto path_it = module_path.find(*module);
    const ModulePath& path = path_it == module_path.end() ? no_path : path_it->second;

    // The module's node: down the tree along its path.
    const ModuleTree* level = &module_tree;
    for (size_t i = 0; level && i + 1 < path.size(); ++i) {
        auto it = level->find(path[i]);
        if (it == level->end() || !it->is_object()) {
            level = nullptr;
            break;
        }
        auto ch = it->find("children");
        level = (ch != it->end() && ch->is_object()) ? &*ch : &empty_tree();
    }
    std::vector<std::string> subs;
    if (level && level->is_object()) {
        auto node = level->find(*module);
        if (node != level->end() && node->is_object()) {
            auto ch = node->find("children");
            if (ch != node->end() && ch->is_object())
                for (auto it = ch->begin(); it != ch->end(); ++it) subs.push_back(it.key());
        }
    }
    std::vector<std::string> parent;
    if (path.size() > 1) parent.push_back(path[path.size() - 2]);

    auto unrelated_to_tree = [&](const std::string& other) {
        auto it = module_path.find(other);
        const ModulePath& other_path = it == module_path.end() ? no_path : it->second;
        auto begins = [](const ModulePath& p, const ModulePath& prefix) {
            return p.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin());
        };
        return !begins(other_path, path) && !begins(path, other_path);
    };
    auto top = [&](const CountTable& table) {
        std::vector<const std::pair<const std::string, long>*> ranked;
        auto it = table.find(*module);
        if (it != table.end()) {
            ranked.reserve(it->second.size());
            for (const auto& entry : it->second) ranked.push_back(&entry);
        }
        std::sort(ranked.begin(), ranked.end(), [](const auto* a, const auto* b) {
            return a->second != b->second ? a->second > b->second : a->first < b->first;
        });
        std::vector<std::string> out;
        for (const auto* entry : ranked) {
            if (out.size() >= MAX_DEPENDENCY_LINKS) break;
            if (unrelated_to_tree(entry->first)) out.push_back(entry->first);
        }
        return out;
    };
    return {{"Parent", with_page(std::move(parent))},
            {"Sub-modules", with_page(std::move(subs))},
            {"Depends on", with_page(top(uses))},
            {"Used by", with_page(top(used_by))}};
}

std::pair<std::string, long> CrossLinker::_append_related(const std::string& stem, const std::string& body,
                                                          const std::optional<std::string>& module,
                                                          const CountTable& uses, const CountTable& used_by) const {
    if (!module && stem != OVERVIEW_STEM()) return {body, 0};
    std::unordered_set<std::string> present;
    if (body.find('[') != std::string::npos) {
        detail::for_each_unescaped(detail::LINK_RE(), body, [&](const Match& m) {
            std::string path = detail::link_path(m.group(LINK().href));
            if (path.empty()) return;
            if (ends_with(path, ".md")) {
                std::string_view name = last_component(path);
                present.emplace(name.substr(0, name.size() - 3));
            } else {
                present.insert(std::move(path));
            }
        });
    }
    std::vector<std::string> lines;
    long count = 0;
    for (const auto& [label, names] : _related(module, uses, used_by)) {
        std::string line;
        long in_line = 0;
        for (const auto& name : names) {
            const std::string& page = module_page.at(name);
            if (present.count(page) || page == stem) continue;
            line += in_line == 0 ? "- **" + label + ":** " : std::string(", ");
            line += "[" + detail::escape_link_text(detail::display_name(name)) + "](" + _href(stem, page) + ")";
            ++in_line;
        }
        if (in_line == 0) continue;
        lines.push_back(std::move(line));
        count += in_line;
    }
    if (lines.empty()) return {body, 0};
    size_t keep = body.size();
    while (keep > 0 && body[keep - 1] == '\n') --keep;
    std::string text = body.substr(0, keep);
    text += "\n\n" + RELATED_START + "\n## Related pages\n\n" + common::join(lines, "\n") + "\n" + RELATED_END + "\n";
    return {std::move(text), count};
}

// --- the pass ----------------------------------------------------------------------------------

CrossLinkReport CrossLinker::run() {
    CrossLinkReport report;
    const std::map<std::string, std::string> loaded = docs;

    for (auto& [stem, text] : docs) text = _repair_links(stem, text, report);
    // The headings of the repaired texts: only a page that the repair changed
    // can have other headings than the ones read at construction.
    for (const auto& [stem, text] : docs)
        if (text != loaded.at(stem)) parse_page_headings(stem, text);
    auto [prose, code] = _build_terms();
    TermIndex first_token(prose);
    auto [uses, used_by] = _dependency_neighbours();
    std::unordered_map<std::string, std::string> page_module;
    for (const auto& [module, page] : module_page) page_module[page] = module;

    for (auto& [stem, text] : docs) {
        std::string body = detail::remove_related_blocks(text);
        bool had_block = body.size() != text.size() || body != text;
        std::string new_text;
        long added = 0;
        if (had_block && !detail::find_related_blocks(body).empty()) {
            // Removing the blocks would pair stray markers of the author's
            // into a new block: leave every block of this page as it stands.
            new_text = _link_inline(stem, text, first_token, prose, code, report);
        } else {
            body = _link_inline(stem, body, first_token, prose, code, report);
            if (had_block && !ends_with(body, "\n")) body.push_back('\n');
            auto pm = page_module.find(stem);
            std::optional<std::string> module;
            if (pm != page_module.end()) module = pm->second;
            std::tie(new_text, added) = _append_related(stem, body, module, uses, used_by);
        }
        if (detail::first_related_block(loaded.at(stem)) != detail::first_related_block(new_text))
            report.related_added += added;
        text = std::move(new_text);
    }

    for (const auto& [stem, text] : docs) {
        if (text == loaded.at(stem)) continue;
        common::files::write_if_changed(common::paths::join(working_dir, page_rel.at(stem)), text);
        report.pages_changed.push_back(stem);
    }
    return report;
}

CrossLinkReport crosslink_docs(const std::string& working_dir, const ModuleTree& module_tree,
                               const Components* components, ResolveModuleDocPath resolve) {
    CrossLinker linker(working_dir, module_tree, components, std::move(resolve));
    return linker.run();
}

}  // namespace lorewick::crosslinker
