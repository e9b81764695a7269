/*
 * Moves, creates, renames, deletes and edits remote files over FTP for callers that hold a session
 * id. Each operation trims its path arguments, passes the remote ones through check_ftp_argument
 * and then works inside a with_ftp_session callback. There cwd_to has to run first, because the
 * transfer, delete, rename and mkdir commands get a bare name that the server resolves against its
 * working directory. Downloads pass through a PartialFile beside the target, while uploads pull
 * their bytes from a DataSource that returns 0 at the end. Errors come back as text prefixed with
 * the step that failed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/error_text.h"
#include "core/fd.h"
#include "core/fd_io.h"
#include "core/text_edit_limit.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "ftp/ftp.h"
#include "ftp/internal/ftp_sessions.h"
#include "ftp/remote_path.h"
#include "ssh/ssh_helpers.h"

namespace vashel {

namespace {

using ftp::FtpClient;

// Counts bytes, not characters. The dot, process id, counter and ".part" suffix are added around
// the stem, so the cut keeps a long target name from pushing the temporary one past the usual
// 255-byte limit.
constexpr size_t kMaxTempNameBytes = 180;

// Copies the trimmed view into a string of its own, so the result does not depend on the lifetime
// of the argument.
std::string trimmed(const std::string& text) {
    return std::string(trim_white_space(text));
}

// The trimmed optional name when it holds more than white space.
std::optional<std::string> given_name(const std::optional<std::string>& name) {
    // A name of "  a.txt " becomes "a.txt", while "   " counts as not given, so the caller falls
    // back to the name in the source path.
    if (!name) return std::nullopt;
    std::string t = trimmed(*name);
    if (t.empty()) return std::nullopt;
    return t;
}

// Changes the session's working directory, which stays in effect for the commands that follow. The
// directory goes into the error text because the server's reply may not repeat it.
Status cwd_to(FtpClient& client, const std::string& dir) {
    auto entered = client.cwd(dir);
    if (!entered.has_value()) {
        return unexpected(fmt::format("cwd to {} failed: {}", dir, entered.error()));
    }
    return {};
}

// A file that receives a download next to its target and replaces the target only once the
// transfer is complete; removed when it is dropped before that.
class PartialFile {
  public:
    // Opens a new hidden file in the target's own directory. Staying in that directory keeps the
    // later rename on one file system, where it replaces the target in a single step.
    static Expected<PartialFile> create(const std::filesystem::path& target) {
        // Shared by all downloads in the process, so two threads fetching the same name get
        // different numbers; the process id separates them from other processes.
        static std::atomic<uint64_t> counter{0};
        std::string stem = target.filename().string();
        // Shortens the temporary name alone; commit still renames to the full target name.
        if (stem.size() > kMaxTempNameBytes) stem.resize(kMaxTempNameBytes);
        for (int attempt = 0;; ++attempt) {
            // A target "notes.txt" in process 4242 with the counter at 0 gives
            // ".notes.txt.4242-0.part".
            const std::filesystem::path path =
                target.parent_path() /
                fmt::format(".{}.{}-{}.part", stem, ::getpid(), counter.fetch_add(1));
            // O_EXCL makes the open fail on a name that already exists, so a leftover or foreign
            // file is not overwritten. The umask narrows mode 0666 as for an ordinary new file.
            ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (fd.valid()) return PartialFile(path, std::move(fd));
            // Only a name collision is worth another try, with the next counter value. Attempts
            // run from 0 to 16, so the seventeenth collision is reported as the error.
            if (errno != EEXIST || attempt >= 16) return unexpected(last_os_error_text());
        }
    }

    // Passes on the duty to remove the file. The source path is cleared explicitly because a
    // moved-from path has no guaranteed value, and a leftover one would make the source's
    // destructor unlink the file still in use.
    PartialFile(PartialFile&& other) noexcept
        : m_path(std::move(other.m_path)), m_fd(std::move(other.m_fd)) {
        other.m_path.clear();
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    PartialFile& operator=(PartialFile&&) = delete;
    // An empty path means the file was committed or moved away, so there is nothing to remove. In
    // any other case the unfinished download is deleted, including after a failed commit.
    ~PartialFile() {
        m_fd.reset();
        if (!m_path.empty()) ::unlink(m_path.c_str());
    }

    // Lends the descriptor without giving up ownership; it is usable until commit or destruction.
    int fd() const { return m_fd.get(); }

    // Closes the file and renames it over `target`.
    Status commit(const std::filesystem::path& target) {
        // Some file systems report a delayed write error only at close, so the result is checked
        // before the target is replaced. Releasing the descriptor first keeps ScopedFd from
        // closing the same number a second time.
        if (::close(m_fd.release()) != 0) return unexpected(last_os_error_text());
        // On failure the path stays set, so the destructor still removes the temporary file and
        // the old target remains as it was.
        if (::rename(m_path.c_str(), target.c_str()) != 0) return unexpected(last_os_error_text());
        // The file now lives under the target name; clearing the path disarms the destructor.
        m_path.clear();
        return {};
    }

  private:
    PartialFile(std::filesystem::path path, ScopedFd fd)
        : m_path(std::move(path)), m_fd(std::move(fd)) {}
    std::filesystem::path m_path;
    ScopedFd m_fd;
};

// Reads a local file in chunks, repeating reads interrupted by a signal.
ftp::DataSource file_source(int fd) {
    // Captures the bare descriptor number, so the caller has to keep the file open until the
    // transfer ends.
    return [fd](char* buffer, size_t capacity) -> Expected<size_t> {
        for (;;) {
            const ssize_t n = ::read(fd, buffer, capacity);
            // A result of 0 is the end of the file and is passed on as the end of the data.
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) return unexpected(last_os_error_text());
        }
    };
}

// Hands out a view piece by piece without owning it, so the bytes must outlive the transfer. The
// lambda is mutable because its own copy of the view shrinks with each call: 10 bytes read with a
// capacity of 4 come out as 4, 4, 2 and then 0.
ftp::DataSource bytes_source(std::string_view bytes) {
    return [bytes](char* buffer, size_t capacity) mutable -> Expected<size_t> {
        const size_t n = std::min(capacity, bytes.size());
        std::copy_n(bytes.data(), n, buffer);
        bytes.remove_prefix(n);
        return n;
    };
}

}  // namespace

Expected<std::string> ftp_download_file(const std::string& ftp_id, const std::string& remote_path,
                                        const std::string& local_dest_dir,
                                        const std::optional<std::string>& dest_name) {
    const std::string remote = trimmed(remote_path);
    const std::optional<std::string> dest = given_name(dest_name);
    // Arguments are checked before a session is requested, so a malformed one costs no traffic.
    VASHEL_TRY(check_ftp_argument("remotePath", remote));
    if (dest) VASHEL_TRY(check_ftp_argument("destName", *dest));
    return with_ftp_session(ftp_id, [&](FtpClient& client) -> Expected<std::string> {
        const std::string parent = remote_parent_or_root(remote);
        const std::optional<std::string> remote_name = remote_last_component(remote);
        // The given name replaces only the local file name; the server is still asked for the last
        // component of the remote path.
        const std::optional<std::string> name = dest ? dest : remote_name;
        if (!name) return unexpected("invalid remote path");
        const std::filesystem::path local_dir = expand_tilde(trimmed(local_dest_dir));
        std::error_code ec;
        std::filesystem::create_directories(local_dir, ec);
        if (ec) return unexpected(fmt::format("create local dir: {}", error_code_text(ec)));
        // Needed although a name exists by now: for remote path "/" and a given name "x", the name
        // is "x" but there is no remote file to fetch.
        if (!remote_name) return unexpected(fmt::format("invalid remote path: {}", remote));
        // Entering the remote directory before the temporary file is created means a missing
        // directory leaves no local file to clean up.
        VASHEL_TRY(cwd_to(client, parent));

        const std::filesystem::path target = local_dir / *name;
        auto partial = PartialFile::create(target);
        if (!partial.has_value()) {
            return unexpected(fmt::format("create local file: {}", partial.error()));
        }
        // Borrowed from partial, which outlives the retrieve call. Every early return below
        // destroys partial and with it the incomplete file.
        const int fd = partial.value().fd();
        auto received = client.retrieve(
            *remote_name, [fd](std::string_view bytes) { return write_all_fd(fd, bytes); });
        if (!received.has_value()) {
            return unexpected(fmt::format("FTP download failed: {}", received.error()));
        }
        // Reached only after the whole transfer succeeded, so an existing target keeps its old
        // content until this point.
        auto committed = partial.value().commit(target);
        if (!committed.has_value()) {
            return unexpected(fmt::format("create local file: {}", committed.error()));
        }
        return utf8_lossy(target.string());
    });
}

Expected<std::string> ftp_upload_file(const std::string& ftp_id, const std::string& local_path,
                                      const std::string& remote_dest_dir,
                                      const std::optional<std::string>& dest_name) {
    const std::string local = expand_tilde(trimmed(local_path));
    const std::string remote_dir = trimmed(remote_dest_dir);
    const std::optional<std::string> dest = given_name(dest_name);
    VASHEL_TRY(check_ftp_argument("remoteDestDir", remote_dir));
    if (dest) VASHEL_TRY(check_ftp_argument("destName", *dest));
    return with_ftp_session(ftp_id, [&](FtpClient& client) -> Expected<std::string> {
        struct stat info {};
        // Follows symbolic links, so a link to a regular file is accepted.
        if (::stat(local.c_str(), &info) != 0) {
            return unexpected(fmt::format("stat local: {}", last_os_error_text()));
        }
        // Comes before the open because opening a named pipe for reading could block until a
        // writer appears.
        if (!S_ISREG(info.st_mode)) return unexpected("only file uploads are supported for FTP");
        const std::optional<std::string> name = dest ? dest : remote_last_component(local);
        if (!name) return unexpected("invalid local path");
        // A local file name goes into STOR as well.
        VASHEL_TRY(check_ftp_argument("localPath", *name));
        // An empty directory means the root, which matches join_remote_path below: "" and "a.txt"
        // give "/a.txt".
        VASHEL_TRY(cwd_to(client, remote_dir.empty() ? "/" : remote_dir));
        // Owns the descriptor that file_source merely borrows, so it has to stay in scope until
        // store returns.
        ScopedFd file(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.valid()) return unexpected(fmt::format("open local: {}", last_os_error_text()));
        auto stored = client.store(*name, file_source(file.get()));
        if (!stored.has_value()) {
            return unexpected(fmt::format("FTP upload failed: {}", stored.error()));
        }
        return join_remote_path(remote_dir, *name);
    });
}

Status ftp_delete_item(const std::string& ftp_id, const std::string& path, bool is_dir) {
    const std::string target = trimmed(path);
    VASHEL_TRY(check_ftp_argument("path", target));
    return with_ftp_session(ftp_id, [&](FtpClient& client) -> Status {
        // The caller decides between the two ways. A directory goes to the recursive delete with
        // its full path, so no working directory is set for it here.
        if (is_dir) return ftp_delete_recursive(client, target);
        const std::optional<std::string> name = remote_last_component(target);
        // Paths such as "/" or "/pub/.." have no last component and are refused before a command
        // is sent.
        if (!name) return unexpected(fmt::format("invalid path: {}", target));
        VASHEL_TRY(cwd_to(client, remote_parent_or_root(target)));
        auto deleted = client.dele(*name);
        if (!deleted.has_value()) {
            return unexpected(fmt::format("delete {} failed: {}", target, deleted.error()));
        }
        return {};
    });
}

Expected<std::string> ftp_rename_item(const std::string& ftp_id, const std::string& path,
                                      const std::string& new_name) {
    const std::string from = trimmed(path);
    const std::string to = trimmed(new_name);
    VASHEL_TRY(check_ftp_argument("path", from));
    VASHEL_TRY(check_ftp_argument("newName", to));
    return with_ftp_session(ftp_id, [&](FtpClient& client) -> Expected<std::string> {
        if (to.empty()) return unexpected("new name cannot be empty");
        const std::string parent = remote_parent_or_root(from);
        // Both names are resolved in this directory, so "/pub/a.txt" with the new name "b.txt"
        // becomes "/pub/b.txt".
        VASHEL_TRY(cwd_to(client, parent));
        const std::optional<std::string> old_name = remote_last_component(from);
        if (!old_name) return unexpected(fmt::format("invalid path: {}", from));
        auto renamed = client.rename(*old_name, to);
        if (!renamed.has_value()) {
            return unexpected(fmt::format("rename {} failed: {}", from, renamed.error()));
        }
        return join_remote_path(parent, to);
    });
}

Expected<std::string> ftp_create_dir(const std::string& ftp_id, const std::string& parent_path,
                                     const std::string& name) {
    const std::string parent = trimmed(parent_path);
    const std::string child = trimmed(name);
    VASHEL_TRY(check_ftp_argument("parentPath", parent));
    VASHEL_TRY(check_ftp_argument("name", child));
    return with_ftp_session(ftp_id, [&](FtpClient& client) -> Expected<std::string> {
        // The root stands in for an empty parent, both here and in the joined path that is
        // returned.
        VASHEL_TRY(cwd_to(client, parent.empty() ? "/" : parent));
        auto made = client.mkd(child);
        if (!made.has_value()) {
            return unexpected(fmt::format("mkdir {} failed: {}", child, made.error()));
        }
        return join_remote_path(parent, child);
    });
}

Expected<std::string> ftp_create_file(const std::string& ftp_id, const std::string& parent_path,
                                      const std::string& name) {
    const std::string parent = trimmed(parent_path);
    const std::string child = trimmed(name);
    VASHEL_TRY(check_ftp_argument("parentPath", parent));
    VASHEL_TRY(check_ftp_argument("name", child));
    return with_ftp_session(ftp_id, [&](FtpClient& client) -> Expected<std::string> {
        VASHEL_TRY(cwd_to(client, parent.empty() ? "/" : parent));
        // An empty view yields 0 at the first read, so the upload ends at once and leaves a file
        // of zero bytes.
        auto stored = client.store(child, bytes_source({}));
        if (!stored.has_value()) {
            return unexpected(
                fmt::format("create {} in {} failed: {}", child, parent, stored.error()));
        }
        return join_remote_path(parent, child);
    });
}

Expected<std::string> ftp_read_text_file(const std::string& ftp_id, const std::string& path) {
    const std::string target = trimmed(path);
    VASHEL_TRY(check_ftp_argument("path", target));
    return with_ftp_session(ftp_id, [&](FtpClient& client) -> Expected<std::string> {
        auto size = client.size(target);
        if (!size.has_value()) {
            return unexpected(fmt::format("stat {} failed: {}", target, size.error()));
        }
        // Rejects an oversized file before its transfer starts and also bounds the reserve below,
        // whose amount comes from the server.
        VASHEL_TRY(check_text_edit_limit(size.value()));
        const std::optional<std::string> name = remote_last_component(target);
        if (!name) return unexpected(fmt::format("invalid path: {}", target));
        VASHEL_TRY(cwd_to(client, remote_parent_or_root(target)));
        std::string content;
        content.reserve(size.value());
        auto received = client.retrieve(*name, [&content](std::string_view bytes) -> Status {
            // The size was checked; a server that sends more is cut off at the limit.
            VASHEL_TRY(check_text_edit_limit(content.size() + bytes.size()));
            content.append(bytes);
            return {};
        });
        // The check waits for the complete text because a chunk may end in the middle of a
        // multi-byte character. Its failure is put into received so that it shares the error
        // message with a failed transfer.
        if (received.has_value() && !is_valid_utf8(content)) {
            received = unexpected(ftp::connection_error("stream did not contain valid UTF-8"));
        }
        if (!received.has_value()) {
            return unexpected(fmt::format("read {} failed: {}", target, received.error()));
        }
        return content;
    });
}

Status ftp_write_text_file(const std::string& ftp_id, const std::string& path,
                           const std::string& content) {
    const std::string target = trimmed(path);
    VASHEL_TRY(check_ftp_argument("path", target));
    return with_ftp_session(ftp_id, [&](FtpClient& client) -> Status {
        const std::optional<std::string> name = remote_last_component(target);
        if (!name) return unexpected(fmt::format("invalid path: {}", target));
        VASHEL_TRY(cwd_to(client, remote_parent_or_root(target)));
        // The source views the caller's string, which stays alive because store finishes before
        // this function returns.
        auto stored = client.store(*name, bytes_source(content));
        if (!stored.has_value()) {
            return unexpected(fmt::format("write {} failed: {}", target, stored.error()));
        }
        return {};
    });
}

}  // namespace vashel
