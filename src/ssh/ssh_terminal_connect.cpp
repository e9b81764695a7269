#include "ssh/ssh_terminal_connect.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "audit/audit.h"
#include "core/events.h"
#include "core/home.h"
#include "core/unicode.h"
#include "ssh/internal/active_sessions.h"
#include "ssh/ssh_helpers.h"
#include "ssh/ssh_log.h"
#include "ssh/ssh_registries.h"
#include "ssh/ssh_session.h"
#include "ssh/ssh_terminal_worker.h"
#include "sshkey/private_key_text.h"
#include "terminal/terminal_events.h"
#include "vault/vault.h"

namespace vashel {

namespace {

constexpr const char* kOsProbeCommand = "uname -s; cat /etc/os-release 2>/dev/null";
constexpr std::string_view kTerminalType = "xterm-256color";

std::atomic<int64_t> g_trust_prompt_timeout_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kTrustPromptTimeout).count()};

struct ConnectThreadStart {
    SshConnectionInput input;
    SshConnectRequest request;
    std::string session_id;
    SharedFlag cancel;
    SharedFlag paused;
    uint16_t cols = 0;
    uint16_t rows = 0;
};

class ConnectSequence {
  public:
    explicit ConnectSequence(ConnectThreadStart& start) : m_start(start), m_input(start.input) {}

    // The open terminal's handle (the worker already runs), or the error text.
    Expected<SshSessionHandle> run() {
        const VashelConfig config = config_or_default(load_config());
        const EffectiveSshSettings settings =
            effective_ssh_settings(m_input, config.connection_settings);
        log(fmt::format("connect start host={} port={} user={} auth={}", m_input.host, m_input.port,
                        m_input.user, ssh_auth_method_display(m_input.security_type)));
        VASHEL_TRY(cancel_check("connect canceled before tcp connect"));

        const auto timeout = std::chrono::milliseconds(settings.connect_timeout_ms);
        VASHEL_ASSIGN_OR_RETURN(ScopedFd socket,
                                tcp_connect_with_timeout(m_input.host, m_input.port,
                                                         std::chrono::nanoseconds(timeout)));
        const int one = 1;
        (void)::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        log("tcp connected");
        VASHEL_TRY(cancel_check("connect canceled after tcp connect"));

        auto created = SshSession::create();
        if (!created.has_value()) {
            return unexpected(fmt::format("failed to initialize ssh session: {}", created.error()));
        }
        SshSessionPtr session = std::move(created).value();
        auto guard = session->lock();
        libssh2_session_set_timeout(session->raw(), static_cast<long>(settings.connect_timeout_ms));
        if (settings.compression) {
            libssh2_session_flag(session->raw(), LIBSSH2_FLAG_COMPRESS, 1);
            log("compression requested");
        }
        attach_tcp_stream(*session, std::move(socket));
        if (libssh2_session_handshake(session->raw(), session->socket()) != 0) {
            return unexpected(fmt::format("ssh handshake failed: {}", session->last_error_text()));
        }
        log("ssh handshake ok");
        VASHEL_TRY(cancel_check("connect canceled after handshake"));

        VASHEL_TRY(check_host_key(*session, config.known_hosts));
        VASHEL_TRY(fill_vault_secret());
        VASHEL_TRY(authenticate(*session));
        audit("connect", "Session opened");
        VASHEL_TRY(cancel_check("connect canceled after auth"));

        probe_os(session);
        VASHEL_ASSIGN_OR_RETURN(auto channel, open_shell(session));
        libssh2_session_set_timeout(session->raw(), 0);
        log("interactive session timeout reset");
        libssh2_keepalive_config(session->raw(), 1,
                                 keepalive_seconds(settings.keepalive_interval_ms));
        guard.unlock();
        return start_worker(std::move(session), std::move(channel), settings);
    }

  private:
    void log(std::string_view message) { ssh_log(m_start.session_id, message); }
    void audit(std::string_view event, std::string_view detail) {
        append_audit_event(event, m_input.user, m_input.host, detail, m_start.session_id);
    }

    Status cancel_check(std::string_view message) {
        if (!m_start.cancel->load()) return ok_status();
        log(message);
        return unexpected("connection canceled");
    }

    Status check_host_key(SshSession& session, const std::vector<KnownHost>& known_hosts) {
        auto fingerprint = host_key_fingerprint(session);
        if (!fingerprint.has_value()) {
            return unexpected("server did not provide a host key fingerprint");
        }
        const auto known = find_known_host(known_hosts, m_input.host, m_input.port);
        const auto timeout = std::chrono::milliseconds(g_trust_prompt_timeout_ms.load());
        if (known.has_value() && known->fingerprint == *fingerprint) {
            log("host key match known_hosts");
            return ok_status();
        }
        if (known.has_value()) {
            log("host key changed; waiting for user trust decision");
            if (emit_fingerprint_event(m_start.session_id, m_input, std::move(*fingerprint), true,
                                       timeout)) {
                return ok_status();
            }
            log("changed host key rejected or trust prompt timed out");
            audit("key_change", "Host fingerprint changed — rejected by user");
            emit_terminal_status(m_start.session_id, "error",
                                 "Connection canceled: host key change not accepted.");
            return unexpected("host key change not accepted");
        }
        log("host key unknown; waiting for user trust decision");
        if (emit_fingerprint_event(m_start.session_id, m_input, std::move(*fingerprint), false,
                                   timeout)) {
            return ok_status();
        }
        log("host key rejected or trust prompt timed out");
        emit_terminal_status(m_start.session_id, "error",
                             "Connection canceled: host key not trusted.");
        return unexpected("host key not trusted");
    }

    Status fill_vault_secret() {
        if (!m_input.vault_id.has_value()) return ok_status();
        VASHEL_ASSIGN_OR_RETURN(std::string secret, vault_get_secret(*m_input.vault_id));
        if (m_input.security_type == SshAuthMethod::Key) {
            m_input.key_value = std::move(secret);
        } else {
            m_input.password = std::move(secret);
        }
        return ok_status();
    }

    Status authenticate(SshSession& session) {
        log("trying ssh-agent auth...");
        if (ssh_auth_agent(session, m_input.user)) {
            log("ssh-agent auth succeeded");
            return ok_status();
        }
        log("ssh-agent auth failed or unavailable");
        if (m_input.security_type == SshAuthMethod::Key) {
            VASHEL_TRY(key_auth(session));
        } else {
            VASHEL_ASSIGN_OR_RETURN(bool by_default_key, password_method_auth(session));
            if (by_default_key) return ok_status();
        }
        auto guard = session.lock();
        if (libssh2_userauth_authenticated(session.raw()) == 0) {
            log("auth check failed (session not authenticated)");
            audit("auth_fail", "Authentication check failed");
            return unexpected("authentication failed");
        }
        log("authentication succeeded");
        return ok_status();
    }

    Status key_auth(SshSession& session) {
        const bool has_passphrase = m_input.password.has_value() && !m_input.password->empty();
        if (m_input.key_value.has_value()) {
            log(fmt::format("auth method=key(memory) key_bytes={} has_passphrase={}",
                            m_input.key_value->size(), has_passphrase));
            auto status = ssh_auth_pubkey_from_memory(
                session, m_input.user, normalize_private_key(*m_input.key_value), m_input.password);
            if (!status.has_value()) {
                return unexpected(fmt::format("key authentication failed: {}", status.error()));
            }
            return ok_status();
        }
        if (m_input.key_path.has_value()) {
            const std::string path = expand_tilde(*m_input.key_path);
            log(fmt::format("auth method=key(file) key_path={} has_passphrase={}", path,
                            has_passphrase));
            auto status = ssh_auth_key_file(session, m_input.user, path, m_input.password);
            if (!status.has_value()) {
                audit("auth_fail", fmt::format("Key authentication failed: {}", status.error()));
                return unexpected(fmt::format("key authentication failed: {}", status.error()));
            }
            return ok_status();
        }
        return unexpected("key path or key value is required for key authentication");
    }

    // True when a default key file did it (the authenticated check is then skipped).
    Expected<bool> password_method_auth(SshSession& session) {
        const std::string password = m_input.password.value_or("");
        if (password.empty()) {
            log("password is empty, trying default keys...");
            if (const auto home = home_dir()) {
                static const std::array<const char*, 3> kDefaultKeys = {"id_ed25519", "id_rsa",
                                                                        "id_ecdsa"};
                for (const char* name : kDefaultKeys) {
                    const auto path = std::filesystem::path(*home) / ".ssh" / name;
                    std::error_code ec;
                    if (!std::filesystem::exists(path, ec)) continue;
                    log(fmt::format("trying default key: {}", path.string()));
                    if (ssh_auth_key_file(session, m_input.user, path.string(), std::nullopt)
                            .has_value()) {
                        log("default key auth succeeded");
                        return true;
                    }
                }
            }
        }
        log("auth method=password");
        if (!ssh_auth_password(session, m_input.user, password)) {
            audit("auth_fail", "Password rejected");
            return unexpected("Authentication failed. Check your username and password.");
        }
        return false;
    }

    // Whatever the probe prints (trimmed) goes out as "terminal-os-detected:{id}"; its failures
    // do not matter.
    void probe_os(const SshSessionPtr& session) {
        auto channel = open_session_channel(session);
        if (!channel.has_value()) return;
        std::string text;
        {
            auto guard = session->lock();
            if (libssh2_channel_exec((*channel)->raw(), kOsProbeCommand) != 0) return;
        }
        (void)channel_read_to_string(**channel, text);
        {
            auto guard = session->lock();
            (void)libssh2_channel_close((*channel)->raw());
            (void)libssh2_channel_wait_closed((*channel)->raw());
        }
        const std::string_view trimmed = trim_white_space(text);
        if (trimmed.empty()) return;
        emit_text_event(terminal_os_detected_event(m_start.session_id), std::string(trimmed));
    }

    Expected<std::unique_ptr<SshChannel>> open_shell(const SshSessionPtr& session) {
        auto channel = open_session_channel(session);
        if (!channel.has_value()) {
            return unexpected(fmt::format("failed to open ssh channel: {}", channel.error()));
        }
        LIBSSH2_CHANNEL* raw = (*channel)->raw();
        if (libssh2_channel_request_pty_ex(raw, kTerminalType.data(),
                                           static_cast<unsigned>(kTerminalType.size()), nullptr, 0,
                                           m_start.cols, m_start.rows, 0, 0) != 0) {
            return unexpected(fmt::format("failed to request pty: {}", session->last_error_text()));
        }
        if (libssh2_channel_shell(raw) != 0) {
            return unexpected(
                fmt::format("failed to start remote shell: {}", session->last_error_text()));
        }
        log("ssh shell started");
        return std::move(channel).value();
    }

    Expected<SshSessionHandle> start_worker(SshSessionPtr session,
                                            std::unique_ptr<SshChannel> channel,
                                            const EffectiveSshSettings& settings) {
        SshTerminalChannels channels = make_ssh_terminal_channels(m_start.cancel);
        SshWorkerStart worker{m_start.session_id,
                              m_input.host,
                              m_input.user,
                              std::move(session),
                              std::move(channel),
                              std::move(channels.input),
                              std::move(channels.resize),
                              m_start.cancel,
                              m_start.paused,
                              settings.keepalive_interval_ms,
                              settings.max_keepalive_failures};
        try {
            std::thread(ssh_session_worker, std::move(worker)).detach();
        } catch (const std::exception& error) {
            return unexpected(fmt::format("failed to start ssh session worker: {}", error.what()));
        }
        return std::move(channels.handle);
    }

    ConnectThreadStart& m_start;
    SshConnectionInput m_input;
};

void finish_connect(ConnectThreadStart& start, Expected<SshSessionHandle> outcome) {
    const std::string& id = start.session_id;
    bool removed = false;
    {
        auto guard = lock_pending_connects();
        if (guard.has_value()) removed = pending_connects_remove_if_same(**guard, id, start.cancel);
    }
    if (start.cancel->load()) {
        ssh_log(id, "connect thread finished as canceled");
        if (removed) emit_terminal_status(id, "canceled", std::nullopt);
        return;
    }
    if (!outcome.has_value()) {
        ssh_log(id, fmt::format("connect thread result=error error={}", outcome.error()));
        emit_terminal_status(id, "error", outcome.error());
        return;
    }
    ssh_log(id, "connect thread result=ready");
    TerminalSessionPtr replaced;
    {
        auto guard = terminal_sessions().lock();
        if (!guard.has_value()) {
            ssh_log(id, "connect thread failed to lock sessions for insert");
            emit_terminal_status(id, "error", "failed to access terminal sessions");
            return;
        }
        replaced = terminal_sessions_insert(
            **guard, id,
            std::make_unique<SshShellTerminal>(id, std::move(outcome).value(), start.paused));
    }
    replaced.reset();
    {
        auto guard = lock_mcp_session_info();
        if (guard.has_value()) mcp_session_info_insert(**guard, id, std::move(start.request));
    }
    write_active_sessions_file();
    emit_terminal_status(id, "ready", std::nullopt);
}

// No exception leaves the thread: a failure inside the sequence ends it like any other error,
// so the pending entry is always cleared.
void ssh_connect_thread(ConnectThreadStart start) {
    auto outcome = [&]() -> Expected<SshSessionHandle> {
        try {
            return ConnectSequence(start).run();
        } catch (const std::exception& error) {
            return unexpected(fmt::format("connect thread failed: {}", error.what()));
        } catch (...) {
            return unexpected("connect thread failed");
        }
    }();
    try {
        finish_connect(start, std::move(outcome));
    } catch (...) {
        ssh_log(start.session_id, "connect thread failed at its end");
    }
}

}  // namespace

EffectiveSshSettings effective_ssh_settings(const SshConnectionInput& input,
                                            const ConnectionSettings& defaults) {
    EffectiveSshSettings out;
    out.keepalive_interval_ms = std::clamp<uint64_t>(
        input.keep_alive_interval_ms.value_or(defaults.keep_alive_interval_ms), 500, 120000);
    out.max_keepalive_failures =
        std::clamp<uint32_t>(input.max_keep_alive_count.value_or(10), 1, 1000);
    out.connect_timeout_ms = std::clamp<uint64_t>(
        input.ready_timeout_ms.value_or(defaults.connection_timeout_ms), 1000, 300000);
    out.compression = input.compression.value_or(defaults.compression);
    return out;
}

unsigned keepalive_seconds(uint64_t interval_ms) {
    return static_cast<unsigned>((interval_ms + 999) / 1000);
}

bool known_host_differs(std::string_view host, uint16_t port, const KnownHost& entry) {
    return !known_host_matches(entry, host, port);
}

Expected<Json> start_ssh_terminal(const SshTerminalStart& start) {
    const std::string& id = start.session_id;
    VASHEL_ASSIGN_OR_RETURN(SshConnectionInput input, read_ssh_connection_input(start.connection));
    ssh_log(id, "starting async ssh connect thread");
    SharedFlag cancel = make_shared_flag();
    {
        VASHEL_ASSIGN_OR_RETURN(auto guard, lock_pending_connects());
        pending_connects_insert(*guard, id, cancel);
    }
    emit_terminal_status(id, "connecting", std::nullopt);
    if (input.vault_id.has_value()) {
        auto secret = vault_get_secret(*input.vault_id);
        if (secret.has_value()) {
            if (input.security_type == SshAuthMethod::Key) {
                input.key_value = std::move(secret).value();
            } else {
                input.password = std::move(secret).value();
            }
        }
    }
    ConnectThreadStart thread_start{
        input,     make_ssh_connect_request(input), id, cancel, make_shared_flag(), start.cols,
        start.rows};
    try {
        std::thread(ssh_connect_thread, std::move(thread_start)).detach();
    } catch (const std::exception& error) {
        {
            auto guard = lock_pending_connects();
            if (guard.has_value()) (void)pending_connects_remove_if_same(**guard, id, cancel);
        }
        return unexpected(fmt::format("failed to start ssh connect thread: {}", error.what()));
    }
    return Json();
}

void set_trust_prompt_timeout(std::chrono::milliseconds timeout) {
    g_trust_prompt_timeout_ms.store(timeout.count());
}

}  // namespace vashel
