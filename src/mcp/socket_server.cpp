/*
 * Serves MCP requests, one per line, to local clients over an abstract Unix socket, and lets the
 * program start, stop and query that server. An accept thread polls the listener, turns away
 * clients of other users and gives each remaining one a thread of its own. Control and accept
 * thread share two flags, one asking the loop to stop and one telling that it has ended, and the
 * server's state sits behind a lock. Stopping ends the accepting only; clients already connected
 * are served until they leave.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/error_text.h"
#include "core/fd.h"
#include "core/log.h"
#include "core/registry.h"
#include "core/thread.h"
#include "core/utf8.h"
#include "mcp/internal/mcp_tools.h"
#include "mcp/internal/socket_name.h"
#include "mcp/mcp.h"

namespace vashel {

namespace {

constexpr size_t kMaxLineBytes = 16 * 1024 * 1024;
// Also the longest an idle accept loop takes to notice the stop flag.
constexpr int kAcceptPollMs = 100;

using Flag = std::shared_ptr<std::atomic<bool>>;

// The thread must be joined before this is destroyed or replaced, because destroying a joinable
// std::thread terminates the process.
struct RunningServer {
    Flag stop;
    Flag ended;  // set by the accept thread as it leaves
    std::thread accept_thread;
};

// Present while a server runs.
using McpServerState = std::optional<RunningServer>;

LockedRegistry<McpServerState>& mcp_server_state() {
    // Allocated once and never freed, so no destructor meets a still joinable thread when the
    // process exits.
    static auto* state = new LockedRegistry<McpServerState>("failed to access mcp server state");
    return *state;
}

std::mutex& socket_name_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Callers hold socket_name_mutex() for as long as they use the reference.
std::string& socket_name() {
    static std::string name = kMcpSocketName;
    return name;
}

bool is_running(const McpServerState& server) {
    // A server can be present and yet not running, when its accept loop ended on its own after an
    // error.
    return server.has_value() && !server->ended->load();
}

// Takes the state lock itself; mcp_server_start and mcp_server_stop release theirs before they
// call it.
Expected<McpStatus> lock_mcp_server_state() {
    VASHEL_ASSIGN_OR_RETURN(auto guard, mcp_server_state().lock());
    return McpStatus{is_running(*guard)};
}

// The peer's credentials of a connected local socket; for a client, those of the listener.
std::optional<ucred> peer_credentials(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    // A short answer would leave fields at their initial zero, and uid 0 is root.
    if (length != sizeof credentials) return std::nullopt;
    return credentials;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE, which by
        // default ends the process. A send may also take only part of the bytes, hence the loop.
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

// Serves one client until it disconnects, a read or write fails, a line is not UTF-8 or grows
// past 16 MiB; requests are answered one after another, in order.
void mcp_client_thread(ScopedFd connection) {
    ScopedFd writer(::fcntl(connection.get(), F_DUPFD_CLOEXEC, 0));
    if (!writer.valid()) return;
    std::string line;
    char buffer[8192];
    for (;;) {
        ssize_t got = ::read(connection.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return;
        if (got == 0) {
            // A last line without a line feed counts too.
            if (!line.empty() && is_valid_utf8(line)) {
                if (auto reply = mcp_reply_line(line)) (void)send_all(writer.get(), reply->text());
            }
            return;
        }
        std::string_view chunk(buffer, static_cast<size_t>(got));
        // One read may hold several lines or only part of one. For `a` and a line feed followed by
        // `b`, the first is answered now and `b` stays in `line` until the next read completes it.
        while (!chunk.empty()) {
            size_t nl = chunk.find('\n');
            line.append(chunk.substr(0, nl));
            // Checked before looking for the line feed, so a line that never ends stops growing at
            // the limit plus at most one buffer.
            if (line.size() > kMaxLineBytes) return;
            if (nl == std::string_view::npos) break;
            chunk.remove_prefix(nl + 1);
            if (!is_valid_utf8(line)) return;
            if (auto reply = mcp_reply_line(line)) {
                if (!send_all(writer.get(), reply->text())) return;
            }
            line.clear();
        }
    }
}

bool transient_accept_error(int error) {
    // These concern one interrupted call or one lost connection, so the loop carries on; other
    // errors end the server.
    return error == EINTR || error == ECONNABORTED || error == EPROTO;
}

void mcp_accept_loop(ScopedFd listener, Flag stop, Flag ended) {
    struct MarkEnded {
        Flag flag;
        ~MarkEnded() { flag->store(true); }
    } mark_ended{ended};
    while (!stop->load()) {
        pollfd pfd{listener.get(), POLLIN, 0};
        int ready = ::poll(&pfd, 1, kAcceptPollMs);
        if (ready < 0 && errno != EINTR) break;
        // Covers both a time-out and an interrupted poll, and goes back to check the stop flag.
        if (ready <= 0) continue;
        // The listener is non-blocking, so a client that vanished after the poll gives EAGAIN
        // instead of a hang. The accepted socket does not inherit that mode, and the client thread
        // relies on blocking reads.
        ScopedFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.valid()) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || transient_accept_error(errno)) continue;
            log_line("vashel", fmt::format("mcp accept failed: {}", last_os_error_text()));
            break;
        }
        auto peer = peer_credentials(client.get());
        if (!peer || peer->uid != ::geteuid()) continue;  // closed without a word
        auto shared = std::make_shared<ScopedFd>(std::move(client));
        Status started =
            start_thread("mcp-client", [shared] { mcp_client_thread(std::move(*shared)); });
        // Without a thread the connection closes with `shared`; other clients are still served.
        if (!started.has_value()) log_line("vashel", "mcp client thread: " + started.error());
    }
    // Parameters outlive local objects, so the listener is closed by hand here, before mark_ended
    // sets the flag. Whoever sees `ended` can bind the name again.
    listener.reset();
}

// Who holds an abstract name that is already in use: a probe connects, reads the listener's
// credentials and closes without sending a byte.
std::string name_holder(const AbstractAddress& address) {
    // Non-blocking, so that a holder with a full backlog makes the connect fail at once instead of
    // stalling the start.
    ScopedFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.valid() ||
        ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address.address),
                  address.length) != 0) {
        return "(held by a socket that accepts no connections)";
    }
    auto credentials = peer_credentials(probe.get());
    if (!credentials) return "(held by a process whose credentials cannot be read)";
    if (credentials->uid == ::geteuid()) {
        return fmt::format("(held by process {} of this user)", credentials->pid);
    }
    return fmt::format("(held by process {} of another user, uid {})", credentials->pid,
                       credentials->uid);
}

Expected<ScopedFd> bind_listener() {
    std::string name;
    {
        std::lock_guard<std::mutex> lock(socket_name_mutex());
        name = socket_name();
    }
    const AbstractAddress address = abstract_socket_address(name);
    ScopedFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) {
        return unexpected(fmt::format("failed to bind local socket: {}", last_os_error_text()));
    }
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address.address),
               address.length) != 0) {
        // Saved at once, since the formatting and the probe below may overwrite errno.
        const int error = errno;
        std::string text = fmt::format("failed to bind local socket: {}", os_error_text(error));
        if (error == EADDRINUSE) text += " " + name_holder(address);
        return unexpected(std::move(text));
    }
    if (::listen(listener.get(), SOMAXCONN) != 0) {
        return unexpected(fmt::format("failed to bind local socket: {}", last_os_error_text()));
    }
    int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return unexpected(
            fmt::format("failed to set non-blocking on listener: {}", last_os_error_text()));
    }
    return listener;
}

}  // namespace

void set_mcp_socket_name_for_tests(std::string name) {
    // Affects only later starts; a running server stays bound to the name it copied.
    std::lock_guard<std::mutex> lock(socket_name_mutex());
    socket_name() = std::move(name);
}

AbstractAddress abstract_socket_address(const std::string& name) {
    AbstractAddress out;
    out.address.sun_family = AF_UNIX;
    // Linux marks an abstract name by a zero first byte in sun_path, so the text starts at index
    // 1. A name that does not fit in the rest is cut off.
    const size_t length = std::min(name.size(), sizeof out.address.sun_path - 1);
    std::memcpy(out.address.sun_path + 1, name.data(), length);
    // The kernel counts every byte of an abstract name, so the length must end with its last
    // character: a name of 6 bytes gives 2 + 1 + 6 = 9.
    out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    return out;
}

Expected<ScopedFd> connect_mcp_socket(const std::string& name) {
    const AbstractAddress address = abstract_socket_address(name);
    ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.address),
                                 address.length) != 0) {
        return unexpected(
            fmt::format("failed to connect to local socket: {}", last_os_error_text()));
    }
    auto credentials = peer_credentials(fd.get());
    if (!credentials) {
        return unexpected(
            fmt::format("failed to read the local socket's owner: {}", last_os_error_text()));
    }
    // Abstract names have no file permissions, so any local user can hold one. The descriptor is
    // handed out only when the holder has this user's id, before anything is sent.
    if (credentials->uid != ::geteuid()) {
        return unexpected(fmt::format("local socket is held by process {} of another user, uid {}",
                                      credentials->pid, credentials->uid));
    }
    return fd;
}

Json mcp_status_json(McpStatus status) {
    Json out = Json::object();
    out["running"] = status.running;
    return out;
}

Expected<McpStatus> mcp_server_start() {
    {
        // Held until the new server is stored, so two starts at the same time cannot both bind and
        // spawn.
        VASHEL_ASSIGN_OR_RETURN(auto guard, mcp_server_state().lock());
        McpServerState& server = *guard;
        if (is_running(server)) return unexpected("MCP server is already running");
        // An accept thread that ended on its own has left its loop: joining it is immediate.
        if (server && server->accept_thread.joinable()) server->accept_thread.join();
        server.reset();
        VASHEL_ASSIGN_OR_RETURN(ScopedFd listener, bind_listener());
        Flag stop = std::make_shared<std::atomic<bool>>(false);
        Flag ended = std::make_shared<std::atomic<bool>>(false);
        auto shared = std::make_shared<ScopedFd>(std::move(listener));
        auto thread = start_joinable_thread("vashel-mcp", [shared, stop, ended] {
            mcp_accept_loop(std::move(*shared), stop, ended);
        });
        if (!thread.has_value()) {
            // The state is already empty at this point, and the listener closes along with
            // `shared`, so a later start begins afresh.
            return unexpected(fmt::format("failed to spawn mcp server thread: {}", thread.error()));
        }
        server = RunningServer{stop, ended, std::move(thread).value()};
    }
    return lock_mcp_server_state();
}

Expected<McpStatus> mcp_server_stop() {
    McpServerState taken;
    {
        VASHEL_ASSIGN_OR_RETURN(auto guard, mcp_server_state().lock());
        // Taking the server out under the lock leaves the join to run without it, so status calls
        // need not wait for the accept loop. They report not running from here on.
        taken = std::exchange(*guard, std::nullopt);
    }
    if (!taken) return unexpected("MCP server is not running");
    // Must come before the join, which would otherwise wait for a loop that nobody told to stop.
    taken->stop->store(true);
    if (taken->accept_thread.joinable()) taken->accept_thread.join();
    return lock_mcp_server_state();
}

Expected<McpStatus> mcp_server_status() {
    return lock_mcp_server_state();
}

}  // namespace vashel
