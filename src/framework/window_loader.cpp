// The door of window mode in every process: the window part is a shared library that only
// window mode loads (core/own_library.h), so headless work maps no GTK or WebKit. Where the
// window part is linked in (tests, benchmarks), its table is used directly.
#include <cstdio>
#include <string>

#include "core/expected.h"
#include "core/own_library.h"
#include "framework/clipboard.h"
#include "framework/internal/window_layer.h"
#include "framework/window.h"

// Defined only where the window part is linked in.
extern "C" const vashel::WindowLayer* vashel_window_layer() __attribute__((weak));

namespace vashel {

namespace {

const WindowLayer* g_layer = nullptr;

Expected<const WindowLayer*> load_window_layer() {
    if (g_layer != nullptr) return g_layer;
    // Its libraries searched first: without that every one of WebKit's relocations first walked
    // the executable's own libraries (the database, HTTP and cipher clients), a third of the load.
    VASHEL_ASSIGN_OR_RETURN(
        g_layer, own_library_table(vashel_window_layer, kWindowLibraryName, "vashel_window_layer",
                                   OwnLibraryLoad::OwnLibrariesFirst));
    return g_layer;
}

}  // namespace

int run_window_mode(int argc, char** argv, WindowHooks hooks) {
    auto layer = load_window_layer();
    if (!layer.has_value()) {
        std::fprintf(stderr, "error while running the application: %s\n", layer.error().c_str());
        std::fflush(stderr);
        return 101;
    }
    return layer.value()->run_window_mode(argc, argv, std::move(hooks));
}

Expected<std::unique_ptr<Clipboard>> open_clipboard() {
    if (g_layer == nullptr) return unexpected("no display is available for the clipboard");
    return g_layer->open_clipboard();
}

}  // namespace vashel
