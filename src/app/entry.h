// Process entry: standard descriptors and SIGPIPE, the mode choice, and the headless line loop.
// Everything here runs on the main thread before any other thread exists, except
// run_headless_loop, which runs until its input ends.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace vashel {

// Opens any of descriptors 0, 1 and 2 that is closed on /dev/null.
void reopen_closed_standard_descriptors();

void ignore_sigpipe();

// Raises the soft limit of open descriptors to the hard limit, as terminals and servers do: every
// terminal, tunnel connection and watch holds descriptors. A refusal is ignored.
void raise_descriptor_limit();

// True when one argument equals "--mcp" exactly.
bool wants_headless_mode(const std::vector<std::string>& args);

// Loads the configuration and gives the vault session the default master password when the
// configuration has no vault or its vault opens with that password. Silent on every failure.
void prepare_headless_vault_session();

// Reads requests from `in_fd` line by line and writes replies to `out` until end of input, a read
// error, invalid UTF-8 or a failed write. Always answers 0.
int run_headless_loop(int in_fd, std::FILE* out);

int vashel_main(int argc, char** argv);

}  // namespace vashel
