#include "kro/tallyscan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "common/errors.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"

namespace kro::tallyscan {

using detail::HEAD_BYTES;
using detail::TAIL_BYTES;

namespace {

constexpr size_t npos = std::string_view::npos;

// --- field readers ---------------------------------------------------------

// Skips white space as the readers allow it around the colon: any Unicode
// white space, line feeds included.
size_t skip_space(std::string_view s, size_t pos) {
    while (pos < s.size()) {
        const auto c = static_cast<unsigned char>(s[pos]);
        if (c < 0x80) {
            if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) {
                ++pos;
                continue;
            }
            return pos;
        }
        size_t next = pos;
        if (!common::is_space(common::decode_at(s, next))) return pos;
        pos = next;
    }
    return pos;
}

enum class Scope {
    Anywhere,
    // A member of the outermost object: in the store's layout its key starts
    // a line indented by exactly two spaces.
    TopLevel,
};

bool at_top_level(std::string_view s, size_t quote) {
    return quote >= 3 && s[quote - 3] == '\n' && s[quote - 2] == ' ' && s[quote - 1] == ' ';
}

// The value that `read(blob, pos)` finds after the leftmost `"key"` (in
// `scope`) that is followed by a colon and such a value.
template <class Read>
auto find_field(std::string_view blob, std::string_view key, Scope scope, Read read)
    -> decltype(read(blob, size_t{})) {
    std::string needle;
    needle.reserve(key.size() + 2);
    needle.append(1, '"').append(key).append(1, '"');
    for (size_t at = blob.find(needle); at != npos; at = blob.find(needle, at + 1)) {
        if (scope == Scope::TopLevel && !at_top_level(blob, at)) continue;
        size_t pos = skip_space(blob, at + needle.size());
        if (pos >= blob.size() || blob[pos] != ':') continue;
        pos = skip_space(blob, pos + 1);
        if (auto value = read(blob, pos)) return value;
    }
    return std::nullopt;
}

// `text`, which starts among the members of the outermost object, with
// everything nested deeper blanked out, so that only the outermost object's
// own members can be found in it; the same length, so that a place in one is
// the same place in the other. The indent of a line tells the level only in
// the store's layout; this tells it in any JSON text. `closed` tells whether
// the outermost object closes in `text` with nothing but white space after.
std::string outer_members(std::string_view text, bool& closed) {
    std::string out(text);
    closed = false;
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\' && i + 1 < text.size()) {
                if (depth > 0) out[i] = ' ';
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            if (depth > 0) out[i] = ' ';
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && depth == 0) {
            closed = c == '}';
            for (size_t j = i + 1; j < text.size(); ++j) {
                const char after = text[j];
                if (after != ' ' && after != '\t' && after != '\n' && after != '\r') closed = false;
                out[j] = ' ';
            }
            return out;
        } else if (c == '}' || c == ']') {
            --depth;
            out[i] = ' ';
            continue;
        }
        if (depth > 0) out[i] = ' ';
    }
    return out;
}

// The place of the brace that closes the object opening at `open`, when it
// holds numbers and texts only (as the store's usage objects do); none when
// it holds a nested value or does not close in `text`.
std::optional<size_t> flat_object_end(std::string_view text, size_t open) {
    bool in_string = false;
    for (size_t i = open + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            return std::nullopt;
        } else if (c == '}') {
            return i;
        }
    }
    return std::nullopt;
}

// True when `"key"` (in `scope`) starts more than one member of `blob`. A
// parser keeps the last of repeated members, the readers the first: such a
// file is left to the parser.
// A reader that takes any value: whether the member is there at all.
std::optional<bool> any_value(std::string_view, size_t) { return true; }

bool repeated(std::string_view blob, std::string_view key, Scope scope) {
    int members = 0;
    find_field(blob, key, scope, [&](std::string_view, size_t) -> std::optional<bool> {
        ++members;
        return std::nullopt;
    });
    return members > 1;
}

// The raw body of a JSON string starting at `pos`: characters other than a
// quote and a backslash, or a backslash and any character but a line feed.
std::optional<std::string_view> string_body(std::string_view s, size_t pos) {
    if (pos >= s.size() || s[pos] != '"') return std::nullopt;
    for (size_t i = pos + 1; i < s.size();) {
        if (s[i] == '"') return s.substr(pos + 1, i - pos - 1);
        if (s[i] == '\\') {
            if (i + 1 >= s.size() || s[i + 1] == '\n') return std::nullopt;
            i += 2;
        } else {
            ++i;
        }
    }
    return std::nullopt;
}

// Resolves the escapes of a JSON string body; none when it is not a valid
// one (an unknown escape, a raw control character, a lone surrogate).
std::optional<std::string> json_unescape(std::string_view body) {
    const bool plain = std::none_of(body.begin(), body.end(),
                                    [](char c) { return c == '\\' || static_cast<unsigned char>(c) < 0x20; });
    if (plain) return std::string(body);
    std::string quoted;
    quoted.reserve(body.size() + 2);
    quoted.append(1, '"').append(body).append(1, '"');
    const common::json value = common::json::parse(quoted, nullptr, /*allow_exceptions=*/false);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

std::optional<std::string> text_value(std::string_view s, size_t pos) {
    auto body = string_body(s, pos);
    if (!body) return std::nullopt;
    if (auto decoded = json_unescape(*body)) return decoded;
    return std::string(*body);
}

std::optional<bool> bool_value(std::string_view s, size_t pos) {
    const std::string_view rest = s.substr(pos);
    if (rest.starts_with("true")) return true;
    if (rest.starts_with("false")) return false;
    return std::nullopt;
}

bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == 'e' || c == 'E' || c == '.' || c == '+' || c == '-';
}

std::optional<std::string_view> number_run(std::string_view s, size_t pos) {
    size_t end = pos;
    while (end < s.size() && is_number_char(s[end])) ++end;
    if (end == pos) return std::nullopt;
    return s.substr(pos, end - pos);
}

std::optional<std::string_view> digit_run(std::string_view s, size_t pos) {
    size_t end = pos;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    if (end == pos) return std::nullopt;
    return s.substr(pos, end - pos);
}

// --- numbers -----------------------------------------------------------------

// A decimal floating-point number with an optional sign, as a finite double.
std::optional<double> to_double(std::string_view run) {
    if (run.starts_with('+')) {
        run.remove_prefix(1);
        if (run.starts_with('-') || run.starts_with('+')) return std::nullopt;
    }
    double value = 0.0;
    const auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
    if (ec != std::errc() || end != run.data() + run.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<int64_t> to_int64(std::string_view digits) {
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// A token count: whole numbers digit for digit (a count above 2^53 stays
// exact), other numbers truncated toward zero; none when the run is no
// number or the count does not fit in 64 bits.
std::optional<int64_t> to_count(std::string_view run) {
    const bool signed_run = run.starts_with('+') || run.starts_with('-');
    const std::string_view magnitude = run.substr(signed_run ? 1 : 0);
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!magnitude.empty() && std::all_of(magnitude.begin(), magnitude.end(), is_digit))
        return to_int64(run.starts_with('+') ? magnitude : run);
    const auto value = to_double(run);
    if (!value) return std::nullopt;
    const double truncated = std::trunc(*value);
    // The doubles in [-2^63, 2^63) convert exactly.
    if (truncated < -9223372036854775808.0 || truncated >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(truncated);
}

// --- the window ----------------------------------------------------------------

// The bytes before a multi-byte character that the end of the window cuts.
std::string_view without_cut_end(std::string_view s) {
    const size_t n = s.size();
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(s[n - back]);
        if ((c & 0xC0) == 0x80) continue;
        const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return need > back ? s.substr(0, n - back) : s;
    }
    return s;
}

// The bytes after a multi-byte character that the start of the window cuts.
std::string_view without_cut_start(std::string_view s) {
    size_t i = 0;
    while (i < 3 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    return s.substr(i);
}

// common::valid_utf8 over the runs of non-ASCII bytes only: a window is
// nearly all ASCII, which is skipped eight bytes at a time.
bool valid_text(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        uint64_t word = 0;
        while (i + 8 <= s.size()) {
            std::memcpy(&word, s.data() + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
        size_t end = i;
        while (end < s.size() && static_cast<unsigned char>(s[end]) >= 0x80) ++end;
        if (!common::valid_utf8(s.substr(i, end - i))) return false;
        i = end;
    }
    return true;
}

// True when the text's last non-blank byte is the brace closing the outermost
// object, alone at the start of its line.
bool ends_with_outer_close(std::string_view tail) {
    size_t end = tail.size();
    while (end > 0 && (tail[end - 1] == ' ' || tail[end - 1] == '\t' || tail[end - 1] == '\n' ||
                       tail[end - 1] == '\r'))
        --end;
    return tail.substr(0, end).ends_with("\n}");
}

// True when a window opens inside a member of the outermost object that is
// itself an object: a two-space closing brace comes before any member starts.
bool opens_inside_object(std::string_view tail) {
    const size_t first_member = tail.find("\n  \"");
    const size_t first_close = tail.find("\n  }");
    return first_close != npos && (first_member == npos || first_close < first_member);
}

bool truthy(const ordered_json& v) {
    switch (v.type()) {
        case ordered_json::value_t::null: return false;
        case ordered_json::value_t::boolean: return v.get<bool>();
        case ordered_json::value_t::number_integer: return v.get<int64_t>() != 0;
        case ordered_json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
        case ordered_json::value_t::number_float: return v.get<double>() != 0.0;
        case ordered_json::value_t::string: return !v.get_ref<const std::string&>().empty();
        default: return !v.empty();
    }
}

// --- reading -------------------------------------------------------------------

struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
};

// Reads up to `count` bytes at `offset`; fewer only at the end of the file.
std::optional<size_t> read_at(int fd, char* buf, size_t count, uint64_t offset) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, buf + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

std::optional<std::string> read_whole(int fd, uint64_t size_hint) {
    std::string text;
    text.resize(static_cast<size_t>(size_hint) + 1);
    size_t done = 0;
    while (true) {
        if (done == text.size()) text.resize(text.size() * 2);
        const auto n = read_at(fd, text.data() + done, text.size() - done, done);
        if (!n) return std::nullopt;
        done += *n;
        if (done < text.size()) break;
    }
    text.resize(done);
    return text;
}

void add_checked(int64_t& sum, int64_t value, const char* what) {
    if (__builtin_add_overflow(sum, value, &sum))
        throw common::ValueError(std::string("the sum of ") + what + " does not fit in 64 bits");
}

}  // namespace

// --- detail ----------------------------------------------------------------------

namespace detail {

std::string as_path(std::string_view text) {
    size_t lead = 0;
    while (lead < text.size() && text[lead] == '/') ++lead;
    // POSIX leaves the meaning of exactly two leading slashes open, so they stay.
    std::string out = lead == 2 ? "//" : lead > 0 ? "/" : "";
    size_t pos = lead;
    while (pos < text.size()) {
        size_t slash = text.find('/', pos);
        if (slash == npos) slash = text.size();
        const std::string_view part = text.substr(pos, slash - pos);
        if (!part.empty() && part != ".") {
            if (!out.empty() && out.back() != '/') out.push_back('/');
            out.append(part);
        }
        pos = slash + 1;
    }
    return out.empty() ? "." : out;
}

std::string str_field(std::string_view blob, std::string_view key) {
    return find_field(blob, key, Scope::Anywhere, text_value).value_or("");
}

double num_field(std::string_view blob, std::string_view key, double default_value) {
    const auto run = find_field(blob, key, Scope::Anywhere, number_run);
    if (!run) return default_value;
    const auto value = to_double(*run);
    if (!value) throw common::ValueError("not a number: " + common::quote(*run));
    return *value;
}

bool bool_field(std::string_view blob, std::string_view key) {
    return find_field(blob, key, Scope::Anywhere, bool_value).value_or(false);
}

std::optional<ScannedRun> fast_extract(std::string_view head, std::string_view tail, uint64_t file_size,
                                       const std::string& path) {
    // Only the store's layout: the brace, a line feed, the first member
    // indented by two spaces. A byte-order mark, other indents or one-line
    // JSON are left to the parser.
    if (!head.starts_with("{\n  \"")) return std::nullopt;
    // Bytes that are no UTF-8 read as U+FFFD, here as in the full parse: a
    // stray byte never costs a run its record, wherever it lies. A character
    // cut by a window edge is no such fault and stays out of the repair.
    std::string head_repaired, tail_repaired;
    if (file_size > HEAD_BYTES + TAIL_BYTES) {
        if (!valid_text(without_cut_end(head))) head = head_repaired = common::sanitize_utf8(without_cut_end(head));
        if (!valid_text(without_cut_start(tail)))
            tail = tail_repaired = common::sanitize_utf8(without_cut_start(tail));
    } else if (!valid_text(tail)) {
        head = head_repaired = common::sanitize_utf8(without_cut_end(head));
        tail = tail_repaired = common::sanitize_utf8(tail);
    }
    // A file cut while being written is no record until it parses.
    if (!ends_with_outer_close(tail)) return std::nullopt;

    // The head starts with the file: its outermost members are known for
    // sure, whatever the indents of nested values make their lines look like.
    bool closed = false;
    const std::string head_members = " " + outer_members(head.substr(1), closed);
    // A text or boolean member of the outermost object within the head: its
    // value, the default when the head holds no member of that name, none
    // when it holds one only inside a nested value (the head cannot say
    // what the outer member is).
    const auto head_text = [&](std::string_view key) -> std::optional<std::string> {
        if (auto value = find_field(head_members, key, Scope::TopLevel, text_value)) return value;
        if (find_field(head, key, Scope::Anywhere, text_value)) return std::nullopt;
        return std::string();
    };
    const auto head_bool = [&](std::string_view key) -> std::optional<bool> {
        if (auto value = find_field(head_members, key, Scope::TopLevel, bool_value)) return value;
        if (find_field(head, key, Scope::Anywhere, bool_value)) return std::nullopt;
        return false;
    };

    ScannedRun run;
    TallyScan& r = run.record;
    r.path = path;
    // Only outermost members are left in head_members: a key met twice there
    // is a repeated member whatever its line looks like (the parser keeps the
    // last value).
    for (const char* key : {"model", "agent", "session_id", "created_at", "completed_at", "usage_limited"})
        if (repeated(head_members, key, Scope::Anywhere)) return std::nullopt;
    auto model = head_text("model");
    if (!model || model->empty()) return std::nullopt;
    r.model = std::move(*model);
    struct TextMember {
        const char* key;
        std::string TallyScan::*field;
    };
    static constexpr TextMember text_members[] = {
        {"agent", &TallyScan::agent},
        {"session_id", &TallyScan::session_id},
        {"created_at", &TallyScan::created_at},
        {"completed_at", &TallyScan::completed_at},
    };
    for (const auto& m : text_members) {
        auto value = head_text(m.key);
        if (!value) return std::nullopt;
        r.*m.field = std::move(*value);
    }
    const auto limited = head_bool("usage_limited");
    if (!limited) return std::nullopt;
    r.usage_limited = *limited;

    size_t anchor = tail.rfind("\n  \"total_usage\": {");
    if (anchor == npos) {
        anchor = tail.rfind("\n  \"usage\": {");
        if (anchor == npos) return std::nullopt;
        // A window that opens inside an object member may have cut the
        // run's total away; the per-run usage alone would then be wrong.
        if (file_size > HEAD_BYTES + TAIL_BYTES && opens_inside_object(tail.substr(0, anchor + 1)))
            return std::nullopt;
    }
    // The usage object must be a member of the outermost object, not one
    // that nested values with misleading indents make look like one.
    std::string trailing_members;
    if (file_size <= HEAD_BYTES + TAIL_BYTES) {
        // The whole file: its outermost members are known for sure.
        const std::string members = " " + outer_members(tail.substr(1), closed);
        if (!closed || members[anchor + 3] != '"') return std::nullopt;
        // A run's total the layout did not show where it should be.
        if (tail[anchor + 4] == 'u' && find_field(members, "total_usage", Scope::Anywhere, any_value))
            return std::nullopt;
        trailing_members = members.substr(anchor);
    } else {
        // From the member on, the outermost object must close once, at the end.
        trailing_members = outer_members(tail.substr(anchor), closed);
        if (!closed) return std::nullopt;
    }
    const std::string_view trailing = tail.substr(anchor);
    const auto end = flat_object_end(trailing, trailing.find('{'));
    if (!end) return std::nullopt;
    const std::string_view usage = trailing.substr(0, *end);
    for (const char* key :
         {"cost_usd", "input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens", "unpriced"})
        if (repeated(usage, key, Scope::Anywhere)) return std::nullopt;
    const std::string_view after_usage = std::string_view(trailing_members).substr(*end);
    if (repeated(after_usage, "duration_ms", Scope::Anywhere)) return std::nullopt;

    if (auto run = find_field(usage, "cost_usd", Scope::Anywhere, number_run)) {
        const auto cost = to_double(*run);
        if (!cost) return std::nullopt;
        r.cost_usd = *cost;
    }
    struct CountMember {
        const char* key;
        int64_t TallyScan::*field;
    };
    static constexpr CountMember count_members[] = {
        {"input_tokens", &TallyScan::input_tokens},
        {"output_tokens", &TallyScan::output_tokens},
        {"cache_read_tokens", &TallyScan::cache_read_tokens},
        {"cache_write_tokens", &TallyScan::cache_write_tokens},
    };
    for (const auto& m : count_members) {
        if (auto run = find_field(usage, m.key, Scope::Anywhere, number_run)) {
            const auto count = to_count(*run);
            if (!count) return std::nullopt;
            r.*m.field = *count;
        }
    }
    if (find_field(usage, "unpriced", Scope::Anywhere, any_value)) {
        // Anything but a text is left to the parser, which refuses it.
        auto pair = find_field(usage, "unpriced", Scope::Anywhere, text_value);
        if (!pair) return std::nullopt;
        run.unpriced = std::move(*pair);
    }
    if (auto digits = find_field(after_usage, "duration_ms", Scope::TopLevel, digit_run)) {
        const auto duration = to_int64(*digits);
        if (!duration) return std::nullopt;
        r.duration_ms = *duration;
    }
    return run;
}

std::optional<ScannedRun> full_parse(std::string_view text, const std::string& path) {
    ordered_json data;
    try {
        data = valid_text(text) ? common::loads(text) : common::loads(common::sanitize_utf8(text));
    } catch (const common::ValueError&) {
        return std::nullopt;
    }
    if (!data.is_object()) return std::nullopt;
    const auto model = data.find("model");
    if (model == data.end() || !truthy(*model)) return std::nullopt;
    models::Trajectory trajectory;
    try {
        trajectory = models::Trajectory::from_dict(data);
    } catch (const common::ValueError&) {
        return std::nullopt;
    } catch (const common::KeyError&) {
        return std::nullopt;
    } catch (const common::TypeError&) {
        return std::nullopt;
    }
    return ScannedRun{TallyScan::from_trajectory(trajectory, path), trajectory.total_usage().unpriced};
}

}  // namespace detail

// --- TallyScan ---------------------------------------------------------------------

int64_t TallyScan::total_tokens() const {
    int64_t sum = input_tokens;
    add_checked(sum, output_tokens, "input and output tokens");
    return sum;
}

COMMON_JSON_RECORD(TallyScan, path, agent, model, session_id, created_at, completed_at, usage_limited, duration_ms,
                   cost_usd, input_tokens, output_tokens, cache_read_tokens, cache_write_tokens)
ordered_json TallyScan::to_dict() const { return *this; }

std::optional<TallyScan> TallyScan::from_path(const std::string& path_text) {
    auto run = read_run(path_text);
    if (!run) return std::nullopt;
    return std::move(run->record);
}

std::optional<ScannedRun> read_run(const std::string& path_text) {
    bool unreadable = false;
    return detail::read_record(path_text, unreadable);
}

namespace detail {

std::optional<ScannedRun> read_record(const std::string& path_text, bool& unreadable) {
    unreadable = false;
    const std::string path = detail::as_path(path_text);
    // Non-blocking, so that a FIFO or a device named like a trajectory
    // cannot hold the scan; one open and one fstat serve both readings.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // A file that went away meanwhile is simply no longer there.
        unreadable = errno != ENOENT && errno != ENOTDIR;
        return std::nullopt;
    }
    const FileCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        unreadable = true;
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
    const auto size = static_cast<uint64_t>(st.st_size);

    std::array<char, HEAD_BYTES + TAIL_BYTES> window;
    std::string_view head;
    std::string_view tail;
    if (size <= HEAD_BYTES + TAIL_BYTES) {
        const auto n = read_at(fd, window.data(), static_cast<size_t>(size), 0);
        unreadable = !n;
        if (!n || *n == 0) return std::nullopt;
        tail = std::string_view(window.data(), *n);
        head = tail.substr(0, HEAD_BYTES);
    } else {
        const auto h = read_at(fd, window.data(), HEAD_BYTES, 0);
        const auto t = read_at(fd, window.data() + HEAD_BYTES, TAIL_BYTES, size - TAIL_BYTES);
        unreadable = !h || !t;
        if (!h || !t) return std::nullopt;
        head = std::string_view(window.data(), *h);
        tail = std::string_view(window.data() + HEAD_BYTES, *t);
    }
    if (auto record = detail::fast_extract(head, tail, size, path)) return record;
    // A file far larger than any trajectory whose windows the store's
    // layout does not explain is no trajectory to read whole.
    if (size > FULL_PARSE_MAX_BYTES) return std::nullopt;

    const auto text = read_whole(fd, size);
    unreadable = !text;
    if (!text) return std::nullopt;
    return detail::full_parse(*text, path);
}

}  // namespace detail

TallyScan TallyScan::from_trajectory(const models::Trajectory& trajectory, const std::optional<std::string>& path) {
    TallyScan r;
    if (path) r.path = detail::as_path(*path);
    r.agent = trajectory.agent;
    r.model = trajectory.model;
    r.session_id = trajectory.session_id;
    r.created_at = trajectory.created_at;
    r.completed_at = trajectory.completed_at;
    r.usage_limited = trajectory.usage_limited;
    r.duration_ms = trajectory.duration_ms;
    const models::UsageStats total = trajectory.total_usage();
    r.cost_usd = total.cost_usd;
    r.input_tokens = total.input_tokens;
    r.output_tokens = total.output_tokens;
    r.cache_read_tokens = total.cache_read_tokens;
    r.cache_write_tokens = total.cache_write_tokens;
    return r;
}

DirectoryScan TallyScan::iter_directory(const std::string& directory, ScanOptions options) {
    return DirectoryScan(directory, std::move(options));
}

double TallyScan::directory_total_cost(const std::string& directory, ScanOptions options) {
    double total = 0.0;
    DirectoryScan scan(directory, std::move(options));
    while (auto record = scan.next()) total += record->cost_usd;
    return total;
}

// --- TallyTotals -----------------------------------------------------------------

void TallyTotals::add(const TallyScan& record, bool without_rate) {
    TallyTotals next = *this;
    add_checked(next.count, 1, "records");
    // The priced turns of a run without a rate still cost what they cost;
    // the run is counted apart so that nobody reads the sum as complete.
    next.cost_usd += record.cost_usd;
    if (without_rate) add_checked(next.unpriced_runs, 1, "runs without a rate");
    add_checked(next.input_tokens, record.input_tokens, "input tokens");
    add_checked(next.output_tokens, record.output_tokens, "output tokens");
    add_checked(next.cache_read_tokens, record.cache_read_tokens, "cache-read tokens");
    add_checked(next.cache_write_tokens, record.cache_write_tokens, "cache-write tokens");
    add_checked(next.total_tokens, record.total_tokens(), "total tokens");
    add_checked(next.duration_ms, record.duration_ms, "durations");
    add_checked(next.usage_limited, record.usage_limited ? 1 : 0, "usage limits");
    *this = next;
}

COMMON_JSON_RECORD(TallyTotals, count, cost_usd, input_tokens, output_tokens, cache_read_tokens, cache_write_tokens,
                   total_tokens, duration_ms, usage_limited, unpriced_runs)
ordered_json TallyTotals::to_dict() const { return *this; }

// --- DirectoryScan -------------------------------------------------------------------

namespace {

struct GlobPart {
    std::string text;
    bool recursive = false;  // "**"
    bool literal = false;    // no wildcard: compared as it is
};

struct GlobPattern {
    std::vector<GlobPart> parts;
    // A pattern that can only name folders ("a/", "x/**") never yields a
    // file, so it takes no part in the walk.
    bool folders_only = false;
};

GlobPattern compile_pattern(const std::string& pattern) {
    if (pattern.empty()) throw common::ValueError("empty pattern");
    if (pattern.front() == '/')
        throw common::ValueError("pattern " + common::quote(pattern) + " must be relative to the folder");
    GlobPattern out;
    size_t pos = 0;
    while (pos <= pattern.size()) {
        size_t slash = pattern.find('/', pos);
        if (slash == npos) slash = pattern.size();
        std::string part = pattern.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..")
            throw common::ValueError("pattern " + common::quote(pattern) + " may not leave the folder with \"..\"");
        GlobPart p;
        p.recursive = part == "**";
        p.literal = part.find_first_of("*?[") == npos;
        p.text = std::move(part);
        // "**/**" walks the same folders as "**".
        if (p.recursive && !out.parts.empty() && out.parts.back().recursive) continue;
        out.parts.push_back(std::move(p));
    }
    out.folders_only = out.parts.empty() || out.parts.back().recursive || pattern.back() == '/';
    return out;
}

bool name_matches(const GlobPart& part, const std::string& name) {
    if (part.literal) return part.text == name;
    return ::fnmatch(part.text.c_str(), name.c_str(), FNM_NOESCAPE) == 0;
}

// A place in a pattern: the part that the entries of a folder must match.
struct Want {
    uint32_t pattern;
    uint32_t part;
    auto operator<=>(const Want&) const = default;
};

struct Folder {
    std::string rel;  // relative to the directory; "" for the directory itself
    bool via_link = false;
    std::vector<Want> wants;
};

struct Entry {
    std::string name;
    unsigned char type;  // DT_REG, DT_DIR, DT_LNK or another kind
};

struct Candidate {
    std::string rel;
    bool via_link = false;
    unsigned char type = DT_UNKNOWN;
};

std::string join_rel(const std::string& rel, const std::string& name) {
    return rel.empty() ? name : rel + "/" + name;
}

std::string join_root(const std::string& root, const std::string& rel) {
    if (rel.empty()) return root;
    if (root == ".") return rel;
    return root.back() == '/' ? root + rel : root + "/" + rel;
}

bool is_dir_path(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

struct DirectoryScan::State {
    std::string root;  // the directory as a path
    std::vector<GlobPattern> patterns;
    std::unordered_set<std::string> skip;

    bool started = false;
    bool walking = false;
    std::string real_root;
    // Real paths of the files taken: a file reached twice counts once.
    std::unordered_set<std::string> seen;

    Folder current;
    std::vector<Entry> entries;
    size_t next_entry = 0;
    std::vector<Folder> subfolders;  // of `current`, in listing order
    std::vector<Folder> pending;     // folders still to list; the next one last

    // Matches of every pattern but the first, in walk order: records come
    // pattern by pattern, yet each folder is listed once.
    std::vector<std::vector<Candidate>> later;
    size_t later_pattern = 1;
    size_t later_index = 0;

    void start();
    void list(Folder folder);
    std::optional<Candidate> visit(const Entry& entry);
    std::optional<ScannedRun> take(const Candidate& candidate);
    std::vector<Want> closure(std::vector<Want> wants) const;

    // Folders that could not be listed and files that could not be read.
    std::vector<std::string> unreadable;
};

std::vector<Want> DirectoryScan::State::closure(std::vector<Want> wants) const {
    // "**" also matches no folder at all: the part after it applies here too.
    const size_t n = wants.size();
    for (size_t i = 0; i < n; ++i)
        if (patterns[wants[i].pattern].parts[wants[i].part].recursive)
            wants.push_back({wants[i].pattern, wants[i].part + 1});
    std::sort(wants.begin(), wants.end());
    wants.erase(std::unique(wants.begin(), wants.end()), wants.end());
    return wants;
}

void DirectoryScan::State::start() {
    started = true;
    later.resize(patterns.size());
    if (!is_dir_path(root)) return;
    char* real = ::realpath(root.c_str(), nullptr);
    if (!real) return;
    real_root = real;
    std::free(real);
    std::vector<Want> wants;
    for (uint32_t p = 0; p < patterns.size(); ++p)
        if (!patterns[p].folders_only) wants.push_back({p, 0});
    if (wants.empty()) return;
    walking = true;
    list(Folder{"", false, closure(std::move(wants))});
}

void DirectoryScan::State::list(Folder folder) {
    current = std::move(folder);
    entries.clear();
    next_entry = 0;
    const std::string path = join_root(root, current.rel);
    // A folder that cannot be listed contributes nothing but its name.
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        if (errno != ENOENT && errno != ENOTDIR) unreadable.push_back(path);
        return;
    }
    while (const dirent* d = ::readdir(dir)) {
        const std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = d->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            const std::string child = join_root(root, join_rel(current.rel, std::string(name)));
            if (::lstat(child.c_str(), &st) == 0)
                type = S_ISREG(st.st_mode)   ? DT_REG
                       : S_ISDIR(st.st_mode) ? DT_DIR
                       : S_ISLNK(st.st_mode) ? DT_LNK
                                             : DT_FIFO;
        }
        entries.push_back(Entry{std::string(name), type});
    }
    ::closedir(dir);
}

std::optional<Candidate> DirectoryScan::State::visit(const Entry& entry) {
    std::vector<Want> inside;
    std::vector<uint32_t> matched;
    std::optional<bool> dir_through_link;
    const std::string rel = join_rel(current.rel, entry.name);
    for (const Want& want : current.wants) {
        const GlobPattern& pattern = patterns[want.pattern];
        const GlobPart& part = pattern.parts[want.part];
        if (part.recursive) {
            // "**" never enters a link, so a link cycle cannot trap the walk.
            if (entry.type == DT_DIR) inside.push_back(want);
            continue;
        }
        if (!name_matches(part, entry.name)) continue;
        if (want.part + 1 == pattern.parts.size()) {
            matched.push_back(want.pattern);
            continue;
        }
        bool is_dir = entry.type == DT_DIR;
        if (entry.type == DT_LNK) {
            if (!dir_through_link) dir_through_link = is_dir_path(join_root(root, rel));
            is_dir = *dir_through_link;
        }
        if (is_dir) inside.push_back({want.pattern, want.part + 1});
    }
    if (!inside.empty())
        subfolders.push_back(Folder{rel, current.via_link || entry.type == DT_LNK, closure(std::move(inside))});
    std::sort(matched.begin(), matched.end());
    matched.erase(std::unique(matched.begin(), matched.end()), matched.end());
    std::optional<Candidate> now;
    for (uint32_t p : matched) {
        Candidate c{rel, current.via_link, entry.type};
        if (p == 0)
            now = std::move(c);
        else
            later[p].push_back(std::move(c));
    }
    return now;
}

std::optional<ScannedRun> DirectoryScan::State::take(const Candidate& c) {
    const std::string path = join_root(root, c.rel);
    if (c.type != DT_REG) {
        // A link to a regular file counts as one; a dangling link does not.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            if (errno == EACCES || errno == EIO) unreadable.push_back(path);
            return std::nullopt;
        }
        if (!S_ISREG(st.st_mode)) return std::nullopt;
    }
    if (!skip.empty()) {
        size_t pos = 0;
        while (pos <= c.rel.size()) {
            size_t slash = c.rel.find('/', pos);
            if (slash == npos) slash = c.rel.size();
            if (skip.count(c.rel.substr(pos, slash - pos))) return std::nullopt;
            pos = slash + 1;
        }
    }
    // Skipped paths stay out of `seen`, so a link elsewhere to a skipped
    // file still counts it once.
    std::string real;
    if (c.via_link || c.type == DT_LNK) {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (!resolved) return std::nullopt;
        real = resolved;
        std::free(resolved);
    } else {
        real = join_root(real_root, c.rel);
    }
    if (!seen.insert(std::move(real)).second) return std::nullopt;
    bool failed = false;
    auto record = detail::read_record(path, failed);
    if (failed) unreadable.push_back(detail::as_path(path));
    return record;
}

DirectoryScan::DirectoryScan(const std::string& directory, ScanOptions options) : state_(std::make_unique<State>()) {
    state_->root = detail::as_path(directory);
    for (const auto& p : options.patterns) state_->patterns.push_back(compile_pattern(p));
    state_->skip.insert(options.skip_parts.begin(), options.skip_parts.end());
}

DirectoryScan::~DirectoryScan() = default;

const std::vector<std::string>& DirectoryScan::unreadable() const { return state_->unreadable; }
DirectoryScan::DirectoryScan(DirectoryScan&&) noexcept = default;
DirectoryScan& DirectoryScan::operator=(DirectoryScan&&) noexcept = default;

std::optional<TallyScan> DirectoryScan::next() {
    auto run = next_run();
    if (!run) return std::nullopt;
    return std::move(run->record);
}

std::optional<ScannedRun> DirectoryScan::next_run() {
    State& s = *state_;
    if (!s.started) s.start();
    while (s.walking) {
        if (s.next_entry < s.entries.size()) {
            const Entry& entry = s.entries[s.next_entry++];
            if (auto candidate = s.visit(entry))
                if (auto record = s.take(*candidate)) return record;
            continue;
        }
        // The folder is done: its subfolders come next, the first listed first.
        for (auto it = s.subfolders.rbegin(); it != s.subfolders.rend(); ++it) s.pending.push_back(std::move(*it));
        s.subfolders.clear();
        if (s.pending.empty()) {
            s.walking = false;
            s.entries.clear();
            break;
        }
        Folder folder = std::move(s.pending.back());
        s.pending.pop_back();
        s.list(std::move(folder));
    }
    while (s.later_pattern < s.later.size()) {
        auto& matches = s.later[s.later_pattern];
        if (s.later_index < matches.size()) {
            const Candidate c = std::move(matches[s.later_index++]);
            if (auto record = s.take(c)) return record;
            continue;
        }
        std::vector<Candidate>().swap(matches);
        ++s.later_pattern;
        s.later_index = 0;
    }
    return std::nullopt;
}

}  // namespace kro::tallyscan
