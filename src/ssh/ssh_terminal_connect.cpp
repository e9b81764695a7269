/*
 * Turns a terminal request into a running shell in two stages. The caller's thread parses the
 * input, files a cancel flag under the session id and starts a connect thread. That thread runs
 * ConnectSequence, from loading the configuration to starting the worker, and then finish_connect,
 * which removes the pending entry, reports the outcome and registers the terminal. The shared
 * cancel flag links the stages: its object identity tells this attempt from a later one with the
 * same id, and its value is tested once more before an outcome is reported.
 */
#include "ssh/ssh_terminal_connect.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

#include "audit/audit.h"
#include "core/events.h"
#include "core/thread.h"
#include "core/unicode.h"
#include "ssh/internal/active_sessions.h"
#include "ssh/ssh_connect.h"
#include "ssh/ssh_helpers.h"
#include "ssh/ssh_log.h"
#include "ssh/ssh_registries.h"
#include "ssh/ssh_session.h"
#include "ssh/ssh_terminal_worker.h"
#include "terminal/terminal_events.h"

namespace vashel {

namespace {

constexpr const char* kOsProbeCommand = "uname -s; cat /etc/os-release 2>/dev/null";
constexpr std::string_view kTerminalType = "xterm-256color";

// Read once by each connect when it builds its options, so a change does not reach a question that
// is already waiting.
std::atomic<int64_t> g_trust_prompt_timeout_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kTrustPromptTimeout).count()};

struct ConnectThreadStart {
    SshConnectionInput input;
    std::string session_id;
    SharedFlag cancel;
    SharedFlag paused;
    uint16_t cols = 0;
    uint16_t rows = 0;
};

constexpr SshConnectTexts kTerminalTexts = {
    "failed to initialize ssh session: {}", "ssh handshake failed: {}",
    "key authentication failed: {}", "key path or key value is required for key authentication",
    "Authentication failed. Check your username and password."};

// One connect attempt, run on the connect thread. It works on its own copy of the input, which
// finish_connect reads afterwards through input(); the start record is only referenced and must
// outlive the sequence.
class ConnectSequence {
  public:
    explicit ConnectSequence(ConnectThreadStart& start) : m_start(start), m_input(start.input) {}

    // The open terminal's handle (the worker already runs), or the error text.
    Expected<SshSessionHandle> run() {
        VashelConfig config = config_or_default(load_config());
        const EffectiveSshSettings settings =
            effective_ssh_settings(m_input, config.connection_settings);
        log(fmt::format("connect start host={} port={} user={} auth={}", m_input.host, m_input.port,
                        m_input.user, ssh_auth_method_display(m_input.security_type)));

        SshConnectOptions options;
        options.host_keys = HostKeyPolicy::AskUser;
        options.known_hosts = std::move(config.known_hosts);
        options.session_id = m_start.session_id;
        options.prompt_timeout = std::chrono::milliseconds(g_trust_prompt_timeout_ms.load());
        options.timeout_ms = settings.connect_timeout_ms;
        options.compression = settings.compression;
        options.cancel = m_start.cancel;
        options.texts = kTerminalTexts;
        // Both callbacks capture this, so the options are usable only as long as the sequence
        // lives.
        options.log = [this](std::string_view message) { log(message); };
        options.audit = [this](std::string_view event, std::string_view detail) {
            audit(event, detail);
        };
        VASHEL_ASSIGN_OR_RETURN(SshSessionPtr session, ssh_connect_session(m_input, options));
        audit("connect", "Session opened");
        // Catches a close that arrived during authentication before any channel is opened. Nothing
        // later in the sequence tests the flag; finish_connect and the worker do.
        VASHEL_TRY(cancel_check("connect canceled after auth"));

        // Held across the probe, the shell and the settings below. The helpers take the same lock
        // again, which works because it is recursive.
        auto guard = session->lock();
        probe_os(session);
        VASHEL_ASSIGN_OR_RETURN(auto channel, open_shell(session));
        // Zero switches off libssh2's limit on blocking calls, so a limit set for the connect does
        // not carry over to the shell.
        libssh2_session_set_timeout(session->raw(), 0);
        log("interactive session timeout reset");
        // The 1 asks the server to reply to each keepalive; the worker's check for unanswered ones
        // depends on those replies.
        libssh2_keepalive_config(session->raw(), 1,
                                 keepalive_seconds(settings.keepalive_interval_ms));
        // Must come before the session pointer is moved away: if the worker cannot be started, the
        // session and its mutex may be destroyed inside start_worker, and the guard would then
        // unlock a dead mutex.
        guard.unlock();
        return start_worker(std::move(session), std::move(channel), settings);
    }

    // The input as connected, its vault secret in place.
    const SshConnectionInput& input() const { return m_input; }

  private:
    void log(std::string_view message) { ssh_log(m_start.session_id, message); }
    void audit(std::string_view event, std::string_view detail) {
        append_audit_event(event, m_input.user, m_input.host, detail, m_start.session_id);
    }

    Status cancel_check(std::string_view message) {
        if (!m_start.cancel->load()) return ok_status();
        log(message);
        return unexpected("connection canceled");
    }

    // Whatever the probe prints (trimmed) goes out as "terminal-os-detected:{id}"; its failures
    // do not matter.
    void probe_os(const SshSessionPtr& session) {
        // The probe needs a channel of its own, because an SSH session channel carries a single
        // exec or shell request. On an early return the channel's destructor frees it.
        auto channel = open_session_channel(session);
        if (!channel.has_value()) return;
        std::string text;
        {
            auto guard = session->lock();
            if (libssh2_channel_exec((*channel)->raw(), kOsProbeCommand) != 0) return;
        }
        (void)channel_read_to_string(**channel, text);
        {
            auto guard = session->lock();
            (void)libssh2_channel_close((*channel)->raw());
            (void)libssh2_channel_wait_closed((*channel)->raw());
        }
        const std::string_view trimmed = trim_white_space(text);
        if (trimmed.empty()) return;
        emit_text_event(terminal_os_detected_event(m_start.session_id), std::string(trimmed));
    }

    Expected<std::unique_ptr<SshChannel>> open_shell(const SshSessionPtr& session) {
        auto channel = open_session_channel(session);
        if (!channel.has_value()) {
            return unexpected(fmt::format("failed to open ssh channel: {}", channel.error()));
        }
        LIBSSH2_CHANNEL* raw = (*channel)->raw();
        // The pty has to be requested before the shell, or the shell would start without a
        // terminal. The two zeros at the end are the size in pixels, left unspecified.
        if (libssh2_channel_request_pty_ex(raw, kTerminalType.data(),
                                           static_cast<unsigned>(kTerminalType.size()), nullptr, 0,
                                           m_start.cols, m_start.rows, 0, 0) != 0) {
            // Reading the last error needs the session's lock, which run() holds throughout this
            // method.
            return unexpected(fmt::format("failed to request pty: {}", session->last_error_text()));
        }
        if (libssh2_channel_shell(raw) != 0) {
            return unexpected(
                fmt::format("failed to start remote shell: {}", session->last_error_text()));
        }
        log("ssh shell started");
        return std::move(channel).value();
    }

    Expected<SshSessionHandle> start_worker(SshSessionPtr session,
                                            std::unique_ptr<SshChannel> channel,
                                            const EffectiveSshSettings& settings) {
        // The handle with the sending ends goes to the terminal object, the receiving ends go to
        // the worker, and the two sides share this attempt's cancel flag.
        SshTerminalChannels channels = make_ssh_terminal_channels(m_start.cancel);
        SshWorkerStart worker{m_start.session_id,
                              m_input.host,
                              m_input.user,
                              std::move(session),
                              std::move(channel),
                              std::move(channels.input),
                              std::move(channels.resize),
                              m_start.cancel,
                              m_start.paused,
                              settings.keepalive_interval_ms,
                              settings.max_keepalive_failures};
        // The start record owns the channel through a unique_ptr and cannot be copied. The
        // shared_ptr gives the lambda a copyable capture, and the thread moves the record out of
        // it. If the thread does not start, dropping the pointer frees channel and session.
        auto shared = std::make_shared<SshWorkerStart>(std::move(worker));
        auto started =
            start_thread("ssh-worker", [shared] { ssh_session_worker(std::move(*shared)); });
        if (!started.has_value()) {
            return unexpected(
                fmt::format("failed to start ssh session worker: {}", started.error()));
        }
        return std::move(channels.handle);
    }

    ConnectThreadStart& m_start;
    SshConnectionInput m_input;
};

// Ends an attempt whichever way it went. The pending entry goes first, then cancellation outranks
// both success and error, and only a successful, uncancelled outcome is registered as a terminal.
void finish_connect(ConnectThreadStart& start, const SshConnectionInput& input,
                    Expected<SshSessionHandle> outcome) {
    const std::string& id = start.session_id;
    bool removed = false;
    {
        auto guard = lock_pending_connects();
        // Compares the flag object as well as the id, so an entry filed by a newer connect with
        // the same id stays.
        if (guard.has_value()) removed = pending_connects_remove_if_same(**guard, id, start.cancel);
    }
    // A worker that is already running shares this flag and ends by itself. The status goes out
    // only if this thread removed the entry; when closing the tab took it first, nothing is sent.
    if (start.cancel->load()) {
        ssh_log(id, "connect thread finished as canceled");
        if (removed) emit_terminal_status(id, "canceled", std::nullopt);
        return;
    }
    if (!outcome.has_value()) {
        // The status goes out before the log line that tells the connect is over.
        emit_terminal_status(id, "error", outcome.error());
        ssh_log(id, fmt::format("connect thread result=error error={}", outcome.error()));
        return;
    }
    ssh_log(id, "connect thread result=ready");
    // Takes the terminal previously filed under the id, so that it is destroyed after the
    // registry's lock is released, not under it.
    TerminalSessionPtr replaced;
    {
        auto guard = terminal_sessions().lock();
        if (!guard.has_value()) {
            ssh_log(id, "connect thread failed to lock sessions for insert");
            emit_terminal_status(id, "error", "failed to access terminal sessions");
            return;
        }
        replaced = terminal_sessions_insert(
            **guard, id,
            std::make_unique<SshShellTerminal>(id, std::move(outcome).value(), start.paused));
    }
    replaced.reset();
    {
        auto guard = lock_mcp_session_info();
        if (guard.has_value()) {
            mcp_session_info_insert(**guard, id, make_ssh_connect_request(input));
        }
    }
    // The file and the status come after both registries are filled, so a front end that reacts to
    // "ready" finds the terminal registered.
    write_active_sessions_file();
    emit_terminal_status(id, "ready", std::nullopt);
}

// No exception leaves the thread: a failure inside the sequence ends it like any other error,
// so the pending entry is always cleared.
void ssh_connect_thread(ConnectThreadStart start) {
    ConnectSequence sequence(start);
    auto outcome = [&]() -> Expected<SshSessionHandle> {
        try {
            return sequence.run();
        } catch (const std::exception& error) {
            return unexpected(fmt::format("connect thread failed: {}", error.what()));
        } catch (...) {
            return unexpected("connect thread failed");
        }
    }();
    try {
        finish_connect(start, sequence.input(), std::move(outcome));
    } catch (...) {
        ssh_log(start.session_id, "connect thread failed at its end");
    }
}

}  // namespace

EffectiveSshSettings effective_ssh_settings(const SshConnectionInput& input,
                                            const ConnectionSettings& defaults) {
    EffectiveSshSettings out;
    // The clamp applies to the configured fallback too. An input of 100 becomes 500 and 999999
    // becomes 120000, while an unset input with 7000 configured stays 7000.
    out.keepalive_interval_ms = std::clamp<uint64_t>(
        input.keep_alive_interval_ms.value_or(defaults.keep_alive_interval_ms), 500, 120000);
    // This fallback is the fixed 10, not a configured value. An input of 0 becomes 1, which ends
    // the session at the first counted failure.
    out.max_keepalive_failures =
        std::clamp<uint32_t>(input.max_keep_alive_count.value_or(10), 1, 1000);
    out.connect_timeout_ms = std::clamp<uint64_t>(
        input.ready_timeout_ms.value_or(defaults.connection_timeout_ms), 1000, 300000);
    out.compression = input.compression.value_or(defaults.compression);
    return out;
}

unsigned keepalive_seconds(uint64_t interval_ms) {
    // 500 gives 1499 / 1000 = 1 and 1500 gives 2499 / 1000 = 2. Rounding down would turn 500 into
    // 0, which libssh2 takes as keepalives switched off.
    return static_cast<unsigned>((interval_ms + 999) / 1000);
}

bool known_host_differs(std::string_view host, uint16_t port, const KnownHost& entry) {
    return !known_host_matches(entry, host, port);
}

Expected<Json> start_ssh_terminal(const SshTerminalStart& start) {
    const std::string& id = start.session_id;
    VASHEL_ASSIGN_OR_RETURN(SshConnectionInput input, read_ssh_connection_input(start.connection));
    ssh_log(id, "starting async ssh connect thread");
    SharedFlag cancel = make_shared_flag();
    {
        // Filed before the thread starts, so a close can cancel the attempt from its first moment.
        // A broken registry returns here with nothing started.
        VASHEL_ASSIGN_OR_RETURN(auto guard, lock_pending_connects());
        pending_connects_insert(*guard, id, cancel);
    }
    // Sent before the thread exists, so it cannot arrive after that thread's "ready" or "error".
    emit_terminal_status(id, "connecting", std::nullopt);
    ConnectThreadStart thread_start{std::move(input),   id,         cancel,
                                    make_shared_flag(), start.cols, start.rows};
    // The lambda is not mutable, so the thread function receives a copy of the captured record.
    // The flags in it are shared pointers, so the copy still refers to the same cancel object that
    // was filed.
    auto started = start_thread("ssh-connect", [thread_start = std::move(thread_start)] {
        ssh_connect_thread(thread_start);
    });
    if (!started.has_value()) {
        {
            // No thread will clear the entry now, so it is removed here, unless a newer connect
            // has replaced it meanwhile.
            auto guard = lock_pending_connects();
            if (guard.has_value()) (void)pending_connects_remove_if_same(**guard, id, cancel);
        }
        return unexpected(fmt::format("failed to start ssh connect thread: {}", started.error()));
    }
    return Json();
}

void set_trust_prompt_timeout(std::chrono::milliseconds timeout) {
    g_trust_prompt_timeout_ms.store(timeout.count());
}

}  // namespace vashel
