/*
 * Fills a hooks table with capture-free lambdas that forward to the SSH log, registries and
 * prompts. Both registries are reached through a guard that can fail: the existence check passes
 * that error on, the cancel answers false, and the session-info removal does nothing.
 */
#include "ssh/ssh_core_hooks.h"

#include "ssh/internal/active_sessions.h"
#include "ssh/ssh_log.h"
#include "ssh/ssh_registries.h"

namespace vashel {

SshTerminalHooks ssh_core_terminal_hooks() {
    SshTerminalHooks hooks;
    hooks.log = [](const std::string& session_id, const std::string& message) {
        ssh_log(session_id, message);
    };
    hooks.pending_connect_exists = [](const std::string& session_id) -> Expected<bool> {
        VASHEL_ASSIGN_OR_RETURN(auto guard, lock_pending_connects());
        return pending_connects_contains(*guard, session_id);
    };
    hooks.cancel_pending_connect = [](const std::string& session_id) {
        std::optional<SharedFlag> flag;
        {
            // The inner block ends the lock before the flag is raised, so the registry is not held
            // while the connect is told to stop.
            auto guard = lock_pending_connects();
            if (!guard.has_value()) return false;
            flag = pending_connects_remove(**guard, session_id);
        }
        if (!flag) return false;
        (*flag)->store(true);
        return true;
    };
    hooks.forget_mcp_session = [](const std::string& session_id) {
        // Declared before the guard, so the removed request is destroyed after the lock is
        // released.
        std::optional<SshConnectRequest> removed;
        auto guard = lock_mcp_session_info();
        if (guard.has_value()) removed = mcp_session_info_remove(**guard, session_id);
    };
    hooks.write_active_sessions_file = [] { write_active_sessions_file(); };
    hooks.answer_trust_prompt = [](const std::string& session_id, bool accepted) {
        answer_trust_prompt(session_id, accepted);
    };
    return hooks;
}

}  // namespace vashel
