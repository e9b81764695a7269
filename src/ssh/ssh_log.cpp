#include "ssh/ssh_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "config/paths.h"
#include "core/fd.h"

namespace vashel {

namespace {

uint64_t epoch_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void write_whole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

std::filesystem::path ssh_log_path() {
    return config_file_path().parent_path() / "vashel-ssh.log";
}

void ssh_log(std::string_view session_id, std::string_view message) {
    const std::string line = fmt::format("{} [{}] {}\n", epoch_millis(), session_id, message);
    const std::string path = ssh_log_path().string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ScopedFd file(fd);
        write_whole(file.get(), line);
    }
    const std::string err = fmt::format("[vashel-ssh][{}] {}\n", session_id, message);
    std::fwrite(err.data(), 1, err.size(), stderr);
}

}  // namespace vashel
