#pragma once
// The event stream of one provider through `send`: the input is what the
// agent program prints, played by the stand-in program (stand_in.cpp) under
// the provider's program name. A first line "exit=N" (which every reader
// passes over as no event) makes the program exit with N.
//
// Every ordinary failure is one of the system's own errors with a message;
// anything else (another exception, a sanitizer report) is a fault. A turn's
// usage-limit reading never fails either.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "fuzz/fuzz_support.hpp"
#include "kro/display.hpp"
#include "kro/provider.hpp"

namespace provider_harness {

using common::paths::join;

// Puts the stand-in on PATH under `program` and gives the child a home and a
// temporary folder of its own, once per process.
inline void set_up(const char* program) {
    static const bool done = [program] {
        const std::string root = fuzz_support::scratch();
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) std::abort();
        self[n] = '\0';
        const std::string stand_in = join(common::paths::dirname(self), "stand_in");
        const std::string bin = join(root, "bin");
        for (const char* dir : {"bin", "home", "tmp"}) common::files::make_dirs(join(root, dir));
        if (::symlink(stand_in.c_str(), join(bin, program).c_str()) != 0) std::abort();
        ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("HOME", join(root, "home").c_str(), 1);
        ::setenv("TMPDIR", join(root, "tmp").c_str(), 1);
        ::setenv("FUZZ_EVENTS", join(root, "events").c_str(), 1);
        ::unsetenv("OPENCODE_CONFIG_CONTENT");
        kro::display::set_global_display(nullptr);
        return true;
    }();
    (void)done;
}

// Plays `events` through one session's send; the session is ended after.
inline void play(std::string_view events, std::unique_ptr<kro::provider::ProviderSession> session) {
    common::files::write_atomic(join(fuzz_support::scratch(), "events"), events);
    std::string code = "0";
    if (events.size() >= 6 && events.starts_with("exit=") && events[5] >= '0' && events[5] <= '9')
        code = std::string(1, events[5]);
    ::setenv("FUZZ_EXIT", code.c_str(), 1);
    try {
        const kro::models::Turn turn = session->send("go");
        (void)session->detect_usage_limit(turn);
        (void)session->trajectory();
    } catch (const common::Error&) {
        // A failed turn, with its message.
    }
    try {
        session->end();
    } catch (const common::Error&) {
    }
}

}  // namespace provider_harness
