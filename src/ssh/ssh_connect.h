// Connecting to an SSH server, one sequence for every caller: a saved connection turned into the
// connect input, the vault secret resolved, then TCP, handshake, the host-key check by policy
// (ask the user through the trust prompts, or saved keys only) and agent, key or password login.
// Blocks the calling thread; callable from any thread. A saved host from one loaded
// configuration: saved_connection_input(connection, config.connection_settings), the caller's
// password or key text added, resolve_vault_secret, then ssh_connect_and_auth(input,
// config.known_hosts).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/expected.h"
#include "ssh/ssh_records.h"
#include "ssh/ssh_session.h"
#include "terminal/terminal_session.h"

namespace vashel {

// The input for a saved connection; the settings supply the compression choice. The caller adds
// a password or key text it was given.
SshConnectionInput saved_connection_input(const ConfigConnection& connection,
                                          const ConnectionSettings& settings);

// When the input names a vault entry, its secret becomes the key text (key login) or the
// password, and the input names no entry any more; the vault's error text otherwise.
Status resolve_vault_secret(SshConnectionInput& input);

enum class HostKeyPolicy {
    // An unknown or changed key is put to the user through "terminal-fingerprint:{id}".
    AskUser,
    // Only a key saved for the host and port is accepted; nobody is asked.
    SavedKeysOnly,
};

// The caller's own error texts; `{}` stands for the library's text.
struct SshConnectTexts {
    const char* session_failed;     // the session could not be created
    const char* handshake_failed;   // the SSH handshake failed
    const char* key_failed;         // a key login was refused
    const char* key_missing;        // key login without a key path or key text
    const char* password_rejected;  // the password login was refused
    // Optional: a refused key text (`{}` is the whole key-login text), and host keys refused
    // under SavedKeysOnly (`{}:{}` is host and port, a third `{}` the presented key's
    // fingerprint); unset, key_failed and the short texts.
    const char* key_text_failed = nullptr;
    const char* host_key_unknown = nullptr;
    const char* host_key_changed = nullptr;
};

enum class LoginSources {
    // The agent first, and the default key files for a password login without a password.
    AgentAndDefaultKeys,
    // Only the key or the password of the input.
    InputOnly,
};

struct SshConnectOptions {
    HostKeyPolicy host_keys = HostKeyPolicy::SavedKeysOnly;
    std::vector<KnownHost> known_hosts;
    // AskUser: the terminal whose prompts and status events ask, and how long a prompt waits.
    std::string session_id;
    std::chrono::milliseconds prompt_timeout{60000};
    uint64_t timeout_ms = 20000;             // TCP connect and every blocking call of the session
    std::optional<uint64_t> tcp_timeout_ms;  // the TCP connect's own bound, when set
    LoginSources logins = LoginSources::AgentAndDefaultKeys;
    bool compression = false;
    SharedFlag cancel;  // checked between the steps when set: "connection canceled"
    SshConnectTexts texts;
    std::function<void(std::string_view message)> log;                           // may be empty
    std::function<void(std::string_view event, std::string_view detail)> audit;  // may be empty
};

// An authenticated session in blocking mode with `timeout_ms` still set, or the error text. The
// vault secret is resolved into `input` after the host-key check.
Expected<SshSessionPtr> ssh_connect_session(SshConnectionInput& input,
                                            const SshConnectOptions& options);

// The known hosts saved in the configuration (the defaults' when it cannot be read).
std::vector<KnownHost> saved_known_hosts();

// The non-interactive connect of tunnels, SFTP and the MCP server: saved keys only and short
// error texts; the session comes back in blocking mode without time-out.
Expected<SshSessionPtr> ssh_connect_and_auth(SshConnectionInput input,
                                             std::vector<KnownHost> known_hosts);

}  // namespace vashel
