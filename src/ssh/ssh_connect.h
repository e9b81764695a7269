// The non-interactive SSH connect used by tunnels, SFTP and the MCP server: TCP, handshake, a
// host-key check against the saved known hosts only (nobody is asked), then agent, key or
// password authentication. Blocks the calling thread; callable from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/expected.h"
#include "ssh/ssh_records.h"
#include "ssh/ssh_session.h"

namespace vashel {

// The known hosts saved in the configuration (the defaults' when it cannot be read).
std::vector<KnownHost> saved_known_hosts();

// An authenticated session in blocking mode without time-out, or the error text.
Expected<SshSessionPtr> ssh_connect_and_auth(SshConnectionInput input);

}  // namespace vashel
