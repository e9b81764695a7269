// The text edit limit shared by the local, SFTP, FTP and S3 text editors: a file larger than 2 MiB
// is refused with "File is too large to edit ({} MB). Limit is 2 MB." (whole MiB, rounded down).
// Pure functions; any thread.
#pragma once

#include <cstdint>

#include "core/expected.h"

namespace vashel {

inline constexpr uint64_t kTextEditLimitBytes = 2 * 1024 * 1024;

// Fails with the limit's message when `size` exceeds the limit; a size equal to it passes.
Status check_text_edit_limit(uint64_t size);

}  // namespace vashel
