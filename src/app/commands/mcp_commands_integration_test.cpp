// The MCP server against the loopback sshd of scripts/sshd-test.sh: a real protocol client over
// `vashel --mcp` and over the local socket, the socket's framing and peer checks, the control
// commands, and command runs on every lookup path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <list>

#include "app/commands/command_test_support.h"
#include "audit/audit.h"
#include "config/config.h"
#include "core/fd.h"
#include "mcp/internal/mcp_tools.h"
#include "mcp/internal/socket_name.h"
#include "mcp/mcp.h"
#include "ssh/internal/active_sessions.h"
#include "ssh/ssh_registries.h"
#include "terminal/terminal_session.h"
#include "testing/test_servers.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;

// Runs during static initialisation, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object, which is why nothing deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::SshdEnvironment);

// Needs the shared server to exist; the fixture's SetUp asserts this before its first call.
std::string sshd(const char* key) {
    return test::shared_sshd()->env(key);
}

uint16_t sshd_port() {
    return static_cast<uint16_t>(std::stoi(sshd("VASHEL_SSHD_PORT")));
}

// A socket name of this process only, so that parallel runs never meet.
std::string private_socket_name() {
    // The pid separates processes and the counter separates fixtures within one, giving for
    // example vashel_mcp_test_4711_0 and then vashel_mcp_test_4711_1.
    static std::atomic<int> counter{0};
    return fmt::format("vashel_mcp_test_{}_{}", ::getpid(), counter++);
}

// Every saved connection logs in to the same sshd with the same key, so tests differ just in the
// id, the host spelling and whether headless use is allowed.
ConfigConnection saved_connection(std::string id, std::string host, bool headless) {
    ConfigConnection c;
    c.id = std::move(id);
    c.name = "Test " + c.id;
    c.host = std::move(host);
    c.port = sshd_port();
    c.user = sshd("VASHEL_SSHD_USER");
    c.security_type = "key";
    c.key_path = sshd("VASHEL_SSHD_KEY_ED25519");
    c.ready_timeout_ms = 10000;
    c.allow_mcp_headless = headless;
    return c;
}

// Does nothing and reports success. It exists to occupy an entry in the terminal registry, so that
// a session id counts as open; commands do not run through it.
class IdleTerminal : public TerminalSession {
  public:
    Status write(std::string_view) override { return {}; }
    Status resize(uint16_t, uint16_t) override { return {}; }
    void set_paused(bool) override {}
    void close() override {}
    Expected<std::string> cwd() override { return std::string("/"); }
};

// Gives each test its own configuration, socket name and saved connections. Tests reach the server
// code in two ways: request and run call the line handler directly in this process, while
// connect_socket and check_protocol_client go through a real transport.
class McpServer : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the bodies may use the
        // sshd helpers without checking again.
        ASSERT_NE(test::shared_sshd(), nullptr);
        VashelConfig config = default_config();
        config.known_hosts.push_back(
            KnownHost{"127.0.0.1", sshd_port(), sshd("VASHEL_SSHD_HOST_FINGERPRINT")});
        config.connections = {saved_connection("srv", "127.0.0.1", true),
                              saved_connection("denied", "127.0.0.1", false),
                              saved_connection("unknown-key", "localhost", true)};
        ASSERT_TRUE(save_config(config).has_value());
        // Must happen before a test starts the server or takes the name itself, as both sides have
        // to agree on it.
        set_mcp_socket_name_for_tests(m_socket_name);
    }

    // The stop reply is ignored because stopping a server that is not running is an error, and
    // many tests never start one. Terminals and session details live in process-wide registries,
    // so they are removed here to keep them out of the next test.
    void TearDown() override {
        (void)test::call_command("mcp_server_stop");
        for (const std::string& id : m_terminals)
            (void)close_terminal_session(id);
        if (auto info = lock_mcp_session_info(); info.has_value()) (*info)->clear();
    }

    // The reply of one request line handled in this process.
    Json request(const std::string& line) {
        // A line may produce no reply at all. The expectation records that as a failure, and the
        // null returned then lets the caller go on.
        auto reply = mcp_reply_line(line);
        EXPECT_TRUE(reply.has_value()) << line;
        return reply ? parse_json(reply->text()).value() : Json();
    }

    // The tool result of a run_command call made in this process.
    Json run(Json arguments) {
        // The arguments are inserted as given, so a test may pass an object with named members or
        // a positional array.
        Json call = {{"id", 1},
                     {"method", "tools/call"},
                     {"params", {{"name", "run_command"}, {"arguments", std::move(arguments)}}}};
        // A tool that fails still has a "result", marked by isError. A protocol error has none, so
        // at() throws and the test fails.
        return request(dump_compact(call)).at("result");
    }

    // For a successful run the text item is itself a JSON document, so it has to be parsed a
    // second time to reach stdout, stderr and exitStatus.
    static Json output_of(const Json& result) {
        EXPECT_FALSE(result.at("isError").get<bool>()) << result.dump();
        return parse_json(result.at("content").at(0).at("text").get<std::string>()).value();
    }

    // Unlike a success, a failure carries its message as plain text, so it is returned without
    // parsing.
    static std::string failure_of(const Json& result) {
        EXPECT_TRUE(result.at("isError").get<bool>()) << result.dump();
        return result.at("content").at(0).at("text").get<std::string>();
    }

    // Sends nothing unless the listener runs under this user.
    ScopedFd connect_socket() {
        // A refused connection becomes an invalid descriptor, which lets a test assert refusal
        // through valid().
        auto connected = connect_mcp_socket(m_socket_name);
        if (!connected.has_value()) return ScopedFd();
        ScopedFd fd = std::move(connected).value();
        // Limits each read to 20 seconds, so a reply that never comes fails the test instead of
        // hanging it.
        timeval timeout{20, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        return fd;
    }

    // Reads until `lines` line feeds have arrived (or end of stream / the receive time-out).
    static std::string read_lines(int fd, size_t lines) {
        std::string out;
        char buffer[4096];
        // Counting line feeds over the whole buffer handles replies split across reads. A read may
        // also bring more than was asked for; the surplus is returned too, so an unexpected extra
        // reply breaks an exact comparison.
        while (static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) < lines) {
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            // End of stream, an error and the time-out all end the loop, and what arrived so far
            // is returned.
            if (got <= 0) break;
            out.append(buffer, static_cast<size_t>(got));
        }
        return out;
    }

    static void send_text(int fd, std::string_view text) {
        // MSG_NOSIGNAL turns a closed peer into a failed send; otherwise SIGPIPE would end the
        // whole test process.
        ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }

    // Runs the protocol client of src/mcp/tests/client on the server command.
    void check_protocol_client(const std::vector<std::string>& server) {
        const fs::path node = "/usr/bin/node";
        // The skip returns from this helper, not from the calling test, so callers should do
        // nothing after it that relies on the client having run.
        if (!fs::exists(node)) GTEST_SKIP() << "node is not installed";
        const fs::path script = test::source_dir() / "src/mcp/tests/client/client.mjs";
        ASSERT_TRUE(fs::exists(script.parent_path() / "node_modules"))
            << "run scripts/setup.sh to install the test client";
        // The position in this list is the index used for the results below. The calls cover a
        // listing, a non-zero exit with both streams, stdin, a time-out and an unknown session.
        const Json calls = Json::array({
            {{"name", "list_open_connections"}, {"arguments", Json::object()}},
            {{"name", "run_command"},
             {"arguments", {{"session_id", "srv"}, {"command", "echo out; echo err >&2; exit 3"}}}},
            {{"name", "run_command"},
             {"arguments", {{"session_id", "srv"}, {"command", "cat"}, {"stdin", "fed\n"}}}},
            {{"name", "run_command"},
             {"arguments", {{"session_id", "srv"}, {"command", "sleep 10"}, {"timeout_ms", 1000}}}},
            {{"name", "run_command"}, {"arguments", {{"session_id", "nope"}, {"command", "true"}}}},
        });
        // The client gets the server's command line and the calls as two JSON arguments and starts
        // the server itself. The 120 seconds bound the whole conversation, including the call that
        // must time out.
        auto result =
            test::run_process({node.string(), script.string(), Json(server).dump(), calls.dump()},
                              "", std::chrono::seconds(120));
        ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
        auto out = parse_json(result.out);
        ASSERT_TRUE(out.has_value()) << result.out;
        EXPECT_EQ(out->at("server"), Json({{"name", "vashel-mcp"}, {"version", "1.9.1"}}));
        EXPECT_EQ(out->at("tools"), Json::array({"list_open_connections", "run_command"}));
        const Json& results = out->at("results");
        auto text = [&](size_t i) {
            return results.at(i).at("content").at(0).at("text").get<std::string>();
        };
        // Just the start of the entry is compared, because the port and the members after it are
        // not fixed here.
        EXPECT_NE(text(0).find(R"({"sessionId":"srv","name":"Test srv","host":"127.0.0.1")"),
                  std::string::npos)
            << text(0);
        // Exit status 3 is an ordinary result with isError false: a command that ran and failed is
        // not a tool failure.
        EXPECT_EQ(text(1), R"({"stdout":"out\n","stderr":"err\n","exitStatus":3})");
        EXPECT_FALSE(results.at(1).at("isError").get<bool>());
        EXPECT_EQ(text(2), R"({"stdout":"fed\n","stderr":"","exitStatus":0})");
        // The command sleeps for 10 seconds but is allowed 1000 ms, so the time-out has to end the
        // call.
        EXPECT_EQ(text(3), "command timed out");
        EXPECT_TRUE(results.at(3).at("isError").get<bool>());
        EXPECT_EQ(text(4), "session_id nope is not an open connection and not found in config");
        EXPECT_TRUE(results.at(4).at("isError").get<bool>());
    }

    std::vector<AuditEvent> audit() { return read_audit_events(1000).value(); }

    // Declared first, so it is built before the other members and destroyed after them, and it is
    // in place when SetUp saves the configuration.
    test::PrivateConfigDirs m_dirs;
    // Removes the SSH agent from the environment, so that logins depend on the keys named by the
    // tests and not on the developer's agent.
    test::ScopedEnv m_agent{"SSH_AUTH_SOCK", std::nullopt};
    std::string m_socket_name = private_socket_name();
    // Ids that a test adds to the terminal registry; TearDown closes each of them.
    std::vector<std::string> m_terminals;
};

// The server is a separate process here, so it learns of "srv" from the configuration that SetUp
// saved to disk.
TEST_F(McpServer, ProtocolClientOverStdio) {
    check_protocol_client({(test::binary_dir() / "src/app/vashel").string(), "--mcp"});
}

TEST_F(McpServer, ProtocolClientOverTheSocket) {
    ASSERT_EQ(test::call_command("mcp_server_start").value, Json({{"running", true}}));
    // The client expects a command to talk to, so socat joins its standard streams to the abstract
    // socket served by this process.
    check_protocol_client({"/usr/bin/socat", "-", "ABSTRACT-CONNECT:" + m_socket_name});
}

// Follows one server through start, use and stop. Starting or stopping twice must be reported as
// an error, not quietly accepted.
TEST_F(McpServer, ControlCommandsAndFraming) {
    EXPECT_EQ(test::call_command("mcp_server_status").value, Json({{"running", false}}));
    auto stop = test::call_command("mcp_server_stop");
    EXPECT_FALSE(stop.ok);
    EXPECT_EQ(stop.value, "MCP server is not running");
    ASSERT_EQ(test::call_command("mcp_server_start").value, Json({{"running", true}}));
    auto again = test::call_command("mcp_server_start");
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.value, "MCP server is already running");
    EXPECT_EQ(test::call_command("mcp_server_status").value, Json({{"running", true}}));

    ScopedFd client = connect_socket();
    ASSERT_TRUE(client.valid());
    // Three lines arrive in one send, the middle one empty. Two replies are expected: the empty
    // line is passed over, and the unknown method is answered without ending the connection.
    send_text(client.get(), "{\"id\":1,\"method\":\"ping\"}\n\n{\"id\":2,\"method\":\"x\"}\n");
    EXPECT_EQ(read_lines(client.get(), 2),
              "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
              "{\"error\":{\"code\":-32601,\"message\":\"method not found: x\"},\"id\":2,"
              "\"jsonrpc\":\"2.0\"}\n");
    // One request is spread over three sends, the last holding just the line feed, so the server
    // must keep a partial line until its end arrives.
    send_text(client.get(), "{\"id\":3,");
    send_text(client.get(), "\"method\":\"ping\"}");
    send_text(client.get(), "\n");
    EXPECT_EQ(read_lines(client.get(), 1), "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{}}\n");

    // After a stop new clients are refused while the connected one is still served.
    EXPECT_EQ(test::call_command("mcp_server_stop").value, Json({{"running", false}}));
    EXPECT_FALSE(connect_socket().valid());
    send_text(client.get(), "{\"id\":4,\"method\":\"ping\"}\n");
    EXPECT_EQ(read_lines(client.get(), 1), "{\"id\":4,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
    // Status reports whether new clients are accepted, so it stays false even though the old
    // client was served a moment ago.
    EXPECT_EQ(test::call_command("mcp_server_status").value, Json({{"running", false}}));
}

// Binds (and, when asked, listens on) the name in a child process, as `uid` when it is set;
// the child waits until it is killed. The pid, or -1.
pid_t hold_name(const std::string& name, bool listening, std::optional<uid_t> uid) {
    // The pipe reports readiness: the child writes one byte once the name is held, so the caller
    // cannot run ahead of the bind.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        // The group is changed first, since a process that has given up root may no longer change
        // it. The uid value serves as the group id too.
        if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(2);
        const AbstractAddress address = abstract_socket_address(name);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0)
            ::_exit(3);
        if (listening && ::listen(fd, 8) != 0) ::_exit(4);
        (void)::write(ready[1], "r", 1);
        ::alarm(60);
        // Keeps the socket, and with it the name, alive. The alarm set above ends the child after
        // 60 seconds if the test process dies before killing it.
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    // The parent has closed its own write end by now. If the child exits early, the read therefore
    // sees end of file and returns 0 instead of blocking.
    char byte = 0;
    const bool ok = child > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    // A child that did not get ready is killed and reaped here, so a result of -1 leaves nothing
    // for the caller to clean up.
    if (!ok && child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

// Starting the server on a name in use must fail with a message that tells who holds it, and must
// leave the status at not running.
TEST_F(McpServer, NameTakenByAnotherListenerIsNamed) {
    const passwd* nobody = ::getpwnam("nobody");
    struct Case {
        const char* name;
        bool listening;
        std::optional<uid_t> uid;
        std::string holder;  // {pid} stands for the holder's pid
    };
    std::vector<Case> cases = {
        {"this user, listening", true, std::nullopt, "(held by process {pid} of this user)"},
        {"bound, not listening", false, std::nullopt,
         "(held by a socket that accepts no connections)"},
    };
    // Taking on another uid needs root, so this case is added just when the tests run as root and
    // the account exists.
    if (::geteuid() == 0 && nobody != nullptr) {
        // The doubled braces come out of fmt as {pid}, which is filled in later when the holder's
        // pid is known.
        cases.push_back(
            {"another user", true, nobody->pw_uid,
             fmt::format("(held by process {{pid}} of another user, uid {})", nobody->pw_uid)});
    }
    // The holder is killed and reaped at the end of each round, which frees the abstract name for
    // the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t holder = hold_name(m_socket_name, c.listening, c.uid);
        ASSERT_GT(holder, 0);
        auto start = test::call_command("mcp_server_start");
        std::string holder_text = c.holder;
        // The case without a listener has no {pid} and is left as it is. Otherwise the 5
        // characters are replaced, so a holder 4711 gives "process 4711".
        if (auto at = holder_text.find("{pid}"); at != std::string::npos) {
            holder_text.replace(at, 5, std::to_string(holder));
        }
        EXPECT_FALSE(start.ok);
        EXPECT_EQ(
            start.value,
            "failed to bind local socket: Address already in use (os error 98) " + holder_text);
        EXPECT_EQ(test::call_command("mcp_server_status").value, Json({{"running", false}}));
        // A client of ours sends nothing to a listener of another user.
        auto client = connect_mcp_socket(m_socket_name);
        if (c.uid) {
            ASSERT_FALSE(client.has_value());
            EXPECT_EQ(client.error(),
                      fmt::format("local socket is held by process {} of another user, uid {}",
                                  holder, *c.uid));
        } else {
            // A listener's backlog completes the connection without an accept, so our own
            // listening holder connects, while the merely bound socket refuses.
            EXPECT_EQ(client.has_value(), c.listening);
        }
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
    }
}

TEST_F(McpServer, ProgramSocketAddress) {
    const AbstractAddress address = abstract_socket_address(kMcpSocketName);
    // The length is 2 bytes of address family, the leading zero byte and the 10 letters of the
    // name. A terminator must not be counted, because every byte within the length belongs to an
    // abstract name.
    EXPECT_EQ(address.length, 13u);
    // The explicit 11 is needed since the name begins with a zero byte, where a plain C string
    // would end.
    EXPECT_EQ(std::string(address.address.sun_path, 11), std::string("\0vashel_mcp", 11));
}

// Three kinds of client must be cut off without an answer: one with an oversized line, one with
// invalid UTF-8 and one of another user. The last check shows that the server survives them.
TEST_F(McpServer, ClientsClosedWithoutReply) {
    ASSERT_TRUE(test::call_command("mcp_server_start").ok);
    // A line over 16 MiB closes that client.
    {
        ScopedFd client = connect_socket();
        ASSERT_TRUE(client.valid());
        const std::string chunk(1 << 20, 'a');
        // 17 chunks of 1 MiB without a line feed pass the 16 MiB limit. A send may fail once the
        // server has closed its end, and that is an accepted way out of the loop.
        for (int i = 0; i < 17; ++i) {
            if (::send(client.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
        }
        EXPECT_EQ(read_lines(client.get(), 1), "");
    }
    // Invalid UTF-8 ends the connection without a reply.
    {
        ScopedFd client = connect_socket();
        // The second line is a valid ping. Its missing reply shows that the bad line ended the
        // connection and was not merely skipped.
        send_text(client.get(), "{\"id\":1,\"method\":\"\xff\"}\n{\"id\":2,\"method\":\"ping\"}\n");
        EXPECT_EQ(read_lines(client.get(), 1), "");
    }
    if (::geteuid() != 0) return;  // another user's client needs root to be made
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const AbstractAddress address = abstract_socket_address(m_socket_name);
    const uid_t uid = nobody->pw_uid;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Privileges are dropped in the child alone, group before user, so the test process
        // remains root for what follows.
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // The connection itself has to succeed; the exit code 3 would fail the test. The other
        // user is turned away after that, by closing without a reply.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) !=
            0) {
            ::_exit(3);
        }
        const char line[] = "{\"id\":1,\"method\":\"ping\"}\n";
        (void)::send(fd, line, sizeof line - 1, MSG_NOSIGNAL);
        char buffer[64];
        ::alarm(20);
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        ::_exit(got <= 0 ? 0 : 4);  // closed without any reply
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by its 20-second alarm fails here, so a server that stays silent but keeps the
    // connection open does not pass as one that closed it.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The server still serves its own user.
    ScopedFd client = connect_socket();
    send_text(client.get(), "{\"id\":9,\"method\":\"ping\"}\n");
    EXPECT_EQ(read_lines(client.get(), 1), "{\"id\":9,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

// Takes run_command through three sources of connection details: a terminal of this process, the
// active-sessions file and the saved configuration. The audit events of the three runs are then
// checked together.
TEST_F(McpServer, RunCommandOnEveryLookupPath) {
    // An open SSH terminal of this process, its key held in memory.
    {
        // The inner block limits the lock's lifetime, so the registry is free again before the
        // command is run.
        auto terminals = terminal_sessions().lock();
        ASSERT_TRUE(terminals.has_value());
        (void)terminal_sessions_insert(**terminals, "tab-1", std::make_unique<IdleTerminal>());
        m_terminals.push_back("tab-1");
    }
    SshConnectionInput input;
    input.host = "127.0.0.1";
    input.port = sshd_port();
    input.user = sshd("VASHEL_SSHD_USER");
    input.security_type = SshAuthMethod::Key;
    // The key's text is given instead of a path, so this login works from memory without a key
    // file being named.
    input.key_value = test::read_file(sshd("VASHEL_SSHD_KEY_ED25519"));
    {
        auto info = lock_mcp_session_info();
        ASSERT_TRUE(info.has_value());
        // The id has to match the terminal inserted above: one registry says the session is open,
        // the other says how to connect.
        mcp_session_info_insert(**info, "tab-1", make_ssh_connect_request(input));
    }
    EXPECT_EQ(output_of(run({{"session_id", "tab-1"}, {"command", "echo tab"}})).at("stdout"),
              "tab\n");

    // A session of the window process known only from the active-sessions file is used even
    // though its saved connection does not allow headless use.
    test::write_file(m_dirs.config_dir() / "active-sessions.json",
                     Json::array({{{"sessionId", "denied"},
                                   {"name", "w"},
                                   {"host", "127.0.0.1"},
                                   {"port", sshd_port()},
                                   {"user", sshd("VASHEL_SSHD_USER")},
                                   {"securityType", "key"},
                                   {"keyPath", sshd("VASHEL_SSHD_KEY_ED25519")}}})
                         .dump());
    // Holding this lock marks the window that wrote the file as alive. It has to be taken before
    // the next run and stays held until the test ends.
    const test::SharedFileLock window(active_sessions_lock_path());  // its window is alive
    // The arguments are positional here, session id first and command second, which covers the
    // array form as well.
    EXPECT_EQ(output_of(run(Json::array({"denied", "echo file"}))).at("stdout"), "file\n");

    // No prompt here: an unknown host key is refused before any login.
    EXPECT_EQ(failure_of(run({{"session_id", "unknown-key"}, {"command", "true"}})),
              "host key not trusted");

    auto events = audit();
    // Events come newest first: index 0 is the refused host key, 1 the run through the file and 2
    // the run in the terminal session.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].event, "mcp_run_command_error");
    EXPECT_EQ(events[0].detail, "MCP failed to run: true \u2014 host key not trusted");
    EXPECT_EQ(events[1].event, "mcp_run_command");
    EXPECT_EQ(events[1].detail, "MCP ran: echo file (exit 0)");
    EXPECT_EQ(events[1].session_id, "denied");
    // The terminal session has no saved connection, so this user and the host below can come just
    // from the details held in memory.
    EXPECT_EQ(events[2].user, sshd("VASHEL_SSHD_USER"));
    EXPECT_EQ(events[2].host, "127.0.0.1");
}

// Runs commands whose output or input strains the channel: large streams, an empty stdin, bytes
// that are not UTF-8 and death by a signal.
TEST_F(McpServer, RunCommandOutputs) {
    struct Case {
        const char* name;
        std::string command;
        // No value leaves stdin out of the call; an empty string sends it with no bytes, so that
        // cat sees end of file and finishes.
        std::optional<std::string> stdin_text;
        std::string stdout_text;
        std::string stderr_text;
        int exit_status;
        std::string failure;  // non-empty: the failure text instead
    };
    // 4 << 20 is 4194304, the byte count that the first command writes to stderr.
    const std::string big_stderr(4 << 20, 'e');
    // The two streams treat bad bytes differently: an invalid byte on stderr is dropped and the
    // run succeeds, while one on stdout fails the call. A command killed by a signal reports -1.
    // The 3 << 20 bytes of stdin must come back from wc as 3145728.
    const Case cases[] = {
        // More than a channel window on stderr while nothing comes on stdout.
        {"4 MiB stderr", "head -c 4194304 /dev/zero | tr '\\0' e >&2; echo done", std::nullopt,
         "done\n", big_stderr, 0, ""},
        {"empty stdin is end of file", "cat; echo eof", "", "eof\n", "", 0, ""},
        {"stdin larger than a window", "wc -c", std::string(3 << 20, 'x'), "3145728\n", "", 0, ""},
        {"stderr not UTF-8", "printf 'ok'; printf '\\377' >&2", std::nullopt, "ok", "", 0, ""},
        {"killed by a signal", "kill -9 $$", std::nullopt, "", "", -1, ""},
        {"stdout not UTF-8", "printf '\\377'", std::nullopt, "", "", 0,
         "stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json args = {{"session_id", "srv"}, {"command", c.command}};
        if (c.stdin_text) args["stdin"] = *c.stdin_text;
        Json result = run(args);
        if (!c.failure.empty()) {
            EXPECT_EQ(failure_of(result), c.failure);
            // A failure has no output document, so the checks below do not apply to it.
            continue;
        }
        Json out = output_of(result);
        EXPECT_EQ(out.at("stdout"), c.stdout_text);
        // Comparing sizes first puts a short number in the failure message, beside the full text
        // comparison that follows.
        EXPECT_EQ(out.at("stderr").get<std::string>().size(), c.stderr_text.size());
        EXPECT_EQ(out.at("stderr"), c.stderr_text);
        EXPECT_EQ(out.at("exitStatus"), c.exit_status);
    }
}

// Sends the same text as stdin to a run that succeeds, one that times out and one on a connection
// saved without headless use, since each may be logged in its own way.
TEST_F(McpServer, StdinNeverReachesTheAuditLog) {
    const std::string secret = "hunter2-secret";
    Json out = output_of(
        run({{"session_id", "srv"}, {"command", "cat >/dev/null"}, {"stdin", secret + "\n"}}));
    EXPECT_EQ(out.at("exitStatus"), 0);
    (void)run(
        {{"session_id", "srv"}, {"command", "sleep 5"}, {"stdin", secret}, {"timeout_ms", 1000}});
    (void)run({{"session_id", "denied"}, {"command", "cat"}, {"stdin", secret}});
    // The raw file is searched instead of the parsed events, so the text would be found in
    // whichever field it had ended up.
    const std::string log = test::read_file(audit_log_path());
    EXPECT_EQ(log.find(secret), std::string::npos);
    // Shows that the log was written at all; without this an empty log would satisfy the check
    // above.
    EXPECT_NE(log.find("MCP failed to run: sleep 5 \u2014 command timed out"), std::string::npos)
        << log;
}

}  // namespace
}  // namespace vashel
