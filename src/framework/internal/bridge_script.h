// The start-up script injected into our own pages: window.__VASHEL__ with invoke(name, args)
// (a promise of the value; rejects with the error text) and listen(event, handler) (a promise
// of the unlisten function), the event delivery entry point __VASHEL_IPC__.deliverText (a
// batch as JSON text, see event_batch.h), drag strips ([data-drag-region])
// and the link click handler that hands external links to the opener. The window tells the
// page the display's GL implementation (web views may mask it) through
// __VASHEL_IPC__.setGlRenderer; __VASHEL__.glRenderer is null until then.
#pragma once

#include <string>
#include <string_view>

namespace vashel {

inline constexpr std::string_view kUriScheme = "vashel";
inline constexpr std::string_view kAppOrigin = "vashel://localhost";
inline constexpr std::string_view kMessageHandler = "vashel";

std::string bridge_script(std::string_view invoke_key);

}  // namespace vashel
