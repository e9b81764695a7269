/*
 * Checks the handshake byte by byte over Unix socket pairs, comparing the parsed target or error
 * text as well as the exact bytes sent back. The table test writes the whole input and closes the
 * sending half, so short input ends in a read failure. The other two tests keep the client open,
 * so only the stop flag or the deadline can end the wait.
 */
#include "tunnel/internal/socks5.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "core/fd.h"
#include "tunnel/internal/socket_io.h"

namespace vashel {
namespace {

// Takes ints so that values above 127 can be listed without a narrowing error, and builds a string
// that may hold zero bytes.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

// The size is a parameter because the method reply has 2 bytes and the other replies have 10.
template <size_t N>
std::string bytes_of(const std::array<unsigned char, N>& reply) {
    return std::string(reply.begin(), reply.end());
}

constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();

struct HandshakeRun {
    // Starts as an error, so a run that never reached the handshake cannot pass for a success.
    Expected<Socks5Target> result = unexpected("not run");
    std::string written;  // what the server side answered
};

// Feeds `input` to the handshake over a real socket pair; the client side closes its sending
// half after the input, so a short request ends in the step's read failure.
HandshakeRun run_handshake(const std::string& input) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ScopedFd server(pair[0]);
    ScopedFd client(pair[1]);
    // Input is written before the handshake starts on this same thread, so it must fit in the
    // socket's buffer. The longest one in the table is 265 bytes.
    EXPECT_TRUE(write_all(client.get(), input.data(), input.size()));
    ::shutdown(client.get(), SHUT_WR);
    std::atomic<bool> stop{false};
    HandshakeRun run;
    run.result = socks5_handshake(server.get(), stop, kNoDeadline);
    // Closing the server's end lets the loop below finish; with it open, recv would wait forever
    // once the answers were read.
    server.reset();
    char buffer[512];
    while (true) {
        ssize_t n = ::recv(client.get(), buffer, sizeof(buffer), 0);
        // Covers errors as well as the end of the stream, since a server that closes with input
        // unread, as after a refusal, can make the last recv fail.
        if (n <= 0) break;
        run.written.append(buffer, static_cast<size_t>(n));
    }
    return run;
}

struct Case {
    const char* name;
    std::string input;
    std::string error;  // empty: success
    std::string host;
    uint16_t port;
    std::string written;
};

TEST(Socks5Handshake, ByteTable) {
    const std::string method = bytes_of(kSocks5MethodReply);
    std::string long_name(255, 'a');
    // 255 is the largest name length one byte can state, so this row is the longest domain
    // request.
    std::string domain_255 = bytes({5, 1, 0, 5, 1, 0, 3, 255}) + long_name + bytes({0, 80});
    // In the first row 5, 1, 0 is the greeting, 5, 1, 0, 1 the start of the request, then come
    // four address bytes and the port. Successful rows expect only the method reply. Refusals
    // expect 12 bytes, the method reply plus a 10-byte one, and a failure before the methods are
    // complete expects none.
    const std::vector<Case> cases = {
        {"ipv4 connect", bytes({5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 1, 0x1f, 0x90}), "", "10.0.0.1",
         8080, method},
        {"domain connect", bytes({5, 1, 0, 5, 1, 0, 3, 9}) + "localhost" + bytes({0x01, 0xBB}), "",
         "localhost", 443, method},
        {"only password method offered", bytes({5, 1, 2, 5, 1, 0, 1, 127, 0, 0, 1, 0, 22}), "",
         "127.0.0.1", 22, method},
        {"no methods at all", bytes({5, 0, 5, 1, 0, 1, 1, 2, 3, 4, 0, 1}), "", "1.2.3.4", 1,
         method},
        {"domain of 255 bytes", domain_255, "", long_name, 80, method},
        {"empty domain", bytes({5, 1, 0, 5, 1, 0, 3, 0, 0, 80}), "", "", 80, method},
        {"invalid utf-8 name", bytes({5, 1, 0, 5, 1, 0, 3, 2, 'a', 0xff, 0, 80}), "",
         "a\xEF\xBF\xBD", 80, method},
        {"empty greeting", "", "socks5: read version", "", 0, ""},
        {"version 4", bytes({4, 1, 0}), "socks5: bad version", "", 0, ""},
        {"methods cut short", bytes({5, 3, 0}), "socks5: read methods", "", 0, ""},
        {"request cut short", bytes({5, 1, 0, 5, 1}), "socks5: read request", "", 0, method},
        {"bind", bytes({5, 1, 0, 5, 2, 0, 1, 1, 2, 3, 4, 0, 80}), "socks5: unsupported command", "",
         0, method + bytes_of(kSocks5CommandNotSupported)},
        {"udp associate", bytes({5, 1, 0, 5, 3, 0, 1, 1, 2, 3, 4, 0, 80}),
         "socks5: unsupported command", "", 0, method + bytes_of(kSocks5CommandNotSupported)},
        {"ipv6 address", bytes({5, 1, 0, 5, 1, 0, 4}) + std::string(16, '\0') + bytes({0, 80}),
         "socks5: bad addr", "", 0, method + bytes_of(kSocks5AddressNotSupported)},
        {"ipv4 cut short", bytes({5, 1, 0, 5, 1, 0, 1, 10, 0}), "socks5: ipv4", "", 0, method},
        {"no domain length", bytes({5, 1, 0, 5, 1, 0, 3}), "socks5: domain len", "", 0, method},
        {"domain cut short", bytes({5, 1, 0, 5, 1, 0, 3, 5, 'a', 'b'}), "socks5: domain", "", 0,
         method},
        {"port cut short", bytes({5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 1, 0x1f}), "socks5: port", "", 0,
         method},
    };
    for (const Case& c : cases) {
        // Adds the row's name to a failure message, as the rows share the same checks.
        SCOPED_TRACE(c.name);
        HandshakeRun run = run_handshake(c.input);
        EXPECT_EQ(run.written, c.written);
        if (c.error.empty()) {
            // ASSERT rather than EXPECT, because the lines below read the value, which an error
            // result does not have. It leaves the whole test, so later rows are not run.
            ASSERT_TRUE(run.result.has_value()) << run.result.error();
            EXPECT_EQ(run.result->host, c.host);
            EXPECT_EQ(run.result->port, c.port);
        } else {
            ASSERT_FALSE(run.result.has_value());
            EXPECT_EQ(run.result.error(), c.error);
        }
    }
}

TEST(Socks5Handshake, StopFlagEndsASilentClient) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ScopedFd server(pair[0]);
    ScopedFd client(pair[1]);
    // Set before the handshake starts, so the first read gives up before touching the socket and
    // the test needs neither a second thread nor a delay.
    std::atomic<bool> stop{true};
    auto result = socks5_handshake(server.get(), stop, kNoDeadline);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "socks5: read version");
}

// A client that connects and then sends nothing more (its socket stays open) is given up at the
// deadline, in whatever step it stopped.
TEST(Socks5Handshake, DeadlineEndsAClientThatStopsSending) {
    // Each input stops inside a different step: nothing sent, one of two announced methods, and
    // five of nine announced name bytes.
    const std::pair<std::string, std::string> cases[] = {
        {"", "socks5: read version"},
        {bytes({5, 2, 0}), "socks5: read methods"},
        {bytes({5, 1, 0, 5, 1, 0, 3, 9}) + "local", "socks5: domain"},
    };
    for (const auto& [input, error] : cases) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        ScopedFd server(pair[0]);
        ScopedFd client(pair[1]);
        // The sending half is not shut down here. An end of stream would produce the same error
        // texts and hide whether the deadline works.
        ASSERT_TRUE(write_all(client.get(), input.data(), input.size()));
        std::atomic<bool> stop{false};
        // The 200 ms are counted afresh for each row and cover the whole handshake, not a single
        // read.
        auto result = socks5_handshake(
            server.get(), stop, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), error);
    }
}

}  // namespace
}  // namespace vashel
