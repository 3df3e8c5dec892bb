#pragma once
// Named loggers. Every logger writes to one shared sink set: by default,
// warnings and errors go to stderr as their bare message. Tests capture
// records with LogCapture.
//
// A source file declares its logger once, at namespace scope (in a namespace
// of its own, or under a name of its own: the files of a folder compile as
// one batch), and logs through it:
//     const common::log::Logger logger{"lorewick.src.be.pageplan"};
//     logger->info("Moved {} to {}", from, to);

#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace common::log {

// The logger named `name` (created on first use, shared afterwards).
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// A module's logger by name; the spdlog logger is looked up on first use
// (so declaring one at namespace scope runs no code before main) and kept.
class Logger {
public:
    explicit constexpr Logger(const char* name) : name_(name) {}
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    spdlog::logger* operator->() const;
    const char* name() const { return name_; }

private:
    const char* name_;
    mutable std::atomic<spdlog::logger*> logger_{nullptr};
};

// Level at which the stderr sink starts printing (default: warn).
void set_stderr_level(spdlog::level::level_enum level);

struct Record {
    std::string logger;
    spdlog::level::level_enum level;
    std::string message;
};

// Collects every record emitted while it lives, at every level.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<Record> records() const;
    // Messages of the records of one logger (all loggers when empty).
    std::vector<std::string> messages(const std::string& logger = "") const;

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace common::log
