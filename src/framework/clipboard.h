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
    ~Clipboard();
    Status set_text(std::string_view text);

    struct Impl;
    explicit Clipboard(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> m_impl;
};

// Fails when there is no display to reach.
Expected<std::unique_ptr<Clipboard>> open_clipboard();

}  // namespace vashel
