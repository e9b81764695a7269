// Helpers of the tunnel command tests: calling command bodies, the shared loopback helpers under
// short names, and SOCKS5 and half-close exchanges. Tests only.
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

#include "app/commands/command_test_support.h"
#include "app/dispatcher.h"
#include "core/events.h"
#include "core/fd.h"
#include "testing/test_net.h"
#include "testing/test_support.h"

namespace vashel::tunnel_test {

inline Expected<Json> call(const std::string& command, const Json& args = Json::object()) {
    return test::call_body(command, args);
}

using ConfigHome = test::PrivateConfigDirs;
using test::connect_to;
using test::free_port;
using test::listen_loopback;
using test::read_exactly;
using test::read_to_end;
using test::send_all;

// Echoes every connection's bytes back; after the client's end of stream it sends what is left,
// then a trailer, and closes: a client that half-closes sees every reply byte and the trailer.
class EchoServer : public test::LoopbackServer {
  public:
    EchoServer() : LoopbackServer(Kind::EchoWithTrailer) {}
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
