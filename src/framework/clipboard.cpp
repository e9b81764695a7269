#include "framework/clipboard.h"

#include <gtk/gtk.h>

#include <string>

namespace vashel {

struct Clipboard::Impl {
    GtkClipboard* clipboard = nullptr;  // owned by GTK for the display's lifetime
};

Clipboard::Clipboard(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Clipboard::~Clipboard() = default;

Status Clipboard::set_text(std::string_view text) {
    const std::string copy(text);
    gtk_clipboard_set_text(m_impl->clipboard, copy.data(), static_cast<gint>(copy.size()));
    gtk_clipboard_store(m_impl->clipboard);
    return {};
}

Expected<std::unique_ptr<Clipboard>> open_clipboard() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return unexpected("no display is available for the clipboard");
    auto impl = std::make_unique<Clipboard::Impl>();
    impl->clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    if (impl->clipboard == nullptr) return unexpected("the display has no clipboard");
    return std::make_unique<Clipboard>(std::move(impl));
}

}  // namespace vashel
