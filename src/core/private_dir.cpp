/*
 * Makes a directory, then inspects and narrows it through one open descriptor, so the checks and
 * the mode change apply to the same directory even if the path is renamed meanwhile.
 */
#include "core/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/error_text.h"
#include "core/fd.h"

namespace vashel {

Status make_private_dir(const std::filesystem::path& path) {
    if (path.empty()) return unexpected("empty directory path");
    std::error_code ec;
    if (path.has_parent_path() && path.parent_path() != path) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return unexpected(error_code_text(ec));
    }
    // EEXIST is no failure yet: whatever holds the name is judged by the open and fstat below.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return unexpected(last_os_error_text());
    }
    ScopedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return unexpected(last_os_error_text());
    struct stat st = {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(last_os_error_text());
    if (st.st_uid != ::geteuid()) return unexpected("directory belongs to another user");
    // An existing 0755 gives 0755 & 077 = 055 and is narrowed; 0500 gives 0 and keeps its mode.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
        return unexpected(last_os_error_text());
    }
    return {};
}

Status ensure_private_dir(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return {};
    return make_private_dir(path);
}

}  // namespace vashel
