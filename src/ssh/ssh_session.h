// RAII over libssh2: the library is initialised once, before the first session; an SshSession
// owns one libssh2 session and its socket; an SshChannel keeps its session alive, so a session
// always outlives its channels. libssh2 sessions are not thread-safe: every call on a session or
// one of its channels must hold the session's lock (recursive, so helpers may take it again).
#pragma once

#include <libssh2.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/fd.h"

namespace vashel {

// libssh2_init, once per process; every session creation calls it, and the process entry may
// call it early, before other threads start.
void ssh_library_init();

class SshSession {
  public:
    // A new blocking session without a socket; the error is the SSH library error text.
    static Expected<std::shared_ptr<SshSession>> create();
    ~SshSession();  // frees the session (no disconnect message), then closes the socket
    SshSession(const SshSession&) = delete;
    SshSession& operator=(const SshSession&) = delete;

    LIBSSH2_SESSION* raw() const { return m_session; }
    std::unique_lock<std::recursive_mutex> lock() {
        return std::unique_lock<std::recursive_mutex>(m_mutex);
    }

    // The session owns the socket from now on; a socket attached earlier is closed.
    void attach(ScopedFd socket);
    int socket() const { return m_socket.get(); }

    // "[Session(-N)] message" for the session's last error (call with the lock held), or
    // cancelled_text() once the session was cancelled.
    std::string last_error_text() const;

    // Callable from any thread without the lock: shuts the socket down, so that the call that
    // waits on it now and every later one fail at once, each with cancelled_text() as its cause.
    void cancel();
    bool cancelled() const { return m_cancelled.load(); }
    static const char* cancelled_text() { return "operation cancelled"; }

  private:
    SshSession(LIBSSH2_SESSION* session) : m_session(session) {}
    LIBSSH2_SESSION* m_session;
    ScopedFd m_socket;
    std::recursive_mutex m_mutex;
    std::atomic<bool> m_cancelled{false};
};

using SshSessionPtr = std::shared_ptr<SshSession>;

class SshChannel {
  public:
    SshChannel(SshSessionPtr session, LIBSSH2_CHANNEL* channel)
        : m_session(std::move(session)), m_channel(channel) {}
    ~SshChannel();  // frees the channel under the session's lock
    SshChannel(const SshChannel&) = delete;
    SshChannel& operator=(const SshChannel&) = delete;

    LIBSSH2_CHANNEL* raw() const { return m_channel; }
    SshSession& session() const { return *m_session; }
    const SshSessionPtr& session_ptr() const { return m_session; }

  private:
    SshSessionPtr m_session;
    LIBSSH2_CHANNEL* m_channel;
};

// Opens a "session" channel (for exec or shell); the error is the SSH library error text.
Expected<std::unique_ptr<SshChannel>> open_session_channel(const SshSessionPtr& session);

// Waits up to `timeout_ms` for the session's socket in the directions the library is blocked on
// (for reading when it is blocked on neither).
void wait_session_socket(SshSession& session, int timeout_ms);

// The SSH library error text for a known code and message.
std::string ssh_error_text(int code, std::string_view message);
// "[SFTP(N)] message".
std::string sftp_error_text(unsigned long status, std::string_view message);
// The text of a NUL byte found inside a text meant for libssh2.
std::string ssh_nul_error_text();

}  // namespace vashel
