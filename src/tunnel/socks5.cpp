/*
 * Takes the client's bytes in protocol order and reads exactly as many as each field needs, so
 * anything sent after the request stays in the socket. A refused command or address type is
 * answered here, but an accepted request returns without a final reply, which is left to
 * socks5_write_reply.
 */
#include "tunnel/internal/socks5.h"

#include <fmt/format.h>

#include "core/utf8.h"
#include "tunnel/internal/socket_io.h"

namespace vashel {

bool socks5_write_reply(int fd, const Socks5Reply& reply) {
    return write_all(fd, reinterpret_cast<const char*>(reply.data()), reply.size());
}

Expected<Socks5Target> socks5_handshake(int fd, const std::atomic<bool>& stop,
                                        std::chrono::steady_clock::time_point deadline) {
    // One header buffer: every read lands at its start. 262 bytes hold the longest request.
    std::array<char, 262> header{};
    auto read = [&](size_t n) { return read_exact(fd, header.data(), n, stop, deadline); };
    auto byte = [&](size_t i) { return static_cast<unsigned char>(header[i]); };

    if (!read(2)) return unexpected("socks5: read version");
    if (byte(0) != 0x05) return unexpected("socks5: bad version");
    // At most 255, so the list fits the buffer. The methods are read only to clear them from the
    // stream; the reply is the same for each list.
    size_t methods = byte(1);
    if (methods != 0 && !read(methods)) return unexpected("socks5: read methods");
    if (!write_all(fd, reinterpret_cast<const char*>(kSocks5MethodReply.data()),
                   kSocks5MethodReply.size())) {
        return unexpected("socks5: write auth");
    }

    if (!read(4)) return unexpected("socks5: read request");
    // Copied out now, because the next read overwrites the header from its start.
    unsigned char command = byte(1);
    unsigned char address_type = byte(3);
    if (command != 0x01) {
        (void)socks5_write_reply(fd, kSocks5CommandNotSupported);
        return unexpected("socks5: unsupported command");
    }

    Socks5Target target;
    if (address_type == 0x01) {
        if (!read(4)) return unexpected("socks5: ipv4");
        target.host = fmt::format("{}.{}.{}.{}", byte(0), byte(1), byte(2), byte(3));
    } else if (address_type == 0x03) {
        if (!read(1)) return unexpected("socks5: domain len");
        // A length of 0 skips the read and gives an empty host, not an error.
        size_t length = byte(0);
        if (length != 0 && !read(length)) return unexpected("socks5: domain");
        target.host = utf8_lossy(std::string_view(header.data(), length));
    } else {
        (void)socks5_write_reply(fd, kSocks5AddressNotSupported);
        return unexpected("socks5: bad addr");
    }

    if (!read(2)) return unexpected("socks5: port");
    // The port comes high byte first: 0x1f, 0x90 gives 31 * 256 + 144 = 8080.
    target.port = static_cast<uint16_t>((byte(0) << 8) | byte(1));
    return target;
}

}  // namespace vashel
