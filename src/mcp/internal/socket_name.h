// The abstract name of the local socket. Tests that run beside other test processes bind a name
// of their own; the program always uses "vashel_mcp".
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

#include "core/expected.h"
#include "core/fd.h"

namespace vashel {

inline constexpr const char* kMcpSocketName = "vashel_mcp";

// Applies to the next mcp_server_start.
void set_mcp_socket_name_for_tests(std::string name);

struct AbstractAddress {
    sockaddr_un address{};
    socklen_t length = 0;  // family, the NUL byte and the name, no terminating NUL
};
AbstractAddress abstract_socket_address(const std::string& name);

// A client's connection to the server's name, made only when the listener runs under this user
// (its peer credentials), so that nothing is sent to a process of another user holding the name.
Expected<ScopedFd> connect_mcp_socket(const std::string& name);

}  // namespace vashel
