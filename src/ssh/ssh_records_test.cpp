/*
 * Exercises the SSH records, registries, terminal channels, session log and active-sessions file
 * against exact texts and counts. The registries are process-wide, so the tests take out the
 * entries they put in, and temporary directories with scoped environment variables keep file
 * access away from the real configuration. Blocking prompts are answered from a second thread that
 * waits for the recorded event first. Window lifetimes are played by forked child processes,
 * because a lock held by a process that gets killed cannot be shown inside one process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <thread>

#include "core/events.h"
#include "ssh/internal/active_sessions.h"
#include "ssh/sftp_sessions.h"
#include "ssh/ssh_helpers.h"
#include "ssh/ssh_log.h"
#include "ssh/ssh_records.h"
#include "ssh/ssh_registries.h"
#include "ssh/ssh_terminal.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

// The text must be valid JSON, because the result is taken without a check. Refusals tested below
// therefore come from the record reader and not from the parser.
Json parse(const char* text) {
    return parse_json(text).value();
}

TEST(SshConnectionInputTest, ReadsObjectAndArrayForms) {
    // Sets all fourteen fields and adds an unknown "id", which must not make the read fail.
    auto full = read_ssh_connection_input(parse(R"({
        "name": "web", "host": "h", "port": 22, "user": "u", "securityType": "key",
        "password": "pp", "keyPath": "~/k", "keyValue": "KEY", "vaultId": "v1",
        "keepAliveIntervalMs": 7000, "maxKeepAliveCount": 3, "readyTimeoutMs": 9000,
        "compression": true, "allowMcpHeadless": false, "id": "ignored"})"));
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->name, "web");
    EXPECT_EQ(full->port, 22);
    EXPECT_EQ(full->security_type, SshAuthMethod::Key);
    EXPECT_EQ(full->key_path, "~/k");
    EXPECT_EQ(full->keep_alive_interval_ms, 7000u);
    EXPECT_EQ(full->max_keep_alive_count, 3u);
    EXPECT_EQ(full->compression, true);
    EXPECT_EQ(full->allow_mcp_headless, false);

    // Null has two roles here: inside securityType it is the required value of the variant key,
    // while for the top-level password it means absent.
    auto minimal = read_ssh_connection_input(
        parse(R"({"host":"h","port":2222,"user":"u","securityType":{"password":null},
                  "password":null})"));
    ASSERT_TRUE(minimal.has_value()) << minimal.error();
    EXPECT_EQ(minimal->security_type, SshAuthMethod::Password);
    EXPECT_FALSE(minimal->password.has_value());
    EXPECT_FALSE(minimal->name.has_value());

    // The array stops after the sixth of fourteen fields, so trailing optional ones may be
    // missing. The leading null stands for the absent name, and the dump below shows that absent
    // fields are not written back as null.
    auto array = read_ssh_connection_input(parse(R"([null,"h",22,"u","password","secret"])"));
    ASSERT_TRUE(array.has_value()) << array.error();
    EXPECT_EQ(array->host, "h");
    EXPECT_EQ(array->password, "secret");
    EXPECT_EQ(to_json(*array).dump(),
              R"({"host":"h","port":22,"user":"u","securityType":"password","password":"secret"})");
}

// Both numeric cases sit one above their type's range: 65536 for the 16-bit port and 4294967296
// for the 32-bit count. They must be refused and not wrapped to 0. The three-element array fails
// because it ends before the required user and securityType.
TEST(SshConnectionInputTest, RefusesBadInput) {
    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"host":"h","port":22,"user":"u"})", "missing field `securityType`"},
        {R"({"port":22,"user":"u","securityType":"key"})", "missing field `host`"},
        {R"({"host":"h","port":22,"user":"u","securityType":"agent"})",
         "unknown variant `agent`, expected `password` or `key`"},
        {R"({"host":"h","port":22,"user":"u","securityType":{"key":1}})",
         "invalid type: integer `1`, expected unit variant"},
        {R"({"host":"h","port":22,"user":"u","securityType":{"key":null,"password":null}})",
         "invalid type: map, expected enum SshAuthMethod"},
        {R"({"host":"h","port":65536,"user":"u","securityType":"key"})", "65536"},
        {R"({"host":"h","port":22,"user":"u","securityType":"key",
             "maxKeepAliveCount":4294967296})",
         "4294967296"},
        {R"({"host":5,"port":22,"user":"u","securityType":"key"})",
         "invalid type: integer `5`, expected a string"},
        {R"("text")", "invalid type: string \"text\", expected struct SshConnectionInput"},
        {R"([null,"h",22])",
         "invalid length 3, expected struct SshConnectionInput with 14 elements"},
    };
    for (const auto& c : cases) {
        auto read = read_ssh_connection_input(parse(c.json));
        ASSERT_FALSE(read.has_value()) << c.json;
        // Searches for a part of the message, so the cause may carry more text around it, such as
        // a position.
        EXPECT_NE(read.error().find(c.error), std::string::npos)
            << c.json << " -> " << read.error();
    }
}

// Only a lone tilde or one followed by a slash or backslash is expanded; "~user/key" stays as it
// is. In "~//etc/key" the rest after the first separator is "/etc/key", which is absolute and so
// replaces the home directory instead of being appended to it.
TEST(ExpandTildeTest, Table) {
    test::TempDir dir;
    const std::string home = dir.path().string();
    test::ScopedEnv env("HOME", home);
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"~", home},
        {"~/.ssh/id", home + "/.ssh/id"},
        {"~\\keys", home + "/keys"},
        {"~//etc/key", "/etc/key"},
        {"~user/key", "~user/key"},
        {"/abs/~/x", "/abs/~/x"},
        {"rel", "rel"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expand_tilde(c.in), c.out) << c.in;

    // An empty HOME falls back to the password database.
    test::ScopedEnv empty("HOME", std::string());
    // The real home directory depends on the machine, so the test only asks that the tilde was
    // replaced by something that is not empty.
    EXPECT_NE(expand_tilde("~"), "~");
    EXPECT_NE(expand_tilde("~"), "");
}

// Plays a connect that is replaced under the same id: the older one cleans up late and must not
// take away the newer one's cancel flag.
TEST(PendingSshConnectsTest, RemovesOnlyTheSameFlag) {
    auto guard = lock_pending_connects();
    ASSERT_TRUE(guard.has_value());
    PendingSshConnectMap& map = **guard;
    SharedFlag first = make_shared_flag();
    SharedFlag second = make_shared_flag();
    pending_connects_insert(map, "p1", first);
    pending_connects_insert(map, "p1", second);
    EXPECT_TRUE(pending_connects_contains(map, "p1"));
    // The map holds `second` by now. Both flags have the same value, so only the identity of the
    // flag object can tell them apart.
    EXPECT_FALSE(pending_connects_remove_if_same(map, "p1", first));
    EXPECT_TRUE(pending_connects_remove_if_same(map, "p1", second));
    EXPECT_FALSE(pending_connects_contains(map, "p1"));
    pending_connects_insert(map, "p2", first);
    auto removed = pending_connects_remove(map, "p2");
    ASSERT_TRUE(removed.has_value());
    // The caller gets the very flag object that was inserted, so setting it reaches the thread
    // that shares it.
    EXPECT_EQ(removed->get(), first.get());
    EXPECT_FALSE(pending_connects_remove(map, "p2").has_value());
}

// Fills the required fields only. The authentication method keeps its default, Password, and the
// optional fields stay absent.
SshConnectionInput input_for(const char* host, uint16_t port) {
    SshConnectionInput input;
    input.host = host;
    input.port = port;
    input.user = "u";
    return input;
}

TEST(HostKeyTrustPromptTest, AnswersTimeOutsAndReplacement) {
    RecordingEventSink sink;
    ScopedEventSink installed(&sink);
    const auto input = input_for("example", 2200);

    // The emitting call blocks this thread until it is answered, so the user is played by another
    // thread. It waits for the event first, since an answer given before the prompt is registered
    // would be dropped.
    for (bool answer : {true, false}) {
        std::thread user([&] {
            ASSERT_TRUE(sink.wait_for("terminal-fingerprint:t1", 1, std::chrono::seconds(10)));
            answer_trust_prompt("t1", answer);
        });
        EXPECT_EQ(emit_fingerprint_event("t1", input, "fp", false, std::chrono::seconds(30)),
                  answer);
        user.join();
        // Without the clear, the second round's wait for one event would be met by the event of
        // the first round, and the answer could come too early.
        sink.clear();
    }
    // Unanswered: no after the deadline; the entry is gone afterwards.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(emit_fingerprint_event("t2", input, "fp", true, std::chrono::milliseconds(200)));
    // The refusal must come from waiting out the deadline. Returning false at once would pass the
    // check above but not this one.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    ASSERT_EQ(sink.events_named("terminal-fingerprint:t2").size(), 1u);
    EXPECT_EQ(sink.events_named("terminal-fingerprint:t2")[0].payload.dump(),
              R"({"host":"example","port":2200,"fingerprint":"fp","isChanged":true})");
    // A prompt that timed out has to remove its own entry, or a later answer would find a sender
    // nobody listens to.
    EXPECT_TRUE(lock_trust_prompts().value()->empty());

    // A second prompt of the same id ends the first at once and can still be answered.
    std::atomic<bool> first_result{true};
    std::thread first([&] {
        first_result = emit_fingerprint_event("t3", input, "a", false, std::chrono::seconds(30));
    });
    // Makes sure the first prompt is registered before the second one starts; otherwise the two
    // could replace each other in the wrong order.
    ASSERT_TRUE(sink.wait_for("terminal-fingerprint:t3", 1, std::chrono::seconds(10)));
    std::thread answer([&] {
        // Two recorded events mean that the second prompt has already replaced the first. Joining
        // the first thread before answering lets its clean-up run while the newer entry is
        // waiting, which shows that the clean-up leaves that entry alone.
        ASSERT_TRUE(sink.wait_for("terminal-fingerprint:t3", 2, std::chrono::seconds(10)));
        first.join();
        answer_trust_prompt("t3", true);
    });
    EXPECT_TRUE(emit_fingerprint_event("t3", input, "b", false, std::chrono::seconds(30)));
    answer.join();
    EXPECT_FALSE(first_result);

    // Answering nobody reports nothing.
    answer_trust_prompt("nobody", true);
}

// One close has to do three things for the id: set the cancel flag of the running connect, drop
// the pending entry and drop the stored connection details.
TEST(SshTerminalCloseTest, ReachesTheRegistries) {
    test::TempDir dir;
    test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    SharedFlag flag = make_shared_flag();
    {
        // The inner scopes give each lock back before the next call, because the functions under
        // test take the registry locks themselves.
        auto guard = lock_pending_connects();
        pending_connects_insert(**guard, "h1", flag);
    }
    EXPECT_EQ(ssh_connect_pending("h1").value(), true);
    {
        auto guard = lock_mcp_session_info();
        mcp_session_info_insert(**guard, "h1", make_ssh_connect_request(input_for("h", 22)));
    }
    ASSERT_TRUE(close_terminal_tab("h1").has_value());
    // The test kept its own reference to the flag, so it can see the cancellation after the map
    // has let go of the entry, just as a connect thread would.
    EXPECT_TRUE(flag->load());
    EXPECT_EQ(ssh_connect_pending("h1").value(), false);
    EXPECT_TRUE(lock_mcp_session_info().value()->empty());
    ASSERT_TRUE(close_terminal_tab("h1").has_value()) << "closing twice is no error";
}

// Nobody receives during this test, so each message stays queued. An empty result from try_send
// means that the message was accepted.
TEST(SshTerminalChannelsTest, BoundedInputAndResize) {
    SharedFlag cancel = make_shared_flag();
    auto channels = make_ssh_terminal_channels(cancel);
    EXPECT_EQ(channels.handle.cancel.get(), cancel.get());
    for (size_t i = 0; i < kSshInputCapacity; ++i) {
        ASSERT_FALSE(channels.handle.input.try_send({uint8_t('a')}).has_value());
    }
    // Message 513 meets a queue of 512 and is refused at once instead of blocking the sender.
    EXPECT_EQ(channels.handle.input.try_send({uint8_t('b')}), SendError::Full);
    for (size_t i = 0; i < kSshResizeCapacity; ++i) {
        ASSERT_FALSE(channels.handle.resize.try_send({80, 24}).has_value());
    }
    EXPECT_EQ(channels.handle.resize.try_send({80, 24}), SendError::Full);
    { auto gone = std::move(channels.input); }
    // The queue is still full here, yet the answer is Closed: a receiver that is gone takes
    // precedence over a lack of room.
    EXPECT_EQ(channels.handle.input.try_send({uint8_t('c')}), SendError::Closed);
}

TEST(SftpSessionMapTest, HandlesOutliveTheirEntries) {
    SftpSession first = SshSession::create().value();
    SftpSession second = SshSession::create().value();
    // A weak pointer observes when the session is freed without keeping it alive itself.
    std::weak_ptr<SshSession> first_alive = first;
    std::optional<SftpSession> held;
    {
        auto guard = lock_sftp_sessions();
        ASSERT_TRUE(guard.has_value());
        // Moved in, so the map has the only owning handle until the lookup below hands out a
        // second one.
        sftp_sessions_insert(**guard, "f1", std::move(first));
        held = sftp_sessions_get(**guard, "f1");
        sftp_sessions_insert(**guard, "f1", second);  // replaces and releases the map's handle
        EXPECT_EQ(sftp_sessions_get(**guard, "f1")->get(), second.get());
    }
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(first_alive.expired());  // an operation still holds it
    // `held` is the last owner after the replacement above, so releasing it must free the session.
    release_sftp_session(std::move(*held));
    EXPECT_TRUE(first_alive.expired());
    auto guard = lock_sftp_sessions();
    EXPECT_TRUE(sftp_sessions_remove(**guard, "f1").has_value());
    EXPECT_FALSE(sftp_sessions_remove(**guard, "f1").has_value());
    EXPECT_FALSE(sftp_sessions_get(**guard, "f1").has_value());
}

TEST(McpSessionInfoTest, InsertAndRemove) {
    auto guard = lock_mcp_session_info();
    ASSERT_TRUE(guard.has_value());
    mcp_session_info_insert(**guard, "m1", make_ssh_connect_request(input_for("h", 22)));
    auto removed = mcp_session_info_remove(**guard, "m1");
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->host, "h");
    EXPECT_FALSE(mcp_session_info_remove(**guard, "m1").has_value());
}

// Four threads write 25 lines each. Exactly 100 well-formed lines must come out, so no line may be
// lost or mixed with another.
TEST(SshLogTest, LinesInFileAndThreads) {
    test::TempDir dir;
    test::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
    // No configuration directory yet: nothing is created.
    ssh_log("s", "before");
    EXPECT_FALSE(std::filesystem::exists(dir / "vashel"));

    std::filesystem::create_directories(dir / "vashel");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 25; ++i)
                ssh_log("id]x", "step n=" + std::to_string(t));
        });
    }
    for (auto& t : threads)
        t.join();
    const std::string text = test::read_file(dir / "vashel" / "vashel-ssh.log");
    struct stat st = {};
    ASSERT_EQ(::stat((dir / "vashel" / "vashel-ssh.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "owner only, whatever the umask";
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        const size_t space = line.find(' ');
        ASSERT_NE(space, std::string::npos);
        EXPECT_GT(std::stoull(line.substr(0, space)), 1600000000000ull);
        // The 15 characters after the leading number cover the id and the fixed part of the step.
        // The thread's digit follows and is left out of the comparison, since the order of the
        // threads varies. The bracket inside the id is written unchanged.
        EXPECT_EQ(line.substr(space, 15), " [id]x] step n=");
    }
    EXPECT_EQ(count, 100);
}

// A null name leaves the field absent, while "" stores an empty name. The two are different
// inputs, and the tests below need both.
SshConnectRequest request_with(const char* name, SshAuthMethod method,
                               std::optional<std::string> password,
                               std::optional<std::string> key_value,
                               std::optional<std::string> key_path) {
    SshConnectionInput input = input_for("host.example", 2222);
    input.user = "alice";
    if (name) input.name = name;
    input.security_type = method;
    input.password = std::move(password);
    input.key_value = std::move(key_value);
    input.key_path = std::move(key_path);
    return make_ssh_connect_request(std::move(input));
}

// The three entries cover a password login, a key given as text and a key given only by path. The
// first two hold a secret to be sealed; a key path counts as plain data and stays readable.
TEST(ActiveSessionsTest, EntriesAndSealedSecrets) {
    const std::string key(32, '\x42');
    std::vector<ActiveSessionEntry> entries = {
        active_session_entry_from_info("a", request_with(nullptr, SshAuthMethod::Password,
                                                         "hunter2", std::nullopt, std::nullopt)),
        active_session_entry_from_info(
            "b", request_with("", SshAuthMethod::Key, std::nullopt, "PRIVATE KEY TEXT", "~/k")),
        active_session_entry_from_info(
            "c", request_with("named", SshAuthMethod::Key, std::nullopt, std::nullopt, "~/k")),
    };
    // An absent name and an empty one both fall back to user@host.
    EXPECT_EQ(entries[0].name, "alice@host.example");
    EXPECT_EQ(entries[1].name, "alice@host.example");
    EXPECT_EQ(entries[2].name, "named");

    EXPECT_EQ(serialize_active_sessions({}, key).value(), "[]");
    const std::string text = serialize_active_sessions(entries, key).value();
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("PRIVATE KEY TEXT"), std::string::npos);
    // The first 32 characters fix the layout: two spaces of indentation per level, with sessionId
    // as the first member.
    EXPECT_EQ(text.substr(0, 32), "[\n  {\n    \"sessionId\": \"a\",\n    ");
    EXPECT_NE(text.back(), '\n');
    Json parsed = parse_json(text).value();
    EXPECT_TRUE(parsed[0].contains("password"));
    EXPECT_FALSE(parsed[0].contains("keyValue"));
    EXPECT_FALSE(parsed[2].contains("password"));
    EXPECT_FALSE(parsed[2].contains("keyValue"));
    EXPECT_EQ(parsed[2]["keyPath"], "~/k");
    EXPECT_EQ(parsed[1]["securityType"], "key");

    auto with_key = parse_active_sessions(text, key).value();
    ASSERT_EQ(with_key.size(), 3u);
    EXPECT_EQ(with_key[0].password, "hunter2");
    EXPECT_EQ(with_key[1].key_value, "PRIVATE KEY TEXT");
    EXPECT_EQ(with_key[2].key_path, "~/k");

    // Tries no key at all and then a wrong one. Neither makes the read fail: the secrets come back
    // absent and the other fields are still filled.
    for (const auto& other : {std::optional<std::string>(), std::optional(std::string(32, 'x'))}) {
        auto without = parse_active_sessions(text, other).value();
        EXPECT_FALSE(without[0].password.has_value());
        EXPECT_FALSE(without[1].key_value.has_value());
        EXPECT_EQ(without[1].key_path, "~/k");
    }

    // A sealed value moved to another entry does not open there.
    Json moved = parsed;
    // Entry "a" and entry "c" are sealed with the same key, so only a tie between the sealed value
    // and its entry can make this one refuse to open.
    moved[2]["password"] = parsed[0]["password"];
    EXPECT_FALSE(parse_active_sessions(moved.dump(), key).value()[2].password.has_value());

    // Without a key the secrets are left out, never written in clear.
    const std::string keyless = serialize_active_sessions(entries, std::nullopt).value();
    EXPECT_EQ(keyless.find("hunter2"), std::string::npos);
    EXPECT_EQ(keyless.find("\"password\":"), std::string::npos);
}

// A window process made by fork: it takes the window's lock at start and, told so, releases it
// and then tries to rewrite the file from a session that is still open.
class WindowProcess {
  public:
    // Uses one pipe for each direction: the child reports on `ready` once it has joined, and the
    // parent sends its order on `command`. If a pipe cannot be made, the object stays without a
    // process and started() is false.
    WindowProcess() {
        int ready[2];
        int command[2];
        if (::pipe(ready) != 0 || ::pipe(command) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(command[1]);
            hold_active_sessions_for_window();
            (void)::write(ready[1], "r", 1);
            char byte = 0;
            // The read blocks until the parent sends a byte or the pipe is closed. Only "q" leads
            // to the orderly shut-down.
            if (::read(command[0], &byte, 1) == 1 && byte == 'q') {
                release_active_sessions_for_window();
                // The guard ends with this if statement, so the write that follows runs without
                // the registry lock.
                if (auto info = lock_mcp_session_info(); info.has_value()) {
                    mcp_session_info_insert(**info, "late",
                                            request_with("late", SshAuthMethod::Key, std::nullopt,
                                                         std::nullopt, "~/k"));
                }
                // Comes after the release on purpose: the tests expect this late write to leave
                // the file as it is.
                write_active_sessions_file();
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(command[0]);
        m_command = command[1];
        char byte = 0;
        // Blocks until the child has taken its lock, so the caller can check the file right after
        // construction. The parent has closed its own write end, so a child that dies early ends
        // the read with 0 bytes and counts as not started.
        m_started = m_pid > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~WindowProcess() {
        // A process already ended by quit() or kill() has its id reset to -1 and is not signalled
        // again.
        if (m_pid > 0) kill();
        if (m_command >= 0) ::close(m_command);
    }
    bool started() const { return m_started; }
    // Shut down as the window does at exit.
    void quit() {
        (void)::write(m_command, "q", 1);
        // Waiting for the exit means the child's last file access is over before the test looks at
        // the file.
        reap();
    }
    // Ended without its shut-down (a crash, kill -9).
    void kill() {
        ::kill(m_pid, SIGKILL);
        // Once the process has been waited for, the system has dropped the locks it held, so the
        // next check sees it as gone.
        reap();
    }

  private:
    void reap() {
        ::waitpid(m_pid, nullptr, 0);
        // Forgets the id, since the system may give it to another process after the wait.
        m_pid = -1;
    }
    pid_t m_pid = -1;
    int m_command = -1;
    bool m_started = false;
};

TEST(ActiveSessionsTest, EndedWindowsLeaveNothingListed) {
    test::PrivateConfigDirs dirs;
    std::filesystem::create_directories(dirs.config_dir());
    // The entry has only a key path and no secret, so it can be serialized without a key and
    // compared as plain text.
    const std::string listed =
        serialize_active_sessions(
            {active_session_entry_from_info(
                "tab", request_with("t", SshAuthMethod::Key, std::nullopt, std::nullopt, "~/k"))},
            std::nullopt)
            .value();
    auto file = [] { return test::read_file(active_sessions_file_path()); };
    auto listed_count = [] {
        auto entries = read_active_sessions_file(SealedFields::Skip);
        // A failed read gives -1, which keeps it apart from an empty list.
        return entries.has_value() ? static_cast<int>(entries->size()) : -1;
    };

    // A file left by a program that never took the lock: no window is alive.
    test::write_file(active_sessions_file_path(), listed);
    EXPECT_EQ(listed_count(), 0);
    // Listing only hides the stale entry; it must not rewrite the file.
    EXPECT_EQ(file(), listed);

    {
        auto first = std::make_unique<WindowProcess>();
        ASSERT_TRUE(first->started());
        EXPECT_EQ(file(), "[]");  // the first window empties what ended before it
        test::write_file(active_sessions_file_path(), listed);
        EXPECT_EQ(listed_count(), 1);

        WindowProcess second;
        ASSERT_TRUE(second.started());
        EXPECT_EQ(file(), listed);  // the first window is alive: its tabs stay
        second.quit();
        EXPECT_EQ(file(), listed);
        // The second window has quit, but the first one still holds its lock, so the tab stays
        // listed. The "late" entry of the second window is not added.
        EXPECT_EQ(listed_count(), 1);

        first->kill();  // no shut-down: the file keeps its tabs, but nobody lists them
        EXPECT_EQ(file(), listed);
        EXPECT_EQ(listed_count(), 0);
    }

    WindowProcess last;
    ASSERT_TRUE(last.started());
    // The killed window left its tab in the file. The next window to start finds no other alive
    // and clears it.
    EXPECT_EQ(file(), "[]");
    test::write_file(active_sessions_file_path(), listed);
    last.quit();  // alone: emptied, and its terminals closing later write nothing
    EXPECT_EQ(file(), "[]");
    EXPECT_EQ(listed_count(), 0);
}

}  // namespace
}  // namespace vashel
