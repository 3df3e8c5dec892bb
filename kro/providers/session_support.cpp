/*
 * Small helpers that provider sessions call on their own, with no required order: time stamps and
 * random ids, checks on resume keys and tool-server names, a write to a new private file, the
 * forwarding of one block to an optional display and the agent log, and forgiving readers of JSON
 * event lines, members and options. The only state kept between calls is the per-thread generator
 * of uuid4 and the function-local statics that hold the UUID pattern. The member readers answer
 * "", 0 or none for input of the wrong shape, while the checks and text_list_option throw.
 */
#include "kro/providers/session_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/regex.hpp"
#include "common/saturating.hpp"
#include "common/text.hpp"

namespace kro::providers::session_support {

std::string iso_now() {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    // Microseconds within the current second, taken from the same time point as t so the fraction
    // belongs to the seconds printed: a count ending in ...7123456 µs gives 123456.
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[96];
    // %06lld pads with zeros, so 42 µs prints as ".000042".
    std::snprintf(out, sizeof out, "%s.%06lld+00:00", buf, static_cast<long long>(micros));
    return out;
}

std::string uuid4() {
    // One generator per thread, seeded once from random_device on that thread's first call, so
    // calls need no lock.
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    uint64_t a = gen(), b = gen();
    // The top four bits of the third group (bits 12–15 of a) become 4, the version digit.
    a = (a & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;
    // The top two bits of b become binary 10, so the fourth group starts with 8, 9, a or b.
    b = (b & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
    char out[40];
    // a gives 8, 4 and 4 hex digits (bits 63–32, 31–16, 15–0) and b gives 4 and 12; the 36
    // characters and the NUL fit in 40.
    std::snprintf(out, sizeof out, "%08llx-%04llx-%04llx-%04llx-%012llx", (unsigned long long)(a >> 32),
                  (unsigned long long)((a >> 16) & 0xFFFF), (unsigned long long)(a & 0xFFFF),
                  (unsigned long long)(b >> 48), (unsigned long long)(b & 0xFFFFFFFFFFFFull));
    return out;
}

const ResumeKeyForm& UUID_RESUME_KEY() {
    static const common::Regex uuid(R"([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})");
    // form holds a reference to uuid, and both are statics built once, so the reference stays
    // valid for the whole program.
    static const ResumeKeyForm form{uuid, "a UUID"};
    return form;
}

void check_resume_key(std::string_view program, std::string_view key, const ResumeKeyForm& form) {
    // The whole key must match: a key with anything around a UUID fails.
    if (form.pattern.fullmatch(key)) return;
    throw common::ValueError("resume_key " + common::repr(key) + " is not a session id of " + std::string(program) +
                             " (" + std::string(form.description) + ")");
}

void write_private_file(const std::string& path, std::string_view text) {
    // With O_CREAT | O_EXCL an existing path fails, and the file is created with no more than
    // owner read and write.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) common::raise_os_error(errno, path);
    while (!text.empty()) {
        // write may take fewer bytes than asked; the loop goes on from the first unwritten byte.
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because close may change it.
            int e = errno;
            ::close(fd);
            common::raise_os_error(e, path);
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    // A failed close is reported as an error of this path.
    if (::close(fd) != 0) common::raise_os_error(errno, path);
}

void check_server_names(const std::vector<models::MCPServer>& servers) {
    std::set<std::string> seen;
    for (const auto& s : servers) {
        // An empty name fails. The cast to unsigned char keeps isalnum defined for bytes above
        // 127.
        bool ok = !s.name.empty();
        for (char c : s.name)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) ok = false;
        if (!ok)
            throw common::ValueError("MCP server name " + common::repr(s.name) +
                                     " is not allowed: use only letters, digits, '_' and '-'");
        // The characters are checked before duplicates, so a bad name repeated reports the
        // characters.
        if (!seen.insert(s.name).second)
            throw common::ValueError("MCP server name " + common::repr(s.name) + " is given twice");
    }
}

void show_block(const models::ContentBlock& block, display::Display* display, logger::AgentLogger* log) {
    // Of the three block kinds each goes to its own display and log call; a block of any other
    // kind is neither shown nor logged.
    if (auto* text = std::get_if<models::TextBlock>(&block)) {
        if (display) display->on_text(*text);
        logger::log_text(log, *text);
    } else if (auto* thinking = std::get_if<models::ThinkingBlock>(&block)) {
        if (display) display->on_thinking(*thinking);
        logger::log_thinking(log, *thinking);
    } else if (auto* tool = std::get_if<models::ToolUse>(&block)) {
        if (display) display->on_tool_call(*tool);
        logger::log_tool_call(log, *tool);
    }
}

void show_tool_result(const models::ToolUse& block, display::Display* display, logger::AgentLogger* log) {
    if (display) display->on_tool_result(block);
    logger::log_tool_result(log, block);
}

std::optional<common::ordered_json> parse_event(std::string_view line) {
    std::string_view s = line;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // A line that does not start with '{' never reaches the parser, so notices printed among
    // events cost nothing.
    if (s.empty() || s.front() != '{') return std::nullopt;
    common::ordered_json event = common::loads_or_discarded(s);
    // A line that parses to an array or a scalar is also none.
    if (event.is_discarded() || !event.is_object()) return std::nullopt;
    return event;
}

std::string text_of(const common::ordered_json& object, std::string_view key) {
    if (!object.is_object()) return "";
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t count_of(const common::ordered_json& object, std::string_view key) {
    if (!object.is_object()) return 0;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return 0;
    // Floats go through saturating_count, which drops the fraction and clamps at the ends of
    // int64_t.
    if (it->is_number_float()) return common::saturating_count(it->get<double>());
    if (it->is_number_unsigned()) return common::saturating_count(it->get<uint64_t>());
    // Signed integers are returned as they are, negative ones included.
    return it->get<int64_t>();
}

std::optional<std::vector<std::string>> text_list_option(const provider::Options& options, std::string_view name) {
    if (!options.is_object()) return std::nullopt;
    auto it = options.find(name);
    if (it == options.end() || it->is_null()) return std::nullopt;
    std::vector<std::string> out;
    if (it->is_array())
        for (const auto& v : *it) {
            // The loop stops at the first non-string, leaving out shorter than the array, which
            // the check below turns into a TypeError: ["a", 1] fails while [] gives an empty list.
            if (!v.is_string()) break;
            out.push_back(v.get<std::string>());
        }
    if (!it->is_array() || out.size() != it->size())
        throw common::TypeError(std::string(name) + " must be a list of strings or None");
    return out;
}

}  // namespace kro::providers::session_support
