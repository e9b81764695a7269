// Tunnels through the private sshd of scripts/sshd-test.sh: every kind carries data both ways
// to a loopback echo server, half-closes pass through, a real SOCKS5 client works, and the
// enabled tunnels of a saved configuration start together.
#include <dirent.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <functional>

#include "app/commands/tunnel_test_helpers.h"
#include "config/config.h"
#include "testing/test_servers.h"

namespace vashel {
namespace {

using namespace tunnel_test;

// Registered during static initialization, before any test runs. googletest takes ownership of the
// object, so nothing here deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::SshdEnvironment);

// Collects the names of this process's threads from Linux's /proc. A thread that ends between the
// directory read and the open yields an empty name, and an unreadable directory yields an empty
// list; a search for a given name then simply finds nothing.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return names;
    while (dirent* e = ::readdir(dir)) {
        // Skips "." and ".."; the other entries are thread ids.
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// Answers null when the id is absent, so a status comparison on the result fails instead of
// matching by accident.
Json find_by_id(const Json& list, const std::string& id) {
    for (const auto& item : list) {
        if (item["id"] == id) return item;
    }
    return Json();
}

// Answers one HTTP request per connection with a fixed body.
class HttpServer {
  public:
    // m_port is declared before m_listener because listen_loopback writes the chosen port into it;
    // in the reverse order its initializer would set it back to 0. The thread starts in the body,
    // once m_stop exists.
    HttpServer() : m_listener(listen_loopback(m_port)) {
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd p{m_listener.get(), POLLIN, 0};
                // The 50 ms limit lets an idle loop look at m_stop again, so the destructor's join
                // does not wait for another client.
                if (::poll(&p, 1, 50) <= 0) continue;
                ScopedFd client(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
                // Bounds each receive to 10 seconds, so a silent client cannot hold the thread,
                // and with it the destructor, forever.
                timeval tv{10, 0};
                ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
                std::string request;
                char buffer[4096];
                // The blank line that ends the headers may be split over two receives, so the
                // search covers everything gathered so far. A close or time-out leaves the loop,
                // and the answer is sent anyway.
                while (request.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = ::recv(client.get(), buffer, sizeof(buffer), 0);
                    if (n <= 0) break;
                    request.append(buffer, static_cast<size_t>(n));
                }
                // The body is exactly 15 bytes, as Content-Length says; change both together.
                send_all(client.get(),
                         "HTTP/1.1 200 OK\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
                         "through the ssh");
            }
        });
    }
    ~HttpServer() {
        // The flag must be set before the join, since it is what ends the thread's loop.
        m_stop = true;
        m_thread.join();
    }
    uint16_t port() const { return m_port; }

  private:
    uint16_t m_port = 0;
    ScopedFd m_listener;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Each test saves a configuration, starts tunnels by id and follows them through their status
// events. The sink is shared between tests, so those that count events use tunnel ids of their own
// or clear it first.
class TunnelThroughSshd : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so the tests may use shared_sshd()
    // without checking it again.
    void SetUp() override { ASSERT_NE(test::shared_sshd(), nullptr); }

    // The saved connection c1 to the test sshd (key file authentication, host key trusted),
    // followed by the given port forwards.
    void write_config(
        const std::string& port_forwards,
        const std::string& key = test::shared_sshd()->env("VASHEL_SSHD_KEY_ED25519")) {
        // The port goes into both the connection and the known host entry, which have to describe
        // the same endpoint for the host key to be found.
        std::string port = test::shared_sshd()->env("VASHEL_SSHD_PORT");
        // Doubled braces are literal braces to fmt. The forwards are pasted right below their key,
        // so callers pass complete lines with a two-space indent and a final newline.
        home.write_config(fmt::format(
            R"(version: 2
connections:
  - {{id: c1, name: test, host: 127.0.0.1, port: {}, user: {}, securityType: key, keyPath: "{}"}}
knownHosts:
  - {{host: 127.0.0.1, port: {}, fingerprint: "{}"}}
portForwards:
{})",
            port, test::shared_sshd()->env("VASHEL_SSHD_USER"), key, port,
            test::shared_sshd()->env("VASHEL_SSHD_HOST_FINGERPRINT"), port_forwards));
    }

    // Starts the tunnel and waits until it is active, then returns the port it listens on. Failure
    // is recorded and gives 0, so callers that go on to connect check for 0 first.
    uint16_t start_active(const std::string& id) {
        auto started = call("tunnel_start", {{"id", id}});
        EXPECT_TRUE(started.has_value()) << started.error();
        auto active = wait_status(sink, "tunnel-status:" + id, "active");
        EXPECT_TRUE(active.has_value()) << "no active status for " << id;
        if (!active.has_value()) return 0;
        return (*active)["localPort"].get<uint16_t>();
    }

    // For tunnels that are still running: it expects a "stopped" event, which a tunnel that
    // already ended in an error does not send. The ASSERT leaves only this helper, not the calling
    // test.
    void stop(const std::string& id) {
        auto before = std::chrono::steady_clock::now();
        ASSERT_TRUE(call("tunnel_stop", {{"id", id}}).has_value());
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
        EXPECT_TRUE(wait_status(sink, "tunnel-status:" + id, "stopped").has_value());
    }

    ConfigHome home;
    // Removes the agent's socket from the environment, so a login cannot succeed with a key from
    // the developer's agent instead of the configured one.
    test::ScopedEnv agent{"SSH_AUTH_SOCK", std::nullopt};
    RecordingEventSink& sink = shared_sink();
    ScopedEventSink scoped{&sink};
    EchoServer echo;
};

TEST_F(TunnelThroughSshd, LocalForwardCarriesBothWaysAndPassesHalfCloseOn) {
    // listenPort 0 lets the system choose a free port, which the "active" event then reports.
    write_config(
        fmt::format("  - {{id: web, label: Web, connectionId: c1, kind: local, listenPort: 0, "
                    "remoteHost: 127.0.0.1, remotePort: {}}}\n",
                    echo.port()));
    uint16_t port = start_active("web");
    ASSERT_NE(port, 0);

    // Several clients at once, each on its own SSH connection; each shuts down its sending
    // side first and still gets every byte back, then the server's own end.
    std::vector<std::thread> clients;
    // The threads only count their successes; the expectation is made on the test's thread after
    // the joins.
    std::atomic<int> good{0};
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back([&, i] {
            ScopedFd client = connect_to(port);
            // The lengths differ, 1048576, 1049353 and 1050130 bytes, so they are not all
            // multiples of a buffer size and no two clients expect the same reply.
            std::string request = pattern(static_cast<size_t>(1 << 20) + i * 777);
            // The trailer follows the echoed data, so equality shows that the client's half-close
            // reached the server and that the way back stayed open after it.
            if (exchange_with_half_close(client.get(), request) == request + EchoServer::kTrailer) {
                ++good;
            }
        });
    }
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(good.load(), 3);

    auto audit = test::read_file(home.config_dir() / "audit.log.jsonl");
    EXPECT_NE(audit.find(R"("event":"tunnel")"), std::string::npos) << audit;
    // The escaped bytes are the UTF-8 form of the middle dot.
    EXPECT_NE(audit.find("Tunnel opened \xC2\xB7 Web \xC2\xB7 local"), std::string::npos) << audit;
    stop("web");
}

TEST_F(TunnelThroughSshd, RemoteForwardListensOnTheServersLoopbackAndCarriesBothWays) {
    // The port is picked in advance because it has to be named in the configuration; sshd runs on
    // this machine, so a locally free port is free for it too.
    uint16_t remote_port = free_port();
    write_config(
        fmt::format("  - {{id: back, label: Back, connectionId: c1, kind: remote, listenPort: {}, "
                    "remoteHost: 127.0.0.1, remotePort: {}}}\n",
                    remote_port, echo.port()));
    ASSERT_TRUE(call("tunnel_start", {{"id", "back"}}).has_value());
    auto active = wait_status(sink, "tunnel-status:back", "active");
    ASSERT_TRUE(active.has_value());
    // For a remote tunnel the sides are swapped: the remote endpoint is the listener on the
    // server, and localPort is the target that connections are carried to.
    EXPECT_EQ((*active)["remoteHost"], "127.0.0.1");
    EXPECT_EQ((*active)["remotePort"], remote_port);
    EXPECT_EQ((*active)["localPort"], echo.port());

    // The connections share one SSH session.
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&, i] {
            ScopedFd client = connect_to(remote_port);
            // Lengths run from 524288 to 527288 bytes in steps of 1000, so replies mixed up
            // between the channels of the shared session would not compare equal.
            std::string request = pattern(static_cast<size_t>(512 << 10) + i * 1000);
            if (exchange_with_half_close(client.get(), request) == request + EchoServer::kTrailer) {
                ++good;
            }
        });
    }
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(good.load(), 4);
    // One echo connection per client: none is reused, and none is opened needlessly.
    EXPECT_EQ(echo.connections(), 4);
    stop("back");
}

TEST_F(TunnelThroughSshd, RemoteForwardToAnUnreachableTargetClosesOnlyThatConnection) {
    uint16_t remote_port = free_port();
    // The second free_port() names a port with no listener, so the tunnel itself comes up and only
    // the connection to its target fails.
    write_config(
        fmt::format("  - {{id: nowhere, label: N, connectionId: c1, kind: remote, listenPort: {}, "
                    "remoteHost: 127.0.0.1, remotePort: {}}}\n",
                    remote_port, free_port()));
    ASSERT_TRUE(call("tunnel_start", {{"id", "nowhere"}}).has_value());
    ASSERT_TRUE(wait_status(sink, "tunnel-status:nowhere", "active").has_value());
    // The connect succeeds because the listener on the server accepts it; the failure shows as an
    // end without data. The second round proves that the first did not stop the tunnel.
    for (int i = 0; i < 2; ++i) {
        ScopedFd client = connect_to(remote_port);
        ASSERT_TRUE(client.valid());
        EXPECT_EQ(read_to_end(client.get()), "");
    }
    Json listed = call("tunnel_list").value();
    for (const auto& item : listed) {
        if (item["id"] == "nowhere") {
            EXPECT_EQ(item["status"], "active");
        }
    }
    // Just the one "active": a failed target is not reported as a change of the tunnel's state.
    EXPECT_EQ(sink.events_named("tunnel-status:nowhere").size(), 1u);
    stop("nowhere");
}

TEST_F(TunnelThroughSshd, RemoteForwardRefusedByTheServerIsAnError) {
    // The test user may not listen on a privileged port.
    write_config(
        "  - {id: refused, label: R, connectionId: c1, kind: remote, listenPort: 1, "
        "remoteHost: 127.0.0.1, remotePort: 9}\n");
    ASSERT_TRUE(call("tunnel_start", {{"id", "refused"}}).has_value());
    auto failed = wait_status(sink, "tunnel-status:refused", "error");
    ASSERT_TRUE(failed.has_value());
    // rfind with position 0 tests for a prefix. The text after "Session(" varies between runs and
    // is left out of the comparison.
    EXPECT_EQ((*failed)["error"].get<std::string>().rfind("channel_forward_listen: [Session(", 0),
              0u)
        << (*failed)["error"];
    // Stopping a tunnel that already failed is still answered as a success.
    ASSERT_TRUE(call("tunnel_stop", {{"id", "refused"}}).has_value());
}

TEST_F(TunnelThroughSshd, DynamicForwardServesSocksClients) {
    HttpServer http;
    uint16_t closed_port = free_port();
    write_config("  - {id: socks, label: Socks, connectionId: c1, kind: dynamic, listenPort: 0}\n");
    uint16_t port = start_active("socks");
    ASSERT_NE(port, 0);

    {
        ScopedFd client = connect_to(port);
        // Version 5, status 0, a reserved byte, address type 1 (IPv4), then address and port all
        // zero. The explicit length of 10 is needed because the literal contains zero bytes, at
        // the first of which it would otherwise end.
        EXPECT_EQ(socks5_connect(client.get(), "127.0.0.1", echo.port()),
                  std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
        // 3 MiB, enough to pass through many reads and writes rather than fit into one buffer.
        std::string request = pattern(3 << 20);
        EXPECT_TRUE(exchange_with_half_close(client.get(), request) ==
                    request + EchoServer::kTrailer);
    }
    {
        // The server cannot reach the target: host unreachable, and the connection closes.
        ScopedFd client = connect_to(port);
        EXPECT_EQ(socks5_connect(client.get(), "127.0.0.1", closed_port),
                  std::string("\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00", 10));
        EXPECT_EQ(read_to_end(client.get()), "");
    }

    // With --socks5-hostname curl sends the name "localhost" unresolved, which covers requests by
    // host name; the exchanges above use a numeric address. Its own limit of 30 seconds ends it
    // before the 40 seconds of the process runner.
    auto curl = test::run_process(
        {"/usr/bin/curl", "--silent", "--show-error", "--max-time", "30", "--socks5-hostname",
         fmt::format("127.0.0.1:{}", port), fmt::format("http://localhost:{}/", http.port())},
        "", std::chrono::seconds(40));
    EXPECT_EQ(curl.exit_code, 0) << curl.err;
    EXPECT_EQ(curl.out, "through the ssh");
    stop("socks");
}

// A remote tunnel whose SSH connect hangs (the relay in front of sshd drops every byte): the
// stop answers within its bound instead of waiting for the connect's time-out.
TEST_F(TunnelThroughSshd, StopDoesNotWaitForAHangingConnect) {
    std::string relay = test::shared_sshd()->env("VASHEL_SSHD_RELAY_PORT");
    home.write_config(fmt::format(
        R"(version: 2
connections:
  - {{id: slow, name: slow, host: 127.0.0.1, port: {}, user: u, securityType: password, readyTimeoutMs: 8000}}
portForwards:
  - {{id: hang, label: Hang, connectionId: slow, kind: remote, listenPort: {}}}
)",
        relay, free_port()));
    // The relay is shared by the tests, so its mode has to be set back to "pass" below before
    // another test connects through it.
    ASSERT_TRUE(test::shared_sshd()->run("relay", "blackhole"));
    ASSERT_TRUE(call("tunnel_start", {{"id", "hang"}}).has_value());
    // Gives the tunnel's thread time to get into the connect; a stop that came earlier would not
    // test the hanging case.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(call("tunnel_stop", {{"id", "hang"}}).has_value());
    // Well below the 8000 ms of readyTimeoutMs, so a stop that waited for the connect to give up
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(3500));
    ASSERT_TRUE(test::shared_sshd()->run("relay", "pass"));
    // The abandoned thread still ends by itself once the connect gives up.
    auto ended = wait_status(sink, "tunnel-status:hang", "error");
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ((*ended)["error"].get<std::string>().rfind("SSH connect: ", 0), 0u);
}

TEST_F(TunnelThroughSshd, StartAllEnabledStartsExactlyTheEnabledTunnels) {
    // Covers the three states of the flag: true, false and absent. Absent counts as not enabled,
    // as the expectations on "unset" show.
    write_config(
        fmt::format("  - {{id: on-local, label: A, connectionId: c1, kind: local, listenPort: 0, "
                    "remoteHost: 127.0.0.1, remotePort: {}, enabled: true}}\n"
                    "  - {{id: off, label: B, connectionId: c1, kind: dynamic, listenPort: 0, "
                    "enabled: false}}\n"
                    "  - {{id: unset, label: C, connectionId: c1, kind: dynamic, listenPort: 0}}\n"
                    "  - {{id: on-socks, label: D, connectionId: c1, kind: dynamic, listenPort: 0, "
                    "enabled: true}}\n",
                    echo.port()));
    auto answer = call("tunnel_start_all_enabled");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // The command answers before the tunnels are up, so their ports are taken from the events and
    // not from its reply.
    EXPECT_TRUE(answer->is_null());

    auto local = wait_status(sink, "tunnel-status:on-local", "active");
    auto socks = wait_status(sink, "tunnel-status:on-socks", "active");
    ASSERT_TRUE(local.has_value());
    ASSERT_TRUE(socks.has_value());
    {
        ScopedFd client = connect_to((*local)["localPort"].get<uint16_t>());
        EXPECT_EQ(exchange_with_half_close(client.get(), "ping"),
                  std::string("ping") + EchoServer::kTrailer);
    }
    Json listed = call("tunnel_list").value();
    // An id missing from the list reads as an empty string from the map, which matches neither
    // state below.
    std::map<std::string, std::string> states;
    for (const auto& item : listed)
        states[item["id"]] = item["status"];
    EXPECT_EQ(states["on-local"], "active");
    EXPECT_EQ(states["on-socks"], "active");
    EXPECT_EQ(states["off"], "stopped");
    EXPECT_EQ(states["unset"], "stopped");
    // The list alone could hide a tunnel that was started and then ended; the absence of events
    // shows it was never started.
    EXPECT_TRUE(sink.events_named("tunnel-status:off").empty());
    EXPECT_TRUE(sink.events_named("tunnel-status:unset").empty());
    stop("on-local");
    stop("on-socks");
}

TEST_F(TunnelThroughSshd, DynamicTunnelReportsItsChosenPortAndStopsWithinBoundedTime) {
    // Long on purpose, so that the thread name built from it has to be cut.
    const std::string id = "dynamic-port-zero-tunnel";
    const std::string forward = fmt::format(
        "  - {{id: {}, label: Socks, connectionId: c1, kind: dynamic, listenPort: 0}}\n", id);
    write_config(forward);
    ASSERT_TRUE(call("tunnel_start", {{"id", id}}).has_value());
    auto active = wait_status(sink, "tunnel-status:" + id, "active");
    ASSERT_TRUE(active.has_value());
    uint16_t port = (*active)["localPort"].get<uint16_t>();
    EXPECT_NE(port, 0);
    EXPECT_EQ((*active)["via"], "c1");

    // The thread carries the tunnel's id, cut to the 15 bytes a thread name may have.
    auto names = thread_names();
    // "tunnel-" takes 7 bytes and leaves 8 for the id, of which "dynamic-" is kept.
    EXPECT_NE(std::find(names.begin(), names.end(), "tunnel-dynamic-"), names.end());

    auto listed = call("tunnel_list");
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(find_by_id(*listed, id)["status"], "active");

    // The tunnel keeps the connection it started with when the saved one goes away; a SOCKS
    // client whose target cannot be reached gets a failure reply and the tunnel goes on.
    home.write_config("version: 2\nportForwards:\n" + forward);
    const uint16_t closed = free_port();
    ScopedFd client = connect_to(port);
    ASSERT_TRUE(client.valid());
    std::string request("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
    // SOCKS sends the port high byte first: 40000, which is 0x9C40, goes out as 9C 40.
    request.push_back(static_cast<char>(closed >> 8));
    request.push_back(static_cast<char>(closed & 0xff));
    ASSERT_TRUE(send_all(client.get(), request));
    const std::string reply = read_to_end(client.get());
    ASSERT_GE(reply.size(), 4u);
    // 05 00 answers the greeting and the next 05 opens the reply to the request. The byte after it
    // is the status, where zero would mean success.
    EXPECT_EQ(reply.substr(0, 3), std::string("\x05\x00\x05", 3));
    EXPECT_NE(reply[3], '\x00');

    auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(call("tunnel_stop", {{"id", id}}).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    auto stopped = wait_status(sink, "tunnel-status:" + id, "stopped");
    ASSERT_TRUE(stopped.has_value());
    // The chosen port is given up with the listener, so the event shows the saved listenPort of 0
    // again.
    EXPECT_EQ((*stopped)["localPort"], 0);
    // A refused connect shows that the listening socket is really closed, not only reported so.
    EXPECT_FALSE(connect_to(port).valid());
    listed = call("tunnel_list");
    EXPECT_EQ(find_by_id(*listed, id)["status"], "stopped");
}

TEST_F(TunnelThroughSshd, StartingARunningTunnelAgainReplacesIt) {
    write_config("  - {id: again, label: Again, connectionId: c1, kind: local, listenPort: 0}\n");
    ASSERT_TRUE(call("tunnel_start", {{"id", "again"}}).has_value());
    ASSERT_TRUE(wait_status(sink, "tunnel-status:again", "active").has_value());
    ASSERT_TRUE(call("tunnel_start", {{"id", "again"}}).has_value());
    // The 1 skips the "active" of the first start, which is still in the sink and would satisfy
    // the wait at once.
    ASSERT_TRUE(wait_status(sink, "tunnel-status:again", "active", 1).has_value());
    auto events = sink.events_named("tunnel-status:again");
    // Active, stopped, active: the old tunnel reports its end before the new one reports that it
    // runs.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].payload["status"], "stopped");
    ASSERT_TRUE(call("tunnel_stop", {{"id", "again"}}).has_value());
}

// A login that cannot succeed is shown as the tunnel's error when it starts, not as "active"
// with every forwarded connection failing unseen.
TEST_F(TunnelThroughSshd, ALoginThatCannotSucceedIsTheTunnelsError) {
    const std::string forwards =
        "  - {id: bad-local, label: L, connectionId: c1, kind: local, listenPort: 0}\n"
        "  - {id: bad-socks, label: S, connectionId: c1, kind: dynamic, listenPort: 0}\n";
    struct Case {
        // Names the case in the trace of a failure.
        const char* what;
        std::function<void()> configure;
        // Only the start of the message is compared. For the unknown host key that is just the
        // common prefix, as the wording after it is not fixed here.
        std::string error_start;
    };
    const Case cases[] = {
        {"refused key",
         [&] { write_config(forwards, test::shared_sshd()->env("VASHEL_SSHD_KEY_UNAUTHORIZED")); },
         "SSH connect: key auth: [Session("},
        {"unknown host key",
         [&] {
             // Writes the normal configuration, then loads and saves it without its known hosts,
             // so that the missing host key is the only difference. An ASSERT inside this lambda
             // leaves the lambda, not the test.
             write_config(forwards);
             VashelConfig config = load_config().value();
             config.known_hosts.clear();
             ASSERT_TRUE(save_config(config).has_value());
         },
         "SSH connect: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both cases use the same two ids. Without the clear, the second case would find the first
        // one's error and the count of one event would be wrong.
        sink.clear();
        c.configure();
        for (const std::string id : {"bad-local", "bad-socks"}) {
            ASSERT_TRUE(call("tunnel_start", {{"id", id}}).has_value());
            auto failed = wait_status(sink, "tunnel-status:" + id, "error");
            ASSERT_TRUE(failed.has_value()) << id;
            EXPECT_EQ((*failed)["error"].get<std::string>().rfind(c.error_start, 0), 0u)
                << (*failed)["error"];
            EXPECT_EQ(sink.events_named("tunnel-status:" + id).size(), 1u) << "no active before";
            // Removes the failed tunnel, so the next case starts from the same state.
            ASSERT_TRUE(call("tunnel_stop", {{"id", id}}).has_value());
        }
    }
}

// A remote tunnel whose SSH connection breaks ends on its own: it says so as its error, never
// as "stopped" as if the user had stopped it.
TEST_F(TunnelThroughSshd, ARemoteTunnelWhoseConnectionBreaksReportsTheError) {
    const std::string relay = test::shared_sshd()->env("VASHEL_SSHD_RELAY_PORT");
    // Connection and known host both name the relay's port, since that is the port the client
    // sees; sshd's own port does not appear.
    home.write_config(fmt::format(
        R"(version: 2
connections:
  - {{id: c1, name: test, host: 127.0.0.1, port: {}, user: {}, securityType: key, keyPath: "{}"}}
knownHosts:
  - {{host: 127.0.0.1, port: {}, fingerprint: "{}"}}
portForwards:
  - {{id: broken, label: B, connectionId: c1, kind: remote, listenPort: {}, remoteHost: 127.0.0.1, remotePort: {}}}
)",
        relay, test::shared_sshd()->env("VASHEL_SSHD_USER"),
        test::shared_sshd()->env("VASHEL_SSHD_KEY_ED25519"), relay,
        test::shared_sshd()->env("VASHEL_SSHD_HOST_FINGERPRINT"), free_port(), echo.port()));
    start_active("broken");
    // Breaks the established SSH connection under the running tunnel.
    ASSERT_TRUE(test::shared_sshd()->run("relay", "reset"));
    auto ended = wait_status(sink, "tunnel-status:broken", "error");
    // The relay is restored before the result is checked, because the ASSERT may leave the test
    // and later tests need a working relay.
    ASSERT_TRUE(test::shared_sshd()->run("relay", "pass"));
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ((*ended)["error"].get<std::string>().rfind("accept_forward error: ", 0), 0u)
        << (*ended)["error"];
    // Waits a full second for an event that must not come: a late "stopped" would hide the error
    // from the user.
    EXPECT_FALSE(wait_status(sink, "tunnel-status:broken", "stopped", 0, std::chrono::seconds(1))
                     .has_value());
    ASSERT_TRUE(call("tunnel_stop", {{"id", "broken"}}).has_value());
}

// Clients that connect and send nothing are given up after the handshake's time-out, and while
// too many of them wait, further clients are closed at once; the tunnel stays active throughout.
TEST_F(TunnelThroughSshd, IdleSocksClientsNeitherStarveNorEndTheTunnel) {
    write_config("  - {id: idle, label: Idle, connectionId: c1, kind: dynamic, listenPort: 0}\n");
    const uint16_t port = start_active("idle");
    ASSERT_NE(port, 0);
    // Holds the sockets open; if they were closed here, the tunnel would see the end of each
    // client and free its slot.
    std::vector<ScopedFd> idle;
    for (int i = 0; i < 128; ++i) {
        idle.push_back(connect_to(port));
        ASSERT_TRUE(idle.back().valid());
    }
    // Every handshake slot is taken (the last idle client has been accepted once the next one
    // is closed without a reply).
    bool refused = false;
    // A connect succeeds once the kernel has queued it, possibly before the tunnel accepts it.
    // Early extra clients may therefore still find a free slot, and the test tries again until one
    // is turned away.
    for (int attempt = 0; attempt < 100 && !refused; ++attempt) {
        ScopedFd extra = connect_to(port);
        ASSERT_TRUE(extra.valid());
        ASSERT_TRUE(send_all(extra.get(), std::string("\x05\x01\x00", 3)));
        // A client that is served gets an answer to its greeting, so an end without a single byte
        // means it was closed unserved.
        refused = read_to_end(extra.get()).empty();
    }
    EXPECT_TRUE(refused);
    // The idle clients are closed by the tunnel once their time-out has passed.
    EXPECT_EQ(read_to_end(idle.front().get()), "");
    idle.clear();
    ScopedFd client = connect_to(port);
    EXPECT_EQ(socks5_connect(client.get(), "127.0.0.1", echo.port()),
              std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    EXPECT_EQ(sink.events_named("tunnel-status:idle").size(), 1u) << "still the one active";
    stop("idle");
}

// An accept that fails for want of descriptors is waited out: the queued client is served once
// descriptors are free again, and the tunnel never ends.
TEST_F(TunnelThroughSshd, TheListenerWaitsOutDescriptorExhaustion) {
    write_config("  - {id: full, label: Full, connectionId: c1, kind: dynamic, listenPort: 0}\n");
    const uint16_t port = start_active("full");
    ASSERT_NE(port, 0);
    // Created while descriptors are still to be had; connecting it later needs no new one.
    ScopedFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(client.valid());
    struct rlimit original = {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    {
        // Every descriptor below a lowered limit is taken, so the tunnel's accept fails.
        struct rlimit lowered = original;
        // Keeps the filling loop short. Only the soft limit is changed, which is why it can be
        // raised again afterwards.
        lowered.rlim_cur = 256;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        std::vector<ScopedFd> filler;
        for (;;) {
            // dup takes the lowest free number, so when it fails every number below the limit is
            // in use.
            ScopedFd fd(::dup(0));
            if (!fd.valid()) break;
            filler.push_back(std::move(fd));
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes the connection from the listener's backlog, without an accept by
        // the tunnel.
        ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        // Leaves the listener time to meet the failure, and more than once if it tries again soon.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        filler.clear();
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    }
    // If the queued client were lost, the exchange would fail after 20 seconds instead of hanging
    // the test run.
    timeval tv{20, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    EXPECT_EQ(socks5_connect(client.get(), "127.0.0.1", echo.port()),
              std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    EXPECT_EQ(sink.events_named("tunnel-status:full").size(), 1u) << "still the one active";
    stop("full");
}

}  // namespace
}  // namespace vashel
