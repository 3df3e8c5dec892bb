// The interactive Claude Code provider's two per-poll costs.
// Transcript: a generated 100 MB transcript of the program's record mix
// (prompts, thinking, text, tool calls, tool results of up to 3 MB, the
// program's bookkeeping records) drained at once and in poll-sized steps of
// 1 MiB appended between drains, beside reading the file and beside only
// appending the steps.
// Screen: 50 MB of drawn output (colours, cursor moves, wide characters,
// window titles) screen-tested in the reads of a run, with a test every 16
// reads of 64 KiB, beside one test of the whole text and beside copying it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "kro/providers/tuitail.hpp"

namespace {

namespace fs = std::filesystem;
namespace tuitail = kro::providers::tuitail;

// The sizes are decimal bytes: 100,000,000 for the transcript and 50,000,000 for the screen.
constexpr std::size_t kTranscriptBytes = 100u * 1000 * 1000;
constexpr std::size_t kScreenBytes = 50u * 1000 * 1000;
// 1 MiB, or 1,048,576 bytes: the read buffer size and the size of one appended poll step.
constexpr std::size_t kStep = 1 << 20;
// A fixed session id passed to every TuitailSession these benchmarks construct.
const std::string kSid = "0b7e4c1a-3d2f-4a5b-9c8d-1e2f3a4b5c6d";

// Created once. mkdtemp replaces the XXXXXX in tmpl in place, so tmpl holds the real directory
// name afterwards, and a failure throws.
const fs::path& work_dir() {
    static const fs::path dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "bench-tuitail-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
        // Registers a handler that removes the directory tree when the process exits.
        std::atexit([] { fs::remove_all(work_dir()); });
        return fs::path(tmpl);
    }();
    return dir;
}

// Appends random words until the text reaches at least n bytes. It overshoots by at most one word,
// which is what the 16 spare bytes reserved cover. The words are already escaped for JSON, so the
// result can sit inside a JSON string literal.
std::string filler(std::mt19937& rng, std::size_t n) {
    static const std::string words[] = {"the ", "transcript ", "holds ", "records ", "of ", "every ", "turn, ",
                                        "\\n", "\\\"quoted\\\" ", "caf\xC3\xA9 ", "0123456789 "};
    std::string out;
    out.reserve(n + 16);
    while (out.size() < n) out += words[rng() % std::size(words)];
    return out;
}

// The program's record mix, one message after another, up to the size.
const fs::path& transcript() {
    // Built once from seed 17, so every run gets the same file. `written` counts each line plus
    // its newline, and the loop stops after the first turn that reaches kTranscriptBytes, which
    // can overshoot by a whole turn.
    static const fs::path path = [] {
        const fs::path file = work_dir() / "transcript.jsonl";
        std::ofstream out(file, std::ios::binary);
        std::mt19937 rng(17);
        std::size_t written = 0;
        auto put = [&](const std::string& line) {
            out << line << '\n';
            written += line.size() + 1;
        };
        const std::string usage =
            R"("usage":{"input_tokens":1200,"output_tokens":340,"cache_read_input_tokens":5000,"cache_creation_input_tokens":80})";
        // Each turn writes eight lines: a prompt, three assistant records sharing one message id
        // (thinking, text, tool call), the tool result, two bookkeeping records, and a closing
        // assistant record whose id ends in "_end".
        for (int n = 0; written < kTranscriptBytes; ++n) {
            const std::string id = "msg_" + std::to_string(n);
            put(R"({"type":"user","message":{"role":"user","content":")" + filler(rng, 200) + R"("},"uuid":"u)" +
                std::to_string(n) + R"("})");
            put(R"({"type":"assistant","message":{"id":")" + id +
                R"(","model":"claude-sonnet-4-5","content":[{"type":"thinking","thinking":")" + filler(rng, 2000) +
                R"("}],"stop_reason":"tool_use",)" + usage + "}}");
            put(R"({"type":"assistant","message":{"id":")" + id +
                R"(","model":"claude-sonnet-4-5","content":[{"type":"text","text":")" + filler(rng, 800) +
                R"("}],"stop_reason":"tool_use",)" + usage + "}}");
            put(R"({"type":"assistant","message":{"id":")" + id +
                R"(","model":"claude-sonnet-4-5","content":[{"type":"tool_use","id":"toolu_)" + std::to_string(n) +
                R"(","name":"Read","input":{"file_path":"/w/src/file.cpp"}}],"stop_reason":"tool_use",)" + usage +
                "}}");
            // Mostly small tool results, now and then a file of a few MB.
            const std::size_t result = n % 40 == 39 ? 3u << 20 : 4000;
            put(R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_)" +
                std::to_string(n) + R"(","content":[{"type":"text","text":")" + filler(rng, result) +
                R"("}]}]},"toolUseResult":{"type":"text"}})");
            put(R"({"type":"system","subtype":"turn_duration","durationMs":1234})");
            put(R"({"type":"last-prompt","lastPrompt":"read the file"})");
            put(R"({"type":"assistant","message":{"id":")" + id +
                R"(_end","model":"claude-sonnet-4-5","content":[{"type":"text","text":")" + filler(rng, 400) +
                R"("}],"stop_reason":"end_turn",)" + usage + "}}");
        }
        return file;
    }();
    return path;
}

// Drawn output: what the program puts on a terminal while it works.
const std::string& screen() {
    // Built once from seed 5 by repeating a block of escape sequences and filler until the text
    // reaches kScreenBytes. The extra 4,096 bytes reserved leave room for the last block's
    // overshoot.
    static const std::string text = [] {
        std::mt19937 rng(5);
        std::string out;
        out.reserve(kScreenBytes + 4096);
        while (out.size() < kScreenBytes) {
            out += "\x1b]0;\xE2\x9C\xBB Claude Code\x07\x1b[2K\x1b[1G\x1b[38;5;174m\xE2\x9C\xBB\x1b[39m Crunching\xE2\x80\xA6";
            out += "\x1b[3A\x1b[1G\xE2\x97\x8F Reading\x1b[1Cfile\x1b[1Csrc/main.cpp\r\n";
            out += filler(rng, 300) + "\r\n\x1b[2m  \xE2\x8E\xBF  Read 120 lines\x1b[22m\r\n";
            out += "\x1b[?25l\x1b[1;1H\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\x1b[?25h\r\n";
        }
        return out;
    }();
    return text;
}

// The floor for the transcript: plain reads in kStep chunks that only count newlines.
void BM_ReadTranscript(benchmark::State& state) {
    const std::string path = transcript().string();
    std::vector<char> buf(kStep);
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_RDONLY);
        std::size_t lines = 0;
        for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;)
            lines += static_cast<std::size_t>(std::count(buf.data(), buf.data() + n, '\n'));
        ::close(fd);
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(path)));
}

// Drains the whole file in a single call from offset 0. Blocks, tools and counted start empty on
// every iteration, so no state from an earlier pass carries over, while the session object is
// reused. A returned pos short of the file size marks the run as an error.
void BM_DrainAtOnce(benchmark::State& state) {
    tuitail::TuitailSession session({}, std::nullopt, std::nullopt, kSid);
    const std::string path = transcript().string();
    for (auto _ : state) {
        std::vector<kro::models::ContentBlock> blocks;
        kro::providers::claude_code::ToolIndex tools;
        std::unordered_map<std::string, kro::models::UsageStats> counted;
        auto r = session._drain_jsonl(path, 0, blocks, tools, nullptr, counted);
        benchmark::DoNotOptimize(r);
        if (r.pos != static_cast<int64_t>(fs::file_size(path))) state.SkipWithError("did not read everything");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(path)));
}

// Appends the transcript to a growing file in 1 MiB steps; with `drain`,
// drains it after every step as the poll loop does.
void grow(benchmark::State& state, bool drain) {
    // Each iteration truncates grown.jsonl and copies the transcript into it in kStep chunks,
    // about 96 steps for 100 MB.
    const std::string src = transcript().string();
    const fs::path grown = work_dir() / "grown.jsonl";
    tuitail::TuitailSession session({}, std::nullopt, std::nullopt, kSid);
    std::vector<char> buf(kStep);
    for (auto _ : state) {
        int in = ::open(src.c_str(), O_RDONLY);
        int out = ::open(grown.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<kro::models::ContentBlock> blocks;
        kro::providers::claude_code::ToolIndex tools;
        std::unordered_map<std::string, kro::models::UsageStats> counted;
        int64_t pos = 0;
        for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;) {
            if (::write(out, buf.data(), static_cast<std::size_t>(n)) != n) state.SkipWithError("write");
            // Each drain resumes at the pos returned by the one before. Any bytes a drain did not
            // consume are therefore offered again together with the next step.
            if (drain) pos = session._drain_jsonl(grown.string(), pos, blocks, tools, nullptr, counted).pos;
        }
        ::close(in);
        ::close(out);
        // Checked only when draining, since pos stays 0 otherwise.
        if (drain && pos != static_cast<int64_t>(fs::file_size(grown))) state.SkipWithError("did not read everything");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(src)));
}

// Appends without draining, timing only the copy in steps. Subtracting this from the drained case
// gives the cost of the drains.
void BM_AppendInPollSteps(benchmark::State& state) { grow(state, false); }
void BM_AppendAndDrainInPollSteps(benchmark::State& state) { grow(state, true); }

// The floor for the screen test: the same 64 KiB appends into a growing string, with nothing fed.
// append clamps the count, so the final slice is shorter.
void BM_CopyScreen(benchmark::State& state) {
    for (auto _ : state) {
        std::string copy;
        for (std::size_t at = 0; at < screen().size(); at += 65536) copy.append(screen(), at, 65536);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * screen().size()));
}

// One classification over all 50 MB, for comparison with the incremental test.
void BM_ClassifyWholeScreenOnce(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tuitail::_classify_interactive_block(screen()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * screen().size()));
}

// Grows raw in 64 KiB reads and tests after every 16th read. Each test feeds the watch only the
// bytes since the previous test. For about 763 reads that makes about 47 tests, and the reads
// after the last multiple of 16 are never fed. A non-empty label() is treated as an error, because
// no generated screen is expected to produce one.
void BM_ScreenTestEveryPollOfARun(benchmark::State& state) {
    for (auto _ : state) {
        tuitail::detail::ScreenWatch watch("read the file");
        std::string raw;
        std::size_t tested = 0;
        int reads = 0;
        for (std::size_t at = 0; at < screen().size(); at += 65536) {
            raw.append(screen(), at, 65536);
            if (++reads % 16 == 0) {
                watch.feed(std::string_view(raw).substr(tested));
                tested = raw.size();
                if (watch.label()) state.SkipWithError("no screen should block");
            }
        }
        benchmark::DoNotOptimize(raw.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * screen().size()));
}

}  // namespace

BENCHMARK(BM_ReadTranscript)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrainAtOnce)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendInPollSteps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendAndDrainInPollSteps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyScreen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClassifyWholeScreenOnce)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenTestEveryPollOfARun)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
