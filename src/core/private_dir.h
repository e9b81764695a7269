// Directories only this user may enter. Callable from any thread.
#pragma once

#include <filesystem>

#include "core/expected.h"

namespace vashel {

// Creates `path` (0700) and its missing ancestors (usual mode), or accepts it when it exists.
// Refuses a path that is a link or not a directory, or that belongs to another user; an
// existing directory of ours with wider permissions is narrowed to 0700.
Status make_private_dir(const std::filesystem::path& path);

// make_private_dir for a directory that is missing; one that exists (or a link to one) is kept as
// it is, for places the user may have set up: the configuration directory, ~/.vashel. A path
// that exists and is no directory is refused.
Status ensure_private_dir(const std::filesystem::path& path);

}  // namespace vashel
