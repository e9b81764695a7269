// Whole writes to a file descriptor: repeats short writes and interrupted calls until every byte
// is written or the system reports a failure. Callable from any thread.
#pragma once

#include <string_view>

#include "core/expected.h"

namespace vashel {

// Fails with the os_error_text of the failing write.
Status write_all_fd(int fd, std::string_view bytes);

}  // namespace vashel
