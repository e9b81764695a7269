// The points where the terminal commands meet the SSH side: the pending-connect, host-key
// prompt and MCP session registries, the SSH log, the active-sessions file and the start of an
// SSH terminal. The SSH module installs its functions once at start-up (before any command
// runs); until then each call is a harmless default (nothing pending, nothing to remove, a log
// line on standard error, and an SSH start that reports itself unavailable).
// The wrappers may be called from any thread; each hook runs on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/expected.h"
#include "core/json.h"

namespace vashel {

// What terminal_create hands to the SSH side: the `connection` argument as sent (an object or
// an array of its fields) and the terminal size.
struct SshTerminalStart {
    std::string session_id;
    Json connection;
    uint16_t cols = 0;
    uint16_t rows = 0;
};

struct SshTerminalHooks {
    // One line of the SSH diagnostic log for a session.
    std::function<void(const std::string& session_id, const std::string& message)> log;
    // Whether an SSH connect for the id is still running; a poisoned registry answers its text.
    std::function<Expected<bool>(const std::string& session_id)> pending_connect_exists;
    // Removes the id's pending connect and sets its cancel flag; true when there was one.
    // A poisoned registry is skipped (false).
    std::function<bool(const std::string& session_id)> cancel_pending_connect;
    // Removes the id from the MCP session info (skipped when poisoned).
    std::function<void(const std::string& session_id)> forget_mcp_session;
    // Rewrites the active-sessions file; failures are not reported.
    std::function<void()> write_active_sessions_file;
    // Answers a waiting host-key prompt of the id, if any (skipped when poisoned).
    std::function<void(const std::string& session_id, bool accepted)> answer_trust_prompt;
    // terminal_create with a connection: files the pending connect, starts the connect thread
    // and answers null, or answers an error text.
    std::function<Expected<Json>(const SshTerminalStart& start)> start_ssh_terminal;
};

// Replaces the installed hooks; members left empty keep their defaults.
void set_ssh_terminal_hooks(SshTerminalHooks hooks);

void ssh_terminal_log(const std::string& session_id, const std::string& message);
Expected<bool> ssh_pending_connect_exists(const std::string& session_id);
bool ssh_cancel_pending_connect(const std::string& session_id);
void ssh_forget_mcp_session(const std::string& session_id);
void ssh_write_active_sessions_file();
void ssh_answer_trust_prompt(const std::string& session_id, bool accepted);
Expected<Json> ssh_start_terminal(const SshTerminalStart& start);

}  // namespace vashel
