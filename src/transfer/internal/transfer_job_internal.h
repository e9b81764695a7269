// Pieces shared by the kinds of transfer job: the counters with their progress and cancellation
// test, the local writer that replaces a target only when complete, and the local tree walks.
// All run on the job's worker thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/expected.h"
#include "core/fd.h"
#include "transfer/transfer_queue.h"

namespace vashel {

inline constexpr const char* kTransferCancelled = "CANCELLED";
inline constexpr size_t kLocalChunk = 64 * 1024;

struct TransferCounters {
    uint64_t copied = 0;
    uint64_t total = 0;
    TransferProgress& progress;

    bool cancelled() const;
    // Adds moved bytes (saturating) and reports the percent.
    void add(uint64_t bytes);
    void finish() { report_transfer_progress(progress, 100); }
};

// (device, inode) of the directories above the current one in a local walk.
using DirAncestry = std::vector<std::pair<dev_t, ino_t>>;

// Writes a local file through a temporary sibling that is renamed over the target by commit();
// dropped without commit, the sibling is removed and an existing target keeps its content.
class LocalFileWriter {
  public:
    // Fails with the system's text (a directory at the target gives EISDIR's).
    static Expected<LocalFileWriter> create(const std::string& target);
    LocalFileWriter(LocalFileWriter&& other) noexcept;
    LocalFileWriter& operator=(LocalFileWriter&&) = delete;
    ~LocalFileWriter();

    Status write(std::string_view bytes);  // the system's text
    Status commit();                       // the system's text
    int fd() const { return m_fd.get(); }

  private:
    LocalFileWriter(std::string target, std::string sibling, ScopedFd fd)
        : m_target(std::move(target)), m_sibling(std::move(sibling)), m_fd(std::move(fd)) {}
    std::string m_target;
    std::string m_sibling;
    ScopedFd m_fd;
};

// Displayed form of a local path (invalid UTF-8 replaced).
std::string shown_path(std::string_view path);
// Trimmed and "~"-expanded.
std::string job_local_path(std::string_view path);
// The trimmed destName when not blank.
std::optional<std::string> job_dest_name(const std::optional<std::string>& dest_name);
// Ordinary path joining with "/" (an empty directory gives the name alone).
std::string join_local(const std::string& dir, std::string_view name);
// Creates `dir` with all missing parents; the system's text on failure.
Status create_local_dirs(const std::string& dir);
// The part of `path` before its last component, if any.
std::optional<std::string> local_parent(const std::string& path);

// Fails with "symbolic link loop: {}" when the directory `st` is already among `ancestry`.
Status enter_local_dir(DirAncestry& ancestry, dev_t dev, ino_t ino, const std::string& path);

Expected<uint64_t> local_tree_size(const std::string& path, DirAncestry& ancestry);
Status copy_local_tree(const std::string& source, const std::string& target,
                       TransferCounters& counters, DirAncestry& ancestry);
Status copy_local_file(const std::string& source, const std::string& target,
                       TransferCounters& counters);

// Reads one directory in the system's order: names other than "." and "..". Errors are
// "failed to read directory {}: {}" and "failed to read directory entry: {}" unless
// `open_text`/`entry_text` give other patterns.
Expected<std::vector<std::string>> read_local_dir(const std::string& path,
                                                  const char* open_text = nullptr,
                                                  const char* entry_text = nullptr);

// An S3 key's part below the prefix that maps inside the local target: not absolute and
// without ".." components.
bool key_part_stays_inside(std::string_view relative);

Expected<std::string> run_local_copy(const LocalCopyJob& job, TransferCounters& counters);
Expected<std::string> run_sftp_download(const SftpDownloadJob& job, TransferCounters& counters);
Expected<std::string> run_sftp_upload(const SftpUploadJob& job, TransferCounters& counters);
Expected<std::string> run_s3_download(const S3DownloadJob& job, TransferCounters& counters);
Expected<std::string> run_s3_upload(const S3UploadJob& job, TransferCounters& counters);

}  // namespace vashel
