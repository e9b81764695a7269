// Tray icons as plugin resources: StatusNotifierItems on the session bus through
// libayatana-appindicator3, with their icon written as a PNG file for the indicator, a menu,
// a title and a tooltip. Where no tray host runs the icon does not show and nothing fails.
// Main thread only.
#pragma once

#include <string_view>

#include "core/expected.h"
#include "core/json.h"

namespace vashel {

struct AppHandle;

// The tray plugin's 12 commands.
Expected<Json> tray_command(AppHandle& app, std::string_view cmd, const Json& args);

}  // namespace vashel
