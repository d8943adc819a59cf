// The driver's time limits as the shipped program has them.

#include "debugger_connection/driver_limits.h"

#include <chrono>

#include <gtest/gtest.h>

namespace {

using namespace bridge;
using namespace std::chrono_literals;

TEST(StartDelay, TheShippedProgramWaitsFiveSeconds) {
    EXPECT_EQ(gdb_start_delay(), 5000ms);
    EXPECT_EQ(breakpoint_poll_limit(), BREAKPOINT_POLL_LIMIT);
}

}  // namespace
