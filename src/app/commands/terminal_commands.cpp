// Terminal commands: create, feed, resize, throttle, close and inspect terminal sessions, local
// shells and SSH shells alike. They run on the command thread and answer at once; the shell's
// output and end reach the front end as events from the session's own threads.
#include <fmt/format.h>

#include "app/commands/register.h"
#include "app/dispatcher.h"
#include "config/config.h"
#include "core/events.h"
#include "core/utf8.h"
#include "terminal/local_shell.h"
#include "ssh/ssh_records.h"
#include "ssh/ssh_terminal_connect.h"
#include "terminal/ssh_terminal_hooks.h"
#include "terminal/terminal_session.h"

namespace vashel {

namespace {

void emit_status(const std::string& session_id, const char* status) {
    Json payload = Json::object();
    payload["status"] = status;
    payload["message"] = nullptr;
    emit_event(fmt::format("terminal-status:{}", session_id), std::move(payload));
}

// The connection argument is checked here, so that a bad one is an argument error; the SSH side
// reads it again from the value as sent.
Expected<Json> read_connection_value(const Json& value) {
    VASHEL_TRY(read_ssh_connection_input(value));
    return value;
}

Expected<Json> terminal_create(const std::string& session_id, const std::optional<Json>& connection,
                               uint16_t cols, uint16_t rows,
                               const std::optional<std::string>& cwd) {
    ssh_terminal_log(session_id, fmt::format("terminal_create called mode={}",
                                             connection.has_value() ? "ssh" : "local"));
    {
        VASHEL_ASSIGN_OR_RETURN(auto guard, terminal_sessions().lock());
        if (terminal_sessions_get(*guard, session_id) != nullptr) {
            ssh_terminal_log(session_id, "terminal_create found existing session; reusing");
            emit_status(session_id, "ready");
            return Json();
        }
    }
    VASHEL_ASSIGN_OR_RETURN(bool pending, ssh_pending_connect_exists(session_id));
    if (pending) {
        ssh_terminal_log(session_id, "terminal_create found pending ssh session");
        emit_status(session_id, "connecting");
        return Json();
    }
    if (!connection.has_value()) {
        VASHEL_TRY(start_local_shell(session_id, PtySize{rows, cols}, cwd));
        return Json();
    }
    return ssh_start_terminal(SshTerminalStart{session_id, *connection, cols, rows});
}

Expected<Json> terminal_input(const std::string& session_id, const std::string& data) {
    VASHEL_ASSIGN_OR_RETURN(auto guard, terminal_sessions().lock());
    TerminalSession* session = terminal_sessions_get(*guard, session_id);
    if (session == nullptr) return unexpected("terminal session not found");
    if (auto* ssh = std::get_if<SshSessionHandle>(&session->kind)) {
        if (ssh->input.try_send(std::vector<uint8_t>(data.begin(), data.end())).has_value()) {
            return unexpected("failed to send ssh input: channel full");
        }
        return Json();
    }
    auto& local = std::get<std::shared_ptr<LocalTerminalIo>>(session->kind);
    auto written = local->writer->write(data);
    if (!written.has_value()) {
        return unexpected(fmt::format("failed to write terminal input: {}", written.error()));
    }
    return Json();
}

// Offers a size change to an SSH worker without waiting. A worker that has not taken the four
// changes already queued is stalled; the change is then dropped (the front end sends another
// with the next resize) rather than holding up the command thread.
Expected<Json> send_ssh_resize(Sender<std::pair<uint16_t, uint16_t>>& resize,
                               const std::string& session_id, uint16_t cols, uint16_t rows) {
    auto failed = resize.try_send({cols, rows});
    if (!failed.has_value()) return Json();
    if (*failed == SendError::Closed) return unexpected("failed to send ssh resize");
    ssh_terminal_log(session_id, "terminal_resize dropped a size change: queue full");
    return Json();
}

Expected<Json> terminal_resize(const std::string& session_id, uint16_t cols, uint16_t rows) {
    VASHEL_ASSIGN_OR_RETURN(auto guard, terminal_sessions().lock());
    TerminalSession* session = terminal_sessions_get(*guard, session_id);
    if (session == nullptr) return unexpected("terminal session not found");
    if (auto* ssh = std::get_if<SshSessionHandle>(&session->kind)) {
        return send_ssh_resize(ssh->resize, session_id, cols, rows);
    }
    auto& local = std::get<std::shared_ptr<LocalTerminalIo>>(session->kind);
    auto resized = resize_pty(local->master.get(), PtySize{rows, cols});
    if (!resized.has_value()) {
        return unexpected(fmt::format("failed to resize terminal: {}", resized.error()));
    }
    return Json();
}

Expected<Json> terminal_set_flow_control(const std::string& session_id, bool blocked) {
    VASHEL_ASSIGN_OR_RETURN(auto guard, terminal_sessions().lock());
    if (TerminalSession* session = terminal_sessions_get(*guard, session_id)) {
        session->paused->store(blocked);
    }
    return Json();
}

// Ends what the removed session holds, outside the registry lock.
void release_session(const std::string& session_id, TerminalSession session) {
    if (auto* ssh = std::get_if<SshSessionHandle>(&session.kind)) {
        ssh->cancel->store(true);
        ssh_terminal_log(session_id, "terminal_close canceled active ssh session");
        return;
    }
    // Nobody can clear the flag once the entry is gone: a paused reader would sleep for ever
    // instead of meeting the end of the terminal.
    session.paused->store(false);
    auto& local = std::get<std::shared_ptr<LocalTerminalIo>>(session.kind);
    if (local && local->child) kill_local_shell(*local->child);
}

Expected<Json> terminal_close(const std::string& session_id) {
    ssh_terminal_log(session_id, "terminal_close called");
    if (ssh_cancel_pending_connect(session_id)) {
        ssh_terminal_log(session_id, "terminal_close canceled pending ssh connect");
    }
    std::optional<TerminalSession> removed;
    {
        VASHEL_ASSIGN_OR_RETURN(auto guard, terminal_sessions().lock());
        removed = terminal_sessions_remove(*guard, session_id);
    }
    if (removed.has_value()) release_session(session_id, std::move(*removed));
    ssh_forget_mcp_session(session_id);
    ssh_write_active_sessions_file();
    ssh_answer_trust_prompt(session_id, false);
    return Json();
}

Expected<Json> get_terminal_cwd(const std::string& session_id) {
    VASHEL_ASSIGN_OR_RETURN(auto guard, terminal_sessions().lock());
    TerminalSession* session = terminal_sessions_get(*guard, session_id);
    if (session == nullptr) return unexpected("terminal session not found");
    if (!session->pid.has_value()) {
        return unexpected("CWD not available for this session (SSH sessions have no local PID)");
    }
    // The shell's own handle reads the link only while its pid cannot belong to anyone else.
    std::optional<std::string> target;
    if (auto* local = std::get_if<std::shared_ptr<LocalTerminalIo>>(&session->kind);
        local != nullptr && *local && (*local)->child) {
        target = (*local)->child->working_directory();
    }
    if (!target.has_value()) return unexpected("could not resolve CWD");
    return Json(utf8_lossy(*target));
}

// Answers a waiting host-key question and, when the key is accepted, stores it as the only
// known key of that host and port (also when nobody waits any more).
Expected<Json> ssh_accept_fingerprint(const std::string& session_id, bool accepted,
                                      const std::string& host, uint16_t port,
                                      const std::string& fingerprint) {
    ssh_answer_trust_prompt(session_id, accepted);
    if (!accepted) return Json();
    VASHEL_ASSIGN_OR_RETURN(VashelConfig config, load_config());
    replace_known_host(config.known_hosts, host, port, fingerprint);
    VASHEL_TRY(save_config(config));
    return Json();
}

Expected<Json> ssh_remove_known_host(const std::string& host, uint16_t port) {
    VASHEL_ASSIGN_OR_RETURN(VashelConfig config, load_config());
    remove_known_host(config.known_hosts, host, port);
    VASHEL_TRY(save_config(config));
    return serialize_config_json(config);
}

Expected<Json> get_local_shells() {
    Json out = Json::array();
    for (const auto& shell : local_shells("/etc/shells", default_local_shell())) {
        out.push_back(shell_profile_json(shell));
    }
    return out;
}

}  // namespace

void register_terminal_commands(CommandTable& table) {
    install_ssh_terminal_hooks();
    table.set_body("terminal_create", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(std::string session_id, args.text("sessionId"));
        VASHEL_ASSIGN_OR_RETURN(auto connection,
                                args.opt_record<Json>("connection", read_connection_value));
        VASHEL_ASSIGN_OR_RETURN(uint16_t cols, args.u16("cols"));
        VASHEL_ASSIGN_OR_RETURN(uint16_t rows, args.u16("rows"));
        VASHEL_ASSIGN_OR_RETURN(auto cwd, args.opt_text("cwd"));
        return terminal_create(session_id, connection, cols, rows, cwd);
    });
    table.set_body("terminal_input", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(std::string session_id, args.text("sessionId"));
        VASHEL_ASSIGN_OR_RETURN(std::string data, args.text("data"));
        return terminal_input(session_id, data);
    });
    table.set_body("terminal_resize", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(std::string session_id, args.text("sessionId"));
        VASHEL_ASSIGN_OR_RETURN(uint16_t cols, args.u16("cols"));
        VASHEL_ASSIGN_OR_RETURN(uint16_t rows, args.u16("rows"));
        return terminal_resize(session_id, cols, rows);
    });
    table.set_body("terminal_set_flow_control", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(std::string session_id, args.text("sessionId"));
        VASHEL_ASSIGN_OR_RETURN(bool blocked, args.boolean("blocked"));
        return terminal_set_flow_control(session_id, blocked);
    });
    table.set_body("terminal_close", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(std::string session_id, args.text("sessionId"));
        return terminal_close(session_id);
    });
    table.set_body("get_local_shells",
                   [](const CommandArgs&) -> Expected<Json> { return get_local_shells(); });
    table.set_body("get_terminal_cwd", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(std::string session_id, args.text("sessionId"));
        return get_terminal_cwd(session_id);
    });
    table.set_body("ssh_accept_fingerprint", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(std::string session_id, args.text("sessionId"));
        VASHEL_ASSIGN_OR_RETURN(bool accepted, args.boolean("accepted"));
        VASHEL_ASSIGN_OR_RETURN(std::string host, args.text("host"));
        VASHEL_ASSIGN_OR_RETURN(uint16_t port, args.u16("port"));
        VASHEL_ASSIGN_OR_RETURN(std::string fingerprint, args.text("fingerprint"));
        return ssh_accept_fingerprint(session_id, accepted, host, port, fingerprint);
    });
    table.set_body("ssh_remove_known_host", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(std::string host, args.text("host"));
        VASHEL_ASSIGN_OR_RETURN(uint16_t port, args.u16("port"));
        return ssh_remove_known_host(host, port);
    });
}

}  // namespace vashel
