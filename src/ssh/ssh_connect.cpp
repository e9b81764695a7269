#include "ssh/ssh_connect.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <memory>

#include "core/home.h"
#include "sshkey/private_key_text.h"
#include "ssh/ssh_helpers.h"

namespace vashel {

namespace {

constexpr uint64_t kDefaultTimeoutMs = 20000;

Status authenticate(SshSession& session, const SshConnectionInput& input) {
    if (ssh_auth_agent(session, input.user)) return ok_status();

    if (input.security_type == SshAuthMethod::Key) {
        if (input.key_value) {
            auto status = ssh_auth_pubkey_from_memory(
                session, input.user, normalize_private_key(*input.key_value), input.password);
            if (!status.has_value()) return unexpected(fmt::format("key auth: {}", status.error()));
            return ok_status();
        }
        if (input.key_path) {
            auto status = ssh_auth_key_file(session, input.user, expand_tilde(*input.key_path),
                                            input.password);
            if (!status.has_value()) return unexpected(fmt::format("key auth: {}", status.error()));
            return ok_status();
        }
        return unexpected("key path required");
    }

    auto password_auth = [&](const std::string& password) {
        return ssh_auth_password(session, input.user, password);
    };
    if (input.password && !input.password->empty()) {
        if (!password_auth(*input.password)) return unexpected("password auth failed");
        return ok_status();
    }
    if (const auto home = home_dir()) {
        static const std::array<const char*, 3> kDefaultKeys = {"id_ed25519", "id_rsa", "id_ecdsa"};
        for (const char* name : kDefaultKeys) {
            const auto path = std::filesystem::path(*home) / ".ssh" / name;
            std::error_code ec;
            if (!std::filesystem::exists(path, ec)) continue;
            if (ssh_auth_key_file(session, input.user, path.string(), std::nullopt).has_value()) {
                return ok_status();
            }
        }
    }
    if (!password_auth("")) return unexpected("password auth failed");
    return ok_status();
}

}  // namespace

std::vector<KnownHost> saved_known_hosts() {
    return config_or_default(load_config()).known_hosts;
}

Expected<SshSessionPtr> ssh_connect_and_auth(SshConnectionInput input) {
    const uint64_t timeout_ms =
        std::min<uint64_t>(input.ready_timeout_ms.value_or(kDefaultTimeoutMs), UINT32_MAX);
    VASHEL_ASSIGN_OR_RETURN(
        ScopedFd socket,
        tcp_connect_with_timeout(input.host, input.port, std::chrono::milliseconds(timeout_ms)));
    const int one = 1;
    (void)::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    auto created = SshSession::create();
    if (!created.has_value()) return unexpected(fmt::format("ssh session: {}", created.error()));
    SshSessionPtr session = std::move(created).value();
    auto guard = session->lock();
    libssh2_session_set_timeout(session->raw(), static_cast<long>(timeout_ms));
    if (input.compression.value_or(false)) {
        libssh2_session_flag(session->raw(), LIBSSH2_FLAG_COMPRESS, 1);
    }
    attach_tcp_stream(*session, std::move(socket));
    if (libssh2_session_handshake(session->raw(), session->socket()) != 0) {
        return unexpected(fmt::format("handshake: {}", session->last_error_text()));
    }

    const auto fingerprint = host_key_fingerprint(*session);
    if (!fingerprint) return unexpected("server did not provide a host key fingerprint");
    const auto known = find_known_host(saved_known_hosts(), input.host, input.port);
    if (!known) return unexpected("host key not trusted");
    if (known->fingerprint != *fingerprint) return unexpected("host key change not accepted");

    VASHEL_TRY(authenticate(*session, input));
    if (libssh2_userauth_authenticated(session->raw()) == 0) {
        return unexpected("authentication failed");
    }
    libssh2_session_set_timeout(session->raw(), 0);
    libssh2_session_set_blocking(session->raw(), 1);
    guard.unlock();
    return session;
}

}  // namespace vashel
