// One inotify watch on one path with its own event thread. The thread hands each notification
// (or watcher error) to the handler, and calls it again with Trailing at the time the handler
// asked for. Dropping the watcher stops and joins the thread. Owned by one registry entry.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/expected.h"
#include "core/fd.h"

namespace vashel::fs_watch {

using SteadyTime = std::chrono::steady_clock::time_point;

enum class NoticeKind {
    Create,
    Modify,  // content, metadata or name
    Remove,
    Other,    // anything else the kernel reports (such as the end of a watch)
    Error,    // the kernel dropped notifications (queue overflow)
    Trailing  // the time the handler asked for has come
};

// Answers when the handler wants to be called back with Trailing, if at all.
using NoticeHandler = std::function<std::optional<SteadyTime>(NoticeKind)>;

class DirWatcher {
  public:
    // "failed to create watcher: {}" or "failed to watch {}: {}" with "No path was found.",
    // "OS file watch limit reached." or the system's text.
    static Expected<std::unique_ptr<DirWatcher>> start(const std::string& path,
                                                       NoticeHandler handler);
    ~DirWatcher();
    DirWatcher(const DirWatcher&) = delete;
    DirWatcher& operator=(const DirWatcher&) = delete;

  private:
    DirWatcher() = default;
    void run();

    ScopedFd m_inotify;
    ScopedFd m_stop;
    NoticeHandler m_handler;
    std::thread m_thread;
};

// Tests only: while set, every watcher leaves its queue unread, so the kernel's queue can fill.
void hold_back_readers_for_tests(bool hold);

}  // namespace vashel::fs_watch
