// The SFTP kinds of transfer job, on an SFTP subsystem of the job's own: the session's lock is
// held only while it opens, so the job's requests interleave with the session's other users.
#include <fmt/format.h>

#include "core/unicode.h"
#include "transfer/internal/local_paths.h"
#include "transfer/internal/sftp_access.h"
#include "transfer/internal/transfer_job_internal.h"
#include "transfer/sftp_walks.h"

namespace vashel {

namespace {

// Both a failed lookup and a lookup that yields a null session end with the same text; only a
// failure to open the subsystem gets its own prefix.
Expected<std::unique_ptr<SftpChannel>> open_job_channel(const std::string& sftp_id) {
    VASHEL_ASSIGN_OR_RETURN(SftpSession session,
                            find_sftp_session(sftp_id, "SFTP session not found"));
    if (!session) return unexpected("SFTP session not found");
    auto channel = SftpChannel::open(std::move(session));
    if (!channel.has_value()) {
        return unexpected(fmt::format("SFTP subsystem error: {}", channel.error()));
    }
    return channel;
}

// Gives no name when the last component is missing or cannot stand as a single path component; the
// download then stops with "invalid remote path" unless the job names its target itself.
std::optional<std::string> remote_last_component(std::string_view path) {
    auto name = local_last_component(path);
    if (!name || !is_single_path_component(*name)) return std::nullopt;
    return name;
}

// The walks' hook for a job: its cancellation, and progress for every chunk moved.
SftpCopyHook job_hook(TransferCounters& counters) {
    // Holds the counters by reference, so the hook must not outlive them. A call with 0 bytes only
    // checks for cancellation.
    return [&counters](uint64_t bytes) -> Status {
        if (counters.cancelled()) return unexpected(kTransferCancelled);
        if (bytes > 0) counters.add(bytes);
        return ok_status();
    };
}

}  // namespace

Expected<std::string> run_sftp_download(const SftpDownloadJob& job, TransferCounters& counters) {
    VASHEL_ASSIGN_OR_RETURN(auto channel, open_job_channel(job.sftp_id));
    const std::string remote(trim_white_space(job.remote_path));
    const std::string dir = job_local_path(job.local_dest_dir);
    std::optional<std::string> name = job_dest_name(job.dest_name);
    // The job's own name wins; the remote path's last component is used only when the job gives
    // none.
    if (!name) {
        if (auto own = remote_last_component(remote)) name = shown_path(*own);
    }
    if (!name) return unexpected("invalid remote path");
    const std::string target = join_local(dir, *name);
    const SftpCopyHook hook = job_hook(counters);
    // Sizing comes first because progress needs the total, and it gets the same hook as the copy,
    // so a cancel can end the job before any data moves.
    VASHEL_ASSIGN_OR_RETURN(counters.total, sftp_tree_size(*channel, remote, hook));
    VASHEL_TRY(sftp_download_item(*channel, remote, target, hook));
    counters.finish();
    return shown_path(target);
}

Expected<std::string> run_sftp_upload(const SftpUploadJob& job, TransferCounters& counters) {
    VASHEL_ASSIGN_OR_RETURN(auto channel, open_job_channel(job.sftp_id));
    const std::string local = job_local_path(job.local_path);
    // The remote directory is only trimmed; it does not go through the local path handling that
    // the source gets.
    const std::string dir(trim_white_space(job.remote_dest_dir));
    std::optional<std::string> name = job_dest_name(job.dest_name);
    if (!name) {
        if (auto own = local_last_component(local)) name = shown_path(*own);
    }
    if (!name) return unexpected("invalid local path");
    const std::string target = join_local(dir, *name);
    // Starts empty for each job; the sizing walk gets it along with the counters.
    DirAncestry ancestry;
    VASHEL_ASSIGN_OR_RETURN(counters.total, local_tree_size(local, ancestry, &counters));
    VASHEL_TRY(sftp_upload_item(*channel, local, target, job_hook(counters)));
    counters.finish();
    return target;
}

}  // namespace vashel
