// The seam through which plain code runs one step on the window's main thread, the only thread
// that may touch the toolkit. The window installs its poster at start, on the main thread;
// without one (tests, vashel-invoke) and on the main thread itself, steps run on the caller.
#pragma once

#include <functional>

namespace vashel {

// Queues work for the main thread's next turn; callable from any thread.
using MainThreadPoster = void (*)(std::function<void()> work);

// Installs `poster` (nullptr removes it) and takes the calling thread as the main thread.
void set_main_thread_poster(MainThreadPoster poster);

// Runs `step` on the main thread and waits until it has run; an exception it throws is
// rethrown here. Never call it from code the main thread waits for.
void run_main_thread_step(const std::function<void()>& step);

}  // namespace vashel
