/*
 * Turns a tunnel's state into the JSON payload of an event whose name ends in the tunnel's id, so
 * that a listener can follow one tunnel.
 */
#include "tunnel/internal/tunnel_status.h"

#include "core/events.h"

namespace vashel {

Json to_json(const TunnelStatus& status) {
    Json out = Json::object();
    out["id"] = status.id;
    out["label"] = status.label;
    out["type"] = status.type;
    out["status"] = status.status;
    out["localHost"] = status.local_host;
    out["localPort"] = status.local_port;
    out["remoteHost"] = status.remote_host;
    out["remotePort"] = status.remote_port;
    out["via"] = status.via;
    // The key stays present without an error: it then holds null.
    out["error"] = status.error.has_value() ? Json(*status.error) : Json();
    return out;
}

void emit_tunnel_status(const std::string& id, const TunnelStatus& status) {
    emit_event("tunnel-status:" + id, to_json(status));
}

}  // namespace vashel
