/*
 * Puts new content in place by writing a sibling file and renaming it over the target, so a reader
 * opening the target finds the old bytes or the new ones. The order matters: mode, bytes, fsync
 * and close come before the rename, and a failure in between removes the sibling.
 */
#include "core/atomic_write.h"
#include "core/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>

#include "core/error_text.h"
#include "core/fd.h"

namespace vashel {

std::filesystem::path with_extension(const std::filesystem::path& path,
                                     std::string_view extension) {
    std::filesystem::path result = path;
    result.replace_extension(std::filesystem::path(std::string(extension)));
    return result;
}

Status atomic_write_file(const std::filesystem::path& target, std::string_view bytes,
                         std::string_view tmp_extension, unsigned mode,
                         const AtomicWriteErrors& errors) {
    const std::filesystem::path tmp = with_extension(target, tmp_extension);
    // The cause is built before this runs, so the unlink cannot change the errno it describes.
    auto fail_tmp = [&](const std::string& cause) {
        ::unlink(tmp.c_str());
        return unexpected(fmt::format(fmt::runtime(errors.write_tmp), cause));
    };
    // Remove a stale sibling first so that O_EXCL gives us a fresh inode with our mode.
    ::unlink(tmp.c_str());
    ScopedFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd.valid()) {
        return unexpected(fmt::format(fmt::runtime(errors.write_tmp), last_os_error_text()));
    }
    // The mode given to open is narrowed by the umask; fchmod sets it exactly.
    if (::fchmod(fd.get(), mode) != 0) return fail_tmp(last_os_error_text());
    if (auto written = write_all_fd(fd.get(), bytes); !written.has_value()) {
        return fail_tmp(written.error());
    }
    if (::fsync(fd.get()) != 0) return fail_tmp(last_os_error_text());
    if (::close(fd.release()) != 0) return fail_tmp(last_os_error_text());
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        // Read errno before unlink can overwrite it.
        std::string cause = last_os_error_text();
        ::unlink(tmp.c_str());
        return unexpected(fmt::format(fmt::runtime(errors.commit), cause));
    }
    return {};
}

}  // namespace vashel
