// The start-up script injected into our own pages: window.__VASHEL__ with invoke(name, args)
// (a promise of the value; rejects with the error text), listen(event, handler) (a promise
// of the unlisten function), callback(fn) (the id of a handler that the native side may call
// with one payload, such as a menu item's action), the event delivery entry point
// __VASHEL_IPC__.deliverText (a batch as JSON text, see event_batch.h), drag strips
// ([data-drag-region]) and the link click handler that hands external links to the opener. The
// page knows the display's GL implementation (web views may mask it) as __VASHEL__.glRenderer:
// null until the window tells it through __VASHEL_IPC__.setGlRenderer (gl_renderer_script),
// shortly after the page's load is committed.
#pragma once

#include <string>
#include <string_view>

namespace vashel {

inline constexpr std::string_view kUriScheme = "vashel";
inline constexpr std::string_view kAppOrigin = "vashel://localhost";
inline constexpr std::string_view kMessageHandler = "vashel";
// A handler the page registered with __VASHEL__.callback(fn) is called through the event
// named this prefix followed by its id.
inline constexpr std::string_view kCallbackEventPrefix = "vashel://callback/";

std::string bridge_script(std::string_view invoke_key);

// The script that tells the page the GL implementation's name.
std::string gl_renderer_script(std::string_view name);

}  // namespace vashel
