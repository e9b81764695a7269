/*
 * Repeats write(2) and pwrite(2) until all bytes are out, and uses the positioned form to replace
 * a file's content through its open descriptor. The rewrite copies the old content to memory,
 * reserves space, writes, cuts to length and syncs, in that order. A failure after the reservation
 * leads to an attempt to put the copy back, while the caller still gets the first error.
 */
#include "core/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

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
        // After a short write of 4 out of 10 bytes, the next round sends the remaining 6.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

namespace {

// Works at explicit offsets, so the descriptor's own file position neither matters nor moves.
Status pwrite_all(int fd, std::string_view bytes, off_t offset) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(last_os_error_text());
        }
        bytes.remove_prefix(static_cast<size_t>(n));
        offset += n;
    }
    return {};
}

// The whole content, or none when the descriptor cannot be read.
std::optional<std::string> read_whole(int fd, off_t size) {
    std::string out(static_cast<size_t>(size), '\0');
    size_t have = 0;
    while (true) {
        // A full buffer must grow before the next read, since a read of length zero returns 0 and
        // would pass for the end of the file. For a 5-byte file the first read gives 5, the buffer
        // grows to 65541, the next read gives 0 and the result is trimmed to 5.
        if (have == out.size()) out.resize(out.size() + 64 * 1024);
        const ssize_t n = ::pread(fd, out.data() + have, out.size() - have, off_t(have));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    out.resize(have);
    return out;
}

}  // namespace

Status rewrite_fd_in_place(int fd, std::string_view bytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return unexpected(last_os_error_text());
    // Empty for a write-only descriptor; the rewrite then goes ahead with nothing to restore.
    const std::optional<std::string> old = read_whole(fd, st.st_size);
    // Blocks for the whole new text before the first byte changes; a file system without
    // reservations still has the old bytes to fall back on.
    if (!bytes.empty() &&
        ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes.size())) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS) {
        return unexpected(last_os_error_text());
    }
    Status written = pwrite_all(fd, bytes, 0);
    // Cut only after the write: going from 100 bytes to 40 leaves old bytes 40 to 99 in place
    // until here.
    if (written.has_value() && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
        written = unexpected(last_os_error_text());
    }
    if (written.has_value() && ::fsync(fd) != 0) written = unexpected(last_os_error_text());
    if (written.has_value() || !old) return written;
    if (pwrite_all(fd, *old, 0).has_value()) {
        (void)::ftruncate(fd, static_cast<off_t>(old->size()));
        (void)::fsync(fd);
    }
    return written;
}

}  // namespace vashel
