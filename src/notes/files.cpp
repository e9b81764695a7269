#include "notes/internal/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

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

namespace {

// A hidden sibling that the tree and the reindex skip; unique across threads and processes.
std::filesystem::path temporary_sibling(const std::filesystem::path& file) {
    static std::atomic<uint64_t> counter{0};
    return file.parent_path() /
           fmt::format(".{}.{}-{}.tmp", file.filename().string(), ::getpid(), counter.fetch_add(1));
}

struct RemoveOnFailure {
    std::filesystem::path path;
    bool keep = false;
    ~RemoveOnFailure() {
        if (!keep) (void)::unlink(path.c_str());
    }
};

Status sync_and_close(ScopedFd fd) {
    if (::fsync(fd.get()) != 0) return unexpected(last_os_error_text());
    if (::close(fd.release()) != 0) return unexpected(last_os_error_text());
    return {};
}

// The rename is durable once the folder is flushed; a folder that cannot be flushed still has it.
void sync_folder(const std::filesystem::path& dir) {
    ScopedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) (void)::fsync(fd.get());
}

// Writes a new temporary sibling of `file` with `bytes`, flushed; with `mode` when given. When
// the folder refuses the sibling, `refused` receives the errno of the refusal.
Expected<std::filesystem::path> write_sibling(const std::filesystem::path& file,
                                              std::string_view bytes, std::optional<mode_t> mode,
                                              int* refused = nullptr) {
    const std::filesystem::path tmp = temporary_sibling(file);
    ScopedFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.valid()) {
        if (refused != nullptr) *refused = errno;
        return unexpected(last_os_error_text());
    }
    RemoveOnFailure cleanup{tmp};
    if (mode && ::fchmod(fd.get(), *mode) != 0) return unexpected(last_os_error_text());
    VASHEL_TRY(write_all_fd(fd.get(), bytes));
    VASHEL_TRY(sync_and_close(std::move(fd)));
    cleanup.keep = true;
    return tmp;
}

// Overwrites the open file keeping its inode (the shared in-place form: the new size reserved
// first, the old bytes put back when the new ones cannot all be written).
Status overwrite_in_place(const std::filesystem::path& file, std::string_view bytes) {
    ScopedFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return unexpected(last_os_error_text());
    struct stat st = {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(last_os_error_text());
    if (!S_ISREG(st.st_mode)) return unexpected("not a regular file");
    VASHEL_TRY(rewrite_fd_in_place(fd.get(), bytes));
    if (::close(fd.release()) != 0) return unexpected(last_os_error_text());
    return {};
}

// A folder without write permission, or one that a policy keeps from new names; a read-only
// file system refuses the in-place write as well, with its own text.
bool refuses_sibling(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

}  // namespace

Status replace_file(const std::filesystem::path& file, std::string_view bytes) {
    std::filesystem::path target = file;
    std::optional<mode_t> mode;
    struct stat st = {};
    if (::stat(file.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return unexpected(os_error_text(EISDIR));
        if (!S_ISREG(st.st_mode)) return unexpected("not a regular file");
        char* resolved = ::realpath(file.c_str(), nullptr);
        if (resolved == nullptr) return unexpected(last_os_error_text());
        target = resolved;
        std::free(resolved);
        mode = st.st_mode & 07777;
        // Renaming would part the note from its other names.
        if (st.st_nlink > 1) return overwrite_in_place(target, bytes);
    }
    int refused = 0;
    auto tmp = write_sibling(target, bytes, mode, &refused);
    if (!tmp.has_value()) {
        if (mode && refuses_sibling(refused)) return overwrite_in_place(target, bytes);
        return unexpected(tmp.error());
    }
    RemoveOnFailure cleanup{*tmp};
    if (::rename(tmp->c_str(), target.c_str()) != 0) return unexpected(last_os_error_text());
    cleanup.keep = true;
    sync_folder(target.parent_path());
    return {};
}

Expected<std::optional<size_t>> create_file_at_free_name(
    const std::vector<std::filesystem::path>& candidates, std::string_view bytes) {
    if (candidates.empty()) return std::optional<size_t>();
    VASHEL_ASSIGN_OR_RETURN(auto tmp, write_sibling(candidates.front(), bytes, std::nullopt));
    RemoveOnFailure cleanup{tmp};
    for (size_t i = 0; i < candidates.size(); ++i) {
        const std::filesystem::path& file = candidates[i];
        struct stat st = {};
        if (::lstat(file.c_str(), &st) == 0) continue;  // a dangling link counts as taken
        if (file.parent_path() != tmp.parent_path()) {
            return unexpected("candidates must share one folder");
        }
        if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) == 0) {
            cleanup.keep = true;
            sync_folder(file.parent_path());
            return std::optional<size_t>(i);
        }
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return unexpected(last_os_error_text());
        // No rename without replace here: a link fails the same way on a taken name.
        if (::link(tmp.c_str(), file.c_str()) == 0) {
            sync_folder(file.parent_path());
            return std::optional<size_t>(i);  // the temporary name goes with `cleanup`
        }
        if (errno == EEXIST) continue;
        return unexpected(last_os_error_text());
    }
    return std::optional<size_t>();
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
