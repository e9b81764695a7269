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

enum class LocalPlacement {
    Sibling,  // through a hidden sibling renamed over the target at the end
    Direct,   // at the target itself, which must not exist (inside a new tree's hidden directory)
};

// Writes a local file through a temporary sibling that is renamed over the target by commit();
// dropped without commit, the sibling is removed and an existing target keeps its content.
// Direct placement creates the target itself (exclusively) and removes it when dropped.
class LocalFileWriter {
  public:
    // Fails with the system's text (a directory at the target gives EISDIR's); anything else
    // that is not a regular file there is refused with "not a regular file".
    static Expected<LocalFileWriter> create(const std::string& target,
                                            LocalPlacement placement = LocalPlacement::Sibling);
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
    std::string m_sibling;  // the file written; the target itself for direct placement
    ScopedFd m_fd;
};

// The local side of a tree copy. A target that does not exist yet is built in a hidden sibling
// directory and renamed into place once by commit(), so no part of the tree ever shows under
// its final name; dropped without commit, that directory is removed. An existing target is
// merged into, each file through a sibling of its own.
class LocalTreeTarget {
  public:
    // Fails with the system's text; the target's parent must exist.
    static Expected<LocalTreeTarget> begin(const std::string& target);
    LocalTreeTarget(LocalTreeTarget&& other) noexcept;
    LocalTreeTarget& operator=(LocalTreeTarget&&) = delete;
    ~LocalTreeTarget();

    // Where the walk writes what belongs at `final_path` (the target or a path below it).
    std::string where(const std::string& final_path) const;
    LocalPlacement placement() const {
        return m_staging.empty() ? LocalPlacement::Sibling : LocalPlacement::Direct;
    }
    // Makes a directory of the tree at `path` (a where() path); an existing one is reused.
    Status make_dir(const std::string& path) const;  // the system's text
    Status commit();                                 // the system's text

  private:
    LocalTreeTarget(std::string target, std::string staging)
        : m_target(std::move(target)), m_staging(std::move(staging)) {}
    std::string m_target;
    std::string m_staging;  // empty when merging into an existing target
};

// One buffer per job, reused by every file that the kernel cannot copy by itself.
struct CopyBuffer {
    std::string bytes;
    char* get();
    size_t size() const { return kLocalChunk * 16; }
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

// One entry of a local tree as the sizing pass saw it, in walk order (a directory before what
// it holds); `relative` is empty for the top.
struct LocalTreeEntry {
    enum class Kind { Dir, File, Other };
    std::string relative;
    Kind kind = Kind::Other;
};

// Bytes below `path`, following links, with one status read per entry; stops with "CANCELLED"
// between entries once the job is cancelled (when `counters` is given), and records the
// entries into `entries` when given.
Expected<uint64_t> local_tree_size(const std::string& path, DirAncestry& ancestry,
                                   TransferCounters* counters = nullptr,
                                   std::vector<LocalTreeEntry>* entries = nullptr);
// Copies the entries of one sizing pass from `source` into `target`, without reading any
// entry's status again.
Status copy_local_tree(const std::string& source, const std::string& target,
                       const std::vector<LocalTreeEntry>& entries, TransferCounters& counters);
// One file's bytes, by the kernel where it can (copy_file_range), else through `buffer`.
Status copy_local_file(const std::string& source, const std::string& target,
                       TransferCounters& counters,
                       LocalPlacement placement = LocalPlacement::Sibling,
                       CopyBuffer* buffer = nullptr);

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
