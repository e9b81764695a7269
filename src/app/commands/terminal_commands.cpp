// Terminal commands: create, feed, resize, throttle, close and inspect terminal sessions, local
// shells and SSH shells alike. They run on the terminal's executor and answer at once; the shell's
// output and end reach the front end as events from the session's own threads.
#include <fmt/format.h>

#include "app/commands/register.h"
#include "app/dispatcher.h"
#include "config/config.h"
#include "ssh/ssh_log.h"
#include "ssh/ssh_records.h"
#include "ssh/ssh_registries.h"
#include "ssh/ssh_terminal.h"
#include "ssh/ssh_terminal_connect.h"
#include "terminal/local_shell.h"
#include "terminal/terminal_events.h"
#include "terminal/terminal_session.h"

namespace vashel {

namespace {

// The connection argument is checked here, so that a bad one is an argument error; the SSH side
// reads it again from the value as sent.
Expected<Json> read_connection_value(const Json& value) {
    // The parsed record is thrown away: only its success matters here, and the JSON goes on
    // unchanged.
    VASHEL_TRY(read_ssh_connection_input(value));
    return value;
}

// Looks for a live session first, then for a running SSH connect, and starts something new only
// when there is neither. Repeating a create for the same id therefore reports the state instead of
// opening a second shell.
Expected<Json> terminal_create(const std::string& session_id, const std::optional<Json>& connection,
                               uint16_t cols, uint16_t rows,
                               const std::optional<std::string>& cwd) {
    ssh_log(session_id, fmt::format("terminal_create called mode={}",
                                    connection.has_value() ? "ssh" : "local"));
    {
        // The guard ends with this block, so the registry is not held while the pending check and
        // the start below run.
        VASHEL_ASSIGN_OR_RETURN(auto guard, terminal_sessions().lock());
        if (terminal_sessions_get(*guard, session_id) != nullptr) {
            ssh_log(session_id, "terminal_create found existing session; reusing");
            // A reused session keeps its size and directory; the arguments of this call are not
            // applied to it. The event tells the front end that it can go on.
            emit_terminal_status(session_id, "ready", std::nullopt);
            return Json();
        }
    }
    VASHEL_ASSIGN_OR_RETURN(bool pending, ssh_connect_pending(session_id));
    // Checked before the connection argument is looked at, so a repeated create without one does
    // not open a local shell beside the connect that is still running.
    if (pending) {
        ssh_log(session_id, "terminal_create found pending ssh session");
        emit_terminal_status(session_id, "connecting", std::nullopt);
        return Json();
    }
    if (!connection.has_value()) {
        // PtySize takes rows before cols, the reverse of this function's parameters. cwd matters
        // only here, as the SSH start does not receive it.
        VASHEL_TRY(start_local_shell(session_id, PtySize{rows, cols}, cwd));
        return Json();
    }
    return start_ssh_terminal(SshTerminalStart{session_id, *connection, cols, rows});
}

// Runs `op` on the id's terminal under the registry's guard.
template <typename Op>
auto with_terminal(const std::string& session_id, Op op)
    -> decltype(op(std::declval<TerminalSession&>())) {
    // The guard stays held until `op` has returned, which keeps the pointer usable throughout. So
    // `op` should be short and must not take the registry's lock again. Its result type also has
    // to be able to carry the two errors returned here.
    VASHEL_ASSIGN_OR_RETURN(auto guard, terminal_sessions().lock());
    TerminalSession* session = terminal_sessions_get(*guard, session_id);
    if (session == nullptr) return unexpected("terminal session not found");
    return op(*session);
}

// Gives commands that have nothing to report a JSON null as their result, and passes an error on
// unchanged.
Expected<Json> null_on_success(Status status) {
    VASHEL_TRY(status);
    return Json();
}

// An unknown id is no error here, unlike with with_terminal: the flag is simply not set and the
// caller gets null.
Expected<Json> terminal_set_flow_control(const std::string& session_id, bool blocked) {
    VASHEL_ASSIGN_OR_RETURN(auto guard, terminal_sessions().lock());
    if (TerminalSession* session = terminal_sessions_get(*guard, session_id)) {
        session->set_paused(blocked);
    }
    return Json();
}

Expected<Json> get_terminal_cwd(const std::string& session_id) {
    VASHEL_ASSIGN_OR_RETURN(std::string cwd,
                            with_terminal(session_id, [](TerminalSession& t) { return t.cwd(); }));
    return Json(std::move(cwd));
}

// Answers a waiting host-key question and, when the key is accepted, stores it as the only
// known key of that host and port (also when nobody waits any more).
Expected<Json> ssh_accept_fingerprint(const std::string& session_id, bool accepted,
                                      const std::string& host, uint16_t port,
                                      const std::string& fingerprint) {
    // The answer goes out before the configuration is touched, so a connect that waits for it is
    // not held up by a slow or failing load or save. Such a failure is still returned to the
    // caller, after the answer has been given.
    answer_trust_prompt(session_id, accepted);
    if (!accepted) return Json();
    // The configuration is loaded afresh, changed in one place and saved whole, so that settings
    // stored earlier by other commands are carried over.
    VASHEL_ASSIGN_OR_RETURN(VashelConfig config, load_config());
    replace_known_host(config.known_hosts, host, port, fingerprint);
    VASHEL_TRY(save_config(config));
    return Json();
}

Expected<Json> ssh_remove_known_host(const std::string& host, uint16_t port) {
    VASHEL_ASSIGN_OR_RETURN(VashelConfig config, load_config());
    remove_known_host(config.known_hosts, host, port);
    VASHEL_TRY(save_config(config));
    // The caller gets the whole updated configuration back, and only once the save has succeeded.
    return to_json(config);
}

Expected<Json> get_local_shells() {
    Json out = Json::array();
    // Takes both the system's list and the default shell, so that the result can mark which entry
    // is the default.
    for (const auto& shell : local_shells("/etc/shells", default_local_shell())) {
        out.push_back(to_json(shell));
    }
    return out;
}

}  // namespace

// Each handler reads its arguments one by one and stops at the first bad one. The order of the
// reads therefore decides which argument an error names when several are wrong, and nothing has
// been started or changed by then.
void register_terminal_commands(CommandTable& table) {
    table.set_body("terminal_create", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(std::string session_id, args.text("sessionId"));
        // A missing connection and a null one both mean a local shell. One that is present but
        // malformed ends the command here, before any session is looked up.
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
        // The shell's output is not part of the reply. Null means that the session took the data,
        // not that the shell has read it.
        return null_on_success(
            with_terminal(session_id, [&](TerminalSession& t) { return t.write(data); }));
    });
    table.set_body("terminal_resize", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(std::string session_id, args.text("sessionId"));
        VASHEL_ASSIGN_OR_RETURN(uint16_t cols, args.u16("cols"));
        VASHEL_ASSIGN_OR_RETURN(uint16_t rows, args.u16("rows"));
        // An unknown id is an error for input and resize, while flow control and close accept it.
        return null_on_success(
            with_terminal(session_id, [&](TerminalSession& t) { return t.resize(cols, rows); }));
    });
    table.set_body("terminal_set_flow_control", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(std::string session_id, args.text("sessionId"));
        VASHEL_ASSIGN_OR_RETURN(bool blocked, args.boolean("blocked"));
        return terminal_set_flow_control(session_id, blocked);
    });
    table.set_body("terminal_close", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(std::string session_id, args.text("sessionId"));
        // Goes by the id alone and serves a running shell as well as a connect still under way.
        // Closing an id twice does no harm.
        return null_on_success(close_terminal_tab(session_id));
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
        // Read as u16, so a port above 65535 is an argument error and does not reach the stored
        // hosts.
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
