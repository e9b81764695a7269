/*
 * Carries TCP connections through SSH in three shapes: a local listener with a fixed target, a
 * local listener whose clients name their target over SOCKS5, and a listener on the SSH server
 * whose connections go to a target reached from here. run_tunnel picks the accept loop, and the
 * loop hands each connection it takes on to a thread of its own. The two local shapes log in to
 * SSH again for each client, while the remote shape runs its channels over one shared session and
 * so depends on the session lock. The loops poll one shared stop flag, which the relays also
 * receive, and mark_finished must come after the last status.
 */
#include "tunnel/internal/tunnel.h"

#include <pthread.h>

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "core/thread.h"
#include "ssh/ssh_helpers.h"
#include "tunnel/internal/relay.h"
#include "tunnel/internal/socket_io.h"
#include "tunnel/internal/socks5.h"
#include "tunnel/internal/ssh_link.h"

namespace vashel {

void TunnelControl::record(const TunnelStatus& status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_last = status;
}

// The flag is set under the mutex so that a waiter cannot test it and then miss the wake-up. The
// lock is released before notify_all, so a woken waiter does not at once block on it.
void TunnelControl::mark_finished() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_finished = true;
    }
    m_cv.notify_all();
}

// Gives nothing while the thread runs, even if "active" was already recorded, so a caller can read
// any value as the end state. A thread that finished without recording a status counts as
// "stopped", with the other fields left at their defaults.
std::optional<TunnelStatus> TunnelControl::final_status() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_finished) return std::nullopt;
    if (m_last.has_value()) return m_last;
    TunnelStatus ended;
    ended.status = "stopped";
    return ended;
}

bool TunnelControl::wait_finished(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate covers a thread that finished before the call and wake-ups without cause.
    // After a time-out the result is the flag's value at that moment, so false means the thread
    // had not yet marked its end.
    return m_cv.wait_for(lock, timeout, [this] { return m_finished; });
}

std::string tunnel_kind_text(TunnelKind kind) {
    return std::string(tunnel_kind_name(kind));
}

namespace {

using ControlPtr = std::shared_ptr<TunnelControl>;

constexpr size_t kPumpBuffer = 131072;
constexpr size_t kSocksBuffer = 131072;
// A remote tunnel's connect to its local target; bounded so that nothing waits on it forever.
constexpr auto kTargetConnectTimeout = std::chrono::seconds(10);
// A SOCKS client has this long to send its greeting and request, and at most this many clients
// of one tunnel are in the handshake at once; clients beyond are closed when accepted. Together
// they keep idle clients from taking every descriptor of the process.
constexpr auto kSocksHandshakeTimeout = std::chrono::seconds(10);
constexpr int kMaxPendingHandshakes = 128;
// How long the listener waits when an accept failed for want of descriptors or memory.
constexpr auto kExhaustedAcceptWait = std::chrono::milliseconds(100);

void log_tunnel(const std::string& id, const std::string& text) {
    log_line(fmt::format("tunnel:{}", id), text);
}

struct Endpoints {
    std::string listen_host;
    uint16_t listen_port = 0;
    std::string target_host;
    uint16_t target_port = 0;
};

// Fills each unset field from the defaults of the tunnel's kind. A dynamic tunnel keeps an empty
// target host and port 0, because each of its clients names a target in the SOCKS request.
Endpoints effective_endpoints(const PortForwardConfig& t) {
    const ForwardDefaults& d = forward_defaults(t.kind);
    Endpoints e;
    e.listen_host = t.listen_host.value_or(d.listen_host);
    e.listen_port = t.listen_port.value_or(d.listen_port);
    if (t.kind != TunnelKind::Dynamic) {
        e.target_host = t.remote_host.value_or(d.target_host);
        e.target_port = t.remote_port.value_or(d.target_port);
    }
    return e;
}

// Builds a full status from the tunnel's settings, records it in the control and then emits it. It
// keeps references to the config and the endpoints, so both must outlive it; run_tunnel holds them
// as its own parameter and local.
class StatusReporter {
  public:
    StatusReporter(const PortForwardConfig& tunnel, const Endpoints& ends, ControlPtr control)
        : m_tunnel(tunnel), m_ends(ends), m_control(std::move(control)) {}

    void send(const std::string& status, std::optional<uint16_t> bound_port = std::nullopt,
              std::optional<std::string> error = std::nullopt, bool no_via = false) {
        TunnelStatus s;
        s.id = m_tunnel.id;
        s.label = m_tunnel.label;
        s.type = tunnel_kind_text(m_tunnel.kind);
        s.status = status;
        s.via = no_via ? kNoValue : m_tunnel.connection_id;
        s.error = std::move(error);
        // Local and remote mean this machine and the far side, not listener and target, so a
        // remote tunnel swaps the two. One that listens on server port 9000 for a target at port
        // 3000 here gets local_port 3000 and remote_port 9000.
        if (m_tunnel.kind == TunnelKind::Remote) {
            s.local_host = m_ends.target_host;
            s.local_port = m_ends.target_port;
            s.remote_host = m_ends.listen_host;
            s.remote_port = m_ends.listen_port;
        } else {
            s.local_host = m_ends.listen_host;
            // The port the listener really has replaces the configured one when the caller passes
            // it. Before the bind has succeeded there is none, and the configured port is shown.
            s.local_port = bound_port.value_or(m_ends.listen_port);
            bool local = m_tunnel.kind == TunnelKind::Local;
            s.remote_host = local ? m_ends.target_host : kNoValue;
            s.remote_port = local ? m_ends.target_port : 0;
        }
        m_control->record(s);
        emit_tunnel_status(m_tunnel.id, s);
    }

  private:
    const PortForwardConfig& m_tunnel;
    const Endpoints& m_ends;
    ControlPtr m_control;
};

// Opens a direct-tcpip channel on a blocking session.
Expected<ChannelPtr> open_direct_channel(const SshLinkPtr& link, const std::string& host,
                                         uint16_t port) {
    // Must run while the session still blocks: a null channel then means a failure, not "try
    // again". The lock is held until the error text is read, because that text belongs to the
    // session and a later call could replace it. The address and port 22 passed at the end are
    // what the server is told about the connection's origin; they do not choose where it goes.
    SshSession& session = *link->session;
    auto lock = session.lock();
    LIBSSH2_CHANNEL* channel =
        libssh2_channel_direct_tcpip_ex(session.raw(), host.c_str(), port, "127.0.0.1", 22);
    if (channel == nullptr) return unexpected(session.last_error_text());
    return std::make_unique<SshChannel>(link->session, channel);
}

// Called after the channel is open and before the relay starts, since opening relies on a blocking
// session while the relay has to serve both directions from one thread.
void make_nonblocking(SshLink& link, int client_fd) {
    link_set_blocking(*link.session, false);
    set_nonblocking(client_fd, true);
}

// Waits (bounded) for the server's close once it has sent its end of data, then closes.
void finish_channel(ChannelPtr& channel) {
    SshSession& session = channel->session();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
        int rc;
        {
            auto lock = session.lock();
            // Without the server's end of data there is nothing to wait for, as when the client
            // side ended first, and the polite close is skipped.
            if (!libssh2_channel_eof(channel->raw())) break;
            rc = link_call(session, [&] { return libssh2_channel_close(channel->raw()); });
            if (rc == 0) {
                rc =
                    link_call(session, [&] { return libssh2_channel_wait_closed(channel->raw()); });
            }
        }
        // Only "would block" is worth another pass; success and real errors both end the loop. The
        // wait happens after the lock is released, and the one-second deadline keeps a silent
        // server from holding the thread.
        if (rc != LIBSSH2_ERROR_EAGAIN) break;
        link_wait(session, 20);
    }
}

// Serves one client of a local tunnel from start to end on an SSH connection of its own, so a
// failure here is logged and costs this client alone; the tunnel's status does not change. The
// parameters are values because the thread can outlive the accept loop that started it.
void tunnel_local_pump(ScopedFd client, PortForwardConfig tunnel, ControlPtr control,
                       Endpoints ends, TunnelConnection conn) {
    auto fail = [&](const std::string& text) { log_tunnel(tunnel.id, "forward error: " + text); };
    auto link = tunnel_connect(conn);
    if (!link.has_value()) return fail(link.error());
    auto channel = open_direct_channel(*link, ends.target_host, ends.target_port);
    if (!channel.has_value()) {
        return fail(fmt::format("channel_direct_tcpip {}:{}: {}", ends.target_host,
                                ends.target_port, channel.error()));
    }
    make_nonblocking(**link, client.get());
    ChannelFar far(**channel, false);
    RelayEnd end = relay_bytes(client.get(), far, control->stop, kPumpBuffer);
    // The client is closed before the channel is finished, so it sees the end at once instead of
    // after up to a second of waiting for the server. After a failed write that wait is skipped
    // altogether.
    client.reset();
    bool write_failed = end == RelayEnd::FarWriteFailed || end == RelayEnd::NearWriteFailed;
    if (!write_failed) finish_channel(*channel);
    release_channel(*channel);
    if (end == RelayEnd::FarWriteFailed) fail("channel write");
    if (end == RelayEnd::NearWriteFailed) fail("local write");
}

// Counts one client in the handshake for as long as it lives.
class PendingHandshake {
  public:
    explicit PendingHandshake(std::shared_ptr<std::atomic<int>> count) : m_count(std::move(count)) {
        ++*m_count;
    }
    ~PendingHandshake() { done(); }
    PendingHandshake(const PendingHandshake&) = delete;
    PendingHandshake& operator=(const PendingHandshake&) = delete;
    void done() {
        // The exchange leaves the pointer null, so the count drops once even though done() runs
        // after the handshake and again from the destructor. If the thread never starts, the
        // destructor alone gives the place back.
        if (m_count) --*std::exchange(m_count, nullptr);
    }

  private:
    std::shared_ptr<std::atomic<int>> m_count;
};

// Like the local pump, but the client first says where it wants to go. The order is fixed:
// handshake, SSH connection, channel, success reply, relay. The client may send its own data once
// it has the success reply, so that reply has to wait until the channel exists.
void socks5_serve_client(ScopedFd client, PortForwardConfig tunnel, ControlPtr control,
                         TunnelConnection conn, std::shared_ptr<PendingHandshake> pending) {
    auto fail = [&](const std::string& text) { log_tunnel(tunnel.id, "socks5 error: " + text); };
    set_nonblocking(client.get(), true);
    auto target = socks5_handshake(client.get(), control->stop,
                                   std::chrono::steady_clock::now() + kSocksHandshakeTimeout);
    // Gives the place back now, not when the client leaves: the thread's closure holds the object
    // until the connection ends, and long transfers would otherwise use up the handshake limit.
    // With 128 clients relaying and none in the handshake, the count is 0 and new ones are still
    // accepted.
    pending->done();
    if (!target.has_value()) return fail(target.error());
    auto link = tunnel_connect(conn);
    if (!link.has_value()) return fail(link.error());
    auto channel = open_direct_channel(*link, target->host, target->port);
    if (!channel.has_value()) {
        (void)socks5_write_reply(client.get(), kSocks5HostUnreachable);
        return fail("channel: " + channel.error());
    }
    if (!socks5_write_reply(client.get(), kSocks5Success)) return fail("socks5: write reply");
    make_nonblocking(**link, client.get());
    ChannelFar far(**channel, false);
    RelayEnd end = relay_bytes(client.get(), far, control->stop, kSocksBuffer);
    client.reset();
    bool write_failed = end == RelayEnd::FarWriteFailed || end == RelayEnd::NearWriteFailed;
    if (!write_failed) finish_channel(*channel);
    release_channel(*channel);
    if (end == RelayEnd::FarWriteFailed) fail("channel write");
    if (end == RelayEnd::NearWriteFailed) fail("client write");
}

// Binds first and logs in second, so a port already in use is reported without contacting the
// server. "active" is sent after both have worked. Each early return sends its own status, and the
// listener closes when the function returns.
void run_listening(const PortForwardConfig& tunnel, const TunnelConnection& conn,
                   const ControlPtr& control, const Endpoints& ends, StatusReporter& report) {
    std::string address = address_text(ends.listen_host, ends.listen_port);
    auto listener = bind_listener(ends.listen_host, ends.listen_port);
    if (!listener.has_value()) {
        bool local = tunnel.kind == TunnelKind::Local;
        report.send("error", std::nullopt, fmt::format("bind {}: {}", address, listener.error()),
                    local);
        return;
    }
    set_nonblocking(listener->fd.get(), true);
    // One SSH connection first, closed again at once: a login that cannot succeed (refused
    // credentials, an unknown or changed host key) shows as the tunnel's error instead of
    // failing every forwarded connection with a line on stderr only.
    if (auto probe = tunnel_connect(conn); !probe.has_value()) {
        report.send("error", std::nullopt, "SSH connect: " + probe.error());
        return;
    }
    // The test login can take a while, and a stop may have come during it; without this check the
    // tunnel would report "active" just before "stopped".
    if (control->stop.load()) {
        report.send("stopped");
        return;
    }
    report.send("active", listener->port);
    auto handshakes = std::make_shared<std::atomic<int>>(0);
    bool exhausted = false;
    while (!control->stop.load()) {
        AcceptResult accepted = accept_nonblocking(listener->fd.get());
        if (accepted.kind == IoKind::WouldBlock) {
            pollfd p{listener->fd.get(), POLLIN, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        // Running out of descriptors or memory passes, so the tunnel stays up and tries again. The
        // flag limits the log to one line per shortage: ten failed accepts in a row log once, and
        // the next accepted client arms it again.
        if (accepted.kind != IoKind::Data && accepted.exhausted) {
            // The connection stays queued; it is taken once descriptors are free again.
            if (!exhausted) log_tunnel(tunnel.id, "accept error: " + accepted.error + "; waiting");
            exhausted = true;
            std::this_thread::sleep_for(kExhaustedAcceptWait);
            continue;
        }
        if (accepted.kind != IoKind::Data) {
            if (tunnel.kind == TunnelKind::Local) {
                log_tunnel(tunnel.id, "accept error: " + accepted.error);
            }
            // Any other accept failure ends the tunnel with "error". The stop flag stays unset, so
            // connections already relaying go on until they end or somebody stops the tunnel.
            report.send("error", listener->port, "accept error: " + accepted.error);
            return;
        }
        exhausted = false;
        if (tunnel.kind == TunnelKind::Dynamic && handshakes->load() >= kMaxPendingHandshakes) {
            continue;  // closed at once
        }
        set_nonblocking(accepted.fd.get(), false);
        bool started;
        if (tunnel.kind == TunnelKind::Local) {
            // The shared pointer keeps the closure copyable while the descriptor itself is moved,
            // not copied. If no thread starts, the last pointer to go closes the client.
            auto fd = std::make_shared<ScopedFd>(std::move(accepted.fd));
            started = start_thread("tunnel-pump", [fd, tunnel, control, ends, conn] {
                          tunnel_local_pump(std::move(*fd), tunnel, control, ends, conn);
                      }).has_value();
        } else {
            // Counted here rather than in the new thread, so the limit check for the next client
            // already sees this one even if its thread has not run yet.
            auto pending = std::make_shared<PendingHandshake>(handshakes);
            auto fd = std::make_shared<ScopedFd>(std::move(accepted.fd));
            started = start_thread("tunnel-socks", [fd, tunnel, control, conn, pending] {
                          socks5_serve_client(std::move(*fd), tunnel, control, conn, pending);
                      }).has_value();
        }
        if (!started) {
            report.send("error", listener->port, "could not start a connection thread");
            return;
        }
    }
    report.send("stopped");
}

// Serves one connection that arrived at the server's listener: connects to the target from this
// machine and relays between the two. The channel shares its session with the accept loop and the
// other pumps, so the close is made under the session lock.
void tunnel_remote_pump(ChannelPtr channel, ControlPtr control, std::string tunnel_id,
                        Endpoints ends) {
    std::string address = address_text(ends.target_host, ends.target_port);
    auto socket =
        tcp_connect_with_timeout(ends.target_host, ends.target_port, kTargetConnectTimeout);
    SshSession& session = channel->session();
    auto close_channel = [&] {
        auto lock = session.lock();
        (void)link_call(session, [&] { return libssh2_channel_close(channel->raw()); });
    };
    if (!socket.has_value()) {
        log_tunnel(tunnel_id,
                   fmt::format("remote\xE2\x86\x92local connect {}: {}", address, socket.error()));
        // The channel is closed when the target cannot be reached, so the peer on the server's
        // side sees its connection end instead of hanging.
        close_channel();
        release_channel(channel);
        return;
    }
    ScopedFd fd = std::move(socket).value();
    set_nonblocking(fd.get(), true);
    ChannelFar far(*channel, true);
    RelayEnd end = relay_bytes(fd.get(), far, control->stop, kPumpBuffer);
    if (end != RelayEnd::FarWriteFailed && end != RelayEnd::NearWriteFailed) {
        ::shutdown(fd.get(), SHUT_RDWR);
        close_channel();
    }
    release_channel(channel);
}

// The SSH library's error for a refused forward request; libssh2 may have recorded no message.
std::string forward_error(SshSession& session) {
    // With 0 as the last argument the library keeps ownership of the message, so it must not be
    // freed here. The number code is used when there is no text, which keeps the reported error
    // meaningful.
    char* message = nullptr;
    int length = 0;
    int code = libssh2_session_last_error(session.raw(), &message, &length, 0);
    if (message == nullptr || length == 0) return ssh_error_text(code, "no other error listed");
    return session.last_error_text();
}

// Uses one SSH session for the listener and all its channels. Each library call takes the session
// lock for a short time and the waits are outside it, which lets the pump threads move data
// between two accept attempts.
void run_remote(const PortForwardConfig& tunnel, const TunnelConnection& conn,
                const ControlPtr& control, const Endpoints& ends, StatusReporter& report) {
    auto connected = tunnel_connect(conn);
    if (!connected.has_value()) {
        report.send("error", std::nullopt, "SSH connect: " + connected.error());
        return;
    }
    SshLinkPtr link = std::move(connected).value();
    SshSession& session = *link->session;
    link_set_blocking(session, false);

    // The forward request, without blocking, so that a stop is seen while the server answers.
    LIBSSH2_LISTENER* listener = nullptr;
    while (true) {
        std::string error;
        {
            auto lock = session.lock();
            int bound = 0;
            listener = link_call_ptr(session, [&] {
                return libssh2_channel_forward_listen_ex(session.raw(), ends.listen_host.c_str(),
                                                         ends.listen_port, &bound, 16);
            });
            // A null listener means either "not answered yet" or a refusal. The two are told apart
            // under the same lock, before another call changes the session's last error. An empty
            // text afterwards means the request is repeated after a wait.
            if (listener == nullptr && !link_would_block(session)) error = forward_error(session);
        }
        if (listener != nullptr) break;
        if (!error.empty()) {
            report.send("error", std::nullopt, "channel_forward_listen: " + error);
            return;
        }
        if (control->stop.load()) {
            report.send("stopped");
            return;
        }
        link_wait(session, 100);
    }

    report.send("active");
    // Set when the loop ends on its own; the tunnel then says why instead of "stopped".
    std::optional<std::string> ended_by;
    while (!control->stop.load()) {
        LIBSSH2_CHANNEL* accepted;
        std::string error;
        {
            auto lock = session.lock();
            accepted =
                link_call_ptr(session, [&] { return libssh2_channel_forward_accept(listener); });
            if (accepted == nullptr && !link_would_block(session)) {
                error = session.last_error_text();
            }
        }
        if (accepted == nullptr) {
            if (!error.empty()) {
                log_tunnel(tunnel.id, "accept_forward error: " + error);
                ended_by = "accept_forward error: " + error;
                break;
            }
            link_wait(session, 100);
            continue;
        }
        // The raw channel gets an owner at once, so it is released if the thread does not start.
        // The closure also holds the link, because the pump may still use the session after this
        // function has returned.
        auto channel =
            std::make_shared<ChannelPtr>(std::make_unique<SshChannel>(link->session, accepted));
        bool started = start_thread("tunnel-pump", [link, channel, control, id = tunnel.id, ends] {
                           tunnel_remote_pump(std::move(*channel), control, id, ends);
                       }).has_value();
        if (!started) {
            ended_by = "could not start a connection thread";
            break;
        }
    }
    // The status goes out before the cancel below, so listeners hear of the end without waiting
    // for the server.
    if (ended_by.has_value()) {
        report.send("error", std::nullopt, *ended_by);
    } else {
        report.send("stopped");
    }
    // Asks the server to stop listening, for at most two seconds. That is shorter than the three
    // seconds a stop waits for this thread, so a slow answer here normally still ends in a join.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
        int rc;
        {
            auto lock = session.lock();
            rc = link_call(session, [&] { return libssh2_channel_forward_cancel(listener); });
        }
        if (rc != LIBSSH2_ERROR_EAGAIN) break;
        link_wait(session, 50);
    }
}

void name_this_thread(const std::string& id) {
    std::string name = "tunnel-" + id;
    // Linux takes thread names of at most 15 bytes and refuses longer ones, so "tunnel-" leaves 8
    // bytes for the id. If a three-byte character fills bytes 14 to 16, byte 15 is a continuation
    // byte; the cut moves back to 14 and the whole character goes.
    if (name.size() > 15) {
        size_t cut = 15;
        // Never leave half a UTF-8 sequence at the end of the name.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;
        name.resize(cut);
    }
    pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

// Takes everything by value, so the thread depends on nothing its starter owns. An exception from
// either loop becomes an "error" status instead of ending the process.
void run_tunnel(PortForwardConfig tunnel, TunnelConnection conn, ControlPtr control) {
    name_this_thread(tunnel.id);
    Endpoints ends = effective_endpoints(tunnel);
    StatusReporter report(tunnel, ends, control);
    try {
        if (tunnel.kind == TunnelKind::Remote) {
            run_remote(tunnel, conn, control, ends, report);
        } else {
            run_listening(tunnel, conn, control, ends, report);
        }
    } catch (const std::exception& e) {
        report.send("error", std::nullopt, e.what());
    }
    // Comes after every status, because final_status treats the last recorded one as final from
    // here on. Little is left to run afterwards, so a join that follows wait_finished is short.
    control->mark_finished();
}

}  // namespace vashel
