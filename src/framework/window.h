// Window mode: builds the desktop application (one GTK window with a web view that shows the
// embedded front end from our own URI scheme, the guarded page bridge, the plugins) and runs
// its event loop on the calling (main) thread. Answers the process exit status.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_text.h"
#include "manifest/description.h"

namespace vashel {

// One application command from the page. `reply` may be called from any thread, once; a value
// written as JSON text reaches the page as it stands.
struct AppInvoke {
    std::string command;
    Json args;
    std::function<void(bool ok, ReplyValue value)> reply;
};

// The running application as the hooks see it (main thread only).
struct AppHandle;

struct WindowHooks {
    // Answers true when it handles (and will reply to) the command; false for an unknown name.
    std::function<bool(AppInvoke)> invoke;
    // Runs once on the main thread after the window is built, before the loop starts.
    std::function<void(AppHandle&)> setup;
    // Activated menu items by id.
    std::function<void(AppHandle&, std::string_view)> menu;
    // Builds the application description; runs on a thread with an 8 MiB stack.
    std::function<ApplicationContext()> build_context;
    // Runs on the main thread just before the process exits (the loop ended or the page asked).
    std::function<void()> before_exit;
};

int run_window_mode(int argc, char** argv, WindowHooks hooks);

// Delivers a menu activation to the installed menu hook (main thread).
void activate_menu_item(AppHandle& app, std::string_view id);

}  // namespace vashel
