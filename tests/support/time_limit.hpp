#pragma once
// How long a test waits for something that should happen (a program to
// print, to answer, to end) before it gives up. Every such limit is written
// as what a machine busy with other work needs, and goes through
// time_limit(), which stretches it by LOREWICK_TEST_TIME_SCALE (a factor,
// default 1) for a machine slower still. A limit is a bound on a wait that
// ends early when its condition holds, so a generous one costs nothing on a
// quick machine.

#include <chrono>
#include <string>

namespace test_support {

// LOREWICK_TEST_TIME_SCALE, read once; throws std::invalid_argument naming
// the variable when it is not a positive number.
double time_scale();

// `base` stretched by time_scale().
std::chrono::milliseconds time_limit(std::chrono::milliseconds base);

// The same in whole seconds (at least one), for the options of a program
// or session that takes its limits in seconds.
long time_limit_seconds(long base);

// A limit as a person reads it in a message: "2.5 s".
std::string seconds_text(std::chrono::milliseconds limit);

}  // namespace test_support
