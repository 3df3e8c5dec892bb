// The terminal bridge, run by a small driver program on a test terminal.
#include "kro/pty.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/errors.hpp"
#include "tests/support/terminal.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kro::pty::detail::TailBuffer;
using test_support::Terminal;

// The driver's path is fixed at compile time from the LOREWICK_BINARY_DIR macro, so every Bridge
// case needs the driver built there.
const std::string kPtyDriver = std::string(LOREWICK_BINARY_DIR) + "/tests/pty_driver";

// Renders each byte as two lowercase hex digits, high nibble first, so "hi" gives 6869. An empty
// string gives "-", the same mark the driver's RESULT line shows for an empty tail.
std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out.empty() ? "-" : out;
}

// Whether `pid` runs: a process whose parent is gone may stay a zombie
// until whoever adopted it reaps it.
bool running(pid_t pid) {
    // The state letter sits two characters after the last ')' of /proc/<pid>/stat. Searching from
    // the end keeps a ')' inside the command name from misleading it, and a file that cannot be
    // read means the process is gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// mkdtemp replaces the XXXXXX of the writable template in place and creates the folder. The
// destructor removes it together with everything written inside.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "kro-pty-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

// One run of the driver: starts it, lets it begin once the modes are noted,
// and after its report checks that it handed the terminal back.
struct DriverRun {
    Terminal term;
    // Terminal modes recorded before the driver is told to start. finish compares the final modes
    // against these.
    struct termios before {};

    // The modes are read after READY and before "go" is typed, so they show the terminal as the
    // test set it up, not as the bridge changed it.
    explicit DriverRun(std::vector<std::string> args, const test_support::TerminalOptions& options = {})
        : term(with_driver(std::move(args)), options) {
        EXPECT_TRUE(term.wait_for("READY"));
        before = term.modes();
        term.type("go\n");
    }
    // Puts the driver's path and its "bridge" mode in front of the caller's arguments.
    static std::vector<std::string> with_driver(std::vector<std::string> args) {
        args.insert(args.begin(), {kPtyDriver, "bridge"});
        return args;
    }
    // Waits for the report and checks the terminal afterwards.
    void finish() {
        // DONE ends the driver's report. The 20 s bound leaves room for the slower cases, and the
        // screen is printed on failure.
        ASSERT_TRUE(term.wait_for("DONE\r\n", 20s)) << term.screen();
        EXPECT_TRUE(test_support::same_modes(before, term.modes())) << term.screen();
        EXPECT_EQ(term.line_after("WINCH "), "same");
        // The typed newline answers the driver after its report, and only then is its exit status
        // awaited; it is expected to be 0.
        term.type("\n");
        EXPECT_EQ(term.wait_exit(), 0);
    }
    // A missing report line reads as "(none)", so a failed comparison prints a readable value.
    std::string result() { return term.line_after("RESULT ").value_or("(none)"); }
    // ON_EXIT carries how many times on_exit ran: 1 when it ran, 0 when the bridge failed before
    // it.
    std::string on_exit() { return term.line_after("ON_EXIT ").value_or("(none)"); }
};

// --- the captured tail ----------------------------------------------------------

TEST(TailBuffer, KeepsTheLastBytesWhateverTheChunks) {
    struct Case {
        std::size_t limit;
        std::vector<std::string> pushes;
        std::string tail;
    };
    // A limit of 0 keeps everything. Otherwise only the last limit bytes stay, however the pushes
    // split them. With limit 5, "abcd" and then "efghijklmn" leave "jklmn", and "o" then leaves
    // "klmno".
    const Case cases[] = {
        {0, {"hello ", "world"}, "hello world"},
        {5, {"hello world"}, "world"},
        {5, {"ab"}, "ab"},
        {5, {"abc", "def"}, "bcdef"},
        {5, {"abc", "def", "gh", "i"}, "efghi"},
        {5, {"abcd", "efghijklmn", "o"}, "klmno"},
        {3, {"a", "b", "c", "d", "e", "f", "g"}, "efg"},
        {4, {"", "abcd", ""}, "abcd"},
    };
    for (const auto& c : cases) {
        TailBuffer tail(c.limit);
        for (const auto& p : c.pushes) tail.push(p.data(), p.size());
        EXPECT_EQ(tail.str(), c.tail) << "limit " << c.limit;
        // size() must match the kept text, with empty pushes included.
        EXPECT_EQ(tail.size(), c.tail.size());
    }
}

TEST(TailBuffer, MemoryStaysAtTheLimit) {
    TailBuffer tail(64 * 1024);
    const std::string chunk(4096, 'x');
    // About 4 MB pass through a 64 KiB buffer. size sits at the limit, and capacity never grows
    // past it.
    for (int k = 0; k < 1000; ++k) tail.push(chunk.data(), chunk.size());
    EXPECT_EQ(tail.size(), 64u * 1024);
    EXPECT_LE(tail.capacity(), 64u * 1024);
}

// --- the bridge on a terminal ------------------------------------------------------

TEST(Bridge, KeepsTheTailTheTerminalShowsEverything) {
    struct Case {
        std::string capture;
        std::string output;
    };
    // A capture of 5 keeps "world", while 0 and a negative value keep the whole output. In every
    // case the terminal itself shows the whole text.
    for (const auto& c : {Case{"5", "world"}, Case{"0", "hello world"}, Case{"-3", "hello world"}}) {
        DriverRun run({"--capture", c.capture, "--", "/usr/bin/printf", "hello world"});
        run.finish();
        EXPECT_EQ(run.result(), "0 " + hex(c.output)) << "capture " << c.capture;
        EXPECT_NE(run.term.screen().find("hello world"), std::string::npos);
        EXPECT_EQ(run.on_exit(), "1");
    }
}

TEST(Bridge, ACutCharacterStartsTheTailWithAReplacement) {
    // The last two bytes are 0xA9 and 'z'. 0xA9 is the second half of a cut two-byte character, so
    // the tail reports U+FFFD (EF BF BD) followed by z.
    DriverRun run({"--capture", "2", "--", "/usr/bin/printf", "ab\xc3\xa9z"});
    run.finish();
    EXPECT_EQ(run.result(), "0 " + hex("\xef\xbf\xbdz"));
}

TEST(Bridge, ReportsExitStatusAndSignal) {
    struct Case {
        std::vector<std::string> cmd;
        std::string exit;
    };
    // RESULT holds the exit status and then the tail. These programs print nothing, so the tail is
    // "-". A death by signal shows as the negated signal number, -9 for kill -9.
    const Case cases[] = {{{"true"}, "0"}, {{"sh", "-c", "exit 3"}, "3"}, {{"sh", "-c", "kill -9 $$"}, "-9"}};
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--"};
        args.insert(args.end(), c.cmd.begin(), c.cmd.end());
        DriverRun run(args);
        run.finish();
        EXPECT_EQ(run.result(), c.exit + " -") << c.cmd.back();
    }
}

TEST(Bridge, AProgramThatCannotRunSaysSoOnTheTerminal) {
    TempDir dir;
    std::ofstream(dir.path / "plain") << "not a program\n";
    struct Case {
        std::string program;
        std::string exit;
        std::string message;
    };
    // 127 and 126 follow the shell's codes for a program that is not found and one that cannot be
    // executed. The file written above has no execute permission.
    const Case cases[] = {
        {"kro-no-such-program", "127", "kro: cannot run kro-no-such-program: No such file or directory"},
        {(dir.path / "plain").string(), "126", "Permission denied"},
    };
    for (const auto& c : cases) {
        DriverRun run({"--", c.program});
        run.finish();
        // Only the status and its space are compared, since the tail holds the error text.
        EXPECT_EQ(run.result().substr(0, c.exit.size() + 1), c.exit + " ");
        EXPECT_NE(run.term.screen().find(c.message), std::string::npos) << run.term.screen();
        EXPECT_EQ(run.on_exit(), "1");
    }
}

TEST(Bridge, LooksTheProgramUpOnTheChildsPath) {
    TempDir dir;
    const fs::path prog = dir.path / "kro-test-hello";
    std::ofstream(prog) << "#!/bin/sh\necho hello-from-path\n";
    fs::permissions(prog, fs::perms::owner_all);
    // The PATH given with --env is the one searched, so the program is found in a temp folder that
    // the test's own PATH does not hold.
    DriverRun run({"--env", "PATH=" + dir.path.string() + ":/usr/bin:/bin", "--env", "KRO_X=1", "--", "kro-test-hello"});
    run.finish();
    EXPECT_EQ(run.result().substr(0, 2), "0 ");
    EXPECT_NE(run.term.screen().find("hello-from-path"), std::string::npos);
}

TEST(Bridge, RunsInTheGivenDirectoryOrTheCallers) {
    TempDir mine, theirs;
    struct Case {
        std::vector<std::string> option;
        fs::path expected;
    };
    // With no --cwd, or an empty one, the program runs in the folder where the terminal started
    // the driver (mine). A folder that is given wins.
    const Case cases[] = {{{}, mine.path}, {{"--cwd", ""}, mine.path}, {{"--cwd", theirs.path.string()}, theirs.path}};
    for (const auto& c : cases) {
        std::vector<std::string> args = c.option;
        args.insert(args.end(), {"--", "/bin/pwd"});
        test_support::TerminalOptions options;
        options.cwd = mine.path.string();
        DriverRun run(args, options);
        run.finish();
        // The expected folder is resolved with canonical, so a linked temp directory still matches
        // what pwd prints.
        EXPECT_NE(run.term.screen().find(fs::canonical(c.expected).string()), std::string::npos) << run.term.screen();
    }
}

TEST(Bridge, RelaysTypedInputAndTheProgramsAnswer) {
    DriverRun run({"--", "sh", "-c", "echo ask; read line; echo \"got:$line\""});
    ASSERT_TRUE(run.term.wait_for("ask"));
    // A carriage return is what Enter sends, and the child's terminal turns it into the newline
    // that read waits for.
    run.term.type("abc\r");
    run.finish();
    EXPECT_NE(run.term.screen().find("got:abc"), std::string::npos) << run.term.screen();
}

TEST(Bridge, PassesAResizeOnWithSigwinch) {
    // The trap prints the new size and exits 0. The loop of short sleeps gives the shell frequent
    // chances to run the trap.
    DriverRun run({"--", "sh", "-c", "trap 'stty size; exit 0' WINCH; echo armed; while :; do sleep 0.05; done"});
    ASSERT_TRUE(run.term.wait_for("armed"));
    // stty size prints rows then columns, so 33 by 101 shows as "33 101".
    run.term.resize(33, 101);
    run.finish();
    EXPECT_NE(run.term.screen().find("33 101"), std::string::npos) << run.term.screen();
    EXPECT_EQ(run.result().substr(0, 2), "0 ");
}

TEST(Bridge, AFailingOnExitRunsOnceAndWins) {
    // The on_exit callback throws. Its error becomes the reported one, and it is still counted
    // exactly once.
    DriverRun run({"--on-exit-throws", "--", "true"});
    run.finish();
    EXPECT_EQ(run.term.line_after("ERROR "), "RuntimeError: on_exit failed");
    EXPECT_EQ(run.on_exit(), "1");
}

TEST(Bridge, SignalsEndTheCallAfterTheCleanUp) {
    struct Case {
        int sig;
        std::string report;
    };
    // SIGINT is reported as KeyboardInterrupt and SIGTERM as SystemExit 143, which is 128 plus
    // signal 15.
    for (const auto& c : {Case{SIGINT, "KeyboardInterrupt"}, Case{SIGTERM, "SystemExit 143"}}) {
        DriverRun run({"--", "sh", "-c", "echo pid=$$; exec sleep 30"});
        ASSERT_TRUE(run.term.wait_for("pid="));
        // Waiting for the newline after pid= keeps stoi from reading a number that is only partly
        // drawn on the screen.
        run.term.wait_for("\n", 2s, run.term.screen().find("pid="));
        // exec makes the sleep take over the shell's pid, so this pid is the program the bridge
        // must end.
        const pid_t child = std::stoi(run.term.line_after("pid=").value());
        run.term.signal(c.sig);
        run.finish();
        EXPECT_EQ(run.term.line_after("INTERRUPT "), c.report);
        EXPECT_EQ(run.on_exit(), "1");
        // kill with signal 0 only checks the pid; a failure means the program is gone after
        // finish.
        EXPECT_NE(::kill(child, 0), 0) << "the program still runs";
    }
}

TEST(Bridge, AHangUpEndsTheProcessWithTheTerminalRestored) {
    DriverRun run({"--", "sh", "-c", "echo pid=$$; exec sleep 30"});
    ASSERT_TRUE(run.term.wait_for("pid="));
    // A hang-up kills the driver itself, so its exit is the negated SIGHUP. Even so, the modes are
    // back as before and no ON_EXIT line was printed.
    run.term.signal(SIGHUP);
    EXPECT_EQ(run.term.wait_exit(), -SIGHUP);
    EXPECT_TRUE(test_support::same_modes(run.before, run.term.modes()));
    EXPECT_EQ(run.term.line_after("ON_EXIT "), std::nullopt);
}

TEST(Bridge, AProgramIgnoringSigtermIsKilled) {
    DriverRun run({"--", "sh", "-c", "trap '' TERM; echo armed; while :; do sleep 0.1; done"});
    ASSERT_TRUE(run.term.wait_for("armed"));
    // SIGINT to the caller makes the bridge stop the program. The program ignores TERM, so finish
    // reaching DONE within its bound shows it was ended some other way.
    run.term.signal(SIGINT);
    run.finish();
    EXPECT_EQ(run.term.line_after("INTERRUPT "), "KeyboardInterrupt");
}

// What the program leaves in its process group goes with it: a background
// job that ignores the hang-up and holds the terminal after the program
// exited, and, when the caller is told to stop, a job that outlives TERM
// of the program alone.
TEST(Bridge, TheProgramsProcessGroupEndsWithIt) {
    struct Case {
        std::string script;
        int sig;  // sent to the caller once the job runs; 0: none
        std::string exit;
    };
    // The first two jobs outlive a program that exits by itself, and the second of them also
    // ignores TERM. The third job is still being waited on when the caller gets SIGTERM; its empty
    // exit is never compared.
    const Case cases[] = {
        {"trap '' HUP; sleep 300 & echo job=$!; exit 0", 0, "0"},
        {"trap '' HUP; (trap '' TERM; exec sleep 300) & echo job=$!; exit 5", 0, "5"},
        {"trap '' HUP; sleep 300 & echo job=$!; wait", SIGTERM, ""},
    };
    for (const auto& c : cases) {
        DriverRun run({"--", "sh", "-c", c.script});
        ASSERT_TRUE(run.term.wait_for("job=")) << run.term.screen();
        // As with pid=, the job number must be complete on the screen before it is read.
        run.term.wait_for("\n", 2s, run.term.screen().find("job="));
        const pid_t job = std::stoi(run.term.line_after("job=").value());
        if (c.sig) run.term.signal(c.sig);
        run.finish();
        // A caller stopped by SIGTERM reports SystemExit 143 instead of a RESULT.
        if (c.sig)
            EXPECT_EQ(run.term.line_after("INTERRUPT "), "SystemExit 143");
        else
            EXPECT_EQ(run.result().substr(0, c.exit.size() + 1), c.exit + " ") << c.script;
        bool gone = false;
        // Up to 100 checks, 50 ms apart, about 5 s in all. A zombie counts as gone, because
        // running() treats state Z as ended.
        for (int i = 0; i < 100 && !gone; ++i) {
            gone = !running(job);
            if (!gone) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(gone) << "the job " << job << " still runs: " << c.script;
        // A job that survived is killed so it does not outlast the test.
        if (!gone) ::kill(job, SIGKILL);
    }
}

TEST(Bridge, TheEndOfInputStopsTheProgram) {
    // The input ends after the given delay. The sleep is then ended with SIGTERM, reported as -15,
    // and has no output to show.
    DriverRun run({"--stdin-ends-after", "300", "--", "sleep", "30"});
    run.finish();
    EXPECT_EQ(run.result(), "-15 -");
    EXPECT_EQ(run.on_exit(), "1");
}

TEST(Bridge, InputThatIsNoTerminalStartsNothingButRunsOnExit) {
    TempDir dir;
    const fs::path marker = dir.path / "started";
    // Input that is no terminal makes the bridge fail with OSError without ever starting touch, as
    // the absent marker proves. on_exit still runs once.
    DriverRun run({"--stdin-null", "--", "touch", marker.string()});
    run.finish();
    EXPECT_EQ(run.term.line_after("ERROR ").value_or("").substr(0, 7), "OSError");
    EXPECT_EQ(run.on_exit(), "1");
    EXPECT_FALSE(fs::exists(marker));
}

TEST(Bridge, OutputThatIsNoTerminalFailsBeforeOnExit) {
    // Unlike bad input, output that is no terminal fails before on_exit, so its count stays 0.
    DriverRun run({"--stdout-null", "--", "true"});
    run.finish();
    EXPECT_EQ(run.term.line_after("ERROR ").value_or("").substr(0, 7), "OSError");
    EXPECT_EQ(run.on_exit(), "0");
}

TEST(Bridge, ASecondBridgeWhileOneRunsIsRefused) {
    // The second bridge, started while the first runs, is refused with this exact message.
    DriverRun run({"--nested", "--", "true"});
    run.finish();
    EXPECT_EQ(run.term.line_after("ERROR "), "RuntimeError: a terminal bridge is already running in this process");
}

TEST(Bridge, RefusesAnEmptyCommandBeforeAnything) {
    // These calls run in-process, without the driver. An empty argument list throws ValueError,
    // and so does an argument holding a NUL byte, which exec could not pass.
    EXPECT_THROW(kro::pty::drive_interactive_pty({}), common::ValueError);
    EXPECT_THROW(kro::pty::drive_interactive_pty({std::string("a\0b", 3)}), common::ValueError);
}

// An interactive shell behind the bridge has a terminal of its own: job
// control works, a typed Ctrl-C stops its job and not the host, a resize
// shows, and the host's terminal comes back when the shell is killed.
TEST(Bridge, AnInteractiveShellOwnsItsTerminal) {
    DriverRun run({"--env", "PS1=sh$ ", "--", "sh", "-i"});
    ASSERT_TRUE(run.term.wait_for("sh$ ")) << run.term.screen();
    run.term.type("sleep 30\r");
    // Gives the shell time to start the sleep job before Ctrl-C is typed.
    std::this_thread::sleep_for(300ms);
    // The screen length before Ctrl-C. Waiting for a prompt only after this point proves a new
    // prompt came, so the shell survived and only its job stopped.
    std::size_t mark = run.term.screen().size();
    run.term.type("\x03");
    ASSERT_TRUE(run.term.wait_for("sh$ ", 5s, mark)) << run.term.screen();
    run.term.resize(41, 123);
    std::this_thread::sleep_for(100ms);
    // P""ID keeps the echoed command line from holding PID=, so only the shell's output matches.
    run.term.type("stty size; echo P\"\"ID=$$\r");
    ASSERT_TRUE(run.term.wait_for("41 123")) << run.term.screen();
    ASSERT_TRUE(run.term.wait_for("PID=")) << run.term.screen();
    // Waits for the prompt after the PID line, so the pid is complete before it is read.
    ASSERT_TRUE(run.term.wait_for("sh$ ", 5s, run.term.screen().find("PID="))) << run.term.screen();
    const pid_t shell = std::stoi(run.term.line_after("PID=").value());
    ::kill(shell, SIGKILL);
    run.finish();
    // The status must be -9 from the SIGKILL. The tail after the first three characters is
    // whatever the shell drew, so it is compared with itself.
    EXPECT_EQ(run.result(), "-9 " + run.result().substr(3));
}

}  // namespace
