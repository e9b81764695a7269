// The terminal commands once the session registry's lock is broken: a binary of its own, since
// a broken registry stays broken for the rest of the process.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "app/dispatcher.h"
#include "core/events.h"
#include "core/test_support.h"
#include "terminal/local_shell.h"
#include "terminal/ssh_terminal_hooks.h"
#include "terminal/terminal_session.h"

namespace vashel {
namespace {

using namespace std::chrono_literals;

Expected<Json> call(const char* command, Json args) {
    const CommandEntry* entry = CommandTable::instance().find(command);
    CommandArgs extracted(command, &args);
    return entry->body(extracted);
}

// Each test gets private directories, a plain shell and a recording event sink.
class PoisonedTerminalRegistry : public ::testing::Test {
  protected:
    PoisonedTerminalRegistry() { std::filesystem::create_directories(dir / "home"); }
    test::TempDir dir;
    test::ScopedEnv home{"HOME", (dir / "home").string()};
    test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    test::ScopedEnv tmp{"TMPDIR", dir.path().string()};
    test::ScopedEnv shell{"SHELL", "/bin/sh"};
    RecordingEventSink sink;
    ScopedEventSink scoped{&sink};
};

TEST_F(PoisonedTerminalRegistry, EveryCommandReportsItAndNoShellIsLeftRunning) {
    // Building the table installs the real hooks; the recording ones below replace them.
    CommandTable::instance();
    std::vector<std::string> calls;
    SshTerminalHooks hooks;
    hooks.log = [](const std::string&, const std::string&) {};
    hooks.cancel_pending_connect = [&calls](const std::string& id) {
        calls.push_back("cancel " + id);
        return false;
    };
    hooks.forget_mcp_session = [&calls](const std::string& id) { calls.push_back("forget " + id); };
    hooks.write_active_sessions_file = [&calls] { calls.push_back("write"); };
    set_ssh_terminal_hooks(std::move(hooks));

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
        auto answer = call(command, args);
        ASSERT_FALSE(answer.has_value()) << command;
        EXPECT_EQ(answer.error(), broken) << command;
    }

    // The close cancels a pending connect first and stops at the registry.
    auto closed = call("terminal_close", {{"sessionId", "p"}});
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error(), broken);
    EXPECT_EQ(calls, std::vector<std::string>{"cancel p"});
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
