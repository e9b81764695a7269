// The watch registry after a holder failed: both commands report it, notifications are dropped.
// A binary of its own, since the poisoned state lasts for the process.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/events.h"
#include "fs_watch/internal/watch_entries.h"
#include "fs_watch/watch_registry.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

TEST(WatchPoisoned, CommandsFailAndNotificationsAreDropped) {
    RecordingEventSink sink;
    ScopedEventSink scope(&sink);
    test::TempDir tmp;
    ASSERT_TRUE(start_watch_dir(tmp.path().string(), "w").has_value());
    fs_watch::watch_registry().poison_for_test();
    const std::string text = "poisoned lock: another task failed inside";
    EXPECT_EQ(start_watch_dir(tmp.path().string(), "w").error(), text);
    EXPECT_EQ(stop_watch_dir("w").error(), text);
    test::write_file(tmp / "f", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(sink.events_named("fs-change:w").empty());
}

}  // namespace
}  // namespace vashel
