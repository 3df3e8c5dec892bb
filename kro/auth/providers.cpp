/*
 * Holds what the agent definitions share: the table of managed files, the three provider
 * singletons, the kept .claude.json keys and the helpers that locate, read and date host files.
 * Each table is a function-local static built on its first call, so its order and contents stay
 * fixed afterwards. path_text normalizes every path that reaches messages or the manifest, and
 * home_path joins before it normalizes. read_file caps the size, and read_json adds a UTF-8 check
 * and parsing. utc_from_millis and isoformat turn a millisecond expiry into a microsecond
 * timestamp and back into ISO text.
 */
#include "kro/auth/providers.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "kro/auth/json_text.hpp"

namespace kro::auth::providers {

// A function-local static, so it is built once on first use and every credential module prints on
// the same object.
console::Console& console() {
    static console::Console instance;
    return instance;
}

const std::vector<ManagedFile>& MANAGED_FILES() {
    static const std::vector<ManagedFile> table = [] {
        // Credential rows are bound from the host read-write with mode 0600 and are always
        // required; config rows are copied with mode 0644. In both, the container target equals
        // the host path relative to the home.
        auto credential = [](const char* agent, const char* src, const char* home) {
            return ManagedFile{agent, ManifestFile{src, home, home, "credential", "bind", "0600"}, true};
        };
        auto config = [](const char* agent, const char* src, const char* home, bool required) {
            return ManagedFile{agent, ManifestFile{src, home, home, "config", "copy", "0644"}, required};
        };
        // status compares manifest entries against these rows field by field, so changing any
        // field here makes existing manifests fail the docker flag check.
        return std::vector<ManagedFile>{
            credential("claude", "claude/credentials.json", ".claude/.credentials.json"),
            config("claude", "claude/config.json", ".claude.json", true),
            credential("codex", "codex/auth.json", ".codex/auth.json"),
            config("codex", "codex/config.toml", ".codex/config.toml", false),
            credential("opencode", "opencode/auth.json", ".local/share/opencode/auth.json"),
            config("opencode", "opencode/opencode.jsonc", ".config/opencode/opencode.jsonc", false),
            config("opencode", "opencode/opencode.json", ".config/opencode/opencode.json", false),
        };
    }();
    return table;
}

// The pointers refer to function-local statics, so they stay valid for the rest of the program;
// each key is the provider's own name().
const std::vector<std::pair<std::string, const AgentAuthProvider*>>& PROVIDERS() {
    static const ClaudeAuthProvider claude;
    static const CodexAuthProvider codex;
    static const OpencodeAuthProvider opencode;
    static const std::vector<std::pair<std::string, const AgentAuthProvider*>> table = {
        {claude.name(), &claude}, {codex.name(), &codex}, {opencode.name(), &opencode}};
    return table;
}

const AgentAuthProvider* find_provider(std::string_view name) {
    for (const auto& [key, provider] : PROVIDERS())
        if (key == name) return provider;
    return nullptr;
}

const std::vector<std::string>& CLAUDE_JSON_KEEP_KEYS() {
    static const std::vector<std::string> keys = {
        "oauthAccount",          "userID",
        "hasCompletedOnboarding", "lastOnboardingVersion",
        "numStartups",           "installMethod",
        "firstStartTime",        "claudeCodeFirstTokenDate",
        "s1mAccessCache",        "passesEligibilityCache",
        "groveConfigCache",      "sonnet45MigrationComplete",
        "opus45MigrationComplete", "opusProMigrationComplete",
        "thinkingMigrationComplete", "autoUpdates",
    };
    return keys;
}

namespace detail {

// Returns the first row whose agent and src both match; the manifest entry is copied out of the
// table.
ManifestFile managed_file(std::string_view agent, std::string_view src) {
    for (const auto& row : MANAGED_FILES())
        if (row.agent == agent && row.file.src == src) return row.file;
    throw common::KeyError("no managed file " + std::string(src) + " for " + std::string(agent));
}

// For example, "//a//./b/" becomes "//a/b", while "///a" becomes "/a" because only exactly two
// leading slashes are kept. "/" stays "/", "./" becomes ".", and "a/../b" keeps its "..".
std::string path_text(std::string_view path) {
    if (path.empty()) return ".";
    std::string prefix;
    if (path.size() >= 2 && path[0] == '/' && path[1] == '/' && (path.size() == 2 || path[2] != '/'))
        prefix = "//";
    else if (path[0] == '/')
        prefix = "/";
    std::vector<std::string> parts;
    for (const auto& part : common::split(path, "/"))
        if (!part.empty() && part != ".") parts.push_back(part);
    std::string body = common::join(parts, "/");
    // This holds only for input made of "." components and slashes that does not start with "/",
    // such as "./.".
    if (prefix.empty() && body.empty()) return ".";
    return prefix + body;
}

std::string home_path(const std::string& src_home, std::string_view relative) {
    return path_text(common::paths::join(src_home, relative));
}

health::Timestamp utc_from_millis(const common::ordered_json& millis) {
    // Booleans pass this check, so true counts as 1 ms; the error text follows the form of a
    // failed division.
    if (!millis.is_number() && !millis.is_boolean() && !json_text::is_big_int(millis))
        throw common::TypeError("unsupported operand type for /: '" + std::string(millis.type_name()) + "' and 'int'");
    const double seconds = json_text::to_double(millis) / 1000.0;
    // Whole seconds and a microsecond count rounded half to even, carried
    // into the seconds when it reaches a whole one.
    double whole = 0;
    // For example, -1 ms gives seconds -0.001: modf yields whole -0 and a fraction of -1000 µs,
    // which the branch below turns into whole -1 and 999000 µs, i.e. one millisecond before the
    // epoch.
    double fraction = std::modf(seconds, &whole) * 1e6;
    double micros = std::nearbyint(fraction);  // default rounding mode: ties to even
    // When rounding pushes the fraction to a full second (for example 999999.6 µs becomes
    // 1000000), it is carried into `whole` so micros stays in the range 0 to 999999.
    if (micros >= 1e6) {
        micros -= 1e6;
        whole += 1.0;
    } else if (micros < 0) {
        micros += 1e6;
        whole -= 1.0;
    }
    // Years 1 to 9999 only: beyond that a date has no ISO form here.
    constexpr double MIN_SECONDS = -62135596800.0;  // 0001-01-01T00:00:00Z
    constexpr double MAX_SECONDS = 253402300799.0;  // 9999-12-31T23:59:59Z
    // The test is written negated so that NaN and infinities, which fail both comparisons, are
    // also refused; it also keeps the int64 cast below in range.
    if (!(whole >= MIN_SECONDS && whole <= MAX_SECONDS)) throw common::ValueError("year is out of range");
    using namespace std::chrono;
    return health::Timestamp(duration_cast<microseconds>(std::chrono::seconds(static_cast<int64_t>(whole))) +
                             microseconds(static_cast<int64_t>(micros)));
}

std::string isoformat(health::Timestamp instant) {
    using namespace std::chrono;
    // floor rounds toward negative infinity, so an instant before the epoch gets the previous day
    // and a non-negative time of day. For example, -1 s formats as "1969-12-31T23:59:59+00:00".
    const auto day = floor<days>(instant);
    const year_month_day ymd(day);
    const hh_mm_ss<microseconds> time(instant - day);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    std::string out = buf;
    // For example, 1.5 s after the epoch gives "1970-01-01T00:00:01.500000+00:00", and a whole
    // second gives no fraction.
    if (const auto us = time.subseconds().count(); us != 0) {
        std::snprintf(buf, sizeof buf, ".%06d", static_cast<int>(us));
        out += buf;
    }
    return out + "+00:00";
}

common::ordered_json read_json(const std::string& path, size_t limit) {
    // The size cap is enforced by read_file before anything is parsed, and the UTF-8 check comes
    // before parsing. The decode error names the file through repr and never quotes the content.
    const std::string text = read_file(path, limit);
    if (!common::valid_utf8(text)) throw common::UnicodeDecodeError("'utf-8' codec can't decode " + common::repr(path));
    try {
        // Only ValueError and types derived from it are rewrapped with the path; any other
        // exception passes through unchanged.
        return json_text::parse(text);
    } catch (const common::ValueError& e) {
        // The parser names only the place; the file is named here.
        throw common::ValueError(path + ": " + e.what());
    }
}

std::string read_file(const std::string& path, size_t limit) { return common::files::read_capped(path, limit); }

}  // namespace detail

}  // namespace kro::auth::providers
