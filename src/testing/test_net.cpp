#include "testing/test_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

namespace vashel::test {

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

void set_nodelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

}  // namespace

ScopedFd listen_loopback(uint16_t& port) {
    ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Port 0 lets the system choose; getsockname then overwrites addr with the port it picked.
    sockaddr_in addr = loopback(0);
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    socklen_t len = sizeof(addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd.get(), 64) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        port = 0;
        return {};
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// The listener is closed on return, so another process may take the port before the caller does. A
// failure gives 0.
uint16_t free_port() {
    uint16_t port = 0;
    ScopedFd fd = listen_loopback(port);
    return port;
}

ScopedFd connect_to(uint16_t port, int timeout_s) {
    ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return {};
    set_nodelay(fd.get());
    // Set after the connect, so these limits apply to later sends and receives.
    timeval tv{timeout_s, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE and by default end
        // the process. A send may also take just part of the bytes, hence the loop.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string read_exactly(int fd, size_t size) {
    std::string out;
    char buffer[65536];
    while (out.size() < size) {
        // Asks for no more than is still missing, so later bytes stay in the socket for the next
        // read.
        ssize_t n = ::recv(fd, buffer, std::min(sizeof(buffer), size - out.size()), 0);
        if (n <= 0) return out;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

std::string read_to_end(int fd) {
    std::string out;
    char buffer[65536];
    while (true) {
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return out;
        out.append(buffer, static_cast<size_t>(n));
    }
}

// m_port is declared before m_listener, so its initial 0 is set before listen_loopback writes the
// real port. The thread starts in the body because serve() uses m_clients, which is declared after
// m_thread.
LoopbackServer::LoopbackServer(Kind kind) : m_kind(kind), m_listener(listen_loopback(m_port)) {
    m_thread = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
    m_stop = true;
    // serve() is what adds to m_clients, so it must have ended before the list is walked.
    m_thread.join();
    for (auto& t : m_clients)
        t.join();
}

void LoopbackServer::serve() {
    while (!m_stop) {
        pollfd p{m_listener.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++m_connections;
        // The raw descriptor is copied into the lambda, and the client's thread wraps it in the
        // ScopedFd that owns it.
        m_clients.emplace_back([this, fd] { handle(ScopedFd(fd)); });
    }
}

void LoopbackServer::handle(ScopedFd client) {
    set_nodelay(client.get());
    std::vector<char> buffer(1 << 16);
    bool first = true;
    while (!m_stop) {
        pollfd q{client.get(), POLLIN, 0};
        if (::poll(&q, 1, 50) <= 0) continue;
        ssize_t n = ::recv(client.get(), buffer.data(), buffer.size(), 0);
        if (n < 0) return;
        // Zero means that the client has finished sending. It may still be reading, so the closing
        // text is sent before the socket goes.
        if (n == 0) {
            if (m_kind == Kind::EchoWithTrailer) send_all(client.get(), kTrailer);
            if (m_kind == Kind::Sink) send_all(client.get(), "done");
            return;
        }
        if (m_kind != Kind::Sink) {
            if (!send_all(client.get(), std::string_view(buffer.data(), static_cast<size_t>(n)))) {
                return;
            }
        } else if (first) {
            send_all(client.get(), "k");
        }
        first = false;
    }
}

std::vector<std::string> openssh_client_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/ssh",
                                     "-F",
                                     "/dev/null",
                                     "-o",
                                     "BatchMode=yes",
                                     "-o",
                                     "StrictHostKeyChecking=no",
                                     "-o",
                                     "UserKnownHostsFile=/dev/null",
                                     "-o",
                                     "LogLevel=ERROR",
                                     "-o",
                                     "IdentitiesOnly=yes"};
    // ssh keeps the first value it gets for an option, so args can add options but not override
    // those above.
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace vashel::test
