/*
 * Watches one path through inotify on a thread of its own and turns each kernel event into a
 * notice kind for a single handler. The handler may answer with a time, and the loop then calls it
 * once more with a trailing notice when that time comes. An eventfd shares the poll with inotify,
 * so the destructor can wake a sleeping thread. Event names are dropped, so the handler learns
 * what kind of change happened but not to which entry.
 */
#include "fs_watch/internal/dir_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/error_text.h"
#include "core/thread.h"

namespace vashel::fs_watch {

namespace {

// Only the kinds that push: reads, opens and closes never fill the queue.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

std::atomic<bool> g_hold_back{false};

// The first match wins, so a lost-events overflow outranks everything else. A rename inside the
// directory arrives as two events and gives two Modify notices; IN_IGNORED, sent once a watch is
// gone, falls through to Other.
NoticeKind classify(uint32_t mask) {
    if (mask & IN_Q_OVERFLOW) return NoticeKind::Error;
    if (mask & IN_CREATE) return NoticeKind::Create;
    if (mask & (IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF)) return NoticeKind::Remove;
    if (mask & (IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO)) return NoticeKind::Modify;
    return NoticeKind::Other;
}

std::string watch_error_text(int code) {
    if (code == ENOENT) return "No path was found.";
    if (code == ENOSPC) return "OS file watch limit reached.";
    return os_error_text(code);
}

constexpr SteadyTime kNever = SteadyTime::max();

// Without a deadline the answer is -1, which lets poll sleep until a descriptor wakes it; a passed
// deadline gives 0, and 0.2 ms left gives 1.
int poll_timeout_ms(SteadyTime deadline) {
    if (deadline == kNever) return -1;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    // Rounded up, so the wake-up is never early.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

void hold_back_readers_for_tests(bool hold) {
    g_hold_back.store(hold);
}

Expected<std::unique_ptr<DirWatcher>> DirWatcher::start(const std::string& path,
                                                        NoticeHandler handler) {
    std::unique_ptr<DirWatcher> watcher(new DirWatcher());
    watcher->m_inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watcher->m_inotify.valid()) {
        return unexpected(fmt::format("failed to create watcher: {}", last_os_error_text()));
    }
    watcher->m_stop.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!watcher->m_stop.valid()) {
        return unexpected(fmt::format("failed to create watcher: {}", last_os_error_text()));
    }
    // The watch exists before the thread does, so changes made meanwhile wait in the kernel queue
    // for the first read.
    if (::inotify_add_watch(watcher->m_inotify.get(), path.c_str(), kWatchMask) < 0) {
        return unexpected(fmt::format("failed to watch {}: {}", path, watch_error_text(errno)));
    }
    // Must be set before the thread starts, as run() calls it without a lock.
    watcher->m_handler = std::move(handler);
    DirWatcher* raw = watcher.get();
    auto thread = start_joinable_thread("vashel-watch", [raw] { raw->run(); });
    if (!thread.has_value()) {
        return unexpected(fmt::format("failed to create watcher: {}", thread.error()));
    }
    watcher->m_thread = std::move(thread).value();
    return watcher;
}

DirWatcher::~DirWatcher() {
    // A start() that failed part way leaves no thread, and perhaps no eventfd, to stop.
    if (!m_thread.joinable()) return;
    const uint64_t one = 1;
    // An eventfd write of 1 cannot fail short of overflow; the thread polls it.
    [[maybe_unused]] ssize_t written = ::write(m_stop.get(), &one, sizeof one);
    if (m_thread.get_id() == std::this_thread::get_id()) {
        m_thread.detach();
        return;
    }
    m_thread.join();
}

void DirWatcher::run() {
    alignas(inotify_event) char buffer[64 * 1024];
    SteadyTime trailing = kNever;
    auto ask_later = [&](std::optional<SteadyTime> when) {
        // The earliest time wins: with 50 ms pending, a request for 80 ms is dropped and one for
        // 20 ms replaces it.
        if (when && *when < trailing) trailing = *when;
    };
    // A handler that fails (no memory for an event, say) loses that notification, not the watch.
    auto handle = [&](NoticeKind kind) -> std::optional<SteadyTime> {
        try {
            return m_handler(kind);
        } catch (...) {
            return std::nullopt;
        }
    };
    while (true) {
        const bool hold_back = g_hold_back.load();
        pollfd fds[2] = {{m_stop.get(), POLLIN, 0}, {m_inotify.get(), POLLIN, 0}};
        int timeout = poll_timeout_ms(trailing);
        // While held back, inotify is left out of the poll and its events stay queued; the 10 ms
        // cap is what notices the release.
        if (hold_back) timeout = timeout < 0 ? 10 : std::min(timeout, 10);
        const int ready = ::poll(fds, hold_back ? 1 : 2, timeout);
        if (ready < 0 && errno != EINTR) return;
        if (fds[0].revents != 0) return;
        if (!hold_back && (fds[1].revents & POLLIN)) {
            // Reads until the queue is empty; the descriptor is non-blocking, so the last read
            // fails instead of hanging.
            while (true) {
                const ssize_t n = ::read(m_inotify.get(), buffer, sizeof buffer);
                if (n <= 0) break;
                for (ssize_t offset = 0; offset < n;) {
                    inotify_event event;
                    std::memcpy(&event, buffer + offset, sizeof event);
                    // Records vary in length: a 16-byte header with a len of 16 moves the offset
                    // by 32.
                    offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
                    ask_later(handle(classify(event.mask)));
                }
            }
        }
        if (trailing != kNever && std::chrono::steady_clock::now() >= trailing) {
            // Cleared first, because ask_later only accepts an earlier time and would refuse the
            // handler's next one.
            trailing = kNever;
            ask_later(handle(NoticeKind::Trailing));
        }
    }
}

}  // namespace vashel::fs_watch
