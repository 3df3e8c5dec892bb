// Runs the terminal bridge or the menu for the terminal tests, on the
// terminal the harness gives it, and reports on standard error what came of
// it as lines the tests read:
//   RESULT <exit code> <captured output in hex, or len=N with --summary>
//   CHOICE <index or none>
//   ERROR <kind>: <message> | INTERRUPT <kind> [<code>]
//   ON_EXIT <calls>   WINCH same|changed   DONE
// It prints READY and waits for a line before the call, and waits for one
// more line after DONE, so that a test can read the terminal's modes before
// and after.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "kro/menu.hpp"
#include "kro/pty.hpp"

namespace {

// Writes the whole line with a single write to descriptor 2, bypassing the C++ stream buffers, so
// the test reads each report line as a unit; a short or failed write is ignored.
void say(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] ssize_t n = ::write(2, text.data(), text.size());
}

// Reads one byte at a time so nothing past the newline is taken from standard input, which the
// call under test reads next; it also returns at end of input or on a read error.
void read_line() {
    char c;
    while (::read(0, &c, 1) == 1 && c != '\n') {
    }
}

// Two lowercase digits per byte, high nibble first: "A\n" gives "410a". Empty output gives "-" so
// the RESULT line always has a third field.
std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out.empty() ? "-" : out;
}

// Does nothing; only its address matters, so the test can tell whether the bridge put back this
// exact handler.
void own_winch(int) {}

// Installs a disposition with a recognisable mask (SIGUSR1) and flags, then reads it back, so the
// later comparison is against the form the kernel reports rather than the one requested.
struct sigaction install_own_winch() {
    struct sigaction sa {};
    sa.sa_handler = own_winch;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGUSR1);
    sa.sa_flags = SA_RESTART | SA_NODEFER;
    ::sigaction(SIGWINCH, &sa, nullptr);
    struct sigaction now {};
    ::sigaction(SIGWINCH, nullptr, &now);
    return now;
}

// sigset_t has no equality, so the masks are compared signal by signal from 1 to NSIG-1.
bool same_disposition(const struct sigaction& a, const struct sigaction& b) {
    if (a.sa_handler != b.sa_handler || a.sa_flags != b.sa_flags) return false;
    for (int s = 1; s < NSIG; ++s)
        if (sigismember(&a.sa_mask, s) != sigismember(&b.sa_mask, s)) return false;
    return true;
}

// Options both modes take: where standard input and output come from.
struct Streams {
    bool stdout_null = false;
    bool stdin_null = false;
    // Milliseconds before the second terminal closes; -1 means standard input is left as given.
    int stdin_ends_ms = -1;
    // Set only by apply(); it closes the terminal master after the delay.
    std::thread closer;

    // Takes its options out of `args`.
    explicit Streams(std::vector<std::string>& args) {
        std::vector<std::string> rest;
        for (std::size_t k = 0; k < args.size(); ++k) {
            // Everything from "--" on is kept as it stands, "--" included, so bridge can still
            // find where its command starts.
            if (args[k] == "--") {
                rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(k), args.end());
                break;
            }
            if (args[k] == "--stdout-null")
                stdout_null = true;
            else if (args[k] == "--stdin-null")
                stdin_null = true;
            else if (args[k] == "--stdin-ends-after" && k + 1 < args.size())
                stdin_ends_ms = std::stoi(args[++k]);
            else
                rest.push_back(args[k]);
        }
        args = rest;
    }
    // Applied once the test has seen READY.
    void apply() {
        if (stdout_null) ::dup2(::open("/dev/null", O_WRONLY), 1);
        if (stdin_null) ::dup2(::open("/dev/null", O_RDONLY), 0);
        // The slave side becomes standard input and the master is closed after the delay, so a
        // read during the call then sees the terminal hang up.
        if (stdin_ends_ms >= 0) {
            // Input from a second terminal that goes away during the call.
            int m = -1, s = -1;
            ::openpty(&m, &s, nullptr, nullptr, nullptr);
            ::dup2(s, 0);
            ::close(s);
            closer = std::thread([m, ms = stdin_ends_ms] {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                ::close(m);
            });
        }
    }
    // Joins the closer so a still-joinable thread is never destroyed, which would call
    // std::terminate.
    ~Streams() {
        if (closer.joinable()) closer.join();
    }
};

int bridge(std::vector<std::string> args) {
    Streams streams(args);
    std::int64_t capture = 0;
    std::optional<common::OrderedMap<std::string, std::string>> env;
    std::optional<std::string> cwd;
    bool on_exit_throws = false, nested = false, summary = false;
    std::size_t k = 0;
    for (; k < args.size() && args[k] != "--"; ++k) {
        const std::string& a = args[k];
        if (a == "--capture") capture = std::stoll(args[++k]);
        if (a == "--env") {
            const std::string kv = args[++k];
            if (!env) env.emplace();
            // Splits at the first '=': "A=b=c" sets A to "b=c".
            env->insert_or_assign(kv.substr(0, kv.find('=')), kv.substr(kv.find('=') + 1));
        }
        if (a == "--cwd") cwd = args[++k];
        if (a == "--on-exit-throws") on_exit_throws = true;
        if (a == "--nested") nested = true;
        if (a == "--summary") summary = true;
    }
    // The command is whatever follows "--"; with no "--", k equals args.size() and the command is
    // empty.
    const std::vector<std::string> cmd(args.begin() + static_cast<std::ptrdiff_t>(std::min(k + 1, args.size())),
                                       args.end());
    // Installed before READY so the state the test reads beforehand already includes this handler.
    const struct sigaction before = install_own_winch();
    say("READY");
    read_line();
    streams.apply();
    int calls = 0;
    // Counts its calls for ON_EXIT. With --nested it runs a second bridge from inside the first;
    // with --on-exit-throws it lets the test see how a failing callback surfaces.
    auto on_exit = [&] {
        ++calls;
        if (nested) kro::pty::drive_interactive_pty({"true"});
        if (on_exit_throws) throw common::RuntimeError("on_exit failed");
    };
    try {
        const auto r = kro::pty::drive_interactive_pty(cmd, env, cwd, capture, on_exit);
        say("RESULT " + std::to_string(r.exit_code) + " " +
            (summary ? "len=" + std::to_string(r.output.size()) : hex(r.output)));
    } catch (const common::Error& e) {
        say(std::string("ERROR ") + e.kind() + ": " + e.what());
    } catch (const common::SystemExit& e) {
        say("INTERRUPT SystemExit " + std::to_string(e.code));
    } catch (const common::Interruption& e) {
        say(std::string("INTERRUPT ") + e.kind());
    }
    // Joined before the closing reports so the second terminal is already gone by then.
    if (streams.closer.joinable()) streams.closer.join();
    struct sigaction after {};
    ::sigaction(SIGWINCH, nullptr, &after);
    say("ON_EXIT " + std::to_string(calls));
    // "same" only if the handler, flags and mask after the call all match the ones installed
    // before it.
    say(std::string("WINCH ") + (same_disposition(before, after) ? "same" : "changed"));
    say("DONE");
    read_line();
    return 0;
}

int menu(std::vector<std::string> args) {
    Streams streams(args);
    int def = 0;
    std::size_t k = 0;
    // --default is recognised only as the first argument; anything after it becomes the title and
    // then the options.
    if (k + 1 < args.size() && args[k] == "--default") {
        def = std::stoi(args[k + 1]);
        k += 2;
    }
    const std::string title = k < args.size() ? args[k++] : "";
    const std::vector<std::string> options(args.begin() + static_cast<std::ptrdiff_t>(k), args.end());
    say("READY");
    read_line();
    streams.apply();
    try {
        const auto choice = kro::menu::select_from_menu(title, options, def);
        // An empty optional from the menu is reported as "none".
        say("CHOICE " + (choice ? std::to_string(*choice) : std::string("none")));
    } catch (const common::Error& e) {
        say(std::string("ERROR ") + e.kind() + ": " + e.what());
    } catch (const common::SystemExit& e) {
        say("INTERRUPT SystemExit " + std::to_string(e.code));
    } catch (const common::Interruption& e) {
        say(std::string("INTERRUPT ") + e.kind());
    }
    say("DONE");
    read_line();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Exits with 2 when no mode is given or the mode is neither bridge nor menu.
    if (args.empty()) return 2;
    const std::string mode = args.front();
    args.erase(args.begin());
    if (mode == "bridge") return bridge(args);
    if (mode == "menu") return menu(args);
    return 2;
}
