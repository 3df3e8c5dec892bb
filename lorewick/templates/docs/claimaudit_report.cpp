/*
 * Turns a checked Report into a Markdown report and holds the helpers that writing needs: an arena
 * that keeps copies of texts, the derivation of violations from verdicts, a UTF-8 encodability
 * check fed piece by piece, and the display forms of paths and component ids. write_report writes
 * the sections in a fixed order through a ReportSink, which buffers the text and hands it to its
 * drain in pieces. Sections read the report's tables through its span accessors (texts_of,
 * verdicts_of, overlaps_of, claims_of), so they copy no ids. EncodingCheck keeps an open run of
 * lone surrogates from one piece to the next, so its finish must follow the last scan.
 */
#include "lorewick/templates/docs/claimaudit_report.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lorewick/templates/docs/claimaudit.hpp"
#include "lorewick/templates/docs/claimaudit_words.hpp"

namespace lorewick::claimaudit::detail {

// --- storage ------------------------------------------------------------------

std::string_view TextArena::keep(std::string_view text) {
    // Empty texts get an empty view without touching any block, so no block is ever allocated for
    // them.
    if (text.empty()) return {};
    // When the current block cannot hold the text, a fresh block is started and the rest of the
    // old one stays unused; old blocks are kept, so views handed out earlier stay valid. A block
    // is 65536 bytes, or the text's size if larger: a 100000-byte text gets a block of exactly
    // 100000 bytes.
    if (capacity_ - used_ < text.size()) {
        const size_t block = std::max<size_t>(text.size(), 1 << 16);
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(block));
        used_ = 0;
        capacity_ = block;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, text.data(), text.size());
    used_ += text.size();
    return {at, text.size()};
}

// Clean means no global duplicates and no block holding an invalid node; the violations list is
// not consulted.
bool Report::clean() const {
    return duplicates.empty() && std::none_of(blocks.begin(), blocks.end(), [](const Block& b) { return b.any_invalid; });
}

// One Violation per verdict that is not valid as owner, in block order and within a block in
// verdict order. Nothing is cleared first, so a second call lists every violation twice.
void Report::add_violations() {
    for (const Block& block : blocks) {
        for (const Verdict& v : verdicts_of(block.verdicts)) {
            if (v.valid_as_owner) continue;
            Violation r;
            r.violating_module = v.path;
            r.top_level_module = block.name;
            // Only the block at order index 0 counts as the baseline.
            r.baseline = block.order_index == 0;
            r.cross_top_level = v.crossings.size > 0;
            r.mixed = v.mixed;
            r.duplicate_count = v.duplicate_count;
            r.novel = v.novel;
            r.overlap = v.overlap;
            r.links = v.links;
            r.fixes = v.fixes;
            violations.push_back(r);
        }
    }
}

// names_ stays sorted and shown_ holds the same names in the same order, each as "`name`, ", which
// is name.size() + 4 bytes. The insert offset is the summed size of the entries before the new
// one: with "a" and "c" held, shown_ is "`a`, `c`, "; adding "b" gives offset 5 and "`a`, `b`,
// `c`, ". upper_bound places a repeated name after its equals.
void EarlierNames::add(std::string_view name) {
    const auto at = std::upper_bound(names_.begin(), names_.end(), name);
    size_t offset = 0;
    for (auto it = names_.begin(); it != at; ++it) offset += it->size() + 4;
    names_.insert(at, name);
    std::string entry;
    entry.reserve(name.size() + 4);
    entry.append("`").append(name).append("`, ");
    shown_.insert(offset, entry);
}

// Drops the trailing ", " of the last entry: "`a`, `b`, " gives "`a`, `b`"; no names give an empty
// view.
std::string_view EarlierNames::backticked() const {
    return shown_.empty() ? std::string_view() : std::string_view(shown_).substr(0, shown_.size() - 2);
}

// The buffer starts at kPiece bytes and is filled from at_ up to end_.
ReportSink::ReportSink(Drain drain)
    : drain_(std::move(drain)), buf_(std::make_unique_for_overwrite<char[]>(kPiece)), at_(buf_.get()),
      end_(buf_.get() + kPiece) {}

// A size_t has at most 20 decimal digits, so 24 bytes always hold the result.
void ReportSink::number(size_t n) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, n);
    put(std::string_view(digits, static_cast<size_t>(written.ptr - digits)));
}

// Without a drain nothing is handed out and text keeps accumulating in the buffer, which make_room
// then grows; an empty buffer is never passed on.
void ReportSink::flush() {
    if (drain_ && at_ != buf_.get()) {
        drain_(std::string_view(buf_.get(), static_cast<size_t>(at_ - buf_.get())));
        at_ = buf_.get();
    }
}

// Flushing first means that with a drain the buffer is empty whenever room is requested. Example:
// capacity kPiece, n = 3 * kPiece gives a buffer of max(2 * kPiece, 3 * kPiece) = 3 * kPiece; the
// next request of at most kPiece finds it empty and oversized and shrinks it back to kPiece.
// Without a drain the used bytes are copied over and the buffer at least doubles.
void ReportSink::make_room(size_t n) {
    flush();
    const size_t used = static_cast<size_t>(at_ - buf_.get());
    const size_t capacity = static_cast<size_t>(end_ - buf_.get());
    // Emptied into the drain after holding a long text: back to a piece.
    const bool back_to_piece = used == 0 && capacity > kPiece && n <= kPiece;
    if (n <= capacity - used && !back_to_piece) return;
    const size_t grown = back_to_piece ? kPiece : std::max(2 * capacity, used + n);
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    std::memcpy(bigger.get(), buf_.get(), used);
    buf_ = std::move(bigger);
    at_ = buf_.get() + used;
    end_ = buf_.get() + grown;
}

// --- writing as UTF-8 -----------------------------------------------------------

namespace {

// Through unsigned char, so bytes of 0x80 and above do not come out sign-extended.
unsigned byte_at(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

// Lone surrogates are kept as three bytes ED A0..BF xx.
bool lone_surrogate_at(std::string_view s, size_t i) {
    // ED followed by A0..BF is the three-byte form of U+D800..U+DFFF; all three bytes must lie
    // inside `s`, and the third byte is not tested.
    return i + 2 < s.size() && byte_at(s, i) == 0xED && byte_at(s, i + 1) >= 0xA0;
}

// Returns the first index at or after `i` where no lone surrogate starts; `i` itself when none
// starts there.
size_t run_end(std::string_view s, size_t i) {
    while (lone_surrogate_at(s, i)) i += 3;
    return i;
}

// Counts the bytes that are not continuation bytes (10xxxxxx), which for UTF-8 text is its number
// of code points.
size_t characters(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

// A run left open by the previous piece continues over the surrogates at the start of this one;
// anything else after it ends the run and fail throws. A piece made only of surrogates keeps the
// run open.
void EncodingCheck::scan(std::string_view piece) {
    size_t i = 0;
    if (run_) {
        i = run_end(piece, 0);
        run_->count += i / 3;
        if (i < piece.size()) fail();
    }
    // With no lone surrogate the position only advances by the characters scanned, so positions
    // stay code point counts across pieces.
    const std::optional<size_t> at = json::find_lone_surrogate(piece, i);
    if (!at) {
        position_ += characters(piece.substr(i));
        return;
    }
    position_ += characters(piece.substr(i, *at - i));
    const size_t end = run_end(piece, *at);
    // Rebuilds the first code point from its three bytes: ED A0 80 gives 0xD000 | 0x800 | 0x0 =
    // 0xD800.
    const unsigned first = ((byte_at(piece, *at) & 0x0F) << 12) | ((byte_at(piece, *at + 1) & 0x3F) << 6) |
                           (byte_at(piece, *at + 2) & 0x3F);
    // The run starts at the character position reached just before it and counts its surrogates at
    // three bytes each.
    run_ = Run{position_, (end - *at) / 3, first};
    // If bytes follow the run in this piece, it is complete and is reported now; a run reaching
    // the piece's end may go on in the next piece, so reporting waits for the next scan or for
    // finish.
    if (end < piece.size()) fail();
}

void EncodingCheck::finish() const {
    if (run_) fail();
}

void EncodingCheck::fail() const {
    std::string message = "'utf-8' codec can't encode ";
    if (run_->count == 1) {
        char shown[8];
        std::snprintf(shown, sizeof shown, "%04x", run_->first);
        message += std::string("character '\\u") + shown + "' in position " + std::to_string(run_->start);
    } else {
        message += "characters in position " + std::to_string(run_->start) + "-" +
                   std::to_string(run_->start + run_->count - 1);
    }
    throw UnicodeEncodeError(message + ": surrogates not allowed");
}

// --- display forms ------------------------------------------------------------

namespace {

// Room that the display form of a path or id of `size` bytes may take while
// it is written: a separator byte turns into at most sep.size() bytes, any
// other into one, and copying a word at a time may write eight bytes past
// the end.
size_t display_room(size_t size) { return size * std::max<size_t>(DISPLAY_SEGMENT_SEP.size(), 1) + 8; }

// Writes the segments of `path` (the parts between "/" and "\\", empty ones
// left out) joined by DISPLAY_SEGMENT_SEP from `to` on and returns the end;
// `used` is set to how much of `path` that took: all of it, or with
// `up_to_scope` the part before the first "::".
char* write_segments(char* to, std::string_view path, bool up_to_scope, size_t& used) {
    // `separated` turns true only after a segment was written, so leading, repeated and trailing
    // separators never emit DISPLAY_SEGMENT_SEP: "/a//b/" gives "a", the separator, "b".
    constexpr std::string_view sep = DISPLAY_SEGMENT_SEP;
    bool any_segment = false, separated = false;
    size_t i = 0;
    while (i < path.size()) {
        const char c = path[i];
        if (c == '/' || c == '\\') {
            separated = any_segment;
            ++i;
            continue;
        }
        // Stopping here also drops a pending separator, so "a/::f" yields just "a".
        if (up_to_scope && c == ':' && i + 1 < path.size() && path[i + 1] == ':') break;  // the scope begins
        // A segment begins or goes on: this byte (a lone colon is part of a
        // segment too) and the plain bytes after it.
        if (separated) to = std::copy(sep.begin(), sep.end(), to);
        separated = false;
        any_segment = true;
        *to++ = c;
        // The word mask and the byte test name the same three stop bytes and must change together;
        // the returned index is where copying stopped, on a stop byte or at the end. A single
        // colon stopped on here is written as an ordinary byte on the next pass.
        i = words::copy_until(
            path, i + 1, to,
            [](uint64_t w) { return words::bytes_equal(w, '/') | words::bytes_equal(w, '\\') | words::bytes_equal(w, ':'); },
            [](unsigned char b) { return b == '/' || b == '\\' || b == ':'; });
    }
    // With up_to_scope and a "::" present, this is the index of its first colon; otherwise the
    // whole length.
    used = i;
    return to;
}

// The display form of a component id from `to` on: its file part's segments,
// then the rest as it is. Returns the end.
char* write_component_id(char* to, std::string_view component_id) {
    // "src/x.cpp::Foo" becomes "src", the separator, "x.cpp", then "::Foo" unchanged.
    size_t file_part = 0;
    to = write_segments(to, component_id, true, file_part);
    const std::string_view scope = component_id.substr(file_part);
    return std::copy(scope.begin(), scope.end(), to);
}

// Appends what `write` writes in at most `room` bytes.
template <class Write>
void append_written(std::string& out, size_t room, Write&& write) {
    // The string is first grown by the full room so the writer may overrun its real end, then cut
    // back to where writing ended; room must cover that overrun, which display_room allows for.
    const size_t at = out.size();
    out.resize(at + room);
    char* const end = write(out.data() + at);
    out.resize(static_cast<size_t>(end - out.data()));
}

}  // namespace

void append_file_path(std::string& out, std::string_view path) {
    append_written(out, display_room(path.size()), [&](char* to) {
        size_t used = 0;
        return write_segments(to, path, false, used);
    });
}

void append_component_id(std::string& out, std::string_view component_id) {
    append_written(out, display_room(component_id.size()),
                   [&](char* to) { return write_component_id(to, component_id); });
}

// Asks the sink for room of display_room bytes and commits only up to where writing ended.
void put_component_id(ReportSink& sink, std::string_view component_id) {
    sink.commit(write_component_id(sink.room(display_room(component_id.size())), component_id));
}

void append_path(std::string& out, std::span<const std::string> path) {
    for (size_t i = 0; i < path.size(); ++i) {
        if (i) out.append(DISPLAY_SEGMENT_SEP);
        out.append(path[i]);
    }
}

// Shows at most `limit` ids, then the count of the rest: eleven ids with limit 8 give eight ids
// and " … (+3 more)". No ids give "_(none)_".
void write_id_list(ReportSink& sink, std::span<const std::string_view> ids, size_t limit) {
    if (ids.empty()) return sink.put("_(none)_");
    const size_t shown = std::min(limit, ids.size());
    for (size_t i = 0; i < shown; ++i) {
        sink.put(i ? ", `" : "`");
        put_component_id(sink, ids[i]);
        sink.put('`');
    }
    if (ids.size() > limit) {
        sink.put(" \u2026 (+");
        sink.number(ids.size() - limit);
        sink.put(" more)");
    }
}

// --- layout -------------------------------------------------------------------

namespace {

// Each between backticks, joined by ", ".
void write_backticked(ReportSink& sink, std::span<const std::string_view> items) {
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) sink.put(", ");
        sink.put("`");
        sink.put(items[i]);
        sink.put("`");
    }
}

void write_rule_line(ReportSink& sink) {
    sink.line();
    sink.line("---");
    sink.line();
}

// gmtime_r gives UTC; the 23-character form fits the 64-byte buffer, so strftime's count is the
// text's length.
std::string utc_stamp(std::chrono::system_clock::time_point now) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return std::string(buf, n);
}

// Title, time stamp, source file and the status line.
void write_head(ReportSink& sink, std::string_view tree_path, std::chrono::system_clock::time_point now,
                bool clean) {
    // Only the part after the last "/" is shown: "cfg/module_tree.json" shows "module_tree.json";
    // a path with no "/" is shown whole.
    const size_t slash = tree_path.rfind('/');
    const std::string_view source = slash == std::string_view::npos ? tree_path : tree_path.substr(slash + 1);
    sink.line("# Module tree ownership validation");
    sink.line();
    sink.line("- **Generated:** " + utc_stamp(now));
    sink.put("- **Source:** `");
    sink.put(source);
    sink.line("`");
    sink.line();
    sink.line("## Summary");
    sink.line();
    sink.line(clean ? "**Status: OK** \u2014 Each component ID is assigned to at most one module node."
                    : "**Status: ISSUES FOUND** \u2014 See sections below.");
    write_rule_line(sink);
}

// The generation-order rule, the same in every report.
void write_rule_section(ReportSink& sink) {
    sink.line("## Rule (generation order)");
    sink.line();
    sink.line("1. The **first** top-level module in `module_tree.json` defines canonical ownership for its full "
              "subtree (parent + delegated sub-modules).");
    sink.line("2. Example: `module_a` -> `sub_module_a1` owns `node_1`, `node_2`; `sub_module_a2` owns `node_3`, "
              "`node_4`.");
    sink.line("3. When **`module_b`** is processed later, it **must not** list those IDs again under its own "
              "sub-modules \u2014 even combined with new IDs (e.g. `[node_1, node_2, node_7, node_8]` in "
              "`sub_module_b2` is **wrong**).");
    sink.line("4. **Correct behavior:** document only novel IDs in `module_b`; **link** to `sub_module_a1.md` / "
              "`sub_module_a2.md` for shared symbols.");
    write_rule_line(sink);
}

void write_violation(ReportSink& sink, const Report& report, const Violation& r) {
    sink.put("### `");
    sink.put(r.violating_module);
    sink.line("`");
    sink.line();
    sink.put("- **Top-level module:** `");
    sink.put(r.top_level_module);
    sink.line("`");
    sink.put("- **Scope:** ");
    sink.line(r.cross_top_level ? "cross-top-level (e.g. module_b vs module_a subtree)"
                                : "within same top-level (e.g. parent repeats sub-module IDs)");
    sink.put("- **Mixed bundle:** ");
    sink.line(r.mixed ? "yes \u2014 remove duplicates; keep or relocate novel IDs only"
                      : "no \u2014 entire component list duplicates an earlier subtree");
    sink.put("- **Duplicate IDs (already documented elsewhere):** ");
    sink.number(r.duplicate_count);
    sink.line();
    // Each owning subtree gets its own line, with at most 8 of its ids.
    for (const OwnedIds& o : report.overlaps_of(r.overlap)) {
        sink.put("  - Canonical subtree `");
        sink.put(o.owner);
        sink.put("` (");
        sink.number(o.ids.size);
        sink.put(" ID(s)): ");
        write_id_list(sink, report.texts_of(o.ids), 8);
        sink.line();
    }
    sink.put("- **Novel IDs (may stay if moved to a clean sub-module):** ");
    write_id_list(sink, report.texts_of(r.novel), 8);
    sink.line();
    sink.put("- **Link instead of re-generating:** ");
    write_backticked(sink, report.texts_of(r.links));
    sink.line();
    for (std::string_view fix : report.texts_of(r.fixes)) {
        sink.put("- **Fix:** ");
        sink.line(fix);
    }
    sink.line();
}

// Every invalid node with what it re-documents and how to fix it.
void write_redocumentation_section(ReportSink& sink, const Report& report) {
    sink.line("## Cross-module re-documentation");
    sink.line();
    sink.line("Invalid assignments: a module node lists component IDs already owned by another node that should "
              "have been documented first (sub-module before parent; earlier top-level module before later). "
              "Includes **mixed bundles** (e.g. `node_1`, `node_2` from `sub_module_a1` plus novel `node_7`, "
              "`node_8`).");
    sink.line();
    // The section reads report.violations as it stands, so add_violations has to have run for any
    // violation to be listed here.
    if (report.violations.empty()) {
        sink.line("_No re-documentation violations detected._");
        sink.line();
        return;
    }
    sink.put("**");
    sink.number(report.violations.size());
    sink.line(" module node(s) invalid:**");
    sink.line();
    for (const Violation& r : report.violations) write_violation(sink, report, r);
}

// Ids with several claims, by raw id, each with every claiming node.
void write_global_duplicates_section(ReportSink& sink, const Report& report) {
    sink.line("---");
    sink.line();
    sink.line("## Global duplicate ownership");
    sink.line();
    sink.line();
    if (report.duplicates.empty()) {
        sink.line("_No global duplicates._");
        sink.line();
        return;
    }
    sink.put("**");
    sink.number(report.duplicates.size());
    sink.line(" component ID(s) with multiple owners:**");
    sink.line();
    // Sorted by raw id text through pointers, leaving report.duplicates in claim order; the
    // heading then shows each id's display form.
    std::vector<const Duplicate*> sorted;
    sorted.reserve(report.duplicates.size());
    for (const Duplicate& d : report.duplicates) sorted.push_back(&d);
    std::sort(sorted.begin(), sorted.end(), [](const Duplicate* a, const Duplicate* b) { return a->id < b->id; });
    for (const Duplicate* d : sorted) {
        sink.put("### `");
        put_component_id(sink, d->id);
        sink.line("`");
        sink.line();
        for (const Claim& c : report.claims_of(d->claims)) {
            sink.put("- `");
            sink.put(c.path);
            sink.put("` \u2192 link target: `");
            sink.put(c.stem);
            sink.line(".md`");
        }
        sink.line();
    }
}

void write_node_line(ReportSink& sink, const Report& report, const Verdict& v) {
    sink.put("- **`");
    sink.put(v.path);
    // An empty node is reported as overview-only before validity is looked at, so it is never
    // shown as OK or invalid.
    if (v.component_count == 0) {
        sink.line("`** \u2014 empty `components` (overview-only node)");
        return;
    }
    if (v.valid_as_owner) {
        sink.put("`** \u2014 OK (");
        sink.number(v.component_count);
        sink.line(" component(s), all novel or first owner)");
        return;
    }
    sink.put("`** \u2014 **INVALID** (");
    sink.number(v.duplicate_count);
    sink.put(" duplicate(s)).");
    if (v.mixed) sink.put(" **Mixed bundle invalid** (earlier subtree + novel IDs).");
    sink.line();
    sink.line("  - Duplicate IDs re-document an earlier subtree; remove them from this node.");
    sink.put("  - Novel IDs (");
    sink.number(v.novel.size);
    sink.put("): ");
    write_id_list(sink, report.texts_of(v.novel), 20);
    sink.line();
    sink.put("  - Suggested markdown links: ");
    const auto links = report.texts_of(v.links);
    for (size_t i = 0; i < links.size(); ++i) {
        if (i) sink.put(", ");
        sink.put("[\u2026](");
        sink.put(links[i]);
        sink.put(")");
    }
    sink.line();
    // Unlike the violation section, each owning subtree shows at most 5 ids here.
    for (const OwnedIds& o : report.overlaps_of(v.overlap)) {
        sink.put("  - Already owned under `");
        sink.put(o.owner);
        sink.put("` (");
        sink.number(o.ids.size);
        sink.put(" ID(s)): ");
        write_id_list(sink, report.texts_of(o.ids), 5);
        sink.line();
    }
    sink.line();
}

// Every block in key order with the verdict on each of its nodes.
void write_incremental_section(ReportSink& sink, const Report& report) {
    sink.line("---");
    sink.line();
    sink.line("## Incremental view (by top-level module order)");
    sink.line();
    sink.line("Matches doc generation order: baseline module first, then each later top-level module checked against "
              "all IDs registered under earlier modules.");
    sink.line();
    // Holds the names of blocks already written, sorted; a block without a frozen list is compared
    // against these.
    EarlierNames earlier;
    for (const Block& block : report.blocks) {
        // For the first block without a frozen list this is empty, so no "Compared against" line
        // is written.
        const auto frozen = block.frozen ? report.texts_of(*block.frozen) : earlier.names();
        sink.put("### `");
        sink.put(block.name);
        sink.put("` \u2014 ");
        sink.line(block.any_invalid ? "INVALID" : "OK");
        sink.line();
        sink.put("- **Policy:** ");
        sink.line(block.policy);
        if (!frozen.empty()) {
            sink.put("- **Compared against:** ");
            if (block.frozen)
                write_backticked(sink, frozen);
            else
                sink.put(earlier.backticked());
            sink.line();
        }
        sink.line();
        for (const Verdict& v : report.verdicts_of(block.verdicts)) write_node_line(sink, report, v);
        sink.line();
        // Added only after the block is written, so a block is never listed as compared against
        // itself.
        earlier.add(block.name);
    }
}

void write_actions_section(ReportSink& sink) {
    sink.line("---");
    sink.line();
    sink.line("## Recommended actions");
    sink.line();
    sink.line("1. Edit `module_tree.json`: remove duplicate component IDs from later modules.");
    sink.line("2. Keep one canonical module node per component (usually under the first module's subtree).");
    sink.line("3. In markdown, link to existing sub-module docs instead of re-running sub-agents.");
    sink.line("4. Re-run this script until **Status: OK**.");
}

}  // namespace

// Sections come in a fixed order; the status line uses report.clean(). The final flush hands
// whatever is still buffered to the drain.
void write_report(const Report& report, std::string_view tree_path, std::chrono::system_clock::time_point now,
                  ReportSink& sink) {
    write_head(sink, tree_path, now, report.clean());
    write_rule_section(sink);
    write_redocumentation_section(sink, report);
    write_global_duplicates_section(sink, report);
    write_incremental_section(sink, report);
    write_actions_section(sink);
    sink.flush();
}

}  // namespace lorewick::claimaudit::detail
