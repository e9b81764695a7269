// The SSH side of the tunnels: one authenticated session shared by the threads of a tunnel (a
// remote tunnel's listener and pumps) or owned by one connection (local, dynamic). Every libssh2
// call on the session or its channels holds the session's lock; once the session is
// non-blocking no call waits on the network while holding it, except to finish a packet that
// libssh2 has started to send (see link_call).
#pragma once

#include <libssh2.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <string>

#include "config/config.h"
#include "core/expected.h"
#include "ssh/ssh_session.h"
#include "tunnel/internal/socket_io.h"
#include "tunnel/internal/tunnel.h"

namespace vashel {

struct SshLink {
    explicit SshLink(SshSessionPtr s) : session(std::move(s)) {}
    // Switches the session to blocking mode with a short time-out, so that freeing the channels
    // and the session afterwards cannot wait for the server without end.
    ~SshLink();
    SshLink(const SshLink&) = delete;
    SshLink& operator=(const SshLink&) = delete;

    SshSessionPtr session;
};
using SshLinkPtr = std::shared_ptr<SshLink>;
using ChannelPtr = std::unique_ptr<SshChannel>;

// The tunnel's SSH connection; answers the session in blocking mode.
Expected<SshLinkPtr> tunnel_connect(const TunnelConnection& conn);

void link_set_blocking(SshSession& session, bool blocking);
// The session's last error is "would block" (the caller holds the lock).
bool link_would_block(SshSession& session);
bool link_outbound_pending(SshSession& session);
void link_wait_writable(SshSession& session, int timeout_ms);
// Waits for the socket in the directions libssh2 is blocked on, at most `timeout_ms`.
void link_wait(SshSession& session, int timeout_ms);

// Runs one libssh2 call whose result is an int (or ssize_t); the caller holds the lock.
// libssh2 keeps one partly sent packet per session, and a later call that sends anything first
// finishes that packet and then reports its own data as sent. With several threads on one
// session that corrupts the stream, so a call that stopped half-way through sending is repeated
// under the same lock until the packet has left (bounded by 30 s).
template <typename Call>
auto link_call(SshSession& session, Call call) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
        auto rc = call();
        if (rc != LIBSSH2_ERROR_EAGAIN || !link_outbound_pending(session)) return rc;
        if (std::chrono::steady_clock::now() >= deadline) return rc;
        link_wait_writable(session, 100);
    }
}

// The same for a call that answers a pointer and reports would-block through the last error.
template <typename Call>
auto link_call_ptr(SshSession& session, Call call) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
        auto* result = call();
        if (result != nullptr || !link_would_block(session) || !link_outbound_pending(session)) {
            return result;
        }
        if (std::chrono::steady_clock::now() >= deadline) return result;
        link_wait_writable(session, 100);
    }
}

// Frees a channel with a bounded blocking wait for the server's close, whatever mode the
// session is in.
void release_channel(ChannelPtr& channel);

// The relay's far side over a non-blocking channel (see internal/relay.h).
class ChannelFar {
  public:
    // `shared`: other threads use the same session, so waits are kept short (their reads may
    // take this channel's data off the socket).
    ChannelFar(SshChannel& channel, bool shared) : m_channel(channel), m_shared(shared) {}
    IoResult read(char* buffer, size_t size);
    IoResult write(const char* buffer, size_t size);
    IoKind send_eof();
    void poll_spec(pollfd& p, bool want_read, bool want_write);
    int max_wait_ms() const { return m_shared ? 5 : 100; }

  private:
    SshChannel& m_channel;
    bool m_shared;
};

}  // namespace vashel
