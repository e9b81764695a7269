// TunnelStatus: how one tunnel is described to the front end, as the payload of
// "tunnel-status:{id}" and as an element of tunnel_list's answer. Plain values; emit_tunnel_status
// may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace vashel {

// Shown where a tunnel has no far host or no connection.
inline constexpr const char* kNoValue = "\xE2\x80\x94";  // em dash

struct TunnelStatus {
    std::string id;
    std::string label;
    std::string type;    // "local", "remote" or "dynamic"
    std::string status;  // "active", "stopped" or "error"
    std::string local_host;
    uint16_t local_port = 0;
    std::string remote_host;
    uint16_t remote_port = 0;
    std::string via;
    std::optional<std::string> error;  // set with the status "error" only
};

Json to_json(const TunnelStatus& status);

// Sends "tunnel-status:" + id with the status as payload; a delivery failure is ignored.
void emit_tunnel_status(const std::string& id, const TunnelStatus& status);

}  // namespace vashel
