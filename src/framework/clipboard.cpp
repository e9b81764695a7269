/*
 * Puts text on the clipboard of GTK's default display, or fails when there is none.
 */
#include <gtk/gtk.h>

#include <string>

#include "framework/clipboard.h"
#include "framework/internal/window_layer.h"

namespace vashel {

namespace {

class DisplayClipboard : public Clipboard {
  public:
    explicit DisplayClipboard(GtkClipboard* clipboard) : m_clipboard(clipboard) {}

    Status set_text(std::string_view text) override {
        // An empty view may carry a null pointer, while a string's data() never is null.
        const std::string copy(text);
        gtk_clipboard_set_text(m_clipboard, copy.data(), static_cast<gint>(copy.size()));
        // Asks for the text to be kept by a clipboard manager, so that it can outlive this
        // process.
        gtk_clipboard_store(m_clipboard);
        return {};
    }

  private:
    GtkClipboard* m_clipboard;  // owned by GTK for the display's lifetime
};

}  // namespace

Expected<std::unique_ptr<Clipboard>> open_display_clipboard() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return unexpected("no display is available for the clipboard");
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) return unexpected("the display has no clipboard");
    return std::unique_ptr<Clipboard>(std::make_unique<DisplayClipboard>(clipboard));
}

}  // namespace vashel
