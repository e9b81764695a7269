// The MCP JSON-RPC 2.0 endpoint: one parsed request in, at most one reply out.
// Callable from any thread; a request may block its caller while its work runs.
#pragma once

#include <optional>

#include "core/json.h"

namespace vashel {

// Nothing for a notification (not an object, or no member `id`); otherwise the response object,
// whose members are in ascending key order.
std::optional<Json> mcp_handle_request(Json request);

}  // namespace vashel
