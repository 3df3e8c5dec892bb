#pragma once
// Cheap statistics of stored trajectory files. Dashboards and spend limiters
// ask again and again for a handful of header and footer fields of files that
// can hold many megabytes of tool output, so a file is read at its first and
// last 4096 bytes only and the fields are picked out of the layout the store
// writes (JSON with an indent of 2). Whenever those bytes do not prove the
// answer, the whole file is parsed instead (up to FULL_PARSE_MAX_BYTES): the
// fast path only ever gives the full parse's answer sooner, except for
// header members that lie beyond the first 4096 bytes, which keep their
// defaults. Bytes that are no UTF-8 read as U+FFFD on both paths.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "kro/models.hpp"

namespace kro::tallyscan {

using common::ordered_json;

class DirectoryScan;

// Options of a directory scan, all given by name.
struct ScanOptions {
    // Glob patterns relative to the directory, tried in this order: "**"
    // stands for any number of folder levels (none included), "*", "?" and
    // "[...]" match within one name; dot names match like any other.
    std::vector<std::string> patterns = {"**/trajectory.json", "**/*.traj.json"};
    // A file is left out when any folder or its own name, relative to the
    // directory, equals one of these.
    std::vector<std::string> skip_parts;
};

struct TallyScan {
    std::optional<std::string> path;
    std::string agent;
    std::string model;
    std::string session_id;
    std::string created_at;
    std::string completed_at;
    bool usage_limited = false;
    int64_t duration_ms = 0;
    double cost_usd = 0.0;
    int64_t input_tokens = 0;
    int64_t output_tokens = 0;
    int64_t cache_read_tokens = 0;
    int64_t cache_write_tokens = 0;

    // Input plus output tokens; cache reads and writes are not counted.
    // ValueError when the sum does not fit in 64 bits.
    int64_t total_tokens() const;

    // The fields in order; "path" is null when there is none.
    ordered_json to_dict() const;

    bool operator==(const TallyScan&) const = default;

    // The record of one trajectory file, or none when it is missing, empty,
    // not a regular file, unreadable or not a trajectory.
    static std::optional<TallyScan> from_path(const std::string& path);
    static TallyScan from_trajectory(const models::Trajectory& trajectory,
                                     const std::optional<std::string>& path = std::nullopt);
    // The records of the trajectory files under `directory`, pattern by
    // pattern, each folder in the order it lists its entries. Lazy: the file
    // system is touched when the first record is asked for. A file reached
    // twice (by two patterns, or through a link) comes once. ValueError for a
    // pattern that is empty, absolute or climbs out with "..".
    static DirectoryScan iter_directory(const std::string& directory, ScanOptions options = {});
    // The sum of cost_usd over the records of iter_directory, in its order;
    // 0 for a missing or empty folder. A run with turns no rate priced adds
    // the cost of its priced turns.
    static double directory_total_cost(const std::string& directory, ScanOptions options = {});
};

// A record together with what the stored run says of its price: the pair
// whose rate was missing ("claude_code/m") when some of its turns counted
// tokens nobody could price, so that `record.cost_usd` covers the priced
// turns only. "" for a priced run, and for every file written before runs
// kept the mark. The mark stays beside the record, never in it: a record is
// the same thirteen fields for every reader.
struct ScannedRun {
    TallyScan record;
    std::string unpriced;

    bool operator==(const ScannedRun&) const = default;
};

// The run of one trajectory file, or none where TallyScan::from_path gives none.
std::optional<ScannedRun> read_run(const std::string& path);

// A lazy scan of a directory. Holds the set of files already taken and the
// folders still to list; no file stays open between two records.
class DirectoryScan {
public:
    DirectoryScan(const std::string& directory, ScanOptions options);
    ~DirectoryScan();
    DirectoryScan(DirectoryScan&&) noexcept;
    DirectoryScan& operator=(DirectoryScan&&) noexcept;
    DirectoryScan(const DirectoryScan&) = delete;
    DirectoryScan& operator=(const DirectoryScan&) = delete;

    // The next record, or none when the scan is over.
    std::optional<TallyScan> next();
    // The same, with the record's price mark.
    std::optional<ScannedRun> next_run();
    // The folders that could not be listed and the matched files that could
    // not be read (permission refused, an input error), in scan order, as
    // paths under the directory: they count in no total, and a caller says so.
    const std::vector<std::string>& unreadable() const;

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = TallyScan;
        using difference_type = std::ptrdiff_t;
        using pointer = const TallyScan*;
        using reference = const TallyScan&;

        iterator() = default;
        explicit iterator(DirectoryScan* scan) : scan_(scan) { ++*this; }
        reference operator*() const { return *current_; }
        pointer operator->() const { return &*current_; }
        iterator& operator++() {
            current_ = scan_->next();
            if (!current_) scan_ = nullptr;
            return *this;
        }
        bool operator==(const iterator& other) const { return scan_ == other.scan_; }

    private:
        DirectoryScan* scan_ = nullptr;
        std::optional<TallyScan> current_;
    };
    iterator begin() { return iterator(this); }
    iterator end() { return iterator(); }

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Running totals over records, as `kro stats` reports them.
struct TallyTotals {
    int64_t count = 0;
    double cost_usd = 0.0;  // of every record; a run without a rate adds its priced turns
    int64_t input_tokens = 0;
    int64_t output_tokens = 0;
    int64_t cache_read_tokens = 0;
    int64_t cache_write_tokens = 0;
    int64_t total_tokens = 0;
    int64_t duration_ms = 0;
    int64_t usage_limited = 0;  // records that hit a usage limit
    int64_t unpriced_runs = 0;  // runs with turns no rate priced: cost_usd leaves those out

    // Adds one record; ValueError (and no change) when a sum would leave
    // 64 bits.
    void add(const TallyScan& record, bool without_rate = false);
    void add(const ScannedRun& run) { add(run.record, !run.unpriced.empty()); }
    // {"count", "cost_usd", "input_tokens", "output_tokens",
    //  "cache_read_tokens", "cache_write_tokens", "total_tokens",
    //  "duration_ms", "usage_limited", "unpriced_runs"}.
    ordered_json to_dict() const;
};

namespace detail {

inline constexpr size_t HEAD_BYTES = 4096;
inline constexpr size_t TAIL_BYTES = 4096;
// The largest file read whole when its two windows do not settle the
// record: the store's own files, however large, are settled by the windows,
// so anything past this is no trajectory worth the memory (64 MiB).
inline constexpr uint64_t FULL_PARSE_MAX_BYTES = uint64_t{64} << 20;

// A path as the host's path type shows it: repeated "/" and "." parts
// dropped, no trailing "/", "." for nothing.
std::string as_path(std::string_view text);

// The field readers: the leftmost `"key"` (nested or not) followed by
// optional whitespace, ":", optional whitespace and a value of the reader's
// kind.
// A JSON string value, escapes resolved; the raw text between the quotes
// when it is no valid JSON string body; "" when there is no match.
std::string str_field(std::string_view blob, std::string_view key);
// A run of "0"-"9", "e", "E", ".", "+", "-" as a number; `default_value`
// when there is no match; ValueError when the run is no number.
double num_field(std::string_view blob, std::string_view key, double default_value = 0.0);
// True only for a literal true.
bool bool_field(std::string_view blob, std::string_view key);

// The record from a file's first bytes (`head`, at most HEAD_BYTES) and last
// bytes (`tail`: the whole file when it has at most HEAD_BYTES + TAIL_BYTES
// bytes), or none when they do not settle it and the file must be parsed.
std::optional<ScannedRun> fast_extract(std::string_view head, std::string_view tail, uint64_t file_size,
                                       const std::string& path);

// read_run, also telling whether the file could not be read (as opposed to
// being missing, empty, no regular file or no trajectory).
std::optional<ScannedRun> read_record(const std::string& path, bool& unreadable);

// The run from a full parse of the file's text, or none when it is no
// trajectory; bytes that are no UTF-8 read as U+FFFD.
std::optional<ScannedRun> full_parse(std::string_view text, const std::string& path);

}  // namespace detail

}  // namespace kro::tallyscan
