// Plain TCP socket helpers of the tunnels: listeners, accepts, non-blocking reads and writes and
// cancellable exact reads. Every function works on the caller's thread and shares nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/expected.h"
#include "core/fd.h"

namespace vashel {

enum class IoKind { Data, WouldBlock, Eof, Failed };

struct IoResult {
    IoKind kind = IoKind::Failed;
    size_t bytes = 0;
};

struct Listener {
    ScopedFd fd;
    uint16_t port = 0;  // the port actually bound
};

// Resolves "host:port" and binds the first address that accepts, with address reuse and a
// backlog of 128. The error is the resolver's or the last bind's text, or
// "could not resolve to any addresses".
Expected<Listener> bind_listener(const std::string& host, uint16_t port);

// "host:port", with brackets around an IPv6 literal.
std::string address_text(const std::string& host, uint16_t port);

// Accepts one connection without waiting. WouldBlock when none is queued. `exhausted` marks a
// failure for want of descriptors or memory, which passes once others are released.
struct AcceptResult {
    IoKind kind = IoKind::Failed;
    ScopedFd fd;
    std::string error;
    bool exhausted = false;
};
AcceptResult accept_nonblocking(int listen_fd);

bool set_nonblocking(int fd, bool on);

IoResult socket_read(int fd, char* buffer, size_t size);
IoResult socket_write(int fd, const char* buffer, size_t size);

// Reads exactly `size` bytes from a blocking or non-blocking socket, checking `stop` at least
// every 100 ms. False on end of stream, failure, stop or when `deadline` has passed.
bool read_exact(
    int fd, char* buffer, size_t size, const std::atomic<bool>& stop,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// Writes every byte, waiting for the socket as needed (at most `timeout_ms` in total).
bool write_all(int fd, const char* buffer, size_t size, int timeout_ms = 10000);

}  // namespace vashel
