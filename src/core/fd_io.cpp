#include "core/fd_io.h"

#include <unistd.h>

#include <cerrno>

#include "core/error_text.h"

namespace vashel {

Status write_all_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(last_os_error_text());
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace vashel
