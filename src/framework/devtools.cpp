#include "framework/internal/devtools.h"

#include <fmt/format.h>

#include <utility>

#include "core/command_args.h"
#include "framework/internal/app_handle.h"
#include "framework/internal/main_thread.h"

namespace vashel {

namespace {

// Set while an inspector we show has not docked yet.
bool g_detach_next = false;

}  // namespace

Expected<Json> toggle_devtools(AppHandle& app, const Json& args) {
    CommandArgs a("internal_toggle_devtools", &args);
    VASHEL_ASSIGN_OR_RETURN(auto label, a.opt_text("label"));
    if (label && *label != app.label)
        return unexpected(fmt::format("no web view labelled {}", *label));
    if (app.view == nullptr) return unexpected("the window is closed");
    // The inspector needs the developer extras, which the page's settings leave off.
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(app.view), TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(app.view);
    if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
        webkit_web_inspector_close(inspector);
        return Json();
    }
    // In a window of its own: docked, it would take half of the page's room. WebKit docks a
    // first inspector; it is detached on the next turn, which gives it a window. The user may
    // dock it later with its own button.
    static bool connected = false;
    if (!connected) {
        connected = true;
        g_signal_connect(inspector, "attach",
                         G_CALLBACK(+[](WebKitWebInspector* i, gpointer) -> gboolean {
                             if (!std::exchange(g_detach_next, false)) return FALSE;
                             g_object_ref(i);
                             post_to_main([i] {
                                 if (webkit_web_inspector_get_web_view(i) != nullptr)
                                     webkit_web_inspector_detach(i);
                                 g_object_unref(i);
                             });
                             return FALSE;
                         }),
                         nullptr);
    }
    g_detach_next = true;
    webkit_web_inspector_show(inspector);
    return Json();
}

}  // namespace vashel
