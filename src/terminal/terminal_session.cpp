/*
 * Keeps the open terminals in one map behind a lock; the map helpers run under the guard, and
 * closing takes an entry out first.
 */
#include "terminal/terminal_session.h"

namespace vashel {

LockedRegistry<TerminalSessionMap>& terminal_sessions() {
    // Allocated once and not deleted, so no destructor runs for it at process exit.
    static auto* registry =
        new LockedRegistry<TerminalSessionMap>("failed to access terminal sessions");
    return *registry;
}

TerminalSessionPtr terminal_sessions_insert(TerminalSessionMap& map, std::string id,
                                            TerminalSessionPtr session) {
    // A new id gets a null slot, so the swap hands back null for it.
    TerminalSessionPtr& slot = map[std::move(id)];
    std::swap(slot, session);
    return session;
}

TerminalSession* terminal_sessions_get(TerminalSessionMap& map, const std::string& id) {
    auto it = map.find(id);
    return it == map.end() ? nullptr : it->second.get();
}

TerminalSessionPtr terminal_sessions_remove(TerminalSessionMap& map, const std::string& id) {
    auto it = map.find(id);
    if (it == map.end()) return nullptr;
    TerminalSessionPtr removed = std::move(it->second);
    map.erase(it);
    return removed;
}

Status close_terminal_session(const std::string& id) {
    // Declared outside the block, so it outlives the guard.
    TerminalSessionPtr removed;
    {
        VASHEL_ASSIGN_OR_RETURN(auto guard, terminal_sessions().lock());
        removed = terminal_sessions_remove(*guard, id);
    }
    if (removed) removed->close();
    return ok_status();
}

}  // namespace vashel
