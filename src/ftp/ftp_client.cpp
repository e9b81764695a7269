#include "ftp/internal/ftp_client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/error_text.h"

namespace vashel::ftp {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollSlice{200};
constexpr size_t kChunk = 8192;
constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kMaxReplyLines = 10000;
constexpr size_t kMaxListing = 256 * 1024 * 1024;
constexpr std::chrono::milliseconds kDrainTimeout{5000};

bool cancelled(const std::atomic<bool>* cancel) {
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

std::string cancelled_text() {
    return "operation cancelled";
}

// Polls `fd` for `events` in short slices until ready, the deadline or a cancel; the cause text
// (without "Connection error: ") on failure.
Status poll_until(int fd, short events, Clock::time_point deadline,
                  const std::atomic<bool>* cancel) {
    for (;;) {
        if (cancelled(cancel)) return unexpected(cancelled_text());
        const auto now = Clock::now();
        if (now >= deadline) return unexpected(os_error_text(ETIMEDOUT));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::min(left, kPollSlice).count()) + 1);
        if (rc > 0) return {};
        if (rc < 0 && errno != EINTR) return unexpected(last_os_error_text());
    }
}

bool holds_line_break_or_nul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

Expected<ScopedFd> connect_within(const sockaddr* address, socklen_t length,
                                  std::chrono::milliseconds timeout,
                                  const std::atomic<bool>* cancel) {
    ScopedFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return unexpected(last_os_error_text());
    int rc;
    do {
        rc = ::connect(fd.get(), address, length);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return fd;
    if (errno != EINPROGRESS) return unexpected(last_os_error_text());
    VASHEL_TRY(poll_until(fd.get(), POLLOUT, Clock::now() + timeout, cancel));
    int error = 0;
    socklen_t error_length = sizeof(error);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) {
        return unexpected(last_os_error_text());
    }
    if (error != 0) return unexpected(os_error_text(error));
    return fd;
}

Expected<FtpClient> FtpClient::attach(ScopedFd socket, FtpClientOptions options) {
    FtpClient client;
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return unexpected(connection_error(last_os_error_text()));
    }
    client.m_peer_length = sizeof(client.m_peer);
    if (::getpeername(socket.get(), reinterpret_cast<sockaddr*>(&client.m_peer),
                      &client.m_peer_length) != 0) {
        return unexpected(connection_error(last_os_error_text()));
    }
    client.m_socket = std::move(socket);
    client.m_options = options;
    return client;
}

Status FtpClient::wait_for(int fd, Wait wait) {
    auto ready = poll_until(fd, wait == Wait::Read ? POLLIN : POLLOUT,
                            Clock::now() + m_options.io_timeout, m_options.cancel);
    if (!ready.has_value()) return unexpected(connection_error(ready.error()));
    return {};
}

Expected<size_t> FtpClient::recv_some(int fd, char* buffer, size_t capacity) {
    for (;;) {
        if (cancelled(m_options.cancel)) return unexpected(connection_error(cancelled_text()));
        const ssize_t n = ::recv(fd, buffer, capacity, 0);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return unexpected(connection_error(last_os_error_text()));
        }
        VASHEL_TRY(wait_for(fd, Wait::Read));
    }
}

Status FtpClient::send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        if (cancelled(m_options.cancel)) return unexpected(connection_error(cancelled_text()));
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return unexpected(connection_error(last_os_error_text()));
        }
        VASHEL_TRY(wait_for(fd, Wait::Write));
    }
    return {};
}

Status FtpClient::send_command(std::string_view verb, std::string_view argument) {
    if (!m_socket.valid()) return unexpected(connection_error("not connected"));
    // Callers check their arguments; this keeps a stray line break from ever reaching the wire.
    if (holds_line_break_or_nul(argument)) {
        return unexpected(connection_error("command argument holds CR, LF or NUL"));
    }
    std::string line(verb);
    if (!argument.empty()) {
        line.push_back(' ');
        line.append(argument);
    }
    line.append("\r\n");
    return send_all(m_socket.get(), line);
}

Expected<FtpReply> FtpClient::read_reply() {
    if (!m_socket.valid()) return unexpected(connection_error("not connected"));
    ReplyAssembler assembler;
    for (size_t lines = 0; lines < kMaxReplyLines;) {
        const size_t newline = m_buffer.find('\n');
        if (newline == std::string::npos) {
            if (m_buffer.size() > kMaxLine) return unexpected(invalid_syntax());
            char chunk[4096];
            VASHEL_ASSIGN_OR_RETURN(size_t n, recv_some(m_socket.get(), chunk, sizeof(chunk)));
            if (n == 0) return unexpected(connection_error("the server closed the connection"));
            m_buffer.append(chunk, n);
            continue;
        }
        std::string_view line(m_buffer.data(), newline);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto fed = assembler.feed(line);
        m_buffer.erase(0, newline + 1);
        ++lines;
        if (!fed.has_value()) return unexpected(std::move(fed).error());
        if (fed.value()) return std::move(*fed.value());
    }
    return unexpected(invalid_syntax());
}

Status FtpClient::expect(std::initializer_list<int> accepted) {
    VASHEL_ASSIGN_OR_RETURN(FtpReply reply, read_reply());
    if (std::find(accepted.begin(), accepted.end(), reply.code) == accepted.end()) {
        return unexpected(invalid_response(reply));
    }
    return {};
}

Status FtpClient::command(std::string_view verb, std::string_view argument,
                          std::initializer_list<int> accepted) {
    VASHEL_TRY(send_command(verb, argument));
    return expect(accepted);
}

Status FtpClient::read_greeting() {
    // "120 ready in n minutes" may come first.
    for (int i = 0; i < 3; ++i) {
        VASHEL_ASSIGN_OR_RETURN(FtpReply reply, read_reply());
        if (reply.code == 220) return {};
        if (reply.code != 120) return unexpected(invalid_response(reply));
    }
    return unexpected(connection_error("no 220 greeting"));
}

Status FtpClient::login(std::string_view user, std::string_view password) {
    VASHEL_TRY(send_command("USER", user));
    VASHEL_ASSIGN_OR_RETURN(FtpReply reply, read_reply());
    if (reply.code == 230) return {};
    if (reply.code != 331) return unexpected(invalid_response(reply));
    VASHEL_TRY(send_command("PASS", password));
    return expect({230, 202});
}

Status FtpClient::binary_mode() {
    return command("TYPE", "I", {200});
}

Expected<std::string> FtpClient::pwd() {
    VASHEL_TRY(send_command("PWD"));
    VASHEL_ASSIGN_OR_RETURN(FtpReply reply, read_reply());
    if (reply.code != 257) return unexpected(invalid_response(reply));
    return parse_257_path(reply.text);
}

Status FtpClient::cwd(std::string_view path) {
    return command("CWD", path, {250, 200});
}

Status FtpClient::cdup() {
    return command("CDUP", {}, {200, 250});
}

Expected<uint64_t> FtpClient::size(std::string_view path) {
    VASHEL_TRY(send_command("SIZE", path));
    VASHEL_ASSIGN_OR_RETURN(FtpReply reply, read_reply());
    if (reply.code != 213) return unexpected(invalid_response(reply));
    return parse_213_size(reply.text);
}

Status FtpClient::dele(std::string_view path) {
    return command("DELE", path, {250, 200});
}

Status FtpClient::rmd(std::string_view path) {
    return command("RMD", path, {250, 200});
}

Status FtpClient::mkd(std::string_view name) {
    return command("MKD", name, {257, 200});
}

Status FtpClient::rename(std::string_view from, std::string_view to) {
    VASHEL_TRY(command("RNFR", from, {350}));
    return command("RNTO", to, {250, 200});
}

Status FtpClient::quit() {
    return command("QUIT", {}, {221});
}

Expected<ScopedFd> FtpClient::open_data() {
    if (m_data_open) return unexpected(data_connection_open());
    sockaddr_storage target = m_peer;
    if (m_peer.ss_family == AF_INET6) {
        VASHEL_TRY(send_command("EPSV"));
        VASHEL_ASSIGN_OR_RETURN(FtpReply reply, read_reply());
        if (reply.code != 229) return unexpected(invalid_response(reply));
        VASHEL_ASSIGN_OR_RETURN(uint16_t port, parse_229_port(reply.text));
        reinterpret_cast<sockaddr_in6*>(&target)->sin6_port = htons(port);
    } else if (m_peer.ss_family == AF_INET) {
        VASHEL_TRY(send_command("PASV"));
        VASHEL_ASSIGN_OR_RETURN(FtpReply reply, read_reply());
        if (reply.code != 227) return unexpected(invalid_response(reply));
        VASHEL_ASSIGN_OR_RETURN(uint16_t port, parse_227_port(reply.text));
        reinterpret_cast<sockaddr_in*>(&target)->sin_port = htons(port);
    } else {
        return unexpected(invalid_address("the control connection is neither IPv4 nor IPv6"));
    }
    auto data = connect_within(reinterpret_cast<const sockaddr*>(&target), m_peer_length,
                               m_options.data_connect_timeout, m_options.cancel);
    if (!data.has_value()) return unexpected(connection_error(data.error()));
    return std::move(data).value();
}

Status FtpClient::start_transfer(std::string_view verb, std::string_view argument) {
    VASHEL_TRY(send_command(verb, argument));
    VASHEL_ASSIGN_OR_RETURN(FtpReply reply, read_reply());
    if (reply.code != 125 && reply.code != 150) return unexpected(invalid_response(reply));
    return {};
}

void FtpClient::drain_closing_reply() {
    const auto saved = m_options.io_timeout;
    m_options.io_timeout = std::min(saved, kDrainTimeout);
    (void)read_reply();
    m_options.io_timeout = saved;
}

namespace {

// Marks the client's data connection as open for the lifetime of one transfer.
class DataOpenMark {
  public:
    explicit DataOpenMark(bool& flag) : m_flag(flag) { m_flag = true; }
    ~DataOpenMark() { m_flag = false; }
    DataOpenMark(const DataOpenMark&) = delete;
    DataOpenMark& operator=(const DataOpenMark&) = delete;

  private:
    bool& m_flag;
};

}  // namespace

Expected<std::vector<std::string>> FtpClient::list() {
    std::string bytes;
    VASHEL_TRY(retrieve_command("LIST", {}, [&bytes](std::string_view chunk) -> Status {
        if (bytes.size() + chunk.size() > kMaxListing) return unexpected("listing too large");
        bytes.append(chunk);
        return {};
    }));
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < bytes.size()) {
        size_t newline = bytes.find('\n', from);
        if (newline == std::string::npos) newline = bytes.size();
        std::string_view line(bytes.data() + from, newline - from);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        from = newline + 1;
    }
    return lines;
}

Status FtpClient::retrieve(std::string_view name, const DataSink& sink) {
    return retrieve_command("RETR", name, sink);
}

Status FtpClient::retrieve_command(std::string_view verb, std::string_view argument,
                                   const DataSink& sink) {
    VASHEL_ASSIGN_OR_RETURN(ScopedFd data, open_data());
    DataOpenMark mark(m_data_open);
    VASHEL_TRY(start_transfer(verb, argument));
    char chunk[kChunk];
    for (;;) {
        auto n = recv_some(data.get(), chunk, sizeof(chunk));
        if (!n.has_value()) {
            data.reset();
            drain_closing_reply();
            return unexpected(std::move(n).error());
        }
        if (n.value() == 0) break;
        auto taken = sink(std::string_view(chunk, n.value()));
        if (!taken.has_value()) {
            data.reset();
            drain_closing_reply();
            return unexpected(connection_error(taken.error()));
        }
    }
    data.reset();
    return expect({226, 250});
}

Status FtpClient::store(std::string_view name, const DataSource& source) {
    VASHEL_ASSIGN_OR_RETURN(ScopedFd data, open_data());
    DataOpenMark mark(m_data_open);
    VASHEL_TRY(start_transfer("STOR", name));
    char chunk[kChunk];
    for (;;) {
        auto n = source(chunk, sizeof(chunk));
        if (!n.has_value()) {
            data.reset();
            drain_closing_reply();
            return unexpected(connection_error(n.error()));
        }
        if (n.value() == 0) break;
        auto sent = send_all(data.get(), std::string_view(chunk, n.value()));
        if (!sent.has_value()) {
            data.reset();
            drain_closing_reply();
            return sent;
        }
    }
    // Closing the data connection marks the end of the file.
    data.reset();
    return expect({226, 250});
}

}  // namespace vashel::ftp
