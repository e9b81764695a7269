// The web view's developer tools: WebKit's inspector for the page (main thread).
#pragma once

#include "core/expected.h"
#include "core/json.h"

namespace vashel {

struct AppHandle;

// webview|internal_toggle_devtools {label}: opens the inspector, or closes it when open.
Expected<Json> toggle_devtools(AppHandle& app, const Json& args);

}  // namespace vashel
