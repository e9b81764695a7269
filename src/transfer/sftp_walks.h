// Whole files and directory trees over one open SFTP subsystem: the two copy loops, the tree
// size, the download, upload and delete walks. They run on the caller's thread, lock nothing
// beyond each call's session lock and keep no state; the first failure ends a walk with its text
// and nothing done before it is undone. Server names that are not a single path component are
// left out; walks deeper than kMaxSftpTreeDepth stop with "directory tree too deep: {}".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "core/fd.h"
#include "transfer/sftp_channel.h"

namespace vashel {

inline constexpr int kMaxSftpTreeDepth = 512;

// The walks' depth rule, for the other tree walks too: `depth` levels below the top, `path` the
// directory there; "directory tree too deep: {}" past kMaxSftpTreeDepth.
Status check_tree_depth(int depth, std::string_view path);

// Called after every chunk with its byte count, and before every file with 0; an error stops the
// copy or walk with that text (a transfer job's cancellation, for example).
using SftpCopyHook = std::function<Status(uint64_t bytes)>;

// Not empty, ".", "..", and free of "/" and NUL.
bool is_single_path_component(std::string_view name);

// The directory and the name with one "/" between them (none added after a trailing "/"); the
// name alone for an empty directory.
std::string join_sftp_path(std::string_view dir, std::string_view name);

struct SftpDirEntry {
    std::string name;                 // UTF-8, invalid bytes replaced
    std::string path;                 // join_sftp_path(directory, name)
    LIBSSH2_SFTP_ATTRIBUTES attrs{};  // as the server sent them with the entry
};

// The whole listing of `dir` in the server's order, leaving out every name that is not a single
// path component; the error is the SSH library error text.
Expected<std::vector<SftpDirEntry>> read_sftp_dir(SftpChannel& channel, std::string_view dir);

// The copy loops; errors are the I/O error's text (the SSH library error text for the remote
// side). Streams through a fixed buffer with the library's reads and writes pipelined.
Expected<uint64_t> copy_sftp_file_to_local(SftpHandle& remote, int local_fd,
                                           const SftpCopyHook& hook = {});
Expected<uint64_t> copy_local_file_to_sftp(int local_fd, SftpHandle& remote,
                                           const SftpCopyHook& hook = {});

// The tree copies and delete of the file commands, with their texts ("create dir {}: {}",
// "readdir {}: {}", "open {}: {}", "create {}: {}", "copy {}: {}", "mkdir {}: {}",
// "entry error: {}", "meta error: {}", "unlink {}: {}", "rmdir {}: {}").
// The upload sends regular files and directories only; anything else, also behind a link, fails
// with "unsupported local path: {}".
Status sftp_download_recursive(SftpChannel& channel, const std::string& remote_dir,
                               const std::string& local_dir, const SftpCopyHook& hook = {});
Status sftp_upload_recursive(SftpChannel& channel, const std::string& local_dir,
                             const std::string& remote_dir, const SftpCopyHook& hook = {});
Status sftp_remove_recursive(SftpChannel& channel, const std::string& remote_dir);

// Bytes below `remote_path` (following links at the top only): "stat {} failed: {}",
// "readdir {} failed: {}".
Expected<uint64_t> sftp_tree_size(SftpChannel& channel, const std::string& remote_path);

// A local item that a transfer may read: a regular file or a directory, also behind links.
// Anything else: "unsupported local path: {}"; a failed status read: the I/O error's text.
Status check_uploadable_local_path(const std::string& path);

// Creates or truncates a local file for writing (0666 before the umask); opened without blocking
// and checked, so that a FIFO or device in the target's place fails instead of stalling. The
// error is the I/O error's text, or "not a regular file".
Expected<ScopedFd> create_local_target(const std::filesystem::path& path);

}  // namespace vashel
