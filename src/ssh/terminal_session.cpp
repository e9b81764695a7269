#include "ssh/terminal_session.h"

namespace vashel {

LockedRegistry<TerminalSessionMap>& terminal_sessions() {
    static auto* registry =
        new LockedRegistry<TerminalSessionMap>("failed to access terminal sessions");
    return *registry;
}

std::optional<TerminalSession> terminal_sessions_insert(TerminalSessionMap& map, std::string id,
                                                        TerminalSession session) {
    auto it = map.find(id);
    if (it == map.end()) {
        map.emplace(std::move(id), std::move(session));
        return std::nullopt;
    }
    // Swapped rather than moved out and assigned: the same steps, without g++ 12's false
    // maybe-uninitialized report on the moved variant in optimised builds.
    std::optional<TerminalSession> replaced(std::in_place, std::move(session));
    std::swap(*replaced, it->second);
    return replaced;
}

TerminalSession* terminal_sessions_get(TerminalSessionMap& map, const std::string& id) {
    auto it = map.find(id);
    return it == map.end() ? nullptr : &it->second;
}

std::optional<TerminalSession> terminal_sessions_remove(TerminalSessionMap& map,
                                                        const std::string& id) {
    auto it = map.find(id);
    if (it == map.end()) return std::nullopt;
    std::optional<TerminalSession> removed(std::move(it->second));
    map.erase(it);
    return removed;
}

}  // namespace vashel
