// The window part's face towards the program: what the GTK and WebKit code offers, as one table
// that the shared library hands out (the program loads it in window mode only) and that tests
// find linked in. GTK types stay behind it.
#pragma once

#include <memory>

#include "core/expected.h"
#include "framework/clipboard.h"
#include "framework/window.h"

namespace vashel {

struct WindowLayer {
    int (*run_window_mode)(int argc, char** argv, WindowHooks hooks);
    Expected<std::unique_ptr<Clipboard>> (*open_clipboard)();
};

// The GTK side of the table (main thread only).
int run_gtk_window_mode(int argc, char** argv, WindowHooks hooks);
Expected<std::unique_ptr<Clipboard>> open_display_clipboard();

}  // namespace vashel

// The one symbol the window library exports; linked into tests as well.
extern "C" const vashel::WindowLayer* vashel_window_layer();

// The window library's file name (core/own_library.h says where it is found).
inline constexpr const char* kWindowLibraryName = "libvashel_window.so";
