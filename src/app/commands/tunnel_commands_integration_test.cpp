// Tunnels through the private sshd of scripts/sshd-test.sh: every kind carries data both ways
// to a loopback echo server, half-closes pass through, a real SOCKS5 client works, and the
// enabled tunnels of a saved configuration start together.
#include <fmt/format.h>

#include "app/commands/tunnel_test_helpers.h"
#include "testing/test_servers.h"

namespace vashel {
namespace {

using namespace tunnel_test;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::SshdEnvironment);

// Answers one HTTP request per connection with a fixed body.
class HttpServer {
  public:
    HttpServer() : m_listener(listen_loopback(m_port)) {
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd p{m_listener.get(), POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                ScopedFd client(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
                timeval tv{10, 0};
                ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
                std::string request;
                char buffer[4096];
                while (request.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = ::recv(client.get(), buffer, sizeof(buffer), 0);
                    if (n <= 0) break;
                    request.append(buffer, static_cast<size_t>(n));
                }
                send_all(client.get(),
                         "HTTP/1.1 200 OK\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
                         "through the ssh");
            }
        });
    }
    ~HttpServer() {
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

class TunnelThroughSshd : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(test::shared_sshd(), nullptr); }

    // The saved connection c1 to the test sshd (key file authentication, host key trusted),
    // followed by the given port forwards.
    void write_config(const std::string& port_forwards) {
        std::string port = test::shared_sshd()->env("VASHEL_SSHD_PORT");
        home.write_config(fmt::format(
            R"(version: 2
connections:
  - {{id: c1, name: test, host: 127.0.0.1, port: {}, user: {}, securityType: key, keyPath: "{}"}}
knownHosts:
  - {{host: 127.0.0.1, port: {}, fingerprint: "{}"}}
portForwards:
{})",
            port, test::shared_sshd()->env("VASHEL_SSHD_USER"),
            test::shared_sshd()->env("VASHEL_SSHD_KEY_ED25519"), port,
            test::shared_sshd()->env("VASHEL_SSHD_HOST_FINGERPRINT"), port_forwards));
    }

    uint16_t start_active(const std::string& id) {
        auto started = call("tunnel_start", {{"id", id}});
        EXPECT_TRUE(started.has_value()) << started.error();
        auto active = wait_status(sink, "tunnel-status:" + id, "active");
        EXPECT_TRUE(active.has_value()) << "no active status for " << id;
        if (!active.has_value()) return 0;
        return (*active)["localPort"].get<uint16_t>();
    }

    void stop(const std::string& id) {
        auto before = std::chrono::steady_clock::now();
        ASSERT_TRUE(call("tunnel_stop", {{"id", id}}).has_value());
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
        EXPECT_TRUE(wait_status(sink, "tunnel-status:" + id, "stopped").has_value());
    }

    ConfigHome home;
    test::ScopedEnv agent{"SSH_AUTH_SOCK", std::nullopt};
    RecordingEventSink& sink = shared_sink();
    ScopedEventSink scoped{&sink};
    EchoServer echo;
};

TEST_F(TunnelThroughSshd, LocalForwardCarriesBothWaysAndPassesHalfCloseOn) {
    write_config(
        fmt::format("  - {{id: web, label: Web, connectionId: c1, kind: local, listenPort: 0, "
                    "remoteHost: 127.0.0.1, remotePort: {}}}\n",
                    echo.port()));
    uint16_t port = start_active("web");
    ASSERT_NE(port, 0);

    // Several clients at once, each on its own SSH connection; each shuts down its sending
    // side first and still gets every byte back, then the server's own end.
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back([&, i] {
            ScopedFd client = connect_to(port);
            std::string request = pattern(static_cast<size_t>(1 << 20) + i * 777);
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
    EXPECT_NE(audit.find("Tunnel opened \xC2\xB7 Web \xC2\xB7 local"), std::string::npos) << audit;
    stop("web");
}

TEST_F(TunnelThroughSshd, RemoteForwardListensOnTheServersLoopbackAndCarriesBothWays) {
    uint16_t remote_port = free_port();
    write_config(
        fmt::format("  - {{id: back, label: Back, connectionId: c1, kind: remote, listenPort: {}, "
                    "remoteHost: 127.0.0.1, remotePort: {}}}\n",
                    remote_port, echo.port()));
    ASSERT_TRUE(call("tunnel_start", {{"id", "back"}}).has_value());
    auto active = wait_status(sink, "tunnel-status:back", "active");
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ((*active)["remoteHost"], "127.0.0.1");
    EXPECT_EQ((*active)["remotePort"], remote_port);
    EXPECT_EQ((*active)["localPort"], echo.port());

    // The connections share one SSH session.
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&, i] {
            ScopedFd client = connect_to(remote_port);
            std::string request = pattern(static_cast<size_t>(512 << 10) + i * 1000);
            if (exchange_with_half_close(client.get(), request) == request + EchoServer::kTrailer) {
                ++good;
            }
        });
    }
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(good.load(), 4);
    EXPECT_EQ(echo.connections(), 4);
    stop("back");
}

TEST_F(TunnelThroughSshd, RemoteForwardToAnUnreachableTargetClosesOnlyThatConnection) {
    uint16_t remote_port = free_port();
    write_config(
        fmt::format("  - {{id: nowhere, label: N, connectionId: c1, kind: remote, listenPort: {}, "
                    "remoteHost: 127.0.0.1, remotePort: {}}}\n",
                    remote_port, free_port()));
    ASSERT_TRUE(call("tunnel_start", {{"id", "nowhere"}}).has_value());
    ASSERT_TRUE(wait_status(sink, "tunnel-status:nowhere", "active").has_value());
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
    EXPECT_EQ((*failed)["error"].get<std::string>().rfind("channel_forward_listen: [Session(", 0),
              0u)
        << (*failed)["error"];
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
        EXPECT_EQ(socks5_connect(client.get(), "127.0.0.1", echo.port()),
                  std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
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
    ASSERT_TRUE(test::shared_sshd()->run("relay", "blackhole"));
    ASSERT_TRUE(call("tunnel_start", {{"id", "hang"}}).has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(call("tunnel_stop", {{"id", "hang"}}).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(3500));
    ASSERT_TRUE(test::shared_sshd()->run("relay", "pass"));
    // The abandoned thread still ends by itself once the connect gives up.
    auto ended = wait_status(sink, "tunnel-status:hang", "error");
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ((*ended)["error"].get<std::string>().rfind("SSH connect: ", 0), 0u);
}

TEST_F(TunnelThroughSshd, StartAllEnabledStartsExactlyTheEnabledTunnels) {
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
    std::map<std::string, std::string> states;
    for (const auto& item : listed)
        states[item["id"]] = item["status"];
    EXPECT_EQ(states["on-local"], "active");
    EXPECT_EQ(states["on-socks"], "active");
    EXPECT_EQ(states["off"], "stopped");
    EXPECT_EQ(states["unset"], "stopped");
    EXPECT_TRUE(sink.events_named("tunnel-status:off").empty());
    EXPECT_TRUE(sink.events_named("tunnel-status:unset").empty());
    stop("on-local");
    stop("on-socks");
}

}  // namespace
}  // namespace vashel
