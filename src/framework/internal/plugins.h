// The plugin commands ("plugin:NAME|CMD") after the grant check passed (main thread). The
// reply may come later from a worker thread.
#pragma once

#include <functional>
#include <string>

#include "core/json.h"

namespace vashel {

struct AppHandle;

void run_plugin_command(AppHandle& app, const std::string& key, Json args,
                        std::function<void(bool, Json)> respond);

}  // namespace vashel
