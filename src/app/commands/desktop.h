// Desktop integration of window mode: the set-up hook (clipboard, AppImage desktop entry and
// icon), the menu listener and the hooks handed to the window layer. The hook and the listener
// run on the main thread; the helpers below are plain functions for tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/registry.h"
#include "framework/clipboard.h"
#include "framework/window.h"

namespace vashel {

// The one object of the program registered with the state manager.
struct ClipboardState {
    LockedRegistry<std::unique_ptr<Clipboard>> clipboard{"clipboard lock poisoned"};
};

void setup_hook(AppHandle& app);
void on_menu_event(AppHandle& app, std::string_view id);

// The menu listener's work: a line on standard error and an event for the three known ids.
void handle_menu_item(std::string_view id);

// Writes the desktop entry and icon under HOME and runs update-desktop-database when APPIMAGE
// is set: the AppImage part of the set-up hook. Every failure is silent.
void install_appimage_integration();

// The desktop entry for `appimage`, or nullopt when the path holds control characters.
std::optional<std::string> desktop_entry_text(std::string_view appimage);

// `path` as one quoted argument of an Exec line, escaped by the Desktop Entry rules.
std::string desktop_exec_argument(std::string_view path);

// What vashel_main hands run_window_mode: the dispatcher, the hooks, the description.
WindowHooks desktop_window_hooks();

}  // namespace vashel
