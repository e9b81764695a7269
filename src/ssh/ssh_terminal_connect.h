// The SSH side of terminal_create: files the pending connect and starts the connect thread,
// which connects, asks the user about unknown or changed host keys, authenticates, probes the
// remote system, opens the shell, starts the session worker and registers the terminal. The
// outcome reaches the front end as "terminal-status:{id}" events. Callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "core/expected.h"
#include "core/json.h"
#include "ssh/ssh_records.h"

namespace vashel {

// What terminal_create hands over: the `connection` argument as sent (an object or an array of
// its fields) and the terminal size.
struct SshTerminalStart {
    std::string session_id;
    Json connection;
    uint16_t cols = 0;
    uint16_t rows = 0;
};

// The connect settings after defaults and clamps.
struct EffectiveSshSettings {
    uint64_t keepalive_interval_ms = 5000;  // 500 ... 120000
    uint32_t max_keepalive_failures = 10;   // 1 ... 1000
    uint64_t connect_timeout_ms = 20000;    // 1000 ... 300000
    bool compression = false;
};

EffectiveSshSettings effective_ssh_settings(const SshConnectionInput& input,
                                            const ConnectionSettings& defaults);

// libssh2's keepalive interval: whole seconds, rounded up.
unsigned keepalive_seconds(uint64_t interval_ms);

// True when `entry` is for another host (exact text) or another port.
bool known_host_differs(std::string_view host, uint16_t port, const KnownHost& entry);

// terminal_create with a connection: files the pending connect, starts the connect thread and
// answers null, or answers an error text.
Expected<Json> start_ssh_terminal(const SshTerminalStart& start);

// How long a host-key question waits for the user (60 seconds unless a test shortens it).
void set_trust_prompt_timeout(std::chrono::milliseconds timeout);

}  // namespace vashel
