// The server side of the SOCKS5 handshake used by dynamic tunnels: CONNECT only, no
// authentication, IPv4 and domain-name addresses. Runs on the connection's own thread and writes
// the protocol's replies to the client itself.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "core/expected.h"

namespace vashel {

using Socks5Reply = std::array<unsigned char, 10>;

inline constexpr std::array<unsigned char, 2> kSocks5MethodReply = {0x05, 0x00};
inline constexpr Socks5Reply kSocks5Success = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
inline constexpr Socks5Reply kSocks5HostUnreachable = {0x05, 0x04, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
inline constexpr Socks5Reply kSocks5CommandNotSupported = {0x05, 0x07, 0x00, 0x01, 0,
                                                           0,    0,    0,    0,    0};
inline constexpr Socks5Reply kSocks5AddressNotSupported = {0x05, 0x08, 0x00, 0x01, 0,
                                                           0,    0,    0,    0,    0};

struct Socks5Target {
    std::string host;  // dotted IPv4 or the requested name (invalid UTF-8 replaced)
    uint16_t port = 0;
};

// Reads the greeting and the request from `fd`, answers the method selection, and answers the
// refusals for unsupported commands and address types. The error is the failed step's text
// ("socks5: read version", "socks5: bad addr", ...). Gives up when `stop` is set or when the
// client has not sent everything by `deadline` (the step that was waiting fails).
Expected<Socks5Target> socks5_handshake(int fd, const std::atomic<bool>& stop,
                                        std::chrono::steady_clock::time_point deadline);

// Writes one 10-byte reply; false when it could not be written whole.
bool socks5_write_reply(int fd, const Socks5Reply& reply);

}  // namespace vashel
