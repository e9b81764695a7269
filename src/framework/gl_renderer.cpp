/*
 * Finds the name of the OpenGL renderer in two ways. ask_gl_renderer_name queries GLX on a thread
 * of its own and delivers the answer on the main thread, while probed_gl_renderer_name creates a
 * real GL context on a temporary window and returns the name at once, or an empty string on
 * failure.
 */
#include "framework/internal/gl_renderer.h"

#include <epoxy/gl.h>
#include <epoxy/glx.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib's macro of this name would hide ours.
#undef Status

#include <memory>

#include "core/thread.h"
#include "core/utf8.h"
#include "framework/internal/gobject_ptr.h"
#include "framework/internal/main_thread.h"

namespace vashel {

namespace {

// Opens its own X connection, so that the thread does not share the one GTK uses.
std::optional<std::string> queried_gl_renderer_name(const std::string& display) {
    ::Display* x = XOpenDisplay(display.c_str());
    if (x == nullptr) return std::nullopt;
    std::optional<std::string> out;
    int screen = DefaultScreen(x);
    if (epoxy_has_glx_extension(x, screen, "GLX_MESA_query_renderer")) {
        const char* name = glXQueryRendererStringMESA(x, screen, 0, GLX_RENDERER_DEVICE_ID_MESA);
        // Copied before the display is closed, since the string belongs to the GL library.
        if (name != nullptr && *name != '\0') out = utf8_lossy(name);
    }
    XCloseDisplay(x);
    return out;
}

}  // namespace

// Without an X11 display, or if the thread does not start, answer runs before this function
// returns; otherwise it runs later from the main loop. Callers must cope with both.
void ask_gl_renderer_name(std::function<void(std::optional<std::string>)> answer) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
        answer(std::nullopt);
        return;
    }
    std::string name = gdk_display_get_name(display);
    // Copied, not moved: answer is still needed below if the thread fails to start.
    auto shared = std::make_shared<std::function<void(std::optional<std::string>)>>(answer);
    Status started = start_thread("gl-renderer", [name, shared] {
        std::optional<std::string> renderer = queried_gl_renderer_name(name);
        post_to_main([shared, renderer = std::move(renderer)] { (*shared)(renderer); });
    });
    if (!started.has_value()) answer(std::nullopt);
}

// A GL context on the main window would change how GTK paints it, hence the window of its own.
std::string probed_gl_renderer_name() {
    GtkWidget* probe = gtk_window_new(GTK_WINDOW_POPUP);
    // Realizing creates the GDK window without showing it, so nothing appears on screen.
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
    // The context is released before the window it was created for is destroyed.
    context.reset();
    gtk_widget_destroy(probe);
    return out;
}

}  // namespace vashel
