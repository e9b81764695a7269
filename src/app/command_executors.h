// Where synchronous command bodies run: serial executors, each running its calls one at a time
// in the order they were posted, on a thread borrowed from the runtime's blocking pool while it
// has work (at most one thread per executor). A call on any executor but the general one starts
// only after every call posted earlier to the general executor has finished. Callable from any
// thread; the executors live for the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace vashel {

enum class ExecutorKind { General, Terminal, Sftp, Ftp };

struct ExecutorKey {
    ExecutorKind kind = ExecutorKind::General;
    std::string id;  // the session's id; empty for the general executor
};

// Queues `work` on the executor of `key`; false (and `work` dropped unrun) after shut-down.
bool post_to_executor(const ExecutorKey& key, std::function<void()> work);

// The count of calls posted to the general executor so far, and a wait until that many have
// finished: work that runs elsewhere (asynchronous commands) keeps the order rule with them.
uint64_t general_executor_mark();
void wait_for_general_executor(uint64_t mark);

// Refuses further calls, then waits at most `bound` for the queued and running ones to end.
void shut_down_executors(std::chrono::milliseconds bound);

}  // namespace vashel
