#include "notes/internal/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/error_text.h"
#include "core/fd.h"
#include "core/fd_io.h"
#include "core/utf8.h"

namespace vashel::notes {

Expected<std::string> read_utf8_file(const std::filesystem::path& file) {
    // Non-blocking, so a FIFO in place of a note cannot stall the command.
    ScopedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return unexpected(last_os_error_text());
    struct stat st = {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(last_os_error_text());
    if (S_ISDIR(st.st_mode)) return unexpected(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return unexpected("not a regular file");
    std::string content;
    content.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unexpected(last_os_error_text());
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    if (!is_valid_utf8(content)) return unexpected("stream did not contain valid UTF-8");
    return content;
}

Status write_file_in_place(const std::filesystem::path& file, std::string_view bytes) {
    ScopedFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return unexpected(last_os_error_text());
    VASHEL_TRY(write_all_fd(fd.get(), bytes));
    if (::close(fd.release()) != 0) return unexpected(last_os_error_text());
    return {};
}

bool exists_following_links(const std::filesystem::path& path) {
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0;
}

Status create_dirs(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return unexpected(error_code_text(ec));
    return {};
}

}  // namespace vashel::notes
