// The session worker of one connected SSH terminal: moves the shell's output to the front end in
// batched "terminal-output:{id}" events, writes queued input, applies queued sizes, honours the
// paused flag, sends keepalives and reports how the session ended. Runs on its own thread and is
// the only user of its session and channel; the cancel flag is the only way to stop it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "ssh/ssh_session.h"
#include "terminal/terminal_session.h"

namespace vashel {

struct SshWorkerStart {
    std::string session_id;
    std::string host;
    std::string user;
    SshSessionPtr session;                           // authenticated
    std::unique_ptr<SshChannel> channel;             // the shell on its pseudo-terminal
    Receiver<std::vector<uint8_t>> input;            // capacity 512
    Receiver<std::pair<uint16_t, uint16_t>> resize;  // (cols, rows), capacity 4
    SharedFlag cancel;
    SharedFlag paused;
    uint64_t keepalive_interval_ms = 5000;  // 500 ... 120000
    uint32_t max_keepalive_failures = 10;   // 1 ... 1000
};

// The thread body; returns when the session has ended and its registry entries are cleared.
void ssh_session_worker(SshWorkerStart start);

// "code={} message={}" for the session's last libssh2 error, or "code=<none> message=<none>".
std::string ssh_error_text(SshSession& session);

// "exit_status={} exit_signal={}" of the channel.
std::string channel_state_text(SshChannel& channel);

// Whether a failed channel operation with libssh2 code `code` should just be tried again later.
bool is_transient_channel_error(SshSession& session, SshChannel& channel, int code);

}  // namespace vashel
