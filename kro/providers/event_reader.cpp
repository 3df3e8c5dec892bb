/*
 * Keeps each run's usage so that repeated reports for one message count once. Also supplies a sink
 * that ignores every report, lets readers append blocks and learn their indices, and splits a byte
 * buffer into lines that it hands to a reader's read one at a time.
 */
#include "kro/providers/event_reader.hpp"

namespace kro::providers::event_reader {

// --- usage of one run ------------------------------------------------------------

void MessageUsage::add(const std::string& message_id, const models::UsageStats& usage) {
    // try_emplace gives a new id the next index in _messages; a repeated id finds its earlier
    // index and overwrites that entry. For ids a, b, a there are two entries, and a's second
    // report replaces its first while a keeps its first place.
    auto [at, fresh] = _place.try_emplace(message_id, _messages.size());
    if (fresh)
        _messages.push_back(usage);
    else
        _messages[at->second] = usage;
}

void MessageUsage::add(const models::UsageStats& usage) { _messages.push_back(usage); }

models::UsageStats MessageUsage::total() const {
    models::UsageStats sum;
    for (const auto& usage : _messages) sum += usage;
    return sum;
}

// --- readers ---------------------------------------------------------------------

namespace {

class NoSink : public EventSink {
public:
    void block_added(const models::ContentBlock&) override {}
    void tool_result(const models::ToolUse&) override {}
    void step(const std::vector<models::ContentBlock>&) override {}
};

}  // namespace

EventSink& no_sink() {
    static NoSink sink;
    return sink;
}

std::size_t EventReader::add_block(models::ContentBlock block, EventSink& sink) {
    _blocks.push_back(std::move(block));
    sink.block_added(_blocks.back());
    // Index of the block just appended; readers store it to update the block later.
    return _blocks.size() - 1;
}

void read_all(EventReader& reader, std::string_view bytes, EventSink& sink) {
    // As child_process::Child::run cuts a program's output.
    std::size_t start = 0;
    // For "x\r\ny\n" the lines are "x" and "y". A trailing "\n" leaves start equal to the size, so
    // no empty last line is read.
    for (std::size_t nl; (nl = bytes.find('\n', start)) != std::string_view::npos; start = nl + 1) {
        std::string_view line = bytes.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        reader.read(line, sink);
    }
    if (start < bytes.size()) reader.read(bytes.substr(start), sink);
}

}  // namespace kro::providers::event_reader
