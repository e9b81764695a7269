// The synchronous SFTP file commands: each one locks its session, opens a fresh SFTP subsystem,
// does its work and shuts the subsystem down again.
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>

#include "core/error_text.h"
#include "core/fd.h"
#include "core/text_edit_limit.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "ssh/ssh_helpers.h"
#include "transfer/internal/sftp_access.h"
#include "transfer/internal/transfer_job_internal.h"
#include "transfer/sftp.h"
#include "transfer/sftp_walks.h"

namespace vashel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotFound = "SFTP session not found";

std::string trimmed(std::string_view text) {
    return std::string(trim_white_space(text));
}

// The trimmed name when it is not blank.
std::optional<std::string> chosen_name(const std::optional<std::string>& name) {
    // No name and a blank name both give none, so the callers fall back to the source's own name
    // in either case.
    if (!name.has_value()) return std::nullopt;
    std::string text = trimmed(*name);
    if (text.empty()) return std::nullopt;
    return text;
}

// The last component, trailing "/" and "/." ignored; none for "/", "" and a path ending in "..".
std::optional<std::string> last_component(std::string_view path) {
    // Repeats because removing "/." can uncover another slash. "/srv/a/./" becomes "/srv/a/.",
    // then "/srv/a", and the answer is "a".
    for (;;) {
        while (!path.empty() && path.back() == '/')
            path.remove_suffix(1);
        if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
            path.remove_suffix(2);
            continue;
        }
        break;
    }
    const size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Such a result names no entry that could be created in another directory. For "/" nothing is
    // left after the loop, so it ends here too.
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    return std::string(last);
}

// Joining a command's name to a directory: a name that begins with "/" replaces it.
std::string join_remote(std::string_view dir, std::string_view name) {
    // With the directory "/srv", "a" is joined to it, while "/tmp/a" is taken as it stands.
    if (!name.empty() && name.front() == '/') return std::string(name);
    return join_sftp_path(dir, name);
}

// An empty directory leaves the bare name, which is relative to the working directory. As in
// join_remote, an absolute name replaces the directory; here the path operator does that.
fs::path join_local(const std::string& dir, const std::string& name) {
    if (dir.empty()) return fs::path(name);
    return fs::path(dir) / name;
}

// The commands' in-place write: truncated, then written, with the whole text at hand.
Status write_in_place(SftpChannel& channel, const std::string& file, std::string_view bytes) {
    // Opening truncates, so a write that fails later leaves a short file; sftp_write_text_file
    // therefore tries a sibling first for anything but a link. The mode counts just when the file
    // is created.
    auto handle = sftp_open_file(channel, file, kSftpWriteFlags, 0644);
    if (!handle.has_value()) {
        return unexpected(fmt::format("create {}: {}", file, handle.error()));
    }
    if (auto written = sftp_write_all(*handle, bytes); !written.has_value()) {
        return unexpected(fmt::format("write {}: {}", file, written.error()));
    }
    return ok_status();
}

// Removes a sibling that was not put in place, also after the connection failed.
void discard_sibling(SftpChannel& channel, const std::string& sibling) {
    // stalled_teardown changes the session's time-out and expects the lock to be held. The result
    // of the removal is dropped, because the callers go on to report their own error or to write
    // in place.
    auto guard = channel.session().lock();
    stalled_teardown(channel.session().raw(), [&] { (void)sftp_remove_file(channel, sibling); });
}

// The whole file, refused once it grows past the edit limit (a server may report no size, or
// a size smaller than what it then sends).
Expected<std::string> read_remote_text(SftpHandle& file, const std::string& path) {
    std::string content;
    std::vector<char> buffer(256 * 1024);
    // Taken once for the whole loop, so other users of the session wait until the file has been
    // read. last_error_text may lock again inside it.
    auto guard = file.channel().session().lock();
    for (;;) {
        const ssize_t n = libssh2_sftp_read(file.raw(), buffer.data(), buffer.size());
        if (n < 0) {
            return unexpected(fmt::format("read {}: {}", path, file.channel().last_error_text()));
        }
        // Zero is the end of the file, a negative count an error.
        if (n == 0) break;
        content.append(buffer.data(), static_cast<size_t>(n));
        // Checked after each chunk, so memory use exceeds the limit by no more than one buffer. A
        // file reported as 0 bytes passes the caller's check and is stopped here.
        if (content.size() > kTextEditLimitBytes) {
            VASHEL_TRY(check_text_edit_limit(content.size()));
        }
    }
    return content;
}

}  // namespace

// Settles the target name before the first request, then takes one of two ways: a directory goes
// to the recursive download, whose error is passed on unchanged, and anything else is copied
// through a local sibling file. The answer is the local path written.
Expected<std::string> sftp_copy_to_local(const std::string& sftp_id, const std::string& remote_path,
                                         const std::string& local_dest_dir,
                                         const std::optional<std::string>& dest_name) {
    return with_sftp_channel(
        sftp_id, kNotFound, [&](SftpChannel& channel) -> Expected<std::string> {
            const std::string remote = trimmed(remote_path);
            // The tilde is expanded for the local side; the remote path goes to the server as
            // typed, apart from the trimming.
            const std::string local_dir = expand_tilde(trimmed(local_dest_dir));
            std::optional<std::string> name = chosen_name(dest_name);
            if (!name) name = last_component(remote);
            if (!name) return unexpected("invalid remote path");
            const fs::path target = join_local(local_dir, *name);

            // Links are followed, so a link to a directory is downloaded as a directory and a link
            // to a file as that file's content.
            auto attrs = sftp_stat_path(channel, remote, SftpStat::FollowLinks);
            if (!attrs.has_value())
                return unexpected(fmt::format("stat failed: {}", attrs.error()));
            if (sftp_attrs_dir(*attrs)) {
                VASHEL_TRY(sftp_download_recursive(channel, remote, target.native()));
                // The file system gets the raw bytes of the path and the caller a valid UTF-8
                // text, so the two differ when a name holds invalid bytes.
                return utf8_lossy(target.native());
            }
            auto source = sftp_open_file(channel, remote, kSftpReadFlags, 0);
            if (!source.has_value()) {
                return unexpected(fmt::format("open remote file: {}", source.error()));
            }
            // The old file stays whole until the new one is: a hidden sibling, renamed at the end.
            auto local = LocalFileWriter::create(target.native());
            if (!local.has_value()) {
                return unexpected(fmt::format("create local file: {}", local.error()));
            }
            // A failure returns before the commit, so the unfinished copy does not take the
            // target's name.
            auto copied = copy_sftp_file_to_local(*source, local->fd());
            if (!copied.has_value()) {
                return unexpected(fmt::format("download copy failed: {}", copied.error()));
            }
            // Last step, after the whole content is in the sibling. It can fail by itself, and
            // then the command fails although the transfer succeeded.
            if (auto done = local->commit(); !done.has_value()) {
                return unexpected(fmt::format("download copy failed: {}", done.error()));
            }
            return utf8_lossy(target.native());
        });
}

// The mirror of sftp_copy_to_local. The file type is looked at twice, by path to tell directories
// from files and again on the open descriptor, so that what is sent is what was checked.
Expected<std::string> sftp_copy_from_local(const std::string& sftp_id,
                                           const std::string& local_path,
                                           const std::string& remote_dest_dir,
                                           const std::optional<std::string>& dest_name) {
    return with_sftp_channel(
        sftp_id, kNotFound, [&](SftpChannel& channel) -> Expected<std::string> {
            const std::string local = expand_tilde(trimmed(local_path));
            const std::string remote_dir = trimmed(remote_dest_dir);
            std::optional<std::string> name = chosen_name(dest_name);
            if (!name) name = last_component(local);
            if (!name) return unexpected("invalid local path");
            // A local name may hold bytes that are not UTF-8; they are replaced for the remote
            // name, while the local file is still opened by its original bytes.
            const std::string target = join_remote(remote_dir, utf8_lossy(*name));

            struct stat st {};
            // stat follows links, so a link to a directory takes the recursive way.
            if (::stat(local.c_str(), &st) != 0) {
                return unexpected(fmt::format("stat local failed: {}", last_os_error_text()));
            }
            if (S_ISDIR(st.st_mode)) {
                VASHEL_TRY(sftp_upload_recursive(channel, local, target));
                return target;
            }
            VASHEL_TRY(check_uploadable_local_path(local));
            // Opening a FIFO for reading would block until a writer appears, with the session
            // locked; O_NONBLOCK makes it return at once. For a regular file the flag changes
            // nothing.
            ScopedFd source(::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
            if (!source.valid())
                return unexpected(fmt::format("open local: {}", last_os_error_text()));
            // The path may have been replaced since the first stat. This call refills `st` from
            // the descriptor, so both the type and the size given to the upload belong to the file
            // that was opened.
            if (::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
                return unexpected(fmt::format("unsupported local path: {}", utf8_lossy(local)));
            }
            // Filled in by the upload to tell which side failed. Create selects the "create remote
            // file" text; the other values share the copy text.
            CopySide side = CopySide::Source;
            auto copied =
                upload_local_file(channel, source.get(), static_cast<uint64_t>(st.st_size), target,
                                  kSftpWriteFlags, 0644, {}, &side);
            if (!copied.has_value() && side == CopySide::Create) {
                return unexpected(fmt::format("create remote file: {}", copied.error()));
            }
            if (!copied.has_value()) {
                return unexpected(fmt::format("upload copy failed: {}", copied.error()));
            }
            return target;
        });
}

Expected<std::string> sftp_read_text_file(const std::string& sftp_id, const std::string& path) {
    return with_sftp_channel(
        sftp_id, kNotFound, [&](SftpChannel& channel) -> Expected<std::string> {
            const std::string file = trimmed(path);
            auto attrs = sftp_stat_path(channel, file, SftpStat::FollowLinks);
            if (!attrs.has_value())
                return unexpected(fmt::format("stat {}: {}", file, attrs.error()));
            // A server may leave the size out; 0 then passes the check below, and read_remote_text
            // enforces the limit on the bytes that arrive.
            const uint64_t size =
                (attrs->flags & LIBSSH2_SFTP_ATTR_SIZE) != 0 ? attrs->filesize : 0;
            // Refuses a file known to be too large before it is opened or read.
            VASHEL_TRY(check_text_edit_limit(size));
            auto handle = sftp_open_file(channel, file, kSftpReadFlags, 0);
            if (!handle.has_value()) {
                return unexpected(fmt::format("open {}: {}", file, handle.error()));
            }
            VASHEL_ASSIGN_OR_RETURN(std::string content, read_remote_text(*handle, file));
            // Tested on the complete text, because a character of several bytes can be split
            // between two chunks and each chunk alone would look invalid.
            if (!is_valid_utf8(content)) {
                return unexpected(fmt::format("read {}: stream did not contain valid UTF-8", file));
            }
            return content;
        });
}

// Writes a new sibling, gives it the old mode and renames it over the file, so a reader sees the
// old text or the new one, not a part. Where that way is closed (a link, a refused sibling, no
// posix-rename on the server) the file is written in place instead.
Status sftp_write_text_file(const std::string& sftp_id, const std::string& path,
                            const std::string& content) {
    return with_sftp_channel(sftp_id, kNotFound, [&](SftpChannel& channel) -> Status {
        const std::string file = trimmed(path);
        // A link is written through, in place; a file is replaced by a whole sibling that
        // keeps its permission bits.
        long mode = 0644;
        // A failure is no error here: the file may simply not exist yet. The mode then stays 0644,
        // and a real problem shows up in the requests that follow.
        auto own = sftp_stat_path(channel, file, SftpStat::OwnAttributes);
        // A rename would replace the link itself by a plain file and leave its target with the old
        // text.
        if (own.has_value() && sftp_attrs_symlink(*own)) {
            return write_in_place(channel, file, content);
        }
        if (own.has_value() && (own->flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) != 0) {
            // Drops the file type and keeps the permission and special bits: 0100600 becomes 0600.
            mode = static_cast<long>(own->permissions & 07777);
        }
        const std::string sibling = sftp_sibling_path(file);
        Status written = ok_status();
        {
            // The inner block closes the handle, and waits for the reply, before the sibling is
            // given its mode, renamed or removed.
            auto handle = sftp_open_file(channel, sibling, kSftpCreateNewFlags, mode);
            // A folder that refuses the sibling: the file itself may still be writable.
            if (!handle.has_value()) return write_in_place(channel, file, content);
            written = sftp_write_all(*handle, content);
        }
        if (!written.has_value()) {
            // The error text was already taken into `written`, so the requests of the clean-up
            // cannot change what is reported.
            discard_sibling(channel, sibling);
            return unexpected(fmt::format("write {}: {}", file, written.error()));
        }
        // The server applies its umask when it creates a file: 0664 under a umask of 022 would
        // come out as 0644. Setting the mode again restores the lost bits. A refusal is ignored,
        // so that the text is saved all the same.
        if (mode != 0644) (void)sftp_set_mode(channel, sibling, mode);
        if (auto renamed = sftp_posix_rename(channel, sibling, file); !renamed.has_value()) {
            // Asked before discard_sibling, whose own request would overwrite the error this looks
            // at.
            const bool unsupported = sftp_request_unsupported(channel);
            discard_sibling(channel, sibling);
            // The target has not been touched so far, and the text is still in memory to be
            // written again. A rename that failed for another reason is reported instead.
            if (unsupported) return write_in_place(channel, file, content);
            return unexpected(fmt::format("write {}: {}", file, renamed.error()));
        }
        return ok_status();
    });
}

Status sftp_delete_item(const std::string& sftp_id, const std::string& path) {
    return with_sftp_channel(sftp_id, kNotFound, [&](SftpChannel& channel) -> Status {
        const std::string item = trimmed(path);
        // The item's own attributes: a link to a directory is unlinked as a link, and the tree
        // behind it stays.
        auto attrs = sftp_stat_path(channel, item, SftpStat::OwnAttributes);
        if (!attrs.has_value()) return unexpected(fmt::format("stat {}: {}", item, attrs.error()));
        if (sftp_attrs_dir(*attrs)) return sftp_remove_recursive(channel, item);
        if (auto removed = sftp_remove_file(channel, item); !removed.has_value()) {
            return unexpected(fmt::format("unlink {}: {}", item, removed.error()));
        }
        return ok_status();
    });
}

// The new name is joined to the parent of the old path, so a plain name renames within the
// directory and one starting with "/" moves the item to that path. A path without a parent is
// refused before the request.
Expected<std::string> sftp_rename_item(const std::string& sftp_id, const std::string& path,
                                       const std::string& new_name) {
    return with_sftp_channel(
        sftp_id, kNotFound, [&](SftpChannel& channel) -> Expected<std::string> {
            const std::string from = trimmed(path);
            const auto parent = sftp_parent_path(from);
            if (!parent.has_value()) {
                return unexpected(fmt::format("cannot determine parent of {}", from));
            }
            const std::string to = join_remote(*parent, trimmed(new_name));
            if (auto renamed = sftp_rename_path(channel, from, to); !renamed.has_value()) {
                return unexpected(fmt::format("rename {}: {}", from, renamed.error()));
            }
            return utf8_lossy(to);
        });
}

Expected<std::string> sftp_create_dir(const std::string& sftp_id, const std::string& parent_path,
                                      const std::string& name) {
    return with_sftp_channel(
        sftp_id, kNotFound, [&](SftpChannel& channel) -> Expected<std::string> {
            const std::string dir = join_remote(trimmed(parent_path), trimmed(name));
            // Creates one level; a missing parent makes the server refuse. The mode is a request,
            // which the server may narrow by its umask.
            if (auto made = sftp_make_dir(channel, dir, 0755); !made.has_value()) {
                return unexpected(fmt::format("mkdir {}: {}", dir, made.error()));
            }
            return utf8_lossy(dir);
        });
}

Expected<std::string> sftp_create_file(const std::string& sftp_id, const std::string& parent_path,
                                       const std::string& name) {
    return with_sftp_channel(
        sftp_id, kNotFound, [&](SftpChannel& channel) -> Expected<std::string> {
            const std::string file = join_remote(trimmed(parent_path), trimmed(name));
            // These flags create or truncate, unlike kSftpCreateNewFlags, so a name that exists is
            // accepted and its content emptied. Nothing is written; the handle closes at the end
            // of the lambda.
            auto handle = sftp_open_file(channel, file, kSftpWriteFlags, 0644);
            if (!handle.has_value()) {
                return unexpected(fmt::format("create {}: {}", file, handle.error()));
            }
            return utf8_lossy(file);
        });
}

Status sftp_set_permissions(const std::string& sftp_id, const std::string& path, uint32_t mode) {
    return with_sftp_channel(sftp_id, kNotFound, [&](SftpChannel& channel) -> Status {
        const std::string item = trimmed(path);
        // The mode is passed on as a number without masking: the permissions 0755 arrive as
        // decimal 493. The other attributes of the item are not sent.
        if (auto set = sftp_set_mode(channel, item, mode); !set.has_value()) {
            return unexpected(fmt::format("setstat {}: {}", item, set.error()));
        }
        return ok_status();
    });
}

}  // namespace vashel
