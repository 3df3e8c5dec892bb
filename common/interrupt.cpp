#include "common/interrupt.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace common::interrupt {

namespace {

std::atomic<int> g_pending{0};
std::atomic<int> g_watchers{0};

static_assert(std::atomic<int>::is_always_lock_free);

// Puts back the default disposition of `signum`, unblocks it and raises it.
// Async-signal-safe: the handler uses it too.
void raise_with_default(int signum) noexcept {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(signum, &dfl, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signum);
    ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(signum);
}

void on_signal(int signum) {
    if (g_watchers.load() > 0) {
        g_pending.store(signum);
        return;
    }
    // Nobody is there to clean up: the signal does what it would have done.
    const int saved = errno;
    raise_with_default(signum);
    errno = saved;
}

void set_handler(int signum, struct sigaction* old) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // Restarted system calls keep ordinary reads working; the watching loops
    // wait with timeouts and look at the record themselves.
    sa.sa_flags = SA_RESTART;
    ::sigaction(signum, &sa, old);
}

constexpr int kWatched[] = {SIGINT, SIGTERM, SIGHUP};

// A hang-up that was ignored when the watch began (a run under nohup) stays
// ignored: the user asked for the run to outlive its terminal.
void watch_signal(int signum, struct sigaction* old) {
    ::sigaction(signum, nullptr, old);
    if (signum == SIGHUP && old->sa_handler == SIG_IGN) return;
    set_handler(signum, nullptr);
}

std::mutex g_watch_mutex;
struct sigaction g_saved[3];

}  // namespace

void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        set_handler(SIGINT, nullptr);
        set_handler(SIGTERM, nullptr);
    });
}

Watch::Watch() {
    std::lock_guard lock(g_watch_mutex);
    if (g_watchers.fetch_add(1) == 0)
        for (int k = 0; k < 3; ++k) watch_signal(kWatched[k], &g_saved[k]);
}

Watch::~Watch() {
    std::lock_guard lock(g_watch_mutex);
    if (g_watchers.load() == 1)
        for (int k = 0; k < 3; ++k) ::sigaction(kWatched[k], &g_saved[k], nullptr);
    g_watchers.fetch_sub(1);
}

int pending() noexcept { return g_pending.load(); }

void clear() noexcept { g_pending.store(0); }

void raise_if_pending() {
    const int signum = g_pending.exchange(0);
    if (signum == 0) return;
    if (signum == SIGINT) throw KeyboardInterrupt{};
    if (signum == SIGTERM) throw SystemExit(SIGTERM_EXIT_CODE);
    end_by_signal(signum);
}

void end_by_signal(int signum) {
    raise_with_default(signum);
    // A signal whose default is to be ignored cannot end the process.
    std::_Exit(128 + signum);
}

void finish(std::exception_ptr error) {
    if (pending() == SIGHUP) end_by_signal(SIGHUP);
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const Interrupted&) {
            raise_if_pending();
            throw KeyboardInterrupt{};
        }
    }
    raise_if_pending();
}

}  // namespace common::interrupt
