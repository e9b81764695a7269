// Helpers of the tunnel command tests: calling command bodies, a private configuration
// directory, loopback echo servers and raw socket clients. Tests only.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher.h"
#include "core/events.h"
#include "core/fd.h"
#include "core/test_support.h"

namespace vashel::tunnel_test {

inline Expected<Json> call(const std::string& command, const Json& args = Json::object()) {
    const CommandEntry* entry = CommandTable::instance().find(command);
    if (entry == nullptr) return unexpected("no such command");
    CommandArgs command_args(command, &args);
    return entry->body(command_args);
}

// HOME and XDG_CONFIG_HOME inside a fresh temporary directory, with config.yaml written there.
class ConfigHome {
  public:
    ConfigHome()
        : m_home("HOME", (m_dir / "home").string()),
          m_xdg("XDG_CONFIG_HOME", (m_dir / "xdg").string()),
          m_tmp("TMPDIR", (m_dir / "tmp").string()) {
        std::filesystem::create_directories(m_dir / "home");
        std::filesystem::create_directories(m_dir / "tmp");
        std::filesystem::create_directories(config_dir());
    }
    std::filesystem::path config_dir() const { return m_dir / "xdg" / "vashel"; }
    std::filesystem::path root() const { return m_dir.path(); }
    void write_config(const std::string& yaml) const {
        std::ofstream(config_dir() / "config.yaml") << yaml;
    }

  private:
    test::TempDir m_dir;
    test::ScopedEnv m_home;
    test::ScopedEnv m_xdg;
    test::ScopedEnv m_tmp;
};

inline ScopedFd connect_to(uint16_t port) {
    ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return {};
    timeval tv{20, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    return fd;
}

// A listening socket on 127.0.0.1 with a port chosen by the system.
inline ScopedFd listen_loopback(uint16_t& port) {
    ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd.get(), 64), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// A port that was free a moment ago.
inline uint16_t free_port() {
    uint16_t port = 0;
    ScopedFd fd = listen_loopback(port);
    return port;
}

inline bool send_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads until end of stream, failure or time-out (the socket's receive time-out).
inline std::string read_to_end(int fd) {
    std::string out;
    char buffer[65536];
    while (true) {
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return out;
        out.append(buffer, static_cast<size_t>(n));
    }
}

inline std::string read_exactly(int fd, size_t size) {
    std::string out;
    char buffer[65536];
    while (out.size() < size) {
        ssize_t n = ::recv(fd, buffer, std::min(sizeof(buffer), size - out.size()), 0);
        if (n <= 0) return out;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// Echoes every connection's bytes back; after the client's end of stream it sends what is left,
// then a trailer, and closes: a client that half-closes sees every reply byte and the trailer.
class EchoServer {
  public:
    static constexpr const char* kTrailer = "<eof>";
    EchoServer() : m_listener(listen_loopback(m_port)) {
        m_thread = std::thread([this] { serve(); });
    }
    ~EchoServer() {
        m_stop = true;
        m_thread.join();
        for (auto& t : m_clients)
            t.join();
    }
    uint16_t port() const { return m_port; }
    int connections() const { return m_connections.load(); }

  private:
    void serve() {
        while (!m_stop) {
            pollfd p{m_listener.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++m_connections;
            m_clients.emplace_back([this, fd] {
                ScopedFd client(fd);
                char buffer[65536];
                while (!m_stop) {
                    pollfd q{fd, POLLIN, 0};
                    if (::poll(&q, 1, 50) <= 0) continue;
                    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
                    if (n < 0) return;
                    if (n == 0) {
                        send_all(fd, kTrailer);
                        return;
                    }
                    if (!send_all(fd, std::string(buffer, static_cast<size_t>(n)))) return;
                }
            });
        }
    }
    uint16_t m_port = 0;
    ScopedFd m_listener;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
    std::vector<std::thread> m_clients;
};

inline std::string pattern(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    return out;
}

// Sends `request`, shuts down the sending side and reads the whole answer.
inline std::string exchange_with_half_close(int fd, const std::string& request) {
    std::string answer;
    std::thread reader([&] { answer = read_to_end(fd); });
    EXPECT_TRUE(send_all(fd, request));
    ::shutdown(fd, SHUT_WR);
    reader.join();
    return answer;
}

// SOCKS5 CONNECT by domain name; answers the 10-byte reply (shorter when the proxy closed).
inline std::string socks5_connect(int fd, const std::string& host, uint16_t port) {
    std::string request = std::string("\x05\x01\x00", 3);
    EXPECT_TRUE(send_all(fd, request));
    EXPECT_EQ(read_exactly(fd, 2), std::string("\x05\x00", 2));
    std::string connect = std::string("\x05\x01\x00\x03", 4);
    connect.push_back(static_cast<char>(host.size()));
    connect += host;
    connect.push_back(static_cast<char>(port >> 8));
    connect.push_back(static_cast<char>(port & 0xff));
    EXPECT_TRUE(send_all(fd, connect));
    return read_exactly(fd, 10);
}

// One recording sink for the whole test binary, emptied by each test: a tunnel thread left to
// end by itself may still send its last status after its test is over.
inline RecordingEventSink& shared_sink() {
    static RecordingEventSink* sink = new RecordingEventSink();
    sink->clear();
    return *sink;
}

// The first event whose name is `name` and whose payload status is `status` (after `skip` such
// events), waiting up to `wait`.
inline std::optional<Json> wait_status(RecordingEventSink& sink, const std::string& name,
                                       const std::string& status, size_t skip = 0,
                                       std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        size_t seen = 0;
        for (auto& e : sink.events_named(name)) {
            if (e.payload.value("status", "") == status && seen++ == skip) return e.payload;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

}  // namespace vashel::tunnel_test
