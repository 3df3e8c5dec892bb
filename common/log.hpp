#pragma once
// Named loggers. Every logger writes to one shared sink set: by default,
// warnings and errors go to stderr as their bare message. Tests capture
// records with LogCapture.

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

namespace common::log {

// The logger named `name` (created on first use, shared afterwards).
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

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
