// The process-wide registry of running tunnels and the operations behind the four tunnel
// commands. Callable from any thread (the commands run as runtime tasks). The registry lock is
// held only for map operations: tunnel threads are stopped and waited for outside it.
#pragma once

#include <optional>
#include <string>

#include "core/expected.h"
#include "core/json.h"

namespace vashel {

// Starts the saved tunnel `id` (stopping a running one of the same id first).
Status tunnel_start(const std::string& id, std::optional<std::string> password,
                    std::optional<std::string> key_value);

// Stops the tunnel `id`; succeeds when none of that id runs.
Status tunnel_stop(const std::string& id);

// The registered tunnels, then the saved ones that are not registered, as TunnelStatus JSON.
Expected<Json> tunnel_list();

// Starts every saved tunnel whose `enabled` is true, each from a thread of its own; answers at
// once.
Status tunnel_start_all_enabled();

}  // namespace vashel
