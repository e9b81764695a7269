// Opening addresses and files with the desktop's handlers through `gio open`. Blocks the
// calling thread until gio ends; callable from any thread.
#pragma once

#include <string>

#include "core/expected.h"

namespace vashel {

// Runs `gio open -- target` (argv, no shell) with our standard streams and waits.
// Errors: "failed to run gio: {}", "gio open exited with code Some({})" / "... None".
Status gio_open(const std::string& target);

}  // namespace vashel
