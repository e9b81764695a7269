/*
 * Opens a path, checks the type on the open descriptor and reads the content into a string up to a
 * limit. Both ways in share open_regular, which also hands out the errno of a failed open; one
 * caller uses it to turn a missing path into an empty optional, the other drops it and reports an
 * error. Checking the descriptor rather than the path means that the object checked is the object
 * read. ScopedFd closes it on each way out.
 */
#include "core/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "core/error_text.h"

namespace vashel {

namespace {

// Open failures keep errno for the caller that tells a missing path apart.
Expected<ScopedFd> open_regular(const std::filesystem::path& path, FinalLink link, int& error) {
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    // Affects the last path component only; symbolic links in the directories before it are still
    // followed.
    if (link == FinalLink::Refuse) flags |= O_NOFOLLOW;
    ScopedFd fd(::open(path.c_str(), flags));
    if (!fd.valid()) {
        // Saved before another call can change errno. The later failures leave the caller's 0 in
        // place, so a directory or FIFO is not mistaken for a missing path.
        error = errno;
        return unexpected(os_error_text(error));
    }
    struct stat st = {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(last_os_error_text());
    // A directory reads as the read(2) of one would fail.
    if (S_ISDIR(st.st_mode)) return unexpected(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return unexpected("not a regular file");
    return fd;
}

}  // namespace

Expected<ScopedFd> open_regular_file(const std::filesystem::path& path, FinalLink link) {
    int error = 0;
    return open_regular(path, link, error);
}

// Reads from the descriptor's current position, while the first size check uses the size of the
// whole file.
Expected<std::string> read_fd_bounded(int fd, std::size_t max_bytes) {
    struct stat st = {};
    if (::fstat(fd, &st) != 0) return unexpected(last_os_error_text());
    auto too_large = [max_bytes] {
        return unexpected(fmt::format("file is larger than {} bytes", max_bytes));
    };
    const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
    if (size > max_bytes) return too_large();
    // One byte more than the bound shows a file that grew past it; sized once from fstat so that
    // a secret is normally read without reallocations leaving copies behind.
    std::string content(size + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        // The buffer is full and the end not yet seen, as when the file grew or reports size 0.
        // With a reported size of 5 and a limit of 16 the buffer goes from 6 to 12 to 17 bytes;
        // filling the 17th proves the file too large.
        if (got == content.size()) {
            if (got > max_bytes) return too_large();
            content.resize(std::min(content.size() * 2, max_bytes + 1));
        }
        const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(last_os_error_text());
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > max_bytes) return too_large();
    content.resize(got);
    return content;
}

Expected<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                        FinalLink link) {
    VASHEL_ASSIGN_OR_RETURN(ScopedFd fd, open_regular_file(path, link));
    return read_fd_bounded(fd.get(), max_bytes);
}

Expected<std::optional<std::string>> read_regular_file_if_present(const std::filesystem::path& path,
                                                                  std::size_t max_bytes,
                                                                  FinalLink link) {
    int error = 0;
    auto fd = open_regular(path, link, error);
    if (!fd.has_value()) {
        // ENOENT also covers a missing parent directory and, when links are followed, a dangling
        // link. Other failures, such as denied access, remain errors, so an unreadable file does
        // not look absent.
        if (error == ENOENT) return std::optional<std::string>();
        return unexpected(fd.error());
    }
    VASHEL_ASSIGN_OR_RETURN(std::string content, read_fd_bounded(fd->get(), max_bytes));
    return std::optional<std::string>(std::move(content));
}

}  // namespace vashel
