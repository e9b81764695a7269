/*
 * Registers the commands that queue file transfers and the one that cancels them. Each enqueue
 * body fills the job struct for its kind of transfer from the arguments and passes it to enqueue,
 * which replies with the id of the queued job. A bad argument returns early, so nothing is queued
 * from a half-filled job.
 */
#include "app/commands/register.h"
#include "app/dispatcher.h"
#include "transfer/transfer_queue.h"

namespace vashel {

namespace {

// The connection keys sit flat beside the job's own keys in the same arguments, so both S3
// commands share this reader. Keys are read in order and the first failure wins: with region and
// bucket both missing, the error is about region.
Expected<S3ConnectionArgs> s3_connection(const CommandArgs& args) {
    S3ConnectionArgs out;
    VASHEL_ASSIGN_OR_RETURN(out.endpoint, args.text("endpoint"));
    VASHEL_ASSIGN_OR_RETURN(out.region, args.text("region"));
    VASHEL_ASSIGN_OR_RETURN(out.access_key, args.text("accessKey"));
    VASHEL_ASSIGN_OR_RETURN(out.secret_key, args.text("secretKey"));
    VASHEL_ASSIGN_OR_RETURN(out.bucket, args.text("bucket"));
    return out;
}

// Each job struct converts implicitly to TransferJobKind at the call, so the type a body passes
// selects the kind of transfer. The job is moved on into the queue.
Expected<Json> enqueue(TransferJobKind kind) {
    VASHEL_ASSIGN_OR_RETURN(auto id, transfer_enqueue(std::move(kind)));
    return Json(id);
}

}  // namespace

void register_transfer_queue_commands(CommandTable& table) {
    table.set_body("transfer_enqueue_local_copy", [](const CommandArgs& args) -> Expected<Json> {
        LocalCopyJob job;
        VASHEL_ASSIGN_OR_RETURN(job.source_path, args.text("sourcePath"));
        VASHEL_ASSIGN_OR_RETURN(job.destination_dir, args.text("destinationDir"));
        // An absent destName is no error; the job is still queued and carries the optional as
        // read.
        VASHEL_ASSIGN_OR_RETURN(job.dest_name, args.opt_text("destName"));
        return enqueue(std::move(job));
    });
    table.set_body("transfer_enqueue_sftp_download", [](const CommandArgs& args) -> Expected<Json> {
        SftpDownloadJob job;
        VASHEL_ASSIGN_OR_RETURN(job.sftp_id, args.text("sftpId"));
        VASHEL_ASSIGN_OR_RETURN(job.remote_path, args.text("remotePath"));
        VASHEL_ASSIGN_OR_RETURN(job.local_dest_dir, args.text("localDestDir"));
        VASHEL_ASSIGN_OR_RETURN(job.dest_name, args.opt_text("destName"));
        return enqueue(std::move(job));
    });
    table.set_body("transfer_enqueue_sftp_upload", [](const CommandArgs& args) -> Expected<Json> {
        SftpUploadJob job;
        VASHEL_ASSIGN_OR_RETURN(job.sftp_id, args.text("sftpId"));
        VASHEL_ASSIGN_OR_RETURN(job.local_path, args.text("localPath"));
        VASHEL_ASSIGN_OR_RETURN(job.remote_dest_dir, args.text("remoteDestDir"));
        VASHEL_ASSIGN_OR_RETURN(job.dest_name, args.opt_text("destName"));
        return enqueue(std::move(job));
    });
    table.set_body("transfer_enqueue_s3_download", [](const CommandArgs& args) -> Expected<Json> {
        S3DownloadJob job;
        VASHEL_ASSIGN_OR_RETURN(job.connection, s3_connection(args));
        VASHEL_ASSIGN_OR_RETURN(job.remote_path, args.text("remotePath"));
        // Unlike the other jobs, this one takes a single localDest and reads no destName.
        VASHEL_ASSIGN_OR_RETURN(job.local_dest, args.text("localDest"));
        return enqueue(std::move(job));
    });
    table.set_body("transfer_enqueue_s3_upload", [](const CommandArgs& args) -> Expected<Json> {
        S3UploadJob job;
        VASHEL_ASSIGN_OR_RETURN(job.connection, s3_connection(args));
        VASHEL_ASSIGN_OR_RETURN(job.local_path, args.text("localPath"));
        VASHEL_ASSIGN_OR_RETURN(job.remote_dest_dir, args.text("remoteDestDir"));
        VASHEL_ASSIGN_OR_RETURN(job.dest_name, args.opt_text("destName"));
        return enqueue(std::move(job));
    });
    table.set_body("transfer_cancel_job", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto id, args.text("jobId"));
        // A failure to cancel becomes the reply's error; success replies with null.
        VASHEL_TRY(transfer_cancel_job(id));
        return Json();
    });
}

}  // namespace vashel
