/*
 * Runs one command on a remote host over SSH and returns its output and exit status as JSON text
 * already escaped for the tool reply. The arguments are decoded first, then the session id is
 * resolved to connection details from an open terminal, the active sessions file or the saved
 * configuration, in that order. A worker thread opens its own SSH session and drives the command,
 * while the caller waits on a one-slot channel with a deadline of its own, so a stuck connection
 * cannot hold it for good. Once a run has been attempted, success and failure both leave an audit
 * event.
 */
#include <fmt/format.h>
#include <libssh2.h>

#include <chrono>

#include "audit/audit.h"
#include "config/config.h"
#include "core/channel.h"
#include "core/thread.h"
#include "core/utf8.h"
#include "mcp/internal/json_text.h"
#include "mcp/internal/mcp_tools.h"
#include "ssh/internal/active_sessions.h"
#include "ssh/ssh_connect.h"
#include "ssh/ssh_registries.h"
#include "ssh/ssh_session.h"
#include "terminal/terminal_session.h"

namespace vashel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kDefaultTimeoutMs = 30000;
// A longer request is lowered to this without an error: 600000 runs with 300000.
constexpr uint64_t kMaxTimeoutMs = 300000;
// Counted in UTF-8 characters, not bytes.
constexpr size_t kPreviewChars = 200;
// The read loop, the worker and the waiting caller share this text, so a time-out reads the same
// whichever of them notices it.
constexpr const char* kTimedOut = "command timed out";
constexpr size_t kReadBytes = 256 * 1024;
// libssh2 counts the time of a blocking call in whole seconds of the wall clock, so a limit of
// N ms can end one at once when a second turns. Its blocking steps (opening the channel, starting
// the command, freeing them) get one second more; the deadline itself is kept by the loop below.
constexpr long kBlockingSlackMs = 1000;

// An absent field and an explicit null both give an empty optional, while an empty string stays a
// present value. Any other type is an error that names the field.
Expected<std::optional<std::string>> optional_text(const Json& value, const char* field) {
    if (value.is_null()) return std::optional<std::string>();
    if (!value.is_string()) {
        return unexpected(
            fmt::format("{} for field `{}`", json_type_message(value, "a string"), field));
    }
    return std::optional<std::string>(value.get<std::string>());
}

// The error does not name the field; decode_run_command_args adds that.
Expected<std::optional<uint64_t>> optional_u64(const Json& value) {
    if (value.is_null()) return std::optional<uint64_t>();
    VASHEL_ASSIGN_OR_RETURN(uint64_t n, json_read_u64(value));
    return std::optional<uint64_t>(n);
}

Expected<std::string> required_text(const Json& value, const char* field) {
    if (!value.is_string()) {
        return unexpected(
            fmt::format("{} for field `{}`", json_type_message(value, "a string"), field));
    }
    return value.get<std::string>();
}

// Filled from one of three sources. Only saved_connection_target sets known_hosts, so for the
// other two the worker loads the saved keys itself.
struct RunTarget {
    SshConnectionInput input;
    std::string user;  // for the audit log
    std::string host;
    // The keys of the configuration the input came from; else read when the worker connects.
    std::optional<std::vector<KnownHost>> known_hosts;
};

// A finished command: its RunCommandOut as JSON text, already escaped as the body of the JSON
// string that carries it in the tool result. Standard output is escaped as it arrives.
struct RunCommandOut {
    ReplyBuffer text;
    Utf8Stream stdout_utf8;
    // Kept raw until the end, because invalid UTF-8 anywhere in it drops the whole text, which
    // could not be taken back once escaped into the reply.
    std::string stderr_text;
    // Stays -1 for a command that was ended by a signal.
    int32_t exit_status = -1;

    // Opens the object and its first string; add_stdout() then extends that string and finish()
    // closes it, so finish() must run once, after the last piece. The backslashes in the raw
    // literal belong to the output, since the object travels inside another JSON string.
    RunCommandOut() { text.append(R"({\"stdout\":\")"); }
    // A read can end in the middle of a character, so the bytes pass through the stream decoder
    // and only what it hands back as valid is escaped.
    void add_stdout(std::string_view piece) {
        stdout_utf8.feed(piece,
                         [this](std::string_view valid) { append_escaped(text, valid, kLevels); });
    }
    // {"stdout":…,"stderr":…,"exitStatus":…} in declaration order.
    void finish() {
        text.append(R"(\",\"stderr\":\")");
        append_escaped(text, stderr_text, kLevels);
        // In the format string `{}` takes the status and `}}` yields the one closing brace, so
        // status 0 ends the text with `0}`.
        text.append(fmt::format(R"(\",\"exitStatus\":{}}})", exit_status));
    }

    // One level is for the string inside the object, the other for the string that carries the
    // object: a quote in the output becomes `\"` and then `\\\"`.
    static constexpr EscapeLevels kLevels = EscapeLevels::Two;
};

// Waits for the socket in the directions libssh2 is blocked on, at most until `deadline` and at
// most 100 ms per round; false once the deadline has passed.
bool wait_socket(SshSession& session, Clock::time_point deadline) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The cast drops fractions, so with 0.4 ms left the wait is 1 ms instead of a zero wait that
    // would spin. With 250 ms left it is cut to 100. A wait that ends with nothing ready still
    // returns true, and the caller simply tries again.
    wait_session_socket(session, static_cast<int>(std::min<int64_t>(left.count() + 1, 100)));
    return true;
}

// Exec without a pty; stdin (then end of file) and both output streams are driven together in
// non-blocking mode, so neither a long input nor a full stderr window can stall the command.
Expected<RunCommandOut> exec_on_session(const SshSessionPtr& session, const std::string& command,
                                        const std::optional<std::string>& stdin_text,
                                        Clock::time_point deadline) {
    // Declared before the guards below, so it is destroyed after them, when the session is back in
    // blocking mode.
    VASHEL_ASSIGN_OR_RETURN(auto channel, open_session_channel(session));
    auto guard = session->lock();
    LIBSSH2_CHANNEL* raw = channel->raw();
    if (command.find('\0') != std::string::npos) return unexpected(ssh_nul_error_text());
    // Still in blocking mode, bounded by the time-out the worker set on the session, so there is
    // no EAGAIN to handle here.
    if (libssh2_channel_process_startup(raw, "exec", 4, command.data(),
                                        static_cast<unsigned>(command.size())) != 0) {
        return unexpected(session->last_error_text());
    }
    libssh2_session_set_blocking(session->raw(), 0);
    guard.unlock();
    // The channel and session are freed in blocking mode (bounded by the session's time-out): a
    // non-blocking free can give up half way and leave them behind.
    struct BlockingAgain {
        SshSession& session;
        ~BlockingAgain() {
            auto lock = session.lock();
            libssh2_session_set_blocking(session.raw(), 1);
        }
    } blocking_again{*session};

    RunCommandOut out;
    // A view into stdin_text, which must outlive the loop. Without input it is empty, so end of
    // file goes out in the first round and a command that reads its input does not wait for more.
    std::string_view pending = stdin_text ? std::string_view(*stdin_text) : std::string_view();
    bool eof_sent = false;
    bool stdout_done = false;
    bool stderr_done = false;
    bool stderr_failed = false;
    // One buffer for every read; each piece of standard output is escaped into the reply at once,
    // while the server sends the next.
    std::unique_ptr<char[]> buffer(new char[kReadBytes]);
    // Each round moves as much as it can in all directions under the lock, then releases it. Only
    // a round that moved nothing waits for the socket; one that made progress goes straight on.
    while (!(eof_sent && stdout_done && stderr_done)) {
        bool progressed = false;
        guard.lock();
        while (!pending.empty()) {
            ssize_t n = libssh2_channel_write(raw, pending.data(), pending.size());
            // The send window is full. The rest of pending is left untouched, so the next round
            // repeats the call with the same bytes, and the reads below get their turn to drain
            // the command's output meanwhile.
            if (n == LIBSSH2_ERROR_EAGAIN) break;
            if (n < 0) return unexpected(session->last_error_text());
            if (n == 0) return unexpected("failed to write whole buffer");
            pending.remove_prefix(static_cast<size_t>(n));
            progressed = true;
        }
        // End of file may go out only after the last input byte, and only once; EAGAIN leaves
        // eof_sent false so that the next round tries again.
        if (pending.empty() && !eof_sent) {
            int rc = libssh2_channel_send_eof(raw);
            if (rc == 0) {
                eof_sent = true;
                progressed = true;
            } else if (rc != LIBSSH2_ERROR_EAGAIN) {
                return unexpected(session->last_error_text());
            }
        }
        while (!stdout_done) {
            ssize_t n = libssh2_channel_read(raw, buffer.get(), kReadBytes);
            if (n == LIBSSH2_ERROR_EAGAIN) break;
            if (n < 0) return unexpected(session->last_error_text());
            // Zero bytes can mean either nothing for now or the end of the stream; only the
            // channel's end-of-file state tells them apart.
            if (n == 0) {
                stdout_done = libssh2_channel_eof(raw) != 0;
                break;
            }
            out.add_stdout(std::string_view(buffer.get(), static_cast<size_t>(n)));
            progressed = true;
        }
        while (!stderr_done) {
            ssize_t n = libssh2_channel_read_stderr(raw, buffer.get(), kReadBytes);
            if (n == LIBSSH2_ERROR_EAGAIN) break;
            // A read error here ends just this stream, whereas one on standard output fails the
            // whole run.
            if (n < 0) {
                stderr_failed = true;
                stderr_done = true;
                break;
            }
            if (n == 0) {
                stderr_done = libssh2_channel_eof(raw) != 0;
                break;
            }
            out.stderr_text.append(buffer.get(), static_cast<size_t>(n));
            progressed = true;
        }
        guard.unlock();
        if (!progressed && !wait_socket(*session, deadline)) return unexpected(kTimedOut);
    }
    (void)stderr_failed;  // what was read still counts when it is valid UTF-8
    // Bad UTF-8 in standard output fails the run. In standard error it only empties that text, so
    // the output and exit status still get back.
    if (!out.stdout_utf8.finish()) return unexpected("stream did not contain valid UTF-8");
    if (!is_utf8_text(out.stderr_text)) out.stderr_text.clear();

    // The exit status can arrive after the end of the output, so the close is awaited before the
    // status is read. Running into the deadline here is no error, because both streams are already
    // complete. The lock is dropped before each wait.
    for (;;) {
        guard.lock();
        int rc = libssh2_channel_wait_closed(raw);
        guard.unlock();
        if (rc != LIBSSH2_ERROR_EAGAIN) break;
        if (!wait_socket(*session, deadline)) break;
    }
    guard.lock();
    char* signal = nullptr;
    size_t signal_len = 0;
    libssh2_channel_get_exit_signal(raw, &signal, &signal_len, nullptr, nullptr, nullptr, nullptr);
    // A command ended by a signal has no exit status.
    out.exit_status = signal != nullptr ? -1 : libssh2_channel_get_exit_status(raw);
    // libssh2 allocated this string through the session, so it has to be released through the same
    // session.
    if (signal != nullptr) libssh2_free(session->raw(), signal);
    out.finish();
    return out;
}

using Outcome = Expected<RunCommandOut>;

// Takes everything by value because the thread can outlive the call that started it: the caller
// may give up while this is still connecting. In that case nobody receives the result and it is
// dropped.
void mcp_run_command_worker(SshConnectionInput input,
                            std::optional<std::vector<KnownHost>> known_hosts, std::string command,
                            std::optional<std::string> stdin_text, uint64_t timeout_ms,
                            Sender<Outcome> reply) {
    // Set before connecting, so the connection time counts too: with 30000 ms, a connect that
    // takes 5 s leaves 25 s for the command.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    auto outcome = [&]() -> Outcome {
        if (!known_hosts) known_hosts = saved_known_hosts();
        VASHEL_ASSIGN_OR_RETURN(SshSessionPtr session,
                                ssh_connect_and_auth(std::move(input), std::move(*known_hosts)));
        {
            auto guard = session->lock();
            libssh2_session_set_timeout(session->raw(),
                                        static_cast<long>(timeout_ms) + kBlockingSlackMs);
        }
        auto out = exec_on_session(session, command, stdin_text, deadline);
        // A step that failed after the deadline ran out of time, whatever libssh2 said.
        if (!out.has_value() && Clock::now() >= deadline) return unexpected(kTimedOut);
        return out;
    }();
    (void)reply.try_send(std::move(outcome));
}

Expected<ReplyBuffer> run_remote_command(RunTarget target, const std::string& session_id,
                                         const std::string& command,
                                         const std::optional<std::string>& stdin_text,
                                         uint64_t timeout_ms) {
    // The worker sends a single outcome, so one slot holds it even when the caller is not waiting
    // yet.
    auto [sender, receiver] = bounded_channel<Outcome>(1);
    // One second later than the worker's limit, so that the worker's own error normally arrives
    // first: for 30000 ms the caller waits up to 31000.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms + 1000);
    Outcome outcome = unexpected(kTimedOut);
    Status started =
        start_thread("mcp-run", [input = target.input, known_hosts = target.known_hosts, command,
                                 stdin_text, timeout_ms, sender = std::move(sender)]() mutable {
            mcp_run_command_worker(std::move(input), std::move(known_hosts), std::move(command),
                                   std::move(stdin_text), timeout_ms, std::move(sender));
        });
    if (!started.has_value()) {
        outcome = unexpected(fmt::format("failed to spawn command thread: {}", started.error()));
    } else {
        Outcome received = unexpected(kTimedOut);
        // Any status other than Value leaves the time-out text in place.
        if (receiver.recv_until(received, deadline) == RecvStatus::Value) {
            outcome = std::move(received);
        }
    }
    const std::string preview = command_preview(command);
    // A command that ran counts as a success whatever its exit status; the error event is for runs
    // that gave no result.
    if (outcome.has_value()) {
        append_audit_event("mcp_run_command", target.user, target.host,
                           fmt::format("MCP ran: {} (exit {})", preview, outcome->exit_status),
                           session_id);
        return std::move(outcome->text);
    }
    append_audit_event("mcp_run_command_error", target.user, target.host,
                       fmt::format("MCP failed to run: {} \u2014 {}", preview, outcome.error()),
                       session_id);
    return unexpected(outcome.error());
}

// The connection details of an open terminal of this process, if it is one.
Expected<std::optional<RunTarget>> open_terminal_target(const std::string& session_id) {
    {
        // This lock is released at the end of the block, before the session info is locked, so the
        // two are not held together here.
        VASHEL_ASSIGN_OR_RETURN(auto terminals, terminal_sessions().lock());
        // An empty result lets run_command try the next source. A terminal that is open but has no
        // session info is an error instead and ends the search.
        if (terminals->count(session_id) == 0) return std::optional<RunTarget>();
    }
    VASHEL_ASSIGN_OR_RETURN(auto info, lock_mcp_session_info());
    auto it = info->find(session_id);
    if (it == info->end()) return unexpected("session_id not found in mcp session info");
    return std::optional<RunTarget>(
        RunTarget{it->second.input, it->second.user, it->second.host, std::nullopt});
}

std::optional<RunTarget> active_session_target(const std::string& session_id) {
    auto entries = read_active_sessions_file();
    // An unreadable file counts as no match, so the search goes on to the saved configuration.
    if (!entries.has_value()) return std::nullopt;
    for (ActiveSessionEntry& entry : *entries) {
        if (entry.session_id != session_id) continue;
        RunTarget target;
        target.input.name = entry.name;
        target.input.host = entry.host;
        target.input.port = entry.port;
        target.input.user = entry.user;
        target.input.security_type = entry.security_type;
        // The secrets are moved out of the local list, which is discarded on return; the first
        // entry with a matching id wins.
        target.input.password = std::move(entry.password);
        target.input.key_value = std::move(entry.key_value);
        target.input.key_path = std::move(entry.key_path);
        target.user = entry.user;
        target.host = entry.host;
        return target;
    }
    return std::nullopt;
}

Expected<RunTarget> saved_connection_target(const RunCommandArgs& args) {
    auto config = load_config();
    if (!config.has_value()) return unexpected(fmt::format("config load: {}", config.error()));
    // Points into config, which therefore has to stay alive and unchanged until the target is
    // built.
    const ConfigConnection* found = nullptr;
    for (const ConfigConnection& connection : config->connections) {
        if (connection.id == args.session_id) {
            found = &connection;
            break;
        }
    }
    if (found == nullptr) {
        return unexpected(fmt::format(
            "session_id {} is not an open connection and not found in config", args.session_id));
    }
    // A connection without this setting is refused just like one that has it turned off, and the
    // refusal is audited with "-" in place of user and host.
    if (!found->allow_mcp_headless.value_or(false)) {
        append_audit_event("mcp_command_denied", "-", "-",
                           fmt::format("MCP tried to run a command on connection {}, which is not "
                                       "open and headless not allowed: {}",
                                       args.session_id, command_preview(args.command)),
                           args.session_id);
        return unexpected(
            "session_id is not open and headless access is not allowed for this connection");
    }
    RunTarget target{saved_connection_input(*found, config->connection_settings), found->user,
                     found->host, config->known_hosts};
    // Runs after the permission check, so a refused connection never gets as far as having its
    // secret resolved.
    VASHEL_TRY(resolve_vault_secret(target.input));
    return target;
}

}  // namespace

// Accepts an object with named fields or an array in field order. Both forms are reduced to the
// same four pointers into `arguments`, so the type checks further down are shared. Unknown names
// in an object are ignored.
Expected<RunCommandArgs> decode_run_command_args(const Json& arguments) {
    // The order matters: it is the position of each field in the array form, and the first two are
    // the required ones.
    static const char* const kFields[] = {"session_id", "command", "stdin", "timeout_ms"};
    const Json null_value;
    const Json* values[4] = {nullptr, nullptr, nullptr, nullptr};
    if (arguments.is_object()) {
        for (size_t i = 0; i < 4; ++i) {
            auto it = arguments.find(kFields[i]);
            if (it != arguments.end()) values[i] = &*it;
        }
        for (size_t i = 0; i < 2; ++i) {
            if (values[i] == nullptr) {
                return unexpected(fmt::format("missing field `{}`", kFields[i]));
            }
        }
    } else if (arguments.is_array()) {
        // To give a time limit without input, the array form needs a null in third place, as in
        // ["id", "ls", null, 5000].
        if (arguments.size() < 2 || arguments.size() > 4) {
            return unexpected(fmt::format(
                "invalid length {}, expected struct RunCommandArgs with 2 to 4 elements",
                arguments.size()));
        }
        for (size_t i = 0; i < arguments.size(); ++i)
            values[i] = &arguments[i];
    } else {
        return unexpected(json_type_message(arguments, "struct RunCommandArgs"));
    }
    RunCommandArgs args;
    VASHEL_ASSIGN_OR_RETURN(args.session_id, required_text(*values[0], kFields[0]));
    VASHEL_ASSIGN_OR_RETURN(args.command, required_text(*values[1], kFields[1]));
    VASHEL_ASSIGN_OR_RETURN(args.stdin_text,
                            optional_text(values[2] ? *values[2] : null_value, kFields[2]));
    auto timeout = optional_u64(values[3] ? *values[3] : null_value);
    if (!timeout.has_value()) {
        return unexpected(fmt::format("{} for field `timeout_ms`", timeout.error()));
    }
    args.timeout_ms = *timeout;
    return args;
}

// Absent gives 30000, 0 is raised to 1 and 600000 is lowered to 300000, so the result lies between
// 1 and kMaxTimeoutMs.
uint64_t effective_timeout_ms(std::optional<uint64_t> timeout_ms) {
    return std::max<uint64_t>(std::min(timeout_ms.value_or(kDefaultTimeoutMs), kMaxTimeoutMs), 1);
}

std::string command_preview(std::string_view command) {
    size_t chars = 0;
    for (size_t i = 0; i < command.size(); ++i) {
        // Count lead bytes only: continuation bytes belong to the character before.
        if ((static_cast<unsigned char>(command[i]) & 0xC0) == 0x80) continue;
        // Reached only at the first byte of character 201, so the cut never splits a character and
        // a command of exactly 200 characters comes back whole, without the ellipsis.
        if (chars == kPreviewChars) return std::string(command.substr(0, i)) + "\u2026";
        ++chars;
    }
    return std::string(command);
}

// The headless permission is asked for only when neither an open terminal nor an active session
// matches the id. An error from the terminal lookup ends the call without trying the other
// sources.
Expected<ReplyBuffer> run_command(const RunCommandArgs& args) {
    const uint64_t timeout_ms = effective_timeout_ms(args.timeout_ms);
    VASHEL_ASSIGN_OR_RETURN(auto open, open_terminal_target(args.session_id));
    std::optional<RunTarget> target = std::move(open);
    if (!target) target = active_session_target(args.session_id);
    if (!target) {
        VASHEL_ASSIGN_OR_RETURN(RunTarget saved, saved_connection_target(args));
        target = std::move(saved);
    }
    return run_remote_command(std::move(*target), args.session_id, args.command, args.stdin_text,
                              timeout_ms);
}

}  // namespace vashel
