// terminal_create and terminal_close once the pending-connect registry's lock is broken: a
// binary of its own, since a broken registry stays broken for the rest of the process.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/dispatcher.h"
#include "core/events.h"
#include "core/test_support.h"
#include "ssh/ssh_registries.h"

namespace vashel {
namespace {

Expected<Json> call(const char* command, Json args) {
    const CommandEntry* entry = CommandTable::instance().find(command);
    CommandArgs extracted(command, &args);
    return entry->body(extracted);
}

TEST(PoisonedPendingConnects, CreateReportsItAndCloseStillClosesTheTab) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "home");
    test::ScopedEnv home{"HOME", (dir / "home").string()};
    test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    test::ScopedEnv tmp{"TMPDIR", dir.path().string()};
    test::ScopedEnv shell{"SHELL", "/bin/sh"};
    RecordingEventSink sink;
    ScopedEventSink scoped{&sink};

    ASSERT_TRUE(
        call("terminal_create", {{"sessionId", "a"}, {"cols", 80}, {"rows", 24}}).has_value());
    pending_ssh_connects().poison_for_test();
    auto created = call("terminal_create", {{"sessionId", "b"}, {"cols", 80}, {"rows", 24}});
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), "failed to access pending ssh sessions");

    ASSERT_TRUE(call("terminal_close", {{"sessionId", "a"}}).has_value());
    EXPECT_TRUE(sink.wait_for("terminal-exit:a", 1, std::chrono::seconds(5)));
    EXPECT_EQ(call("terminal_input", {{"sessionId", "a"}, {"data", "x"}}).error(),
              "terminal session not found");
}

}  // namespace
}  // namespace vashel
