// The SSH core's side of the terminal commands' hooks: the SSH log, the pending connects, the
// MCP session info, the active-sessions file and the host-key prompts. Install once at start-up,
// before any command runs; the SSH terminal start is installed by the SSH terminal code.
#pragma once

#include "terminal/ssh_terminal_hooks.h"

namespace vashel {

// Every hook but start_ssh_terminal, bound to this module's registries.
SshTerminalHooks ssh_core_terminal_hooks();

inline void install_ssh_core_terminal_hooks() {
    set_ssh_terminal_hooks(ssh_core_terminal_hooks());
}

}  // namespace vashel
