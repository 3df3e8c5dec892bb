/*
 * Runs one turn of the program through its full-screen terminal interface: each send spawns it on
 * a pseudo-terminal with the message as its last argument, then loops reading the screen output
 * and watching the child's pidfd while it drains, at intervals, the JSON-lines transcript the
 * program writes for this session id. Transcript records become blocks, usage and a completion
 * flag; until the first record arrives, the cleaned screen text is searched for the phrases of
 * blocking screens. The loop ends on completion, a blocking screen, exit, the overall time limit
 * or a stall, after which TuiChild stops the child and send turns the outcome into a Turn or an
 * error. TuitailProvider builds sessions from options, and a resumed session is marked as sent so
 * its first command resumes.
 */
#include "kro/providers/tuitail.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "common/env_paths.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/regex.hpp"
#include "common/saturating.hpp"
#include "common/text.hpp"
#include "kro/pricing.hpp"
#include "kro/providers/child_process.hpp"
#include "kro/providers/session_support.hpp"

namespace kro::providers::tuitail {

using common::ordered_json;
namespace support = session_support;
namespace fs = std::filesystem;

namespace {

const common::log::Logger log{"kro.providers.tuitail"};

constexpr char ESC = '\x1b';
constexpr char BEL = '\x07';
// An unfinished operating-system command longer than this is taken as text
// (it will never end): the hold stays bounded.
constexpr std::size_t MAX_HELD_SEQUENCE = 64 * 1024;
// Both read loops keep a buffer of this size on the stack.
constexpr std::size_t READ_CHUNK = 65536;
// A drain reads the transcript in chunks of this size, so memory stays at
// one chunk and the longest line.
constexpr std::size_t DRAIN_CHUNK = 1 << 20;
// The longest a poll waits, so the time limit, interrupts and the transcript are checked at least
// this often when the screen is quiet.
constexpr int WAIT_MS = 200;

// Cursor movements: the program draws blanks with them.
bool moves_cursor(char final_byte) { return std::string_view("ABCDEFGHfd").find(final_byte) != std::string_view::npos; }

// Bytes at the end of `s` that start a multi-byte character not yet complete.
std::size_t unfinished_utf8(std::string_view s) {
    // Looks back at most three bytes, since a lead byte followed by three continuation bytes is
    // already complete. A three-byte lead followed by one continuation byte gives 2 (needs 3 > 2
    // found); a complete character or an ASCII last byte gives 0.
    const std::size_t n = s.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        unsigned char c = static_cast<unsigned char>(s[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return need > back ? back : 0;
    }
    return 0;
}

// Cleans `s` (valid UTF-8) into `out`; returns where an unfinished sequence
// starts (s.size() when none), unless `final`, where everything is taken.
std::size_t clean_into(std::string_view s, std::string& out, bool final) {
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = s[i];
        if (c == ESC) {
            // A lone ESC at the end may begin a sequence that the next feed completes, so it is
            // held; at the end of input it is kept as text.
            if (i + 1 >= n) {
                if (!final) return i;
                out += c;
                ++i;
                continue;
            }
            if (s[i + 1] == ']') {
                std::size_t j = i + 2;
                std::size_t end = std::string_view::npos;
                for (; j < n; ++j) {
                    if (s[j] == BEL) {
                        end = j + 1;
                        break;
                    }
                    if (s[j] == ESC && j + 1 < n && s[j + 1] == '\\') {
                        end = j + 2;
                        break;
                    }
                }
                if (end != std::string_view::npos) {
                    i = end;
                    continue;
                }
                // Held only while the rest of the input is at most MAX_HELD_SEQUENCE bytes; past
                // that the ESC is written as text and scanning goes on at the next byte, so the
                // unended command's body shows as text.
                if (!final && n - i <= MAX_HELD_SEQUENCE) return i;
                out += c;  // never ended: stays as text
                ++i;
                continue;
            }
            // A control sequence: parameter bytes 0x30–0x3F, then intermediate bytes 0x20–0x2F,
            // then one final byte 0x40–0x7E. ESC [ 1 ; 5 H becomes one space, while ESC [ 3 1 m (a
            // colour) vanishes.
            if (s[i + 1] == '[') {
                std::size_t j = i + 2;
                while (j < n && s[j] >= 0x30 && s[j] <= 0x3F) ++j;
                while (j < n && s[j] >= 0x20 && s[j] <= 0x2F) ++j;
                // Input ran out before the final byte: held for the next feed, or the ESC kept as
                // text at the end.
                if (j >= n) {
                    if (!final) return i;
                    out += c;
                    ++i;
                    continue;
                }
                if (s[j] >= 0x40 && s[j] <= 0x7E) {
                    if (moves_cursor(s[j])) out += ' ';
                    i = j + 1;
                    continue;
                }
            }
            // Any other escape keeps its ESC as text and the next byte is read as ordinary input;
            // last_screen_line removes these leftovers later.
            out += c;
            ++i;
            continue;
        }
        // Carriage returns are dropped; line breaks stay as '\n'.
        if (c == '\r') {
            ++i;
            continue;
        }
        // This two-byte pair is written as one ordinary space, so the spaced phrase searches see a
        // blank there.
        if (c == '\xC2' && i + 1 < n && s[i + 1] == '\xA0') {
            out += ' ';
            i += 2;
            continue;
        }
        out += c;
        ++i;
    }
    return n;
}

// The blocking screens, in the order their labels win.
enum Screen : int { AUTH, LIMIT, TRUST, BYPASS, API_KEY, SCREENS };
// Indexed by Screen, so the labels must stay in the enum's order.
constexpr std::array<std::string_view, SCREENS> SCREEN_LABELS = {
    AUTH_BLOCKED, RATE_LIMIT, WORKSPACE_TRUST_BLOCKED, BYPASS_PERMISSIONS_BLOCKED, API_KEY_BLOCKED};

// One phrase of a blocking screen; a screen shows when any of its whole phrases is seen, or when
// all of its halves are.
struct Phrase {
    std::string_view text;
    bool compact;  // searched in the text without anything but [a-z0-9]
    Screen screen;
    // One half of a test of two phrases: the screen shows only when both
    // halves of it do.
    bool half = false;
};
// A compact phrase is searched only in the compact tail; every other phrase in both tails. "do you
// trust" and "folder" show TRUST only together, while "workspacetrust" alone is enough.
constexpr std::array<Phrase, 14> PHRASES = {{
    {"failed to authenticate", false, AUTH},
    {"api error: 403", false, AUTH},
    {"pleaserunlogin", true, AUTH},
    {"hit your limit", false, LIMIT},
    {"out of usage", false, LIMIT},
    {"usage limit", false, LIMIT},
    {"do you trust", false, TRUST, true},
    {"folder", false, TRUST, true},
    {"workspacetrust", true, TRUST},
    {"itrustthisfolder", true, TRUST},
    // "WARNING: Claude Code running in Bypass Permissions mode ... Yes, I
    // accept"; the status line of that mode says "bypass permissions on".
    {"bypasspermissionsmode", true, BYPASS, true},
    {"yesiaccept", true, BYPASS, true},
    // "Detected a custom API key in your environment ... Do you want to use
    // this API key?"
    {"doyouwanttousethisapikey", true, API_KEY},
    {"detectedacustomapikey", true, API_KEY},
}};
// The longest phrase, "doyouwanttousethisapikey", has 24 bytes; a tail of 32 lets a phrase split
// across two feeds still be found.
constexpr std::size_t TAIL_KEEP = 32;  // longer than every phrase

// Keeps only a–z and 0–9, so it expects lowered text: "API Error: 403" lowered gives
// "apierror403".
std::string compact_of(std::string_view lower) {
    std::string out;
    out.reserve(lower.size());
    for (char c : lower)
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
    return out;
}

// The lower case of screen text, for finding ASCII phrases in it: ASCII
// letters lowered, and of the other characters only the two whose lower
// case holds an ASCII letter (U+0130 gives "i" and a combining dot, the
// Kelvin sign gives "k"); the rest stay as they are, which finds what
// common::lower's full mapping would find, at the cost of a copy.
std::string lower_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c + 32);
        } else if (c == 0xC4 && i + 1 < s.size() && s[i + 1] == '\xB0') {
            out += "i\xCC\x87";
            ++i;
        } else if (c == 0xE2 && s.compare(i, 3, "\xE2\x84\xAA") == 0) {
            out += 'k';
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Built once, in the order of PHRASES, so index i is phrase i; compaction leaves a compact phrase
// unchanged.
const std::vector<std::string>& compact_phrases() {
    static const std::vector<std::string> out = [] {
        std::vector<std::string> v;
        for (const auto& p : PHRASES) v.push_back(compact_of(p.text));
        return v;
    }();
    return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Used on the drawn message, so it can be matched against the screen whatever blanks the screen
// puts between its characters.
std::string without_blanks(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (!is_blank(c)) out += c;
    return out;
}

// For each prefix of `s`, the length of its longest proper prefix that is
// also its suffix: where a search goes on after a mismatch.
std::vector<std::size_t> borders(std::string_view s) {
    // For "abab" the result is [0, 0, 1, 2]: at index 2 "a" is both prefix and suffix, at index 3
    // "ab" is.
    std::vector<std::size_t> out(s.size(), 0);
    for (std::size_t i = 1, k = 0; i < s.size(); ++i) {
        while (k > 0 && s[i] != s[k]) k = out[k - 1];
        if (s[i] == s[k]) ++k;
        out[i] = k;
    }
    return out;
}

void keep_tail(std::string& s) {
    if (s.size() > TAIL_KEEP) s.erase(0, s.size() - TAIL_KEEP);
}

// 3.0 counts as whole and 2.5 does not, so count() gives 0 for a fractional token count instead of
// cutting it.
bool whole_number(const ordered_json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) return true;
    if (!v.is_number_float()) return false;
    double d = v.get<double>();
    return std::trunc(d) == d;
}

int64_t count(const ordered_json& usage, std::string_view key) {
    auto it = usage.find(key);
    if (it == usage.end() || !whole_number(*it)) return 0;
    if (it->is_number_float()) return common::saturating_count(it->get<double>());
    if (it->is_number_unsigned()) return common::saturating_count(it->get<uint64_t>());
    return it->get<int64_t>();
}

// Each field is subtracted with saturation; used to turn the running usage of one message id into
// what it added since its last record.
models::UsageStats minus(const models::UsageStats& a, const models::UsageStats& b) {
    models::UsageStats out;
    out.input_tokens = common::saturating_sub(a.input_tokens, b.input_tokens);
    out.output_tokens = common::saturating_sub(a.output_tokens, b.output_tokens);
    out.cache_read_tokens = common::saturating_sub(a.cache_read_tokens, b.cache_read_tokens);
    out.cache_write_tokens = common::saturating_sub(a.cache_write_tokens, b.cache_write_tokens);
    return out;
}

bool is_uuid(std::string_view s) {
    static const common::Regex uuid(R"([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})");
    return uuid.fullmatch(s).has_value();
}

std::string_view strip_ws(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// The last line of the screen that says something, for error messages:
// the sequences a plain-text cleaning keeps (character sets, saved cursor
// positions) and other control characters are dropped too.
std::string last_screen_line(const std::string& raw) {
    // Removes character-set choices (ESC, one of ( ) * +, one character), any other ESC with the
    // character after it, and control characters other than tab and newline.
    static const common::Regex leftovers(R"(\x1b[()*+].|\x1b.?|[\x00-\x08\x0b-\x1f\x7f])");
    const std::vector<std::string> lines = common::split(leftovers.sub(_clean_terminal(raw), ""), "\n");
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string line = common::strip(*it);
        // A line counts only when it holds a letter or digit, so lines of punctuation or drawing
        // characters are passed over.
        if (std::any_of(line.begin(), line.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
            return line;
    }
    return "";
}

// The last `count` lines of the screen that say something, oldest first,
// joined on one line.
std::string last_screen_lines(const std::string& raw, std::size_t count) {
    static const common::Regex leftovers(R"(\x1b[()*+].|\x1b.?|[\x00-\x08\x0b-\x1f\x7f])");
    const std::vector<std::string> lines = common::split(leftovers.sub(_clean_terminal(raw), ""), "\n");
    std::vector<std::string> kept;
    // Collects up to count lines from the newest back, then reverses them: with count 4, the last
    // four lines with text, oldest first, joined by " / ".
    for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < count; ++it) {
        std::string line = common::strip(*it);
        if (std::any_of(line.begin(), line.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
            kept.push_back(std::move(line));
    }
    std::reverse(kept.begin(), kept.end());
    return common::join(kept, " / ");
}

// What a blocking screen asks for, and what the user does about it.
std::string blocked_message(std::string_view label, const std::string& cwd) {
    const std::string folder = cwd.empty() ? "the working folder" : cwd;
    std::string why;
    if (label == AUTH_BLOCKED)
        why = "claude asks for a login: sign in by running `claude` and /login";
    else if (label == WORKSPACE_TRUST_BLOCKED)
        why = "claude asks whether to trust the folder: run `claude` once in " + folder + " and trust it";
    else if (label == BYPASS_PERMISSIONS_BLOCKED)
        why = "claude asks to accept the bypass-permissions mode: run `claude --dangerously-skip-permissions` once "
              "and accept it, or set \"skipDangerousModePermissionPrompt\": true in ~/.claude/settings.json";
    else if (label == API_KEY_BLOCKED)
        why = "claude asks whether to use the API key of ANTHROPIC_API_KEY: run `claude` once and answer it, or "
              "leave ANTHROPIC_API_KEY out of its environment";
    else
        why = "claude shows a screen that blocks the turn";
    // The label is kept in parentheses after the explanation, so the screen that was seen stays
    // identifiable.
    return why + " (" + std::string(label) + ")";
}

int pidfd_open(pid_t pid) {
    // Returns -1 when the system call fails; TuiChild then signals and waits through the pid.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

// The child of one run, from its start to the end of the stop sequence.
class TuiChild {
public:
    // Takes ownership of master. The pidfd is opened right away, while the child is still
    // unreaped, so it refers to this child.
    TuiChild(pid_t pid, int master) : pid_(pid), master_(master), pidfd_(pidfd_open(pid)) {}
    ~TuiChild() { stop(); }
    TuiChild(const TuiChild&) = delete;
    TuiChild& operator=(const TuiChild&) = delete;

    int master() const { return master_; }
    int pidfd() const { return pidfd_; }
    bool exited() const { return reaped_; }
    // A child killed by a signal gives the signal's number negated (SIGKILL gives -9); -1 when
    // neither an exit nor a signal is recorded.
    int exit_code() const {
        if (WIFEXITED(status_)) return WEXITSTATUS(status_);
        if (WIFSIGNALED(status_)) return -WTERMSIG(status_);
        return -1;
    }

    // Reaps the child when it has ended; true then.
    bool poll_exit() {
        if (reaped_) return true;
        int status = 0;
        // WNOHANG never blocks; once reaped the status is kept and waitpid is not called again.
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = status;
        }
        return reaped_;
    }

    // Output still waiting on the main side, read without waiting.
    void read_rest(std::string& raw) {
        if (master_ < 0) return;
        char buf[READ_CHUNK];
        // At most 64 reads of READ_CHUNK, stopping at the first poll that finds nothing readable.
        for (int round = 0; round < 64; ++round) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
            ssize_t got = ::read(master_, buf, sizeof buf);
            if (got <= 0) return;
            raw.append(buf, static_cast<std::size_t>(got));
        }
    }

    // TERM, up to the grace time, then KILL; reaps, unregisters, closes.
    void stop() {
        // Runs once: the destructor and the error paths may both call it.
        if (stopped_) return;
        stopped_ = true;
        if (!poll_exit()) {
            signal(SIGTERM);
            auto deadline = std::chrono::steady_clock::now() + child_process::STOP_GRACE;
            while (!poll_exit()) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                  std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                // Waits at most 50 ms at a time, so an exit through the pidfd is noticed as it
                // happens and the deadline is rechecked often.
                wait_exit(static_cast<int>(std::min<long long>(left.count(), 50)));
            }
            if (!poll_exit()) {
                signal(SIGKILL);
                int status = 0;
                // After KILL the wait blocks until the child is reaped, retrying when a signal
                // interrupts it.
                while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
                }
                reaped_ = true;
                status_ = status;
            }
        }
        // Unregistered only after the child is reaped, so a registered pid always belongs to a
        // running or unreaped child.
        claude_code::_unregister_process(pid_);
        if (master_ >= 0) ::close(master_);
        if (pidfd_ >= 0) ::close(pidfd_);
        master_ = pidfd_ = -1;
    }

private:
    void signal(int sig) {
        // Through the pidfd: the signal can never reach another process
        // that took over the number.
        if (pidfd_ >= 0)
            ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0);
        else
            ::kill(pid_, sig);
    }
    void wait_exit(int ms) {
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            ::poll(&p, 1, ms);
        } else {
            ::usleep(static_cast<useconds_t>(ms) * 1000);
        }
    }

    pid_t pid_;
    int master_;
    int pidfd_;
    bool reaped_ = false;
    bool stopped_ = false;
    int status_ = 0;
};

// Destroys the file actions on every way out of start_on_terminal, throws included.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { ::posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions); }
};

// "PATH=/bin" matches PATH, "PATHX=..." and a bare "PATH" do not; the first match wins.
std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& e : env)
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
            return e.substr(name.size() + 1);
    return std::nullopt;
}

// Starts `cmd` with its three standard streams on the secondary side of a
// new pseudo-terminal; the child gets no other descriptor of ours.
std::unique_ptr<TuiChild> start_on_terminal(const std::vector<std::string>& cmd, const std::vector<std::string>& env,
                                            const std::optional<std::string>& cwd) {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) common::raise_os_error(errno, "openpty");
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    // Both ends are closed on each failure before the spawn succeeds.
    auto close_both = [&] {
        ::close(master);
        ::close(slave);
    };
    // A bare program name is looked up on the child's PATH, not ours; without one the search path
    // is empty. A name with '/' is used as given.
    auto path = env_value(env, "PATH");
    auto program = cmd[0].find('/') == std::string::npos
                       ? common::env_paths::which(cmd[0], path ? path : std::optional<std::string>(""))
                       : std::optional<std::string>(cmd[0]);
    // A program not found and a working folder that does not exist both give the not-found
    // message.
    if (!program || (cwd && ::access(cwd->c_str(), F_OK) != 0)) {
        close_both();
        throw common::RuntimeError(std::string(claude_code::NOT_FOUND_MESSAGE));
    }
    SpawnActions fa;
    // dup2 onto 0, 1 and 2 clears close-on-exec on the copies, so they survive the start while the
    // original slave and everything from 3 up are closed.
    for (int fd : {0, 1, 2}) ::posix_spawn_file_actions_adddup2(&fa.actions, slave, fd);
    if (cwd) ::posix_spawn_file_actions_addchdir_np(&fa.actions, cwd->c_str());
    ::posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);

    // Copies, because posix_spawn takes non-const char pointers; the vectors outlive the call.
    std::vector<std::string> argv = cmd, envv = env;
    std::vector<char*> c_argv, c_env;
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    for (auto& e : envv) c_env.push_back(e.data());
    c_env.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program->c_str(), &fa.actions, nullptr, c_argv.data(), c_env.data());
    if (rc != 0) {
        close_both();
        // ENOENT at the start is the not-found case; other errors name the program.
        if (rc == ENOENT) throw common::RuntimeError(std::string(claude_code::NOT_FOUND_MESSAGE));
        common::raise_os_error(rc, *program);
    }
    ::close(slave);
    // The parent closed its slave just above, so the master reports the end of output once the
    // child's side closes. Registration follows the wrapping so stop() can unregister it.
    auto child = std::make_unique<TuiChild>(pid, master);
    claude_code::_register_process(pid);
    return child;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

// --- constants --------------------------------------------------------------------

const std::set<std::string>& NON_TERMINAL_STOP_REASONS() {
    // A turn that stops for one of these goes on; any other stop reason marks the turn complete.
    static const std::set<std::string> reasons = {"tool_use", "pause_turn"};
    return reasons;
}

const std::vector<std::string>& SUBSCRIPTION_ENV_OVERRIDES() {
    // Left out of the child's environment when strip_provider_env holds.
    static const std::vector<std::string> names = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL"};
    return names;
}

// --- terminal text ------------------------------------------------------------------

namespace detail {

// Two holds carry over between feeds: utf8_hold_ has the raw bytes of an unfinished character,
// text_hold_ the cleaned-to-be text from an unfinished escape. Feeding "ESC [ 3" gives "" and
// holds it; then "1mhi" gives "hi".
std::string TerminalCleaner::feed(std::string_view raw) {
    utf8_hold_.append(raw);
    const std::size_t keep = unfinished_utf8(utf8_hold_);
    // Only complete characters are sanitized, so a character split between two reads is not
    // replaced as invalid.
    text_hold_ += common::sanitize_utf8(std::string_view(utf8_hold_).substr(0, utf8_hold_.size() - keep));
    utf8_hold_.erase(0, utf8_hold_.size() - keep);
    std::string out;
    const std::size_t held = clean_into(text_hold_, out, false);
    text_hold_.erase(0, held);
    return out;
}

// Flushes both holds with final set, so held escapes and stray bytes come out as text.
std::string TerminalCleaner::finish() {
    text_hold_ += common::sanitize_utf8(utf8_hold_);
    utf8_hold_.clear();
    std::string out;
    clean_into(text_hold_, out, true);
    text_hold_.clear();
    return out;
}

// When the message holds ANSWER_MARKER, the screen echoes that marker inside the drawn message, so
// message_drawn_ is cleared and answer_marker must first see the whole message drawn before a
// marker counts.
ScreenWatch::ScreenWatch(std::string_view message) : skip_(PHRASES.size(), false), seen_(PHRASES.size(), false) {
    if (message.find(ANSWER_MARKER) != std::string_view::npos) {
        drawn_ = without_blanks(_clean_terminal(message));
        drawn_border_ = borders(drawn_);
        message_drawn_ = false;
    }
    // Phrases the message itself contains are skipped, since the screen echoes the message: a
    // message mentioning "usage limit" would otherwise show the LIMIT screen.
    const std::string said = compact_of(lower_text(message));
    for (std::size_t i = 0; i < PHRASES.size(); ++i)
        skip_[i] = !said.empty() && said.find(compact_phrases()[i]) != std::string::npos;
    // The two halves of a test go together.
    for (std::size_t i = 0; i < PHRASES.size(); ++i)
        if (skip_[i] && PHRASES[i].half)
            for (std::size_t j = 0; j < PHRASES.size(); ++j)
                if (PHRASES[j].half && PHRASES[j].screen == PHRASES[i].screen) skip_[j] = true;
}

// Matches drawn_ against the screen's non-blank characters incrementally, keeping drawn_matched_
// between calls and backing off through drawn_border_ on a mismatch. Once its last character
// matches at i, positions from i + 1 on are checked for the marker.
std::size_t ScreenWatch::answer_marker(std::string_view clean) {
    if (message_drawn_) return clean.find(ANSWER_MARKER);
    for (std::size_t i = 0; i < clean.size(); ++i) {
        if (message_drawn_ && clean.substr(i).starts_with(ANSWER_MARKER)) return i;
        if (message_drawn_ || is_blank(clean[i])) continue;
        while (drawn_matched_ > 0 && drawn_[drawn_matched_] != clean[i])
            drawn_matched_ = drawn_border_[drawn_matched_ - 1];
        if (drawn_[drawn_matched_] == clean[i]) ++drawn_matched_;
        message_drawn_ = drawn_matched_ == drawn_.size();
    }
    return std::string_view::npos;
}

void ScreenWatch::take(const std::string& clean_in) {
    // After the marker, the screen is the model's answer and is not read.
    if (answered_ || clean_in.empty()) return;
    std::string_view clean = clean_in;
    if (const auto marker = answer_marker(clean); marker != std::string_view::npos) {
        clean = clean.substr(0, marker);
        answered_ = true;
    }
    const std::string lower = lower_text(clean);
    // The tails keep the last 32 bytes of earlier feeds, so a phrase across the boundary is found;
    // they are trimmed after the search.
    lower_tail_ += lower;
    compact_tail_ += compact_of(lower);
    for (std::size_t i = 0; i < PHRASES.size(); ++i) {
        // A phrase once seen stays seen.
        if (seen_[i] || skip_[i]) continue;
        // Every phrase is also looked for in compact form: the screen may
        // draw its words without the blanks between them.
        if ((!PHRASES[i].compact && lower_tail_.find(PHRASES[i].text) != std::string::npos) ||
            compact_tail_.find(compact_phrases()[i]) != std::string::npos)
            seen_[i] = true;
    }
    keep_tail(lower_tail_);
    keep_tail(compact_tail_);
}

void ScreenWatch::feed(std::string_view raw) { take(cleaner_.feed(raw)); }

void ScreenWatch::finish() { take(cleaner_.finish()); }

// A screen shows when any of its whole phrases is seen or all of its halves are; screens are tried
// in enum order and the first wins.
std::optional<std::string> ScreenWatch::label() const {
    for (int screen = 0; screen < SCREENS; ++screen) {
        bool found = false;
        bool halves = false;
        bool all_halves = true;
        for (std::size_t i = 0; i < PHRASES.size(); ++i) {
            if (PHRASES[i].screen != screen) continue;
            if (PHRASES[i].half) {
                halves = true;
                all_halves = all_halves && seen_[i];
            } else {
                found = found || seen_[i];
            }
        }
        if (found || (halves && all_halves)) return std::string(SCREEN_LABELS[static_cast<std::size_t>(screen)]);
    }
    return std::nullopt;
}

}  // namespace detail

std::string _clean_terminal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass with final set: nothing is held, unended escapes stay as text.
    clean_into(common::sanitize_utf8(text), out, true);
    return out;
}

std::optional<std::string> _classify_interactive_block(std::string_view transcript, std::string_view message) {
    // Phrases the message contains are ignored, as in the live watch.
    detail::ScreenWatch watch(message);
    watch.feed(transcript);
    watch.finish();
    return watch.label();
}

// --- session ------------------------------------------------------------------------

TuitailSession::TuitailSession(std::vector<models::MCPServer> mcp_servers, std::optional<std::string> model,
                               std::optional<std::string> system_prompt, std::optional<std::string> session_id,
                               std::optional<std::vector<std::string>> disallowed_tools,
                               std::optional<std::string> reasoning, std::optional<std::string> cwd,
                               double timeout_sec, bool strip_provider_env, double stall_timeout_sec)
    : ClaudeCodeSession(std::move(mcp_servers), std::move(model), std::move(system_prompt),
                        [&] {
                            // The program takes only a UUID after --session-id, and opens
                            // its session picker for anything else after --resume.
                            if (session_id && !session_id->empty() && !is_uuid(*session_id))
                                throw common::ValueError("session_id must be a UUID: " + common::repr(*session_id));
                            // An empty or absent id passes the check unchanged.
                            return std::move(session_id);
                        }(),
                        std::move(disallowed_tools), std::move(reasoning), std::move(cwd)),
      _timeout_sec(timeout_sec),
      _strip_provider_env(strip_provider_env),
      _stall_timeout_sec(stall_timeout_sec) {}

std::vector<std::string> TuitailSession::_build_command(const std::string& message) {
    std::vector<std::string> cmd = {"claude"};
    // The first send names the session with --session-id, so the transcript file name is known
    // before the program writes it; later sends resume the same id.
    cmd.insert(cmd.end(), {_has_sent ? "--resume" : "--session-id", _session_id});
    cmd.push_back("--dangerously-skip-permissions");
    if (_model && !_model->empty()) cmd.insert(cmd.end(), {"--model", *_model});
    if (_reasoning && !_reasoning->empty()) cmd.insert(cmd.end(), {"--effort", *_reasoning});
    if (_disallowed_tools && !_disallowed_tools->empty())
        cmd.insert(cmd.end(), {"--disallowedTools", common::join(*_disallowed_tools, ",")});
    // The system prompt goes only on the first send; a resumed conversation keeps it.
    if (!_has_sent && _system_prompt && !_system_prompt->empty())
        cmd.insert(cmd.end(), {"--system-prompt", *_system_prompt});
    if (auto path = _ensure_mcp_config()) cmd.insert(cmd.end(), {"--mcp-config", *path});
    // "--" ends the options, so a message starting with '-' is taken as the message.
    cmd.insert(cmd.end(), {"--", message});
    // The system refuses to start a program with a longer argument; say
    // which one instead of failing at the start.
    for (std::size_t i = 1; i < cmd.size(); ++i)
        if (cmd[i].size() + 1 > MAX_ARGUMENT_BYTES) {
            // The last argument is the message; any other is reported by the option before it. The
            // +1 counts the terminating NUL.
            std::string what = i + 1 == cmd.size() ? "the message" : "the value of " + cmd[i - 1];
            throw common::ValueError(what + " is longer than the system allows for one argument (" +
                                     std::to_string(MAX_ARGUMENT_BYTES - 1) + " bytes)");
        }
    return cmd;
}

std::vector<std::string> TuitailSession::_child_env() const {
    // NO_COLOR=1 is set and the nested-session variables removed; the provider variables only when
    // strip_provider_env holds.
    std::vector<std::string> env = child_process::with(child_process::current_environment(), "NO_COLOR", "1");
    env = child_process::without(std::move(env), claude_code::NESTED_SESSION_ENV());
    if (_strip_provider_env) env = child_process::without(std::move(env), SUBSCRIPTION_ENV_OVERRIDES());
    return env;
}

// Fractional or missing counts give 0 for that field.
models::UsageStats TuitailSession::_usage_from_message(const ordered_json& message) {
    models::UsageStats usage;
    if (!message.is_object()) return usage;
    auto u = message.find("usage");
    if (u == message.end() || !u->is_object()) return usage;
    usage.input_tokens = count(*u, "input_tokens");
    usage.output_tokens = count(*u, "output_tokens");
    usage.cache_read_tokens = count(*u, "cache_read_input_tokens");
    usage.cache_write_tokens = count(*u, "cache_creation_input_tokens");
    return usage;
}

// Searches every folder below the projects root for "<id>.jsonl", skipping hidden folders, and
// keeps the one written last; none when the root cannot be read.
std::optional<std::string> TuitailSession::_jsonl_path() const {
    const fs::path root = fs::path(common::env_paths::home_dir()) / ".claude" / "projects";
    const std::string name = _session_id + ".jsonl";
    std::error_code ec;
    std::optional<std::string> best;
    fs::file_time_type best_time{};
    // Folder links are not followed and unreadable or vanished entries are
    // passed over: the search may race the program creating its folders.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) return std::nullopt;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        // An iteration error ends the search with the best file found so far.
        if (ec) {
            ec.clear();
            break;
        }
        const fs::path& p = it->path();
        const std::string leaf = p.filename().string();
        std::error_code e2;
        if (it->is_directory(e2) && !it->is_symlink(e2)) {
            if (!leaf.empty() && leaf[0] == '.') it.disable_recursion_pending();
            continue;
        }
        if (leaf != name || !it->is_regular_file(e2)) continue;
        auto t = fs::last_write_time(p, e2);
        if (e2) continue;
        if (!best || t > best_time) {
            best = p.string();
            best_time = t;
        }
    }
    return best;
}

// The size before the turn is where draining starts, so only this turn's records are read; 0 when
// the file is absent.
int64_t TuitailSession::_jsonl_size() const {
    auto path = _jsonl_path();
    if (!path) return 0;
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_size);
}

DrainResult TuitailSession::_drain_jsonl(const std::string& path, int64_t pos,
                                         std::vector<models::ContentBlock>& blocks,
                                         claude_code::ToolIndex& tool_blocks, display::Display* display,
                                         std::unordered_map<std::string, models::UsageStats>& counted) {
    DrainResult result;
    result.pos = pos;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return result;
    struct stat st {};
    // Nothing new past pos: the result keeps pos.
    if (::fstat(fd, &st) != 0 || st.st_size <= pos) {
        ::close(fd);
        return result;
    }
    // Only what was there at the start: a line written meanwhile waits.
    const int64_t size = st.st_size;

    // A record that fails one of the shape checks returns early and is not counted in records.
    auto take_line = [&](std::string_view line) {
        line = strip_ws(line);
        if (line.empty()) return;
        ordered_json record = common::loads_or_discarded(line);
        if (record.is_discarded() || !record.is_object()) return;
        const std::string type = support::text_of(record, "type");
        if (type == "assistant") {
            static const ordered_json empty = ordered_json::object();
            auto m = record.find("message");
            // A message that is not an object skips the whole record; a missing one reads as
            // empty.
            if (m != record.end() && !m->is_object()) return;
            const ordered_json& msg = m == record.end() ? empty : *m;
            auto stop = msg.find("stop_reason");
            if (stop != msg.end() && !stop->is_null() && !stop->is_string()) return;
            const std::string model = support::text_of(msg, "model");
            // "<synthetic>" marks the program's own notices, not a model:
            // an API error such as a refused login or the usage limit.
            if (model == "<synthetic>") {
                std::string said;
                if (auto content = msg.find("content"); content != msg.end() && content->is_array())
                    for (const auto& block : *content)
                        if (block.is_object()) said += support::text_of(block, "text") + "\n";
                _notice_text += said;
                auto label = _classify_interactive_block(said);
                // Of the notices, only a login or usage-limit label is reported.
                if (label && (*label == AUTH_BLOCKED || *label == RATE_LIMIT)) result.notice = label;
            }
            // When no model was chosen, the first real model name in the transcript is taken and
            // announced once, since _model is then set.
            if ((!_model || _model->empty()) && !model.empty() && model != "<synthetic>") {
                _model = model;
                if (display) display->on_metadata({{"model", *_model}});
                logger::log_metadata(_logger.get(), {{"model", *_model}});
            }
            _emit_blocks(_parse_assistant_blocks(record), blocks, tool_blocks, display);
            auto u = msg.find("usage");
            if (u != msg.end() && u->is_object()) {
                models::UsageStats usage = _usage_from_message(msg);
                const std::string id = support::text_of(msg, "id");
                // Records sharing a message id carry running usage, so only the increase is added:
                // output 10 then 25 for one id adds 10, then 15. Without an id each record is
                // added whole.
                if (id.empty()) {
                    result.usage += usage;
                } else {
                    auto [at, fresh] = counted.try_emplace(id, models::UsageStats{});
                    result.usage += minus(usage, at->second);
                    at->second = usage;
                }
            }
            // A string stop reason outside NON_TERMINAL_STOP_REASONS ends the turn; null or a
            // missing one does not.
            if (stop != msg.end() && stop->is_string() && !NON_TERMINAL_STOP_REASONS().count(stop->get<std::string>()))
                result.terminal = true;
        } else if (type == "user") {
            _pair_tool_results(record, blocks, tool_blocks, display);
        }
        ++result.records;
        // The step callback runs after every counted record, user records included.
        _step(blocks);
    };

    std::string buf;
    int64_t read_at = pos;     // next byte to read
    int64_t consumed = pos;    // bytes up to the last complete line
    bool failed = false;
    // Reads in chunks and takes complete lines; an unfinished last line stays in buf and outside
    // consumed, so the next drain reads it again from consumed.
    while (read_at < size) {
        const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(DRAIN_CHUNK, size - read_at));
        const std::size_t old = buf.size();
        buf.resize(old + want);
        ssize_t got = ::pread(fd, buf.data() + old, want, read_at);
        // A read of 0 (the file shrank) ends the drain without failing.
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                buf.resize(old);
                continue;
            }
            buf.resize(old);
            failed = got < 0;
            break;
        }
        buf.resize(old + static_cast<std::size_t>(got));
        read_at += got;
        std::size_t start = 0;
        for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
            take_line(std::string_view(buf).substr(start, nl - start));
        consumed += static_cast<int64_t>(start);
        buf.erase(0, start);
    }
    ::close(fd);
    // A failed read with no complete line taken gives back pos and nothing else; progress made
    // before a failure is kept.
    if (failed && consumed == pos) return DrainResult{pos, {}, false, 0, std::nullopt};
    result.pos = consumed;
    return result;
}

bool TuitailSession::_drain(detail::TranscriptCursor& cursor, std::vector<models::ContentBlock>& blocks,
                            claude_code::ToolIndex& tool_blocks, display::Display* display) {
    // The path is looked up on each drain until found, since the program may create the file after
    // it starts.
    if (!cursor.path) cursor.path = _jsonl_path();
    if (!cursor.path) return false;
    DrainResult r = _drain_jsonl(*cursor.path, cursor.pos, blocks, tool_blocks, display, cursor.counted);
    cursor.pos = r.pos;
    cursor.usage += r.usage;
    cursor.records += r.records;
    // The first notice of the run is kept.
    if (r.notice && !cursor.notice) cursor.notice = r.notice;
    return r.terminal;
}

RunResult TuitailSession::_drive_tui(const std::vector<std::string>& cmd, int64_t start_pos,
                                     std::vector<models::ContentBlock>& blocks, claude_code::ToolIndex& tool_blocks,
                                     display::Display* display, std::string_view message) {
    if (cmd.empty()) throw common::ValueError("empty command line");
    const std::vector<std::string> env = _child_env();
    std::optional<std::string> cwd;
    if (_cwd && !_cwd->empty()) cwd = _cwd;

    RunResult run;
    std::string raw;
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<TuiChild> child = start_on_terminal(cmd, env, cwd);

    detail::ScreenWatch watch(message);
    std::size_t watched = 0;
    detail::TranscriptCursor cursor;
    cursor.pos = start_pos;
    cursor.path = _jsonl_path();
    // Negative, so the first round already drains and checks the screen.
    double last_poll = -JSONL_POLL_SEC;
    bool output_open = true;
    // Once the program has written the turn's first record, the screen is
    // the conversation, whose text is the model's: only the dialogs before
    // it are read for blocking screens.
    bool conversation = false;
    // When the screen or the transcript last changed; the stall limit counts
    // from the first screen drawn, as a busy machine may take long to start
    // the program.
    double last_change = 0.0;
    std::size_t seen_raw = 0;
    int64_t seen_pos = cursor.pos;
    char buf[READ_CHUNK];
    try {
        while (true) {
            if (seconds_since(start) >= _timeout_sec) {
                run.timed_out = true;
                break;
            }
            if (child_process::interrupt_requested()) throw common::KeyboardInterrupt();
            // A hang-up counts as readable; once the output has ended the
            // wait still lasts its full time (or until the child exits).
            pollfd fds[2] = {{output_open ? child->master() : -1, POLLIN, 0}, {child->pidfd(), POLLIN, 0}};
            // poll ignores an entry of -1, so after the output ends only the pidfd is watched.
            int ready = ::poll(fds, 2, WAIT_MS);
            if (ready < 0 && errno != EINTR) common::raise_os_error(errno, "poll");
            // A read of 0 or a failure other than EINTR or EAGAIN ends the output; a hung-up
            // terminal lands here.
            if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t got = ::read(child->master(), buf, sizeof buf);
                if (got > 0)
                    raw.append(buf, static_cast<std::size_t>(got));
                else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                    output_open = false;
            }
            if (child->pidfd() < 0 && !output_open) ::usleep(WAIT_MS * 1000);
            const double now = seconds_since(start);
            // The transcript, the screen watch and the stall test run at most once per
            // JSONL_POLL_SEC.
            if (now - last_poll >= JSONL_POLL_SEC) {
                last_poll = now;
                if (_drain(cursor, blocks, tool_blocks, display)) {
                    run.complete = true;
                    break;
                }
                // From the first record on, the conversation is on screen and the watch is never
                // fed again.
                if (cursor.records > 0) conversation = true;
                if (!conversation) {
                    // Only bytes not yet fed reach the watch.
                    watch.feed(std::string_view(raw).substr(watched));
                    watched = raw.size();
                    if (auto label = watch.label()) {
                        run.block = label;
                        break;
                    }
                }
                // Any new screen byte or transcript progress restarts the stall clock; the stall
                // test needs a drawn screen.
                if (raw.size() != seen_raw || cursor.pos != seen_pos) {
                    seen_raw = raw.size();
                    seen_pos = cursor.pos;
                    last_change = now;
                } else if (_stall_timeout_sec > 0 && !raw.empty() && now - last_change >= _stall_timeout_sec) {
                    // (A program still starting has drawn nothing: no screen yet.)
                    run.stalled = true;
                    break;
                }
            }
            // Exit is checked after the drain; records written just before it are taken by the
            // drain after stop().
            if (child->poll_exit()) {
                run.exit_code = child->exit_code();
                break;
            }
        }
    } catch (...) {
        // Any exception, an interrupt included, stops the child before it propagates.
        child->stop();
        throw;
    }
    child->stop();
    child->read_rest(raw);
    // What the program wrote while it stopped.
    if (_drain(cursor, blocks, tool_blocks, display)) run.complete = true;
    // A notice from the transcript labels the run when the screen gave none.
    if (!run.block && cursor.notice) run.block = cursor.notice;
    run.raw = common::sanitize_utf8(raw);
    run.usage = cursor.usage;
    run.duration_ms = static_cast<int64_t>(seconds_since(start) * 1000.0);
    run.transcript_found = cursor.path.has_value();
    run.records = cursor.records;
    return run;
}

models::Turn TuitailSession::send(const std::string& message) {
    std::shared_ptr<display::Display> display = display::get_global_display();
    _emit_send_preamble(message, display.get());
    const std::vector<std::string> cmd = _build_command(message);
    std::vector<models::ContentBlock> blocks;
    claude_code::ToolIndex tool_blocks;
    // Taken before the run, so records of earlier turns are skipped.
    const int64_t start_pos = _jsonl_size();
    _notice_text.clear();
    RunResult run = _drive_tui(cmd, start_pos, blocks, tool_blocks, display.get(), message);

    // Every blocking screen but the usage limit is an error; a usage-limit turn is returned so
    // detect_usage_limit can read it.
    if (run.block && *run.block != RATE_LIMIT) {
        std::string line = child_process::error_text(last_screen_line(run.raw), _child_env());
        throw common::RuntimeError(blocked_message(*run.block, _cwd.value_or("")) + (line.empty() ? "" : ": " + line));
    }
    // A nonzero exit is an error only when no record was written; otherwise the turn is returned
    // as incomplete.
    if (run.exit_code && *run.exit_code != 0 && run.records == 0) {
        std::string line = child_process::error_text(last_screen_line(run.raw), _child_env());
        throw common::RuntimeError("claude exited with code " + std::to_string(*run.exit_code) + ": " + line);
    }
    if (!run.complete && (run.timed_out || run.stalled)) {
        // A turn cut off is no answer: the caller must not take it for one.
        // The conversation may exist by now, and the next send continues it.
        _last_raw_output = run.raw;
        // A transcript that exists lets the next send resume.
        _has_sent = _has_sent || run.transcript_found;
        const std::string lines = child_process::error_text(last_screen_lines(run.raw, 4), _child_env());
        const std::string what =
            run.timed_out
                ? fmt::format("the claude turn did not complete within the time limit of {:g} seconds", _timeout_sec)
                : fmt::format("claude showed the same screen for {:g} seconds and wrote nothing to its transcript",
                              _stall_timeout_sec);
        throw common::TimeoutError(what + (lines.empty() ? "" : "; the screen ends: " + lines));
    }
    // An incomplete turn without an error is returned with a warning that says why it ended.
    if (!run.complete) {
        std::string reason = run.block       ? std::string("the usage-limit screen showed")
                             : run.exit_code ? "claude exited with code " + std::to_string(*run.exit_code)
                                             : std::string("the run ended");
        log->warn("The claude turn ended before it was complete: {}", reason);
    }

    pricing::price_usage(_agent_name(), _model.value_or(""), run.usage);
    _last_raw_output = run.raw;
    _last_block = run.block;
    const bool had_sent = _has_sent;
    models::Turn turn{message, std::move(blocks), run.usage, run.duration_ms};
    // A reply that is no notice of the program's own is the model's.
    const std::string result = turn.result();
    _model_result.reset();
    // The result counts as the model's only when it is not part of the program's notices of this
    // turn.
    if (!result.empty() && _notice_text.find(result) == std::string::npos) _model_result = result;
    _record_turn(turn, display.get());
    // A conversation that was never written cannot be resumed: the next
    // send starts it again.
    _has_sent = had_sent || run.transcript_found;
    return turn;
}

std::optional<int64_t> TuitailSession::detect_usage_limit(const models::Turn& turn) {
    // The model's own words about a limit are no limit.
    const std::string result = turn.result();
    // A result equal to the model's own reply is not read for a limit.
    if (!(_model_result && result == *_model_result))
        if (auto hit = claude_code::detect_usage_limit(result)) return hit;
    // The screen also shows the message and whatever the model wrote: only a
    // run that ended on the usage-limit screen is read for it.
    if (!_last_raw_output || _last_raw_output->empty() || _last_block != RATE_LIMIT) return std::nullopt;
    return claude_code::detect_usage_limit(_clean_terminal(*_last_raw_output));
}

// --- provider -------------------------------------------------------------------------

namespace {

double timeout_option(const provider::Options& kwargs) {
    auto it = kwargs.find("timeout_sec");
    if (it == kwargs.end() || it->is_null()) return DEFAULT_TIMEOUT_SEC;
    if (!it->is_number()) throw common::TypeError("timeout_sec must be a number");
    return it->get<double>();
}

// null, false, 0, "" and empty lists or objects are false; "0" is true.
bool truth_of(const ordered_json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty() && !(v.is_string() && v.get<std::string>().empty());
    return true;
}

double stall_option(const provider::Options& kwargs) {
    auto it = kwargs.find("stall_timeout_sec");
    if (it == kwargs.end() || it->is_null()) return DEFAULT_STALL_TIMEOUT_SEC;
    if (!it->is_number()) throw common::TypeError("stall_timeout_sec must be a number");
    return it->get<double>();
}

bool strip_option(const provider::Options& kwargs) {
    auto it = kwargs.find("strip_provider_env");
    // Absent means true, but an explicit null is false, unlike the other options where null takes
    // the default.
    if (it == kwargs.end()) return true;
    return truth_of(*it);
}

}  // namespace

const std::set<std::string>& TuitailProvider::EXTRA_SESSION_OPTIONS() {
    static const std::set<std::string> names = [] {
        // The base options without "tools", plus this provider's three.
        std::set<std::string> out = claude_code::ClaudeCodeProvider::EXTRA_SESSION_OPTIONS();
        out.erase("tools");
        out.insert({"timeout_sec", "strip_provider_env", "stall_timeout_sec"});
        return out;
    }();
    return names;
}

provider::Options TuitailProvider::resolve_tool_restrictions(models::ToolGroup tools) const {
    provider::check_tool_group(tools);
    // ALL gives no restriction; otherwise each tool of every group sharing nothing with tools is
    // disallowed, and no key is set when that list is empty.
    if (tools == models::ToolGroup::ALL) return provider::Options::object();
    std::vector<std::string> disallowed;
    for (const auto& [group, names] : claude_code::TOOLS_BY_GROUP())
        if ((tools & group).empty()) disallowed.insert(disallowed.end(), names.begin(), names.end());
    provider::Options out = provider::Options::object();
    if (!disallowed.empty()) out["disallowed_tools"] = disallowed;
    return out;
}

std::unique_ptr<provider::ProviderSession> TuitailProvider::start_session(
    const std::vector<models::MCPServer>& mcp_servers, const provider::Options& kwargs) {
    warn_unknown_options(kwargs);
    auto cwd = resolve_cwd(provider::text_option(kwargs, "cwd"));
    return std::make_unique<TuitailSession>(
        mcp_servers, provider::text_option(kwargs, "model"), provider::text_option(kwargs, "system_prompt"),
        provider::text_option(kwargs, "session_id"), support::text_list_option(kwargs, "disallowed_tools"),
        provider::text_option(kwargs, "reasoning"), cwd, timeout_option(kwargs), strip_option(kwargs),
        stall_option(kwargs));
}

std::unique_ptr<provider::ProviderSession> TuitailProvider::resume_session(
    const std::vector<models::MCPServer>& mcp_servers, const std::string& /*session_id*/,
    const std::string& resume_key, const std::optional<models::Trajectory>& trajectory,
    const provider::Options& kwargs) {
    warn_unknown_options(kwargs);
    auto cwd = resolve_cwd(provider::text_option(kwargs, "cwd"));
    // The session id argument is not used: the resume key becomes the session id and must be a
    // UUID.
    support::check_resume_key("claude", resume_key, support::UUID_RESUME_KEY());
    auto model = provider::text_option(kwargs, "model");
    // The model falls back to the trajectory's; an empty one means none.
    if ((!model || model->empty()) && trajectory && !trajectory->model.empty()) model = trajectory->model;
    if (model && model->empty()) model.reset();
    std::optional<std::string> system_prompt, reasoning;
    if (trajectory && trajectory->system_prompt && !trajectory->system_prompt->empty())
        system_prompt = trajectory->system_prompt;
    if (trajectory && trajectory->reasoning && !trajectory->reasoning->empty()) reasoning = trajectory->reasoning;
    auto session = std::make_unique<TuitailSession>(mcp_servers, model, system_prompt, resume_key,
                                                    support::text_list_option(kwargs, "disallowed_tools"), reasoning,
                                                    cwd, timeout_option(kwargs), strip_option(kwargs),
                                                    stall_option(kwargs));
    // Marked sent, so the first command uses --resume and leaves out the system prompt.
    session->_mark_sent();
    if (trajectory) session->_restore_from_trajectory(*trajectory);
    return session;
}

}  // namespace kro::providers::tuitail
