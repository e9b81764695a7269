/*
 * Sends each message to two places: a timestamped line in the SSH log file and the general log.
 * The file part is optional, so a file that cannot be opened does not stop the second.
 */
#include "ssh/ssh_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "config/paths.h"
#include "core/clock.h"
#include "core/fd.h"
#include "core/fd_io.h"
#include "core/log.h"

namespace vashel {

std::filesystem::path ssh_log_path() {
    return config_file_path().parent_path() / "vashel-ssh.log";
}

void ssh_log(std::string_view session_id, std::string_view message) {
    const std::string line = fmt::format("{} [{}] {}\n", now_unix_ms(), session_id, message);
    const std::string path = ssh_log_path().string();
    // Opened anew for each message. O_APPEND puts each write at the current end of the file, and
    // mode 0600 applies only when the file is created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ScopedFd file(fd);
        (void)write_all_fd(file.get(), line);  // failures are ignored
    }
    // "[vashel-ssh][{id}] {message}": the session id rides in the tag.
    log_line(fmt::format("vashel-ssh][{}", session_id), message);
}

}  // namespace vashel
