#include "transfer/sftp_walks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/error_text.h"
#include "core/fd.h"
#include "core/fd_io.h"
#include "core/utf8.h"

namespace vashel {

namespace fs = std::filesystem;

namespace {

// Downloads hand the library 512 KiB at a time, which keeps four times that in read requests
// ahead of the reader; uploads keep up to 4 MiB of write requests unacknowledged, so that the
// server's channel window, not our pipeline, is what limits a link with a long round trip.
constexpr size_t kDownloadChunk = 512 * 1024;
constexpr size_t kUploadWindow = 4 * 1024 * 1024;

Status run_hook(const SftpCopyHook& hook, uint64_t bytes) {
    if (!hook) return ok_status();
    return hook(bytes);
}

Status check_depth(int depth, std::string_view path) {
    if (depth > kMaxSftpTreeDepth) {
        return unexpected(fmt::format("directory tree too deep: {}", utf8_lossy(path)));
    }
    return ok_status();
}

std::string shown(const fs::path& path) {
    return utf8_lossy(path.native());
}

// Opens a local file for reading without following it into a FIFO's wait.
Expected<ScopedFd> open_local_for_read(const fs::path& path) {
    ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return unexpected(last_os_error_text());
    return fd;
}

Status check_local_kind(const fs::path& path, mode_t mode) {
    if (S_ISREG(mode) || S_ISDIR(mode)) return ok_status();
    return unexpected(fmt::format("unsupported local path: {}", shown(path)));
}

Status download(SftpChannel& channel, const std::string& remote_dir, const fs::path& local_dir,
                const SftpCopyHook& hook, int depth) {
    VASHEL_TRY(check_depth(depth, remote_dir));
    std::error_code ec;
    fs::create_directories(local_dir, ec);
    if (ec) {
        return unexpected(fmt::format("create dir {}: {}", shown(local_dir), error_code_text(ec)));
    }
    auto entries = read_sftp_dir(channel, remote_dir);
    if (!entries.has_value()) {
        return unexpected(fmt::format("readdir {}: {}", utf8_lossy(remote_dir), entries.error()));
    }
    for (const SftpDirEntry& entry : *entries) {
        const fs::path target = local_dir / entry.name;
        if (sftp_attrs_dir(entry.attrs)) {
            VASHEL_TRY(download(channel, entry.path, target, hook, depth + 1));
            continue;
        }
        VASHEL_TRY(run_hook(hook, 0));
        auto remote = sftp_open_file(channel, entry.path, kSftpReadFlags, 0644);
        if (!remote.has_value()) {
            return unexpected(fmt::format("open {}: {}", utf8_lossy(entry.path), remote.error()));
        }
        auto local = create_local_target(target);
        if (!local.has_value()) {
            return unexpected(fmt::format("create {}: {}", shown(target), local.error()));
        }
        auto copied = copy_sftp_file_to_local(*remote, local->get(), hook);
        if (!copied.has_value()) {
            return unexpected(fmt::format("copy {}: {}", entry.name, copied.error()));
        }
    }
    return ok_status();
}

Status upload_file(SftpChannel& channel, const fs::path& local, const std::string& name,
                   const std::string& remote, const SftpCopyHook& hook) {
    struct stat st {};
    if (::stat(local.c_str(), &st) == 0) VASHEL_TRY(check_local_kind(local, st.st_mode));
    VASHEL_TRY(run_hook(hook, 0));
    auto source = open_local_for_read(local);
    if (!source.has_value()) return unexpected(fmt::format("open {}: {}", name, source.error()));
    if (::fstat(source->get(), &st) != 0) {
        return unexpected(fmt::format("open {}: {}", name, last_os_error_text()));
    }
    VASHEL_TRY(check_local_kind(local, st.st_mode));
    auto target = sftp_open_file(channel, remote, kSftpWriteFlags, 0644);
    if (!target.has_value()) return unexpected(fmt::format("create {}: {}", name, target.error()));
    auto copied = copy_local_file_to_sftp(source->get(), *target, hook);
    if (!copied.has_value()) return unexpected(fmt::format("copy {}: {}", name, copied.error()));
    return ok_status();
}

Status upload(SftpChannel& channel, const fs::path& local_dir, const std::string& remote_dir,
              const SftpCopyHook& hook, int depth) {
    VASHEL_TRY(check_depth(depth, local_dir.native()));
    if (auto made = sftp_make_dir(channel, remote_dir, 0755); !made.has_value()) {
        return unexpected(fmt::format("mkdir {}: {}", utf8_lossy(remote_dir), made.error()));
    }
    std::error_code ec;
    fs::directory_iterator it(local_dir, ec);
    if (ec) {
        return unexpected(fmt::format("readdir {}: {}", shown(local_dir), error_code_text(ec)));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path child = it->path();
        const std::string name = utf8_lossy(child.filename().native());
        const std::string remote = join_sftp_path(remote_dir, name);
        const fs::file_status own = fs::symlink_status(child, ec);
        if (ec) return unexpected(fmt::format("meta error: {}", error_code_text(ec)));
        if (fs::is_directory(own)) {
            VASHEL_TRY(upload(channel, child, remote, hook, depth + 1));
            continue;
        }
        VASHEL_TRY(upload_file(channel, child, name, remote, hook));
    }
    if (ec) return unexpected(fmt::format("entry error: {}", error_code_text(ec)));
    return ok_status();
}

Status remove_tree(SftpChannel& channel, const std::string& remote_dir, int depth) {
    VASHEL_TRY(check_depth(depth, remote_dir));
    auto entries = read_sftp_dir(channel, remote_dir);
    if (!entries.has_value()) {
        return unexpected(fmt::format("readdir {}: {}", utf8_lossy(remote_dir), entries.error()));
    }
    for (const SftpDirEntry& entry : *entries) {
        if (sftp_attrs_dir(entry.attrs)) {
            VASHEL_TRY(remove_tree(channel, entry.path, depth + 1));
            continue;
        }
        if (auto removed = sftp_remove_file(channel, entry.path); !removed.has_value()) {
            return unexpected(
                fmt::format("unlink {}: {}", utf8_lossy(entry.path), removed.error()));
        }
    }
    if (auto removed = sftp_remove_dir(channel, remote_dir); !removed.has_value()) {
        return unexpected(fmt::format("rmdir {}: {}", utf8_lossy(remote_dir), removed.error()));
    }
    return ok_status();
}

Expected<uint64_t> tree_size(SftpChannel& channel, const std::string& dir, int depth) {
    VASHEL_TRY(check_depth(depth, dir));
    auto entries = read_sftp_dir(channel, dir);
    if (!entries.has_value()) {
        return unexpected(fmt::format("readdir {} failed: {}", utf8_lossy(dir), entries.error()));
    }
    uint64_t total = 0;
    auto add = [&total](uint64_t bytes) {
        total = bytes > UINT64_MAX - total ? UINT64_MAX : total + bytes;
    };
    for (const SftpDirEntry& entry : *entries) {
        if (sftp_attrs_dir(entry.attrs)) {
            VASHEL_ASSIGN_OR_RETURN(uint64_t below, tree_size(channel, entry.path, depth + 1));
            add(below);
        } else if ((entry.attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0) {
            add(entry.attrs.filesize);
        }
    }
    return total;
}

}  // namespace

bool is_single_path_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string join_sftp_path(std::string_view dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    if (dir.back() == '/') return fmt::format("{}{}", dir, name);
    return fmt::format("{}/{}", dir, name);
}

Expected<std::vector<SftpDirEntry>> read_sftp_dir(SftpChannel& channel, std::string_view dir) {
    VASHEL_ASSIGN_OR_RETURN(SftpHandle handle, sftp_open_dir(channel, dir));
    std::vector<SftpDirEntry> entries;
    std::vector<char> name(4096);
    auto guard = channel.session().lock();
    for (;;) {
        LIBSSH2_SFTP_ATTRIBUTES attrs{};
        const int rc =
            libssh2_sftp_readdir_ex(handle.raw(), name.data(), name.size(), nullptr, 0, &attrs);
        if (rc == 0) break;
        if (rc < 0) return unexpected(channel.last_error_text());
        const std::string_view raw(name.data(), static_cast<size_t>(rc));
        if (!is_single_path_component(raw)) continue;
        SftpDirEntry entry;
        entry.name = utf8_lossy(raw);
        entry.path = join_sftp_path(dir, raw);
        entry.attrs = attrs;
        entries.push_back(std::move(entry));
    }
    return entries;
}

Expected<uint64_t> copy_sftp_file_to_local(SftpHandle& remote, int local_fd,
                                           const SftpCopyHook& hook) {
    std::vector<char> buffer(kDownloadChunk);
    SshSession& session = remote.channel().session();
    uint64_t total = 0;
    for (;;) {
        ssize_t n;
        {
            auto guard = session.lock();
            n = libssh2_sftp_read(remote.raw(), buffer.data(), buffer.size());
            if (n < 0) return unexpected(remote.channel().last_error_text());
        }
        if (n == 0) return total;
        VASHEL_TRY(write_all_fd(local_fd, std::string_view(buffer.data(), static_cast<size_t>(n))));
        total += static_cast<uint64_t>(n);
        VASHEL_TRY(run_hook(hook, static_cast<uint64_t>(n)));
    }
}

Expected<uint64_t> copy_local_file_to_sftp(int local_fd, SftpHandle& remote,
                                           const SftpCopyHook& hook) {
    // [start, end) of the buffer is read from the file but not yet acknowledged by the server;
    // the library remembers how much of it is already on its way, so the window may move.
    std::vector<char> buffer(kUploadWindow);
    size_t start = 0;
    size_t end = 0;
    bool eof = false;
    uint64_t total = 0;
    SshSession& session = remote.channel().session();
    for (;;) {
        if (start >= buffer.size() / 2) {
            std::memmove(buffer.data(), buffer.data() + start, end - start);
            end -= start;
            start = 0;
        }
        if (!eof && end < buffer.size()) {
            const ssize_t n = ::read(local_fd, buffer.data() + end, buffer.size() - end);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return unexpected(last_os_error_text());
            if (n == 0) eof = true;
            end += static_cast<size_t>(n > 0 ? n : 0);
        }
        if (start == end) {
            if (eof) return total;
            continue;
        }
        ssize_t sent;
        {
            auto guard = session.lock();
            sent = libssh2_sftp_write(remote.raw(), buffer.data() + start, end - start);
            if (sent < 0) return unexpected(remote.channel().last_error_text());
        }
        if (sent == 0) return unexpected("failed to write whole buffer");
        start += static_cast<size_t>(sent);
        total += static_cast<uint64_t>(sent);
        VASHEL_TRY(run_hook(hook, static_cast<uint64_t>(sent)));
    }
}

Status sftp_download_recursive(SftpChannel& channel, const std::string& remote_dir,
                               const std::string& local_dir, const SftpCopyHook& hook) {
    return download(channel, remote_dir, fs::path(local_dir), hook, 0);
}

Status sftp_upload_recursive(SftpChannel& channel, const std::string& local_dir,
                             const std::string& remote_dir, const SftpCopyHook& hook) {
    return upload(channel, fs::path(local_dir), remote_dir, hook, 0);
}

Status sftp_remove_recursive(SftpChannel& channel, const std::string& remote_dir) {
    return remove_tree(channel, remote_dir, 0);
}

Expected<uint64_t> sftp_tree_size(SftpChannel& channel, const std::string& remote_path) {
    auto attrs = sftp_stat_path(channel, remote_path, SftpStat::FollowLinks);
    if (!attrs.has_value()) {
        return unexpected(
            fmt::format("stat {} failed: {}", utf8_lossy(remote_path), attrs.error()));
    }
    if (sftp_attrs_dir(*attrs)) return tree_size(channel, remote_path, 0);
    return (attrs->flags & LIBSSH2_SFTP_ATTR_SIZE) != 0 ? attrs->filesize : 0;
}

Expected<ScopedFd> create_local_target(const std::filesystem::path& path) {
    ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
    if (!fd.valid()) return unexpected(last_os_error_text());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(last_os_error_text());
    if (!S_ISREG(st.st_mode)) return unexpected("not a regular file");
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

Status check_uploadable_local_path(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return unexpected(last_os_error_text());
    return check_local_kind(fs::path(path), st.st_mode);
}

Status check_tree_depth(int depth, std::string_view path) {
    return check_depth(depth, path);
}

}  // namespace vashel
