/*
 * Speaks the client side of FTP over non-blocking sockets, with commands and replies on the
 * control connection and a passive data connection per transfer. Socket waits end up in
 * poll_until, which wakes in short slices to notice a cancel; wait_for adds the I/O timeout and
 * the rate floor. After attach, a caller reads the greeting and logs in before sending other
 * commands. A transfer opens its data connection, sends the verb, moves the bytes, closes the
 * connection and reads the closing reply, so that replies stay in step with commands.
 */
#include "ftp/internal/ftp_client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/error_text.h"

namespace vashel::ftp {

namespace {

using Clock = std::chrono::steady_clock;
// Bounds how long a cancel can go unnoticed during a wait.
constexpr std::chrono::milliseconds kPollSlice{200};
// Data moves in pieces this large: fewer system calls, and the socket buffers stay full.
constexpr size_t kDataPiece = 256 * 1024;
constexpr size_t kControlPiece = 4096;
// A listing is gathered in memory before it is split into lines, so its size needs a cap.
constexpr size_t kMaxListing = 256 * 1024 * 1024;
constexpr std::chrono::milliseconds kDrainTimeout{5000};
// The window of the rate floor is watched in this many parts.
constexpr int kPaceBuckets = 6;

// A null flag means the operation cannot be cancelled. Relaxed order is enough because the flag
// guards no other data.
bool cancelled(const std::atomic<bool>* cancel) {
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

std::string cancelled_text() {
    return "operation cancelled";
}

// Polls `fd` for `events` in short slices until ready (true), the deadline (false) or a cancel;
// the cause text (without "Connection error: ") on failure.
Expected<bool> poll_until(int fd, short events, Clock::time_point deadline,
                          const std::atomic<bool>* cancel) {
    for (;;) {
        // Checked before the deadline, so a cancel wins when both have come.
        if (cancelled(cancel)) return unexpected(cancelled_text());
        const auto now = Clock::now();
        if (now >= deadline) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        pollfd p{fd, events, 0};
        // The cast rounds down: with 0.4 ms left it gives 0, and poll would return at once, over
        // and over, until the deadline. The added millisecond prevents that spin.
        const int rc = ::poll(&p, 1, static_cast<int>(std::min(left, kPollSlice).count()) + 1);
        // poll also returns here for an error or hang-up; the caller's next socket call then
        // reports the cause.
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return unexpected(last_os_error_text());
    }
}

bool holds_line_break_or_nul(std::string_view text) {
    // The length is given explicitly because a view built from the bare literal would end before
    // the NUL.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

// The rate floor of one data transfer: the bytes of the last kPaceBuckets parts of the window,
// compared with what the floor asks of a whole window once one has passed.
class TransferPace {
  public:
    // The floor is in bytes per window: 1024 bytes/s over 30000 ms gives 30720. A part lasts at
    // least 1 ms, so roll never divides by zero. The options are kept by reference and must
    // outlive this object.
    TransferPace(const FtpClientOptions& options, Clock::time_point start)
        : m_options(options),
          m_start(start),
          m_part(std::max<Clock::duration>(options.slow_window / kPaceBuckets,
                                           std::chrono::milliseconds(1))),
          m_floor(options.min_rate_bytes_per_s *
                  static_cast<uint64_t>(options.slow_window.count()) / 1000) {}

    // Counts `bytes` moved at `now`; fails once a whole window stayed under the floor.
    Status record(size_t bytes, Clock::time_point now) {
        // Closes the parts that ended before `now`, so these bytes count towards the part they
        // arrived in.
        roll(now);
        m_current += bytes;
        // Until six parts have ended there is no whole window to judge, so a slow beginning is
        // tolerated.
        if (m_completed < kPaceBuckets) return {};
        uint64_t moved = 0;
        // Sums finished parts only; the bytes of the running part join the sum once that part
        // ends.
        for (uint64_t part : m_parts)
            moved += part;
        if (moved < m_floor) return unexpected(too_slow_text(m_options));
        return {};
    }

    // When the next part of the window ends: a wait for data wakes then to look at the floor.
    Clock::time_point next_check() const { return m_start + (m_index + 1) * m_part; }

  private:
    void roll(Clock::time_point now) {
        const int64_t index = (now - m_start) / m_part;
        // With parts of 5 s, a call at 17 s after none since 0 s takes three steps: the first part
        // gets m_current, the next two get zero. Seven steps are enough to clear the whole ring,
        // however long the gap.
        const int64_t steps = std::min<int64_t>(index - m_index, kPaceBuckets + 1);
        for (int64_t i = 0; i < steps; ++i) {
            m_parts[static_cast<size_t>(m_index % kPaceBuckets)] = i == 0 ? m_current : 0;
            ++m_index;
            m_completed = std::min(m_completed + 1, kPaceBuckets);
        }
        if (steps > 0) m_current = 0;
        // After a gap longer than the capped steps, this jumps to the present part; the skipped
        // ones held nothing.
        m_index = std::max(m_index, index);
    }

    const FtpClientOptions& m_options;
    Clock::time_point m_start;
    Clock::duration m_part;
    uint64_t m_floor;
    // A ring of the finished parts, indexed by the part number modulo kPaceBuckets.
    std::array<uint64_t, kPaceBuckets> m_parts{};
    uint64_t m_current = 0;
    int64_t m_index = 0;
    int m_completed = 0;
};

std::string too_slow_text(const FtpClientOptions& options) {
    // Both numbers are rounded down to whole units, so 1500 bytes/s is shown as 1 KiB/s.
    return fmt::format(
        "transfer too slow (under {} KiB/s for {} s)", options.min_rate_bytes_per_s / 1024,
        std::chrono::duration_cast<std::chrono::seconds>(options.slow_window).count());
}

Expected<ScopedFd> connect_within(const sockaddr* address, socklen_t length,
                                  std::chrono::milliseconds timeout,
                                  const std::atomic<bool>* cancel) {
    // Non-blocking from the outset, so connect answers EINPROGRESS instead of blocking beyond
    // `timeout` or a cancel.
    ScopedFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return unexpected(last_os_error_text());
    int rc;
    do {
        rc = ::connect(fd.get(), address, length);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return fd;
    if (errno != EINPROGRESS) return unexpected(last_os_error_text());
    VASHEL_ASSIGN_OR_RETURN(bool ready,
                            poll_until(fd.get(), POLLOUT, Clock::now() + timeout, cancel));
    if (!ready) return unexpected(os_error_text(ETIMEDOUT));
    // A socket turns writable when the attempt ends, whether it succeeded or failed; SO_ERROR
    // tells which.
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
    // recv_some and send_all rely on EAGAIN to reach their timed waits, so a blocking socket has
    // to be switched over. The other flags are kept.
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return unexpected(connection_error(last_os_error_text()));
    }
    // The peer's address is kept because open_data connects to the same host and changes only the
    // port.
    client.m_peer_length = sizeof(client.m_peer);
    if (::getpeername(socket.get(), reinterpret_cast<sockaddr*>(&client.m_peer),
                      &client.m_peer_length) != 0) {
        return unexpected(connection_error(last_os_error_text()));
    }
    client.m_socket = std::move(socket);
    client.m_options = options;
    return client;
}

Status FtpClient::wait_for(int fd, Wait wait, TransferPace* pace) {
    const short events = wait == Wait::Read ? POLLIN : POLLOUT;
    // The deadline starts anew with each wait, so the timeout limits a silence and not the length
    // of a whole transfer.
    const auto deadline = Clock::now() + m_options.io_timeout;
    for (;;) {
        // With a pace the wait also ends when the current part does, so that a stalled transfer is
        // measured against the floor.
        const auto until = pace != nullptr ? std::min(deadline, pace->next_check()) : deadline;
        auto ready = poll_until(fd, events, until, m_options.cancel);
        if (!ready.has_value()) return unexpected(connection_error(ready.error()));
        if (ready.value()) return {};
        const auto now = Clock::now();
        if (now >= deadline) return unexpected(connection_error(os_error_text(ETIMEDOUT)));
        // Recording zero bytes moves the window on, so a transfer without data can fail the floor
        // before the I/O timeout.
        if (pace != nullptr) VASHEL_TRY(pace->record(0, now));
    }
}

// Tries to read first and waits only when nothing is there. A result of 0 means the peer has
// closed its side.
Expected<size_t> FtpClient::recv_some(int fd, char* buffer, size_t capacity, TransferPace* pace) {
    for (;;) {
        // Checked on every pass, since a fast stream may never reach wait_for, where the other
        // check is.
        if (cancelled(m_options.cancel)) return unexpected(connection_error(cancelled_text()));
        const ssize_t n = ::recv(fd, buffer, capacity, 0);
        if (n >= 0) {
            // The end of the stream is not recorded, so a finished transfer cannot fail the floor
            // on its last read.
            if (pace != nullptr && n > 0) {
                VASHEL_TRY(pace->record(static_cast<size_t>(n), Clock::now()));
            }
            return static_cast<size_t>(n);
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return unexpected(connection_error(last_os_error_text()));
        }
        VASHEL_TRY(wait_for(fd, Wait::Read, pace));
    }
}

Status FtpClient::send_all(int fd, std::string_view bytes, TransferPace* pace) {
    while (!bytes.empty()) {
        if (cancelled(m_options.cancel)) return unexpected(connection_error(cancelled_text()));
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that could end the process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            // send may take only part of the bytes; the loop goes on with the rest.
            bytes.remove_prefix(static_cast<size_t>(n));
            if (pace != nullptr) VASHEL_TRY(pace->record(static_cast<size_t>(n), Clock::now()));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return unexpected(connection_error(last_os_error_text()));
        }
        VASHEL_TRY(wait_for(fd, Wait::Write, pace));
    }
    return {};
}

// Allocated at the first transfer and reused by later ones, so sessions that only send commands do
// not pay for it. Sharing it works because m_data_open admits one transfer at a time.
char* FtpClient::data_buffer() {
    if (!m_data_buffer) m_data_buffer = std::make_unique<char[]>(kDataPiece);
    return m_data_buffer.get();
}

Status FtpClient::send_command(std::string_view verb, std::string_view argument) {
    if (!m_socket.valid()) return unexpected(connection_error("not connected"));
    // Callers check their arguments; this keeps a stray line break from ever reaching the wire.
    if (holds_line_break_or_nul(argument)) {
        // The text leaves the argument out, since it may be the password of PASS.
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

// Bytes beyond the finished reply stay in m_buffer for the next call, as a server may send several
// replies in one segment.
Expected<FtpReply> FtpClient::read_reply() {
    if (!m_socket.valid()) return unexpected(connection_error("not connected"));
    ReplyAssembler assembler;
    // Every pass consumes a line or grows the buffer, which is bounded: the loop ends.
    size_t scanned = 0;  // bytes of m_buffer known to hold no line end
    for (;;) {
        const size_t newline = m_buffer.find('\n', scanned);
        if (newline == std::string::npos) {
            // The next search starts behind the bytes already looked at, so a long line arriving
            // in small pieces is not scanned again from its start.
            scanned = m_buffer.size();
            if (m_buffer.size() > kMaxReplyBytes + 1) {
                // The rest of that line would be read as the next replies: the connection is
                // of no further use.
                m_socket.reset();
                m_buffer.clear();
                return unexpected(reply_too_long());
            }
            char chunk[kControlPiece];
            VASHEL_ASSIGN_OR_RETURN(size_t n, recv_some(m_socket.get(), chunk, sizeof(chunk)));
            if (n == 0) return unexpected(connection_error("the server closed the connection"));
            m_buffer.append(chunk, n);
            continue;
        }
        std::string_view line(m_buffer.data(), newline);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // `line` points into m_buffer, so it must be fed before the erase below.
        auto fed = assembler.feed(line);
        m_buffer.erase(0, newline + 1);
        scanned = 0;
        if (!fed.has_value()) {
            // An overlong reply leaves unread lines behind that would pass for later replies, so
            // the connection is given up. Other errors from the assembler leave it open.
            if (fed.error() == reply_too_long()) {
                m_socket.reset();
                m_buffer.clear();
            }
            return unexpected(std::move(fed).error());
        }
        // An empty result means that the reply has more lines to come.
        if (fed.value()) return std::move(*fed.value());
    }
}

// A reply with any other code has still been consumed, so the next command reads its own reply.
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
    // The server may accept the user without a password, and PASS is then not sent. A code other
    // than 230 or 331, such as a request for an account, is a failure.
    if (reply.code == 230) return {};
    if (reply.code != 331) return unexpected(invalid_response(reply));
    VASHEL_TRY(send_command("PASS", password));
    return expect({230, 202});
}

// FTP starts out in ASCII type, where line ends may be converted; image type moves file bytes
// unchanged.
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
    // 350 means that the server waits for the new name. RNTO has to follow directly, so no other
    // command may come between the two.
    VASHEL_TRY(command("RNFR", from, {350}));
    return command("RNTO", to, {250, 200});
}

Status FtpClient::quit() {
    return command("QUIT", {}, {221});
}

Expected<std::vector<std::string>> FtpClient::features() {
    VASHEL_TRY(send_command("FEAT"));
    VASHEL_ASSIGN_OR_RETURN(FtpReply reply, read_reply());
    std::vector<std::string> lines;
    // A server that does not know FEAT refuses it; that gives an empty list and no error.
    if (reply.code != 211) return lines;
    size_t from = 0;
    // An empty last piece is possible here but is skipped, and `from` then passes the size, which
    // ends the loop.
    while (from <= reply.text.size()) {
        size_t end = reply.text.find('\n', from);
        if (end == std::string::npos) end = reply.text.size();
        std::string_view line(reply.text.data() + from, end - from);
        // Feature lines are indented, so " SIZE" becomes "SIZE".
        while (!line.empty() && line.front() == ' ')
            line.remove_prefix(1);
        while (!line.empty() && line.back() == ' ')
            line.remove_suffix(1);
        if (!line.empty()) lines.emplace_back(line);
        from = end + 1;
    }
    return lines;
}

Expected<ScopedFd> FtpClient::open_data() {
    // Refuses a second transfer while one is running, for instance one begun from inside a sink or
    // source.
    if (m_data_open) return unexpected(data_connection_open());
    // Only the port is taken from the server's reply; the host stays that of the control
    // connection. An address announced in a 227 reply is therefore not used.
    sockaddr_storage target = m_peer;
    if (m_peer.ss_family == AF_INET6) {
        // A PASV reply can carry only an IPv4 address, so IPv6 needs EPSV, whose reply names just
        // a port.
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

// 125 and 150 are preliminary replies. The closing one is still to come, and the caller must read
// it after the data has moved.
Status FtpClient::start_transfer(std::string_view verb, std::string_view argument) {
    VASHEL_TRY(send_command(verb, argument));
    VASHEL_ASSIGN_OR_RETURN(FtpReply reply, read_reply());
    if (reply.code != 125 && reply.code != 150) return unexpected(invalid_response(reply));
    return {};
}

// After a broken-off transfer the server still sends a closing reply, which the next command would
// otherwise take for its own. The result does not matter, as the caller already has an error to
// return. The wait is cut to 5 s, or less if the I/O timeout is shorter, and with the cancel flag
// set recv_some refuses at once.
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
    // The destructor clears the flag on every way out of a transfer, including the early error
    // returns.
    explicit DataOpenMark(bool& flag) : m_flag(flag) { m_flag = true; }
    ~DataOpenMark() { m_flag = false; }
    DataOpenMark(const DataOpenMark&) = delete;
    DataOpenMark& operator=(const DataOpenMark&) = delete;

  private:
    bool& m_flag;
};

}  // namespace

Expected<std::vector<std::string>> FtpClient::list(std::string_view verb,
                                                   std::string_view argument) {
    std::string bytes;
    VASHEL_TRY(retrieve_command(verb, argument, [&bytes](std::string_view chunk) -> Status {
        // An error from this sink makes retrieve_command close the data connection and stop the
        // transfer.
        if (bytes.size() + chunk.size() > kMaxListing) return unexpected("listing too large");
        bytes.append(chunk);
        return {};
    }));
    std::vector<std::string> lines;
    size_t from = 0;
    // Stops at the end of the bytes, so "a\r\nb\r\n" gives "a" and "b" without an empty third
    // line. A last line without a line end is kept.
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
    // The data connection comes first because the server needs it in place for the verb that
    // follows. If the verb is refused, it closes when `data` goes out of scope.
    VASHEL_ASSIGN_OR_RETURN(ScopedFd data, open_data());
    DataOpenMark mark(m_data_open);
    VASHEL_TRY(start_transfer(verb, argument));
    char* chunk = data_buffer();
    // The clock starts after the preliminary reply, so the server's preparation is not counted.
    // Time spent in the sink is.
    TransferPace pace(m_options, Clock::now());
    for (;;) {
        auto n = recv_some(data.get(), chunk, kDataPiece, &pace);
        if (!n.has_value()) {
            // Closed before the drain, so a server still sending notices the end and can give its
            // closing reply.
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
    // The data stream ends the same way for a complete file and one cut short; only this reply
    // confirms that the transfer succeeded.
    return expect({226, 250});
}

Status FtpClient::store(std::string_view name, const DataSource& source) {
    VASHEL_ASSIGN_OR_RETURN(ScopedFd data, open_data());
    DataOpenMark mark(m_data_open);
    VASHEL_TRY(start_transfer("STOR", name));
    char* chunk = data_buffer();
    TransferPace pace(m_options, Clock::now());
    for (;;) {
        // The source fills the buffer and answers how many bytes it wrote; 0 ends the file.
        auto n = source(chunk, kDataPiece);
        if (!n.has_value()) {
            data.reset();
            drain_closing_reply();
            // The source's error is put into the connection error form, while an error from
            // send_all below already carries its final text.
            return unexpected(connection_error(n.error()));
        }
        if (n.value() == 0) break;
        auto sent = send_all(data.get(), std::string_view(chunk, n.value()), &pace);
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
