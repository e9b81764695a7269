// Whole files and directory trees over one open SFTP subsystem, for the file commands and the
// transfer jobs alike: the two copy loops, the tree size, the download, upload and delete walks.
// They run on the caller's thread, lock nothing beyond each call's session lock and keep no
// state; the first failure ends a walk with its text. Local files never show half written under
// their final names: each one is written through a hidden sibling, and a tree whose top does not
// exist yet is built in a hidden sibling directory renamed into place at the end. Server names
// that are not a single path component are left out; walks deeper than kMaxSftpTreeDepth stop
// with "directory tree too deep: {}".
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

// Called after every chunk with its byte count, and with 0 before every file, every directory
// and every few hundred listed names; an error stops the copy or walk with that text (a
// transfer job's cancellation, for example).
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
Expected<std::vector<SftpDirEntry>> read_sftp_dir(SftpChannel& channel, std::string_view dir,
                                                  const SftpCopyHook& hook = {});

// What ended a copy loop early: a side's failure, or the hook's error (passed on unchanged);
// Create is the remote file's creation, for the copies that create it themselves.
enum class CopySide { Source, Target, Hook, Create };

// The copy loops; errors are the I/O error's text (the SSH library error text for the remote
// side), and `failed` tells which side it came from. Streams through a fixed buffer with the
// library's reads and writes pipelined.
Expected<uint64_t> copy_sftp_file_to_local(SftpHandle& remote, int local_fd,
                                           const SftpCopyHook& hook = {},
                                           CopySide* failed = nullptr);
Expected<uint64_t> copy_local_file_to_sftp(int local_fd, SftpHandle& remote,
                                           const SftpCopyHook& hook = {},
                                           CopySide* failed = nullptr);

// Creates the remote file `path` with the open `flags` and permission bits `mode`, copies
// local_fd (`size` bytes, as the caller found it) into it and closes it: a file of 4 MiB or more
// through the channel's large writes where the server takes them, any other through a library
// handle and copy_local_file_to_sftp. A failure to create it is CopySide::Create with
// the SSH error text.
Expected<uint64_t> upload_local_file(SftpChannel& channel, int local_fd, uint64_t size,
                                     std::string_view path, unsigned long flags, long mode,
                                     const SftpCopyHook& hook = {}, CopySide* failed = nullptr);

// The tree copies and delete of the file commands, with their texts ("create dir {}: {}",
// "readdir {}: {}", "open {}: {}", "create {}: {}", "copy {}: {}", "mkdir {}: {}",
// "entry error: {}", "meta error: {}", "unlink {}: {}", "rmdir {}: {}").
// The upload sends regular files and directories only; anything else, also behind a link, fails
// with "unsupported local path: {}"; it fails at once on an existing remote directory.
Status sftp_download_recursive(SftpChannel& channel, const std::string& remote_dir,
                               const std::string& local_dir, const SftpCopyHook& hook = {});
Status sftp_upload_recursive(SftpChannel& channel, const std::string& local_dir,
                             const std::string& remote_dir, const SftpCopyHook& hook = {});
Status sftp_remove_recursive(SftpChannel& channel, const std::string& remote_dir);

// The transfer jobs' copies of a file or a whole tree, with their texts ("stat {} failed: {}",
// "create dir {} failed: {}", "readdir {} failed: {}", "open {} failed: {}",
// "create {} failed: {}", "read {} failed: {}", "write {} failed: {}", "entry read failed: {}",
// "unsupported local path: {}", "symbolic link loop: {}"). The upload follows local links,
// merges into existing remote directories and writes every remote file through a hidden sibling
// put in the target's place once whole; on failure the sibling is removed.
Status sftp_download_item(SftpChannel& channel, const std::string& remote, const std::string& local,
                          const SftpCopyHook& hook = {});
Status sftp_upload_item(SftpChannel& channel, const std::string& local, const std::string& remote,
                        const SftpCopyHook& hook = {});

// Bytes below `remote_path` (following links at the top only): "stat {} failed: {}",
// "readdir {} failed: {}".
Expected<uint64_t> sftp_tree_size(SftpChannel& channel, const std::string& remote_path,
                                  const SftpCopyHook& hook = {});

// A hidden name beside `target` in its remote directory, for a file written before it replaces
// the target.
std::string sftp_sibling_path(std::string_view target);
// Puts the whole file `sibling` in `target`'s place: posix-rename@openssh.com where the server
// has it, else the target is removed and the sibling renamed. The SSH library error text.
Status sftp_replace_with(SftpChannel& channel, const std::string& sibling,
                         const std::string& target);

// A local item that a transfer may read: a regular file or a directory, also behind links.
// Anything else: "unsupported local path: {}"; a failed status read: the I/O error's text.
Status check_uploadable_local_path(const std::string& path);

}  // namespace vashel
