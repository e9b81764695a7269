/*
 * Wraps libssh2 sessions and channels in owning objects and turns library errors into text. A
 * session is created in blocking mode and then given a connected socket. Calls into the library
 * are made under the session's lock, since libssh2 does not allow one session to be used by two
 * threads at once. Cancelling works without that lock, so it can interrupt a call that is holding
 * it.
 */
#include "ssh/ssh_session.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

namespace vashel {

namespace {

// The order matters: in SSH the first entry of the client's list that the server also supports is
// chosen.
constexpr const char* kCipherPreference =
    "aes128-ctr,aes256-ctr,aes192-ctr,aes128-gcm@openssh.com,aes256-gcm@openssh.com,"
    "chacha20-poly1305@openssh.com,aes256-cbc,aes192-cbc,aes128-cbc";
constexpr const char* kMacPreference =
    "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512,"
    "hmac-sha1-etm@openssh.com,hmac-sha1";

}  // namespace

void ssh_library_init() {
    static std::once_flag once;
    // Threads that arrive during the first call wait until it has finished, so no session is
    // created before the library is ready.
    std::call_once(once, [] { libssh2_init(0); });
}

Expected<std::shared_ptr<SshSession>> SshSession::create() {
    ssh_library_init();
    LIBSSH2_SESSION* raw = libssh2_session_init();
    // There is no session to ask for an error here, so the code and text are supplied by hand.
    if (raw == nullptr) {
        return unexpected(
            ssh_error_text(LIBSSH2_ERROR_ALLOC, "unable to allocate a new SSH session"));
    }
    libssh2_session_set_blocking(raw, 1);
    // Hardware-accelerated AES first (the library's own ChaCha20 is portable C), with
    // encrypt-then-MAC; every other cipher and MAC the library has stays on offer.
    for (int method : {LIBSSH2_METHOD_CRYPT_CS, LIBSSH2_METHOD_CRYPT_SC}) {
        (void)libssh2_session_method_pref(raw, method, kCipherPreference);
    }
    for (int method : {LIBSSH2_METHOD_MAC_CS, LIBSSH2_METHOD_MAC_SC}) {
        (void)libssh2_session_method_pref(raw, method, kMacPreference);
    }
    return std::shared_ptr<SshSession>(new SshSession(raw));
}

SshSession::~SshSession() {
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    // Freeing the session may still use the socket, so the descriptor is closed only afterwards.
    libssh2_session_free(m_session);
    m_socket.reset();
}

void SshSession::attach(ScopedFd socket) {
    m_socket = std::move(socket);
}

void SshSession::cancel() {
    // Set before the shutdown, so a thread woken by it already finds the flag and reports the
    // cancellation instead of a socket error.
    m_cancelled.store(true);
    // The descriptor stays open (and its number taken) until the session is freed.
    if (m_socket.valid()) (void)::shutdown(m_socket.get(), SHUT_RDWR);
}

std::string SshSession::last_error_text() const {
    if (cancelled()) return cancelled_text();
    char* message = nullptr;
    int length = 0;
    // The final 0 leaves the message in the library's ownership. It must not be freed here and is
    // copied into the returned text.
    const int code = libssh2_session_last_error(m_session, &message, &length, 0);
    return ssh_error_text(code, message != nullptr ? std::string_view(message, length) : "");
}

SshChannel::~SshChannel() {
    auto guard = m_session->lock();
    libssh2_channel_free(m_channel);
}

Expected<std::unique_ptr<SshChannel>> open_session_channel(const SshSessionPtr& session) {
    // Held until the error text is read, so another thread's call cannot replace the error in
    // between.
    auto guard = session->lock();
    LIBSSH2_CHANNEL* channel = libssh2_channel_open_session(session->raw());
    if (channel == nullptr) return unexpected(session->last_error_text());
    return std::make_unique<SshChannel>(session, channel);
}

void wait_session_socket(SshSession& session, int timeout_ms) {
    int directions = 0;
    {
        // The lock covers only this query. Polling happens without it, so other threads can use
        // the session meanwhile.
        auto guard = session.lock();
        directions = libssh2_session_block_directions(session.raw());
    }
    pollfd fd{session.socket(), 0, 0};
    // With no direction reported it waits for input, so the poll still has an event to wake it
    // before the time-out.
    if ((directions & LIBSSH2_SESSION_BLOCK_INBOUND) != 0 || directions == 0) fd.events |= POLLIN;
    if ((directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0) fd.events |= POLLOUT;
    (void)::poll(&fd, 1, timeout_ms);
}

std::string ssh_error_text(int code, std::string_view message) {
    // Code -9 with the message "timeout", for example, gives "[Session(-9)] timeout".
    return fmt::format("[Session({})] {}", code, message);
}

std::string sftp_error_text(unsigned long status, std::string_view message) {
    return fmt::format("[SFTP({})] {}", status, message);
}

std::string ssh_nul_error_text() {
    return ssh_error_text(-34,
                          "provided data contained a nul byte and could not be used as as "
                          "string");
}

}  // namespace vashel
