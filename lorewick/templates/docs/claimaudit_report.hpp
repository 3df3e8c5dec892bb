#pragma once
// The ownership report of the validator: what it shows, held as views of
// texts kept elsewhere (the parsed tree, the records, or the report's own
// arena), and the layout that writes it section by section into a sink. One
// layout serves both the program, which streams the report into its file,
// and render_markdown, which returns it as one text.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorewick::claimaudit::detail {

inline constexpr uint32_t kNone = UINT32_MAX;

// Texts that live as long as the arena; stored one after another in large
// blocks, so keeping many small texts costs no allocation each.
class TextArena {
public:
    std::string_view keep(std::string_view text);

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t used_ = 0;
    size_t capacity_ = 0;
};

// A run of consecutive entries of one of the report's pools.
struct Slice {
    uint32_t begin = 0;
    uint32_t size = 0;
};

// One owner of overlap_by_owner_module: its display path and the ids (a span
// of Report::texts) of the node that it already owns.
struct OwnedIds {
    std::string_view owner;
    Slice ids;
};

// A cross-top-level duplicate: the id, its owner's display path and link.
struct Crossing {
    std::string_view id;
    std::string_view owner;
    std::string_view link;
};

// The verdict on one module node. Spans of texts: novel ids, links, fix
// lines; of OwnedIds: overlap; of Crossing: crossings.
struct Verdict {
    uint32_t module = kNone;  // the node judged, when the verdict comes from a replay
    std::string_view path;
    size_t component_count = 0;
    size_t duplicate_count = 0;
    bool valid_as_owner = true;
    bool mixed = false;
    Slice novel;
    Slice overlap;
    Slice links;
    Slice fixes;
    Slice crossings;
};

struct Block {
    std::string_view name;
    std::string_view policy;
    size_t order_index = 0;
    // Texts: the top-level names compared against, ascending. Absent: the
    // names of all blocks before this one, as a replay has them; made while
    // the blocks are walked, as a thousand modules would need half a million.
    std::optional<Slice> frozen;
    Slice verdicts;  // in processing order
    bool any_invalid = false;
};

// The names of the blocks walked so far, ascending, also kept as the report
// shows them (each between backticks, joined by ", "): a thousand blocks
// show half a million names, and each list is the one before with one name
// added, so it is edited in place rather than written anew.
class EarlierNames {
public:
    void add(std::string_view name);
    std::span<const std::string_view> names() const { return names_; }
    std::string_view backticked() const;

private:
    std::vector<std::string_view> names_;
    std::string shown_;  // every name as "`name`, "
};

struct Violation {
    std::string_view violating_module;
    std::string_view top_level_module;
    bool baseline = false;
    bool cross_top_level = false;
    bool mixed = false;
    size_t duplicate_count = 0;
    Slice novel;
    Slice overlap;
    Slice links;
    Slice fixes;
};

// One claim of a globally duplicated id: the claiming node's display path
// and its page stem.
struct Claim {
    std::string_view path;
    std::string_view stem;
};

struct Duplicate {
    std::string_view id;
    Slice claims;
};

// Everything the report shows. The pools only grow; spans index them.
struct Report {
    std::vector<std::string_view> texts;
    std::vector<OwnedIds> overlaps;
    std::vector<Crossing> crossings;
    std::vector<Verdict> verdicts;
    std::vector<Block> blocks;
    std::vector<Violation> violations;
    std::vector<Claim> claims;
    std::vector<Duplicate> duplicates;  // in order of first claim
    TextArena arena;                    // texts made for the report

    std::span<const std::string_view> texts_of(Slice s) const { return {texts.data() + s.begin, s.size}; }
    std::span<const OwnedIds> overlaps_of(Slice s) const { return {overlaps.data() + s.begin, s.size}; }
    std::span<const Crossing> crossings_of(Slice s) const { return {crossings.data() + s.begin, s.size}; }
    std::span<const Verdict> verdicts_of(Slice s) const { return {verdicts.data() + s.begin, s.size}; }
    std::span<const Claim> claims_of(Slice s) const { return {claims.data() + s.begin, s.size}; }

    // Appends texts to the pool and returns their span.
    template <class Range>
    Slice add_texts(const Range& items) {
        Slice s{static_cast<uint32_t>(texts.size()), 0};
        for (const auto& t : items) texts.emplace_back(t);
        s.size = static_cast<uint32_t>(texts.size() - s.begin);
        return s;
    }

    // Clean: no global duplicate and no invalid block.
    bool clean() const;
    // One violation for each invalid verdict, block after block.
    void add_violations();
};

// Where the report goes: a buffer that hands its contents to `drain` in
// pieces of up to 64 KiB (more only to hold a longer text; cut only between
// the texts put in), or keeps everything when there is no drain. Texts are copied in place while they
// fit, so the many short texts of a report cost little each.
class ReportSink {
public:
    using Drain = std::function<void(std::string_view)>;
    explicit ReportSink(Drain drain = {});

    void put(std::string_view text) {
        if (text.empty()) return;
        if (text.size() > static_cast<size_t>(end_ - at_)) make_room(text.size());
        std::memcpy(at_, text.data(), text.size());
        at_ += text.size();
    }
    void put(char c) {
        if (at_ == end_) make_room(1);
        *at_++ = c;
    }
    void line(std::string_view text = {}) {
        put(text);
        put('\n');
    }
    void number(size_t n);
    // Room for `n` bytes, written in place from the pointer returned on;
    // commit() then keeps those up to `end`.
    char* room(size_t n) {
        if (n > static_cast<size_t>(end_ - at_)) make_room(n);
        return at_;
    }
    void commit(char* end) { at_ = end; }
    // Hands the rest to the drain.
    void flush();
    // The whole text, when there is no drain.
    std::string take() const { return std::string(buf_.get(), static_cast<size_t>(at_ - buf_.get())); }

private:
    // Hands what is there to the drain (or, without one, grows the buffer)
    // so that `n` more bytes fit.
    void make_room(size_t n);

    static constexpr size_t kPiece = 1 << 16;
    Drain drain_;
    std::unique_ptr<char[]> buf_;
    char* at_ = nullptr;
    char* end_ = nullptr;
};

// Calls `f` with each segment of a file path: the parts between "/" and "\"
// characters, empty ones left out.
template <class F>
void for_each_segment(std::string_view path, F&& f) {
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            if (i > start) f(path.substr(start, i - start));
            start = i + 1;
        }
    }
}

// The report is written as UTF-8, and a lone surrogate read from a \u escape
// cannot be: such a character ends the run like any failed write. Checks the
// report piece by piece as it is written (pieces cut between characters) and
// throws UnicodeEncodeError naming the first run of such characters by
// character position.
class EncodingCheck {
public:
    void scan(std::string_view piece);
    // The end of the report: a run of lone surrogates ends here.
    void finish() const;

private:
    struct Run {
        size_t start;  // characters before it
        size_t count;
        unsigned first;
    };
    [[noreturn]] void fail() const;

    size_t position_ = 0;  // characters of the pieces before the current one
    std::optional<Run> run_;
};

// Appends the display forms, whose parts are joined by two backslashes: of a
// file path (its segments), of a component id (its file path's segments, then
// "::" and the rest as it is) and of a node path (its module names).
void append_file_path(std::string& out, std::string_view path);
void append_component_id(std::string& out, std::string_view component_id);
void put_component_id(ReportSink& sink, std::string_view component_id);
void append_path(std::string& out, std::span<const std::string> path);

// Ids between backticks in display form, cut after `limit` with the suffix
// " … (+N more)"; "_(none)_" for no ids.
void write_id_list(ReportSink& sink, std::span<const std::string_view> ids, size_t limit);

// The whole report; the time stamp is `now`.
void write_report(const Report& report, std::string_view tree_path, std::chrono::system_clock::time_point now,
                  ReportSink& sink);

}  // namespace lorewick::claimaudit::detail
