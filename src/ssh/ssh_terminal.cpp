/*
 * Forwards the terminal registry's calls to a running SSH worker: input and size changes go into
 * bounded queues with try_send, while pause and close only set shared flags, so none of these
 * methods calls libssh2 or waits for the network. Closing a tab cancels a pending connect first
 * and then closes the registered session; the remaining clean-up runs only when that close
 * succeeded.
 */
#include "ssh/ssh_terminal.h"

#include <optional>

#include "ssh/internal/active_sessions.h"
#include "ssh/ssh_log.h"
#include "ssh/ssh_registries.h"

namespace vashel {

namespace {

// Removes the id's pending connect and sets its cancel flag; true when there was one. A broken
// registry is skipped.
bool cancel_pending_connect(const std::string& session_id) {
    std::optional<SharedFlag> flag;
    {
        auto guard = lock_pending_connects();
        if (!guard.has_value()) return false;
        flag = pending_connects_remove(**guard, session_id);
    }
    // The entry is already out of the registry when the flag turns true, so a connect thread that
    // then sees the flag finds nothing to remove and sends no "canceled" status.
    if (!flag) return false;
    (*flag)->store(true);
    return true;
}

void forget_mcp_session(const std::string& session_id) {
    // Declared before the guard, so the removed request is destroyed after the lock is released.
    std::optional<SshConnectRequest> removed;
    auto guard = lock_mcp_session_info();
    if (guard.has_value()) removed = mcp_session_info_remove(**guard, session_id);
}

}  // namespace

SshShellTerminal::SshShellTerminal(std::string session_id, SshSessionHandle handle,
                                   SharedFlag paused)
    : m_session_id(std::move(session_id)),
      m_handle(std::move(handle)),
      m_paused(std::move(paused)) {}

Status SshShellTerminal::write(std::string_view data) {
    // try_send answers a value only on failure; a closed queue gives the same text as a full one.
    if (m_handle.input.try_send(std::vector<uint8_t>(data.begin(), data.end())).has_value()) {
        return unexpected("failed to send ssh input: channel full");
    }
    return ok_status();
}

Status SshShellTerminal::resize(uint16_t cols, uint16_t rows) {
    auto failed = m_handle.resize.try_send({cols, rows});
    if (!failed.has_value()) return ok_status();
    if (*failed == SendError::Closed) return unexpected("failed to send ssh resize");
    ssh_log(m_session_id, "terminal_resize dropped a size change: queue full");
    return ok_status();
}

void SshShellTerminal::set_paused(bool paused) {
    m_paused->store(paused);
}

void SshShellTerminal::close() {
    // The worker tests this flag before each round, so this returns before the session has ended.
    m_handle.cancel->store(true);
    ssh_log(m_session_id, "terminal_close canceled active ssh session");
}

Expected<std::string> SshShellTerminal::cwd() {
    return unexpected("CWD not available for this session (SSH sessions have no local PID)");
}

Expected<bool> ssh_connect_pending(const std::string& session_id) {
    VASHEL_ASSIGN_OR_RETURN(auto guard, lock_pending_connects());
    return pending_connects_contains(*guard, session_id);
}

Status close_terminal_tab(const std::string& session_id) {
    ssh_log(session_id, "terminal_close called");
    if (cancel_pending_connect(session_id)) {
        ssh_log(session_id, "terminal_close canceled pending ssh connect");
    }
    VASHEL_TRY(close_terminal_session(session_id));
    forget_mcp_session(session_id);
    write_active_sessions_file();
    answer_trust_prompt(session_id, false);
    return ok_status();
}

}  // namespace vashel
