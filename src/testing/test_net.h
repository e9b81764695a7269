// Network helpers for tests and benchmarks: loopback listeners on ports the system chooses,
// blocking clients with receive and send time-outs, whole-buffer send and receive, and a
// loopback target server that echoes or counts. Loopback only. For tests and bench/ only.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/fd.h"

namespace vashel::test {

// A listening socket on 127.0.0.1; `port` receives the port the system chose. Invalid on failure.
ScopedFd listen_loopback(uint16_t& port);

// A port of 127.0.0.1 that was free a moment ago.
uint16_t free_port();

// A connected client to 127.0.0.1:port with TCP_NODELAY and `timeout_s` as its receive and send
// time-outs; invalid when the connect failed.
ScopedFd connect_to(uint16_t port, int timeout_s = 20);

bool send_all(int fd, std::string_view bytes);

// Up to `size` bytes: fewer at end of stream, failure or time-out.
std::string read_exactly(int fd, size_t size);

// Everything until end of stream, failure or time-out.
std::string read_to_end(int fd);

// Accepts on its own thread and serves each connection on another, every wait polled 50 ms at a
// time so that the destructor ends them all.
class LoopbackServer {
  public:
    enum class Kind {
        // Sends every byte back.
        Echo,
        // Sends every byte back and, after the client's end of stream, kTrailer; then closes.
        EchoWithTrailer,
        // Answers the first bytes with "k", takes the rest until end of stream, then says "done".
        Sink,
    };
    static constexpr const char* kTrailer = "<eof>";

    explicit LoopbackServer(Kind kind);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t port() const { return m_port; }
    int connections() const { return m_connections.load(); }

  private:
    void serve();
    void handle(ScopedFd client);

    Kind m_kind;
    uint16_t m_port = 0;
    ScopedFd m_listener;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
    std::vector<std::thread> m_clients;
};

// The OpenSSH client for tests and benchmarks: no configuration file, no questions, no
// known-hosts file, errors only; `args` follow.
std::vector<std::string> openssh_client_argv(const std::vector<std::string>& args);

}  // namespace vashel::test
