/*
 * Runs relay_bytes between two Unix socket pairs, with the test playing the client on one pair and
 * the server on the other. The relay holds the two inner ends, which are made non-blocking before
 * it starts; the outer ends stay blocking, so simple reads and writes can drive them. The tests
 * cover content and half-close in both directions, the stop flag, and peers that are already gone.
 */
#include "tunnel/internal/relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/fd.h"
#include "testing/test_net.h"

namespace vashel {
namespace {

// A far side made of a plain socket, so the relay's own logic runs against real descriptors.
struct SocketFar {
    int fd;
    IoResult read(char* b, size_t n) { return socket_read(fd, b, n); }
    IoResult write(const char* b, size_t n) { return socket_write(fd, b, n); }
    IoKind send_eof() { return ::shutdown(fd, SHUT_WR) == 0 ? IoKind::Data : IoKind::Failed; }
    void poll_spec(pollfd& p, bool want_read, bool want_write) {
        p.fd = fd;
        p.events = static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0));
        // poll skips an entry with a negative descriptor. With the descriptor left in place, a
        // hang-up would be reported even with no events requested, and the wait would return at
        // once.
        if (p.events == 0) p.fd = -1;
    }
    int max_wait_ms() { return 100; }
};

struct Pair {
    ScopedFd a;
    ScopedFd b;
};

Pair socket_pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    return {ScopedFd(fds[0]), ScopedFd(fds[1])};
}

using test::read_to_end;

// The bytes repeat only every 251 positions, because 7 and 251 share no factor. 16384 is not a
// multiple of 251 (it leaves 69), so a block of that size that is lost or moved changes the
// content.
std::string pattern(size_t size, char seed) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>(seed + i * 7 % 251);
    return out;
}

// A request/response exchange where each side shuts down its sending half when done: the
// response only starts after the request's end arrived, so both half-closes must pass through.
TEST(Relay, CarriesBothDirectionsAndPassesHalfCloseOn) {
    Pair near = socket_pair();  // a: the client, b: the relay's near side
    Pair far = socket_pair();   // a: the relay's far side, b: the server
    set_nonblocking(near.b.get(), true);
    set_nonblocking(far.a.get(), true);
    std::atomic<bool> stop{false};
    // Starts as a value the test does not expect, so a result that was left unset fails the check
    // below.
    RelayEnd end = RelayEnd::Stopped;
    std::thread relay([&] {
        SocketFar side{far.a.get()};
        end = relay_bytes(near.b.get(), side, stop, 16384);
    });

    const std::string request = pattern(3 << 20, 'q');
    const std::string response = pattern(2 << 20, 'r');
    std::string received_request;
    std::thread server([&] {
        received_request = read_to_end(far.b.get());
        EXPECT_TRUE(write_all(far.b.get(), response.data(), response.size(), 30000));
        ::shutdown(far.b.get(), SHUT_WR);
    });
    std::thread sender([&] {
        EXPECT_TRUE(write_all(near.a.get(), request.data(), request.size(), 30000));
        ::shutdown(near.a.get(), SHUT_WR);
    });
    std::string received_response = read_to_end(near.a.get());
    sender.join();
    server.join();
    relay.join();
    // `end` and `received_request` are plain variables written by other threads, so they are read
    // only after the joins.
    EXPECT_EQ(end, RelayEnd::Closed);
    EXPECT_EQ(received_request.size(), request.size());
    EXPECT_TRUE(received_request == request);
    EXPECT_EQ(received_response.size(), response.size());
    EXPECT_TRUE(received_response == response);
}

TEST(Relay, StopFlagEndsAnIdleRelay) {
    Pair near = socket_pair();
    Pair far = socket_pair();
    set_nonblocking(near.b.get(), true);
    set_nonblocking(far.a.get(), true);
    std::atomic<bool> stop{false};
    auto started = std::chrono::steady_clock::now();
    std::thread relay([&] {
        SocketFar side{far.a.get()};
        EXPECT_EQ(relay_bytes(near.b.get(), side, stop, 16384), RelayEnd::Stopped);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    relay.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(Relay, ClosedNearPeerEndsTheRelay) {
    Pair near = socket_pair();
    Pair far = socket_pair();
    set_nonblocking(near.b.get(), true);
    set_nonblocking(far.a.get(), true);
    std::atomic<bool> stop{false};
    // Both peers close before the relay starts and `stop` stays false, so the relay has to return
    // by itself on the test's own thread.
    near.a.reset();
    far.b.reset();
    SocketFar side{far.a.get()};
    EXPECT_EQ(relay_bytes(near.b.get(), side, stop, 16384), RelayEnd::Closed);
}

}  // namespace
}  // namespace vashel
