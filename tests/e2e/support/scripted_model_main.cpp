// scripted_model --script FILE [--log FILE] [--port-file FILE]
// Serves the script on a free port of 127.0.0.1, prints "PORT n" and runs
// until SIGINT or SIGTERM. For trying a real agent program by hand.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "common/files.hpp"
#include "tests/e2e/support/scripted_model.hpp"

int main(int argc, char** argv) {
    std::optional<std::string> script, log, port_file;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 < argc && (arg == "--script" || arg == "--log" || arg == "--port-file")) {
            (arg == "--script" ? script : arg == "--log" ? log : port_file) = argv[++i];
        } else {
            std::cerr << "usage: scripted_model --script FILE [--log FILE] [--port-file FILE]\n";
            return 2;
        }
    }
    if (!script) {
        std::cerr << "usage: scripted_model --script FILE [--log FILE] [--port-file FILE]\n";
        return 2;
    }
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Blocked before the server's threads start, so only sigwait sees them.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    try {
        const auto parsed = nlohmann::json::parse(common::files::read_text(*script));
        e2e_support::ScriptedModel server(parsed, log);
        if (port_file) common::files::write_atomic(*port_file, std::to_string(server.port()) + "\n");
        std::cout << "PORT " << server.port() << std::endl;
        int received = 0;
        sigwait(&stop_signals, &received);
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "scripted_model: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
