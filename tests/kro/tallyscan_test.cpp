// Trajectory statistics: the head-and-tail reading, its fall-back to a full
// parse, and the directory walk.
#include "kro/tallyscan.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "tests/kro/trajectory_fixture.hpp"

using kro::tallyscan::ScannedRun;
using kro::tallyscan::ScanOptions;
using kro::tallyscan::TallyScan;
using kro::tallyscan::TallyTotals;
namespace scan_detail = kro::tallyscan::detail;
namespace files = common::files;
namespace fixture = trajectory_fixture;
using common::paths::join;

namespace {

// A file's first and last bytes as the reader takes them.
struct Window {
    // The head window: at most the first HEAD_BYTES bytes.
    std::string head;
    // The tail window. For a file no longer than both windows together, it is the whole text.
    std::string tail;
    // The whole file's length, passed along because the windows alone do not give it.
    uint64_t size;
};

Window window_of(const std::string& bytes) {
    // The tail starts as the whole text and is cut to the last TAIL_BYTES only when the file is
    // longer than both windows together. Small files therefore hand the fast path every byte.
    Window w{bytes.substr(0, scan_detail::HEAD_BYTES), bytes, bytes.size()};
    if (bytes.size() > scan_detail::HEAD_BYTES + scan_detail::TAIL_BYTES)
        w.tail = bytes.substr(bytes.size() - scan_detail::TAIL_BYTES);
    return w;
}

std::optional<ScannedRun> fast(const std::string& bytes, const std::string& path) {
    const Window w = window_of(bytes);
    // Calls the fast reader directly, with no file access, so a test can tell a fast hit from a
    // fall-back to the full parse.
    return scan_detail::fast_extract(w.head, w.tail, w.size, path);
}

// An object in the store's layout from member texts ("\"key\": value").
std::string doc(const std::vector<std::string>& members) {
    // doc({A, B}) yields "{\n  A,\n  B\n}\n": a two-space indent, each comma ending the line
    // before, and a trailing newline.
    std::string out = "{";
    for (size_t i = 0; i < members.size(); ++i) out += (i ? ",\n  " : "\n  ") + members[i];
    return out + "\n}\n";
}

// A flat usage member, its fields indented one level deeper.
std::string usage(const std::string& key, const std::vector<std::string>& fields) {
    // Fields sit at four spaces and the closing brace at two, matching a member's place inside
    // doc.
    std::string out = "\"" + key + "\": {";
    for (size_t i = 0; i < fields.size(); ++i) out += (i ? ",\n    " : "\n    ") + fields[i];
    return out + "\n  }";
}

// The value is inserted as given, without escaping, so tests can write escapes and raw bytes
// directly.
std::string text_of(const std::string& key, const std::string& value) { return "\"" + key + "\": \"" + value + "\""; }

// The member text is 11 bytes longer than bytes: the quoted key, the colon, a space and two value
// quotes.
std::string filler(size_t bytes) { return text_of("notes", std::string(bytes, 'n')); }

TallyScan record(const std::function<void(TallyScan&)>& edit) {
    // Every record starts with model "m" and defaults everywhere else; edit sets whatever a case
    // adds.
    TallyScan r;
    r.model = "m";
    edit(r);
    return r;
}

// Records are compared through their dumped map form, so a mismatch prints both as JSON text.
std::string show(const std::optional<TallyScan>& r) { return r ? r->to_dict().dump() : "none"; }
// A run shows as its record, then its mark when it has one.
std::string show(const std::optional<ScannedRun>& r) {
    if (!r) return "none";
    // A run without an unpriced mark shows exactly as its record does.
    return show(r->record) + (r->unpriced.empty() ? "" : " without a rate: " + r->unpriced);
}

class TallyFolder : public ::testing::Test {
protected:
    files::TempDir tmp{"tallyscan"};
    std::string at(const std::string& rel) const { return join(tmp.path(), rel); }
    // Creates the parent folders, writes the bytes atomically, and returns the full path for the
    // caller to read back.
    std::string put(const std::string& rel, const std::string& bytes) const {
        files::make_dirs(common::paths::dirname(at(rel)));
        files::write_atomic(at(rel), bytes);
        return at(rel);
    }
    void link(const std::string& target, const std::string& rel) const {
        files::make_dirs(common::paths::dirname(at(rel)));
        // The link is made with the target exactly as given, and that target may point nowhere.
        ASSERT_EQ(::symlink(target.c_str(), at(rel).c_str()), 0) << rel;
    }
    // A small trajectory file whose cost tells it apart.
    std::string traj(const std::string& rel, double cost) const {
        // Each file gets its own cost, so a total tells which files were counted.
        return put(rel, doc({text_of("model", "m"), usage("total_usage", {"\"cost_usd\": " + std::to_string(cost)})}));
    }
    // Paths come back relative to the fixture folder, in the order the scan yields them.
    std::vector<std::string> scanned(const std::string& dir, ScanOptions options = {}) const {
        std::vector<std::string> out;
        for (const auto& r : TallyScan::iter_directory(dir, std::move(options)))
            out.push_back(common::paths::relpath(*r.path, tmp.path()));
        return out;
    }
};

}  // namespace

TEST(TallyFields, ReadersFollowTheirPatterns) {
    struct StrCase {
        std::string blob;
        std::string expected;
    };
    const StrCase strs[] = {
        {R"({"model": "gpt-5"})", "gpt-5"},
        {"{\"model\"\n   :\t \"spaced\"}", "spaced"},
        {"{\"model\"\xC2\xA0: \"unicode space\"}", "unicode space"},
        {R"({"model": "say \"hi\" caf\u00e9"})", "say \"hi\" caf\xC3\xA9"},
        {R"({"model": "smile \ud83d\ude00"})", "smile \xF0\x9F\x98\x80"},
        {R"({"model": "a\qb"})", R"(a\qb)"},
        {R"({"model": "lone \ud800 half"})", R"(lone \ud800 half)"},
        {R"({"model": "lone \udc00 low half"})", R"(lone \udc00 low half)"},
        {"{\"model\": \"raw\ttab \\u0041\"}", "raw\ttab \\u0041"},
        {R"({"model": null, "x": {"model": "second"}})", "second"},
        {R"({"xmodel": "no", "model_x": "no"})", ""},
        {R"({"name": "model", "other": 1})", ""},
        {R"({"model": "cut off)", ""},
        {R"({"model": ""})", ""},
    };
    for (const auto& c : strs) EXPECT_EQ(scan_detail::str_field(c.blob, "model"), c.expected) << c.blob;

    struct NumCase {
        std::string blob;
        double expected;
    };
    // A missing key or a string value gives the default, which is 0.0 unless a third argument sets
    // it. An explicit plus sign and exponents both parse.
    const NumCase nums[] = {
        {R"("cost_usd": 1.5,)", 1.5},
        {"\"cost_usd\" :\n 2e3}", 2000.0},
        {R"("cost_usd": -0.25)", -0.25},
        {R"("cost_usd": +7)", 7.0},
        {R"("cost_usd": "3")", 0.0},
        {R"("other": 3)", 0.0},
    };
    for (const auto& c : nums) EXPECT_EQ(scan_detail::num_field(c.blob, "cost_usd"), c.expected) << c.blob;
    EXPECT_EQ(scan_detail::num_field(R"("other": 3)", "cost_usd", 9.5), 9.5);
    // A number that is present but malformed throws ValueError instead of falling back to the
    // default.
    for (const char* bad : {R"("cost_usd": 1.2.3)", R"("cost_usd": -)", R"("cost_usd": 1e)", R"("cost_usd": +-1)"})
        EXPECT_THROW(scan_detail::num_field(bad, "cost_usd"), common::ValueError) << bad;

    struct BoolCase {
        std::string blob;
        bool expected;
    };
    // Only the literal true counts. A quoted "true", a 1 or a missing key all read as false.
    const BoolCase bools[] = {
        {R"("usage_limited": true)", true},
        {"\"usage_limited\"\n: false", false},
        {R"("usage_limited": "true")", false},
        {R"("usage_limited": 1)", false},
        {R"("other": true)", false},
    };
    for (const auto& c : bools) EXPECT_EQ(scan_detail::bool_field(c.blob, "usage_limited"), c.expected) << c.blob;
}

// Short texts in the store's layout: what the fast path reads, where it
// misses, and what the whole reading then gives.
TEST_F(TallyFolder, FastPathAndItsFallBack) {
    struct Case {
        std::string name;
        std::string text;
        bool fast_hit;
        std::optional<TallyScan> expected;  // path filled in below
    };
    const std::string model = text_of("model", "m");
    const auto none = std::optional<TallyScan>();
    // Cases with fast_hit set are read from the windows alone; the rest must make the fast path
    // return nothing, so the full parse decides. Among the hits: a negative duration leaves 0,
    // 12.5 keeps 12, total_usage wins over usage in either order, and usage_limited written as
    // text reads false. Among the misses: a lone nested agent, an empty or non-text model, an
    // anchor without its space, one-line, four-space or CR LF layouts, and any value a parse
    // rejects. A byte-order mark or trailing bytes leave no record at all.
    const Case cases[] = {
        {"every field",
         doc({text_of("agent", "codex"), model, text_of("session_id", "s1"), text_of("created_at", "c"),
              text_of("completed_at", "d"), "\"usage_limited\": true",
              usage("total_usage", {"\"input_tokens\": 10", "\"output_tokens\": 20", "\"cache_read_tokens\": 3",
                                    "\"cache_write_tokens\": 4", "\"cost_usd\": 0.5"}),
              "\"duration_ms\": 99"}),
         true, record([](TallyScan& r) {
             // Every header string, the limit flag, all four counts, the cost and the duration are
             // read by the fast path from a file in the store's layout.
             r.agent = "codex";
             r.session_id = "s1";
             r.created_at = "c";
             r.completed_at = "d";
             r.usage_limited = true;
             r.input_tokens = 10;
             r.output_tokens = 20;
             r.cache_read_tokens = 3;
             r.cache_write_tokens = 4;
             r.cost_usd = 0.5;
             r.duration_ms = 99;
         })},
        {"absent usage members are zero", doc({model, usage("usage", {"\"input_tokens\": 1"})}), true,
         record([](TallyScan& r) { r.input_tokens = 1; })},
        {"counts truncate toward zero",
         doc({model,
              usage("usage", {"\"input_tokens\": 12.9", "\"output_tokens\": -3.5", "\"cache_read_tokens\": 2e3"})}),
         true, record([](TallyScan& r) {
             // Counts drop their fraction toward zero: 12.9 gives 12, -3.5 gives -3, and the
             // exponent form 2e3 gives 2000.
             r.input_tokens = 12;
             r.output_tokens = -3;
             r.cache_read_tokens = 2000;
         })},
        {"counts beyond 2^53 stay exact",
         doc({model, usage("usage", {"\"input_tokens\": 9007199254740993", "\"output_tokens\": 9223372036854775807"})}),
         true, record([](TallyScan& r) {
             // 2^53 + 1 has no exact double, so counts must be read as integers, up to INT64_MAX.
             r.input_tokens = 9007199254740993;
             r.output_tokens = 9223372036854775807;
         })},
        {"duration keeps its digits before the point", doc({model, usage("usage", {}), "\"duration_ms\": 12.5"}), true,
         record([](TallyScan& r) { r.duration_ms = 12; })},
        {"negative duration", doc({model, usage("usage", {}), "\"duration_ms\": -5"}), true, record([](TallyScan&) {})},
        {"duration before the usage", doc({model, "\"duration_ms\": 7", usage("usage", {"\"cost_usd\": 1.0"})}), true,
         record([](TallyScan& r) { r.cost_usd = 1.0; })},
        {"total after usage wins",
         doc({model, usage("usage", {"\"input_tokens\": 1"}), usage("total_usage", {"\"input_tokens\": 2"})}), true,
         record([](TallyScan& r) { r.input_tokens = 2; })},
        {"total before usage wins",
         doc({model, usage("total_usage", {"\"input_tokens\": 2"}), usage("usage", {"\"input_tokens\": 1"})}), true,
         record([](TallyScan& r) { r.input_tokens = 2; })},
        {"usage limit written as text", doc({model, "\"usage_limited\": \"true\"", usage("usage", {})}), true,
         record([](TallyScan&) {})},
        {"white space around a header colon", doc({"\"model\"\n    :   \"m\"", usage("usage", {})}), true,
         record([](TallyScan&) {})},
        {"escapes resolved, unknown escapes kept",
         doc({model, R"("agent": "a\"b\u00e9")", R"("session_id": "x\qy")", usage("usage", {})}), true,
         record([](TallyScan& r) {
             r.agent = "a\"b\xC3\xA9";
             r.session_id = R"(x\qy)";
         })},
        {"a nested model before the outer one",
         doc({"\"metadata\": {\n    \"model\": \"inner\",\n    \"agent\": \"sub\"\n  }", model, text_of("agent", "a"),
              usage("usage", {})}),
         true, record([](TallyScan& r) { r.agent = "a"; })},
        // Misses: the whole text decides.
        {"a nested agent only", doc({model, "\"metadata\": {\n    \"agent\": \"sub\"\n  }", usage("usage", {})}), false,
         record([](TallyScan&) {})},
        {"a nested model only",
         doc({"\"metadata\": {\n    \"model\": \"inner\"\n  }", usage("usage", {"\"cost_usd\": 1.0"})}), false, none},
        {"an empty model", doc({text_of("model", ""), usage("usage", {})}), false, none},
        {"a model that is no text", doc({"\"model\": 5", usage("usage", {})}), false, none},
        {"only a per-turn usage",
         doc({model, "\"turns\": [\n    {\n      " + std::string("\"usage\": {\n        \"input_tokens\": 5\n      }") +
                         "\n    }\n  ]"}),
         false, record([](TallyScan&) {})},
        {"an anchor without its space", doc({model, "\"usage\":{\n    \"input_tokens\": 5\n  }"}), false,
         record([](TallyScan& r) { r.input_tokens = 5; })},
        {"a count that is no number", doc({model, usage("usage", {"\"input_tokens\": 1.2.3"})}), false, none},
        {"a lone minus", doc({model, usage("usage", {"\"input_tokens\": -"})}), false, none},
        {"an exponent without digits", doc({model, usage("usage", {"\"cost_usd\": 1e"})}), false, none},
        {"a count beyond 64 bits", doc({model, usage("usage", {"\"input_tokens\": 9223372036854775808"})}), false,
         none},
        {"a cost beyond a double", doc({model, usage("usage", {"\"cost_usd\": 1e999"})}), false, none},
        {"a duration beyond 64 bits", doc({model, usage("usage", {}), "\"duration_ms\": 99999999999999999999"}), false,
         none},
        {"a text cut mid-record", doc({model, usage("usage", {"\"input_tokens\": 5"})}).substr(0, 50), false, none},
        {"bytes after the closing brace", doc({model, usage("usage", {})}) + "{}\n", false, none},
        {"bytes that are no UTF-8 read as U+FFFD", doc({model, text_of("agent", "bad\xFF"), usage("usage", {})}), true,
         record([](TallyScan& r) { r.agent = "bad\xEF\xBF\xBD"; })},
        // A byte-order mark is not JSON: no JSON file the system reads takes one.
        {"a byte-order mark", "\xEF\xBB\xBF" + doc({model, usage("usage", {"\"input_tokens\": 5"})}), false, none},
        {"one-line JSON", R"({"model": "m", "usage": {"input_tokens": 5}})", false,
         record([](TallyScan& r) { r.input_tokens = 5; })},
        {"an indent of four",
         "{\n    \"model\": \"m\",\n    \"usage\": {\n        \"input_tokens\": 5\n    }\n}\n", false,
         record([](TallyScan& r) { r.input_tokens = 5; })},
        {"CR LF line ends", "{\r\n  \"model\": \"m\",\r\n  \"usage\": {\r\n    \"input_tokens\": 5\r\n  }\r\n}\r\n",
         false, record([](TallyScan& r) { r.input_tokens = 5; })},
        {"no object", "[1, 2]\n", false, none},
        // A member given twice counts as a parser reads it: the last one.
        {"a usage member twice",
         doc({model, usage("total_usage", {"\"input_tokens\": 1", "\"output_tokens\": 2", "\"input_tokens\": 7"})}),
         false, record([](TallyScan& r) {
             // The repeated input_tokens ends at 7, the last value, as a parser keeps it; the fast
             // path leaves such a file to the full parse.
             r.input_tokens = 7;
             r.output_tokens = 2;
         })},
        {"a header member twice",
         doc({model, text_of("agent", "a"), text_of("agent", "b"), usage("usage", {"\"input_tokens\": 1"})}), false,
         record([](TallyScan& r) {
             // The second agent, b, wins over a.
             r.agent = "b";
             r.input_tokens = 1;
         })},
        // Nested values whose lines are indented like the outermost members:
        // only a parser tells them apart.
        {"a nested usage indented like the run's total",
         doc({model, "\"turns\": [\n    {\n      \"usage\": {\n        \"input_tokens\": 1\n      },\n  \"total_usage\": {\n    \"input_tokens\": 9\n      }\n    }\n  ]",
              usage("usage", {"\"input_tokens\": 3"})}),
         false, record([](TallyScan& r) { r.input_tokens = 3; })},
        {"a nested model indented like the run's",
         doc({"\"metadata\": {\n  \"model\": \"inner\"\n  }", model, usage("usage", {"\"input_tokens\": 3"})}), true,
         record([](TallyScan& r) { r.input_tokens = 3; })},
        {"a usage object holding a nested value",
         doc({model, usage("total_usage", {"\"x\": {}", "\"input_tokens\": 4"})}), false,
         record([](TallyScan& r) { r.input_tokens = 4; })},
        {"the duration twice",
         doc({model, usage("usage", {"\"input_tokens\": 1"}), "\"duration_ms\": 1", "\"duration_ms\": 2"}), false,
         record([](TallyScan& r) {
             // The later duration, 2, is the one kept.
             r.duration_ms = 2;
             r.input_tokens = 1;
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = put("t.json", c.text);
        std::optional<TallyScan> expected = c.expected;
        // Expected records carry the written path, since each reader fills it in.
        if (expected) expected->path = path;
        const auto quick = fast(c.text, path);
        if (c.fast_hit) {
            EXPECT_EQ(show(quick), show(expected));
        } else {
            EXPECT_EQ(show(quick), "none");
            EXPECT_EQ(show(scan_detail::full_parse(c.text, path)), show(expected));
        }
        // Whichever reader decided the case, from_path must agree with the expected record.
        EXPECT_EQ(show(TallyScan::from_path(path)), show(expected));
    }
}

// Files larger than the head: what lies beyond the two windows.
TEST_F(TallyFolder, WindowsOfLargerFiles) {
    const std::string model = text_of("model", "m");
    // In most expectations the total sits in the tail, giving input 2 and cost 0.25.
    const std::string total = usage("total_usage", {"\"input_tokens\": 2", "\"cost_usd\": 0.25"});
    const std::string e_acute = "\xC3\xA9";
    std::string cut_e;
    // 3000 two-byte characters make 6000 bytes. An extra leading or trailing letter moves the
    // window's cut to the other byte of a pair.
    for (int i = 0; i < 3000; ++i) cut_e += e_acute;
    struct Case {
        std::string name;
        std::string text;
        bool fast_hit;
        std::function<void(TallyScan&)> expected;
    };
    // The total first, then the usage, then a filler just long enough that
    // the tail window opens one byte after the total's first line.
    const auto opens_inside_total = [&] {
        const auto with = [&](size_t fill) {
            // The filler comes last, so growing it moves only the end of the file and never shifts
            // the total.
            return doc({model, filler(5000), total, usage("usage", {"\"input_tokens\": 1"}), filler(fill)});
        };
        // The layout with an empty filler, used to find where the total's input_tokens line
        // begins.
        const std::string base = with(0);
        const size_t inside = base.find("\"input_tokens\": 2");
        // The tail opens at size minus TAIL_BYTES, that is base.size() + fill − TAIL_BYTES, which
        // this fill makes inside + 1. That is one byte into the total's "input_tokens" key, so the
        // tail holds a cut total.
        return with(inside + 1 + scan_detail::TAIL_BYTES - base.size());
    };
    const Case cases[] = {
        {"usage within the first 4096 bytes of a mid-sized file",
         doc({model, usage("usage", {"\"input_tokens\": 2"}), filler(5000)}), true,
         [](TallyScan& r) { r.input_tokens = 2; }},
        {"a completion time beyond the head keeps its default",
         doc({model, filler(5000), text_of("completed_at", "late"), total}), true,
         [](TallyScan& r) {
             // completed_at lies past the head and keeps its empty default, although the full text
             // holds "late". The fast path is taken, and from_path agrees with it.
             r.input_tokens = 2;
             r.cost_usd = 0.25;
         }},
        {"a head that ends inside a value", doc({model, text_of("completed_at", std::string(5000, 'z')), total}), true,
         [](TallyScan& r) {
             // A head cut inside a 5000-byte string still yields the model, and the tail still
             // yields the total.
             r.input_tokens = 2;
             r.cost_usd = 0.25;
         }},
        {"a model beyond the head", doc({text_of("agent", "a"), filler(5000), model, total}), false,
         [](TallyScan& r) {
             // With the model past the head, the fast path misses, and the full parse supplies the
             // agent as well.
             r.agent = "a";
             r.input_tokens = 2;
             r.cost_usd = 0.25;
         }},
        {"a usage object before the tail", doc({model, usage("usage", {"\"input_tokens\": 3"}), filler(9000)}), false,
         [](TallyScan& r) { r.input_tokens = 3; }},
        {"a tail that opens inside the total", opens_inside_total(), false,
         [](TallyScan& r) {
             // The tail's start cuts the total, so the fast path misses and the full parse reads 2
             // and 0.25.
             r.input_tokens = 2;
             r.cost_usd = 0.25;
         }},
        {"a tail that opens inside the turns",
         doc({model, "\"turns\": [\n    {\n      \"input\": \"" + std::string(9000, 't') + "\"\n    }\n  ]",
              usage("usage", {"\"input_tokens\": 1"}), "\"duration_ms\": 4"}),
         true,
         [](TallyScan& r) {
             // A tail opening inside the long turn input still lets the fast path read the usage
             // and the duration after it.
             r.input_tokens = 1;
             r.duration_ms = 4;
         }},
        // Two-byte characters across each window edge, at both parities.
        {"a character at the head's end (even)", doc({model, text_of("agent", cut_e), filler(5000), total}), true,
         [](TallyScan& r) {
             // The agent's value runs past the head and stays empty. The character split at the
             // edge does not stop a fast read of the total.
             r.input_tokens = 2;
             r.cost_usd = 0.25;
         }},
        {"a character at the head's end (odd)", doc({model, text_of("agent", "x" + cut_e), filler(5000), total}),
         true,
         [](TallyScan& r) {
             r.input_tokens = 2;
             r.cost_usd = 0.25;
         }},
        {"a character at the tail's start (even)", doc({model, filler(5000), text_of("note", cut_e), total}), true,
         [](TallyScan& r) {
             // The note split at the tail's start is no record field, so only the total matters.
             r.input_tokens = 2;
             r.cost_usd = 0.25;
         }},
        {"a character at the tail's start (odd)", doc({model, filler(5000), text_of("note", cut_e + "z"), total}),
         true,
         [](TallyScan& r) {
             r.input_tokens = 2;
             r.cost_usd = 0.25;
         }},
        {"bytes that are no UTF-8 in the head", doc({model, text_of("agent", "\xC3("), filler(9000), total}), true,
         [](TallyScan& r) {
             // The stray 0xC3 before '(' reads as U+FFFD, and the '(' after it is kept.
             r.agent = "\xEF\xBF\xBD(";
             r.input_tokens = 2;
             r.cost_usd = 0.25;
         }},
        {"bytes that are no UTF-8 in the tail", doc({model, filler(9000), text_of("note", "\xFE"), total}), true,
         [](TallyScan& r) {
             // A stray byte inside the tail window does not stop the fast read.
             r.input_tokens = 2;
             r.cost_usd = 0.25;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each text must be longer than the head; otherwise the windows would not be exercised.
        ASSERT_GT(c.text.size(), scan_detail::HEAD_BYTES);
        const std::string path = put("big.json", c.text);
        std::optional<TallyScan> expected;
        // record sets model "m", and the case adds the rest.
        if (c.expected) expected = record([&](TallyScan& r) {
                r.path = path;
                c.expected(r);
            });
        const auto quick = fast(c.text, path);
        // Only whether the fast path hit is checked here; the record itself is checked through
        // from_path.
        EXPECT_EQ(quick.has_value(), c.fast_hit) << show(quick);
        EXPECT_EQ(show(TallyScan::from_path(path)), show(expected));
    }
}

// Files the data model writes, from a few hundred bytes to well past both
// windows: the fast path reads them all and agrees with the whole reading.
TEST_F(TallyFolder, StoreFilesReadFastAndLikeAFullParse) {
    struct Case {
        int seed;
        size_t turns;
        size_t output_bytes;
    };
    // The seeds, turn counts and output sizes range from an empty run to one with 50000-byte
    // outputs.
    const Case cases[] = {{0, 0, 0}, {1, 1, 10}, {2, 2, 1500}, {3, 6, 3000}, {4, 3, 50000}, {5, 1, 4000}};
    for (const auto& c : cases) {
        const auto t = fixture::sample(c.seed, c.turns, c.output_bytes);
        const std::string path = at("s" + std::to_string(c.seed) + "/trajectory.json");
        fixture::write(path, t);
        const std::string bytes = files::read_bytes(path);
        SCOPED_TRACE(std::to_string(c.seed) + ": " + std::to_string(bytes.size()) + " bytes");
        // The expected record comes from the trajectory object itself, not from the bytes of its
        // file.
        const TallyScan expected = TallyScan::from_trajectory(t, path);
        EXPECT_EQ(show(fast(bytes, path)), show(expected));
        EXPECT_EQ(show(scan_detail::full_parse(bytes, path)), show(expected));
        EXPECT_EQ(show(TallyScan::from_path(path)), show(expected));
    }
    // The benchmark's sparse files read at both ends exactly like whole ones.
    const auto t = fixture::sample(7, 2, 100);
    // The sparse file has the same length as the dense one; write_sparse returns that length.
    const uint64_t size = fixture::write_sparse(at("sparse/trajectory.json"), t, 300000);
    fixture::write_dense(at("dense/trajectory.json"), t, 300000);
    const std::string dense = files::read_bytes(at("dense/trajectory.json"));
    const std::string sparse = files::read_bytes(at("sparse/trajectory.json"));
    ASSERT_EQ(dense.size(), size);
    ASSERT_EQ(sparse.size(), size);
    // Both files hold the same first and last 4096 bytes.
    EXPECT_EQ(sparse.substr(0, 4096), dense.substr(0, 4096));
    EXPECT_EQ(sparse.substr(size - 4096), dense.substr(size - 4096));
    auto from_sparse = TallyScan::from_path(at("sparse/trajectory.json"));
    ASSERT_TRUE(from_sparse);
    // Only the path differs from the dense file's record, so it is swapped before the comparison.
    from_sparse->path = at("dense/trajectory.json");
    EXPECT_EQ(show(from_sparse), show(TallyScan::from_trajectory(t, at("dense/trajectory.json"))));
}

TEST_F(TallyFolder, PathsThatAreNoTrajectory) {
    put("empty.json", "");
    files::make_dirs(at("folder.json"));
    ASSERT_EQ(::mkfifo(at("fifo.json").c_str(), 0600), 0);
    link(at("nowhere.json"), "dangling.json");
    // A missing file, an empty one, a folder, a FIFO and a link to nothing all give no record.
    for (const char* rel : {"missing.json", "empty.json", "folder.json", "fifo.json", "dangling.json"})
        EXPECT_EQ(show(TallyScan::from_path(at(rel))), "none") << rel;

    // Paths are kept the way a path type shows them.
    traj("a/t.json", 1.0);
    // The doubled slash and the ./ part are dropped from the stored path.
    const auto r = TallyScan::from_path(tmp.path() + "//a/./t.json");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->path, at("a/t.json"));
    // as_path turns an empty path into ".", drops ./ parts and repeated or trailing slashes, keeps
    // exactly two leading slashes, folds three or more into one, and leaves .. in place.
    EXPECT_EQ(scan_detail::as_path(""), ".");
    EXPECT_EQ(scan_detail::as_path("./x//y/"), "x/y");
    EXPECT_EQ(scan_detail::as_path("//x"), "//x");
    EXPECT_EQ(scan_detail::as_path("///x/../y"), "/x/../y");
}

TEST(TallyRecord, MapFormAndTokenTotal) {
    TallyScan r;
    r.model = "m";
    r.input_tokens = 5;
    r.output_tokens = 7;
    r.cache_read_tokens = 100;
    // total_tokens adds input and output only: 5 + 7 = 12, with the 100 cached reads left out.
    EXPECT_EQ(r.total_tokens(), 12);
    // Keys come in a fixed order, and path is null while it is unset.
    EXPECT_EQ(r.to_dict().dump(),
              R"({"path":null,"agent":"","model":"m","session_id":"","created_at":"","completed_at":"",)"
              R"("usage_limited":false,"duration_ms":0,"cost_usd":0.0,"input_tokens":5,"output_tokens":7,)"
              R"("cache_read_tokens":100,"cache_write_tokens":0})");
    r.path = "runs/a/trajectory.json";
    EXPECT_EQ(r.to_dict()["path"], "runs/a/trajectory.json");

    r.input_tokens = INT64_MAX;
    // INT64_MAX + 7 overflows, so the sum throws ValueError instead of wrapping.
    EXPECT_THROW(r.total_tokens(), common::ValueError);
    TallyTotals totals;
    r.input_tokens = 1;
    r.usage_limited = true;
    r.duration_ms = 3;
    r.cost_usd = 0.5;
    // The same record is added twice. That gives count 2, cost 1.0, input 2, output 14, cache
    // reads 200, total_tokens 2 × (1 + 7) = 16 and duration 6, and usage_limited counts the 2
    // limited runs.
    totals.add(r);
    totals.add(r);
    EXPECT_EQ(totals.to_dict().dump(),
              R"({"count":2,"cost_usd":1.0,"input_tokens":2,"output_tokens":14,"cache_read_tokens":200,)"
              R"("cache_write_tokens":0,"total_tokens":16,"duration_ms":6,"usage_limited":2,"unpriced_runs":0})");
    r.output_tokens = INT64_MAX - 1;
    const TallyTotals before = totals;
    // Output INT64_MAX - 1 plus the 14 already held overflows. add throws and leaves every total
    // as it was.
    EXPECT_THROW(totals.add(r), common::ValueError);
    EXPECT_EQ(totals.to_dict(), before.to_dict());
}

// A run that no rate priced reads as such on both paths (also with a "}"
// in the pair's name), beside its record and never in it; the totals add
// what its priced turns cost and count the run apart; a free run is priced
// at 0 and counts.
TEST_F(TallyFolder, ARunWithoutARateIsCountedApart) {
    auto store = fixture::sample(4, 2, 100);  // no recorded total
    // Only the second turn is marked, with the model pair that no rate priced.
    store.turns[1].usage.unpriced = "claude_code/gpt-5";
    // The run's usage is rebuilt from the two turns, so it carries the second turn's mark.
    store.usage = store.turns[0].usage + store.turns[1].usage;
    fixture::write(at("runs/store/trajectory.json"), store);
    struct Case {
        std::string rel;
        std::string bytes;
        std::string unpriced;
    };
    // The braced case's mark holds a '}', which must not end the usage object for the fast path.
    // The free run costs 0.0 yet counts as priced.
    const Case cases[] = {
        {"runs/store/trajectory.json", files::read_bytes(at("runs/store/trajectory.json")), "claude_code/gpt-5"},
        {"runs/braced/trajectory.json",
         doc({text_of("model", "m{1}"), usage("total_usage", {"\"cost_usd\": 0.0", "\"input_tokens\": 5",
                                                               "\"unpriced\": \"codex/m{1}\""})}),
         "codex/m{1}"},
        {"runs/free/trajectory.json", doc({text_of("model", "m"), usage("total_usage", {"\"cost_usd\": 0.0"})}), ""},
        {"runs/priced/trajectory.json", doc({text_of("model", "m"), usage("total_usage", {"\"cost_usd\": 0.25"})}),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        const std::string path = put(c.rel, c.bytes);
        const auto fast_record = fast(c.bytes, path);
        ASSERT_TRUE(fast_record);
        // The fast path reports the mark, which is empty for the free run and the priced one.
        EXPECT_EQ(fast_record->unpriced, c.unpriced);
        EXPECT_EQ(show(fast_record), show(scan_detail::full_parse(c.bytes, path)));
    }
    const auto run = kro::tallyscan::read_run(at("runs/store/trajectory.json"));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->unpriced, "claude_code/gpt-5");
    EXPECT_EQ(show(run->record), show(TallyScan::from_path(at("runs/store/trajectory.json"))));
    // The mark stays beside the record and never enters its map form.
    EXPECT_FALSE(run->record.to_dict().contains("unpriced"));

    TallyTotals totals;
    // next_run yields each run together with its mark, so the totals can count marked runs apart.
    auto scan = TallyScan::iter_directory(at("runs"));
    while (auto next = scan.next_run()) totals.add(*next);
    EXPECT_EQ(totals.count, 4);
    // The store and braced runs carry marks; the free run at 0.0 does not.
    EXPECT_EQ(totals.unpriced_runs, 2);
    const double priced_turns = store.total_usage().cost_usd;
    EXPECT_GT(priced_turns, 0.0);
    // Marked runs still add the cost of their priced turns. Braced and free add 0, and priced adds
    // 0.25.
    EXPECT_DOUBLE_EQ(totals.cost_usd, priced_turns + 0.25);
    EXPECT_EQ(TallyScan::directory_total_cost(at("runs")), totals.cost_usd);
}

// A folder of store files of every size: the scan's records and its total
// are those of a full parse of each file.
TEST_F(TallyFolder, TotalsEqualAFullParse) {
    for (int seed = 0; seed < 24; ++seed) {
        // Every third seed writes 6000-byte outputs and the rest write 40 × seed bytes, giving
        // files of many sizes.
        const auto t = fixture::sample(seed, 1 + seed % 5, seed % 3 == 0 ? 6000 : 40 * seed);
        // Every fourth seed uses the .traj.json naming and the rest use trajectory.json, so both
        // default patterns are walked.
        const std::string rel = seed % 4 == 0 ? "runs/run" + std::to_string(seed) + ".traj.json"
                                              : "sessions/s" + std::to_string(seed) + "/trajectory.json";
        fixture::write(at(rel), t);
    }
    // A cut file that matches a pattern, and a {} under a name no pattern takes. Neither yields a
    // record, so the count stays 24.
    put("sessions/broken/trajectory.json", "{\n  \"model\": \"m\",\n  \"usage\": {\n");
    put("notes/readme.json", "{}");

    double parsed_total = 0.0;
    size_t count = 0;
    for (const auto& r : TallyScan::iter_directory(tmp.path())) {
        // Each yielded record is checked against a full parse of its own bytes.
        const auto parsed = scan_detail::full_parse(files::read_bytes(*r.path), *r.path);
        ASSERT_TRUE(parsed) << *r.path;
        EXPECT_EQ(show(r), show(parsed));
        parsed_total += parsed->record.cost_usd;
        ++count;
    }
    EXPECT_EQ(count, 24u);
    EXPECT_EQ(TallyScan::directory_total_cost(tmp.path()), parsed_total);
    EXPECT_GT(parsed_total, 0.0);
}

TEST_F(TallyFolder, RecordsComePatternByPatternInListingOrder) {
    traj("b/run.traj.json", 2.0);
    traj("a/trajectory.json", 1.0);
    // The defaults put a/trajectory.json first. Naming the .traj.json pattern first reverses that
    // order, so records follow pattern order before path order.
    EXPECT_EQ(scanned(tmp.path()), (std::vector<std::string>{"a/trajectory.json", "b/run.traj.json"}));
    EXPECT_EQ(scanned(tmp.path(), {{"**/*.traj.json", "**/trajectory.json"}, {}}),
              (std::vector<std::string>{"b/run.traj.json", "a/trajectory.json"}));

    // Within a folder, the order the folder lists its entries; no sorting.
    for (const char* name : {"m", "c", "x", "a", "q", "k", "b", "z"})
        traj(std::string("flat/") + name + ".traj.json", 1.0);
    // The order readdir gives is the reference; the scan must yield the same order, not a sorted
    // one.
    std::vector<std::string> listed;
    DIR* dir = ::opendir(at("flat").c_str());
    ASSERT_NE(dir, nullptr);
    while (const dirent* d = ::readdir(dir))
        if (std::string(d->d_name).ends_with(".traj.json")) listed.push_back(std::string("flat/") + d->d_name);
    ::closedir(dir);
    EXPECT_EQ(scanned(at("flat"), {{"*.traj.json"}, {}}).size(), 8u);
    std::vector<std::string> got;
    for (const auto& r : TallyScan::iter_directory(tmp.path(), {{"flat/*.traj.json"}, {}}))
        got.push_back(common::paths::relpath(*r.path, tmp.path()));
    EXPECT_EQ(got, listed);
}

TEST_F(TallyFolder, TheWalk) {
    // Costs are powers of two, so each total tells exactly which files counted; all seven together
    // give 127.
    traj("sessions/s1/trajectory.json", 1.0);
    traj(".hidden/s2/trajectory.json", 2.0);
    traj("archive/s3/trajectory.json", 4.0);
    traj("deep/a/b/c/x.traj.json", 8.0);
    traj("top.traj.json", 16.0);
    // A folder named trajectory.json is entered, not read as a file.
    traj("trajectory.json/inner/trajectory.json", 32.0);  // inside a folder named like a trajectory
    traj("outside/s9/trajectory.json", 64.0);
    put("sessions/s1/notes.json", "{}");
    // With the default patterns, ** does not follow this folder link.
    link(at("outside"), "linked-folder");                                  // a folder link
    link(at("sessions/s1/trajectory.json"), "links/again.traj.json");      // a file taken before
    link(at("outside/s9/trajectory.json"), "other/run.traj.json");         // the same, by another name
    link(at("missing/trajectory.json"), "dangling/trajectory.json");       // nowhere
    const std::string root = tmp.path();

    struct Case {
        std::string name;
        ScanOptions options;
        double total;
    };
    // The default patterns are reused, with a second member naming the parts to skip.
    const std::vector<std::string> defaults = ScanOptions{}.patterns;
    // Skipping trajectory.json drops every part of that name, including the folder worth 32, yet
    // the two links reach 1 and 64 under their own names: 8 + 16 + 64 + 1 = 89. The one-level
    // wildcard takes five files, and linked-folder/s9 is the same file as outside/s9, counted
    // once. Patterns naming only folders match nothing.
    const Case cases[] = {
        {"default patterns", {}, 1 + 2 + 4 + 8 + 16 + 32 + 64},
        {"skip a folder", {defaults, {"archive"}}, 1 + 2 + 8 + 16 + 32 + 64},
        {"skip hidden and deep folders", {defaults, {".hidden", "deep"}}, 1 + 4 + 16 + 32 + 64},
        // The file name is a part too; the links keep their own names, so
        // their targets count once through them.
        {"skip a file name", {defaults, {"trajectory.json"}}, 8 + 16 + 64 + 1},
        // An explicit part enters a folder link; its file is the one met
        // under "outside", counted once.
        {"wildcards of one level", {{"*/*/trajectory.json"}, {}}, 1 + 2 + 4 + 32 + 64},
        {"a folder link named in the pattern", {{"linked-folder/*/trajectory.json"}, {}}, 64},
        {"one file matched by several patterns",
         {{"**/trajectory.json", "sessions/*/trajectory.json", "**/*.json"}, {}},
         1 + 2 + 4 + 8 + 16 + 32 + 64},
        {"patterns that name folders only", {{"**", "sessions/"}, {}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // directory_total_cost sums only the files the walk yields.
        EXPECT_EQ(TallyScan::directory_total_cost(root, c.options), c.total);
    }

    const auto found = scanned(root);
    // These are the seven real files. Links to files already met, the dangling link, notes.json
    // and the folder named trajectory.json add nothing.
    EXPECT_EQ(found.size(), 7u);
    for (const char* absent : {"linked-folder/s9/trajectory.json", "dangling/trajectory.json", "sessions/s1/notes.json",
                               "links/again.traj.json", "other/run.traj.json", "trajectory.json"})
        EXPECT_EQ(std::count(found.begin(), found.end(), absent), 0) << absent;
    for (const char* present : {".hidden/s2/trajectory.json", "outside/s9/trajectory.json",
                                "trajectory.json/inner/trajectory.json", "deep/a/b/c/x.traj.json"})
        EXPECT_EQ(std::count(found.begin(), found.end(), present), 1) << present;

    // A link elsewhere still reaches a file whose own folder is skipped,
    // and counts it once.
    traj("sub/archive/a/trajectory.json", 128.0);
    link(at("sub/archive/a/trajectory.json"), "sub/links/old.traj.json");
    // With archive skipped, the link still reaches the file. Without the skip, the file is met
    // twice but counted once, so both calls give 128.
    EXPECT_EQ(TallyScan::directory_total_cost(at("sub"), {defaults, {"archive"}}), 128.0);
    EXPECT_EQ(TallyScan::directory_total_cost(at("sub")), 128.0);
}

TEST_F(TallyFolder, MissingFoldersBadPatternsAndLaziness) {
    // A root that does not exist, a file given as the root and an empty folder all total 0 instead
    // of failing.
    EXPECT_EQ(TallyScan::directory_total_cost(at("missing")), 0.0);
    traj("file.json", 1.0);
    EXPECT_EQ(TallyScan::directory_total_cost(at("file.json")), 0.0);
    files::make_dirs(at("empty"));
    EXPECT_EQ(TallyScan::directory_total_cost(at("empty")), 0.0);

    // Empty, absolute and upward-escaping patterns throw as soon as iter_directory is called,
    // before any walking.
    for (const char* bad : {"", "/abs/trajectory.json", "../up/trajectory.json", "a/../../b.json"})
        EXPECT_THROW(TallyScan::iter_directory(tmp.path(), {{bad}, {}}), common::ValueError) << bad;

    // Nothing is read before the first record is asked for.
    auto scan = TallyScan::iter_directory(at("later"));
    // The scan was made before this folder existed. Because it reads nothing until asked, it still
    // finds the file.
    traj("later/s/trajectory.json", 3.0);
    auto first = scan.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->cost_usd, 3.0);
    // Once exhausted, the scan stays exhausted.
    EXPECT_FALSE(scan.next());
    EXPECT_FALSE(scan.next());
}

namespace {

// Bytes this process has read through read(2) and pread(2) so far.
uint64_t bytes_read() {
    // rchar counts every byte returned by read-like calls, cache hits included, so it measures
    // what the code asked for rather than disk traffic.
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    // With no rchar line, the count is 0.
    return 0;
}

}  // namespace

// A byte that is no UTF-8 costs no run its record, wherever it lies: in a
// small file, in either window of a large one, between them, or in a file
// only the full parse reads.
TEST_F(TallyFolder, AStrayByteAnywhereKeepsTheRecord) {
    const std::string model = text_of("model", "m");
    const std::string total = usage("total_usage", {"\"input_tokens\": 7", "\"cost_usd\": 0.5"});
    struct Case {
        std::string name;
        std::string text;
    };
    // One byte that is no UTF-8 in each place: a small file, the head, the gap between the
    // windows, the tail, and a one-line file the fast path does not read.
    const Case cases[] = {
        {"a small file", doc({model, text_of("note", "x\xFFy"), total})},
        {"the first window", doc({model, text_of("note", "\x80"), filler(9000), total})},
        {"between the windows", doc({model, filler(5000), text_of("note", "\xC3("), filler(5000), total})},
        {"the last window", doc({model, filler(9000), text_of("note", "\xF0\x9F"), total})},
        {"a one-line file", "{\"model\": \"m\", \"note\": \"\xFE\", \"total_usage\": {\"input_tokens\": 7, "
                            "\"cost_usd\": 0.5}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = put("odd.traj.json", c.text);
        // The model, input_tokens and cost must come through wherever the stray byte lies.
        const auto r = TallyScan::from_path(path);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->model, "m");
        EXPECT_EQ(r->input_tokens, 7);
        EXPECT_EQ(r->cost_usd, 0.5);
    }
}

// A member written twice, the second time on a line that does not start as
// the layout's do (the comma first): the parser keeps the last value, so the
// fast road leaves such a file to it rather than reading the first.
TEST_F(TallyFolder, AMemberRepeatedOffTheLayoutIsLeftToTheParser) {
    const std::string total = usage("total_usage", {"\"input_tokens\": 10", "\"cost_usd\": 0.01"});
    const std::string model = text_of("model", "m");
    // Each text repeats a member on a line that starts with a comma. A parser keeps the second
    // value, here 9, b or n.
    const std::string cases[] = {
        doc({model, total, "\"duration_ms\": 5\n  ,\"duration_ms\": 9"}),
        doc({model, text_of("agent", "a") + "\n  ," + text_of("agent", "b"), total}),
        doc({model + "\n  ," + text_of("model", "n"), total}),
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        // The fast path gives nothing instead of the first value.
        EXPECT_EQ(show(fast(text, "t.json")), "none");
        const std::string path = put("t.json", text);
        const auto full = scan_detail::full_parse(text, path);
        ASSERT_TRUE(full.has_value());
        // from_path then matches the full parse, last value included.
        EXPECT_EQ(show(TallyScan::from_path(path)), show(full));
    }
}

// A file named like a trajectory but far larger than any, whose windows the
// store's layout does not explain, is passed over without being read whole.
TEST_F(TallyFolder, AHugeFileIsNeverReadWhole) {
    const std::string path = put("huge.traj.json", "");
    // truncate extends the file with a hole, so 3 GiB costs no disk space and reads as zero bytes.
    const uint64_t size = uint64_t{3} << 30;  // sparse: no disk space is used
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    const uint64_t before = bytes_read();
    EXPECT_EQ(show(TallyScan::from_path(path)), "none");
    // Reading under 1 MiB shows the file was passed over from its windows without a full read.
    EXPECT_LT(bytes_read() - before, uint64_t{1} << 20);
    // Just past the limit too.
    const std::string over = put("over.traj.json", "{\"model\": \"m\"}");
    // One byte over FULL_PARSE_MAX_BYTES: a valid head followed by zeros. It is still refused, and
    // the total read stays under 1 MiB.
    ASSERT_EQ(::truncate(over.c_str(), static_cast<off_t>(scan_detail::FULL_PARSE_MAX_BYTES + 1)), 0);
    EXPECT_EQ(show(TallyScan::from_path(over)), "none");
    EXPECT_LT(bytes_read() - before, uint64_t{1} << 20);
}
