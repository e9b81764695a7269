/*
 * Runs one SSH shell on its own thread. A loop passes remote output to the front end, applies size
 * changes, writes queued input and sends keepalives until the cancel flag is set or a round
 * returns an End. libssh2 is non-blocking meanwhile, so a busy socket shows up as a transient
 * error, and unfinished input is carried into the next round. Output events are emitted without
 * the session's lock. At the end the socket callbacks are put back, and the registry entry is
 * removed if it still belongs to this connect.
 */
#include "ssh/ssh_terminal_worker.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>

#include "audit/audit.h"
#include "core/events.h"
#include "core/utf8.h"
#include "ssh/internal/active_sessions.h"
#include "ssh/ssh_log.h"
#include "ssh/ssh_records.h"
#include "ssh/ssh_registries.h"
#include "terminal/terminal_events.h"

namespace vashel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadBufferSize = 65536;
constexpr size_t kBatchLimit = 524288;  // stop reading stdout once the batch holds this much
// Queued input and the cancel flag do not wake the poll, so this also bounds how long they go
// unnoticed in an idle session.
constexpr auto kIdleWait = std::chrono::milliseconds(1);
constexpr auto kResizeWait = std::chrono::milliseconds(1000);
// Limit for each blocking call in finish_canceled.
constexpr long kCloseTimeoutMs = 1000;

// Bytes that crossed the session's socket, counted by its send and receive callbacks. A
// keepalive that is followed by no received byte at all within one interval went unanswered.
struct WireCounters {
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> sent{0};
};

ssize_t counting_recv(libssh2_socket_t socket, void* buffer, size_t length, int flags,
                      void** abstract) {
    const ssize_t n = ::recv(socket, buffer, length, flags);
    // libssh2 reads a negative callback result as a negated errno and takes -EAGAIN as "would
    // block"; the plain -1 of recv would lose that difference.
    if (n < 0) return -errno;
    // libssh2 passes the address of the session's abstract pointer, which run() has set to the
    // worker's counters.
    if (abstract != nullptr && *abstract != nullptr) {
        static_cast<WireCounters*>(*abstract)->received += static_cast<uint64_t>(n);
    }
    return n;
}

ssize_t counting_send(libssh2_socket_t socket, const void* buffer, size_t length, int flags,
                      void** abstract) {
    // The flags must be passed on unchanged, since libssh2 uses them to suppress SIGPIPE where the
    // platform allows it.
    const ssize_t n = ::send(socket, buffer, length, flags);
    if (n < 0) return -errno;
    if (abstract != nullptr && *abstract != nullptr) {
        static_cast<WireCounters*>(*abstract)->sent += static_cast<uint64_t>(n);
    }
    return n;
}

int last_error_code(SshSession& session) {
    return libssh2_session_last_errno(session.raw());
}

std::string last_error_message(SshSession& session) {
    char* message = nullptr;
    int length = 0;
    // With 0 as the last argument the message stays libssh2's own memory: it is copied below and
    // must not be freed.
    libssh2_session_last_error(session.raw(), &message, &length, 0);
    if (message == nullptr || length <= 0) return "unknown error";
    return std::string(message, static_cast<size_t>(length));
}

// The name of the I/O error kind a libssh2 code stands for.
const char* io_kind_name(int code) {
    switch (code) {
        case LIBSSH2_ERROR_EAGAIN: return "WouldBlock";
        case LIBSSH2_ERROR_TIMEOUT: return "TimedOut";
        case LIBSSH2_ERROR_SOCKET_SEND: return "BrokenPipe";
        case LIBSSH2_ERROR_SOCKET_RECV: return "ConnectionReset";
        case LIBSSH2_ERROR_SOCKET_DISCONNECT: return "ConnectionAborted";
        default: return "Other";
    }
}

// A socket error in this list is only a candidate for a retry; is_transient_channel_error also
// checks that the connection still stands.
bool is_busy_code(int code) {
    return code == LIBSSH2_ERROR_EAGAIN || code == LIBSSH2_ERROR_SOCKET_RECV ||
           code == LIBSSH2_ERROR_SOCKET_SEND;
}

// Whether the peer may still send: no end of stream and no error pending on the socket.
bool socket_alive(int socket) {
    char byte = 0;
    // MSG_PEEK leaves the byte in place for libssh2, as taking it would corrupt the encrypted
    // stream. MSG_DONTWAIT keeps the test from blocking.
    const ssize_t n = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return true;
    if (n == 0) return false;
    // EAGAIN means that the connection is open with nothing to read, and EINTR says nothing
    // against it.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

std::string optional_field(const char* text, size_t length) {
    if (text == nullptr) return "None";
    return fmt::format("Some(\"{}\")", std::string_view(text, length));
}

enum class EndReason { RemoteClosed, ReadError, WriteClosed, WriteError, KeepaliveTimeout };

struct EndInfo {
    const char* user_text;
    const char* audit_detail;  // nullptr: no audit event
    bool exit_event;
};

// Maps an end reason to what the user reads and what is recorded. A remote close and a keepalive
// timeout also send the exit event; the read and write failures send only the error status. The
// return after the switch covers a value outside the enumerators.
EndInfo end_info(EndReason reason) {
    switch (reason) {
        case EndReason::RemoteClosed:
            return {"Connection closed by remote host.",
                    "Session closed · remote host disconnected", true};
        case EndReason::ReadError:
            return {"Connection lost.", "Session closed · connection lost", false};
        case EndReason::WriteClosed: return {"Connection lost (write closed).", nullptr, false};
        case EndReason::WriteError:
            return {"Connection lost (write error).", "Session closed · connection lost", false};
        case EndReason::KeepaliveTimeout:
            return {"Connection lost (keepalive timeout).", "Session closed · keepalive timeout",
                    true};
    }
    return {"Connection lost.", nullptr, false};
}

struct End {
    EndReason reason;
    std::string log_line;  // empty: none
};

// The loop and its state for one session. It refers to the start record, which must outlive it,
// and run() is meant to be called once. While run() is active the libssh2 session holds the
// address of m_wire, so the object must stay where it is until common_end has restored the
// session.
class Worker {
  public:
    explicit Worker(SshWorkerStart& start)
        : m_start(start),
          m_session(*start.session),
          m_channel(*start.channel),
          m_output_event(terminal_output_event(start.session_id)),
          m_status_event(terminal_status_event(start.session_id)),
          m_exit_event(terminal_exit_event(start.session_id)),
          m_read_buffer(kReadBufferSize) {
        m_batch.reserve(kBatchLimit);
    }

    void run() {
        {
            auto guard = m_session.lock();
            // From here on, calls that cannot proceed return LIBSSH2_ERROR_EAGAIN, which lets a
            // single thread serve output, input and keepalives in turn.
            libssh2_session_set_blocking(m_session.raw(), 0);
            // The counters are put in place before the callbacks that use them, all under one
            // lock, and the earlier values are kept for common_end.
            m_saved_abstract = *libssh2_session_abstract(m_session.raw());
            *libssh2_session_abstract(m_session.raw()) = &m_wire;
            m_saved_recv = libssh2_session_callback_set2(
                m_session.raw(), LIBSSH2_CALLBACK_RECV,
                reinterpret_cast<libssh2_cb_generic*>(&counting_recv));
            m_saved_send = libssh2_session_callback_set2(
                m_session.raw(), LIBSSH2_CALLBACK_SEND,
                reinterpret_cast<libssh2_cb_generic*>(&counting_send));
        }
        // Makes the first keepalive due one interval after the start, not at once.
        m_last_keepalive = Clock::now();

        std::optional<End> end;
        // If a cancel arrives during a round that also finds an end, the end wins here, and
        // finish() then leaves out the front-end events.
        while (!canceled()) {
            end = round();
            if (end.has_value()) break;
        }
        if (end.has_value()) {
            finish(*end);
        } else {
            finish_canceled();
        }
        common_end();
    }

  private:
    bool canceled() const { return m_start.cancel->load(); }
    void log(std::string_view message) { ssh_log(m_start.session_id, message); }

    // One pass over the four jobs. Output comes first and is emitted even when the read found the
    // end, so the last bytes reach the front end before the closing message. Returns a value only
    // when the session is over.
    std::optional<End> round() {
        bool activity = false;
        bool write_blocked = false;
        // A pause stops the reading of output, not input or keepalives. Unread output uses up the
        // SSH channel's window, and the remote side then has to stop sending.
        const bool paused = m_start.paused->load();
        std::optional<End> end;
        {
            auto guard = m_session.lock();
            if (!paused) end = read_output(activity);
        }
        if (!m_batch.empty()) {
            if (!canceled()) emit_text_event(m_output_event, std::move(m_batch));
            // A moved-from string has an unspecified content, so it is cleared explicitly; reserve
            // then restores the capacity that the move may have taken.
            m_batch.clear();
            m_batch.reserve(kBatchLimit);
        }
        if (end.has_value()) return end;

        apply_resizes(activity);
        {
            auto guard = m_session.lock();
            // Both steps run under one lock, and keepalive learns from write_blocked whether
            // libssh2 still has an unfinished write.
            if (auto write_end = write_input(activity, write_blocked)) return write_end;
            if (auto keepalive_end = keepalive(write_blocked, paused)) return keepalive_end;
        }
        if (!activity) wait_idle(paused);
        return std::nullopt;
    }

    // A read can end inside a UTF-8 character, for example after the first two of the three bytes
    // E2 82 AC. The pending buffer carries state between reads, and each stream has its own, so
    // the bytes of stdout and stderr are not joined into one character.
    void append_output(std::vector<uint8_t>& pending, size_t n) {
        m_batch += decode_utf8_chunk(
            pending, std::string_view(reinterpret_cast<const char*>(m_read_buffer.data()), n));
    }

    // Collects stdout and then stderr into the one batch that round() emits; the caller holds the
    // lock. An end found on stdout does not skip the stderr loop, so error output that has already
    // arrived is still shown.
    std::optional<End> read_output(bool& activity) {
        std::optional<End> end;
        for (;;) {
            const ssize_t n = libssh2_channel_read_ex(m_channel.raw(), 0,
                                                      reinterpret_cast<char*>(m_read_buffer.data()),
                                                      m_read_buffer.size());
            if (n > 0) {
                activity = true;
                append_output(m_pending_stdout, static_cast<size_t>(n));
                // Tested after appending, so the batch can exceed the limit by one decoded read.
                // The rest waits for the next round, which gives input and keepalives their turn
                // under heavy output.
                if (m_batch.size() >= kBatchLimit) break;
                continue;
            }
            // A non-blocking read with no data yet answers EAGAIN, so zero means that the remote
            // side has ended the stream.
            if (n == 0) {
                end = End{EndReason::RemoteClosed,
                          fmt::format("disconnect reason=channel_read_eof channel_state={} "
                                      "session_last_error={}",
                                      channel_state_text(m_channel), ssh_error_text(m_session))};
                break;
            }
            const int code = static_cast<int>(n);
            if (is_transient_channel_error(m_session, m_channel, code)) break;
            end = End{EndReason::ReadError,
                      fmt::format("disconnect reason=channel_read error={} io_kind={} "
                                  "session_last_error={} channel_state={}",
                                  last_error_message(m_session), io_kind_name(code),
                                  ssh_error_text(m_session), channel_state_text(m_channel))};
            break;
        }
        while (!m_stderr_disabled) {
            const ssize_t n = libssh2_channel_read_ex(m_channel.raw(), SSH_EXTENDED_DATA_STDERR,
                                                      reinterpret_cast<char*>(m_read_buffer.data()),
                                                      m_read_buffer.size());
            if (n > 0) {
                activity = true;
                append_output(m_pending_stderr, static_cast<size_t>(n));
                continue;
            }
            // Zero or a transient error stops only this pass. Any other error switches stderr off
            // for the rest of the session, and the session goes on with stdout.
            if (n == 0 || is_transient_channel_error(m_session, m_channel, static_cast<int>(n))) {
                break;
            }
            log(fmt::format("stderr stream disabled due to error={}",
                            last_error_message(m_session)));
            m_stderr_disabled = true;
        }
        return end;
    }

    // A size change is a small message; one that finds the socket busy is retried briefly.
    void apply_resizes(bool& activity) {
        std::pair<uint16_t, uint16_t> size;
        // Queued sizes are sent in the order they came, so the newest is the last one applied.
        while (m_start.resize.try_recv(size) == RecvStatus::Value) {
            activity = true;
            const auto deadline = Clock::now() + kResizeWait;
            // Held through the retries, because after EAGAIN libssh2 expects the same request
            // again before another one is started on the session.
            auto guard = m_session.lock();
            // The loop repeats only on EAGAIN and for at most about one second. Any other result,
            // even a failure, ends it; a broken connection is left for the read and write steps to
            // report.
            while (libssh2_channel_request_pty_size_ex(m_channel.raw(), size.first, size.second, 0,
                                                       0) == LIBSSH2_ERROR_EAGAIN &&
                   Clock::now() < deadline) {
                // Waits up to 10 ms, less if libssh2 has data to send and the socket becomes
                // writable.
                wait_socket(false, std::chrono::milliseconds(10));
            }
        }
    }

    // Sends at most one queued buffer per round. A buffer that libssh2 takes only in part stays in
    // m_pending_write, and no further one is fetched until it is finished, which keeps the input
    // in order. If 4 of 10 bytes are accepted before EAGAIN, m_written stays 4 and the next round
    // continues at byte 4.
    std::optional<End> write_input(bool& activity, bool& write_blocked) {
        if (!m_pending_write.has_value()) {
            std::vector<uint8_t> buffer;
            if (m_start.input.try_recv(buffer) == RecvStatus::Value && !buffer.empty()) {
                m_pending_write.emplace(std::move(buffer));
                m_written = 0;
            }
        }
        if (!m_pending_write.has_value()) return std::nullopt;
        const auto& data = *m_pending_write;
        while (m_written < data.size()) {
            const ssize_t n = libssh2_channel_write_ex(
                m_channel.raw(), 0, reinterpret_cast<const char*>(data.data() + m_written),
                data.size() - m_written);
            if (n > 0) {
                m_written += static_cast<size_t>(n);
                continue;
            }
            // This end has no log line, and end_info gives it no audit detail, so only the front
            // end is told.
            if (n == 0) return End{EndReason::WriteClosed, {}};
            const int code = static_cast<int>(n);
            if (is_transient_channel_error(m_session, m_channel, code)) {
                write_blocked = true;
                // Counts as activity so that round() skips its idle wait and the write is tried
                // again at once.
                activity = true;
                return std::nullopt;
            }
            return End{EndReason::WriteError,
                       fmt::format("disconnect reason=channel_write error={} io_kind={} "
                                   "session_last_error={} channel_state={}",
                                   last_error_message(m_session), io_kind_name(code),
                                   ssh_error_text(m_session), channel_state_text(m_channel))};
        }
        // libssh2 sends written data at once; its channel flush would discard unread output.
        m_pending_write.reset();
        activity = true;
        return std::nullopt;
    }

    // Sends a keepalive when one is due and counts failures, where an unanswered probe is a
    // failure as well as a send error. With an interval of 5000 ms and a limit of 10, a server
    // that is silent from the start gets its first probe after about 5 s, the first failure is
    // counted at about 10 s, and the tenth ends the session at about 55 s.
    std::optional<End> keepalive(bool write_blocked, bool paused) {
        const auto now = Clock::now();
        // While a write is unfinished, no other packet may be started. The timestamp is left alone
        // in that case, so the keepalive is tried as soon as the write is done.
        if (now - m_last_keepalive < std::chrono::milliseconds(m_start.keepalive_interval_ms) ||
            write_blocked || m_pending_write.has_value()) {
            return std::nullopt;
        }
        // Set before the outcome is known, so a failed keepalive is repeated one full interval
        // later and not in the next round.
        m_last_keepalive = now;
        // While paused the socket is not read, so a missing reply says nothing.
        const bool unanswered =
            !paused && m_probe_outstanding && m_wire.received.load() == m_received_at_probe;
        const uint64_t sent_before = m_wire.sent.load();
        int seconds_to_next = 0;
        const int rc = libssh2_keepalive_send(m_session.raw(), &seconds_to_next);
        // libssh2 returns 0 also when its own interval has not passed and nothing was sent. It
        // counts in whole seconds: with 1500 ms configured, this method calls it every 1.5 s but
        // the library's interval is 2 s. Only a change in the sent bytes proves that a probe went
        // out.
        if (m_wire.sent.load() != sent_before) {
            m_probe_outstanding = true;
            m_received_at_probe = m_wire.received.load();
        }
        // Forgets a probe sent during a pause, so that the first check after resuming does not
        // count it as unanswered.
        if (paused) m_probe_outstanding = false;

        if (rc == 0 && !unanswered) {
            // One good keepalive clears the count, so occasional failures do not add up over a
            // long session.
            m_keepalive_failures = 0;
            return std::nullopt;
        }
        const int code = last_error_code(m_session);
        // A busy socket neither adds to the failures nor clears them.
        if (rc != 0 && (code == LIBSSH2_ERROR_SOCKET_RECV || code == LIBSSH2_ERROR_EAGAIN)) {
            log(fmt::format("keepalive deferred (socket busy) error={} session_last_error={}",
                            last_error_message(m_session), ssh_error_text(m_session)));
            return std::nullopt;
        }
        const std::string error =
            rc != 0 ? last_error_message(m_session) : std::string("no reply from server");
        ++m_keepalive_failures;
        if (m_keepalive_failures >= m_start.max_keepalive_failures) {
            return End{EndReason::KeepaliveTimeout,
                       fmt::format("disconnect reason=keepalive_send error={} failures={} "
                                   "max_failures={} session_last_error={}",
                                   error, m_keepalive_failures, m_start.max_keepalive_failures,
                                   ssh_error_text(m_session))};
        }
        log(
            fmt::format("keepalive retry error={} failures={}/{} channel_eof={} "
                        "session_last_error={}",
                        error, m_keepalive_failures, m_start.max_keepalive_failures,
                        libssh2_channel_eof(m_channel.raw()) == 1, ssh_error_text(m_session)));
        return std::nullopt;
    }

    // Waits for the socket (readable unless paused, writable when libssh2 waits to send) or
    // the idle time, whichever comes first.
    void wait_idle(bool paused) { wait_socket(!paused, kIdleWait); }

    // Sleeps in poll for at most the timeout. With no events requested it still wakes on a hang-up
    // or a socket error, which poll reports regardless. A return says nothing about the reason;
    // the callers simply try their work again.
    void wait_socket(bool readable, std::chrono::milliseconds timeout) {
        pollfd fd{m_session.socket(), 0, 0};
        if (readable) fd.events |= POLLIN;
        {
            auto guard = m_session.lock();
            // Writability is requested only while libssh2 has data to send. An idle socket is
            // nearly always writable, so asking for it every time would turn the wait into a busy
            // loop.
            if (libssh2_session_block_directions(m_session.raw()) &
                LIBSSH2_SESSION_BLOCK_OUTBOUND) {
                fd.events |= POLLOUT;
            }
        }
        (void)::poll(&fd, 1, static_cast<int>(timeout.count()));
    }

    // The log line and the audit event are written in any case; the message, the error status and
    // the exit event follow only if the session has not been cancelled meanwhile.
    void finish(const End& end) {
        const EndInfo info = end_info(end.reason);
        if (!end.log_line.empty()) log(end.log_line);
        if (info.audit_detail != nullptr) {
            append_audit_event("disconnect", m_start.user, m_start.host, info.audit_detail,
                               m_start.session_id);
        }
        if (canceled()) return;
        emit_text_event(m_output_event, fmt::format("\r\n\r\n[vashel] {}\r\n", info.user_text));
        emit_terminal_status_named(m_status_event, TerminalStatusEvent{"error", info.user_text});
        if (info.exit_event) emit_event(m_exit_event, Json());
    }

    void finish_canceled() {
        log("session canceled by user");
        append_audit_event("disconnect", m_start.user, m_start.host, "Session closed by user",
                           m_start.session_id);
        auto guard = m_session.lock();
        // Back to blocking, so that the close and disconnect messages are sent out instead of
        // stopping at EAGAIN. The timeout set next keeps an unresponsive peer from holding the
        // thread.
        libssh2_session_set_blocking(m_session.raw(), 1);
        libssh2_session_set_timeout(m_session.raw(), kCloseTimeoutMs);
        (void)libssh2_channel_close(m_channel.raw());
        (void)libssh2_session_disconnect_ex(m_session.raw(), SSH_DISCONNECT_BY_APPLICATION,
                                            "closed by user", "");
    }

    // The last step for both kinds of end: it detaches the worker from the libssh2 session first
    // and then from the registries.
    void common_end() {
        if (!m_batch.empty() && !canceled()) emit_text_event(m_output_event, std::move(m_batch));
        log("ssh worker exiting");
        {
            auto guard = m_session.lock();
            // Freeing the channel and the session after this Worker is gone can still send and
            // receive. With the counting callbacks left in place, that would write into the
            // destroyed m_wire.
            libssh2_session_callback_set2(m_session.raw(), LIBSSH2_CALLBACK_RECV, m_saved_recv);
            libssh2_session_callback_set2(m_session.raw(), LIBSSH2_CALLBACK_SEND, m_saved_send);
            *libssh2_session_abstract(m_session.raw()) = m_saved_abstract;
        }
        // Lives outside the locked block, so the terminal is destroyed after the registry's lock
        // is released.
        TerminalSessionPtr removed;
        {
            auto guard = terminal_sessions().lock();
            if (!guard.has_value()) return;
            const auto* entry =
                dynamic_cast<SshShellTerminal*>(terminal_sessions_get(**guard, m_start.session_id));
            // The id may by now belong to a terminal of another kind, for which the cast gives
            // null, or to a newer SSH connect with a different flag object. In both cases the
            // entry, its MCP details and the sessions file are left alone.
            if (entry == nullptr || entry->cancel_flag() != m_start.cancel) return;
            removed = terminal_sessions_remove(**guard, m_start.session_id);
        }
        removed.reset();
        {
            auto guard = lock_mcp_session_info();
            if (guard.has_value()) (void)mcp_session_info_remove(**guard, m_start.session_id);
        }
        write_active_sessions_file();
    }

    SshWorkerStart& m_start;
    SshSession& m_session;
    SshChannel& m_channel;
    const std::string m_output_event;
    const std::string m_status_event;
    const std::string m_exit_event;
    std::vector<uint8_t> m_read_buffer;
    std::string m_batch;
    std::vector<uint8_t> m_pending_stdout;
    std::vector<uint8_t> m_pending_stderr;
    bool m_stderr_disabled = false;
    // The input buffer being sent; m_written is the number of its bytes that libssh2 has accepted.
    std::optional<std::vector<uint8_t>> m_pending_write;
    size_t m_written = 0;
    Clock::time_point m_last_keepalive;
    uint32_t m_keepalive_failures = 0;
    WireCounters m_wire;
    // Set once a keepalive has put bytes on the socket and cleared only by a pause. An answer
    // shows up as m_wire.received moving away from m_received_at_probe, not as a change of this
    // flag.
    bool m_probe_outstanding = false;
    uint64_t m_received_at_probe = 0;
    void* m_saved_abstract = nullptr;
    libssh2_cb_generic* m_saved_recv = nullptr;
    libssh2_cb_generic* m_saved_send = nullptr;
};

}  // namespace

// Takes the lock itself, which is recursive, so the worker can call it with the lock held. The
// message is formatted while the lock still protects libssh2's buffer.
std::string ssh_error_text(SshSession& session) {
    auto guard = session.lock();
    char* message = nullptr;
    int length = 0;
    const int code = libssh2_session_last_error(session.raw(), &message, &length, 0);
    if (code == 0) return "code=<none> message=<none>";
    return fmt::format("code={} message={}", code,
                       message != nullptr ? std::string_view(message, static_cast<size_t>(length))
                                          : std::string_view());
}

// Describes how the remote process ended, for the disconnect log lines. libssh2 also reports exit
// status 0 when no status has arrived, so a 0 here does not prove a successful exit.
std::string channel_state_text(SshChannel& channel) {
    auto guard = channel.session().lock();
    const int status = libssh2_channel_get_exit_status(channel.raw());
    char* signal = nullptr;
    size_t signal_length = 0;
    char* message = nullptr;
    size_t message_length = 0;
    char* lang = nullptr;
    size_t lang_length = 0;
    std::string signal_text;
    if (libssh2_channel_get_exit_signal(channel.raw(), &signal, &signal_length, &message,
                                        &message_length, &lang, &lang_length) != 0) {
        signal_text = fmt::format("error:{}", last_error_message(channel.session()));
    } else {
        signal_text =
            fmt::format("signal={} message={} lang={}", optional_field(signal, signal_length),
                        optional_field(message, message_length), optional_field(lang, lang_length));
    }
    LIBSSH2_SESSION* raw = channel.session().raw();
    // libssh2 allocates these strings for the caller, and they must be released through the same
    // session. The text built above holds copies.
    for (char* text : {signal, message, lang}) {
        if (text != nullptr) libssh2_free(raw, text);
    }
    return fmt::format("exit_status={} exit_signal={}", status, signal_text);
}

// Decides whether a failed channel call may be tried again. EAGAIN passes at once and a channel at
// its end never does otherwise. After that the session's recorded last error counts, not the code
// passed in: a recorded receive error, for instance, is transient only while socket_alive still
// finds the connection open.
bool is_transient_channel_error(SshSession& session, SshChannel& channel, int code) {
    if (code == LIBSSH2_ERROR_EAGAIN) return true;
    auto guard = session.lock();
    if (libssh2_channel_eof(channel.raw()) == 1) return false;
    const int last = last_error_code(session);
    if (!is_busy_code(last)) return false;
    // A socket error is only worth retrying while the connection itself is still there; a reset
    // or closed one would otherwise be retried for ever.
    return last == LIBSSH2_ERROR_EAGAIN || socket_alive(session.socket());
}

// Takes the start record by value, so the channel and the session live until this function
// returns, longer than the Worker that refers to them. Exceptions are logged here and do not leave
// the thread.
void ssh_session_worker(SshWorkerStart start) {
    try {
        Worker(start).run();
    } catch (const std::exception& error) {
        ssh_log(start.session_id, fmt::format("ssh worker failed: {}", error.what()));
    } catch (...) {
        ssh_log(start.session_id, "ssh worker failed");
    }
}

}  // namespace vashel
