// The process-wide registries of the SSH terminal path: connects still running, host-key
// questions waiting for the user, and the connection details of open SSH terminals. Each sits
// behind its own lock created on first use; hold a guard only for map operations and never two
// of these at once. Callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/channel.h"
#include "core/registry.h"
#include "ssh/ssh_records.h"
#include "ssh/ssh_terminal.h"
#include "terminal/terminal_session.h"

namespace vashel {

// --- The channels between an SSH terminal's registry entry and its session worker -----------

inline constexpr size_t kSshInputCapacity = 512;
inline constexpr size_t kSshResizeCapacity = 4;

struct SshTerminalChannels {
    SshSessionHandle handle;                         // kept in the terminal-session entry
    Receiver<std::vector<uint8_t>> input;            // for the session worker
    Receiver<std::pair<uint16_t, uint16_t>> resize;  // (cols, rows), for the worker
};

// The bounded input (512 messages) and resize (4 pairs) channels of one SSH terminal.
SshTerminalChannels make_ssh_terminal_channels(SharedFlag cancel);

// --- PendingSshConnects: session id -> cancel flag of a connect thread still running ----------

using PendingSshConnectMap = std::unordered_map<std::string, SharedFlag>;

// Answers "failed to access pending ssh sessions" once a holder failed.
LockedRegistry<PendingSshConnectMap>& pending_ssh_connects();
inline auto lock_pending_connects() {
    return pending_ssh_connects().lock();
}

bool pending_connects_contains(const PendingSshConnectMap& map, const std::string& session_id);
// Inserts or replaces; the replaced flag is released unset.
void pending_connects_insert(PendingSshConnectMap& map, std::string session_id, SharedFlag flag);
std::optional<SharedFlag> pending_connects_remove(PendingSshConnectMap& map,
                                                  const std::string& session_id);
// Removes the entry only while it holds this very flag object; true when it did.
bool pending_connects_remove_if_same(PendingSshConnectMap& map, const std::string& session_id,
                                     const SharedFlag& flag);

// --- HostKeyTrustPrompts: session id -> the sender of the waiting prompt's decision ----------

struct TrustPromptEntry {
    uint64_t prompt = 0;  // names one waiting prompt
    Sender<bool> decision;
};
using HostKeyTrustPromptMap = std::unordered_map<std::string, TrustPromptEntry>;

LockedRegistry<HostKeyTrustPromptMap>& host_key_trust_prompts();
inline auto lock_trust_prompts() {
    return host_key_trust_prompts().lock();
}

inline constexpr std::chrono::seconds kTrustPromptTimeout{60};

// Asks the user through "terminal-fingerprint:{session_id}" and blocks the calling connect
// thread until the answer, at most `timeout` (steady clock). True only when the key was trusted;
// a time-out, a refusal or a newer prompt of the same id count as no.
bool emit_fingerprint_event(const std::string& session_id, const SshConnectionInput& input,
                            std::string fingerprint, bool is_changed,
                            std::chrono::milliseconds timeout = kTrustPromptTimeout);

// Hands the decision to the prompt waiting under the id, if any; reports nothing.
void answer_trust_prompt(const std::string& session_id, bool decision);

// --- McpSessionInfo: session id -> connection details of an open SSH terminal --------------

using McpSessionInfoMap = std::unordered_map<std::string, SshConnectRequest>;

// Answers "failed to access mcp session info" once a holder failed.
LockedRegistry<McpSessionInfoMap>& mcp_session_info();
inline auto lock_mcp_session_info() {
    return mcp_session_info().lock();
}

void mcp_session_info_insert(McpSessionInfoMap& map, std::string session_id,
                             SshConnectRequest request);
std::optional<SshConnectRequest> mcp_session_info_remove(McpSessionInfoMap& map,
                                                         const std::string& session_id);

}  // namespace vashel
