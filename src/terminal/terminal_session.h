// The terminal-session registry: one process-wide map from the front end's session id to an open
// terminal tab, a local shell or an SSH shell. Thread-safe behind one mutex created on first
// use; hold the guard only for map operations and hand removed entries back for teardown
// outside the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/channel.h"
#include "core/registry.h"

namespace vashel {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

inline SharedFlag make_shared_flag() {
    return std::make_shared<std::atomic<bool>>(false);
}

// The I/O part of a local shell: the pseudo-terminal master, the writer of the shell's input and
// the child process. Defined by the local-shell code; owned through this pointer.
struct LocalTerminalIo;

// The I/O part of an SSH shell: the senders into the session worker and its cancel flag, whose
// object identity names one connect attempt.
struct SshSessionHandle {
    Sender<std::vector<uint8_t>> input;            // capacity 512
    Sender<std::pair<uint16_t, uint16_t>> resize;  // (cols, rows), capacity 4
    SharedFlag cancel;
};

struct TerminalSession {
    std::optional<uint32_t> pid;  // local shells only
    SharedFlag paused;
    std::variant<std::shared_ptr<LocalTerminalIo>, SshSessionHandle> kind;

    bool is_ssh() const { return std::holds_alternative<SshSessionHandle>(kind); }
};

using TerminalSessionMap = std::map<std::string, TerminalSession>;

// The registry; its lock answers "failed to access terminal sessions" once a holder failed.
LockedRegistry<TerminalSessionMap>& terminal_sessions();

// Map operations; the caller holds the registry's guard.
std::optional<TerminalSession> terminal_sessions_insert(TerminalSessionMap& map, std::string id,
                                                        TerminalSession session);
TerminalSession* terminal_sessions_get(TerminalSessionMap& map, const std::string& id);
std::optional<TerminalSession> terminal_sessions_remove(TerminalSessionMap& map,
                                                        const std::string& id);

}  // namespace vashel
