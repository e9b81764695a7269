/*
 * Uploads a local file over a second SFTP channel of an existing SSH session, writing the version
 * 3 packets itself so that one write request can carry up to 256 KiB. open() starts the subsystem
 * and asks for the server's limits, and gives null when they allow nothing larger than the
 * library's own requests. upload() then opens the remote file, sends writes without waiting for
 * their replies, collects the acknowledgements and closes the handle. Sent but unanswered writes
 * sit in m_pending, and bytes read from the channel gather in m_in until a reply is complete.
 * Replies are matched to requests by id, so one upload must finish before the next begins.
 */
#include "transfer/internal/sftp_large_writes.h"

#include <libssh2_sftp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/error_text.h"
#include "transfer/internal/sftp_access.h"

namespace vashel {

namespace {

// SFTP version 3 packet types, sent as the single byte after a packet's length. The two extended
// types carry requests that the base protocol does not define, here the limits query.
constexpr uint8_t kInit = 1;
constexpr uint8_t kVersion = 2;
constexpr uint8_t kOpen = 3;
constexpr uint8_t kClose = 4;
constexpr uint8_t kWrite = 6;
constexpr uint8_t kStatus = 101;
constexpr uint8_t kHandle = 102;
constexpr uint8_t kExtended = 200;
constexpr uint8_t kExtendedReply = 201;
constexpr uint32_t kAttrPermissions = 0x4;
constexpr std::string_view kLimits = "limits@openssh.com";

// The library's own request size: below it a second subsystem gains nothing.
constexpr uint64_t kLibraryRequest = 30000;
// Requests carry at most this much, a whole number of pages; up to kWindow of them are
// unacknowledged at a time, so that the server's channel window, not us, limits the flow.
constexpr uint64_t kMaxRequest = 256 * 1024;
// Counts file data only, not headers. With requests of 258048 bytes, 16 fit (4128768 of 4194304)
// and a 17th has to wait for an acknowledgement.
constexpr size_t kWindow = 4 * 1024 * 1024;
// A write request's fields before its data, the handle at most 256 bytes long.
constexpr size_t kHeaderRoom = 4 + 1 + 4 + 4 + 256 + 8 + 4;
// A reply longer than this is not one of the replies asked for here.
constexpr uint32_t kMaxReply = 256 * 1024;

// SFTP integers are big-endian: 258 is appended as the bytes 0, 0, 1, 2.
void put_u32(std::string& out, uint32_t v) {
    const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    out.append(bytes, 4);
}

// The high half goes first, which keeps all eight bytes in big-endian order.
void put_u64(std::string& out, uint64_t v) {
    put_u32(out, static_cast<uint32_t>(v >> 32));
    put_u32(out, static_cast<uint32_t>(v));
}

// A string is its byte count followed by the bytes, with no terminator, so it may hold binary data
// such as a file handle.
void put_string(std::string& out, std::string_view s) {
    put_u32(out, static_cast<uint32_t>(s.size()));
    out.append(s);
}

// The caller must have four readable bytes at p. They are read as unsigned because a plain char of
// 0x80 or more could be negative and would spill ones into the higher bits.
uint32_t get_u32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Reads fields from a reply body in order; any read past its end marks the reader bad.
class Fields {
  public:
    // Keeps a view, not a copy: the body must outlive the reader and the strings it hands out.
    explicit Fields(std::string_view body) : m_rest(body) {}
    uint32_t u32() {
        if (m_rest.size() < 4) return fail();
        const uint32_t v = get_u32(m_rest.data());
        m_rest.remove_prefix(4);
        return v;
    }
    // Two statements fix the order of the reads; as operands of one expression, the halves could
    // be read in either order.
    uint64_t u64() {
        const uint64_t high = u32();
        return (high << 32) | u32();
    }
    std::string_view string() {
        const uint32_t n = u32();
        // A failed length read yields 0, which alone would pass for a valid empty string, so m_bad
        // is tested as well.
        if (m_bad || m_rest.size() < n) {
            fail();
            return {};
        }
        const std::string_view s = m_rest.substr(0, n);
        m_rest.remove_prefix(n);
        return s;
    }
    bool bad() const { return m_bad; }
    bool empty() const { return m_rest.empty(); }

  private:
    // Dropping the rest makes later reads of a field fail too, so a caller can read several fields
    // and check bad() once at the end.
    uint32_t fail() {
        m_bad = true;
        m_rest = {};
        return 0;
    }
    std::string_view m_rest;
    bool m_bad = false;
};

// A packet of `type` with its length left to fill in by finish().
std::string begin_packet(uint8_t type) {
    std::string out(4, '\0');
    out.push_back(static_cast<char>(type));
    return out;
}

// Call it after the last field is added. The length does not count its own four bytes: the 9-byte
// init packet gets a length of 5. The result refers to the caller's string and is valid only as
// long as that is.
std::string& finish(std::string& packet) {
    const uint32_t n = static_cast<uint32_t>(packet.size() - 4);
    std::string length;
    put_u32(length, n);
    packet.replace(0, 4, length);
    return packet;
}

std::string protocol_text(std::string_view what) {
    return ssh_error_text(LIBSSH2_ERROR_SFTP_PROTOCOL, what);
}

}  // namespace

// The lock is held throughout, and send() and receive() take it again on the same thread, so it
// has to be re-entrant. From the moment the object owns the channel, an early return closes it
// through the destructor, still under this lock.
std::unique_ptr<SftpLargeWrites> SftpLargeWrites::open(const SshSessionPtr& session) {
    auto guard = session->lock();
    auto channel = open_session_channel(session);
    if (!channel.has_value()) return nullptr;
    if (libssh2_channel_subsystem((*channel)->raw(), "sftp") != 0) return nullptr;
    std::unique_ptr<SftpLargeWrites> writes(new SftpLargeWrites(std::move(*channel)));
    // A handshake can succeed and still leave the request size at zero, when the server names no
    // limits or they are too small to be worth a second channel.
    if (!writes->handshake().has_value() || writes->m_request_size == 0) return nullptr;
    // Room for the largest header comes first, so that a header can be placed directly before the
    // file data.
    writes->m_buffer.resize(kHeaderRoom + writes->m_request_size);
    return writes;
}

SftpLargeWrites::~SftpLargeWrites() {
    SshSession& session = m_channel->session();
    auto guard = session.lock();
    stalled_teardown(session.raw(), [this] {
        await_server_close(m_channel->raw());
        (void)libssh2_channel_close(m_channel->raw());
        // Released inside the teardown call and under the lock; left to the member's own
        // destruction, it would be freed after the lock is gone.
        m_channel.reset();
    });
}

// Version 3, then the server's limits when its version reply lists the extension.
Status SftpLargeWrites::handshake() {
    std::string init = begin_packet(kInit);
    put_u32(init, 3);
    VASHEL_TRY(send(finish(init)));
    VASHEL_ASSIGN_OR_RETURN(Reply version, receive());
    // A version reply has no request id. The protocol version stands in that place, so receive()
    // delivers it as id.
    if (version.type != kVersion || version.id < 3) return broken(protocol_text("version"));
    bool limits = false;
    Fields extensions(version.body);
    // Extensions are name and value pairs up to the end of the body. A pair cut short marks the
    // reader bad, which ends the loop.
    while (!extensions.empty() && !extensions.bad()) {
        const std::string_view name = extensions.string();
        (void)extensions.string();
        limits = limits || name == kLimits;
    }
    if (!limits) return ok_status();
    const uint32_t id = m_next_id++;
    std::string ask = begin_packet(kExtended);
    put_u32(ask, id);
    put_string(ask, kLimits);
    VASHEL_ASSIGN_OR_RETURN(Reply reply, request(finish(ask), id));
    // Another reply type, such as a refusing status, is no error: the stream is still in step,
    // only no limits are known.
    if (reply.type != kExtendedReply) return ok_status();
    Fields fields(reply.body);
    // The reply gives the largest packet, the largest read, which is skipped, and the largest
    // write, in that order.
    const uint64_t max_packet = fields.u64();
    (void)fields.u64();
    const uint64_t max_write = fields.u64();
    if (fields.bad()) return ok_status();
    // Zero declares no limit; the packet holds the request's other fields too.
    uint64_t size = std::min(max_write == 0 ? kMaxRequest : max_write, kMaxRequest);
    // A packet limit that cannot hold even the header gives size 0. With a packet limit of 262144
    // and a write limit of 261120, the header room of 281 leaves 261863, so the write limit
    // decides, and rounding down to whole pages gives 258048.
    if (max_packet != 0) {
        size = std::min(size, max_packet > kHeaderRoom ? max_packet - kHeaderRoom : 0);
    }
    size -= size % 4096;
    // After the rounding, 32768 is the smallest size that passes; 28672 does not.
    if (size > kLibraryRequest) m_request_size = static_cast<size_t>(size);
    return ok_status();
}

// For failures after which replies can no longer be paired with requests. A plain refusal by the
// server returns its error without setting m_broken.
Unexpected SftpLargeWrites::broken(std::string text) {
    m_broken = true;
    return unexpected(std::move(text));
}

// Reads the error text under the lock, before another call on the session can replace it.
Unexpected SftpLargeWrites::session_error() {
    auto guard = m_channel->session().lock();
    return broken(m_channel->session().last_error_text());
}

// One call may accept only part of the bytes, so the loop goes on with the rest. The lock is taken
// anew for each call, which lets other users of the session in between, unless the caller holds it
// already.
Status SftpLargeWrites::send(std::string_view bytes) {
    SshSession& session = m_channel->session();
    while (!bytes.empty()) {
        auto guard = session.lock();
        const ssize_t n = libssh2_channel_write(m_channel->raw(), bytes.data(), bytes.size());
        if (n < 0) return session_error();
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return ok_status();
}

// Returns the next complete reply, first from bytes already in m_in and only then from the
// channel. One read can bring several replies or part of one; what is left over stays in m_in for
// the next call.
Expected<SftpLargeWrites::Reply> SftpLargeWrites::receive() {
    SshSession& session = m_channel->session();
    char chunk[16 * 1024];
    for (;;) {
        if (m_in.size() >= 4) {
            const uint32_t length = get_u32(m_in.data());
            // The length covers at least the type byte and the four-byte id. The upper bound keeps
            // a wrong length from making m_in grow without end.
            if (length < 5 || length > kMaxReply) return broken(protocol_text("reply length"));
            if (m_in.size() >= 4 + size_t{length}) {
                Reply reply;
                reply.type = static_cast<uint8_t>(m_in[4]);
                reply.id = get_u32(m_in.data() + 5);
                // The body starts after 4 length bytes, 1 type byte and 4 id bytes. A length of 17
                // means 12 body bytes, and 21 bytes leave m_in.
                reply.body.assign(m_in, 9, length - 5);
                m_in.erase(0, 4 + size_t{length});
                return reply;
            }
        }
        auto guard = session.lock();
        const ssize_t n = libssh2_channel_read(m_channel->raw(), chunk, sizeof chunk);
        if (n < 0) return session_error();
        // A read of zero bytes means that no more data will come; a cancelled session gets its own
        // text.
        if (n == 0) {
            if (session.cancelled()) return broken(SshSession::cancelled_text());
            return broken(ssh_error_text(LIBSSH2_ERROR_CHANNEL_CLOSED, "Unexpected channel close"));
        }
        m_in.append(chunk, static_cast<size_t>(n));
    }
}

// Takes the very next reply as the answer, so no write may be pending when this is called.
Expected<SftpLargeWrites::Reply> SftpLargeWrites::request(const std::string& packet, uint32_t id) {
    VASHEL_TRY(send(packet));
    VASHEL_ASSIGN_OR_RETURN(Reply reply, receive());
    if (reply.id != id) return broken(protocol_text("reply to an unknown request"));
    return reply;
}

// Handles one write reply. An error return means the stream is unusable; a refused write or a
// stopping hook is stored in failure instead, so that the caller can still collect the other
// replies and close the handle.
Status SftpLargeWrites::take_ack(const SftpCopyHook& hook, uint64_t& acked,
                                 std::optional<Failure>& failure) {
    VASHEL_ASSIGN_OR_RETURN(Reply reply, receive());
    // The server may answer in another order than the requests were sent, so the whole list is
    // searched.
    auto it = std::find_if(m_pending.begin(), m_pending.end(),
                           [&](const Pending& p) { return p.id == reply.id; });
    if (reply.type != kStatus || it == m_pending.end()) {
        return broken(protocol_text("reply to an unknown request"));
    }
    // Copied first, because erasing the entry invalidates the iterator.
    const size_t bytes = it->bytes;
    m_pending.erase(it);
    m_pending_bytes -= bytes;
    Fields fields(reply.body);
    const uint32_t status = fields.u32();
    // After a first failure the remaining replies are only drained: the first error is kept, acked
    // stands still and the hook is not called again.
    if (failure.has_value()) return ok_status();
    if (status != LIBSSH2_FX_OK) {
        failure = Failure{sftp_error_text(status, "FXP write failed"), CopySide::Target};
        return ok_status();
    }
    acked += bytes;
    if (hook) {
        // The hook receives the size of this one request, not the running total. Its error stops
        // the upload, though these bytes already count as acknowledged.
        if (auto go_on = hook(bytes); !go_on.has_value()) {
            failure = Failure{go_on.error(), CopySide::Hook};
        }
    }
    return ok_status();
}

// Needs an empty m_pending, since it goes through request(). A refused close leaves the channel
// usable and so does not mark it broken.
Status SftpLargeWrites::close_handle(const std::string& handle) {
    const uint32_t id = m_next_id++;
    std::string close = begin_packet(kClose);
    put_u32(close, id);
    put_string(close, handle);
    VASHEL_ASSIGN_OR_RETURN(Reply reply, request(finish(close), id));
    Fields fields(reply.body);
    const uint32_t status = fields.u32();
    if (reply.type != kStatus || fields.bad()) return broken(protocol_text("close reply"));
    if (status != LIBSSH2_FX_OK) return unexpected(sftp_error_text(status, "FXP close failed"));
    return ok_status();
}

Expected<uint64_t> SftpLargeWrites::upload(int local_fd, std::string_view path, unsigned long flags,
                                           long mode, const SftpCopyHook& hook,
                                           CopySide* failed_side) {
    auto fail = [&](CopySide side, std::string text) -> Unexpected {
        if (failed_side != nullptr) *failed_side = side;
        return unexpected(std::move(text));
    };
    // The packet carries the path with its length, so an embedded NUL would reach the server as
    // part of the name.
    if (path.find('\0') != std::string_view::npos) {
        return fail(CopySide::Create, ssh_nul_error_text());
    }
    const uint32_t open_id = m_next_id++;
    std::string open = begin_packet(kOpen);
    put_u32(open, open_id);
    put_string(open, path);
    put_u32(open, static_cast<uint32_t>(flags));
    // The flag says that the permissions are the only attribute that follows.
    put_u32(open, kAttrPermissions);
    put_u32(open, static_cast<uint32_t>(mode));
    auto opened = request(finish(open), open_id);
    if (!opened.has_value()) return fail(CopySide::Create, opened.error());
    Fields fields(opened->body);
    // A status in place of a handle is the server's refusal; the channel stays in step.
    if (opened->type == kStatus) {
        const uint32_t status = fields.u32();
        return fail(CopySide::Create, sftp_error_text(status, "Failed opening remote file"));
    }
    const std::string handle(fields.string());
    // The header room allows for 256 handle bytes; a longer handle would push the header in front
    // of the buffer's start.
    if (opened->type != kHandle || fields.bad() || handle.size() > 256) {
        return fail(CopySide::Create, broken(protocol_text("open reply")).text);
    }

    // The request's fields go right before its data, so that each request is one write.
    const size_t header = 4 + 1 + 4 + 4 + handle.size() + 8 + 4;
    char* const data = m_buffer.data() + kHeaderRoom;
    std::optional<Failure> failure;
    uint64_t offset = 0;
    uint64_t acked = 0;
    bool eof = false;
    while (!eof && !failure.has_value()) {
        size_t have = 0;
        // Reads may come back short, so they repeat until the request is full or the file ends.
        // This keeps requests at full size except the last.
        while (have < m_request_size) {
            const ssize_t n = ::read(local_fd, data + have, m_request_size - have);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failure = Failure{last_os_error_text(), CopySide::Source};
                break;
            }
            if (n == 0) {
                eof = true;
                break;
            }
            have += static_cast<size_t>(n);
        }
        // A file whose size is an exact multiple of the request size ends with an empty round,
        // which sends nothing. After a read error, the partly filled request is dropped.
        if (failure.has_value() || have == 0) break;
        // Makes room in the window before sending. The test for pending writes avoids waiting for
        // a reply that nobody owes.
        while (!m_pending.empty() && m_pending_bytes + have > kWindow) {
            if (auto took = take_ack(hook, acked, failure); !took.has_value()) {
                return fail(CopySide::Target, took.error());
            }
        }
        if (failure.has_value()) break;
        const uint32_t id = m_next_id++;
        std::string fields_out;
        // The packet length leaves out its own four bytes but includes the data: a 29-byte header
        // and 258048 data bytes give 258073.
        put_u32(fields_out, static_cast<uint32_t>(header - 4 + have));
        fields_out.push_back(static_cast<char>(kWrite));
        put_u32(fields_out, id);
        put_string(fields_out, handle);
        put_u64(fields_out, offset);
        put_u32(fields_out, static_cast<uint32_t>(have));
        // The data stays at byte 281 of the buffer and the header ends right there. With a 4-byte
        // handle the header is 29 bytes long and starts at byte 252.
        char* const start = data - header;
        std::memcpy(start, fields_out.data(), header);
        if (auto sent = send(std::string_view(start, header + have)); !sent.has_value()) {
            return fail(CopySide::Target, sent.error());
        }
        m_pending.push_back({id, have});
        m_pending_bytes += have;
        offset += have;
        // Acknowledgements that already arrived.
        for (;;) {
            bool ready = false;
            {
                // The block ends before take_ack(), so this lock is not held while the hook runs.
                auto guard = m_channel->session().lock();
                ready = libssh2_poll_channel_read(m_channel->raw(), 0) > 0;
            }
            if (!ready || m_pending.empty()) break;
            if (auto took = take_ack(hook, acked, failure); !took.has_value()) {
                return fail(CopySide::Target, took.error());
            }
        }
    }
    // Also runs after a failure: the close reply must be the next one to arrive, and these replies
    // would otherwise come before it.
    while (!m_pending.empty()) {
        if (auto took = take_ack(hook, acked, failure); !took.has_value()) {
            return fail(CopySide::Target, took.error());
        }
    }
    // The handle is closed even when the copy failed, but the earlier failure is the one reported.
    // A refused close alone still fails the upload.
    auto closed = close_handle(handle);
    if (failure.has_value()) return fail(failure->side, std::move(failure->text));
    if (!closed.has_value()) return fail(CopySide::Target, closed.error());
    return acked;
}

}  // namespace vashel
