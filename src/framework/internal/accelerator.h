// Menu accelerators as the page writes them ("CmdOrCtrl+Shift+T", "Alt+F4", "F10") turned into
// GDK key values and modifiers. Pure functions, any thread.
#pragma once

#include <gdk/gdk.h>

#include <string_view>

#include "core/expected.h"

namespace vashel {

struct Accelerator {
    guint key = 0;
    GdkModifierType modifiers = GdkModifierType(0);
};

// Modifiers: Ctrl/Control, CmdOrCtrl/CommandOrControl (Ctrl here), Shift, Alt/Option,
// Super/Cmd/Command/Meta; then one key: a character, F1-F24 or a named key (Enter, Escape,
// Space, Tab, Backspace, Delete, Insert, Home, End, PageUp, PageDown, Up/ArrowUp ..., Plus,
// Minus). Case and the blanks around "+" do not matter.
Expected<Accelerator> parse_accelerator(std::string_view text);

}  // namespace vashel
