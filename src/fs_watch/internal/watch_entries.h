// The registry behind the watch commands and the handler that every watcher thread calls.
// The registry lock is held only for map operations; entries are dropped (their watcher
// stopped and joined) outside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/registry.h"
#include "fs_watch/internal/dir_watcher.h"

namespace vashel::fs_watch {

inline constexpr std::chrono::milliseconds kThrottleInterval{300};

struct WatchEntry {
    std::shared_ptr<DirWatcher> watcher;
    std::optional<SteadyTime> last_emit;
    bool dropped = false;  // a notification was held back since the last push
    uint64_t serial = 0;   // tells this watch from a later one of the same id
};

using WatchMap = std::map<std::string, WatchEntry>;

LockedRegistry<WatchMap>& watch_registry();

std::optional<WatchEntry> watch_registry_remove(WatchMap& map, const std::string& watch_id);

// The watcher handler of watch `serial`: pushes "fs-change:{watch_id}" or holds it back, and
// answers when it wants the trailing call.
std::optional<SteadyTime> emit_fs_change(const std::string& watch_id, uint64_t serial,
                                         NoticeKind kind);

}  // namespace vashel::fs_watch
