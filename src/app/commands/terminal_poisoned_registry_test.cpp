// The terminal commands once the session registry's lock is broken: a binary of its own, since
// a broken registry stays broken for the rest of the process.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "app/commands/command_test_support.h"
#include "app/dispatcher.h"
#include "core/events.h"
#include "ssh/ssh_registries.h"
#include "terminal/local_shell.h"
#include "terminal/terminal_session.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

using namespace std::chrono_literals;

using test::call_body;

// Each test gets private directories, a plain shell and a recording event sink.
class PoisonedTerminalRegistry : public ::testing::Test {
  protected:
    test::ShellTestDirs dirs;
    RecordingEventSink sink;
    ScopedEventSink scoped{&sink};
};

TEST_F(PoisonedTerminalRegistry, EveryCommandReportsItAndNoShellIsLeftRunning) {
    SharedFlag cancel = make_shared_flag();
    {
        auto guard = lock_pending_connects();
        pending_connects_insert(**guard, "p", cancel);
    }
    {
        auto guard = lock_mcp_session_info();
        mcp_session_info_insert(**guard, "p", SshConnectRequest{});
    }

    terminal_sessions().poison_for_test();
    const std::string broken = "failed to access terminal sessions";
    const std::pair<const char*, Json> cases[] = {
        {"terminal_input", {{"sessionId", "p"}, {"data", "x"}}},
        {"terminal_resize", {{"sessionId", "p"}, {"cols", 80}, {"rows", 24}}},
        {"terminal_set_flow_control", {{"sessionId", "p"}, {"blocked", true}}},
        {"get_terminal_cwd", {{"sessionId", "p"}}},
        {"terminal_create", {{"sessionId", "p"}, {"cols", 80}, {"rows", 24}}},
    };
    for (const auto& [command, args] : cases) {
        auto answer = call_body(command, args);
        ASSERT_FALSE(answer.has_value()) << command;
        EXPECT_EQ(answer.error(), broken) << command;
    }

    // The close cancels a pending connect first and stops at the registry.
    auto closed = call_body("terminal_close", {{"sessionId", "p"}});
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error(), broken);
    EXPECT_TRUE(cancel->load());
    auto guard = lock_pending_connects();
    EXPECT_FALSE(pending_connects_contains(**guard, "p"));
    auto mcp = lock_mcp_session_info();
    EXPECT_EQ((*mcp)->count("p"), 1u) << "the steps after the registry did not run";
}

TEST_F(PoisonedTerminalRegistry, ShellStartedBeforeTheFailedRegistrationIsEnded) {
    terminal_sessions().poison_for_test();
    // The lock can break between terminal_create's look-up and the registration; the shell
    // started in between must not outlive the failure.
    auto started = start_local_shell("q", PtySize{24, 80}, std::nullopt);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "failed to access terminal sessions");
    EXPECT_TRUE(sink.wait_for("terminal-exit:q", 1, 5s)) << "the shell was ended";
}

}  // namespace
}  // namespace vashel
