// Opening addresses and files with the desktop's handlers through `gio open`. Blocks the
// calling thread until gio ends; callable from any thread.
#pragma once

#include <string>
#include <vector>

#include "core/expected.h"

namespace vashel {

// Runs `gio open -- target` (argv, no shell) with our standard streams and waits.
// Errors: "failed to run gio: {}", "gio open exited with code Some({})" / "... None".
Status gio_open(const std::string& target);

// Shows each item selected in the desktop's file manager (org.freedesktop.FileManager1
// ShowItems on the session bus); where no file manager answers, opens the folders that hold
// them with gio_open. Errors are gio_open's.
Status reveal_items(const std::vector<std::string>& paths);

}  // namespace vashel
