// The running application (main thread only): hooks, context, the invoke key, the window.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <vector>

#include "framework/window.h"

namespace vashel {

struct AppHandle {
    WindowHooks hooks;
    ApplicationContext context;
    std::string invoke_key;
    std::vector<std::string> argv;
    std::string label = "main";
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    GdkWindowState state = GdkWindowState(0);
    bool decorated = false;
    // File drag-and-drop from the desktop.
    bool drag_inside = false;
    bool drop_pending = false;
    std::vector<std::string> drag_paths;
    int drag_x = 0, drag_y = 0;
    // The display's GL implementation, for the page: asked aside at start-up, else probed once
    // the page has loaded; told once the page's load is committed.
    struct {
        std::optional<std::string> name;
        bool answered = false;
        bool committed = false;
        bool loaded = false;
        bool told = false;
    } gl;
};

// The one running application, or nullptr (main thread only).
extern AppHandle* g_app;

}  // namespace vashel
