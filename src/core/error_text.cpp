#include "core/error_text.h"

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

namespace vashel {

std::string os_error_text(int code) {
    char buffer[256];
    // GNU strerror_r returns the message pointer, which may or may not be `buffer`.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", message, code);
}

std::string last_os_error_text() {
    return os_error_text(errno);
}

std::string error_code_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return os_error_text(ec.value());
    }
    return ec.message();
}

}  // namespace vashel
