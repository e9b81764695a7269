// The name of the display's GL implementation ("llvmpipe (LLVM ...)"), which the page needs to
// choose its terminal renderer and which web views may mask.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vashel {

// Asks the default display for the name without a GL context (X11 displays whose GLX offers
// GLX_MESA_query_renderer), over a connection of its own on a thread of its own: loading the GL
// driver takes tens of milliseconds that start-up does not wait for. `answer` runs on the main
// thread, with nullopt where the display cannot be asked that way. Main thread, after gtk_init.
void ask_gl_renderer_name(std::function<void(std::optional<std::string>)> answer);

// Through a GL context made for the purpose on a window that is never shown; empty when the
// display has no GL. Costs a context: asked only after the page has loaded, and only where the
// query above had no answer. Main thread, after gtk_init.
std::string probed_gl_renderer_name();

}  // namespace vashel
