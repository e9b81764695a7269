#include "core/log.h"

#include <unistd.h>

#include <string>

#include "core/fd_io.h"

namespace vashel {

void log_line(std::string_view tag, std::string_view message) {
    std::string line;
    line.reserve(tag.size() + message.size() + 4);
    line.append("[").append(tag).append("] ").append(message).append("\n");
    (void)write_all_fd(STDERR_FILENO, line);  // a closed stderr is not an error of ours
}

}  // namespace vashel
