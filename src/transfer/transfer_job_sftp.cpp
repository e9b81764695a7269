// The SFTP kinds of transfer job and their tree walks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/error_text.h"
#include "core/unicode.h"
#include "ssh/sftp_sessions.h"
#include "transfer/internal/local_paths.h"
#include "transfer/internal/sftp_job_walk.h"
#include "transfer/internal/transfer_job_internal.h"
#include "transfer/sftp_walks.h"

namespace vashel {

namespace {

constexpr int kMaxRemoteDepth = 512;
// Uploads hand the library larger pieces: it pipelines the write requests of one call, so a
// 64 KiB piece would leave the link idle between round trips.
constexpr size_t kSftpUploadChunk = 1024 * 1024;

struct RemoteEntry {
    std::string name;
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
};

bool attrs_say_dir(const LIBSSH2_SFTP_ATTRIBUTES& attrs) {
    return (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) != 0 &&
           LIBSSH2_SFTP_S_ISDIR(attrs.permissions);
}

std::string join_remote(const std::string& dir, std::string_view name) {
    std::string base = dir;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + "/" + std::string(name);
}

// An open remote file or directory handle, closed under the session's lock.
class RemoteHandle {
  public:
    RemoteHandle(JobSftpChannel& channel, LIBSSH2_SFTP_HANDLE* handle)
        : m_channel(channel), m_handle(handle) {}
    ~RemoteHandle() {
        if (m_handle == nullptr) return;
        auto guard = m_channel.session().lock();
        libssh2_sftp_close_handle(m_handle);
    }
    RemoteHandle(const RemoteHandle&) = delete;
    RemoteHandle& operator=(const RemoteHandle&) = delete;
    LIBSSH2_SFTP_HANDLE* raw() const { return m_handle; }
    bool valid() const { return m_handle != nullptr; }

  private:
    JobSftpChannel& m_channel;
    LIBSSH2_SFTP_HANDLE* m_handle;
};

Expected<LIBSSH2_SFTP_ATTRIBUTES> remote_stat(JobSftpChannel& channel, const std::string& path) {
    auto guard = channel.session().lock();
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    const int rc = libssh2_sftp_stat_ex(
        channel.raw(), path.data(), static_cast<unsigned>(path.size()), LIBSSH2_SFTP_STAT, &attrs);
    if (rc != 0) return unexpected(fmt::format("stat {} failed: {}", path, channel.error_text()));
    return attrs;
}

std::unique_ptr<RemoteHandle> remote_open(JobSftpChannel& channel, const std::string& path,
                                          unsigned long flags, long mode, int type,
                                          std::string& error) {
    auto guard = channel.session().lock();
    LIBSSH2_SFTP_HANDLE* handle = libssh2_sftp_open_ex(
        channel.raw(), path.data(), static_cast<unsigned>(path.size()), flags, mode, type);
    if (handle == nullptr) error = channel.error_text();
    return std::make_unique<RemoteHandle>(channel, handle);
}

Expected<std::vector<RemoteEntry>> remote_list(JobSftpChannel& channel, const std::string& path) {
    std::string error;
    auto dir = remote_open(channel, path, 0, 0, LIBSSH2_SFTP_OPENDIR, error);
    if (!dir->valid()) return unexpected(fmt::format("readdir {} failed: {}", path, error));
    std::vector<RemoteEntry> entries;
    std::string buffer(4096, '\0');
    while (true) {
        RemoteEntry entry;
        int rc = 0;
        {
            auto guard = channel.session().lock();
            rc = libssh2_sftp_readdir_ex(dir->raw(), buffer.data(), buffer.size(), nullptr, 0,
                                         &entry.attrs);
            if (rc < 0) {
                return unexpected(fmt::format("readdir {} failed: {}", path, channel.error_text()));
            }
        }
        if (rc == 0) return entries;
        entry.name.assign(buffer.data(), static_cast<size_t>(rc));
        if (!is_single_path_component(entry.name)) continue;
        entries.push_back(std::move(entry));
    }
}

Status download_file(JobSftpChannel& channel, const std::string& remote, const std::string& local,
                     TransferCounters& counters, bool make_parent) {
    if (counters.cancelled()) return unexpected(kTransferCancelled);
    std::string error;
    auto in = remote_open(channel, remote, LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE, error);
    if (!in->valid()) return unexpected(fmt::format("open {} failed: {}", remote, error));
    if (make_parent) {
        if (auto parent = local_parent(local)) {
            if (auto made = create_local_dirs(*parent); !made.has_value()) {
                return unexpected(
                    fmt::format("create dir {} failed: {}", shown_path(*parent), made.error()));
            }
        }
    }
    auto out = LocalFileWriter::create(local);
    if (!out.has_value()) {
        return unexpected(fmt::format("create {} failed: {}", shown_path(local), out.error()));
    }
    std::string chunk(kLocalChunk, '\0');
    while (true) {
        if (counters.cancelled()) return unexpected(kTransferCancelled);
        ssize_t n = 0;
        {
            auto guard = channel.session().lock();
            n = libssh2_sftp_read(in->raw(), chunk.data(), chunk.size());
            if (n < 0) {
                return unexpected(fmt::format("read {} failed: {}", remote, channel.error_text()));
            }
        }
        if (n == 0) break;
        if (auto written = out.value().write(std::string_view(chunk.data(), size_t(n)));
            !written.has_value()) {
            return unexpected(
                fmt::format("write {} failed: {}", shown_path(local), written.error()));
        }
        counters.add(static_cast<uint64_t>(n));
    }
    if (auto done = out.value().commit(); !done.has_value()) {
        return unexpected(fmt::format("write {} failed: {}", shown_path(local), done.error()));
    }
    return ok_status();
}

Status upload_file(JobSftpChannel& channel, const std::string& local, const std::string& remote,
                   TransferCounters& counters) {
    if (counters.cancelled()) return unexpected(kTransferCancelled);
    ScopedFd in(::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!in.valid()) {
        return unexpected(
            fmt::format("open {} failed: {}", shown_path(local), last_os_error_text()));
    }
    std::string error;
    auto out =
        remote_open(channel, remote, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC,
                    0644, LIBSSH2_SFTP_OPENFILE, error);
    if (!out->valid()) return unexpected(fmt::format("create {} failed: {}", remote, error));
    std::string chunk(kSftpUploadChunk, '\0');
    while (true) {
        if (counters.cancelled()) return unexpected(kTransferCancelled);
        const ssize_t n = ::read(in.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(
                fmt::format("read {} failed: {}", shown_path(local), last_os_error_text()));
        }
        if (n == 0) return ok_status();
        size_t sent = 0;
        while (sent < static_cast<size_t>(n)) {
            auto guard = channel.session().lock();
            const ssize_t w =
                libssh2_sftp_write(out->raw(), chunk.data() + sent, static_cast<size_t>(n) - sent);
            if (w <= 0) {
                return unexpected(
                    fmt::format("write {} failed: {}", remote,
                                w == 0 ? std::string("no bytes accepted") : channel.error_text()));
            }
            sent += static_cast<size_t>(w);
        }
        counters.add(static_cast<uint64_t>(n));
    }
}

std::optional<std::string> remote_last_component(std::string_view path) {
    auto name = local_last_component(path);
    if (!name || !is_single_path_component(*name)) return std::nullopt;
    return name;
}

}  // namespace

JobSftpChannel::~JobSftpChannel() {
    auto guard = m_session->lock();
    libssh2_sftp_shutdown(m_sftp);
}

std::string JobSftpChannel::error_text() const {
    char* message = nullptr;
    int length = 0;
    const int code = libssh2_session_last_error(m_session->raw(), &message, &length, 0);
    const std::string_view text =
        message != nullptr ? std::string_view(message, static_cast<size_t>(length)) : "";
    if (code == LIBSSH2_ERROR_SFTP_PROTOCOL) {
        return sftp_error_text(libssh2_sftp_last_error(m_sftp), text);
    }
    return ssh_error_text(code, text);
}

Expected<std::unique_ptr<JobSftpChannel>> open_job_sftp_channel(const std::string& sftp_id) {
    std::optional<SftpSession> session;
    {
        VASHEL_ASSIGN_OR_RETURN(auto map, lock_sftp_sessions());
        session = sftp_sessions_get(*map, sftp_id);
    }
    if (!session || !*session) return unexpected("SFTP session not found");
    auto guard = (*session)->lock();
    LIBSSH2_SFTP* sftp = libssh2_sftp_init((*session)->raw());
    if (sftp == nullptr) {
        return unexpected("SFTP subsystem error: " + (*session)->last_error_text());
    }
    return std::make_unique<JobSftpChannel>(*session, sftp);
}

Expected<uint64_t> sftp_tree_size(JobSftpChannel& channel, const std::string& remote, int depth) {
    VASHEL_ASSIGN_OR_RETURN(auto attrs, remote_stat(channel, remote));
    if (!attrs_say_dir(attrs)) {
        return (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) ? uint64_t(attrs.filesize) : uint64_t{0};
    }
    if (depth >= kMaxRemoteDepth) {
        return unexpected(fmt::format("directory tree too deep: {}", remote));
    }
    VASHEL_ASSIGN_OR_RETURN(auto entries, remote_list(channel, remote));
    uint64_t sum = 0;
    for (const RemoteEntry& entry : entries) {
        uint64_t size = 0;
        if (attrs_say_dir(entry.attrs)) {
            VASHEL_ASSIGN_OR_RETURN(
                size, sftp_tree_size(channel, join_remote(remote, entry.name), depth + 1));
        } else if (entry.attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) {
            size = entry.attrs.filesize;
        }
        sum = sum > UINT64_MAX - size ? UINT64_MAX : sum + size;
    }
    return sum;
}

Status sftp_download_tree(JobSftpChannel& channel, const std::string& remote,
                          const std::string& local, TransferCounters& counters, int depth) {
    VASHEL_ASSIGN_OR_RETURN(auto attrs, remote_stat(channel, remote));
    if (!attrs_say_dir(attrs)) return download_file(channel, remote, local, counters, true);
    if (depth >= kMaxRemoteDepth) {
        return unexpected(fmt::format("directory tree too deep: {}", remote));
    }
    if (auto made = create_local_dirs(local); !made.has_value()) {
        return unexpected(fmt::format("create dir {} failed: {}", shown_path(local), made.error()));
    }
    VASHEL_ASSIGN_OR_RETURN(auto entries, remote_list(channel, remote));
    for (const RemoteEntry& entry : entries) {
        const std::string child_remote = join_remote(remote, entry.name);
        const std::string child_local = join_local(local, shown_path(entry.name));
        if (attrs_say_dir(entry.attrs)) {
            VASHEL_TRY(sftp_download_tree(channel, child_remote, child_local, counters, depth + 1));
        } else {
            VASHEL_TRY(download_file(channel, child_remote, child_local, counters, false));
        }
    }
    return ok_status();
}

Status sftp_upload_tree(JobSftpChannel& channel, const std::string& local,
                        const std::string& remote, TransferCounters& counters,
                        DirAncestry& ancestry) {
    struct stat st {};
    if (::stat(local.c_str(), &st) != 0) {
        return unexpected(
            fmt::format("stat {} failed: {}", shown_path(local), last_os_error_text()));
    }
    if (S_ISREG(st.st_mode)) return upload_file(channel, local, remote, counters);
    if (!S_ISDIR(st.st_mode)) {
        return unexpected(fmt::format("unsupported local path: {}", shown_path(local)));
    }
    VASHEL_TRY(enter_local_dir(ancestry, st.st_dev, st.st_ino, local));
    {
        // An existing directory is reused; a real failure shows when a file inside fails.
        auto guard = channel.session().lock();
        (void)libssh2_sftp_mkdir_ex(channel.raw(), remote.data(),
                                    static_cast<unsigned>(remote.size()), 0755);
    }
    VASHEL_ASSIGN_OR_RETURN(
        auto names, read_local_dir(local, "readdir {} failed: {}", "entry read failed: {}"));
    for (const std::string& name : names) {
        VASHEL_TRY(sftp_upload_tree(channel, join_local(local, name),
                                    join_remote(remote, shown_path(name)), counters, ancestry));
    }
    ancestry.pop_back();
    return ok_status();
}

Expected<std::string> run_sftp_download(const SftpDownloadJob& job, TransferCounters& counters) {
    VASHEL_ASSIGN_OR_RETURN(auto channel, open_job_sftp_channel(job.sftp_id));
    const std::string remote(trim_white_space(job.remote_path));
    const std::string dir = job_local_path(job.local_dest_dir);
    std::optional<std::string> name = job_dest_name(job.dest_name);
    if (!name) {
        if (auto own = remote_last_component(remote)) name = shown_path(*own);
    }
    if (!name) return unexpected("invalid remote path");
    const std::string target = join_local(dir, *name);
    VASHEL_ASSIGN_OR_RETURN(counters.total, sftp_tree_size(*channel, remote));
    VASHEL_TRY(sftp_download_tree(*channel, remote, target, counters));
    counters.finish();
    return shown_path(target);
}

Expected<std::string> run_sftp_upload(const SftpUploadJob& job, TransferCounters& counters) {
    VASHEL_ASSIGN_OR_RETURN(auto channel, open_job_sftp_channel(job.sftp_id));
    const std::string local = job_local_path(job.local_path);
    const std::string dir(trim_white_space(job.remote_dest_dir));
    std::optional<std::string> name = job_dest_name(job.dest_name);
    if (!name) {
        if (auto own = local_last_component(local)) name = shown_path(*own);
    }
    if (!name) return unexpected("invalid local path");
    const std::string target = join_local(dir, *name);
    DirAncestry ancestry;
    VASHEL_ASSIGN_OR_RETURN(counters.total, local_tree_size(local, ancestry));
    VASHEL_TRY(sftp_upload_tree(*channel, local, target, counters, ancestry));
    counters.finish();
    return target;
}

}  // namespace vashel
