/*
 * Tests the logging wrapper. `get_logger` gives one shared logger per name. A namespace-scope
 * `Logger` writes under its given name. `LogCapture` records each message with its logger name,
 * its level and the formatted text.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

TEST(Log, CaptureCollectsNamedRecords) {
    common::log::LogCapture cap;
    auto log = common::log::get_logger("lorewick.test");
    // Each {} placeholder is filled in order by the following arguments.
    log->info("Moved {} to {}", "a.md", "b/a.md");
    ASSERT_EQ(cap.records().size(), 1u);
    EXPECT_EQ(cap.records()[0].logger, "lorewick.test");
    EXPECT_EQ(cap.records()[0].level, spdlog::level::info);
    EXPECT_EQ(cap.messages("lorewick.test"), std::vector<std::string>{"Moved a.md to b/a.md"});
    // Asking for the same name again returns the same logger object.
    EXPECT_EQ(common::log::get_logger("lorewick.test"), log);
}

namespace {
const common::log::Logger module_logger{"lorewick.test.module"};
}

TEST(Log, ModuleLoggerWritesUnderItsName) {
    common::log::LogCapture cap;
    module_logger->warn("Cannot move {} to {}: {}", "a.md", "b/a.md", "a folder stands at b/a.md");
    module_logger->info("again");
    EXPECT_EQ(cap.messages("lorewick.test.module"),
              (std::vector<std::string>{"Cannot move a.md to b/a.md: a folder stands at b/a.md", "again"}));
    // The module logger's arrow yields the same raw pointer that the registry holds for that name.
    EXPECT_EQ(module_logger.operator->(), common::log::get_logger("lorewick.test.module").get());
}
