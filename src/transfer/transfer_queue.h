// The background transfer queue: enqueue and cancel from any thread (the dispatcher's main
// thread), jobs run in arrival order on worker threads, at most the parallel limit at once, and
// report on "transfer-queue-event". A job owns its texts (an S3 secret key included, never logged).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/expected.h"
#include "core/json.h"
#include "s3/s3.h"

namespace vashel {

struct LocalCopyJob {
    std::string source_path;
    std::string destination_dir;
    std::optional<std::string> dest_name;
};
struct SftpDownloadJob {
    std::string sftp_id;
    std::string remote_path;
    std::string local_dest_dir;
    std::optional<std::string> dest_name;
};
struct SftpUploadJob {
    std::string sftp_id;
    std::string local_path;
    std::string remote_dest_dir;
    std::optional<std::string> dest_name;
};
struct S3DownloadJob {
    S3ConnectionArgs connection;
    std::string remote_path;
    std::string local_dest;
};
struct S3UploadJob {
    S3ConnectionArgs connection;
    std::string local_path;
    std::string remote_dest_dir;
    std::optional<std::string> dest_name;
};
using TransferJobKind =
    std::variant<LocalCopyJob, SftpDownloadJob, SftpUploadJob, S3DownloadJob, S3UploadJob>;

struct TransferJob {
    std::string job_id;
    TransferJobKind kind;
};

struct TransferJobEvent {
    std::string job_id;
    std::string status;  // "queued", "copying", "completed", "cancelled" or "error"
    uint8_t progress = 0;
    std::optional<std::string> message;
    std::optional<std::string> result_path;
};
Json to_json(const TransferJobEvent& event);

// The per-run progress context: the last whole percent sent for the job.
struct TransferProgress {
    std::string job_id;
    uint8_t last_percent = 0;
};
// Emits a "copying" event only when `percent` exceeds the last one sent.
void report_transfer_progress(TransferProgress& progress, uint8_t percent);

void emit_transfer_job_event(const std::string& job_id, std::string_view status, uint8_t progress,
                             std::optional<std::string> message,
                             std::optional<std::string> result_path);

// One line in vashel-transfer-queue.log of the temporary directory; never fails.
void transfer_queue_log(std::string_view message);

// maxParallelJobTransferQueue read afresh, within 1..16; 1 when the configuration cannot load.
uint32_t max_parallel_transfer_jobs();
// "tx-{ms}-{counter}", the counter starting at 1 per process.
std::string next_transfer_job_id();

bool is_transfer_job_cancelled(const std::string& job_id);
// Records the wish; the worker reports the outcome. Fails only with "lock error".
Status transfer_cancel_job(const std::string& job_id);

// Reads the limit, starts the queue, announces the job as "queued" and hands it to the workers;
// answers the new job id.
Expected<std::string> transfer_enqueue(TransferJobKind kind);

// The queue state; transfer_enqueue uses one process-wide instance running run_transfer_job.
// Separate instances (with their own runner and thread starter) serve the tests.
using TransferRunner = std::function<Expected<std::string>(const TransferJob&, TransferProgress&)>;
using ThreadStarter = std::function<Status(std::string name, std::function<void()> body)>;

class TransferQueue {
  public:
    explicit TransferQueue(TransferRunner runner, ThreadStarter starter = {});
    ~TransferQueue();  // closes the channel: idle workers end, queued jobs still run
    TransferQueue(const TransferQueue&) = delete;
    TransferQueue& operator=(const TransferQueue&) = delete;

    // Publishes `limit`, then starts the missing workers; "transfer queue lock error" or
    // "failed to start transfer worker: {}".
    Status start(uint32_t limit);
    Expected<std::string> enqueue(TransferJobKind kind, uint32_t limit);
    uint32_t spawned();
    void poison_for_test();

    struct Shared;

  private:
    std::shared_ptr<Shared> m_shared;
};

TransferQueue& transfer_queue();

}  // namespace vashel
