// Reading a stream without a program: the lines read_all hands a reader are
// the lines a run of a real program hands it.
#include "kro/providers/event_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kro/providers/child_process.hpp"

namespace er = kro::providers::event_reader;
namespace cp = kro::providers::child_process;

namespace {

// Keeps every line it is given.
class Lines : public er::EventReader {
public:
    void read(std::string_view line, er::EventSink&) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
};

}  // namespace

TEST(ReadAll, CutsLinesAsARunDoes) {
    for (const std::string bytes : {"", "a", "a\nb", "a\nb\n", "a\r\nb\r\n", "a\r", "a\rb\n", "\n\n", "a\n\n\r", "{}\n \t\n"}) {
        Lines read;
        er::read_all(read, bytes);

        cp::LaunchSpec spec;
        spec.argv = {"printf", "%s", bytes};
        spec.env = cp::current_environment();
        Lines run;
        auto child = cp::Child::start(spec);
        ASSERT_EQ(child->run([&](std::string_view line) { run.read(line, er::no_sink()); }), 0);
        EXPECT_EQ(read.lines, run.lines) << testing::PrintToString(bytes);
    }
}
