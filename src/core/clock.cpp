/*
 * Keeps one replaceable time source for the process; now_unix_ms asks it first and otherwise reads
 * the system clock.
 */
#include "core/clock.h"

#include <chrono>

namespace vashel {

namespace {

std::function<uint64_t()>& clock_source() {
    static std::function<uint64_t()> source;
    return source;
}

}  // namespace

uint64_t now_unix_ms() {
    if (const auto& source = clock_source()) return source();
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0, since a negative count would wrap to a huge unsigned value.
    if (since.count() < 0) return 0;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void set_clock_for_tests(std::function<uint64_t()> source) {
    clock_source() = std::move(source);
}

}  // namespace vashel
