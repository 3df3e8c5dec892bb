#pragma once
// Regular expressions through PCRE2: UTF + UCP, LF newlines, JIT, compiled
// once per Regex object. The system's patterns use a few escapes that PCRE2
// reads otherwise, so they are translated: \s and \S mean common::is_space
// (which counts \x1c-\x1f), and \Z the very end of the subject. \w is
// PCRE2's UCP \w, which is [\p{L}\p{N}_] here. Offsets are byte offsets
// into the UTF-8 subject.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

class Regex;

// One match. Holds a view of the subject: the subject must outlive it.
class Match {
public:
    Match() = default;
    // Group text; empty when the group did not take part.
    std::string_view group(int n = 0) const;
    std::string_view group(std::string_view name) const;
    std::string str(int n = 0) const { return std::string(group(n)); }
    std::string str(std::string_view name) const { return std::string(group(name)); }
    bool matched(int n) const;
    bool matched(std::string_view name) const;
    // Byte offsets; npos when the group did not take part.
    size_t start(int n = 0) const;
    size_t end(int n = 0) const;
    size_t start(std::string_view name) const;
    size_t end(std::string_view name) const;
    int group_count() const { return static_cast<int>(spans_.size() / 2) - 1; }
    std::string_view subject() const { return subject_; }

private:
    friend class Regex;
    std::string_view subject_;
    std::vector<size_t> spans_;  // start, end pairs; npos when unset
    const Regex* re_ = nullptr;
};

class Regex {
public:
    enum Flags : uint32_t {
        NONE = 0,
        IGNORECASE = 1u << 0,
        MULTILINE = 1u << 1,
        DOTALL = 1u << 2,
        VERBOSE = 1u << 3,
    };

    explicit Regex(std::string_view pattern, uint32_t flags = NONE);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    // First match at or after byte `pos`.
    std::optional<Match> search(std::string_view subject, size_t pos = 0) const;
    // Match anchored at byte `pos`.
    std::optional<Match> match(std::string_view subject, size_t pos = 0) const;
    // Match covering the whole subject.
    std::optional<Match> fullmatch(std::string_view subject) const;
    // Every non-overlapping match, left to right, empty ones included; after
    // an empty match the scan first tries a non-empty one at the same place,
    // then moves on one character.
    std::vector<Match> finditer(std::string_view subject) const;
    // Calls `fn` for every match; stop early by returning false.
    void for_each(std::string_view subject, const std::function<bool(const Match&)>& fn) const;
    // Replaces matches with what `fn` returns; count 0 means all.
    std::string sub(std::string_view subject, const std::function<std::string(const Match&)>& fn,
                    size_t count = 0) const;
    // Replaces matches with a template: \1, \g<1>, \g<name>, \n, \t, \\.
    std::string sub(std::string_view subject, std::string_view repl, size_t count = 0) const;
    std::vector<std::string> split(std::string_view subject) const;

    int group_index(std::string_view name) const;  // -1 when unknown
    int group_count() const;
    const std::string& pattern() const { return pattern_; }

    // Template expansion for one match (as used by sub with a template).
    std::string expand(const Match& m, std::string_view repl) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string pattern_;
    bool search_from(std::string_view subject, size_t pos, uint32_t options, Match& out) const;
};

// Escapes every character that has a meaning in a pattern.
std::string regex_escape(std::string_view text);

// Translates the system's pattern syntax to PCRE2 syntax (exposed for tests).
std::string translate_pattern(std::string_view pattern);

}  // namespace common
