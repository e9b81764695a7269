/*
 * Opens TCP sockets, authenticates libssh2 sessions and moves whole buffers through their
 * channels. Both connect functions resolve a name to an address list, try the addresses in order
 * and keep just the last error for the caller. The login, channel and fingerprint functions hold
 * the session's lock from their first libssh2 call until they have read the result or error text,
 * because both live in the shared session. Text that reaches libssh2 as a C string is first
 * checked for NUL bytes, where it would otherwise be cut short.
 */
#include "ssh/ssh_helpers.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "core/error_text.h"
#include "core/file_read.h"
#include "core/home.h"
#include "core/utf8.h"
#include "sshkey/openssh_key.h"

namespace vashel {

namespace {

// Releases the whole linked list at once, so entries reached through ai_next must not outlive the
// owning pointer. unique_ptr skips the call for a null list.
struct AddrInfoFree {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// getaddrinfo takes an IPv6 literal without brackets, so "[::1]" becomes "::1". A lone bracket, as
// in "[::1", is left in place.
std::string strip_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return std::string(host.substr(1, host.size() - 2));
    }
    return std::string(host);
}

// The resolver's answer, or its message.
Expected<AddrInfoList> resolve(std::string_view host, std::string_view port) {
    addrinfo hints{};
    // Both IPv4 and IPv6 answers are wanted. Fixing the socket type keeps the resolver from
    // listing the same address once per type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string node = strip_brackets(host);
    const std::string service(port);
    const int rc = getaddrinfo(node.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        // EAI_SYSTEM means the reason is in errno, so it must be read before another call changes
        // it; the other codes have their own texts.
        if (rc == EAI_SYSTEM) return unexpected(last_os_error_text());
        return unexpected(gai_strerror(rc));
    }
    return AddrInfoList(found);
}

// Changes O_NONBLOCK alone and writes the other status flags back as they were. On false, errno
// still holds fcntl's reason for the caller to report.
bool set_blocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, wanted) == 0;
}

// Starts a non-blocking connect to one address and polls until the socket is writable or the
// deadline passes. The descriptor is owned from its creation, so each error return closes it. A
// zero or negative time-out is refused before a socket is made.
Expected<ScopedFd> connect_within(const addrinfo& address, std::chrono::nanoseconds timeout) {
    if (timeout.count() <= 0) return unexpected("cannot set a 0 duration timeout");
    ScopedFd fd(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                         address.ai_protocol));
    if (!fd.valid()) return unexpected(last_os_error_text());
    // A connect that completes at once skips the wait. EINPROGRESS is the normal answer of a
    // non-blocking connect; another errno is a final failure for this address.
    if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return unexpected(last_os_error_text());
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The cast drops fractions towards zero: 0.4 ms left counts as 0 and so does 0.4 ms
            // overdue. Neither is below zero, so both still get one short poll, and the clock is
            // checked again after it.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) return unexpected("connection timed out");
            pollfd pfd{fd.get(), POLLOUT, 0};
            // At least 1 ms, so that a sub-millisecond remainder still waits.
            const int rc = ::poll(&pfd, 1, std::max<int>(1, static_cast<int>(left.count())));
            // A signal only restarts the loop. The time left is worked out afresh from the fixed
            // deadline, so repeated signals cannot stretch the wait.
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) return unexpected(last_os_error_text());
            if (rc == 0) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    return unexpected("connection timed out");
                }
                continue;
            }
            // Writable means finished, not connected: a refused connect wakes the poll as well.
            // SO_ERROR holds the real outcome, with 0 for success and otherwise an errno value
            // such as ECONNREFUSED.
            int error = 0;
            socklen_t len = sizeof error;
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
                return unexpected(last_os_error_text());
            }
            if (error != 0) return unexpected(os_error_text(error));
            break;
        }
    }
    if (!set_blocking(fd.get(), true)) return unexpected(last_os_error_text());
    return fd;
}

}  // namespace

// Each address gets the full time-out, not a share of it. A host with two silent addresses and a
// 10 s limit can take 20 s, plus the name lookup, which the limit does not cover.
Expected<ScopedFd> tcp_connect_with_timeout(std::string_view host, uint16_t port,
                                            std::chrono::nanoseconds timeout) {
    auto addresses = resolve(host, std::to_string(port));
    if (!addresses.has_value()) {
        return unexpected(
            fmt::format("failed to resolve {}:{}: {}", host, port, addresses.error()));
    }
    std::optional<std::string> last_error;
    for (const addrinfo* a = addresses->get(); a != nullptr; a = a->ai_next) {
        auto connected = connect_within(*a, timeout);
        if (connected.has_value()) return std::move(connected).value();
        last_error = std::move(connected).error();
    }
    // Whole seconds only, rounded down: a time-out of 1500 ms is reported as "within 1s".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return unexpected(fmt::format("failed to connect to {}:{} within {}s{}", host, port, seconds,
                                  last_error ? ": " + *last_error : std::string()));
}

Expected<ScopedFd> tcp_connect_any(std::string_view address) {
    // The last colon separates the port, so "[::1]:22" splits into "[::1]" and "22"; resolve then
    // removes the brackets.
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return unexpected("invalid socket address");
    VASHEL_ASSIGN_OR_RETURN(AddrInfoList addresses,
                            resolve(address.substr(0, colon), address.substr(colon + 1)));
    std::optional<std::string> last_error;
    for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
        ScopedFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd.valid()) {
            last_error = last_os_error_text();
            continue;
        }
        int rc;
        do {
            rc = ::connect(fd.get(), a->ai_addr, a->ai_addrlen);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) return fd;
        last_error = last_os_error_text();
    }
    // Every failed attempt sets last_error, so it is still empty here only if the address list had
    // no entries.
    if (!last_error) return unexpected("could not resolve to any addresses");
    return unexpected(*last_error);
}

void attach_tcp_stream(SshSession& session, ScopedFd socket) {
    session.attach(std::move(socket));
}

// With home "/home/u", "~/.ssh/id" becomes "/home/u/.ssh/id". Another user's "~bob/x" is not
// expanded, and without a known home directory the path comes back as given.
std::string expand_tilde(std::string_view path) {
    const bool alone = path == "~";
    const bool with_rest =
        path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\');
    if (!alone && !with_rest) return std::string(path);
    const std::optional<std::string> home = home_dir();
    if (!home) return std::string(path);
    if (alone) return *home;
    // Both leading characters are dropped because joining a path that begins with a slash would
    // discard the home directory.
    return (std::filesystem::path(*home) / std::filesystem::path(std::string(path.substr(2))))
        .string();
}

Status ssh_auth_pubkey_from_memory(SshSession& session, std::string_view user,
                                   std::string_view private_key,
                                   const std::optional<std::string>& passphrase) {
    auto has_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
    if (has_nul(user) || has_nul(private_key) || (passphrase && has_nul(*passphrase))) {
        return unexpected(fmt::format("Key auth failed: {}", ssh_nul_error_text()));
    }
    if (auto rounds = check_key_kdf_rounds(private_key); !rounds.has_value()) {
        return unexpected(fmt::format("Key auth failed: {}", rounds.error()));
    }
    // A string_view need not end in a NUL byte, and libssh2 is handed C strings, so both are
    // copied.
    const std::string user_text(user);
    const std::string key_text(private_key);
    auto guard = session.lock();
    // No public key is passed; libssh2 derives it from the private one.
    const int rc = libssh2_userauth_publickey_frommemory(
        session.raw(), user_text.c_str(), user_text.size(), nullptr, 0, key_text.c_str(),
        key_text.size(), passphrase ? passphrase->c_str() : nullptr);
    if (rc != 0) return unexpected(fmt::format("Key auth failed: {}", session.last_error_text()));
    return ok_status();
}

// libssh2 may accept only part of the data, so the accepted bytes are cut off the front and the
// rest is offered again: 10 bytes with 4 taken leave 6. On an error some bytes may already have
// been sent, and the caller is not told how many. The lock is held for the whole loop, which keeps
// other writers that take it from mixing in.
Status channel_write_all(SshChannel& channel, std::string_view bytes) {
    auto guard = channel.session().lock();
    while (!bytes.empty()) {
        const ssize_t n = libssh2_channel_write(channel.raw(), bytes.data(), bytes.size());
        if (n == 0) return unexpected("failed to write whole buffer");
        if (n < 0) return unexpected(channel.session().last_error_text());
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return ok_status();
}

// Collects into a local string, so `buffer` is untouched on a read error or bad text. The
// session's lock is held until the stream ends, so other users of the same session wait that long.
Expected<size_t> channel_read_to_string(SshChannel& channel, std::string& buffer) {
    std::string bytes;
    size_t chunk = 8192;
    auto guard = channel.session().lock();
    for (;;) {
        const size_t start = bytes.size();
        bytes.resize(start + chunk);
        const ssize_t n = libssh2_channel_read(channel.raw(), bytes.data() + start, chunk);
        if (n < 0) {
            bytes.resize(start);
            return unexpected(channel.session().last_error_text());
        }
        bytes.resize(start + static_cast<size_t>(n));
        if (n == 0) break;
        // Reads start at 8 KiB and double up to 1 MiB, reached after seven rounds, so long output
        // needs fewer calls.
        chunk = std::min<size_t>(chunk * 2, 1 << 20);
    }
    // Checked once over the whole text, since a multi-byte character may be split between two
    // reads.
    if (!is_valid_utf8(bytes)) return unexpected("stream did not contain valid UTF-8");
    buffer += bytes;
    return bytes.size();
}

std::optional<std::string> host_key_fingerprint(SshSession& session) {
    auto guard = session.lock();
    const char* hash = libssh2_hostkey_hash(session.raw(), LIBSSH2_HOSTKEY_HASH_SHA256);
    if (hash == nullptr) return std::nullopt;
    // 32 hash bytes make 11 groups of up to three, and 11 times 4 is 44 characters, the last one
    // "=". EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    std::string out(44, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                    reinterpret_cast<const unsigned char*>(hash), 32);
    return out;
}

namespace {

constexpr std::size_t kMaxKeyFileBytes = 1 << 20;

bool holds_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

struct AgentFree {
    void operator()(LIBSSH2_AGENT* agent) const {
        libssh2_agent_disconnect(agent);
        libssh2_agent_free(agent);
    }
};

}  // namespace

bool ssh_auth_agent(SshSession& session, const std::string& user) {
    if (holds_nul(user)) return false;
    auto guard = session.lock();
    // Declared after the guard, so the agent is disconnected and freed while the session is still
    // locked.
    std::unique_ptr<LIBSSH2_AGENT, AgentFree> agent(libssh2_agent_init(session.raw()));
    if (!agent || libssh2_agent_connect(agent.get()) != 0) return false;
    if (libssh2_agent_list_identities(agent.get()) != 0) return false;
    libssh2_agent_publickey* previous = nullptr;
    libssh2_agent_publickey* identity = nullptr;
    // `previous` is the cursor: null asks for the first identity, and passing the last one tried
    // asks for the next. The loop ends at the end of the list or on an error, and both give false.
    while (libssh2_agent_get_identity(agent.get(), &identity, previous) == 0) {
        if (libssh2_agent_userauth(agent.get(), user.c_str(), identity) == 0) return true;
        previous = identity;
    }
    return false;
}

Status ssh_auth_key_file(SshSession& session, const std::string& user, const std::string& path,
                         const std::optional<std::string>& passphrase) {
    if (holds_nul(user) || holds_nul(path) || (passphrase && holds_nul(*passphrase))) {
        return unexpected(ssh_nul_error_text());
    }
    // Read here rather than by the library, so that a FIFO, a device or a huge file in the key's
    // place fails at once instead of keeping the connect busy.
    auto text = read_regular_file(path, kMaxKeyFileBytes);
    if (!text.has_value()) {
        return unexpected(fmt::format("failed to read key file: {}", text.error()));
    }
    std::string key = std::move(text).value();
    // Tied to the local key before the rounds check, so that its cleanup runs on every return from
    // here on.
    WipeOnExit wipe_key(key);
    VASHEL_TRY(check_key_kdf_rounds(key));
    auto guard = session.lock();
    const int rc = libssh2_userauth_publickey_frommemory(
        session.raw(), user.c_str(), user.size(), nullptr, 0, key.c_str(), key.size(),
        passphrase ? passphrase->c_str() : nullptr);
    if (rc != 0) return unexpected(session.last_error_text());
    return ok_status();
}

// False covers a NUL in the input, a refused password and a broken connection alike. No
// password-change callback is given, so a server that demands a new password also counts as a
// failure.
bool ssh_auth_password(SshSession& session, const std::string& user, const std::string& password) {
    if (holds_nul(user) || holds_nul(password)) return false;
    auto guard = session.lock();
    return libssh2_userauth_password_ex(session.raw(), user.c_str(),
                                        static_cast<unsigned>(user.size()), password.c_str(),
                                        static_cast<unsigned>(password.size()), nullptr) == 0;
}

}  // namespace vashel
