// Whole writes to a file descriptor: repeats short writes and interrupted calls until every byte
// is written or the system reports a failure; and the in-place rewrite of a regular file that
// never loses its old content. Callable from any thread.
#pragma once

#include <string_view>

#include "core/expected.h"

namespace vashel {

// Fails with the os_error_text of the failing write.
Status write_all_fd(int fd, std::string_view bytes);

// Makes the open regular file `fd` (opened for writing, ideally for reading too) hold exactly
// `bytes`, for a file that must keep its inode (hard links, a folder that refuses a sibling).
// The new size is reserved first, so a full disk fails before anything changed; when a later
// write fails, the old bytes (read first when `fd` is readable) are put back. Fails with the
// os_error_text of the first failure.
Status rewrite_fd_in_place(int fd, std::string_view bytes);

}  // namespace vashel
