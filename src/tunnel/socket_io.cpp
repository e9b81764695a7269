/*
 * Turns the results of the socket calls, errno included, into IoKind values. socket_read and
 * socket_write make one transfer and do not wait; read_exact and write_all loop over them and
 * sleep in poll when the answer is WouldBlock. Descriptors passed in as int stay the caller's,
 * while newly created ones leave in a ScopedFd.
 */
#include "tunnel/internal/socket_io.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "core/error_text.h"

namespace vashel {

std::string address_text(const std::string& host, uint16_t port) {
    // A colon marks an IPv6 literal: "::1" with port 22 becomes "[::1]:22", and "[::1]" is not
    // bracketed twice. The search comes first, so front() is not reached for an empty host.
    bool ipv6_literal = host.find(':') != std::string::npos && host.front() != '[';
    if (ipv6_literal) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

namespace {

// getaddrinfo takes an IPv6 literal without brackets, so "[::1]" becomes "::1".
std::string strip_brackets(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

// Asks the kernel for the port, since binding to port 0 lets the system choose one. Answers 0 when
// the query fails or the family is neither IPv4 nor IPv6.
uint16_t bound_port(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    }
    return 0;
}

}  // namespace

Expected<Listener> bind_listener(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(strip_brackets(host).c_str(), service.c_str(), &hints, &found);
    if (rc != 0) return unexpected(gai_strerror(rc));
    std::string last_error = "could not resolve to any addresses";
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        ScopedFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!fd.valid()) {
            last_error = last_os_error_text();
            continue;
        }
        int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), 128) != 0) {
            // The error text is taken before `fd` goes out of scope, because closing the socket
            // could change errno. Each failed candidate overwrites the text of the one before.
            last_error = last_os_error_text();
            continue;
        }
        ::freeaddrinfo(found);
        Listener listener;
        // The port is read while `fd` still holds the descriptor; after the move below there would
        // be nothing to query.
        listener.port = bound_port(fd.get());
        listener.fd = std::move(fd);
        return listener;
    }
    ::freeaddrinfo(found);
    return unexpected(last_error);
}

AcceptResult accept_nonblocking(int listen_fd) {
    AcceptResult result;
    // accept4 has no flag for not waiting, so the listening socket must already be non-blocking.
    // The accepted socket does not inherit that mode on Linux.
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        result.kind = IoKind::Data;
        result.fd.reset(fd);
        return result;
    }
    int err = errno;
    // An interrupted call or a client that gave up while queued says nothing bad about the
    // listener, so both count as "nothing to accept now".
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) {
        result.kind = IoKind::WouldBlock;
        return result;
    }
    result.error = os_error_text(err);
    result.exhausted = err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
    return result;
}

bool set_nonblocking(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    // Changes only the O_NONBLOCK bit and keeps the other status flags.
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

IoResult socket_read(int fd, char* buffer, size_t size) {
    while (true) {
        // MSG_DONTWAIT keeps this call from waiting even on a blocking descriptor. Reading 0 as
        // the end of the stream requires a `size` above 0.
        ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
        if (n > 0) return {IoKind::Data, static_cast<size_t>(n)};
        if (n == 0) return {IoKind::Eof, 0};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoKind::WouldBlock, 0};
        return {IoKind::Failed, 0};
    }
}

IoResult socket_write(int fd, const char* buffer, size_t size) {
    while (true) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE, answered as Failed, instead
        // of raising SIGPIPE, which ends the process by default.
        ssize_t n = ::send(fd, buffer, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) return {IoKind::Data, static_cast<size_t>(n)};
        if (n == 0) return {IoKind::WouldBlock, 0};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoKind::WouldBlock, 0};
        return {IoKind::Failed, 0};
    }
}

bool read_exact(int fd, char* buffer, size_t size, const std::atomic<bool>& stop,
                std::chrono::steady_clock::time_point deadline) {
    size_t done = 0;
    while (done < size) {
        // Checked before each read, so a passed deadline fails even if data is waiting. After a
        // false answer the buffer may be partly filled, and those bytes are gone from the socket.
        if (stop.load() || std::chrono::steady_clock::now() >= deadline) return false;
        IoResult r = socket_read(fd, buffer + done, size - done);
        if (r.kind == IoKind::Data) {
            done += r.bytes;
            continue;
        }
        if (r.kind != IoKind::WouldBlock) return false;
        pollfd p{fd, POLLIN, 0};
        // A time-out or an interruption just starts the next round. The 100 ms slices mean the
        // deadline can be overrun by about that much.
        if (::poll(&p, 1, 100) < 0 && errno != EINTR) return false;
    }
    return true;
}

bool write_all(int fd, const char* buffer, size_t size, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t done = 0;
    while (done < size) {
        IoResult r = socket_write(fd, buffer + done, size - done);
        if (r.kind == IoKind::Data) {
            done += r.bytes;
            continue;
        }
        if (r.kind != IoKind::WouldBlock) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than 1 ms left is cut to 0 and counts as expired. This also keeps a negative
        // time-out, which means an endless wait, away from poll.
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    }
    return true;
}

}  // namespace vashel
