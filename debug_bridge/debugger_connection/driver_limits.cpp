/*
 * Keeps the two adjustable waits as atomic millisecond counts, so setters and getters may run on
 * different threads without a lock; until set, they hold the header's defaults, 5 s as 5000 and 30
 * s as 30000.
 */
#include "driver_limits.h"

#include <atomic>

namespace bridge {

namespace {

std::atomic<std::chrono::milliseconds::rep> start_delay_ms{
    std::chrono::milliseconds(GDB_START_DELAY).count()};
std::atomic<std::chrono::milliseconds::rep> poll_limit_ms{
    std::chrono::milliseconds(BREAKPOINT_POLL_LIMIT).count()};

}  // namespace

void set_gdb_start_delay(std::chrono::milliseconds delay) {
    start_delay_ms = delay.count();
}
std::chrono::milliseconds gdb_start_delay() {
    return std::chrono::milliseconds(start_delay_ms);
}

void set_breakpoint_poll_limit(std::chrono::milliseconds limit) {
    poll_limit_ms = limit.count();
}
std::chrono::milliseconds breakpoint_poll_limit() {
    return std::chrono::milliseconds(poll_limit_ms);
}

}  // namespace bridge
