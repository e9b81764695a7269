/*
 * Fills a buffer from getrandom.
 */
#include "core/random.h"

#include <sys/random.h>

#include <cerrno>

#include "core/error_text.h"

namespace vashel {

Status fill_random(std::span<uint8_t> out) {
    size_t got = 0;
    // A call may return fewer bytes than asked, so each one continues at `got`; an empty span
    // makes no call.
    while (got < out.size()) {
        ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(last_os_error_text());
        }
        got += static_cast<size_t>(n);
    }
    return {};
}

}  // namespace vashel
