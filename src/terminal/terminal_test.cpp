// The pseudo-terminal layer, the output reader on real pseudo-terminals, and the local-shell
// helpers (shell list, arguments, environment, start-up file).
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/events.h"
#include "terminal/local_shell.h"
#include "terminal/pty.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

using namespace std::chrono_literals;

// One write call must take all the bytes. A fatal failure here returns from this helper only, so
// the calling test goes on.
void write_slave(int fd, std::string_view bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::string joined_output(RecordingEventSink& sink, const std::string& name) {
    std::string out;
    for (const auto& event : sink.events_named(name))
        out += event.payload.get<std::string>();
    return out;
}

// A reader thread on a fresh pseudo-terminal; the test writes the "shell output" to the slave.
class ReaderFixture : public ::testing::Test {
  protected:
    // Opens the pair, makes the slave raw, and hands the reader thread its own master descriptor.
    // A failed ASSERT leaves start() but not the test that called it.
    void start(bool paused_at_start = false) {
        auto pair = open_pty(PtySize{24, 80});
        ASSERT_TRUE(pair.has_value()) << pair.error();
        m_pair = std::move(pair).value();
        // Raw output so that the bytes arrive exactly as written.
        struct termios tio = {};
        ASSERT_EQ(::tcgetattr(m_pair.slave.get(), &tio), 0);
        ::cfmakeraw(&tio);
        ASSERT_EQ(::tcsetattr(m_pair.slave.get(), TCSANOW, &tio), 0);
        // Set before the thread exists, so a reader that has to start paused cannot read anything
        // first.
        m_paused->store(paused_at_start);
        auto reader = clone_pty_fd(m_pair.master.get());
        ASSERT_TRUE(reader.has_value());
        // The lambda is not mutable, so a ScopedFd captured by value would be const and could not
        // be moved from. Through the shared pointer, *fd can still be moved into the reader.
        auto fd = std::make_shared<ScopedFd>(std::move(reader).value());
        // From here on the reader's clone is the one master descriptor the fixture still has open.
        m_pair.master.reset();
        m_thread = std::thread([fd, paused = m_paused, exit_sent = m_exit_sent] {
            run_local_pty_reader(std::move(*fd), paused, "out", "exit", exit_sent);
        });
    }
    // The slave is closed before the join because the hang-up is what ends the reader; in the
    // other order the join could wait forever. Tests that have already joined the thread are
    // covered by the joinable() check.
    void TearDown() override {
        m_pair.slave.reset();
        if (m_thread.joinable()) m_thread.join();
    }

    RecordingEventSink m_sink;
    // Declared after m_sink and so destroyed before it: the sink is still alive while it is being
    // uninstalled.
    ScopedEventSink m_scoped{&m_sink};
    PtyPair m_pair;
    SharedFlag m_paused = make_shared_flag();
    SharedFlag m_exit_sent = make_shared_flag();
    std::thread m_thread;
};

// The euro sign is the three bytes E2 82 AC. The reader has to hold back the lone E2, send "ab" at
// once, and put the held byte in front of the next read.
TEST_F(ReaderFixture, CharacterSplitAcrossReadsArrivesWhole) {
    start();
    write_slave(m_pair.slave.get(), "ab\xE2");
    // Waiting for the first event keeps the two writes in separate reads; without it they could
    // arrive together and nothing would be split.
    ASSERT_TRUE(m_sink.wait_for("out", 1, 5s));
    // The literal is in two pieces because a hex escape takes every hex digit that follows:
    // "\xACcd" would be read as one escape that is too large.
    write_slave(m_pair.slave.get(),
                "\x82\xAC"
                "cd");
    ASSERT_TRUE(m_sink.wait_for("out", 2, 5s));
    auto events = m_sink.events_named("out");
    EXPECT_EQ(events[0].payload, "ab");
    EXPECT_EQ(events[1].payload,
              "\xE2\x82\xAC"
              "cd");
}

// E2 82 is the start of a character that never gets its third byte. It is held until the slave
// closes, then sent before the reader ends.
TEST_F(ReaderFixture, IncompleteEndIsFlushedAndExitSentOnce) {
    start();
    write_slave(m_pair.slave.get(), "x\xE2\x82");
    ASSERT_TRUE(m_sink.wait_for("out", 1, 5s));
    m_pair.slave.reset();
    ASSERT_TRUE(m_sink.wait_for("exit", 1, 5s));
    // Joined here so that no further event can arrive while the counts below are checked; TearDown
    // then finds nothing to join.
    m_thread.join();
    // EF BF BD is U+FFFD, the replacement character. The two held bytes belong to one cut
    // character, so they give one replacement and not two.
    EXPECT_EQ(joined_output(m_sink, "out"), "x\xEF\xBF\xBD");
    EXPECT_EQ(m_sink.events_named("out").back().payload, "\xEF\xBF\xBD");
    EXPECT_EQ(m_sink.events_named("exit").size(), 1u);
    EXPECT_TRUE(m_exit_sent->load());
}

// 80 is a continuation byte and cannot begin a character, so no later input could complete it.
// Both bytes come out with the "z" in the first event, each as its own U+FFFD.
TEST_F(ReaderFixture, StrayContinuationBytesAreNotHeldBack) {
    start();
    write_slave(m_pair.slave.get(), "z\x80\x80");
    ASSERT_TRUE(m_sink.wait_for("out", 1, 5s));
    EXPECT_EQ(m_sink.events_named("out")[0].payload, "z\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(ReaderFixture, NothingIsReadWhilePausedThenOutputResumes) {
    start(/*paused_at_start=*/true);
    std::string full;
    // Each round adds 5 bytes, so the loop stops at 12290 bytes, after 2458 rounds. As 4096 is not
    // a multiple of 5, reads of that size end inside a character.
    while (full.size() < 3 * 4096)
        full += "ab\xE2\x82\xAC";  // reads will cut characters
    // More than the terminal buffers: the writer waits while output is paused (back-pressure).
    std::thread shell([&] { write_slave(m_pair.slave.get(), full); });
    // Must time out: an event within these 200 ms would mean that the reader ignored the pause.
    EXPECT_FALSE(m_sink.wait_for("out", 1, 200ms));
    // The pause has to be cleared before the join, since the writer can be blocked on full
    // terminal buffers until the reader drains them.
    m_paused->store(false);
    shell.join();
    // The number of events depends on how the reads fall, so progress is measured in bytes. Each
    // round waits up to 100 ms for one event more than already seen, which bounds the loop at
    // about ten seconds.
    for (int round = 0; round < 100 && joined_output(m_sink, "out").size() < full.size(); ++round) {
        m_sink.wait_for("out", m_sink.events_named("out").size() + 1, 100ms);
    }
    // Compared inside EXPECT_TRUE, so a failure prints the message and not two strings of 12 KiB.
    EXPECT_TRUE(joined_output(m_sink, "out") == full) << "output must resume where it stopped";
}

// The flag is shared between all who may announce the exit. It is set before the hang-up, so the
// reader finds it taken and must stay silent; the join makes the empty list final.
TEST_F(ReaderFixture, AnotherSenderOfTheExitEventWins) {
    start();
    m_exit_sent->store(true);
    m_pair.slave.reset();
    m_thread.join();
    EXPECT_TRUE(m_sink.events_named("exit").empty());
}

// Fields are numbered from 1 as in proc(5), and the field after the name is number 3. For field 6
// the loop reads four words: state, parent, process group, session. Searching for the last ')'
// also copes with a name that holds one itself.
std::string proc_stat_field(pid_t pid, int field) {
    std::string stat = test::read_file(fmt::format("/proc/{}/stat", pid));
    size_t pos = stat.rfind(')');  // the command name may hold spaces
    std::istringstream rest(stat.substr(pos + 2));
    std::string value;
    for (int i = 3; i <= field; ++i)
        rest >> value;
    return value;
}

TEST(Pty, ChildLeadsItsOwnSessionOnTheTerminal) {
    auto pair = open_pty(PtySize{30, 100});
    ASSERT_TRUE(pair.has_value());
    PtyCommand command{"sleep", {"30"}, {}, std::nullopt};
    auto child = spawn_on_pty(command, pair->slave.get());
    ASSERT_TRUE(child.has_value()) << child.error();
    pid_t pid = (*child)->pid();
    // A session whose id equals the pid is led by that process. In the next field 0 would mean
    // that it has no controlling terminal.
    EXPECT_EQ(proc_stat_field(pid, 6), std::to_string(pid));  // session id
    EXPECT_NE(proc_stat_field(pid, 7), "0");                  // controlling terminal
    EXPECT_FALSE((*child)->has_exited());
    EXPECT_TRUE((*child)->signal(SIGKILL));
    (*child)->wait_and_reap();
    EXPECT_TRUE((*child)->has_exited());
    // Once the child is reaped the system may give its pid to another process, so signal() has to
    // refuse and not pass the number on.
    EXPECT_FALSE((*child)->signal(SIGKILL)) << "a collected pid must never be signalled";
}

TEST(Pty, SpawnFailuresAreReported) {
    auto pair = open_pty(PtySize{24, 80});
    ASSERT_TRUE(pair.has_value());
    // An empty name, a missing absolute path and a name not found on PATH must all end in the same
    // error text, reported by the spawn call itself.
    for (const char* program : {"", "/nonexistent/shell", "no-such-program-on-path"}) {
        auto child = spawn_on_pty(PtyCommand{program, {}, {}, std::nullopt}, pair->slave.get());
        ASSERT_FALSE(child.has_value()) << program;
        EXPECT_EQ(child.error(), "No such file or directory (os error 2)") << program;
    }
    test::TempDir dir;
    test::write_file(dir / "script", "#!/bin/sh\n");
    // Mode 0644 has no execute bit for anyone, so the exec is refused even when the test runs as
    // root.
    std::filesystem::permissions(dir / "script", std::filesystem::perms(0644));
    auto not_executable = spawn_on_pty(PtyCommand{(dir / "script").string(), {}, {}, std::nullopt},
                                       pair->slave.get());
    ASSERT_FALSE(not_executable.has_value());
    EXPECT_EQ(not_executable.error(), "Permission denied (os error 13)");
}

// An ignored signal stays ignored across exec, so neither the shell nor its sleep ends on a
// hang-up. kill_local_shell has to go on to a signal that the shell cannot ignore this way.
TEST(Pty, KillSequenceEndsAShellThatIgnoresHangUp) {
    auto pair = open_pty(PtySize{24, 80});
    ASSERT_TRUE(pair.has_value());
    auto child = spawn_on_pty(PtyCommand{"/bin/sh", {"-c", "trap '' HUP; sleep 30"}, {}, {}},
                              pair->slave.get());
    ASSERT_TRUE(child.has_value());
    std::this_thread::sleep_for(100ms);  // let the trap be installed
    kill_local_shell(**child);
    (*child)->wait_and_reap();
    EXPECT_TRUE((*child)->has_exited());
}

// The size is set through the master and read back through the slave, since both ends share one
// window size. A bad descriptor must give an error.
TEST(Pty, ResizeReachesTheTerminal) {
    auto pair = open_pty(PtySize{24, 80});
    ASSERT_TRUE(pair.has_value());
    ASSERT_TRUE(resize_pty(pair->master.get(), PtySize{50, 132}).has_value());
    struct winsize ws = {};
    ASSERT_EQ(::ioctl(pair->slave.get(), TIOCGWINSZ, &ws), 0);
    EXPECT_EQ(ws.ws_row, 50);
    EXPECT_EQ(ws.ws_col, 132);
    EXPECT_FALSE(resize_pty(-1, PtySize{1, 1}).has_value());
}

TEST(LocalShells, ListFromShellsFile) {
    struct Case {
        const char* name;
        const char* file;  // nullptr: no file
        const char* default_shell;
        std::vector<std::tuple<std::string, std::string, bool>> expected;
    };
    // The default shell comes first and is the one entry marked as default; the others keep the
    // file's order. In the first case /bin/bash moves to the front, its repeat and the padded
    // spelling collapse into one entry, and the comment, the blank line and "nologin" give none. A
    // default that is not listed is labelled "Default". A missing file, or one that is not UTF-8,
    // leaves the default alone.
    const Case cases[] = {
        {"duplicates and comments",
         "# /etc/shells\n\n/bin/sh\n /bin/bash \n/bin/bash\n/usr/bin/zsh\n/usr/bin/fish\nnologin\n",
         "/bin/bash",
         {{"/bin/bash", "Bash (/bin/bash)", true},
          {"/bin/sh", "/bin/sh (/bin/sh)", false},
          {"/usr/bin/zsh", "Zsh (/usr/bin/zsh)", false},
          {"/usr/bin/fish", "Fish (/usr/bin/fish)", false}}},
        {"default not listed",
         "/bin/sh\n/bin/bash\n",
         "/opt/shell/ksh",
         {{"/opt/shell/ksh", "Default (/opt/shell/ksh)", true},
          {"/bin/sh", "/bin/sh (/bin/sh)", false},
          {"/bin/bash", "Bash (/bin/bash)", false}}},
        {"unreadable file", nullptr, "/bin/bash", {{"/bin/bash", "Default (/bin/bash)", true}}},
        {"not UTF-8", "/bin/sh\n\xFF\n", "/bin/bash", {{"/bin/bash", "Default (/bin/bash)", true}}},
        {"empty default shell",
         "/bin/sh\n",
         "",
         {{"", "Default ()", true}, {"/bin/sh", "/bin/sh (/bin/sh)", false}}},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        auto path = dir / "shells";
        // Clears the previous case's file, so a case with a null file really finds none.
        std::filesystem::remove(path);
        if (c.file != nullptr) test::write_file(path, c.file);
        auto shells = local_shells(path, c.default_shell);
        // Fatal, so the loop below cannot index past the shorter list.
        ASSERT_EQ(shells.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < shells.size(); ++i) {
            EXPECT_EQ(shells[i].id, std::get<0>(c.expected[i])) << c.name;
            EXPECT_EQ(shells[i].name, std::get<1>(c.expected[i])) << c.name;
            EXPECT_EQ(shells[i].is_default, std::get<2>(c.expected[i])) << c.name;
        }
    }
    EXPECT_EQ(dump_compact(to_json({"/bin/sh", "x", false})),
              R"({"id":"/bin/sh","name":"x","is_default":false})");
}

// Unset and empty differ: an unset SHELL falls back to /bin/bash, while an empty one is returned
// as it is. The byte FF cannot occur in UTF-8, so that value counts as unusable and falls back
// too.
TEST(LocalShells, DefaultShellFromEnvironment) {
    {
        test::ScopedEnv shell("SHELL", std::nullopt);
        EXPECT_EQ(default_local_shell(), "/bin/bash");
    }
    {
        test::ScopedEnv shell("SHELL", "");
        EXPECT_EQ(default_local_shell(), "");
    }
    {
        test::ScopedEnv shell("SHELL", "/usr/bin/\xFFsh");
        EXPECT_EQ(default_local_shell(), "/bin/bash");
    }
}

// The start-up file matters to bash alone: fish is given one and still gets "-l -i". Plain sh and
// an empty shell name get no login flag.
TEST(LocalShells, ArgumentsByShell) {
    struct Case {
        const char* shell;
        std::optional<std::string> startup;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"/bin/bash", "/tmp/x/rc.sh", {"--rcfile", "/tmp/x/rc.sh", "-i"}},
        {"/bin/bash", std::nullopt, {"-l", "-i"}},
        {"/usr/bin/zsh", std::nullopt, {"-l", "-i"}},
        {"/usr/bin/fish", "/ignored", {"-l", "-i"}},
        {"/bin/sh", std::nullopt, {"-i"}},
        {"", std::nullopt, {"-i"}},
    };
    for (const auto& c : cases) {
        PtyCommand command = local_shell_command(c.shell, c.startup);
        EXPECT_EQ(command.program, c.shell);
        EXPECT_EQ(command.args, c.args) << c.shell;
    }
}

// LANG holds a usable value, so it is not in the list. LC_ALL is unset and LC_CTYPE is not UTF-8,
// so both are given the default. The comparison covers the order as well.
TEST(LocalShells, EnvironmentKeepsPresentLocaleVariables) {
    test::ScopedEnv lang("LANG", "C.UTF-8");
    test::ScopedEnv all("LC_ALL", std::nullopt);
    test::ScopedEnv ctype("LC_CTYPE", "\xFF");
    auto env = local_shell_environment();
    std::vector<std::pair<std::string, std::string>> expected = {
        {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"},  {"TERM_PROGRAM", "Vashel"},
        {"LC_ALL", "en_US.UTF-8"},  {"LC_CTYPE", "en_US.UTF-8"},
    };
    EXPECT_EQ(env, expected);
}

// Letters, digits and '-' stay; other bytes become '_' and two hex digits, so '.' gives _2E and
// '/' gives _2F. '_' is escaped too, which keeps names distinct: "a_b" becomes a_5Fb, while
// "a_5Fb" becomes a_5F5Fb. An id too long for a file name gives no name.
TEST(StartupFile, NameIsOnePlainToken) {
    EXPECT_EQ(bash_startup_file_name("tab-1"), "vashel-bashrc-tab-1.sh");
    EXPECT_EQ(bash_startup_file_name("../../etc/x"), "vashel-bashrc-_2E_2E_2F_2E_2E_2Fetc_2Fx.sh");
    EXPECT_EQ(bash_startup_file_name("a_b"), "vashel-bashrc-a_5Fb.sh");
    EXPECT_NE(bash_startup_file_name("a_5Fb"), bash_startup_file_name("a_b"));
    EXPECT_EQ(bash_startup_file_name(std::string(300, 'a')), std::nullopt);
}

TEST(StartupFile, WrittenPrivatelyAndFresh) {
    test::TempDir dir;
    test::ScopedEnv tmp("TMPDIR", dir.path().string());
    auto private_dir = dir / fmt::format("vashel-{}", ::geteuid());

    auto path = write_bash_startup_file("s/1");
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, (private_dir / "vashel-bashrc-s_2F1.sh").string());
    EXPECT_EQ(test::read_file(*path), bash_integration_script());
    struct stat st = {};
    ASSERT_EQ(::stat(private_dir.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A stale file, or a link planted in its place, is replaced and never followed.
    auto victim = dir / "victim";
    // The text differs from the script, so a write that went through the link would show up here.
    test::write_file(victim, "keep");
    std::filesystem::remove(*path);
    std::filesystem::create_symlink(victim, *path);
    ::chmod(private_dir.c_str(), 0755);
    // The second call meets a link in place of the file and a directory opened up to 0755. It must
    // still succeed with the same path, leave a regular file there and set the directory back to
    // 0700.
    ASSERT_EQ(write_bash_startup_file("s/1"), path);
    EXPECT_EQ(test::read_file(victim), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(*path));
    ASSERT_EQ(::stat(private_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(StartupFile, RefusedWhereItCannotBePrivate) {
    test::TempDir dir;
    {
        // Two levels are missing, so the private directory cannot be made by creating just its
        // last component.
        test::ScopedEnv tmp("TMPDIR", (dir / "missing" / "deeper").string());
        EXPECT_EQ(write_bash_startup_file("s1"), std::nullopt);
    }
    // Our directory name taken by a link to elsewhere.
    std::filesystem::create_directory(dir / "elsewhere");
    std::filesystem::create_directory_symlink(dir / "elsewhere",
                                              dir / fmt::format("vashel-{}", ::geteuid()));
    // TMPDIR itself is usable now, which leaves the link as the reason for the refusal. The empty
    // target shows that nothing was written through it.
    test::ScopedEnv tmp("TMPDIR", dir.path().string());
    EXPECT_EQ(write_bash_startup_file("s1"), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

TEST(StartupFile, RefusedInADirectoryOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another user";
    test::TempDir dir;
    auto private_dir = dir / fmt::format("vashel-{}", ::geteuid());
    std::filesystem::create_directory(private_dir);
    // Root could write here whatever the mode, so the refusal has to come from a check of the
    // owner.
    ASSERT_EQ(::chown(private_dir.c_str(), 65534, 65534), 0);
    test::ScopedEnv tmp("TMPDIR", dir.path().string());
    EXPECT_EQ(write_bash_startup_file("s1"), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_empty(private_dir));
}

}  // namespace
}  // namespace vashel
