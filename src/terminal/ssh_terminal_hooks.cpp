/*
 * Keeps one process-wide set of hooks and routes the SSH calls of the terminal commands through
 * it. A wrapper copies its hook under g_hooks_mutex, releases the lock, then calls the copy or
 * uses a built-in default when the hook is empty. set_ssh_terminal_hooks changes the same set
 * under the same mutex, so a call already under way keeps the function it copied.
 */
#include "terminal/ssh_terminal_hooks.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

namespace vashel {

namespace {

std::mutex g_hooks_mutex;

SshTerminalHooks& installed_hooks() {
    // Never deleted, so a thread still running during process exit cannot meet a destroyed object.
    static auto* hooks = new SshTerminalHooks();
    return *hooks;
}

// A copy of one hook, taken under the lock and called outside it.
template <typename Member>
auto hook(Member member) {
    // The lock is gone before the hook runs, so a hook may call another wrapper without
    // deadlocking on this non-recursive mutex.
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    return installed_hooks().*member;
}

}  // namespace

void set_ssh_terminal_hooks(SshTerminalHooks hooks) {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    SshTerminalHooks& target = installed_hooks();
    // Members merge one by one: installing only log and later only start_ssh_terminal leaves both
    // in place, and an empty member cannot clear an installed hook.
    if (hooks.log) target.log = std::move(hooks.log);
    if (hooks.pending_connect_exists) {
        target.pending_connect_exists = std::move(hooks.pending_connect_exists);
    }
    if (hooks.cancel_pending_connect) {
        target.cancel_pending_connect = std::move(hooks.cancel_pending_connect);
    }
    if (hooks.forget_mcp_session) target.forget_mcp_session = std::move(hooks.forget_mcp_session);
    if (hooks.write_active_sessions_file) {
        target.write_active_sessions_file = std::move(hooks.write_active_sessions_file);
    }
    if (hooks.answer_trust_prompt) {
        target.answer_trust_prompt = std::move(hooks.answer_trust_prompt);
    }
    if (hooks.start_ssh_terminal) target.start_ssh_terminal = std::move(hooks.start_ssh_terminal);
}

void ssh_terminal_log(const std::string& session_id, const std::string& message) {
    if (auto log = hook(&SshTerminalHooks::log)) return log(session_id, message);
    std::string line = fmt::format("[vashel-ssh][{}] {}\n", session_id, message);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

Expected<bool> ssh_pending_connect_exists(const std::string& session_id) {
    // The condition tests whether a hook is installed, not its answer; an error from the hook is
    // passed on unchanged.
    if (auto exists = hook(&SshTerminalHooks::pending_connect_exists)) return exists(session_id);
    return false;
}

bool ssh_cancel_pending_connect(const std::string& session_id) {
    if (auto cancel = hook(&SshTerminalHooks::cancel_pending_connect)) return cancel(session_id);
    return false;
}

void ssh_forget_mcp_session(const std::string& session_id) {
    if (auto forget = hook(&SshTerminalHooks::forget_mcp_session)) forget(session_id);
}

void ssh_write_active_sessions_file() {
    if (auto write = hook(&SshTerminalHooks::write_active_sessions_file)) write();
}

void ssh_answer_trust_prompt(const std::string& session_id, bool accepted) {
    if (auto answer = hook(&SshTerminalHooks::answer_trust_prompt)) answer(session_id, accepted);
}

Expected<Json> ssh_start_terminal(const SshTerminalStart& start) {
    if (auto begin = hook(&SshTerminalHooks::start_ssh_terminal)) return begin(start);
    return unexpected("ssh terminal sessions are not available yet");
}

}  // namespace vashel
