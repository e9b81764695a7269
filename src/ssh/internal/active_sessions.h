// The active-sessions file: active-sessions.json in the configuration directory mirrors the open
// SSH terminals of McpSessionInfo for the MCP server, also in another process. Passwords,
// passphrases and private-key texts are stored sealed (AES-256-GCM) under a key kept in the
// Secret Service; the file and its temporary sibling are 0600. Callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"
#include "ssh/ssh_records.h"

namespace vashel {

inline constexpr const char* kActiveSessionsKeyService = "com.vashel.desktop";
inline constexpr const char* kActiveSessionsKeyUser = "active-sessions-key";

std::filesystem::path active_sessions_file_path();

struct ActiveSessionEntry {
    std::string session_id;
    std::string name;
    std::string host;
    uint16_t port = 0;
    std::string user;
    SshAuthMethod security_type = SshAuthMethod::Password;
    std::optional<std::string> password;
    std::optional<std::string> key_value;
    std::optional<std::string> key_path;
};

ActiveSessionEntry active_session_entry_from_info(const std::string& session_id,
                                                  const SshConnectRequest& request);

// The file's text for `entries`: pretty JSON, secrets sealed with `key` (32 bytes); without a
// key the secret fields are left out.
Expected<std::string> serialize_active_sessions(const std::vector<ActiveSessionEntry>& entries,
                                                const std::optional<std::string>& key);

// Reads the file's text back; sealed fields that cannot be opened with `key` (or without one)
// are absent.
Expected<std::vector<ActiveSessionEntry>> parse_active_sessions(
    std::string_view text, const std::optional<std::string>& key);

// The sealing key from the Secret Service; created and stored on first need when `create`.
// Nothing when it is not stored (and not created) or the service is unreachable.
std::optional<std::string> active_sessions_key(bool create);

// Every window process holds a shared flock on the sibling "active-sessions.lock" for its
// whole life, so that a reader can tell whether any window is alive: the file of windows that
// have all ended (closed or killed) lists nothing.
std::filesystem::path active_sessions_lock_path();

// At a window's start-up: when no other window is alive the file is emptied; then the shared
// lock is taken and kept.
void hold_active_sessions_for_window();

// At a window's shut-down: the file is emptied when no other window is alive, and this process
// writes it no more.
void release_active_sessions_for_window();

// Rewrites the file from McpSessionInfo (the caller must not hold its lock); reports nothing.
void write_active_sessions_file();

enum class SealedFields { Open, Skip };

// The entries of the file, with the secrets it can open (or none); none at all when no window
// is alive; an error when it cannot be read.
Expected<std::vector<ActiveSessionEntry>> read_active_sessions_file(
    SealedFields sealed = SealedFields::Open);

}  // namespace vashel
