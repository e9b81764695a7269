// The name of the display's GL implementation ("llvmpipe (LLVM ...)"), which the page needs to
// choose its terminal renderer and which web views may mask. Main thread, after gtk_init.
#pragma once

#include <optional>
#include <string>

namespace vashel {

// As the display answers it without a GL context (X11 displays whose GLX offers
// GLX_MESA_query_renderer); nullopt where it cannot be asked that way. Cheap: asked before the
// page loads.
std::optional<std::string> queried_gl_renderer_name();

// Through a GL context made for the purpose on a window that is never shown; empty when the
// display has no GL. Costs a context: asked only after the page has loaded, and only where the
// query above had no answer.
std::string probed_gl_renderer_name();

}  // namespace vashel
