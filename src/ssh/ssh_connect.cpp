/*
 * Runs one blocking login sequence: TCP connect, session, handshake, host-key check, vault lookup
 * and login. A Connect object lives for a single call and works on the caller's input and options
 * by reference. Each step returns its error text at once, and the local socket and session handles
 * then release what was opened. Nothing is fetched from the vault or offered as a login before the
 * host key has been accepted. The non-interactive entry point wraps the same sequence with its own
 * policy and texts, then lifts the time-out.
 */
#include "ssh/ssh_connect.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>

#include "core/home.h"
#include "ssh/ssh_helpers.h"
#include "ssh/ssh_registries.h"
#include "sshkey/private_key_text.h"
#include "terminal/terminal_events.h"
#include "vault/vault.h"

namespace vashel {

namespace {

// The three optional texts stay null here, so refused host keys give the short fixed texts and a
// refused key text is reported through "key auth: {}".
constexpr SshConnectTexts kNonInteractiveTexts = {"ssh session: {}", "handshake: {}",
                                                  "key auth: {}", "key path required",
                                                  "password auth failed"};

class Connect {
  public:
    Connect(SshConnectionInput& input, const SshConnectOptions& options)
        : m_input(input), m_options(options) {}

    Expected<SshSessionPtr> run() {
        // The flag is looked at between steps only; a cancel during a blocking step takes effect
        // when that step ends or times out.
        VASHEL_TRY(cancel_check("connect canceled before tcp connect"));
        // With tcp_timeout_ms at 5000 and timeout_ms at 20000, the TCP connect gets 5 seconds and
        // each later libssh2 call 20.
        VASHEL_ASSIGN_OR_RETURN(
            ScopedFd socket,
            tcp_connect_with_timeout(m_input.host, m_input.port,
                                     std::chrono::milliseconds(
                                         m_options.tcp_timeout_ms.value_or(m_options.timeout_ms))));
        // Turns off Nagle's algorithm so small packets leave without delay. The result is ignored
        // because the connection works without it.
        const int one = 1;
        (void)::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        log("tcp connected");
        VASHEL_TRY(cancel_check("connect canceled after tcp connect"));

        auto created = SshSession::create();
        if (!created.has_value()) {
            // The format text is known at run time only, so fmt cannot check it when compiling; a
            // text with more placeholders than arguments throws. The caller must set the five
            // texts that have no default.
            return unexpected(fmt::format(fmt::runtime(texts().session_failed), created.error()));
        }
        SshSessionPtr session = std::move(created).value();
        // Held until run returns. authenticate locks the same session again on this thread, so the
        // lock must be re-entrant. Being declared after the handle, the guard unlocks before an
        // error return drops the session.
        auto guard = session->lock();
        // Set before the handshake so that it bounds the handshake and the login too. It limits
        // each blocking call, not their sum.
        libssh2_session_set_timeout(session->raw(), static_cast<long>(m_options.timeout_ms));
        if (m_options.compression) {
            // Compression is negotiated in the handshake, so the flag has no effect on this
            // connection if set later.
            libssh2_session_flag(session->raw(), LIBSSH2_FLAG_COMPRESS, 1);
            log("compression requested");
        }
        attach_tcp_stream(*session, std::move(socket));
        if (libssh2_session_handshake(session->raw(), session->socket()) != 0) {
            return unexpected(
                fmt::format(fmt::runtime(texts().handshake_failed), session->last_error_text()));
        }
        log("ssh handshake ok");
        VASHEL_TRY(cancel_check("connect canceled after handshake"));

        VASHEL_TRY(check_host_key(*session));
        // Waiting until here leaves the vault alone when the server is refused. It does nothing
        // when the caller already resolved the entry.
        VASHEL_TRY(resolve_vault_secret(m_input));
        VASHEL_TRY(authenticate(*session));
        return session;
    }

  private:
    const SshConnectTexts& texts() const { return m_options.texts; }
    void log(std::string_view message) const {
        // Calling an empty std::function throws, hence the test.
        if (m_options.log) m_options.log(message);
    }
    void audit(std::string_view event, std::string_view detail) const {
        if (m_options.audit) m_options.audit(event, detail);
    }

    Status cancel_check(std::string_view message) const {
        // Without a flag the connect cannot be canceled. The log names the step reached, while the
        // returned error is the same for every step.
        if (!m_options.cancel || !m_options.cancel->load()) return ok_status();
        log(message);
        return unexpected("connection canceled");
    }

    // Accepts a key whose fingerprint equals the saved one for this host and port. Otherwise the
    // policy decides: refuse at once, or ask the user, with different texts for a changed and an
    // unknown key.
    Status check_host_key(SshSession& session) {
        auto fingerprint = host_key_fingerprint(session);
        if (!fingerprint.has_value()) {
            return unexpected("server did not provide a host key fingerprint");
        }
        const auto known = find_known_host(m_options.known_hosts, m_input.host, m_input.port);
        if (known.has_value() && known->fingerprint == *fingerprint) {
            log("host key match known_hosts");
            return ok_status();
        }
        // A saved entry that reaches this point has another fingerprint, so its presence alone
        // tells "changed" from "unknown".
        if (m_options.host_keys == HostKeyPolicy::SavedKeysOnly) {
            const char* custom =
                known.has_value() ? texts().host_key_changed : texts().host_key_unknown;
            if (custom != nullptr) {
                return unexpected(
                    fmt::format(fmt::runtime(custom), m_input.host, m_input.port, *fingerprint));
            }
            return unexpected(known.has_value() ? "host key change not accepted"
                                                : "host key not trusted");
        }
        const std::string& id = m_options.session_id;
        if (known.has_value()) {
            log("host key changed; waiting for user trust decision");
            // The fingerprint may be moved because no later line reads it. The true marks a
            // changed key; the call for an unknown key below passes false.
            if (emit_fingerprint_event(id, m_input, std::move(*fingerprint), true,
                                       m_options.prompt_timeout)) {
                return ok_status();
            }
            log("changed host key rejected or trust prompt timed out");
            audit("key_change", "Host fingerprint changed — rejected by user");
            emit_terminal_status(id, "error", "Connection canceled: host key change not accepted.");
            return unexpected("host key change not accepted");
        }
        log("host key unknown; waiting for user trust decision");
        if (emit_fingerprint_event(id, m_input, std::move(*fingerprint), false,
                                   m_options.prompt_timeout)) {
            return ok_status();
        }
        log("host key rejected or trust prompt timed out");
        emit_terminal_status(id, "error", "Connection canceled: host key not trusted.");
        return unexpected("host key not trusted");
    }

    // Tries the agent first when the options allow it, then the input's own method. An agent login
    // returns at once, so neither the key nor the password of the input is used.
    Status authenticate(SshSession& session) {
        if (m_options.logins == LoginSources::AgentAndDefaultKeys) {
            log("trying ssh-agent auth...");
            if (ssh_auth_agent(session, m_input.user)) {
                log("ssh-agent auth succeeded");
                return ok_status();
            }
            log("ssh-agent auth failed or unavailable");
        }
        if (m_input.security_type == SshAuthMethod::Key) {
            VASHEL_TRY(key_auth(session));
        } else {
            // False means the password was accepted and the check below still has to run; a
            // refused password has already returned as an error.
            VASHEL_ASSIGN_OR_RETURN(bool by_default_key, password_method_auth(session));
            if (by_default_key) return ok_status();
        }
        auto guard = session.lock();
        // Asks libssh2 for the session's state instead of relying on the helpers' results alone.
        if (libssh2_userauth_authenticated(session.raw()) == 0) {
            log("auth check failed (session not authenticated)");
            audit("auth_fail", "Authentication check failed");
            return unexpected("authentication failed");
        }
        log("authentication succeeded");
        return ok_status();
    }

    // Key text wins over a key path, and a refused text does not fall back to the file. The
    // input's password serves as the passphrase in both cases.
    Status key_auth(SshSession& session) {
        const bool has_passphrase = m_input.password.has_value() && !m_input.password->empty();
        if (m_input.key_value.has_value()) {
            log(fmt::format("auth method=key(memory) key_bytes={} has_passphrase={}",
                            m_input.key_value->size(), has_passphrase));
            auto status = ssh_auth_pubkey_from_memory(
                session, m_input.user, normalize_private_key(*m_input.key_value), m_input.password);
            if (!status.has_value()) {
                // With the non-interactive texts key_text_failed is null, so an error "Key auth
                // failed: X" comes back as "key auth: Key auth failed: X".
                const char* text = texts().key_text_failed != nullptr ? texts().key_text_failed
                                                                      : texts().key_failed;
                return unexpected(fmt::format(fmt::runtime(text), status.error()));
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
                return unexpected(fmt::format(fmt::runtime(texts().key_failed), status.error()));
            }
            return ok_status();
        }
        return unexpected(texts().key_missing);
    }

    // Without a password the default key files come first. True when one of them did it (the
    // authenticated check is then skipped).
    Expected<bool> password_method_auth(SshSession& session) {
        // A missing password and an empty one are treated alike from here on.
        const std::string password = m_input.password.value_or("");
        if (password.empty() && m_options.logins == LoginSources::AgentAndDefaultKeys) {
            log("password is empty, trying default keys...");
            if (const auto home = home_dir()) {
                static const std::array<const char*, 3> kDefaultKeys = {"id_ed25519", "id_rsa",
                                                                        "id_ecdsa"};
                // The first accepted key wins. A refused one is passed over without an error,
                // though a server may count it against its limit of login attempts.
                for (const char* name : kDefaultKeys) {
                    const auto path = std::filesystem::path(*home) / ".ssh" / name;
                    std::error_code ec;
                    // The error_code overload does not throw, so a path that cannot be examined is
                    // skipped like a missing file.
                    if (!std::filesystem::exists(path, ec)) continue;
                    log(fmt::format("trying default key: {}", path.string()));
                    // No passphrase is given, so a protected default key fails here and the next
                    // name is tried.
                    if (ssh_auth_key_file(session, m_input.user, path.string(), std::nullopt)
                            .has_value()) {
                        log("default key auth succeeded");
                        return true;
                    }
                }
            }
        }
        log("auth method=password");
        // Also reached with an empty password when no default key worked; the server then decides.
        if (!ssh_auth_password(session, m_input.user, password)) {
            audit("auth_fail", "Password rejected");
            return unexpected(texts().password_rejected);
        }
        return false;
    }

    // Not const, because the vault secret is written into the caller's input.
    SshConnectionInput& m_input;
    const SshConnectOptions& m_options;
};

}  // namespace

SshConnectionInput saved_connection_input(const ConfigConnection& connection,
                                          const ConnectionSettings& settings) {
    SshConnectionInput input;
    input.name = connection.name;
    input.host = connection.host;
    input.port = connection.port;
    input.user = connection.user;
    // Any value other than "key", an empty one included, means a password login.
    input.security_type =
        connection.security_type == "key" ? SshAuthMethod::Key : SshAuthMethod::Password;
    input.key_path = connection.key_path;
    input.vault_id = connection.vault_id;
    input.keep_alive_interval_ms = connection.keep_alive_interval_ms;
    input.max_keep_alive_count = connection.max_keep_alive_count;
    input.ready_timeout_ms = connection.ready_timeout_ms;
    input.compression = settings.compression;
    input.allow_mcp_headless = connection.allow_mcp_headless;
    return input;
}

// Clearing vault_id at the end makes a second call a no-op, so a caller may resolve early and
// still go through the connect. If the vault fails, the input is unchanged.
Status resolve_vault_secret(SshConnectionInput& input) {
    if (!input.vault_id.has_value()) return ok_status();
    VASHEL_ASSIGN_OR_RETURN(std::string secret, vault_get_secret(*input.vault_id));
    if (input.security_type == SshAuthMethod::Key) {
        // An existing password stays in place and serves as the key's passphrase. In the other
        // branch the secret replaces it.
        input.key_value = std::move(secret);
    } else {
        input.password = std::move(secret);
    }
    input.vault_id.reset();
    return ok_status();
}

Expected<SshSessionPtr> ssh_connect_session(SshConnectionInput& input,
                                            const SshConnectOptions& options) {
    return Connect(input, options).run();
}

std::vector<KnownHost> saved_known_hosts() {
    return config_or_default(load_config()).known_hosts;
}

// Taking the input by value keeps the resolved secret out of the caller's copy. The login sources
// stay at their default, so the agent is tried even when a key or password is given.
Expected<SshSessionPtr> ssh_connect_and_auth(SshConnectionInput input,
                                             std::vector<KnownHost> known_hosts) {
    SshConnectOptions options;
    options.host_keys = HostKeyPolicy::SavedKeysOnly;
    options.known_hosts = std::move(known_hosts);
    // An unset value gives 20 seconds, and 5000000000 is cut to 4294967295. Zero is passed on
    // unchanged.
    options.timeout_ms = std::min<uint64_t>(input.ready_timeout_ms.value_or(20000), UINT32_MAX);
    options.compression = input.compression.value_or(false);
    options.texts = kNonInteractiveTexts;
    VASHEL_ASSIGN_OR_RETURN(SshSessionPtr session, ssh_connect_session(input, options));
    auto guard = session->lock();
    // Zero means no limit in libssh2: later blocking calls wait until the peer answers or the
    // connection ends, unless the caller sets a new time-out.
    libssh2_session_set_timeout(session->raw(), 0);
    libssh2_session_set_blocking(session->raw(), 1);
    guard.unlock();
    return session;
}

}  // namespace vashel
