// kro stats: the totals of a folder of stored trajectories, or the record of
// one trajectory file.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apps/kro/command.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "kro/console.hpp"
#include "kro/pricing.hpp"
#include "kro/tallyscan.hpp"

namespace kro::app {
namespace {

using common::ordered_json;
using tallyscan::TallyScan;
using tallyscan::TallyTotals;
using common::grouped;
using pricing::usd_text;

// "950 ms", "12.3 s", "4 min 05 s", "2 h 03 min".
std::string duration_text(int64_t ms) {
    // Below a second the exact milliseconds, below a minute one decimal of seconds, then whole
    // seconds, truncated: 245,000 ms gives 245 s, "4 min 05 s"; 7,380,000 ms gives 7380 s, 2 h and
    // 7380 / 60 % 60 = 3, "2 h 03 min".
    if (ms < 1000) return grouped(ms) + " ms";
    if (ms < 60'000) return common::format_fixed(static_cast<double>(ms) / 1000.0, 1) + " s";
    const int64_t seconds = ms / 1000;
    // Pads minutes or seconds to two digits; hours are not capped at 24 and get digit grouping.
    const auto two = [](int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
    if (seconds < 3600) return std::to_string(seconds / 60) + " min " + two(seconds % 60) + " s";
    return grouped(seconds / 3600) + " h " + two(seconds / 60 % 60) + " min";
}

// A table of names and values; every value is plain text, never markup.
void print_table(const std::string& title, const std::string& header,
                 const std::vector<std::pair<std::string, std::string>>& rows) {
    // The sink serves only for its width and to turn each rendered line into output text; all
    // lines go out in one write_out call.
    console::StreamSink sink(stdout);
    console::Table table(title);
    table.add_column(header, "bold");
    table.add_column("Value");
    for (const auto& [name, value] : rows) table.add_row({console::Text(name), console::Text(value)});
    // A pipe gets whole rows; a terminal gets rows folded to its width.
    const size_t width = ::isatty(STDOUT_FILENO) ? sink.width() : 1000;
    std::string out;
    for (const auto& line : table.render(width)) out += sink.render(line);
    write_out(out);
}

// One line on standard error, rewritten in place while the scan runs and
// wiped when it ends; only when standard error is a terminal, so that pipes
// and logs never see it.
class Progress {
public:
    // Whether standard error is a terminal is decided once, at construction; a disabled Progress
    // writes nothing at all.
    explicit Progress(std::string directory)
        : enabled_(::isatty(STDERR_FILENO) == 1), directory_(std::move(directory)), sink_(stderr) {}
    // The destructor wipes the line, so leaving the scope that owns a Progress clears it even when
    // the scan throws.
    ~Progress() { finish(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Redraws at most once per 100 ms unless now is true; folder_stats passes true on its first
    // call, so the line appears before any file is read.
    void update(const TallyTotals& totals, bool now = false) {
        if (!enabled_) return;
        const auto t = std::chrono::steady_clock::now();
        // last_ starts at the clock's epoch, so even a first call without now passes this test.
        if (!now && t - last_ < std::chrono::milliseconds(100)) return;
        last_ = t;
        std::string line = "Scanning " + directory_ + ": " + grouped(totals.count) +
                           (totals.count == 1 ? " trajectory, " : " trajectories, ") +
                           usd_text(totals.cost_usd);
        // A line wider than the terminal would wrap, and "\r" could no
        // longer rewrite it.
        const size_t width = static_cast<size_t>(console::terminal_width(STDERR_FILENO));
        // Drops one code point at a time until the printed cells fit in width - 1, so the cursor
        // never reaches the last column; a width of 0 or 1 skips trimming.
        while (width > 1 && console::cell_len(line) > width - 1)
            line = common::cp_slice(line, 0, common::cp_len(line) - 1);
        std::string bytes = sink_.render(console::Text(line, "dim"));
        bytes.pop_back();  // the sink ends every print with a line feed
        // The carriage return goes back to the line's start, and ESC [K erases whatever is left of
        // a longer earlier line.
        put("\r" + bytes + "\x1b[K");
        shown_ = true;
    }

    void finish() {
        // Only a line actually drawn is erased, and shown_ is reset, so a second call, as from the
        // destructor, writes nothing.
        if (shown_) put("\r\x1b[K");
        shown_ = false;
    }

private:
    // Progress is a courtesy: a failed write never ends the scan.
    static void put(const std::string& bytes) {
        // Loops over partial writes; a failing or zero-byte write, an interrupted one included,
        // drops the rest of the line silently.
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    bool enabled_;
    bool shown_ = false;
    std::string directory_;
    console::StreamSink sink_;
    std::chrono::steady_clock::time_point last_{};
};

struct StatsArgs {
    std::string directory;
    std::string file;
    std::vector<std::string> patterns;
    std::vector<std::string> skip_parts;
    bool json = false;
    bool records = false;
};

// Rejects a missing path and a non-folder with separate errors before any scan starts.
int folder_stats(const StatsArgs& a) {
    if (!common::files::exists(a.directory)) throw common::FileNotFoundError("no such folder: " + a.directory);
    if (!common::files::is_dir(a.directory)) throw common::NotADirectoryError("not a folder: " + a.directory);
    tallyscan::ScanOptions options;
    // Without --pattern the scan keeps its default patterns, and the JSON reports the patterns
    // actually used.
    if (!a.patterns.empty()) options.patterns = a.patterns;
    options.skip_parts = a.skip_parts;

    ordered_json out = ordered_json::object();
    out["directory"] = a.directory;
    out["patterns"] = options.patterns;
    out["skip_parts"] = options.skip_parts;

    TallyTotals totals;
    ordered_json records = ordered_json::array();
    std::vector<std::string> unreadable;
    {
        Progress progress(a.directory);
        progress.update(totals, true);
        auto scan = TallyScan::iter_directory(a.directory, options);
        // Each run is added to the totals as it arrives; records are kept only with --records, in
        // scan order.
        while (auto run = scan.next_run()) {
            totals.add(*run);
            if (a.records) records.push_back(run->record.to_dict());
            progress.update(totals);
        }
        // The list of unreadable paths is read once the scan has ended.
        unreadable = scan.unreadable();
    }
    // The totals leave these out: a person must know they are short.
    if (!unreadable.empty()) {
        std::string note = "kro stats: " + grouped(static_cast<int64_t>(unreadable.size())) +
                           (unreadable.size() == 1 ? " path" : " paths") + " could not be read and are not counted:\n";
        for (const auto& path : unreadable) note += "  " + path + "\n";
        std::fputs(note.c_str(), stderr);
    }

    if (a.json) {
        const ordered_json sums = totals.to_dict();
        // The totals' keys are merged into the top-level object after directory, patterns and
        // skip_parts, so they appear in that order.
        for (const auto& [key, value] : sums.items()) out[key] = value;
        out["unreadable"] = unreadable;
        if (a.records) out["records"] = std::move(records);
        write_out(common::dumps_pretty(out) + "\n");
        return 0;
    }
    print_table("Trajectories under " + a.directory, "Total",
                {
                    {"Trajectories", grouped(totals.count)},
                    {"Input tokens", grouped(totals.input_tokens)},
                    {"Output tokens", grouped(totals.output_tokens)},
                    {"Cache-read tokens", grouped(totals.cache_read_tokens)},
                    {"Cache-write tokens", grouped(totals.cache_write_tokens)},
                    {"Total tokens", grouped(totals.total_tokens)},
                    {"Duration", duration_text(totals.duration_ms)},
                    {"Usage limited", grouped(totals.usage_limited)},
                    {"Cost (USD)", pricing::cost_sum_text(totals.cost_usd, totals.count, totals.unpriced_runs)},
                });
    return 0;
}

int file_stats(const StatsArgs& a) {
    // read_run gives an empty result for a file it cannot read: JSON mode then prints a null
    // record and exits 0, while table mode raises ValueError.
    const auto run = tallyscan::read_run(a.file);
    if (a.json) {
        ordered_json out = ordered_json::object();
        out["record"] = run ? run->record.to_dict() : ordered_json(nullptr);
        // Beside the record, not in it: the pair no rate priced, "" when
        // every turn was priced.
        if (run) out["unpriced"] = run->unpriced;
        write_out(common::dumps_pretty(out) + "\n");
        return 0;
    }
    if (!run) throw common::ValueError("not a readable trajectory file: " + a.file);
    const TallyScan* record = &run->record;
    print_table("Trajectory " + *record->path, "Field",
                {
                    {"Agent", record->agent},
                    {"Model", record->model},
                    {"Session", record->session_id},
                    {"Created", record->created_at},
                    {"Completed", record->completed_at},
                    {"Usage limited", record->usage_limited ? "yes" : "no"},
                    {"Duration", duration_text(record->duration_ms)},
                    {"Input tokens", grouped(record->input_tokens)},
                    {"Output tokens", grouped(record->output_tokens)},
                    {"Cache-read tokens", grouped(record->cache_read_tokens)},
                    {"Cache-write tokens", grouped(record->cache_write_tokens)},
                    {"Total tokens", grouped(record->total_tokens())},
                    {"Cost (USD)", pricing::run_cost_text(run->record.cost_usd, run->unpriced)},
                });
    return 0;
}

Register stats_command{Command{
    "stats", "Totals of a folder of stored trajectories: runs, tokens, duration, cost", [](CLI::App& app) {
        auto a = std::make_shared<StatsArgs>();
        // DIR is optional to CLI11; the callback itself demands it or --file, with exit code 2.
        CLI::Option* dir = app.add_option("DIR", a->directory, "Folder of stored trajectories");
        // Checked here, so that a bad pattern is a usage error; building a
        // scan touches no file.
        const CLI::Validator pattern(
            [](std::string& text) -> std::string {
                try {
                    // A throwaway scan on "." with just this pattern and no skips; its ValueError
                    // text becomes the usage error, and an empty return accepts the pattern.
                    TallyScan::iter_directory(".", {{text}, {}});
                } catch (const common::ValueError& e) {
                    return e.what();
                }
                return "";
            },
            "PATTERN");
        CLI::Option* patterns =
            app.add_option("--pattern", a->patterns,
                           "Glob pattern under DIR, repeatable (default: **/trajectory.json and **/*.traj.json)")
                ->allow_extra_args(false)  // one value each time: a folder after it stays the folder
                ->check(pattern);
        CLI::Option* skip =
            app.add_option("--skip", a->skip_parts, "Leave out files with a folder or file of this name, repeatable")
                ->allow_extra_args(false);
        CLI::Option* json = app.add_flag("--json", a->json, "Print one JSON object");
        CLI::Option* records = app.add_flag("--records", a->records, "With --json: every record, in scan order");
        // --records only makes sense with --json, and CLI11 refuses it without.
        records->needs(json);
        CLI::Option* file = app.add_option("--file", a->file, "The record of one trajectory file instead");
        // --file rules out the folder, its pattern and skip options and --records, yet not --json,
        // which file_stats also honours.
        file->excludes(dir)->excludes(patterns)->excludes(skip)->excludes(records);

        return std::function<int()>([=]() -> int {
            // With neither DIR nor --file, a usage line and exit code 2, as for other bad usage.
            if (dir->count() == 0 && file->count() == 0) {
                std::fputs("kro stats: give a folder, or --file PATH\nRun with --help for more information.\n",
                           stderr);
                return 2;
            }
            // --file decides the mode; the excludes above keep DIR from coming with it.
            return file->count() ? file_stats(*a) : folder_stats(*a);
        });
    }}};

}  // namespace
}  // namespace kro::app
