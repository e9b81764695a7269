#include "framework/internal/gl_renderer.h"

#include <epoxy/gl.h>
#include <epoxy/glx.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "core/utf8.h"
#include "framework/internal/gobject_ptr.h"

namespace vashel {

std::optional<std::string> queried_gl_renderer_name() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
    ::Display* x = gdk_x11_display_get_xdisplay(display);
    int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
    if (!epoxy_has_glx_extension(x, screen, "GLX_MESA_query_renderer")) return std::nullopt;
    const char* name = glXQueryRendererStringMESA(x, screen, 0, GLX_RENDERER_DEVICE_ID_MESA);
    if (name == nullptr || *name == '\0') return std::nullopt;
    return utf8_lossy(name);
}

// A GL context on the main window would change how GTK paints it, hence the window of its own.
std::string probed_gl_renderer_name() {
    GtkWidget* probe = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_widget_realize(probe);
    std::string out;
    GError* error = nullptr;
    GdkWindow* gdk_window = gtk_widget_get_window(probe);
    GObjectPtr<GdkGLContext> context(
        gdk_window != nullptr ? gdk_window_create_gl_context(gdk_window, &error) : nullptr);
    if (context && gdk_gl_context_realize(context.get(), &error)) {
        gdk_gl_context_make_current(context.get());
        const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        if (name != nullptr) out = utf8_lossy(name);
        gdk_gl_context_clear_current();
    }
    if (error != nullptr) g_error_free(error);
    context.reset();
    gtk_widget_destroy(probe);
    return out;
}

}  // namespace vashel
