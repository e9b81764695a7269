/*
 * Runs one transfer job and carries out local copies itself, handing the SFTP and S3 kinds to
 * their own functions. A local copy first walks the source into a flat list of entries and a byte
 * total, then copies from that list. New data goes under a hidden sibling name and is renamed to
 * its target by a commit; a writer or tree that is dropped without a commit deletes what it made,
 * so error paths simply return. TransferCounters runs through the walk and the copy, carrying byte
 * counts to the progress report and cancellation back.
 */
#include "transfer/transfer_job.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/error_text.h"
#include "core/fd_io.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "transfer/internal/local_paths.h"
#include "transfer/internal/transfer_job_internal.h"
#include "transfer/local_files.h"

namespace vashel {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The comparison is made on kMax - b, which cannot wrap, where a + b could. With a = kMax - 1 and
// b = 5 the result is kMax.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > kMax - b ? kMax : a + b;
}

// closedir also closes the descriptor that fdopendir took over, so that descriptor must not be
// closed a second time.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The name lies in the target's own directory so that the later rename stays within one directory.
// The process id separates processes and the counter separates calls: for /a/b.txt, process 41 and
// counter 0 it is /a/.b.txt.41-0.part. A leftover may still hold the name, so callers create it
// exclusively and retry.
std::string sibling_name(const std::string& target) {
    static std::atomic<uint64_t> counter{0};
    const auto parent = local_parent(target);
    const std::string name = local_last_component(target).value_or("file");
    const std::string hidden =
        fmt::format(".{}.{}-{}.part", name, ::getpid(), counter.fetch_add(1));
    return parent ? join_local(*parent, hidden) : hidden;
}

}  // namespace

// An empty transfer counts as complete, which also avoids dividing by zero. The result rounds
// down, so 1 of 3 bytes gives 33 and 100 appears only once copied reaches total.
uint8_t transfer_percent(uint64_t copied, uint64_t total) {
    if (total == 0) return 100;
    // Exact in 128 bits, so byte counts near the 64-bit limit still give the right percent.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(copied) * 100 / total;
    // Copied can pass total when a file grew after it was measured. The cap has to come before the
    // cast: 300 percent would otherwise wrap to 44.
    return static_cast<uint8_t>(scaled > 100 ? 100 : scaled);
}

bool TransferCounters::cancelled() const {
    return is_transfer_job_cancelled(progress.job_id);
}

// The copy loops here call this after the bytes are written, so the reported percentage never runs
// ahead of the output.
void TransferCounters::add(uint64_t bytes) {
    copied = saturating_add(copied, bytes);
    report_transfer_progress(progress, transfer_percent(copied, total));
}

// Direct placement creates the target under its own name and fails if it exists. Otherwise the
// data goes to a sibling, and an existing target stays untouched until commit.
Expected<LocalFileWriter> LocalFileWriter::create(const std::string& target,
                                                  LocalPlacement placement) {
    // O_EXCL makes the open fail on an existing name, so the writer only ever deletes a file it
    // created itself.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY;
    if (placement == LocalPlacement::Direct) {
        ScopedFd fd(::open(target.c_str(), kFlags, 0666));
        if (!fd.valid()) return unexpected(last_os_error_text());
        return LocalFileWriter(target, target, std::move(fd));
    }
    // Each attempt draws a fresh counter value and so a new name; only a name already taken leads
    // to another round.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string sibling = sibling_name(target);
        ScopedFd fd(::open(sibling.c_str(), kFlags, 0666));
        if (!fd.valid()) {
            if (errno == EEXIST) continue;
            return unexpected(last_os_error_text());
        }
        // The one look at the target: a directory there is refused before any byte moves, and
        // a replaced file keeps its permission bits, as an overwrite in place would.
        struct stat st {};
        // A failed stat, as for a target that does not exist yet, is no error: the sibling then
        // keeps the mode it was created with.
        if (::stat(target.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                // No writer owns the sibling yet, so no destructor would remove it; it has to be
                // closed and unlinked by hand.
                fd.reset();
                (void)::unlink(sibling.c_str());
                return unexpected(os_error_text(EISDIR));
            }
            if (!S_ISREG(st.st_mode)) {
                // A FIFO, device or socket is never replaced by a file.
                fd.reset();
                (void)::unlink(sibling.c_str());
                return unexpected("not a regular file");
            }
            (void)::fchmod(fd.get(), st.st_mode & 07777);
        }
        return LocalFileWriter(target, std::move(sibling), std::move(fd));
    }
    return unexpected(os_error_text(EEXIST));
}

// The name is exchanged for an empty one because an empty m_sibling is what tells the destructor
// to delete nothing. A plain move leaves the old string's value unspecified, and the moved-from
// writer might delete the file.
LocalFileWriter::LocalFileWriter(LocalFileWriter&& other) noexcept
    : m_target(std::move(other.m_target)),
      m_sibling(std::exchange(other.m_sibling, std::string())),
      m_fd(std::move(other.m_fd)) {}

// A name still set here means that commit did not succeed. With Direct placement that name is the
// target itself, so a partial target is removed too.
LocalFileWriter::~LocalFileWriter() {
    if (m_sibling.empty()) return;
    m_fd.reset();
    (void)::unlink(m_sibling.c_str());
}

Status LocalFileWriter::write(std::string_view bytes) {
    return write_all_fd(m_fd.get(), bytes);
}

// A delayed write error may only surface at close, so its result decides whether the file is put
// in place. The descriptor is released first so that the destructor cannot close it again. On
// failure the name stays set and the destructor deletes the file.
Status LocalFileWriter::commit() {
    if (::close(m_fd.release()) != 0) return unexpected(last_os_error_text());
    // With Direct placement both names are equal and there is nothing to rename. Otherwise rename
    // replaces an existing target in one step, so readers see either the old file or the whole new
    // one.
    if (m_sibling != m_target && ::rename(m_sibling.c_str(), m_target.c_str()) != 0) {
        return unexpected(last_os_error_text());
    }
    // Must follow the rename: from here on the destructor leaves the file alone, which with Direct
    // placement would otherwise delete the finished copy.
    m_sibling.clear();
    return ok_status();
}

// lstat makes a dangling symbolic link count as an existing target. An existing target gets an
// empty staging name, which makes the other methods work in place; a missing one gets a fresh
// staging directory.
Expected<LocalTreeTarget> LocalTreeTarget::begin(const std::string& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) return LocalTreeTarget(target, std::string());
    if (errno != ENOENT) return unexpected(last_os_error_text());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string staging = sibling_name(target);
        if (::mkdir(staging.c_str(), 0777) == 0) return LocalTreeTarget(target, std::move(staging));
        if (errno != EEXIST) return unexpected(last_os_error_text());
    }
    return unexpected(os_error_text(EEXIST));
}

LocalTreeTarget::LocalTreeTarget(LocalTreeTarget&& other) noexcept
    : m_target(std::move(other.m_target)),
      m_staging(std::exchange(other.m_staging, std::string())) {}

// Nothing is staged after a commit, after a move or when working in place. Errors of the removal
// are dropped, as a destructor has no caller to tell.
LocalTreeTarget::~LocalTreeTarget() {
    if (m_staging.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(m_staging, ec);
}

// Swaps the target prefix for the staging directory: with target /d/t and staging /d/.t.41-0.part,
// /d/t/a/b becomes /d/.t.41-0.part/a/b. The prefix is compared by characters, not components, so
// callers pass the target itself or a path below it.
std::string LocalTreeTarget::where(const std::string& final_path) const {
    if (m_staging.empty() || !final_path.starts_with(m_target)) return final_path;
    return m_staging + final_path.substr(m_target.size());
}

// Expects a path that has been through where(). The staging root was already made by begin and is
// accepted. When working in place an existing directory is accepted as well, so trees merge;
// inside staging everything is new and an existing name is an error.
Status LocalTreeTarget::make_dir(const std::string& path) const {
    if (!m_staging.empty() && path == m_staging) return ok_status();
    if (::mkdir(path.c_str(), 0777) == 0) return ok_status();
    if (errno == EEXIST && m_staging.empty()) return create_local_dirs(path);
    return unexpected(last_os_error_text());
}

Status LocalTreeTarget::commit() {
    if (m_staging.empty()) return ok_status();
    // The target was absent at begin. Should a directory have appeared there since, rename
    // succeeds only if it is empty, so foreign contents are not overwritten.
    if (::rename(m_staging.c_str(), m_target.c_str()) != 0) {
        return unexpected(last_os_error_text());
    }
    m_staging.clear();
    return ok_status();
}

// Allocates on first use, so a copy that the kernel does entirely never pays for the buffer. Later
// calls keep the same storage while the size is unchanged.
char* CopyBuffer::get() {
    if (bytes.size() != size()) bytes.resize(size());
    return bytes.data();
}

// File names may hold bytes that are not UTF-8. The result is for messages and reports; opening it
// could miss the file.
std::string shown_path(std::string_view path) {
    return utf8_lossy(path);
}

std::string job_local_path(std::string_view path) {
    return normalize_local_path(path);
}

// A name of nothing but white space counts as not given, and run_local_copy then falls back to the
// source's own last component.
std::optional<std::string> job_dest_name(const std::optional<std::string>& dest_name) {
    if (!dest_name) return std::nullopt;
    std::string name(trim_white_space(*dest_name));
    if (name.empty()) return std::nullopt;
    return name;
}

// A name that starts with a slash replaces the directory. "a" and "b" give "a/b", and "/" and
// "etc" give "/etc" without a doubled slash.
std::string join_local(const std::string& dir, std::string_view name) {
    if (name.starts_with('/') || dir.empty()) return std::string(name);
    if (dir.back() == '/') return dir + std::string(name);
    return dir + "/" + std::string(name);
}

// The root is its own parent and a bare name has an empty one; both give none, which also ends any
// climb towards the root.
std::optional<std::string> local_parent(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (parent.empty() || parent == path) return std::nullopt;
    return parent.string();
}

Status create_local_dirs(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return unexpected(error_code_text(ec));
    return ok_status();
}

// Directories are recognised by device and inode, since a loop through a link yields ever new
// paths. If a/loop points to a, its pair equals the one pushed for a and is refused. The list must
// hold open ancestors only, so the caller pops the pair when it leaves the directory.
Status enter_local_dir(DirAncestry& ancestry, dev_t dev, ino_t ino, const std::string& path) {
    const auto key = std::make_pair(dev, ino);
    if (std::find(ancestry.begin(), ancestry.end(), key) != ancestry.end()) {
        return unexpected(fmt::format("symbolic link loop: {}", shown_path(path)));
    }
    ancestry.push_back(key);
    return ok_status();
}

// The texts are run-time format strings that the compiler cannot check: open_text is given the
// path and the error, entry_text the error alone. A null text selects the default.
Expected<std::vector<std::string>> read_local_dir(const std::string& path, const char* open_text,
                                                  const char* entry_text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DirHandle reader(fd >= 0 ? ::fdopendir(fd) : nullptr);
    if (!reader) {
        // Saved first because close may change errno. The descriptor is still owned here, as
        // fdopendir takes it over only on success.
        const int code = errno;
        if (fd >= 0) ::close(fd);
        return unexpected(
            fmt::format(fmt::runtime(open_text ? open_text : "failed to read directory {}: {}"),
                        shown_path(path), os_error_text(code)));
    }
    std::vector<std::string> names;
    while (true) {
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // it is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(reader.get());
        if (entry == nullptr) {
            if (errno == 0) return names;
            return unexpected(fmt::format(
                fmt::runtime(entry_text ? entry_text : "failed to read directory entry: {}"),
                last_os_error_text()));
        }
        const std::string_view name(entry->d_name);
        // Following these two would lead the walk back into the directory itself or up to its
        // parent.
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
}

namespace {

// Lists a directory before its contents, an order copy_local_tree needs so that each parent exists
// before its children. stat follows links, so a link is measured as what it points to. Entries of
// other kinds count zero bytes and are still listed; the copy is what refuses them.
Expected<uint64_t> tree_size(const std::string& path, const std::string& relative,
                             DirAncestry& ancestry, TransferCounters* counters,
                             std::vector<LocalTreeEntry>* entries) {
    if (counters != nullptr && counters->cancelled()) return unexpected(kTransferCancelled);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return unexpected(
            fmt::format("failed to stat {}: {}", shown_path(path), last_os_error_text()));
    }
    using Kind = LocalTreeEntry::Kind;
    const Kind kind = S_ISREG(st.st_mode)   ? Kind::File
                      : S_ISDIR(st.st_mode) ? Kind::Dir
                                            : Kind::Other;
    if (entries != nullptr) entries->push_back(LocalTreeEntry{relative, kind});
    if (kind == Kind::File) return static_cast<uint64_t>(st.st_size);
    if (kind == Kind::Other) return uint64_t{0};
    VASHEL_TRY(enter_local_dir(ancestry, st.st_dev, st.st_ino, path));
    // All names are read before descending, so no directory stays open during the recursion and
    // deep trees do not use up descriptors.
    VASHEL_ASSIGN_OR_RETURN(auto names, read_local_dir(path));
    uint64_t sum = 0;
    for (const std::string& name : names) {
        VASHEL_ASSIGN_OR_RETURN(
            uint64_t size,
            tree_size(join_local(path, name), relative.empty() ? name : join_local(relative, name),
                      ancestry, counters, entries));
        sum = saturating_add(sum, size);
    }
    // Leaving the directory lets another link reach it again without being taken for a loop. Error
    // returns skip this, so the ancestry is not reusable after a failure.
    ancestry.pop_back();
    return sum;
}

// The kernel's copy, in pieces so that progress and cancellation keep their pace. None when
// the file systems cannot do it (nothing was written then).
std::optional<Status> kernel_copy(int in, int out, const std::string& target,
                                  TransferCounters& counters) {
    constexpr size_t kPiece = 8 * 1024 * 1024;
    // Falling back is allowed only while this is false: both descriptors are then still at their
    // start and nothing has been counted.
    bool moved = false;
    while (true) {
        if (counters.cancelled()) return unexpected(kTransferCancelled);
        // Null offsets make the call use and advance the descriptors' own positions, so each round
        // continues where the last one stopped. A call may move less than a piece; 20 MiB takes at
        // least three calls that move data.
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kPiece, 0);
        if (n == 0) return ok_status();
        if (n > 0) {
            moved = true;
            counters.add(static_cast<uint64_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        const bool unsupported = errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                                 errno == EOPNOTSUPP || errno == EPERM || errno == EBADF;
        if (unsupported && !moved) return std::nullopt;
        // A read failure and a write failure look alike here; the write side names the cause.
        return unexpected(
            fmt::format("failed to write {}: {}", shown_path(target), last_os_error_text()));
    }
}

}  // namespace

// Entries are appended, so the list should start empty. The first one is the path itself, with an
// empty relative name, and callers read the kind of the source from it.
Expected<uint64_t> local_tree_size(const std::string& path, DirAncestry& ancestry,
                                   TransferCounters* counters,
                                   std::vector<LocalTreeEntry>* entries) {
    return tree_size(path, std::string(), ancestry, counters, entries);
}

// Paths in error texts are the final ones, while where() gives the place actually written. An
// early return drops the tree and with it any staging directory; when an existing target is being
// merged into, files finished before the error stay.
Status copy_local_tree(const std::string& source, const std::string& target,
                       const std::vector<LocalTreeEntry>& entries, TransferCounters& counters) {
    auto tree = LocalTreeTarget::begin(target);
    if (!tree.has_value()) {
        return unexpected(
            fmt::format("failed to create directory {}: {}", shown_path(target), tree.error()));
    }
    // Shared by all files, so the fallback loop allocates at most once per tree.
    CopyBuffer buffer;
    for (const LocalTreeEntry& entry : entries) {
        if (counters.cancelled()) return unexpected(kTransferCancelled);
        const std::string from =
            entry.relative.empty() ? source : join_local(source, entry.relative);
        const std::string to = entry.relative.empty() ? target : join_local(target, entry.relative);
        switch (entry.kind) {
            case LocalTreeEntry::Kind::Dir:
                if (auto made = tree->make_dir(tree->where(to)); !made.has_value()) {
                    return unexpected(fmt::format("failed to create directory {}: {}",
                                                  shown_path(to), made.error()));
                }
                break;
            case LocalTreeEntry::Kind::File:
                VASHEL_TRY(
                    copy_local_file(from, tree->where(to), counters, tree->placement(), &buffer));
                break;
            case LocalTreeEntry::Kind::Other:
                return unexpected(fmt::format("unsupported source type: {}", shown_path(from)));
        }
    }
    // Runs only after the last entry, so a staged tree appears under its target name complete and
    // in one step.
    if (auto done = tree->commit(); !done.has_value()) {
        return unexpected(
            fmt::format("failed to create directory {}: {}", shown_path(target), done.error()));
    }
    return ok_status();
}

// Opens the source before creating the output, so an unreadable source leaves nothing behind.
// Every return before commit lets the writer's destructor remove the partial file.
Status copy_local_file(const std::string& source, const std::string& target,
                       TransferCounters& counters, LocalPlacement placement, CopyBuffer* buffer) {
    ScopedFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!in.valid()) {
        return unexpected(
            fmt::format("failed to open {}: {}", shown_path(source), last_os_error_text()));
    }
    auto out = LocalFileWriter::create(target, placement);
    if (!out.has_value()) {
        return unexpected(fmt::format("failed to create {}: {}", shown_path(target), out.error()));
    }
    // Two layers: an empty optional asks for the read and write loop below, while a held status is
    // the final outcome of the kernel's copy.
    std::optional<Status> copied = kernel_copy(in.get(), out->fd(), target, counters);
    if (!copied) {
        CopyBuffer own;
        CopyBuffer& chunk = buffer != nullptr ? *buffer : own;
        char* data = chunk.get();
        while (true) {
            if (counters.cancelled()) return unexpected(kTransferCancelled);
            const ssize_t n = ::read(in.get(), data, chunk.size());
            if (n < 0) {
                // An interrupted read goes back through the cancellation check before it is tried
                // again.
                if (errno == EINTR) continue;
                return unexpected(
                    fmt::format("failed to read {}: {}", shown_path(source), last_os_error_text()));
            }
            if (n == 0) break;
            if (auto written = out->write(std::string_view(data, size_t(n)));
                !written.has_value()) {
                return unexpected(
                    fmt::format("failed to write {}: {}", shown_path(target), written.error()));
            }
            counters.add(static_cast<uint64_t>(n));
        }
    } else if (!copied->has_value()) {
        return std::move(*copied);
    }
    if (auto done = out->commit(); !done.has_value()) {
        return unexpected(fmt::format("failed to write {}: {}", shown_path(target), done.error()));
    }
    return ok_status();
}

// The checks and the measuring walk come before anything is written, so a missing source, a bad
// destination or a link loop fails without touching the destination.
Expected<std::string> run_local_copy(const LocalCopyJob& job, TransferCounters& counters) {
    const std::string source = job_local_path(job.source_path);
    const std::string dir = job_local_path(job.destination_dir);
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) {
        return unexpected(fmt::format("source does not exist: {}", shown_path(source)));
    }
    if (::stat(dir.c_str(), &st) != 0) {
        return unexpected(fmt::format("destination does not exist: {}", shown_path(dir)));
    }
    if (!S_ISDIR(st.st_mode)) {
        return unexpected(fmt::format("destination is not a directory: {}", shown_path(dir)));
    }
    std::optional<std::string> name = job_dest_name(job.dest_name);
    if (!name) name = local_last_component(source);
    if (!name) return unexpected(fmt::format("invalid source path: {}", shown_path(source)));
    const std::string target = join_local(dir, *name);
    VASHEL_TRY(refuse_local_self_copy(source, target));
    DirAncestry ancestry;
    std::vector<LocalTreeEntry> entries;
    // The total has to be set before the first byte is counted, because add() computes the
    // percentage from it and a total of zero reads as 100.
    VASHEL_ASSIGN_OR_RETURN(counters.total, local_tree_size(source, ancestry, &counters, &entries));
    if (!entries.empty() && entries.front().kind == LocalTreeEntry::Kind::File) {
        VASHEL_TRY(copy_local_file(source, target, counters));
    } else if (!entries.empty() && entries.front().kind == LocalTreeEntry::Kind::Dir) {
        VASHEL_TRY(copy_local_tree(source, target, entries, counters));
    } else {
        return unexpected(fmt::format("unsupported source type: {}", shown_path(source)));
    }
    counters.finish();
    return shown_path(target);
}

// Both counts start at zero. The final else takes whatever kind is left, so a new job kind needs
// its own branch above it or it would be passed to run_s3_upload.
Expected<std::string> run_transfer_job(const TransferJob& job, TransferProgress& progress) {
    TransferCounters counters{0, 0, progress};
    return std::visit(
        [&](const auto& kind) -> Expected<std::string> {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, LocalCopyJob>) {
                return run_local_copy(kind, counters);
            } else if constexpr (std::is_same_v<Kind, SftpDownloadJob>) {
                return run_sftp_download(kind, counters);
            } else if constexpr (std::is_same_v<Kind, SftpUploadJob>) {
                return run_sftp_upload(kind, counters);
            } else if constexpr (std::is_same_v<Kind, S3DownloadJob>) {
                return run_s3_download(kind, counters);
            } else {
                return run_s3_upload(kind, counters);
            }
        },
        job.kind);
}

}  // namespace vashel
