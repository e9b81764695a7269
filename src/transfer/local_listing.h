// The local directory listing behind transfer_list_local_dir: one blocking read of a directory,
// answered as a sorted snapshot. No state; callable from any thread (the blocking pool).
#pragma once

#include <optional>
#include <string>

#include "core/expected.h"
#include "transfer/dir_snapshot.h"

namespace vashel {

// `path` trimmed and tilde-expanded; none or blank lists the home directory (else the current
// directory, else "/"). Errors: "path does not exist: {}", "path is not a directory: {}",
// "failed to read directory {}: {}".
Expected<TransferDirSnapshot> list_local_dir(const std::optional<std::string>& path);

// The path without its last component ("/" directly under the root); none for "/" and for a
// path of one relative component.
std::optional<std::string> local_parent_path(const std::string& path);

}  // namespace vashel
