// Helpers shared by every SSH connection: TCP connects (with and without a time-out), handing a
// socket to a session, in-memory key authentication, home-directory expansion and whole-buffer
// channel I/O. Plain functions without state; callable from any thread. Functions taking a
// session or channel take its lock themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/fd.h"
#include "ssh/ssh_session.h"

namespace vashel {

// Resolves host:port and connects to each address in turn within `timeout`; the first connected
// socket comes back in blocking mode. Errors: "failed to resolve {}:{}: {}" and
// "failed to connect to {}:{} within {}s{}".
Expected<ScopedFd> tcp_connect_with_timeout(std::string_view host, uint16_t port,
                                            std::chrono::nanoseconds timeout);

// "host:port" resolved and connected with plain blocking connects, without a time-out.
Expected<ScopedFd> tcp_connect_any(std::string_view address);

// The session owns the socket from now on.
void attach_tcp_stream(SshSession& session, ScopedFd socket);

// "~" and "~/..." (or "~\...") against the home directory; everything else unchanged.
std::string expand_tilde(std::string_view path);

// Public-key authentication with a private key held in memory; "Key auth failed: {}". A key
// with too many bcrypt rounds (check_key_kdf_rounds) is refused before the library sees it.
Status ssh_auth_pubkey_from_memory(SshSession& session, std::string_view user,
                                   std::string_view private_key,
                                   const std::optional<std::string>& passphrase);

// The three password-less and password logins on an open session, each under the session's lock.
// Every identity of the agent that SSH_AUTH_SOCK names, in turn; true on the first success.
bool ssh_auth_agent(SshSession& session, const std::string& user);
// A private-key file (with its passphrase), read by us: a regular file of at most 1 MiB, else
// "failed to read key file: {}"; otherwise the library's error text on failure.
Status ssh_auth_key_file(SshSession& session, const std::string& user, const std::string& path,
                         const std::optional<std::string>& passphrase);
bool ssh_auth_password(SshSession& session, const std::string& user, const std::string& password);

// Writes all of `bytes` to the channel's standard stream.
Status channel_write_all(SshChannel& channel, std::string_view bytes);

// Reads the channel's standard output to its end and appends it to `buffer` (nothing when it is
// not UTF-8: "stream did not contain valid UTF-8"); answers the bytes appended.
Expected<size_t> channel_read_to_string(SshChannel& channel, std::string& buffer);

// Base64 (padded) of the SHA-256 hash of the server's host key, or nothing.
std::optional<std::string> host_key_fingerprint(SshSession& session);

}  // namespace vashel
