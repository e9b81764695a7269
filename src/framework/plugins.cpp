/*
 * Answers the page's "plugin:<name>|<command>" calls. The entry point at the end splits the key
 * and picks a handler by plugin name. Window, app, event and path handlers return an optional JSON
 * value at once, where a null JSON value is still a success and an empty optional means failure.
 * Opener, process and updater handlers receive the respond callback and reply themselves, the
 * opener from a worker thread because its work blocks. Window handlers call GTK directly, so they
 * must run on the GTK thread.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/events.h"
#include "core/thread.h"
#include "framework/internal/app_handle.h"
#include "framework/internal/devtools.h"
#include "framework/internal/directories.h"
#include "framework/internal/image.h"
#include "framework/internal/menu.h"
#include "framework/internal/plugins.h"
#include "framework/internal/resources.h"
#include "framework/internal/tray.h"
#include "framework/internal/updater.h"
#include "framework/opener.h"

namespace vashel {

namespace {

namespace fs = std::filesystem;

using Respond = std::function<void(bool, Json)>;

// A missing key, a non-string value and arguments that are no object all give an empty string, so
// callers can't tell these cases from a string that was sent empty. For example, set_title without
// a "value" sets an empty title.
std::string arg_text(const Json& args, const char* key) {
    if (!args.is_object()) return {};
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

Json size_json(int width, int height) {
    Json s = Json::object();
    s["width"] = width;
    s["height"] = height;
    return s;
}

Json position_json(int x, int y) {
    Json p = Json::object();
    p["x"] = x;
    p["y"] = y;
    return p;
}

// GTK 3 measures in logical pixels, while the page is given physical ones; this is the factor
// between them. At scale 2, a window of 800 by 600 is reported as 1600 by 1200. Without a window
// the factor is 1, which leaves values unchanged.
int scale_of(AppHandle& app) {
    return app.window != nullptr ? gtk_widget_get_scale_factor(GTK_WIDGET(app.window)) : 1;
}

// Gives JSON null for a null monitor, so callers can pass on a failed lookup unchecked. With scale
// 2, a geometry of 1920 by 1080 at x 1920 becomes 3840 by 2160 at x 3840.
Json monitor_json(GdkMonitor* monitor, int scale) {
    if (monitor == nullptr) return Json();
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    Json m = Json::object();
    const char* model = gdk_monitor_get_model(monitor);
    // GDK may not know the model, and building a JSON string from a null pointer is invalid, so
    // the name becomes null instead.
    m["name"] = model != nullptr ? Json(model) : Json();
    m["size"] = size_json(geometry.width * scale, geometry.height * scale);
    m["position"] = position_json(geometry.x * scale, geometry.y * scale);
    m["scaleFactor"] = gdk_monitor_get_scale_factor(monitor);
    return m;
}

// A GTK widget has no GdkWindow until it is realized; until then the primary monitor stands in.
// The result can be null, which monitor_json accepts.
GdkMonitor* window_monitor(AppHandle& app) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return nullptr;
    GdkWindow* gdk_window =
        app.window != nullptr ? gtk_widget_get_window(GTK_WIDGET(app.window)) : nullptr;
    if (gdk_window != nullptr) return gdk_display_get_monitor_at_window(display, gdk_window);
    return gdk_display_get_primary_monitor(display);
}

GdkDevice* pointer_device() {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    return seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
}

// Matching is exact and case-sensitive: "NorthEast" is found, "northeast" gives nullopt, and the
// caller turns that into an error reply.
std::optional<GdkWindowEdge> resize_edge(std::string_view direction) {
    static constexpr std::pair<std::string_view, GdkWindowEdge> kEdges[] = {
        {"North", GDK_WINDOW_EDGE_NORTH},
        {"South", GDK_WINDOW_EDGE_SOUTH},
        {"East", GDK_WINDOW_EDGE_EAST},
        {"West", GDK_WINDOW_EDGE_WEST},
        {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST},
        {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
        {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
        {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST}};
    for (const auto& [name, edge] : kEdges) {
        if (name == direction) return edge;
    }
    return std::nullopt;
}

// Each branch either returns a value, with JSON null for commands that have nothing to report, or
// fills error and returns nullopt. The names are compared in turn, so a command that matches none
// reaches the error at the end.
std::optional<Json> window_command(AppHandle& app, std::string_view cmd, const Json& args,
                                   std::string& error) {
    GtkWindow* w = app.window;
    if (w == nullptr) {
        error = "the window is closed";
        return std::nullopt;
    }
    // A copy of the recorded window state. The toggle and several is_* queries answer from it
    // rather than asking GTK, so a change requested in this call doesn't show in it.
    const GdkWindowState state = app.state;
    if (cmd == "minimize") {
        gtk_window_iconify(w);
        return Json();
    }
    if (cmd == "maximize") {
        gtk_window_maximize(w);
        return Json();
    }
    if (cmd == "unmaximize") {
        gtk_window_unmaximize(w);
        return Json();
    }
    if (cmd == "toggle_maximize" || cmd == "internal_toggle_maximize") {
        if (state & GDK_WINDOW_STATE_MAXIMIZED) {
            gtk_window_unmaximize(w);
        } else {
            gtk_window_maximize(w);
        }
        return Json();
    }
    if (cmd == "unminimize" || cmd == "show") {
        // Presenting comes after deiconifying so that the window is both restored and raised, and
        // shown if it was hidden.
        gtk_window_deiconify(w);
        gtk_window_present(w);
        return Json();
    }
    if (cmd == "close") {
        // Closing goes through the delete-event signal, as a click on the close button does, so a
        // handler can still refuse it. "destroy" below skips that signal.
        gtk_window_close(w);
        return Json();
    }
    if (cmd == "destroy") {
        gtk_widget_destroy(GTK_WIDGET(w));
        return Json();
    }
    if (cmd == "start_dragging") {
        GdkDevice* pointer = pointer_device();
        if (pointer == nullptr) {
            error = "no pointer to drag the window with";
            return std::nullopt;
        }
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // Passes the move to the window manager as a drag with button 1 from the pointer's current
        // root position. From then on the window manager follows the pointer, so this returns at
        // once rather than when the drag ends.
        gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
        return Json();
    }
    if (cmd == "start_resize_dragging") {
        std::string direction = arg_text(args, "value");
        std::optional<GdkWindowEdge> edge = resize_edge(direction);
        // The direction is checked before the pointer is looked up, so a bad name is reported even
        // where no pointer exists.
        if (!edge) {
            error = fmt::format("unknown resize direction {}", direction);
            return std::nullopt;
        }
        GdkDevice* pointer = pointer_device();
        if (pointer == nullptr) {
            error = "no pointer to resize the window with";
            return std::nullopt;
        }
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_resize_drag(w, *edge, 1, x, y, GDK_CURRENT_TIME);
        return Json();
    }
    if (cmd == "set_title") {
        gtk_window_set_title(w, arg_text(args, "value").c_str());
        return Json();
    }
    if (cmd == "set_decorations") {
        // Anything but a boolean counts as false, so a call without "value" removes the
        // decorations.
        bool on = args.is_object() && args.contains("value") && args["value"].is_boolean()
                      ? args["value"].get<bool>()
                      : false;
        gtk_window_set_decorated(w, on);
        // Keeps the app's own record in step with what GTK was just told.
        app.decorated = on;
        return Json();
    }
    if (cmd == "is_maximized") return Json((state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
    if (cmd == "is_minimized") return Json((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    if (cmd == "is_fullscreen") return Json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    if (cmd == "is_focused") return Json(gtk_window_is_active(w) != FALSE);
    if (cmd == "is_decorated") return Json(gtk_window_get_decorated(w) != FALSE);
    if (cmd == "is_resizable") return Json(gtk_window_get_resizable(w) != FALSE);
    if (cmd == "is_visible") return Json(gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE);
    if (cmd == "is_enabled") return Json(gtk_widget_get_sensitive(GTK_WIDGET(w)) != FALSE);
    if (cmd == "is_always_on_top") return Json((state & GDK_WINDOW_STATE_ABOVE) != 0);
    if (cmd == "is_maximizable" || cmd == "is_minimizable") return Json(true);
    if (cmd == "is_closable") return Json(gtk_window_get_deletable(w) != FALSE);
    // GTK returns null while no title has been set, and a std::string can't be built from null.
    if (cmd == "title")
        return Json(std::string(gtk_window_get_title(w) ? gtk_window_get_title(w) : ""));
    if (cmd == "scale_factor") return Json(scale_of(app));
    if (cmd == "inner_size" || cmd == "outer_size") {
        int width = 0, height = 0;
        gtk_window_get_size(w, &width, &height);
        return size_json(width * scale_of(app), height * scale_of(app));
    }
    if (cmd == "inner_position" || cmd == "outer_position") {
        int x = 0, y = 0;
        gtk_window_get_position(w, &x, &y);
        return position_json(x * scale_of(app), y * scale_of(app));
    }
    if (cmd == "current_monitor") return monitor_json(window_monitor(app), scale_of(app));
    if (cmd == "primary_monitor") {
        GdkDisplay* display = gdk_display_get_default();
        return monitor_json(display ? gdk_display_get_primary_monitor(display) : nullptr,
                            scale_of(app));
    }
    if (cmd == "available_monitors") {
        Json list = Json::array();
        GdkDisplay* display = gdk_display_get_default();
        // Without a display the count is 0, so the reply is an empty array rather than an error.
        int n = display != nullptr ? gdk_display_get_n_monitors(display) : 0;
        for (int i = 0; i < n; ++i)
            list.push_back(monitor_json(gdk_display_get_monitor(display, i), scale_of(app)));
        return list;
    }
    if (cmd == "monitor_from_point") {
        GdkDisplay* display = gdk_display_get_default();
        // The coordinates are read as floating point, since a page may send fractions, then
        // truncated toward zero: 10.9 becomes 10.
        int x = args.value("x", 0.0), y = args.value("y", 0.0);
        return monitor_json(display ? gdk_display_get_monitor_at_point(display, x, y) : nullptr,
                            scale_of(app));
    }
    if (cmd == "cursor_position") {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        // Without a pointer the position stays 0, 0 and the command still succeeds.
        int x = 0, y = 0;
        if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
        return position_json(x * scale_of(app), y * scale_of(app));
    }
    if (cmd == "theme") {
        gboolean dark = FALSE;
        // Reads the application's dark-theme preference only; a theme that is itself dark but
        // leaves this setting off is reported as "light".
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                     nullptr);
        return Json(dark ? "dark" : "light");
    }
    if (cmd == "get_all_windows") return Json::array({app.label});
    if (cmd == "activity_name" || cmd == "scene_identifier") return Json();
    error = fmt::format("plugin:window|{} is not supported by this window on Linux", cmd);
    return std::nullopt;
}

std::optional<Json> app_command(AppHandle& app, std::string_view cmd, std::string& error) {
    const ApplicationContext& c = app.context;
    if (cmd == "version") return Json(c.description.version);
    if (cmd == "name") return Json(c.package_info.name);
    if (cmd == "identifier") return Json(c.description.identifier);
    if (cmd == "framework_version") return Json("1.0.0");
    // The AppImage runtime sets APPIMAGE to the path of the image, so its presence marks that kind
    // of bundle. In other cases the type is null.
    if (cmd == "bundle_type") return std::getenv("APPIMAGE") != nullptr ? Json("appimage") : Json();
    if (cmd == "supports_multiple_windows") return Json(false);
    // Accepted without effect, so that a page registering listeners gets a success reply.
    if (cmd == "register_listener" || cmd == "remove_listener") return Json();
    error = fmt::format("plugin:app|{} is not supported on Linux", cmd);
    return std::nullopt;
}

// Sets no error text of its own: for an unknown command the empty optional makes
// run_plugin_command compose the message from the full key.
std::optional<Json> event_command(std::string_view cmd, const Json& args) {
    // No listener is stored here. The page gets its own handler value back as the listener id, or
    // 0 if it sent none, which is why "unlisten" has nothing to undo.
    if (cmd == "listen") return args.is_object() ? args.value("handler", Json(0)) : Json(0);
    if (cmd == "unlisten") return Json();
    // The native side listens to no page event; emitted events go back to every page.
    if (cmd == "emit" || cmd == "emit_to") {
        std::string name = arg_text(args, "event");
        emit_event(name, args.is_object() ? args.value("payload", Json()) : Json());
        return Json();
    }
    return std::nullopt;
}

// Works on the text of the paths and doesn't resolve symbolic links; only "resolve" consults the
// system, for the current directory. A missing "path" is treated as an empty path.
std::optional<Json> path_command(std::string_view cmd, const Json& args, std::string& error) {
    std::string path = arg_text(args, "path");
    fs::path p(path);
    if (cmd == "basename") {
        std::string name = p.filename().string();
        std::string ext = arg_text(args, "ext");
        // The suffix is removed only if something remains: "a.txt" with ".txt" gives "a", but a
        // file named ".txt" keeps its name.
        if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext))
            name.resize(name.size() - ext.size());
        return Json(name);
    }
    if (cmd == "dirname") return Json(p.parent_path().string());
    if (cmd == "extname") {
        std::string ext = p.extension().string();
        // Drops the leading dot, so "a.tar.gz" gives "gz". A name like ".bashrc" has no extension
        // and gives an empty string, on which substr(1) would throw.
        return Json(ext.empty() ? ext : ext.substr(1));
    }
    if (cmd == "is_absolute") return Json(p.is_absolute());
    if (cmd == "normalize") return Json(p.lexically_normal().string());
    if (cmd == "join" || cmd == "resolve") {
        fs::path out = cmd == "resolve" ? fs::current_path() : fs::path();
        if (args.is_object() && args.contains("paths") && args["paths"].is_array()) {
            for (const Json& part : args["paths"]) {
                // Appending an absolute part replaces what was gathered so far: "a", "/b", "c"
                // gives "/b/c". Parts that aren't strings are skipped.
                if (part.is_string()) out /= part.get<std::string>();
            }
        }
        // Normalizing folds dot segments afterwards, so "a", "..", "b" becomes "b".
        return Json(out.lexically_normal().string());
    }
    error = fmt::format("plugin:path|{} is not supported on Linux", cmd);
    return std::nullopt;
}

// Runs work on its own thread so that the caller doesn't wait for it. The reply then comes from
// that thread, so respond must be callable there, and everything work uses must be owned by it.
void run_blocking_reply(Respond respond, std::function<Expected<Json>()> work) {
    // respond is captured by copy because the branch for a thread that didn't start still needs
    // it.
    auto started = start_thread("plugin-call", [respond, work = std::move(work)] {
        Expected<Json> result = work();
        if (result.has_value()) {
            respond(true, std::move(result).value());
        } else {
            respond(false, Json(result.error()));
        }
    });
    if (!started.has_value()) respond(false, Json(started.error()));
}

void opener_command(AppHandle& app, std::string_view cmd, const Json& args, Respond respond) {
    if (cmd == "open_url") {
        std::string url = arg_text(args, "url");
        // The grant check comes before any thread starts, so a refused address is answered at once
        // and never reaches gio.
        if (!opener_url_allowed(app.context.grants, url)) {
            respond(false, Json(fmt::format("Not allowed to open url {}", url)));
            return;
        }
        // The address is captured by value because the thread can outlive this call and its
        // arguments.
        run_blocking_reply(respond, [url]() -> Expected<Json> {
            VASHEL_TRY(gio_open(url));
            return Json();
        });
        return;
    }
    if (cmd == "open_path") {
        std::string path = arg_text(args, "path");
        run_blocking_reply(respond, [path]() -> Expected<Json> {
            VASHEL_TRY(gio_open(path));
            return Json();
        });
        return;
    }
    if (cmd == "reveal_item_in_dir") {
        std::vector<std::string> paths;
        // An array in "paths" takes precedence, and "path" is read only when there is none. An
        // array without any string therefore ends in the error below, even if "path" is set.
        if (args.is_object() && args.contains("paths") && args["paths"].is_array()) {
            for (const Json& p : args["paths"]) {
                if (p.is_string()) paths.push_back(p.get<std::string>());
            }
        } else if (!arg_text(args, "path").empty()) {
            paths.push_back(arg_text(args, "path"));
        }
        if (paths.empty()) {
            respond(false, Json("no path to reveal"));
            return;
        }
        run_blocking_reply(respond, [paths]() -> Expected<Json> {
            VASHEL_TRY(reveal_items(paths));
            return Json();
        });
        return;
    }
    respond(false, Json(fmt::format("plugin:opener|{} is not supported", cmd)));
}

void process_command(AppHandle& app, std::string_view cmd, const Json& args, Respond respond) {
    if (cmd == "exit") {
        // The exit code defaults to 0. This branch never calls respond, since the process ends
        // here.
        int code = args.is_object() ? args.value("code", 0) : 0;
        if (app.hooks.before_exit) app.hooks.before_exit();
        // _exit skips atexit handlers, static destructors and stdio flushing, so buffered output
        // has to be written out first.
        std::fflush(nullptr);
        ::_exit(code);
    }
    if (cmd == "restart") {
        // execv needs a null-terminated array of pointers. These point into app.argv, which must
        // stay unchanged until the call.
        std::vector<char*> argv;
        for (std::string& a : app.argv)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // A successful execv replaces the process image along with any unflushed stdio buffers.
        std::fflush(nullptr);
        // An AppImage restarts from its image, which an update may have replaced.
        const char* appimage = std::getenv("APPIMAGE");
        // execv returns only on failure, so a failed start of the image falls through to the
        // running executable, and the error reply is reached only when that fails too. errno then
        // belongs to the last attempt.
        if (appimage != nullptr && *appimage != '\0') ::execv(appimage, argv.data());
        ::execv("/proc/self/exe", argv.data());
        respond(false, Json(fmt::format("failed to restart: {}", std::strerror(errno))));
        return;
    }
    respond(false, Json(fmt::format("plugin:process|{} is not supported", cmd)));
}

}  // namespace

// The key must begin with the seven characters "plugin:". In "plugin:window|minimize" the bar is
// at index 13, so the plugin is the 6 characters from index 7, "window", and the command is
// "minimize". Without a bar, the rest of the key is the plugin and the command is empty.
void run_plugin_command(AppHandle& app, const std::string& key, Json args, Respond respond) {
    size_t bar = key.find('|');
    std::string plugin = key.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
    std::string cmd = bar == std::string::npos ? std::string() : key.substr(bar + 1);
    std::string error;
    std::optional<Json> value;
    // Holds respond by reference, so it may be used only while respond has not been moved away.
    // The branches that move it return immediately for that reason.
    auto answer = [&respond](Expected<Json> result) {
        if (result.has_value()) {
            respond(true, std::move(result).value());
        } else {
            respond(false, Json(result.error()));
        }
    };
    if (plugin == "menu") return answer(menu_command(app, cmd, args));
    if (plugin == "tray") return answer(tray_command(app, cmd, args));
    if (plugin == "image") return answer(image_command(cmd, args));
    // These specific pairs are tested before the general chain; other "path" commands go on to
    // path_command, and other "webview" commands to the branches further down.
    if (plugin == "path" && cmd == "resolve_directory")
        return answer(resolve_directory_command(args, app.context.description.identifier));
    if (plugin == "webview" && cmd == "internal_toggle_devtools")
        return answer(toggle_devtools(app, args));
    if (plugin == "resources" && cmd == "close") return answer(close_resource_command(args));
    if (plugin == "window") {
        value = window_command(app, cmd, args, error);
    } else if (plugin == "app") {
        value = app_command(app, cmd, error);
    } else if (plugin == "event") {
        value = event_command(cmd, args);
    } else if (plugin == "path") {
        value = path_command(cmd, args, error);
    } else if (plugin == "opener") {
        opener_command(app, cmd, args, std::move(respond));
        return;
    } else if (plugin == "process") {
        process_command(app, cmd, args, std::move(respond));
        return;
    } else if (plugin == "updater") {
        updater_command(app.context, cmd, std::move(args), std::move(respond));
        return;
    } else if (plugin == "webview" && cmd == "get_all_webviews") {
        // The single page shares its label with the window that holds it.
        Json view = Json::object();
        view["label"] = app.label;
        view["windowLabel"] = app.label;
        value = Json::array({view});
    } else if (plugin == "webview" && (cmd == "webview_size" || cmd == "webview_position")) {
        // The page's size and position are answered with those of the window, including its error
        // when the window is closed.
        value = window_command(app, cmd == "webview_size" ? "inner_size" : "inner_position", args,
                               error);
    }
    if (value) {
        respond(true, std::move(*value));
        return;
    }
    // No handler left a message, as with an unknown plugin or event command, so the full key is
    // named instead.
    if (error.empty()) error = fmt::format("{} is not supported by this window on Linux", key);
    respond(false, Json(error));
}

}  // namespace vashel
