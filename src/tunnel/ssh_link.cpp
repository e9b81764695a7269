/*
 * Applies the session's locking and blocking-mode rules for tunnel threads. The ChannelFar
 * operations take the lock, run one libssh2 call through link_call and translate its result to an
 * IoKind. Waits made by link_wait release the lock before polling, while link_wait_writable is
 * used by link_call with the lock still held. Teardown goes back to blocking mode with a time
 * limit.
 */
#include "tunnel/internal/ssh_link.h"

#include "ssh/ssh_connect.h"

namespace vashel {

namespace {

constexpr long kTeardownTimeoutMs = 2000;

// The caller holds the lock. libssh2 applies the time-out only in blocking mode, so the two
// settings belong together.
void set_teardown_mode(SshSession& session) {
    libssh2_session_set_timeout(session.raw(), kTeardownTimeoutMs);
    libssh2_session_set_blocking(session.raw(), 1);
}

}  // namespace

// Only prepares the session: the lock is released at the end of this body, and the `session`
// member is destroyed after that.
SshLink::~SshLink() {
    if (!session) return;
    auto lock = session->lock();
    set_teardown_mode(*session);
}

Expected<SshLinkPtr> tunnel_connect(const TunnelConnection& conn) {
    if (!conn.input.has_value()) return unexpected(conn.input.error());
    VASHEL_ASSIGN_OR_RETURN(SshSessionPtr session,
                            ssh_connect_and_auth(conn.input.value(), conn.known_hosts));
    return std::make_shared<SshLink>(std::move(session));
}

void link_set_blocking(SshSession& session, bool blocking) {
    auto lock = session.lock();
    libssh2_session_set_blocking(session.raw(), blocking ? 1 : 0);
}

// Has to be asked right after the call in question, before another call on the session replaces
// the last error.
bool link_would_block(SshSession& session) {
    return libssh2_session_last_errno(session.raw()) == LIBSSH2_ERROR_EAGAIN;
}

bool link_outbound_pending(SshSession& session) {
    return (libssh2_session_block_directions(session.raw()) & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0;
}

void link_wait_writable(SshSession& session, int timeout_ms) {
    pollfd p{session.socket(), POLLOUT, 0};
    ::poll(&p, 1, timeout_ms);
}

// Takes the lock itself, just long enough to read the directions, so other threads can use the
// session during the poll.
void link_wait(SshSession& session, int timeout_ms) {
    int directions;
    {
        auto lock = session.lock();
        directions = libssh2_session_block_directions(session.raw());
    }
    pollfd p{session.socket(), POLLIN, 0};
    if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) p.events |= POLLOUT;
    ::poll(&p, 1, timeout_ms);
}

void release_channel(ChannelPtr& channel) {
    if (!channel) return;
    // Keeps a reference of its own, because the session is still needed after the channel is gone.
    // Being declared before `lock`, it also outlives the lock.
    SshSessionPtr session = channel->session_ptr();
    auto lock = session->lock();
    bool was_blocking = libssh2_session_get_blocking(session->raw()) != 0;
    long old_timeout = libssh2_session_get_timeout(session->raw());
    set_teardown_mode(*session);
    // Runs under the lock with the teardown time-out in force. Other users of the session wait
    // meanwhile, and then find the earlier mode and time-out restored.
    channel.reset();
    libssh2_session_set_blocking(session->raw(), was_blocking ? 1 : 0);
    libssh2_session_set_timeout(session->raw(), old_timeout);
}

IoResult ChannelFar::read(char* buffer, size_t size) {
    SshSession& session = m_channel.session();
    auto lock = session.lock();
    ssize_t n =
        link_call(session, [&] { return libssh2_channel_read(m_channel.raw(), buffer, size); });
    if (n > 0) return {IoKind::Data, static_cast<size_t>(n)};
    if (n == 0 || n == LIBSSH2_ERROR_EAGAIN) {
        // End of stream is looked at only when the read brought nothing, so data still buffered is
        // delivered first. A plain 0 without it means "try later".
        if (libssh2_channel_eof(m_channel.raw())) return {IoKind::Eof, 0};
        return {IoKind::WouldBlock, 0};
    }
    return {IoKind::Failed, 0};
}

IoResult ChannelFar::write(const char* buffer, size_t size) {
    SshSession& session = m_channel.session();
    auto lock = session.lock();
    ssize_t n =
        link_call(session, [&] { return libssh2_channel_write(m_channel.raw(), buffer, size); });
    // May be fewer bytes than `size`; the rest is for the caller to send again.
    if (n > 0) return {IoKind::Data, static_cast<size_t>(n)};
    if (n == 0 || n == LIBSSH2_ERROR_EAGAIN) return {IoKind::WouldBlock, 0};
    return {IoKind::Failed, 0};
}

IoKind ChannelFar::send_eof() {
    SshSession& session = m_channel.session();
    auto lock = session.lock();
    int rc = link_call(session, [&] { return libssh2_channel_send_eof(m_channel.raw()); });
    if (rc == 0) return IoKind::Data;
    // The end has not been sent yet, so the call must be repeated.
    if (rc == LIBSSH2_ERROR_EAGAIN) return IoKind::WouldBlock;
    return IoKind::Failed;
}

void ChannelFar::poll_spec(pollfd& p, bool want_read, bool want_write) {
    SshSession& session = m_channel.session();
    int directions;
    {
        auto lock = session.lock();
        // The directions belong to the session, not to this channel, so on a shared session they
        // may stem from another thread's call.
        directions = libssh2_session_block_directions(session.raw());
    }
    p.fd = session.socket();
    p.events = 0;
    // A write held up by the channel window waits for the server's window adjustment.
    if (want_read || want_write) p.events |= POLLIN;
    if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) p.events |= POLLOUT;
    if (p.events == 0) p.fd = -1;
}

}  // namespace vashel
