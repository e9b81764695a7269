// The terminal commands against real shells on real pseudo-terminals, the SSH branches against a
// session handle with real channels, and one run through vashel-invoke.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "app/commands/command_test_support.h"
#include "app/dispatcher.h"
#include "config/paths.h"
#include "core/events.h"
#include "core/fd.h"
#include "ssh/ssh_log.h"
#include "ssh/ssh_registries.h"
#include "ssh/ssh_terminal.h"
#include "terminal/local_shell.h"
#include "terminal/terminal_session.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

using namespace std::chrono_literals;

// Calls the command's body in this process, so tests can look into the same session registries
// that the command works on.
Expected<Json> call(const char* command, const Json& args = Json::object()) {
    return test::call_body(command, args);
}

// Output arrives in pieces cut at arbitrary points, so a text may be spread over two events.
// Searching has to be done on the joined string.
std::string joined_output(RecordingEventSink& sink, const std::string& id) {
    std::string out;
    for (const auto& event : sink.events_named("terminal-output:" + id)) {
        out += event.payload.get<std::string>();
    }
    return out;
}

// Empty for an unknown id as well as for an SSH session: the cast yields null in both cases.
std::optional<uint32_t> session_pid(const std::string& id) {
    auto guard = terminal_sessions().lock();
    if (!guard.has_value()) return std::nullopt;
    const auto* local = dynamic_cast<LocalShellTerminal*>(terminal_sessions_get(**guard, id));
    return local != nullptr ? std::optional<uint32_t>(local->pid()) : std::nullopt;
}

std::vector<std::string> proc_cmdline(uint32_t pid) {
    // While the child is inside execve its new arguments are not set up yet and the file reads
    // empty: wait (bounded) for them.
    std::string raw;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        raw = test::read_file(fmt::format("/proc/{}/cmdline", pid));
        if (!raw.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    std::vector<std::string> out;
    std::string item;
    // The kernel ends each argument with a zero byte, so an item is complete when one is met:
    // "/bin/sh\0-i\0" gives "/bin/sh" and "-i". Empty arguments are kept.
    for (char c : raw) {
        if (c != '\0') {
            item.push_back(c);
            continue;
        }
        out.push_back(item);
        item.clear();
    }
    return out;
}

// A connection argument the SSH side would accept.
const Json kConnection = {{"host", "h"}, {"port", 22}, {"user", "u"}, {"securityType", "password"}};

// Every test gets its own HOME, configuration and temporary directory, and bash as SHELL.
class TerminalCommands : public ::testing::Test {
  protected:
    // The members are initialised before this body runs, so the environment already names these
    // directories when they are created.
    TerminalCommands() {
        std::filesystem::create_directories(m_home);
        std::filesystem::create_directories(m_tmp);
    }
    // Closes also the sessions a test has closed itself, which is harmless because closing an
    // unknown id succeeds. It runs before the members are destroyed, while the test's directories
    // and environment are still in place.
    void TearDown() override {
        for (const auto& id : m_opened)
            (void)call("terminal_close", {{"sessionId", id}});
    }

    // Returns "null" on success and the error text otherwise, so that a test can compare either
    // with one string. Entries of `extra` override the defaults of 80 columns and 24 rows.
    std::string create(const std::string& id, Json extra = Json::object()) {
        Json args = {{"sessionId", id}, {"cols", 80}, {"rows", 24}};
        for (auto& [key, value] : extra.items())
            args[key] = value;
        // Noted before the call, so that TearDown also covers a create that fails half-way.
        m_opened.push_back(id);
        auto created = call("terminal_create", args);
        return created.has_value() ? dump_compact(created.value()) : created.error();
    }
    void input(const std::string& id, const std::string& data) {
        auto sent = call("terminal_input", {{"sessionId", id}, {"data", data}});
        // A fatal failure leaves only this helper; the calling test goes on.
        ASSERT_TRUE(sent.has_value()) << sent.error();
    }
    // Joins all output again after each new event until the text turns up. An event that slips in
    // between the search and the count is not waited for by number, so the 50 ms limit on each
    // wait makes sure that it is seen soon. A last look after the deadline catches output that
    // came during the final wait.
    bool wait_output(const std::string& id, const std::string& needle,
                     std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (joined_output(m_sink, id).find(needle) != std::string::npos) return true;
            m_sink.wait_for("terminal-output:" + id,
                            m_sink.events_named("terminal-output:" + id).size() + 1, 50ms);
        }
        return joined_output(m_sink, id).find(needle) != std::string::npos;
    }
    size_t exit_events(const std::string& id) {
        return m_sink.events_named("terminal-exit:" + id).size();
    }

    // Has to come first among the members: the paths and environment values below are built from
    // it, and members are initialised in order of declaration.
    test::TempDir m_dir;
    std::filesystem::path m_home = m_dir / "home";
    std::filesystem::path m_tmp = m_dir / "tmp";
    test::ScopedEnv m_env_home{"HOME", m_home.string()};
    test::ScopedEnv m_env_config{"XDG_CONFIG_HOME", (m_dir / "config").string()};
    test::ScopedEnv m_env_tmp{"TMPDIR", m_tmp.string()};
    test::ScopedEnv m_env_shell{"SHELL", "/bin/bash"};
    // Session threads may still send an exit event after a test ends, so the sink outlives them
    // all; session ids are unique across tests.
    static RecordingEventSink& shared_sink() {
        // Created and installed once for the whole process and deliberately not deleted, because a
        // late event would otherwise reach a destroyed object. Events of earlier tests stay in it,
        // hence the lookups by id.
        static auto* sink = [] {
            auto* s = new RecordingEventSink();
            set_event_sink(s);
            return s;
        }();
        return *sink;
    }
    RecordingEventSink& m_sink = shared_sink();
    std::vector<std::string> m_opened;
};

TEST_F(TerminalCommands, EchoRoundTripAndOneExitOnClose) {
    ASSERT_EQ(create("echo"), "null");
    // The terminal echoes the typed line, so the text to wait for must not occur in it. The shell
    // turns mark-$((40+2)) into mark-42, which can only come from running the command. "\r" is
    // what the Enter key sends.
    input("echo", "echo mark-$((40+2))\r");
    EXPECT_TRUE(wait_output("echo", "mark-42"));
    ASSERT_TRUE(call("terminal_close", {{"sessionId", "echo"}}).has_value());
    ASSERT_TRUE(m_sink.wait_for("terminal-exit:echo", 1, 5s));
    // The first exit event has arrived; this pause gives a wrong second one time to show up before
    // the count.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(exit_events("echo"), 1u);
    EXPECT_EQ(call("terminal_input", {{"sessionId", "echo"}, {"data", "x"}}).error(),
              "terminal session not found");
}

TEST_F(TerminalCommands, ShellExitSendsOneExitAndTheSessionStaysUntilClosed) {
    ASSERT_EQ(create("quits"), "null");
    // Kept for the comparison further down, which shows that the second create found this same
    // session.
    auto pid = session_pid("quits");
    ASSERT_TRUE(pid.has_value());
    input("quits", "exit\r");
    ASSERT_TRUE(m_sink.wait_for("terminal-exit:quits", 1, 10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(exit_events("quits"), 1u);

    // The process is gone, so its directory can no longer be read. The error is not "terminal
    // session not found": the session itself is still registered.
    EXPECT_EQ(call("get_terminal_cwd", {{"sessionId", "quits"}}).error(), "could not resolve CWD");
    ASSERT_EQ(create("quits"), "null");
    auto status = m_sink.events_named("terminal-status:quits");
    // A single status event, from the second create. The first one started the shell without
    // sending any.
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(dump_compact(status[0].payload), R"({"status":"ready","message":null})");
    EXPECT_EQ(session_pid("quits"), pid) << "a reused id starts nothing";

    ASSERT_TRUE(call("terminal_close", {{"sessionId", "quits"}}).has_value());
    std::this_thread::sleep_for(200ms);
    // Closing a session whose shell has already ended must not announce the end again.
    EXPECT_EQ(exit_events("quits"), 1u);
}

TEST_F(TerminalCommands, StartupFileGoesWithItsTerminal) {
    // The file name contains the session id, so each terminal has its own; the directory above it
    // carries the effective user id.
    const auto rc = [this](const std::string& id) {
        return m_tmp / fmt::format("vashel-{}", ::geteuid()) /
               fmt::format("vashel-bashrc-{}.sh", id);
    };
    // The file has to go in both cases: when the user closes the terminal and when the shell ends
    // by itself.
    for (const bool by_exit : {false, true}) {
        const std::string id = by_exit ? "rc-exit" : "rc-close";
        ASSERT_EQ(create(id), "null");
        input(id, "echo up-$((1+1))\r");
        // An answer from the shell shows that it has finished starting up, and the file must still
        // be there while it runs.
        ASSERT_TRUE(wait_output(id, "up-2"));
        EXPECT_TRUE(std::filesystem::exists(rc(id)));
        if (by_exit) {
            input(id, "exit\r");
        } else {
            ASSERT_TRUE(call("terminal_close", {{"sessionId", id}}).has_value());
        }
        ASSERT_TRUE(m_sink.wait_for("terminal-exit:" + id, 1, 10s));
        // Removed once the shell has been reaped, which may come after the exit event.
        for (int i = 0; i < 250 && std::filesystem::exists(rc(id)); ++i)
            std::this_thread::sleep_for(20ms);
        // The loop above tries 250 times at 20 ms, so the removal has about 5 seconds before this
        // counts as a failure.
        EXPECT_FALSE(std::filesystem::exists(rc(id))) << id;
        if (by_exit) {
            // The exit removed the file but not the session, so closing it still has work to do
            // and must succeed.
            EXPECT_TRUE(call("terminal_close", {{"sessionId", id}}).has_value());
        }
    }
}

TEST_F(TerminalCommands, EnvironmentReachesTheShell) {
    test::ScopedEnv shell("SHELL", "/bin/sh");
    test::ScopedEnv lang("LANG", "C.UTF-8");
    // Both variables are removed from the environment here, so the en_US.UTF-8 expected for them
    // below must have been set for the shell by the terminal code. LANG, in contrast, has to come
    // through as given.
    test::ScopedEnv all("LC_ALL", std::nullopt);
    test::ScopedEnv ctype("LC_CTYPE", std::nullopt);
    ASSERT_EQ(create("env", {{"connection", nullptr}}), "null") << "a null connection is local";
    // The echoed command line holds the %s places and the variable names, so the filled-in text
    // between the two E marks can only be printf's output.
    input("env",
          "printf 'E:%s|%s|%s|%s|%s|%s:E\\n' \"$TERM\" \"$COLORTERM\" \"$TERM_PROGRAM\" \"$LANG\" "
          "\"$LC_ALL\" \"$LC_CTYPE\"\r");
    EXPECT_TRUE(wait_output("env",
                            "E:xterm-256color|truecolor|Vashel|C.UTF-8|en_US.UTF-8|"
                            "en_US.UTF-8:E"))
        << joined_output(m_sink, "env");
}

TEST_F(TerminalCommands, ShellChoiceAndArguments) {
    struct Case {
        const char* shell;
        bool tmp_usable;
        std::vector<std::string> args;  // after argv[0]; "RC" stands for the start-up file
    };
    // Bash gets the start-up file if it can be written and falls back to a login shell if not. Zsh
    // and fish are started as login shells, and plain sh just as an interactive one.
    const Case cases[] = {
        {"/bin/bash", true, {"--rcfile", "RC", "-i"}},
        {"/bin/bash", false, {"-l", "-i"}},
        {"/usr/bin/zsh", true, {"-l", "-i"}},
        {"/usr/bin/fish", true, {"-l", "-i"}},
        {"/bin/sh", true, {"-i"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string id = fmt::format("choice-{}", n++);
        test::ScopedEnv shell("SHELL", c.shell);
        // "none" is a path below the test directory that does not exist, which makes TMPDIR
        // unusable.
        test::ScopedEnv tmp("TMPDIR", c.tmp_usable ? m_tmp.string() : (m_dir / "none").string());
        ASSERT_EQ(create(id), "null") << c.shell;
        auto pid = session_pid(id);
        ASSERT_TRUE(pid.has_value());
        std::vector<std::string> expected = {c.shell};
        // The start-up file's path depends on the session id, so the "RC" in the table is replaced
        // by the path for this round.
        for (const auto& arg : c.args) {
            expected.push_back(arg == "RC" ? (m_tmp / fmt::format("vashel-{}", ::geteuid()) /
                                              fmt::format("vashel-bashrc-{}.sh", id))
                                                 .string()
                                           : arg);
        }
        EXPECT_EQ(proc_cmdline(*pid), expected) << c.shell;
        ASSERT_TRUE(call("terminal_close", {{"sessionId", id}}).has_value());
    }
    // Neither a path that does not exist nor an empty SHELL falls back to another shell. The spawn
    // error reaches the caller and no session is registered, so both rounds can use the same id.
    for (const char* missing : {"/nonexistent/bash", ""}) {
        test::ScopedEnv shell("SHELL", missing);
        EXPECT_EQ(create("missing"),
                  "failed to spawn shell: No such file or directory (os error 2)");
        EXPECT_FALSE(session_pid("missing").has_value());
    }
}

TEST_F(TerminalCommands, ConfiguredShellWinsOverShellVariable) {
    // The fixture points XDG_CONFIG_HOME at this directory and SHELL at bash, so a command line
    // other than bash's shows that the configuration was used.
    auto config = m_dir / "config" / "vashel" / "config.yaml";
    std::filesystem::create_directories(config.parent_path());
    struct Case {
        const char* yaml;
        std::string expected;  // argv joined by spaces, or the error
    };
    // A file that cannot be parsed leaves the choice to SHELL. An empty localShell, however,
    // counts as configured: it is tried, and fails.
    const Case cases[] = {
        {"terminalSettings:\n  localShell: /usr/bin/fish\n", "/usr/bin/fish -l -i"},
        {"terminalSettings:\n  localShell: /bin/sh\n", "/bin/sh -i"},
        {"terminalSettings: [broken\n", "/bin/bash --rcfile"},
        {"terminalSettings:\n  localShell: ''\n",
         "failed to spawn shell: No such file or directory (os error 2)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Written anew before each create and without telling the application, so the setting has
        // to be read each time a terminal starts.
        test::write_file(config, c.yaml);
        std::string id = fmt::format("configured-{}", n++);
        std::string created = create(id);
        if (created != "null") {
            EXPECT_EQ(created, c.expected) << c.yaml;
            continue;
        }
        auto pid = session_pid(id);
        ASSERT_TRUE(pid.has_value());
        std::string argv;
        for (const auto& arg : proc_cmdline(*pid))
            argv += (argv.empty() ? "" : " ") + arg;
        // Only the beginning is compared, because for bash the path of the start-up file follows
        // --rcfile.
        EXPECT_EQ(argv.substr(0, c.expected.size()), c.expected) << c.yaml;
        ASSERT_TRUE(call("terminal_close", {{"sessionId", id}}).has_value());
    }
}

TEST_F(TerminalCommands, BashIntegrationReportsDirectoryAndCommand) {
    // Known before the terminal exists because the path depends only on user and session id; that
    // allows the user's .bashrc to name it in advance.
    auto rc = m_tmp / fmt::format("vashel-{}", ::geteuid()) / "vashel-bashrc-int.sh";
    // A user bashrc that sources the integration again must not load it twice.
    test::write_file(m_home / ".bashrc", fmt::format("echo rc-$((1+1))\n. '{}'\n", rc.string()));
    ASSERT_EQ(create("int"), "null");
    EXPECT_TRUE(wait_output("int", "rc-2"));
    // No cwd is given, so the shell starts in HOME and the new directory is m_home/sub.
    input("int", "mkdir -p sub && cd sub\r");
    // The prompt hook reports the directory (OSC 7), then sets the title (OSC 0).
    EXPECT_TRUE(wait_output("int", "\x1b]0;sub\x1b\\"));
    std::string out = joined_output(m_sink, "int");
    EXPECT_NE(out.find("\x1b]7;file://"), std::string::npos);
    // The end of the directory report is followed directly by the title, which fixes the order of
    // the two sequences as well as their content.
    EXPECT_NE(out.find((m_home / "sub").string() + "\x1b\\\x1b]0;sub"), std::string::npos);
    // While a command runs, its first word is the title: "mkdir" for the line typed above.
    EXPECT_NE(out.find("\x1b]0;mkdir\x1b\\"), std::string::npos);
    EXPECT_EQ(call("get_terminal_cwd", {{"sessionId", "int"}}).value(), (m_home / "sub").string());
    // Prints the hook list and the marker variable. A second load could show up as a hook listed
    // twice; the exact text expected below rules that out.
    input("int", "echo \"PC=[$PROMPT_COMMAND]\" \"$VASHEL_SHELL_INTEGRATION\"\r");
    EXPECT_TRUE(wait_output("int", "PC=[__vashel_precmd] 1"));
    out = joined_output(m_sink, "int");
    // The first and the last place of "rc-2" are the same, so the user's file ran exactly once
    // although it sources the integration again.
    EXPECT_EQ(out.find("rc-2"), out.rfind("rc-2"));
}

TEST_F(TerminalCommands, WorkingDirectoryArgument) {
    test::ScopedEnv shell("SHELL", "/bin/sh");
    std::filesystem::create_directories(m_dir / "work");
    test::write_file(m_dir / "file", "x");
    std::filesystem::create_directory_symlink(m_dir / "work", m_dir / "link");
    // A link is reported as the directory it leads to. A path that is a file or does not exist is
    // no error: the shell starts in HOME instead.
    const std::pair<std::filesystem::path, std::filesystem::path> cases[] = {
        {m_dir / "work", m_dir / "work"},
        {m_dir / "link", m_dir / "work"},
        {m_dir / "file", m_home},
        {m_dir / "missing", m_home},
    };
    int n = 0;
    for (const auto& [cwd, expected] : cases) {
        std::string id = fmt::format("cwd-{}", n++);
        ASSERT_EQ(create(id, {{"cwd", cwd.string()}}), "null");
        EXPECT_EQ(call("get_terminal_cwd", {{"sessionId", id}}).value(), expected.string()) << cwd;
    }
}

TEST_F(TerminalCommands, PausedOutputWaitsAndResumesWhereItStopped) {
    test::ScopedEnv shell("SHELL", "/bin/sh");
    ASSERT_EQ(create("flow"), "null");
    // In DO''NE the shell drops the empty quotes, so "DONE" appears in the output but not in the
    // echoed command line.
    input("flow", "i=0; while [ $i -lt 4000 ]; do i=$((i+1)); echo L$i; done; echo DO''NE\r");
    // The terminal turns "\n" into "\r\n". Waiting for the whole line means that the loop is
    // running, and that L10 or L100 cannot be taken for L1.
    ASSERT_TRUE(wait_output("flow", "L1\r\n"));
    ASSERT_TRUE(
        call("terminal_set_flow_control", {{"sessionId", "flow"}, {"blocked", true}}).has_value());
    std::this_thread::sleep_for(100ms);  // the read in progress may still arrive
    size_t count = m_sink.events_named("terminal-output:flow").size();
    // Nothing at all may arrive in this time, however much the shell still has to print.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(m_sink.events_named("terminal-output:flow").size(), count);
    ASSERT_TRUE(
        call("terminal_set_flow_control", {{"sessionId", "flow"}, {"blocked", false}}).has_value());
    ASSERT_TRUE(wait_output("flow", "DONE", 20s));
    std::string out = joined_output(m_sink, "flow");
    // The digits are required, so the echoed "echo L$i" does not match. Each number found must be
    // one more than the last.
    std::regex line("L([0-9]+)\r\n");
    int expected = 1;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
         ++it) {
        ASSERT_EQ(std::stoi((*it)[1]), expected) << "a line was lost or repeated";
        ++expected;
    }
    // The counter is raised after each match, so it ends at 4001 once all 4000 lines have been
    // seen.
    EXPECT_EQ(expected, 4001);
}

// Descriptors of this process open on a pseudo-terminal master.
size_t open_pty_masters() {
    size_t count = 0;
    std::error_code ec;
    // The error code overload keeps a failure to open the directory from throwing; the count is
    // then 0.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        auto target = std::filesystem::read_symlink(fd.path(), link_ec);
        // A descriptor may be closed between the listing and this read, for example by a session
        // thread. Its entry is then skipped.
        if (!link_ec && target.string().find("ptmx") != std::string::npos) ++count;
    }
    return count;
}

TEST_F(TerminalCommands, ClosingAPausedSessionEndsItsReader) {
    test::ScopedEnv shell("SHELL", "/bin/sh");
    ASSERT_EQ(create("paused-close"), "null");
    // Taken as a base because sessions of earlier tests may still be letting go of theirs. Only
    // the difference of three that belongs to this session counts.
    const size_t open_with_session = open_pty_masters();
    ASSERT_GE(open_with_session, 3u) << "master, writer and reader";
    ASSERT_TRUE(
        call("terminal_set_flow_control", {{"sessionId", "paused-close"}, {"blocked", true}})
            .has_value());
    ASSERT_TRUE(call("terminal_close", {{"sessionId", "paused-close"}}).has_value());
    ASSERT_TRUE(m_sink.wait_for("terminal-exit:paused-close", 1, 5s));
    // The reader must not sleep on a flag nobody can clear any more: it meets the end of the
    // terminal and lets its descriptor go.
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (open_pty_masters() > open_with_session - 3 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // The exit event alone does not prove this: the reader's descriptor may be released later,
    // hence the polling before the check.
    EXPECT_LE(open_pty_masters(), open_with_session - 3);
    EXPECT_EQ(exit_events("paused-close"), 1u);
}

TEST_F(TerminalCommands, ClosingASessionWithInputStuckInTheTerminalLetsItGo) {
    test::ScopedEnv shell("SHELL", "/bin/sh");
    ASSERT_EQ(create("stuck-close"), "null");
    const size_t open_with_session = open_pty_masters();
    // Leaving canonical mode and turning echo off means that the input below is neither edited by
    // line nor sent back as output. exec puts sleep in the shell's place, so that nothing reads
    // the terminal.
    input("stuck-close", "stty -icanon -echo; echo RE''ADY; exec sleep 60\r");
    ASSERT_TRUE(wait_output("stuck-close", "READY"));
    // More than the terminal takes: the session's writer now waits for room that never comes.
    input("stuck-close", std::string(1024 * 1024, 'x'));
    // Time for the writer to fill the terminal's buffer and come to a stop, which is the state
    // this test is about.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(call("terminal_close", {{"sessionId", "stuck-close"}}).has_value());
    // Far less than the 60 seconds of sleep, so the end must come from the close and not from the
    // process finishing by itself.
    ASSERT_TRUE(m_sink.wait_for("terminal-exit:stuck-close", 1, 5s));
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (open_pty_masters() > open_with_session - 3 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // All three descriptors must go, including the one held by the writer that was waiting.
    EXPECT_LE(open_pty_masters(), open_with_session - 3);
}

TEST_F(TerminalCommands, ResizeReachesTheShell) {
    test::ScopedEnv shell("SHELL", "/bin/sh");
    ASSERT_EQ(create("size"), "null");
    ASSERT_TRUE(
        call("terminal_resize", {{"sessionId", "size"}, {"cols", 101}, {"rows", 37}}).has_value());
    // stty prints rows before columns, so 101 columns and 37 rows come out as "37 101".
    input("size", "stty size\r");
    EXPECT_TRUE(wait_output("size", "37 101"));
}

TEST_F(TerminalCommands, InputToAShellThatStopsReadingNeverBlocks) {
    test::ScopedEnv shell("SHELL", "/bin/sh");
    ASSERT_EQ(create("stuck"), "null");
    input("stuck", "stty -icanon -echo; echo RE''ADY; sleep 60\r");
    ASSERT_TRUE(wait_output("stuck", "READY"));
    // 1 MiB for each call, so the loop offers up to 20 MiB to a shell that reads nothing. The
    // first calls may succeed because input is queued.
    const std::string chunk(1024 * 1024, 'x');
    std::string error;
    // Ends at the first refusal. Should no call be refused, `error` stays empty and the comparison
    // below fails; should one block, the test would hang here.
    for (int i = 0; i < 20 && error.empty(); ++i) {
        auto sent = call("terminal_input", {{"sessionId", "stuck"}, {"data", chunk}});
        if (!sent.has_value()) error = sent.error();
    }
    EXPECT_EQ(error,
              "failed to write terminal input: Resource temporarily unavailable (os error 11)");
}

TEST_F(TerminalCommands, UnknownSessionIds) {
    EXPECT_EQ(call("terminal_input", {{"sessionId", "nope"}, {"data", "x"}}).error(),
              "terminal session not found");
    EXPECT_EQ(call("terminal_resize", {{"sessionId", "nope"}, {"cols", 1}, {"rows", 1}}).error(),
              "terminal session not found");
    EXPECT_EQ(call("get_terminal_cwd", {{"sessionId", "nope"}}).error(),
              "terminal session not found");
    // Flow control and close answer null for an unknown id, so a late call for a terminal that has
    // just gone is no error for the front end.
    EXPECT_TRUE(call("terminal_set_flow_control", {{"sessionId", "nope"}, {"blocked", true}})
                    .value()
                    .is_null());
    EXPECT_TRUE(call("terminal_close", {{"sessionId", "nope"}}).value().is_null());
}

TEST_F(TerminalCommands, LocalShellsListTheDefaultFirst) {
    auto shells = call("get_local_shells");
    ASSERT_TRUE(shells.has_value());
    ASSERT_FALSE(shells->empty());
    // The default is taken from SHELL, which the fixture sets to /bin/bash.
    EXPECT_EQ((*shells)[0]["id"], "/bin/bash");
    EXPECT_EQ((*shells)[0]["is_default"], true);
}

// SSH sessions as the connect thread registers them, with the worker's ends held by the test.
struct FakeSsh {
    FakeSsh(const std::string& id) {
        // The capacities matter to the tests: 512 pieces of input and 4 size changes can wait
        // before a queue is full.
        auto [input_tx, input_rx] = bounded_channel<std::vector<uint8_t>>(512);
        auto [resize_tx, resize_rx] = bounded_channel<std::pair<uint16_t, uint16_t>>(4);
        // Held as optionals so that a test can drop the receiving ends and play a worker that has
        // gone away.
        input.emplace(std::move(input_rx));
        resize.emplace(std::move(resize_rx));
        auto guard = terminal_sessions().lock();
        terminal_sessions_insert(
            **guard, id,
            std::make_unique<SshShellTerminal>(
                id, SshSessionHandle{std::move(input_tx), std::move(resize_tx), cancel}, paused));
    }
    // Both flags are shared with the registered terminal, so the test sees a pause or a cancel
    // made through the commands.
    SharedFlag paused = make_shared_flag();
    SharedFlag cancel = make_shared_flag();
    std::optional<Receiver<std::vector<uint8_t>>> input;
    std::optional<Receiver<std::pair<uint16_t, uint16_t>>> resize;
};

TEST_F(TerminalCommands, SshSessionBranches) {
    FakeSsh ssh("remote");
    m_opened.push_back("remote");
    ASSERT_TRUE(call("terminal_input", {{"sessionId", "remote"}, {"data", "ls\r"}}).has_value());
    std::vector<uint8_t> got;
    // Takes the first piece out again, which leaves the queue empty. Exactly 512 more then fit,
    // and the one after them is refused.
    ASSERT_EQ(ssh.input->try_recv(got), RecvStatus::Value);
    EXPECT_EQ(std::string(got.begin(), got.end()), "ls\r");
    for (int i = 0; i < 512; ++i) {
        ASSERT_TRUE(call("terminal_input", {{"sessionId", "remote"}, {"data", "a"}}).has_value());
    }
    EXPECT_EQ(call("terminal_input", {{"sessionId", "remote"}, {"data", "b"}}).error(),
              "failed to send ssh input: channel full");

    Json size = {{"sessionId", "remote"}, {"cols", 120}, {"rows", 40}};
    // Four changes fill the queue and the fifth finds no room. Unlike input, that is no error.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(call("terminal_resize", size).has_value()) << "a full queue drops the change";
    }
    std::pair<uint16_t, uint16_t> change;
    ASSERT_EQ(ssh.resize->try_recv(change), RecvStatus::Value);
    // The pair holds columns first, then rows.
    EXPECT_EQ(change, std::make_pair(uint16_t{120}, uint16_t{40}));

    ASSERT_TRUE(call("terminal_set_flow_control", {{"sessionId", "remote"}, {"blocked", true}})
                    .has_value());
    EXPECT_TRUE(ssh.paused->load());
    EXPECT_EQ(call("get_terminal_cwd", {{"sessionId", "remote"}}).error(),
              "CWD not available for this session (SSH sessions have no local PID)");
    // The id is already registered, so the connection argument starts nothing and just one status
    // event is sent.
    ASSERT_EQ(create("remote", {{"connection", kConnection}}), "null");
    EXPECT_EQ(m_sink.events_named("terminal-status:remote").size(), 1u);

    // From here on nobody receives. Input fails with the same text as for a full queue. The resize
    // queue has room again after the one read above, yet the command now reports an error, so a
    // missing receiver is told apart from a full queue.
    ssh.input.reset();
    ssh.resize.reset();
    EXPECT_EQ(call("terminal_input", {{"sessionId", "remote"}, {"data", "b"}}).error(),
              "failed to send ssh input: channel full");
    EXPECT_EQ(call("terminal_resize", size).error(), "failed to send ssh resize");

    ASSERT_TRUE(call("terminal_close", {{"sessionId", "remote"}}).has_value());
    // Closing sets the shared flag by which the worker would learn that it should stop, and
    // removes the session from the registry.
    EXPECT_TRUE(ssh.cancel->load());
    EXPECT_FALSE(session_pid("remote").has_value());
    auto guard = terminal_sessions().lock();
    EXPECT_EQ(terminal_sessions_get(**guard, "remote"), nullptr);
}

// A TCP port on loopback that completes connects but never speaks: an SSH connect to it stays
// in its handshake until the connect time-out.
struct SilentListener {
    // Binds to port 0, so the system picks a free port, and getsockname then tells which. No
    // accept is needed: the kernel completes connects by itself as long as the backlog has room.
    SilentListener() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(fd.get(), 4) != 0 ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            // A non-fatal failure, since a constructor cannot use ASSERT; the test runs on.
            ADD_FAILURE() << "cannot listen on loopback";
        }
        port = ntohs(addr.sin_port);
    }
    // Initialised before the constructor's body, which can therefore check and bind it at once. It
    // must stay open for as long as a connect is meant to hang.
    ScopedFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    uint16_t port = 0;
};

// In order of arrival, so that a test can compare the whole course of a connect and notice an
// extra step.
std::vector<std::string> statuses(RecordingEventSink& sink, const std::string& id) {
    std::vector<std::string> out;
    for (const auto& event : sink.events_named("terminal-status:" + id)) {
        out.push_back(event.payload["status"].get<std::string>());
    }
    return out;
}

bool pending(const std::string& id) {
    // A failed lock also reads as "not pending" here.
    auto guard = lock_pending_connects();
    return guard.has_value() && pending_connects_contains(**guard, id);
}

bool has_mcp_details(const std::string& id) {
    auto guard = lock_mcp_session_info();
    return guard.has_value() && (*guard)->count(id) != 0;
}

TEST_F(TerminalCommands, CloseEndsThePendingConnectPromptAndMcpDetails) {
    SharedFlag cancel = make_shared_flag();
    auto [decision_tx, decision_rx] = bounded_channel<bool>(1);
    {
        // Each guard gets its own block, so that it is released before terminal_close works on the
        // same registries from this thread.
        auto guard = lock_pending_connects();
        pending_connects_insert(**guard, "gone", cancel);
    }
    {
        auto guard = lock_mcp_session_info();
        mcp_session_info_insert(
            **guard, "gone",
            make_ssh_connect_request(read_ssh_connection_input(kConnection).value()));
    }
    {
        auto guard = lock_trust_prompts();
        (*guard)->insert_or_assign("gone", TrustPromptEntry{1, std::move(decision_tx)});
    }
    ASSERT_TRUE(call("terminal_close", {{"sessionId", "gone"}}).has_value());
    EXPECT_TRUE(cancel->load());
    EXPECT_FALSE(pending("gone"));
    EXPECT_FALSE(has_mcp_details("gone"));
    // Starts as true, so the false found afterwards must have come through the channel: closing
    // answers the open host-key question with a refusal.
    bool decision = true;
    ASSERT_EQ(decision_rx.try_recv(decision), RecvStatus::Value);
    EXPECT_FALSE(decision);
    // The fixture does not create the configuration directory, so both it and the file come from
    // the calls above.
    EXPECT_TRUE(std::filesystem::exists(config_dir() / "active-sessions.json"));
}

TEST_F(TerminalCommands, SshCreateFilesAPendingConnectThatCloseCancels) {
    // Lives until the end of the test, which keeps the connect waiting in its handshake instead of
    // being refused.
    SilentListener silent;
    std::filesystem::create_directories(config_dir());  // where the SSH log goes
    Json connection = {{"host", "127.0.0.1"}, {"port", silent.port},
                       {"user", "u"},         {"securityType", "password"},
                       {"password", "pw"},    {"readyTimeoutMs", 3000}};
    // The create returns while the handshake is still going on. The connect is already filed at
    // that point, so a close that follows at once will find it.
    ASSERT_EQ(create("ssh-1", {{"connection", connection}}), "null");
    EXPECT_TRUE(pending("ssh-1"));
    // The value is checked while the arguments are read, so a malformed connection is reported as
    // a bad argument and no connect is begun.
    EXPECT_EQ(create("ssh-2", {{"connection", 5}}),
              "invalid args `connection` for command `terminal_create`: invalid type: integer "
              "`5`, expected struct SshConnectionInput");

    // A second create while the connect runs only reports it.
    ASSERT_EQ(create("ssh-1"), "null");
    // One "connecting" comes from the start and one from the repeated create.
    EXPECT_EQ(statuses(m_sink, "ssh-1"), (std::vector<std::string>{"connecting", "connecting"}));

    ASSERT_TRUE(call("terminal_close", {{"sessionId", "ssh-1"}}).has_value());
    // The entry goes at once, although the connect thread is still in its handshake.
    EXPECT_FALSE(pending("ssh-1"));
    // The connect thread meets the cancel at its time-out and registers nothing.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (test::read_file(ssh_log_path()).find("[ssh-1] connect thread finished as canceled") ==
               std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(test::read_file(ssh_log_path()).find("[ssh-1] connect thread finished as canceled"),
              std::string::npos);
    // The cancelled connect adds no status of its own, neither "ready" nor an error.
    EXPECT_EQ(statuses(m_sink, "ssh-1"), (std::vector<std::string>{"connecting", "connecting"}));
    auto guard = terminal_sessions().lock();
    EXPECT_EQ(terminal_sessions_get(**guard, "ssh-1"), nullptr);
}

TEST_F(TerminalCommands, EndToEndThroughInvoke) {
    // One JSON object a line: commands with an id, and steps that pause or wait for an event.
    // These are raw strings, so the \r in the input is a JSON escape that the program itself
    // decodes. The last pause leaves room for a second exit event, which would spoil the count.
    std::string script =
        R"({"id":1,"cmd":"terminal_create","args":{"sessionId":"e2e","cols":80,"rows":24}})"
        "\n"
        R"({"id":2,"cmd":"terminal_input","args":{"sessionId":"e2e","data":"echo e2e-$((5*5))\r"}})"
        "\n"
        R"({"sleep_ms":1500})"
        "\n"
        R"({"id":3,"cmd":"terminal_close","args":{"sessionId":"e2e"}})"
        "\n"
        R"({"wait_event":"terminal-exit:e2e","timeout_ms":5000})"
        "\n"
        R"({"sleep_ms":300})"
        "\n";
    // A separate process with a session registry of its own, so the id "e2e" is not noted in
    // m_opened.
    auto result =
        test::run_process({(test::binary_dir() / "src/app/vashel-invoke").string()}, script, 30s);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::istringstream lines(result.out);
    std::string line, output;
    int exits = 0;
    std::vector<std::string> replies;
    while (std::getline(lines, line)) {
        Json parsed = parse_json(line).value();
        // Lines with an id are replies and lines with an event name are events. The two may be
        // interleaved, so each line is sorted by its content and not by its position.
        if (parsed.contains("id")) replies.push_back(dump_compact(parsed));
        if (parsed.value("event", "") == "terminal-output:e2e") output += parsed["payload"];
        if (parsed.value("event", "") == "terminal-exit:e2e") ++exits;
    }
    EXPECT_EQ(replies, (std::vector<std::string>{R"({"id":1,"ok":null})", R"({"id":2,"ok":null})",
                                                 R"({"id":3,"ok":null})"}));
    // As in the other tests, 25 is worked out by the shell and does not occur in the echoed input.
    EXPECT_NE(output.find("e2e-25"), std::string::npos) << result.out;
    EXPECT_EQ(exits, 1);
}

}  // namespace
}  // namespace vashel
