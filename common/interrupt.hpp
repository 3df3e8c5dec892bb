#pragma once
// Interrupt and termination signals as exceptions.
//
// The programs route SIGINT and SIGTERM to a handler that only records the
// signal. A blocking loop that can clean up (the terminal bridge, the menu,
// provider runs) holds a Watch while it runs, looks at the record at least
// every 0.2 seconds, undoes what it changed and then calls
// raise_if_pending(), which throws KeyboardInterrupt (SIGINT) or SystemExit
// (SIGTERM) and ends the process by SIGHUP after a hang-up.
//
// While no Watch is held a signal keeps its usual effect (the process ends
// by it), so a command that never looks at the record stays interruptible.

#include <csignal>
#include <exception>

#include "common/errors.hpp"

namespace common::interrupt {

// The exit status SystemExit carries after SIGTERM (128 + the signal number,
// what a shell reports for a process ended by it).
inline constexpr int SIGTERM_EXIT_CODE = 128 + SIGTERM;

// Routes SIGINT and SIGTERM to the recording handler for the rest of the
// process. Idempotent.
void install();

// While alive, SIGINT, SIGTERM and SIGHUP are recorded instead of ending the
// process; the dispositions in force before are put back at the end (also
// those a program installed). A hang-up ignored when the first Watch begins
// (nohup) stays ignored. Watches nest.
class Watch {
public:
    Watch();
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
};

// The recorded signal, or 0.
int pending() noexcept;

// Forgets the recorded signal.
void clear() noexcept;

// Turns a recorded signal into its exception (clearing the record): SIGINT
// gives KeyboardInterrupt, SIGTERM SystemExit(SIGTERM_EXIT_CODE); SIGHUP
// ends the process by that signal. Does nothing when no signal is recorded.
void raise_if_pending();

// Ends the process by `signum` with its default effect (no clean-up of
// this process runs; the caller has done its own).
[[noreturn]] void end_by_signal(int signum);

// Runs `call`, one that a stop may cut short (a model call, an agent run).
// An ordinary error it raises while a signal is recorded leaves as
// KeyboardInterrupt, the record kept: the call failed because the run is
// being stopped (its program got the signal too, or was stopped for it), so
// the failure is not the call's own and must not be taken for an answer, a
// failed step or a fact about the call.
template <typename Call>
auto stop_wins(Call&& call) -> decltype(call()) {
    try {
        return call();
    } catch (const std::exception&) {
        if (pending() != 0) throw KeyboardInterrupt{};
        throw;
    }
}

// What a watched loop throws to unwind to its clean-up once pending() says
// a signal came.
struct Interrupted {};

// The last step of a watched call, after its clean-up: a hang-up ends the
// process; `error` (the call's own failure, if any) leaves as itself, except
// an Interrupted, which leaves as the recorded signal's exception (or
// KeyboardInterrupt when the record is gone); with no error a recorded
// signal still leaves as its exception.
void finish(std::exception_ptr error);

}  // namespace common::interrupt
