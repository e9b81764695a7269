/*
 * Runs transfer jobs on background threads and reports them through JSON events and a log file.
 * Enqueueing makes sure the channel and enough workers exist, announces the job as queued and
 * sends it; a worker then takes it, calls the queue's runner and reports it as completed,
 * cancelled or failed. A cancel only records the job's id in a process-wide set, which is checked
 * before the runner is called and is open to running jobs through the same check. Workers share
 * one receiver and a limit that can change at any time; those above the limit idle instead of
 * ending.
 */
#include "transfer/transfer_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "config/config.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/events.h"
#include "core/fd.h"
#include "core/registry.h"
#include "core/thread.h"
#include "transfer/transfer_job.h"

namespace vashel {

namespace {

// Bounds both the wait for a job and the sleep of an idle worker, and so how long a changed limit
// can go unnoticed by a worker that is not running a job.
constexpr auto kIdlePoll = std::chrono::milliseconds(120);
constexpr off_t kLogRotateBytes = 5 * 1024 * 1024;
constexpr const char* kEventName = "transfer-queue-event";
// A runner reports a cancel by returning exactly this error text; any other text counts as a
// failure.
constexpr const char* kCancelled = "CANCELLED";

using CancelledSet = std::unordered_set<std::string>;

// Never deleted, so worker threads still running while the process exits can go on using it.
LockedRegistry<CancelledSet>& cancelled_transfer_jobs() {
    static auto* set = new LockedRegistry<CancelledSet>("lock error");
    return *set;
}

// If the lock fails the id just stays in the set; ids carry a counter, so no later job of this
// process meets it.
void forget_cancellation(const std::string& job_id) {
    auto set = cancelled_transfer_jobs().lock();
    if (set.has_value()) (*set.value()).erase(job_id);
}

std::string temp_dir() {
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') return "/tmp";
    return dir;
}

// The effective user must own the file, and links, fifos and directories do not pass.
bool owned_regular_file(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

// The two optional fields are written as null when absent, so every event has the same five keys.
Json to_json(const TransferJobEvent& event) {
    Json out = Json::object();
    out["jobId"] = event.job_id;
    out["status"] = event.status;
    out["progress"] = event.progress;
    out["message"] = event.message ? Json(*event.message) : Json();
    out["resultPath"] = event.result_path ? Json(*event.result_path) : Json();
    return out;
}

void emit_transfer_job_event(const std::string& job_id, std::string_view status, uint8_t progress,
                             std::optional<std::string> message,
                             std::optional<std::string> result_path) {
    try {
        emit_event(kEventName,
                   to_json(TransferJobEvent{job_id, std::string(status), progress,
                                            std::move(message), std::move(result_path)}));
    } catch (...) {
        // A failed emission never changes the job's outcome.
    }
}

// Only a rise is reported: percentages 3, 3, 2, 7 give events for 3 and 7.
void report_transfer_progress(TransferProgress& progress, uint8_t percent) {
    if (percent <= progress.last_percent) return;
    progress.last_percent = percent;
    emit_transfer_job_event(progress.job_id, "copying", percent, std::nullopt, std::nullopt);
}

// Logging is best effort: any failure, exceptions included, drops the line and leaves the job
// alone.
void transfer_queue_log(std::string_view message) {
    try {
        const std::string path = temp_dir() + "/vashel-transfer-queue.log";
        struct stat st {};
        // lstat looks at the path itself, not at what a link points to. Rotation replaces an
        // earlier ".1" file, so one old log is kept.
        if (::lstat(path.c_str(), &st) == 0 && owned_regular_file(st) &&
            st.st_size > kLogRotateBytes) {
            (void)::rename(path.c_str(), (path + ".1").c_str());
        }
        ScopedFd fd(
            ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) return;
        // The path may have changed since the check above, so the file actually opened is checked
        // again before anything is written.
        if (::fstat(fd.get(), &st) != 0 || !owned_regular_file(st)) return;
        const std::string line = fmt::format("{} {}\n", now_unix_ms(), message);
        (void)!::write(fd.get(), line.data(), line.size());
    } catch (...) {
    }
}

// Falls back to 1 when no configuration can be loaded, and keeps the setting within 1 to 16: 0
// becomes 1 and 40 becomes 16.
uint32_t max_parallel_transfer_jobs() {
    const auto config = config_if_loaded(load_config());
    if (!config) return 1;
    const uint32_t value = config->file_transfer_settings.max_parallel_job_transfer_queue;
    return std::clamp<uint32_t>(value, 1, 16);
}

// The counter separates ids made in the same millisecond, and the time separates those of
// different runs.
std::string next_transfer_job_id() {
    static std::atomic<uint64_t> counter{1};
    return fmt::format("tx-{}-{}", now_unix_ms(), counter.fetch_add(1));
}

// A failed lock reads as not cancelled, so the job goes on.
bool is_transfer_job_cancelled(const std::string& job_id) {
    auto set = cancelled_transfer_jobs().lock();
    if (!set.has_value()) return false;
    return (*set.value()).contains(job_id);
}

Status transfer_cancel_job(const std::string& job_id) {
    {
        VASHEL_ASSIGN_OR_RETURN(auto set, cancelled_transfer_jobs().lock());
        (*set).insert(job_id);
    }
    transfer_queue_log(fmt::format("{} cancel requested", job_id));
    return ok_status();
}

// Owned jointly by the queue and its workers, so a worker may still use it after the queue object
// is gone.
struct TransferQueue::Shared {
    struct State {
        // Empty until the first start and again after the destructor; resetting it is what lets
        // the channel close.
        std::optional<Sender<TransferJob>> sender;
        uint32_t spawned = 0;
    };

    TransferRunner runner;
    ThreadStarter starter;
    std::atomic<uint32_t> limit{1};
    std::atomic<bool> closed{false};
    LockedRegistry<State> state{"transfer queue lock error"};
    // Lets one worker at a time wait on the receiver; the state lock is not needed for that.
    std::mutex receiver_mutex;
    std::optional<Receiver<TransferJob>> receiver;
};

namespace {

void run_one(TransferQueue::Shared& shared, TransferJob job) {
    const std::string& id = job.job_id;
    emit_transfer_job_event(id, "copying", 0, "Transfer started", std::nullopt);
    transfer_queue_log(fmt::format("{} started", id));
    if (is_transfer_job_cancelled(id)) {
        emit_transfer_job_event(id, "cancelled", 0, "Transfer cancelled", std::nullopt);
        transfer_queue_log(fmt::format("{} cancelled before start", id));
        forget_cancellation(id);
        return;
    }
    TransferProgress progress{id, 0};
    // This text remains when something other than a std::exception is thrown, since that handler
    // is empty.
    Expected<std::string> result = unexpected("transfer job failed");
    try {
        result = shared.runner(job, progress);
    } catch (const std::exception& e) {
        result = unexpected(fmt::format("transfer job failed: {}", e.what()));
    } catch (...) {
    }
    if (result.has_value()) {
        emit_transfer_job_event(id, "completed", 100, "Transfer completed", result.value());
        transfer_queue_log(fmt::format("{} completed", id));
    } else if (result.error() == kCancelled) {
        emit_transfer_job_event(id, "cancelled", 0, "Transfer cancelled", std::nullopt);
        transfer_queue_log(fmt::format("{} cancelled", id));
    } else {
        emit_transfer_job_event(id, "error", 0, result.error(), std::nullopt);
        transfer_queue_log(fmt::format("{} failed: {}", id, result.error()));
    }
    // Comes after the outcome is reported; a cancel that arrived once the runner had returned is
    // dropped here without effect.
    forget_cancellation(id);
}

void transfer_queue_worker(const std::shared_ptr<TransferQueue::Shared>& shared, uint32_t index) {
    while (true) {
        const uint32_t limit = shared->limit.load();
        // With a limit of 2, workers 0 and 1 take jobs and worker 2 sleeps. The limit counts as at
        // least 1, so worker 0 is never parked. A parked worker does not touch the channel, so it
        // needs the closed flag to know when to end.
        if (index >= std::max<uint32_t>(limit, 1)) {
            if (shared->closed.load()) return;
            std::this_thread::sleep_for(kIdlePoll);
            continue;
        }
        TransferJob job;
        {
            // Covers the wait but not the job, so another worker can wait for the next job while
            // this one runs.
            std::lock_guard<std::mutex> lock(shared->receiver_mutex);
            // The limit may have dropped while this worker waited for the receiver.
            if (index >= std::max<uint32_t>(shared->limit.load(), 1)) continue;
            const RecvStatus status =
                shared->receiver->recv_until(job, std::chrono::steady_clock::now() + kIdlePoll);
            if (status == RecvStatus::Closed) return;
            if (status == RecvStatus::Empty) continue;
        }
        run_one(*shared, std::move(job));
    }
}

}  // namespace

TransferQueue::TransferQueue(TransferRunner runner, ThreadStarter starter)
    : m_shared(std::make_shared<Shared>()) {
    m_shared->runner = std::move(runner);
    m_shared->starter = starter ? std::move(starter) : ThreadStarter(start_thread);
}

// Takes the state even if poisoned, because the sender has to go in any case. Nothing is joined:
// active workers end when the channel reports closed, parked ones when they see the flag.
TransferQueue::~TransferQueue() {
    bool poisoned = false;
    auto state = m_shared->state.lock_even_if_poisoned(poisoned);
    state->sender.reset();
    m_shared->closed.store(true);
}

// Runs on every enqueue. A higher limit adds the workers still lacking; a lower one ends none:
// after start(4) and start(2) four threads exist and two take jobs.
Status TransferQueue::start(uint32_t limit) {
    m_shared->limit.store(limit);
    VASHEL_ASSIGN_OR_RETURN(auto state, m_shared->state.lock());
    if (!state->sender) {
        auto [sender, receiver] = bounded_channel<TransferJob>(std::numeric_limits<size_t>::max());
        state->sender.emplace(std::move(sender));
        {
            // The receiver must be in place before the first worker starts, since workers use it
            // without checking.
            std::lock_guard<std::mutex> lock(m_shared->receiver_mutex);
            m_shared->receiver.emplace(std::move(receiver));
        }
        state->spawned = 0;
    }
    // At least one worker, whatever the limit says: a queue without workers would lose jobs.
    while (state->spawned < std::max<uint32_t>(limit, 1)) {
        const uint32_t index = state->spawned;
        std::shared_ptr<Shared> shared = m_shared;
        auto started = m_shared->starter(fmt::format("transfer-{}", index),
                                         [shared, index] { transfer_queue_worker(shared, index); });
        if (!started.has_value()) {
            // Workers already started stay counted, so the next call carries on from the one that
            // failed.
            return unexpected(fmt::format("failed to start transfer worker: {}", started.error()));
        }
        ++state->spawned;
    }
    return ok_status();
}

Expected<std::string> TransferQueue::enqueue(TransferJobKind kind, uint32_t limit) {
    VASHEL_TRY(start(limit));
    std::optional<Sender<TransferJob>> sender;
    {
        VASHEL_ASSIGN_OR_RETURN(auto state, m_shared->state.lock());
        // Works on a copy of the sender, so the state lock is free again before the event goes out
        // and the job is sent.
        sender.emplace(*state->sender);
    }
    std::string id = next_transfer_job_id();
    // "queued" goes out before a worker can see the job, so every job's events start with it.
    emit_transfer_job_event(id, "queued", 0, "Queued", std::nullopt);
    // A value coming back means the send failed. The job was already announced as queued, so it
    // also gets an error event to close it.
    if (sender->try_send(TransferJob{id, std::move(kind)}).has_value()) {
        const std::string text = "failed to queue transfer: sending on a closed channel";
        emit_transfer_job_event(id, "error", 0, text, std::nullopt);
        transfer_queue_log(fmt::format("{} failed: {}", id, text));
        return unexpected(text);
    }
    transfer_queue_log(fmt::format("{} queued", id));
    return id;
}

uint32_t TransferQueue::spawned() {
    bool poisoned = false;
    return m_shared->state.lock_even_if_poisoned(poisoned)->spawned;
}

void TransferQueue::poison_for_test() {
    m_shared->state.poison_for_test();
}

// Never destroyed, so its workers are not told to stop at process exit.
TransferQueue& transfer_queue() {
    static auto* queue = new TransferQueue([](const TransferJob& job, TransferProgress& progress) {
        return run_transfer_job(job, progress);
    });
    return *queue;
}

Expected<std::string> transfer_enqueue(TransferJobKind kind) {
    // The limit is read from the configuration each time, so a changed setting takes effect with
    // the next job enqueued.
    return transfer_queue().enqueue(std::move(kind), max_parallel_transfer_jobs());
}

}  // namespace vashel
