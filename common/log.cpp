/*
 * Every named logger writes to one shared fan-out sink. That sink holds a stderr sink, which
 * prints bare messages from warn upward, and, while a LogCapture lives, that capture's sink.
 * get_logger makes and registers loggers under a mutex, and Logger keeps the pointer it is given.
 */
#include "common/log.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>

namespace common::log {

namespace {

struct Shared {
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<spdlog::sinks::stderr_sink_mt> err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    std::mutex mutex;
    Shared() {
        err->set_level(spdlog::level::warn);
        err->set_pattern("%v");
        dist->add_sink(err);
    }
};

Shared& shared() {
    static Shared s;
    return s;
}

}  // namespace

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
    Shared& s = shared();
    // The lock makes lookup and registration one step, so two threads asking for a new name at
    // once get the same logger. A name already in spdlog's registry is returned as it is, with
    // whatever sinks it already has.
    std::lock_guard<std::mutex> lock(s.mutex);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, s.dist);
    // Loggers let every record through, and each sink's own level decides what it keeps. This lets
    // set_stderr_level act without touching any logger.
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
    return logger;
}

spdlog::logger* Logger::operator->() const {
    spdlog::logger* log = logger_.load(std::memory_order_acquire);
    if (!log) {
        // get_logger keeps every logger it makes, so the pointer stays valid.
        log = get_logger(name_).get();
        // Two threads may both miss and both store here; get_logger hands each of them the same
        // logger, so either store is right.
        logger_.store(log, std::memory_order_release);
    }
    return log;
}

void set_stderr_level(spdlog::level::level_enum level) { shared().err->set_level(level); }

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<Record> records;
    // This lock is separate from base_sink's own lock, so records() can copy the list while
    // sink_it_ appends.
    mutable std::mutex read_mutex;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard<std::mutex> lock(read_mutex);
        records.push_back(Record{std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                                 std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { shared().dist->add_sink(sink_); }

LogCapture::~LogCapture() { shared().dist->remove_sink(sink_); }

std::vector<Record> LogCapture::records() const {
    std::lock_guard<std::mutex> lock(sink_->read_mutex);
    return sink_->records;
}

std::vector<std::string> LogCapture::messages(const std::string& logger) const {
    std::vector<std::string> out;
    for (const auto& r : records())
        if (logger.empty() || r.logger == logger) out.push_back(r.message);
    return out;
}

}  // namespace common::log
