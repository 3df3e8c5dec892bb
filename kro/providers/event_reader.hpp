#pragma once
// Reading an agent program's event stream. The program prints one JSON
// event a line (with notices among them); a reader turns the lines into the
// blocks of a turn and its usage. A reader is a function of the bytes
// alone: it starts no program and shows nothing. It reports what it reads,
// as it reads it, to an EventSink: the session's run loop
// (session_record.hpp) shows and logs it there, while a test or a fuzz
// harness reads whole streams with read_all and no one watching.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kro/models.hpp"

namespace kro::providers::event_reader {

// The usage of one run of a program, each model message counted once. A
// program may report a message's usage on every event of it (one per
// content block): a later report of a message replaces its earlier one. A
// report without an id is a message of its own.
class MessageUsage {
public:
    void add(const std::string& message_id, const models::UsageStats& usage);
    void add(const models::UsageStats& usage);
    // The messages' usage summed in the order they first came; the counts
    // stop at the ends of their type instead of wrapping.
    models::UsageStats total() const;

private:
    std::vector<models::UsageStats> _messages;
    std::unordered_map<std::string, std::size_t> _place;  // message id -> index in _messages
};

// Where a reader reports what it read, in the order it read it.
class EventSink {
public:
    virtual ~EventSink() = default;
    // A block was added to the turn.
    virtual void block_added(const models::ContentBlock& block) = 0;
    // A tool call's result was written into its block.
    virtual void tool_result(const models::ToolUse& tool) = 0;
    // A step of the turn ended: the turn's blocks so far.
    virtual void step(const std::vector<models::ContentBlock>& blocks) = 0;
};

// A sink that takes everything and does nothing with it.
EventSink& no_sink();

class EventReader {
public:
    virtual ~EventReader() = default;

    // Reads one line the program printed, without its line end. A failure
    // the program reports, where the run must stop, throws (common::Error).
    virtual void read(std::string_view line, EventSink& sink) = 0;

    // The turn's blocks so far.
    const std::vector<models::ContentBlock>& blocks() const { return _blocks; }
    std::vector<models::ContentBlock> take_blocks() { return std::move(_blocks); }
    // The run's usage so far, each model message once.
    virtual models::UsageStats usage() const { return _usage.total(); }

protected:
    // Appends a block to the turn and reports it; its index.
    std::size_t add_block(models::ContentBlock block, EventSink& sink);

    std::vector<models::ContentBlock> _blocks;
    MessageUsage _usage;
};

// Reads `bytes` as a run delivers the program's output: a line per "\n"
// (a "\r" before it dropped), and the text after the last one as a line of
// its own.
void read_all(EventReader& reader, std::string_view bytes, EventSink& sink = no_sink());

}  // namespace kro::providers::event_reader
