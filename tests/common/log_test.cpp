#include "common/log.hpp"

#include <gtest/gtest.h>

TEST(Log, CaptureCollectsNamedRecords) {
    common::log::LogCapture cap;
    auto log = common::log::get_logger("lorewick.test");
    log->info("Moved {} to {}", "a.md", "b/a.md");
    ASSERT_EQ(cap.records().size(), 1u);
    EXPECT_EQ(cap.records()[0].logger, "lorewick.test");
    EXPECT_EQ(cap.records()[0].level, spdlog::level::info);
    EXPECT_EQ(cap.messages("lorewick.test"), std::vector<std::string>{"Moved a.md to b/a.md"});
    EXPECT_EQ(common::log::get_logger("lorewick.test"), log);
}
