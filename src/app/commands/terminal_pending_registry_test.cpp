// terminal_create and terminal_close once the pending-connect registry's lock is broken: a
// binary of its own, since a broken registry stays broken for the rest of the process.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/commands/command_test_support.h"
#include "app/dispatcher.h"
#include "core/events.h"
#include "ssh/ssh_registries.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

using test::call_body;

TEST(PoisonedPendingConnects, CreateReportsItAndCloseStillClosesTheTab) {
    test::ShellTestDirs dirs;
    RecordingEventSink sink;
    ScopedEventSink scoped{&sink};

    ASSERT_TRUE(
        call_body("terminal_create", {{"sessionId", "a"}, {"cols", 80}, {"rows", 24}}).has_value());
    pending_ssh_connects().poison_for_test();
    auto created = call_body("terminal_create", {{"sessionId", "b"}, {"cols", 80}, {"rows", 24}});
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), "failed to access pending ssh sessions");

    ASSERT_TRUE(call_body("terminal_close", {{"sessionId", "a"}}).has_value());
    EXPECT_TRUE(sink.wait_for("terminal-exit:a", 1, std::chrono::seconds(5)));
    EXPECT_EQ(call_body("terminal_input", {{"sessionId", "a"}, {"data", "x"}}).error(),
              "terminal session not found");
}

}  // namespace
}  // namespace vashel
