// Runs work on the GTK main thread (GLib idle source with destroy-notify). Callable from any
// thread; the work runs at the next main-loop turn, in posting order.
#pragma once

#include <functional>

namespace vashel {

void post_to_main(std::function<void()> work);

}  // namespace vashel
