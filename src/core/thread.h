// Named plain threads for long-lived work. The body runs inside a catch-all: an exception that
// escapes it is logged and swallowed, never taking the process down. Callable from any thread.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "core/expected.h"

namespace vashel {

// Starts a detached thread named `name` (the kernel keeps its first 15 bytes) running `body`.
// A failed start (no resources) is the error value; the body is then not run.
Status start_thread(std::string name, std::function<void()> body);

// The same, but the thread is handed back to the caller, who joins it.
Expected<std::thread> start_joinable_thread(std::string name, std::function<void()> body);

// The CPUs this process may run on, which a container or taskset may make fewer than the
// machine's; at least 1.
size_t usable_cpus();

}  // namespace vashel
