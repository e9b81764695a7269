/*
 * Wraps libssh2's SFTP calls so that a failure becomes an error text and what was opened is closed
 * again. SftpChannel keeps the SSH session alive and owns one subsystem on it; SftpHandle closes a
 * remote file or directory through the channel it points to, so it must go before that channel.
 * The path functions share one pattern: refuse a NUL byte, take the session's lock, send the
 * request, and read the error text before the lock is released. Writing differs, because it gives
 * up its lock between attempts and waits on the socket itself.
 */
#include "transfer/sftp_channel.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "transfer/internal/sftp_access.h"
#include "transfer/internal/sftp_large_writes.h"

namespace vashel {

namespace {

// After the server stopped answering, closing a handle or the subsystem waits this long for its
// reply instead of the session's full time-out, so that a failed command ends soon after the
// request that failed.
constexpr long kStalledTeardownMs = 1000;

// Judges by the error libssh2 recorded last on the session, so it has to be asked before another
// library call replaces that record.
bool connection_stalled(LIBSSH2_SESSION* session) {
    switch (libssh2_session_last_errno(session)) {
        case LIBSSH2_ERROR_TIMEOUT:
        case LIBSSH2_ERROR_SOCKET_SEND:
        case LIBSSH2_ERROR_SOCKET_RECV:
        case LIBSSH2_ERROR_SOCKET_DISCONNECT:
        case LIBSSH2_ERROR_SOCKET_TIMEOUT: return true;
        default: return false;
    }
}

// Paths are passed with an explicit length, so a NUL inside one would not end it here, while a
// server using C strings could act on the shorter path before it.
bool holds_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

unsigned int path_length(std::string_view path) {
    return static_cast<unsigned int>(path.size());
}

}  // namespace

// The order matters: libssh2 accepts the wait for the close only after the server's end of file
// has arrived. A failed step skips the later ones, so a dead connection is not waited on again.
// The caller holds the session's lock.
void await_server_close(LIBSSH2_CHANNEL* channel) {
    // The library's own close stops waiting at the first packet that arrives, so the server may
    // still be closing this channel when the next operation opens another; one server then
    // closed the new channel at once, and the next operation waited out its time-out. So end the
    // server's side first: our end of file ends its SFTP process, and its end of file and close
    // follow.
    if (libssh2_channel_send_eof(channel) == 0 && libssh2_channel_wait_eof(channel) == 0) {
        (void)libssh2_channel_wait_closed(channel);
    }
}

// Whether the session has stalled is decided once, before `call`; a call that is itself the first
// to stall still waits the full time-out. The time-out belongs to the whole session, so the caller
// must hold its lock until the old value is back.
void stalled_teardown(LIBSSH2_SESSION* session, const std::function<void()>& call) {
    if (!connection_stalled(session)) {
        call();
        return;
    }
    const long timeout = libssh2_session_get_timeout(session);
    libssh2_session_set_timeout(session, kStalledTeardownMs);
    call();
    libssh2_session_set_timeout(session, timeout);
}

Expected<std::unique_ptr<SftpChannel>> SftpChannel::open(SshSessionPtr session) {
    auto guard = session->lock();
    LIBSSH2_SFTP* sftp = libssh2_sftp_init(session->raw());
    if (sftp == nullptr) return unexpected(session->last_error_text());
    // The constructor is private, out of reach of make_unique. `session` may be moved with the
    // lock held, as the session object lives on in the new channel.
    return std::unique_ptr<SftpChannel>(new SftpChannel(std::move(session), sftp));
}

SftpChannel::SftpChannel(SshSessionPtr session, LIBSSH2_SFTP* sftp)
    : m_session(std::move(session)), m_sftp(sftp) {}

// The second subsystem runs on the same session and is dropped first, while that session is
// certainly alive. The guard is a local, so it is released before the members, and with them this
// channel's share of the session, are destroyed.
SftpChannel::~SftpChannel() {
    auto guard = m_session->lock();
    m_large_writes.reset();
    stalled_teardown(m_session->raw(), [&] {
        // Only reads before the library's close, which frees `m_sftp`.
        await_server_close(libssh2_sftp_get_channel(m_sftp));
        (void)libssh2_sftp_shutdown(m_sftp);
    });
}

// The flag remembers a failed attempt too, so a server that refused the second subsystem is not
// asked again for each file. Usability is checked at every call: once lost, callers get null, but
// the object itself stays until the channel is destroyed.
SftpLargeWrites* SftpChannel::large_writes() {
    if (!m_large_writes_tried) {
        m_large_writes_tried = true;
        m_large_writes = SftpLargeWrites::open(m_session);
    }
    if (m_large_writes != nullptr && !m_large_writes->usable()) return nullptr;
    return m_large_writes.get();
}

// A cancelled session answers with the cancel text first, whatever error the library recorded.
// Otherwise `message` points into memory the session owns, so the text is built while the lock is
// held.
std::string SftpChannel::last_error_text() const {
    if (m_session->cancelled()) return SshSession::cancelled_text();
    auto guard = m_session->lock();
    char* message = nullptr;
    int length = 0;
    const int code = libssh2_session_last_error(m_session->raw(), &message, &length, 0);
    const std::string_view text = message != nullptr ? std::string_view(message, length) : "";
    // This session code says merely that the server answered with an SFTP status; the status
    // itself is kept on the subsystem.
    if (code == LIBSSH2_ERROR_SFTP_PROTOCOL) {
        return sftp_error_text(libssh2_sftp_last_error(m_sftp), text);
    }
    return ssh_error_text(code, text);
}

// A moved-from handle holds null and closes nothing.
SftpHandle::~SftpHandle() {
    if (m_handle == nullptr) return;
    SshSession& session = m_channel->session();
    auto guard = session.lock();
    stalled_teardown(session.raw(), [&] { (void)libssh2_sftp_close_handle(m_handle); });
}

// The exchange leaves null behind, so the remote handle is closed once although both objects run
// their destructors.
SftpHandle::SftpHandle(SftpHandle&& other) noexcept
    : m_channel(other.m_channel), m_handle(std::exchange(other.m_handle, nullptr)) {}

Expected<SftpHandle> sftp_open_file(SftpChannel& channel, std::string_view path,
                                    unsigned long flags, long mode) {
    if (holds_nul(path)) return unexpected(ssh_nul_error_text());
    // Held across the request and the error text: another thread's call in between would overwrite
    // the session's last error. The lock is recursive, so last_error_text may take it again.
    auto guard = channel.session().lock();
    LIBSSH2_SFTP_HANDLE* handle = libssh2_sftp_open_ex(
        channel.raw(), path.data(), path_length(path), flags, mode, LIBSSH2_SFTP_OPENFILE);
    if (handle == nullptr) return unexpected(channel.last_error_text());
    return SftpHandle(channel, handle);
}

Expected<SftpHandle> sftp_open_dir(SftpChannel& channel, std::string_view path) {
    if (holds_nul(path)) return unexpected(ssh_nul_error_text());
    auto guard = channel.session().lock();
    LIBSSH2_SFTP_HANDLE* handle = libssh2_sftp_open_ex(
        channel.raw(), path.data(), path_length(path), 0, 0, LIBSSH2_SFTP_OPENDIR);
    if (handle == nullptr) return unexpected(channel.last_error_text());
    return SftpHandle(channel, handle);
}

Expected<LIBSSH2_SFTP_ATTRIBUTES> sftp_stat_path(SftpChannel& channel, std::string_view path,
                                                 SftpStat kind) {
    if (holds_nul(path)) return unexpected(ssh_nul_error_text());
    auto guard = channel.session().lock();
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    // For a link to a directory, FollowLinks reports the directory and OwnAttributes the link.
    const int type = kind == SftpStat::FollowLinks ? LIBSSH2_SFTP_STAT : LIBSSH2_SFTP_LSTAT;
    if (libssh2_sftp_stat_ex(channel.raw(), path.data(), path_length(path), type, &attrs) != 0) {
        return unexpected(channel.last_error_text());
    }
    return attrs;
}

Status sftp_make_dir(SftpChannel& channel, std::string_view path, long mode) {
    if (holds_nul(path)) return unexpected(ssh_nul_error_text());
    auto guard = channel.session().lock();
    if (libssh2_sftp_mkdir_ex(channel.raw(), path.data(), path_length(path), mode) != 0) {
        return unexpected(channel.last_error_text());
    }
    return ok_status();
}

Status sftp_remove_file(SftpChannel& channel, std::string_view path) {
    if (holds_nul(path)) return unexpected(ssh_nul_error_text());
    auto guard = channel.session().lock();
    if (libssh2_sftp_unlink_ex(channel.raw(), path.data(), path_length(path)) != 0) {
        return unexpected(channel.last_error_text());
    }
    return ok_status();
}

Status sftp_remove_dir(SftpChannel& channel, std::string_view path) {
    if (holds_nul(path)) return unexpected(ssh_nul_error_text());
    auto guard = channel.session().lock();
    if (libssh2_sftp_rmdir_ex(channel.raw(), path.data(), path_length(path)) != 0) {
        return unexpected(channel.last_error_text());
    }
    return ok_status();
}

Status sftp_rename_path(SftpChannel& channel, std::string_view from, std::string_view to) {
    if (holds_nul(from) || holds_nul(to)) return unexpected(ssh_nul_error_text());
    auto guard = channel.session().lock();
    const long flags =
        LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE;
    if (libssh2_sftp_rename_ex(channel.raw(), from.data(), path_length(from), to.data(),
                               path_length(to), flags) != 0) {
        return unexpected(channel.last_error_text());
    }
    return ok_status();
}

Status sftp_set_mode(SftpChannel& channel, std::string_view path, unsigned long mode) {
    if (holds_nul(path)) return unexpected(ssh_nul_error_text());
    auto guard = channel.session().lock();
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    // The flags name the fields that are sent. The zeroed size, owner and times stay out of the
    // request and so are left alone on the server.
    attrs.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
    attrs.permissions = mode;
    if (libssh2_sftp_stat_ex(channel.raw(), path.data(), path_length(path), LIBSSH2_SFTP_SETSTAT,
                             &attrs) != 0) {
        return unexpected(channel.last_error_text());
    }
    return ok_status();
}

Status sftp_posix_rename(SftpChannel& channel, std::string_view from, std::string_view to) {
    if (holds_nul(from) || holds_nul(to)) return unexpected(ssh_nul_error_text());
    auto guard = channel.session().lock();
    if (libssh2_sftp_posix_rename_ex(channel.raw(), from.data(), from.size(), to.data(),
                                     to.size()) != 0) {
        return unexpected(channel.last_error_text());
    }
    return ok_status();
}

// Ask directly after the failed request, since another call on the session replaces the codes read
// here.
bool sftp_request_unsupported(const SftpChannel& channel) {
    auto guard = channel.session().lock();
    const int code = libssh2_session_last_errno(channel.session().raw());
    // The library reports an unsupported posix-rename with the SFTP status as its own code.
    if (code == static_cast<int>(LIBSSH2_FX_OP_UNSUPPORTED)) return true;
    if (code != LIBSSH2_ERROR_SFTP_PROTOCOL) return false;
    const unsigned long status = libssh2_sftp_last_error(channel.raw());
    // A server that lists the request among its refused ones answers "permission denied".
    return status == LIBSSH2_FX_OP_UNSUPPORTED || status == LIBSSH2_FX_PERMISSION_DENIED;
}

// A result of 0 from the library means "not yet", so `bytes` must not be empty. On a retry the
// same bytes are passed again, because the library remembers how much of them it has already sent.
// The answer may be less than was given.
Expected<size_t> sftp_write_some(SftpHandle& file, std::string_view bytes) {
    SshSession& session = file.channel().session();
    using Clock = std::chrono::steady_clock;
    long timeout_ms = 0;
    {
        auto guard = session.lock();
        timeout_ms = libssh2_session_get_timeout(session.raw());
    }
    // A libssh2 time-out of 0 means no limit; the wait here still needs an end, hence the 15 s.
    // The deadline covers this one call, and a long write gets a new one for each part
    // acknowledged.
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 15000);
    for (;;) {
        {
            auto guard = session.lock();
            const ssize_t n = libssh2_sftp_write(file.raw(), bytes.data(), bytes.size());
            if (n < 0) return unexpected(file.channel().last_error_text());
            if (n > 0) return static_cast<size_t>(n);
        }
        // Nothing acknowledged yet and the window full: the server's next packet (an
        // acknowledgement or a window adjustment) lets the write go on.
        if (Clock::now() >= deadline) {
            return unexpected(ssh_error_text(LIBSSH2_ERROR_TIMEOUT,
                                             "timed out waiting for the server to take more data"));
        }
        // The guard above has gone out of scope, so other users of the session can send requests
        // during the wait, unless the caller holds the lock itself.
        wait_session_socket(session, 100);
    }
}

// With 10 bytes of which 4 are acknowledged, the next round offers the remaining 6. They must
// follow directly, as the library may already have sent them ahead. Empty input sends nothing and
// succeeds.
Status sftp_write_all(SftpHandle& file, std::string_view bytes) {
    while (!bytes.empty()) {
        VASHEL_ASSIGN_OR_RETURN(size_t n, sftp_write_some(file, bytes));
        bytes.remove_prefix(std::min(n, bytes.size()));
    }
    return ok_status();
}

// Without the permissions flag the type is unknown and the answer is false. For 040755 the mask
// leaves 040000, a directory.
bool sftp_attrs_dir(const LIBSSH2_SFTP_ATTRIBUTES& attrs) {
    return (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) != 0 &&
           (attrs.permissions & S_IFMT) == S_IFDIR;
}

// Of use with OwnAttributes; attributes fetched with FollowLinks describe the link's target.
bool sftp_attrs_symlink(const LIBSSH2_SFTP_ATTRIBUTES& attrs) {
    return (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) != 0 &&
           (attrs.permissions & S_IFMT) == S_IFLNK;
}

}  // namespace vashel
