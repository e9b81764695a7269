// The terminal-session registry: one process-wide map from the front end's session id to an open
// terminal tab, a local shell or an SSH shell, each behind the one TerminalSession interface.
// Thread-safe behind one mutex created on first use; hold the guard only for map operations and
// hand removed entries back for teardown outside the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/registry.h"

namespace vashel {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

inline SharedFlag make_shared_flag() {
    return std::make_shared<std::atomic<bool>>(false);
}

// One open terminal as the terminal commands drive it. write, resize, set_paused and cwd run on
// the command thread while the registry's guard is held, so they never block; close runs once,
// after the entry has left the registry, outside the lock. Errors are the commands' own texts.
class TerminalSession {
  public:
    virtual ~TerminalSession() = default;
    virtual Status write(std::string_view data) = 0;
    virtual Status resize(uint16_t cols, uint16_t rows) = 0;
    // Output stops while paused and resumes when cleared.
    virtual void set_paused(bool paused) = 0;
    virtual void close() = 0;
    virtual Expected<std::string> cwd() = 0;
};

using TerminalSessionPtr = std::unique_ptr<TerminalSession>;
using TerminalSessionMap = std::map<std::string, TerminalSessionPtr>;

// The registry; its lock answers "failed to access terminal sessions" once a holder failed.
LockedRegistry<TerminalSessionMap>& terminal_sessions();

// Map operations; the caller holds the registry's guard. Insert answers the replaced entry.
TerminalSessionPtr terminal_sessions_insert(TerminalSessionMap& map, std::string id,
                                            TerminalSessionPtr session);
TerminalSession* terminal_sessions_get(TerminalSessionMap& map, const std::string& id);
TerminalSessionPtr terminal_sessions_remove(TerminalSessionMap& map, const std::string& id);

// Takes the id's entry out of the registry and closes it outside the lock; an unknown id is no
// error.
Status close_terminal_session(const std::string& id);

}  // namespace vashel
