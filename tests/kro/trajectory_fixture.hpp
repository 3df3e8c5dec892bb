#pragma once
// Stored trajectory files for the statistics tests and benchmark, written by
// the data model's own writer, so they have exactly the store's layout.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "kro/models.hpp"

namespace trajectory_fixture {

using kro::models::Trajectory;

// A run of `turns` turns, each a text reply and a tool call whose output is
// `tool_output_bytes` long, with per-turn usage, the run's usage and, for
// odd seeds, a recorded total that includes a sub-agent. Metadata and tool
// arguments repeat header key names inside nested objects, as real runs do.
inline Trajectory sample(int seed, size_t turns = 2, size_t tool_output_bytes = 64) {
    using namespace kro::models;
    Trajectory t;
    t.agent = seed % 2 ? "codex" : "claude_code";
    t.model = seed % 3 ? "claude-sonnet-4-5" : "gpt-5";
    t.session_id = "session-" + std::to_string(seed);
    t.created_at = "2025-03-0" + std::to_string(1 + seed % 9) + "T10:00:00+00:00";
    t.completed_at = seed % 4 == 3 ? "" : "2025-03-0" + std::to_string(1 + seed % 9) + "T10:05:00+00:00";
    t.usage_limited = seed % 5 == 0;
    t.system_prompt = "You write documentation for module " + std::to_string(seed) + ".";
    t.reasoning = "high";
    MCPServer server;
    server.name = "docs";
    server.command = "lorewick-mcp";
    server.args = {"--stdio"};
    t.mcp_servers.push_back(server);
    t.metadata.insert_or_assign("model", "sub-agent-model");
    t.metadata.insert_or_assign("agent", "explorer");
    for (size_t i = 0; i < turns; ++i) {
        Turn turn;
        turn.input = "Document part " + std::to_string(i) + " — with “quotes” and é.";
        turn.output.push_back(ThinkingBlock{"Reading the sources first."});
        ToolUse call;
        call.id = "call-" + std::to_string(i);
        call.name = "read_code_components";
        call.arguments = ordered_json::parse(R"({"model": "nested", "session_id": "inner", "ids": ["a::b"]})");
        call.output = std::string(tool_output_bytes, static_cast<char>('a' + (i + seed) % 26));
        turn.output.push_back(call);
        turn.output.push_back(TextBlock{"Done with part " + std::to_string(i) + "."});
        turn.usage.input_tokens = 1000 + seed * 10 + static_cast<int64_t>(i);
        turn.usage.output_tokens = 200 + seed;
        turn.usage.cache_read_tokens = 50 * static_cast<int64_t>(i);
        turn.usage.cache_write_tokens = seed % 2 ? 7 : 0;
        turn.usage.cost_usd = 0.0125 * (seed + 1) + 0.001 * static_cast<double>(i);
        turn.duration_ms = 1500 + seed;
        t.usage += turn.usage;
        t.duration_ms += turn.duration_ms;
        t.turns.push_back(std::move(turn));
    }
    if (seed % 2) {
        UsageStats sub;
        sub.input_tokens = 333;
        sub.output_tokens = 44;
        sub.cost_usd = 0.0042;
        t.recorded_total_usage = t.usage + sub;
    }
    return t;
}

// Writes the trajectory's file, creating its folders.
inline void write(const std::string& path, const Trajectory& t) {
    common::files::make_dirs(common::paths::dirname(path));
    kro::models::write_trajectory_file(path, t);
}

// The file text of `t` with the first turn's first tool output replaced by
// `pad` bytes of "x", split around that output: the text is
// prefix + pad + suffix.
struct PaddedText {
    std::string prefix;
    uint64_t pad = 0;
    std::string suffix;

    uint64_t size() const { return prefix.size() + pad + suffix.size(); }
    // Bytes [offset, offset + count) of the text.
    std::string slice(uint64_t offset, uint64_t count) const {
        std::string out;
        for (uint64_t at = offset; at < offset + count && at < size(); ++at) {
            if (at < prefix.size()) out.push_back(prefix[at]);
            else if (at < prefix.size() + pad) out.push_back('x');
            else out.push_back(suffix[at - prefix.size() - pad]);
        }
        return out;
    }
};

inline PaddedText padded(Trajectory t, uint64_t pad) {
    static const std::string marker = "@@PAD@@";
    for (auto& block : t.turns.at(0).output)
        if (auto* call = std::get_if<kro::models::ToolUse>(&block)) {
            call->output = marker;
            break;
        }
    const std::string text = kro::models::trajectory_file_text(t);
    const size_t at = text.find(marker);
    if (at == std::string::npos) throw std::runtime_error("the fixture has no tool output to pad");
    return PaddedText{text.substr(0, at), pad, text.substr(at + marker.size())};
}

// The file of `t` with a tool output of `pad` bytes, stored sparsely: its
// first and last `window` bytes are written at their places and the rest is
// a hole, so a reader of the two ends sees exactly the full file's bytes.
// Returns the file's size.
inline uint64_t write_sparse(const std::string& path, const Trajectory& t, uint64_t pad, uint64_t window = 4096) {
    const PaddedText text = padded(t, pad);
    common::files::make_dirs(common::paths::dirname(path));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    const uint64_t size = text.size();
    const std::string head = text.slice(0, window);
    const uint64_t tail_at = size > window ? size - window : 0;
    const std::string tail = text.slice(tail_at, window);
    bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0 &&
              ::pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
              ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(tail_at)) == static_cast<ssize_t>(tail.size());
    ok = ::close(fd) == 0 && ok;
    if (!ok) throw std::runtime_error("cannot write " + path);
    return size;
}

// The same file written whole, by the data model's writer.
inline void write_dense(const std::string& path, Trajectory t, uint64_t pad) {
    for (auto& block : t.turns.at(0).output)
        if (auto* call = std::get_if<kro::models::ToolUse>(&block)) {
            call->output = std::string(pad, 'x');
            break;
        }
    write(path, t);
}

}  // namespace trajectory_fixture
