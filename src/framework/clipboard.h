// The system clipboard of the window's display (X11 or Wayland through GTK). Open it and set
// text on the main thread only; the toolkit serves the content to other applications while the
// main loop runs.
#pragma once

#include <memory>
#include <string_view>

#include "core/expected.h"

namespace vashel {

class Clipboard {
  public:
    virtual ~Clipboard() = default;
    virtual Status set_text(std::string_view text) = 0;
};

// Fails when there is no display to reach (also outside window mode, where the window library
// is not loaded).
Expected<std::unique_ptr<Clipboard>> open_clipboard();

}  // namespace vashel
