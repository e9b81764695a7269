/*
 * Answers a static table of the window and clipboard entry points under an unmangled name.
 */
#include "framework/internal/window_layer.h"

extern "C" const vashel::WindowLayer* vashel_window_layer() {
    static const vashel::WindowLayer layer{vashel::run_gtk_window_mode,
                                           vashel::open_display_clipboard};
    return &layer;
}
