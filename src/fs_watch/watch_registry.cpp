/*
 * Keeps one watch per id and throttles what its watcher thread reports. Starting a watch removes
 * the old entry, starts a watcher on a blocking task and then stores it under a fresh serial. The
 * watcher's thread calls emit_fs_change, which finds its entry by id and serial, decides under the
 * registry lock and pushes after releasing it. Removed entries are destroyed outside the lock,
 * because joining a thread that waits for that lock would deadlock.
 */
#include "fs_watch/watch_registry.h"

#include <atomic>
#include <map>
#include <memory>
#include <optional>

#include "core/events.h"
#include "core/registry.h"
#include "core/runtime.h"
#include "fs_watch/internal/dir_watcher.h"
#include "fs_watch/internal/watch_entries.h"

namespace vashel {

using fs_watch::DirWatcher;
using fs_watch::NoticeKind;
using fs_watch::SteadyTime;

namespace fs_watch {

LockedRegistry<WatchMap>& watch_registry() {
    // Allocated once and never freed, so a watcher thread still running at process exit does not
    // meet a destroyed registry.
    static auto* registry =
        new LockedRegistry<WatchMap>("poisoned lock: another task failed inside");
    return *registry;
}

// Moves the entry out instead of destroying it, so the caller can let the watcher join after
// unlocking.
std::optional<WatchEntry> watch_registry_remove(WatchMap& map, const std::string& watch_id) {
    auto it = map.find(watch_id);
    if (it == map.end()) return std::nullopt;
    WatchEntry entry = std::move(it->second);
    map.erase(it);
    return entry;
}

// Changes at 0, 100 and 250 ms push at 0, are held back twice with a call-back asked for 300 ms,
// and push once more when Trailing comes then.
std::optional<SteadyTime> emit_fs_change(const std::string& watch_id, uint64_t serial,
                                         NoticeKind kind) {
    if (kind == NoticeKind::Other) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    std::optional<SteadyTime> call_back;
    bool push = true;
    {
        auto guard = watch_registry().lock();
        if (!guard.has_value()) {
            // With a poisoned registry an overflow is still pushed, without throttling; other
            // kinds are dropped.
            if (kind != NoticeKind::Error) return std::nullopt;
        } else {
            auto it = (*guard.value()).find(watch_id);
            // A stopped or replaced watch has no entry of its own: nothing is checked.
            WatchEntry* entry =
                it != (*guard.value()).end() && it->second.serial == serial ? &it->second : nullptr;
            // A change that arrives before start_watch_dir has stored the entry finds none either,
            // and is pushed unthrottled rather than lost.
            if (entry != nullptr) {
                const auto since = entry->last_emit ? now - *entry->last_emit : kThrottleInterval;
                // A clock that reads earlier than the last push counts as no time passed.
                const bool throttled = since < kThrottleInterval;
                if (kind == NoticeKind::Error) {
                    // Pushed at once; it still asks for the trailing event.
                    entry->dropped = true;
                    call_back = (entry->last_emit ? *entry->last_emit : now) + kThrottleInterval;
                } else if (kind == NoticeKind::Trailing) {
                    // Trailing pushes only if something was held back; when it comes too early it
                    // asks again for the same moment.
                    push = entry->dropped && !throttled;
                    if (entry->dropped && throttled)
                        call_back = *entry->last_emit + kThrottleInterval;
                } else if (throttled) {
                    push = false;
                    entry->dropped = true;
                    call_back = *entry->last_emit + kThrottleInterval;
                }
                // An Error leaves last_emit and `dropped` as they are, so the trailing event still
                // follows it.
                if (push && kind != NoticeKind::Error) {
                    entry->last_emit = now;
                    entry->dropped = false;
                }
            } else if (kind == NoticeKind::Trailing) {
                push = false;
            }
        }
    }
    // Pushed after the lock is released, so a slow sink does not hold up other watches.
    if (push) emit_event("fs-change:" + watch_id);
    return call_back;
}

}  // namespace fs_watch

namespace {

// Starts at 1, so no watch shares the default serial 0 of a WatchEntry.
std::atomic<uint64_t> g_next_serial{1};

}  // namespace

// The old watch goes first, so a failed start leaves the id without any watch.
Status start_watch_dir(const std::string& path, const std::string& watch_id) {
    using namespace fs_watch;
    {
        std::optional<WatchEntry> old;
        {
            VASHEL_ASSIGN_OR_RETURN(auto guard, watch_registry().lock());
            old = watch_registry_remove(*guard, watch_id);
        }
        // `old` stops its watcher here, outside the lock that its thread may be waiting for.
    }
    const uint64_t serial = g_next_serial.fetch_add(1);
    VASHEL_ASSIGN_OR_RETURN(
        std::shared_ptr<DirWatcher> watcher,
        run_blocking("watcher task panicked: {}",
                     [path, watch_id, serial]() -> Expected<std::shared_ptr<DirWatcher>> {
                         VASHEL_ASSIGN_OR_RETURN(
                             auto started,
                             DirWatcher::start(path, [watch_id, serial](NoticeKind k) {
                                 return emit_fs_change(watch_id, serial, k);
                             }));
                         return std::shared_ptr<DirWatcher>(std::move(started));
                     }));
    std::optional<WatchEntry> replaced;
    {
        auto guard = watch_registry().lock();
        if (!guard.has_value()) return unexpected(guard.error());  // `watcher` stops on return
        // Another start of the same id may have stored its entry meanwhile, and emplace would not
        // overwrite it. `replaced` lives outside the locked block, so that watcher joins after
        // unlocking.
        replaced = watch_registry_remove(*guard.value(), watch_id);
        (*guard.value())
            .emplace(watch_id, WatchEntry{std::move(watcher), std::nullopt, false, serial});
    }
    return ok_status();
}

Status stop_watch_dir(const std::string& watch_id) {
    // Declared outside the locked block, so the watcher is joined on return, when the lock is
    // already free.
    std::optional<fs_watch::WatchEntry> removed;
    {
        VASHEL_ASSIGN_OR_RETURN(auto guard, fs_watch::watch_registry().lock());
        removed = fs_watch::watch_registry_remove(*guard, watch_id);
    }
    return ok_status();
}

}  // namespace vashel
