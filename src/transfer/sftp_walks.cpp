/*
 * Walks directory trees over one SFTP channel to download, upload, measure or delete them, and
 * holds the copy loops and path helpers those walks use. The entry points near the end build a
 * Walk with the texts of the file commands or of the transfer jobs; it recurses depth first and
 * passes files to copy_sftp_file_to_local or upload_local_file. A remote directory is listed whole
 * before its entries are acted on. Copies report moved bytes to a hook, whose error ends the walk
 * unchanged, while CopySide tells the caller which end failed. Job uploads go to a hidden sibling
 * that sftp_replace_with then moves onto the target.
 */
#include "transfer/sftp_walks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/error_text.h"
#include "core/fd.h"
#include "core/fd_io.h"
#include "core/utf8.h"
#include "transfer/internal/local_paths.h"
#include "transfer/internal/sftp_access.h"
#include "transfer/internal/sftp_large_writes.h"
#include "transfer/internal/transfer_job_internal.h"

namespace vashel {

namespace fs = std::filesystem;

namespace {

// Downloads hand the library 512 KiB at a time, which keeps four times that in read requests
// ahead of the reader; uploads keep up to 4 MiB of write requests unacknowledged, so that the
// server's channel window, not our pipeline, is what limits a link with a long round trip.
constexpr size_t kDownloadChunk = 512 * 1024;
constexpr size_t kUploadWindow = 4 * 1024 * 1024;
// The upload's buffer holds three windows, so the unacknowledged part is moved to its front
// once per two windows sent instead of once per half window; the file is read a mebibyte or
// more at a time.
constexpr size_t kUploadBuffer = 3 * kUploadWindow;
// Must not exceed kUploadWindow: the copy loop reads only when this much still fits in the window,
// so a larger value would leave an empty window unfilled and the loop spinning.
constexpr size_t kUploadRead = 1024 * 1024;
// From this size on an upload is worth the large writes' second subsystem (a few round trips to
// open, once per channel): a smaller file fits in the unacknowledged window anyway.
constexpr uint64_t kLargeUpload = kUploadWindow;
// A listing asks the hook this often, so a huge directory still notices a cancellation.
constexpr size_t kNamesPerHookCall = 256;

// An unset hook means go on. Walks pass 0 bytes where they only want to give the hook a chance to
// stop them, so a hook must accept calls that report no progress.
Status run_hook(const SftpCopyHook& hook, uint64_t bytes) {
    if (!hook) return ok_status();
    return hook(bytes);
}

// The starting directory has depth 0 and a depth equal to kMaxSftpTreeDepth still passes. The
// limit bounds the recursion of the walks, whose stack use grows with each level.
Status check_depth(int depth, std::string_view path) {
    if (depth > kMaxSftpTreeDepth) {
        return unexpected(fmt::format("directory tree too deep: {}", utf8_lossy(path)));
    }
    return ok_status();
}

std::string shown(std::string_view path) {
    return utf8_lossy(path);
}

// Opens a local file for reading without following it into a FIFO's wait.
Expected<ScopedFd> open_local_for_read(const std::string& path) {
    // O_NONBLOCK makes the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. upload_file turns O_NONBLOCK off again once it
    // has checked what was opened.
    ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return unexpected(last_os_error_text());
    return fd;
}

// Refuses FIFOs, sockets and devices. Directories pass, because upload_item uses the same check
// before it descends into one.
Status check_local_kind(const std::string& path, mode_t mode) {
    if (S_ISREG(mode) || S_ISDIR(mode)) return ok_status();
    return unexpected(fmt::format("unsupported local path: {}", shown(path)));
}

// Joins raw bytes, so names that are not valid UTF-8 still open. An empty `dir` gives the bare
// name, and "/" with "a" gives "/a" rather than "//a".
std::string local_join(const std::string& dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    if (dir.back() == '/') return dir + std::string(name);
    return dir + "/" + std::string(name);
}

// Besides the texts, this decides how upload_file writes: FileCommand straight into the target,
// TransferJob through a sibling and a rename. Downloads differ between the two only in their
// texts.
enum class Walker { FileCommand, TransferJob };

// The texts of the two callers; each pattern takes the named path or name, then the cause.
struct WalkTexts {
    const char* create_dir;    // local directory
    const char* readdir;       // remote directory (download), local directory (upload)
    const char* open_remote;   // remote path
    const char* create_local;  // local path
    const char* open_local;    // upload: the entry's name (commands) or local path (jobs)
    const char* create_remote;
    const char* copy;  // the entry's name; null: the read and write texts below
    const char* read;
    const char* write;
};

// `copy` is set here, so a failed transfer is reported in one form whichever side broke, and the
// null `read` and `write` are not reached. kJobTexts is the reverse; a new table must keep one of
// the two shapes.
constexpr WalkTexts kCommandTexts = {"create dir {}: {}", "readdir {}: {}", "open {}: {}",
                                     "create {}: {}",     "open {}: {}",    "create {}: {}",
                                     "copy {}: {}",       nullptr,          nullptr};
constexpr WalkTexts kJobTexts = {"create dir {} failed: {}",
                                 "readdir {} failed: {}",
                                 "open {} failed: {}",
                                 "create {} failed: {}",
                                 "open {} failed: {}",
                                 "create {} failed: {}",
                                 nullptr,
                                 "read {} failed: {}",
                                 "write {} failed: {}"};

// The pattern is picked at run time, so the compiler can't check it: it must not ask for more than
// two arguments, and it must not be null. Callers test `m_texts.copy` before they choose between
// it and the read and write texts.
Unexpected failed(const char* pattern, std::string_view what, std::string_view cause) {
    return unexpected(fmt::format(fmt::runtime(pattern), what, cause));
}

// A hidden remote sibling that is removed unless it was put in the target's place.
class RemoteSibling {
  public:
    RemoteSibling(SftpChannel& channel, std::string path)
        : m_channel(channel), m_path(std::move(path)) {}
    ~RemoteSibling() {
        // An empty path means there is nothing to clean up. Otherwise each early return of
        // upload_file, a cancelled one included, removes the partial file here. The result is
        // dropped, since a destructor has nobody to report it to.
        if (m_path.empty()) return;
        auto guard = m_channel.session().lock();
        stalled_teardown(m_channel.session().raw(),
                         [this] { (void)sftp_remove_file(m_channel, m_path); });
    }
    RemoteSibling(const RemoteSibling&) = delete;
    RemoteSibling& operator=(const RemoteSibling&) = delete;
    const std::string& path() const { return m_path; }
    // Disarms the destructor. Call it after the rename has succeeded, or when the sibling was
    // never created.
    void placed() { m_path.clear(); }

  private:
    SftpChannel& m_channel;
    std::string m_path;
};

// One walk over one channel with the texts and rules of its caller.
class Walk {
  public:
    Walk(SftpChannel& channel, Walker walker, const SftpCopyHook& hook)
        : m_channel(channel),
          m_walker(walker),
          m_texts(walker == Walker::FileCommand ? kCommandTexts : kJobTexts),
          m_hook(hook) {}

    // The tree below `remote_dir` into `local_dir` (created with its missing parents).
    Status download_tree(const std::string& remote_dir, const std::string& local_dir) {
        // The parents are made before the tree target begins, so a failure here names the parent
        // and not the directory that was asked for.
        if (auto parent = local_parent(local_dir)) {
            if (auto made = create_local_dirs(*parent); !made.has_value()) {
                return failed(m_texts.create_dir, shown(*parent), made.error());
            }
        }
        auto tree = LocalTreeTarget::begin(local_dir);
        if (!tree.has_value()) return failed(m_texts.create_dir, shown(local_dir), tree.error());
        VASHEL_TRY(download_dir(remote_dir, local_dir, *tree, 0));
        // Reached only when the whole walk succeeded; an error or a cancellation returns earlier
        // and leaves the tree uncommitted.
        if (auto done = tree->commit(); !done.has_value()) {
            return failed(m_texts.create_dir, shown(local_dir), done.error());
        }
        return ok_status();
    }

    // One remote file to `local` through a hidden sibling (or directly inside a new tree).
    Status download_file(const std::string& remote, const std::string& name,
                         const std::string& local, const std::string& write_at,
                         LocalPlacement placement) {
        VASHEL_TRY(run_hook(m_hook, 0));
        // The remote file is opened before the local one is created, so a missing or unreadable
        // source leaves no local file behind. `write_at` is where the bytes go, while `local` is
        // the final path that error texts show.
        auto source = sftp_open_file(m_channel, remote, kSftpReadFlags, 0644);
        if (!source.has_value()) return failed(m_texts.open_remote, shown(remote), source.error());
        auto out = LocalFileWriter::create(write_at, placement);
        if (!out.has_value()) return failed(m_texts.create_local, shown(local), out.error());
        CopySide side = CopySide::Source;
        auto copied = copy_sftp_file_to_local(*source, out->fd(), m_hook, &side);
        if (!copied.has_value()) {
            // The hook's error goes out without a prefix: callers recognise a cancellation by
            // comparing the text with kTransferCancelled, as download_dir does.
            if (side == CopySide::Hook) return unexpected(copied.error());
            if (m_texts.copy != nullptr) return failed(m_texts.copy, name, copied.error());
            if (side == CopySide::Source)
                return failed(m_texts.read, shown(remote), copied.error());
            return failed(m_texts.write, shown(local), copied.error());
        }
        // The commit can fail after each byte was copied, so its error counts as a failure of the
        // writing side.
        if (auto done = out->commit(); !done.has_value()) {
            if (m_texts.copy != nullptr) return failed(m_texts.copy, name, done.error());
            return failed(m_texts.write, shown(local), done.error());
        }
        return ok_status();
    }

    // The commands' upload: own status of each entry, links to directories not descended.
    Status upload_dir(const std::string& local_dir, const std::string& remote_dir, int depth) {
        VASHEL_TRY(check_depth(depth, local_dir));
        VASHEL_TRY(run_hook(m_hook, 0));
        // A failed mkdir ends this upload, whereas upload_item ignores it.
        if (auto made = sftp_make_dir(m_channel, remote_dir, 0755); !made.has_value()) {
            return unexpected(fmt::format("mkdir {}: {}", shown(remote_dir), made.error()));
        }
        std::error_code ec;
        fs::directory_iterator it(local_dir, ec);
        if (ec) return failed(m_texts.readdir, shown(local_dir), error_code_text(ec));
        // When increment fails, the iterator becomes the end iterator and the loop stops as if the
        // directory were finished. The check of `ec` after the loop is what tells the two apart.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const std::string child = it->path().native();
            // The remote name is the lossy UTF-8 form, while `child` keeps the original bytes for
            // opening the local file.
            const std::string name = utf8_lossy(it->path().filename().native());
            const std::string remote = join_sftp_path(remote_dir, name);
            // symlink_status looks at the link itself, so a link to a directory does not count as
            // one here and goes to upload_file instead of being walked. That also keeps this walk
            // out of link loops without an ancestry list.
            const fs::file_status own = fs::symlink_status(it->path(), ec);
            if (ec) return unexpected(fmt::format("meta error: {}", error_code_text(ec)));
            if (fs::is_directory(own)) {
                VASHEL_TRY(upload_dir(child, remote, depth + 1));
                continue;
            }
            VASHEL_TRY(upload_file(child, name, remote));
        }
        if (ec) return unexpected(fmt::format("entry error: {}", error_code_text(ec)));
        return ok_status();
    }

    // The jobs' upload: links followed (a loop refused), existing directories reused.
    Status upload_item(const std::string& local, const std::string& remote, DirAncestry& ancestry,
                       int depth) {
        VASHEL_TRY(check_depth(depth, local));
        struct stat st {};
        // stat follows links, so a linked file or directory is uploaded as what it points to. This
        // is why the walk needs `ancestry`.
        if (::stat(local.c_str(), &st) != 0) {
            return unexpected(
                fmt::format("stat {} failed: {}", shown(local), last_os_error_text()));
        }
        // The full local path is passed as the name, because the jobs' open text shows a path
        // where the commands' shows the entry's name.
        if (S_ISREG(st.st_mode)) return upload_file(local, shown(local), remote);
        VASHEL_TRY(check_local_kind(local, st.st_mode));
        VASHEL_TRY(run_hook(m_hook, 0));
        // Compares device and inode with the directories between the start and here. A link back
        // to one of them is refused, which would otherwise recurse until the depth limit.
        VASHEL_TRY(enter_local_dir(ancestry, st.st_dev, st.st_ino, local));
        // An existing directory is reused; a real failure shows when a file inside fails.
        (void)sftp_make_dir(m_channel, remote, 0755);
        VASHEL_ASSIGN_OR_RETURN(
            auto names, read_local_dir(local, "readdir {} failed: {}", "entry read failed: {}"));
        for (const std::string& name : names) {
            VASHEL_TRY(upload_item(local_join(local, name), join_sftp_path(remote, shown(name)),
                                   ancestry, depth + 1));
        }
        // `ancestry` holds only the current chain, so two links side by side to the same directory
        // are both uploaded. The error returns above skip this step, which is harmless because
        // they end the whole walk.
        ancestry.pop_back();
        return ok_status();
    }

    Status download_dir(const std::string& remote_dir, const std::string& local_dir,
                        const LocalTreeTarget& tree, int depth) {
        VASHEL_TRY(check_depth(depth, remote_dir));
        VASHEL_TRY(run_hook(m_hook, 0));
        // The directory is made before its listing is read, so an empty remote directory still
        // appears locally. `tree.where` maps the final path to the place the tree is being built.
        if (auto made = tree.make_dir(tree.where(local_dir)); !made.has_value()) {
            return failed(m_texts.create_dir, shown(local_dir), made.error());
        }
        auto entries = read_sftp_dir(m_channel, remote_dir, m_hook);
        if (!entries.has_value()) {
            // read_sftp_dir returns hook errors and server errors alike as text. Without this
            // comparison a cancellation would be reported as a failed readdir.
            if (entries.error() == kTransferCancelled) return unexpected(kTransferCancelled);
            return failed(m_texts.readdir, shown(remote_dir), entries.error());
        }
        for (const SftpDirEntry& entry : *entries) {
            const std::string target = local_join(local_dir, entry.name);
            // The attributes come from the listing, with no stat per entry. Requests use
            // `entry.path`, which has the server's raw bytes, and the local name uses the lossy
            // `entry.name`.
            if (sftp_attrs_dir(entry.attrs)) {
                VASHEL_TRY(download_dir(entry.path, target, tree, depth + 1));
                continue;
            }
            VASHEL_TRY(download_file(entry.path, entry.name, target, tree.where(target),
                                     tree.placement()));
        }
        return ok_status();
    }

  private:
    Status upload_file(const std::string& local, const std::string& name,
                       const std::string& remote) {
        struct stat st {};
        // Checks the kind before opening, since opening a FIFO or a device can itself have
        // effects. If stat fails, the open below reports the cause. Jobs skip this because
        // upload_item has just done the same check.
        if (m_walker == Walker::FileCommand && ::stat(local.c_str(), &st) == 0) {
            VASHEL_TRY(check_local_kind(local, st.st_mode));
        }
        VASHEL_TRY(run_hook(m_hook, 0));
        auto source = open_local_for_read(local);
        if (!source.has_value()) return failed(m_texts.open_local, name, source.error());
        // Asks the open descriptor, since the path may have come to name something else after the
        // first check. The size used below comes from here too.
        if (::fstat(source->get(), &st) != 0) {
            return failed(m_texts.open_local, name, last_os_error_text());
        }
        VASHEL_TRY(check_local_kind(local, st.st_mode));
        const int flags = ::fcntl(source->get(), F_GETFL);
        if (flags >= 0) (void)::fcntl(source->get(), F_SETFL, flags & ~O_NONBLOCK);
        const std::string& shown_remote = m_walker == Walker::FileCommand ? name : remote;
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        if (m_walker == Walker::FileCommand) {
            CopySide side = CopySide::Source;
            auto copied = upload_local_file(m_channel, source->get(), size, remote, kSftpWriteFlags,
                                            0644, m_hook, &side);
            if (copied.has_value()) return ok_status();
            if (side == CopySide::Create)
                return failed(m_texts.create_remote, name, copied.error());
            if (side == CopySide::Hook) return unexpected(copied.error());
            return failed(m_texts.copy, name, copied.error());
        }
        // The job: a hidden sibling, in the target's place only once every byte arrived. A file
        // it replaces keeps its permission bits.
        long mode = 0644;
        // OwnAttributes describes a link rather than its target, so only a regular file hands on
        // its bits. With permissions 0100600 the type part is S_IFREG and `mode` becomes 0600; a
        // link, a missing target or a reply without permissions leaves 0644.
        if (auto old = sftp_stat_path(m_channel, remote, SftpStat::OwnAttributes);
            old.has_value() && (old->flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) != 0 &&
            (old->permissions & S_IFMT) == S_IFREG) {
            mode = static_cast<long>(old->permissions & 07777);
        }
        // Declared before the copy so that its destructor covers each return below. It is disarmed
        // when creating failed and after the rename.
        RemoteSibling sibling(m_channel, sftp_sibling_path(remote));
        CopySide side = CopySide::Source;
        auto copied = upload_local_file(m_channel, source->get(), size, sibling.path(),
                                        kSftpCreateNewFlags, mode, m_hook, &side);
        if (!copied.has_value()) {
            switch (side) {
                case CopySide::Create:
                    sibling.placed();  // never created: nothing to remove
                    return failed(m_texts.create_remote, shown_remote, copied.error());
                case CopySide::Hook: return unexpected(copied.error());
                case CopySide::Source: return failed(m_texts.read, shown(local), copied.error());
                case CopySide::Target: return failed(m_texts.write, shown_remote, copied.error());
            }
        }
        // A server may narrow the mode of a new file by its umask, for example 0664 to 0644 under
        // umask 022, so the bits are set again. This comes before the rename so that the target
        // does not show up with the wrong ones; a refusal does not stop the upload.
        if (mode != 0644) (void)sftp_set_mode(m_channel, sibling.path(), mode);
        if (auto put = sftp_replace_with(m_channel, sibling.path(), remote); !put.has_value()) {
            return failed(m_texts.write, shown_remote, put.error());
        }
        sibling.placed();
        return ok_status();
    }

    SftpChannel& m_channel;
    Walker m_walker;
    const WalkTexts& m_texts;
    // A reference, as is the channel: both must outlive the Walk. The entry points meet this by
    // using the Walk within their own call.
    const SftpCopyHook& m_hook;
};

// Deletes depth first, because rmdir needs an empty directory. The first failure stops it, and
// what was already deleted stays deleted. It takes no hook, so it cannot be cancelled midway.
Status remove_tree(SftpChannel& channel, const std::string& remote_dir, int depth) {
    VASHEL_TRY(check_depth(depth, remote_dir));
    // The listing is complete before the first deletion, so removing entries cannot disturb a
    // directory that is still being read.
    auto entries = read_sftp_dir(channel, remote_dir);
    if (!entries.has_value()) {
        return unexpected(fmt::format("readdir {}: {}", shown(remote_dir), entries.error()));
    }
    for (const SftpDirEntry& entry : *entries) {
        if (sftp_attrs_dir(entry.attrs)) {
            VASHEL_TRY(remove_tree(channel, entry.path, depth + 1));
            continue;
        }
        if (auto removed = sftp_remove_file(channel, entry.path); !removed.has_value()) {
            return unexpected(fmt::format("unlink {}: {}", shown(entry.path), removed.error()));
        }
    }
    if (auto removed = sftp_remove_dir(channel, remote_dir); !removed.has_value()) {
        return unexpected(fmt::format("rmdir {}: {}", shown(remote_dir), removed.error()));
    }
    return ok_status();
}

Expected<uint64_t> tree_size(SftpChannel& channel, const std::string& dir, const SftpCopyHook& hook,
                             int depth) {
    VASHEL_TRY(check_depth(depth, dir));
    VASHEL_TRY(run_hook(hook, 0));
    auto entries = read_sftp_dir(channel, dir, hook);
    if (!entries.has_value()) {
        if (entries.error() == kTransferCancelled) return unexpected(kTransferCancelled);
        return unexpected(fmt::format("readdir {} failed: {}", shown(dir), entries.error()));
    }
    uint64_t total = 0;
    auto add = [&total](uint64_t bytes) {
        // Saturates instead of wrapping, since the sizes come from the server: with 10 left below
        // UINT64_MAX, adding 20 gives UINT64_MAX and not 9.
        total = bytes > UINT64_MAX - total ? UINT64_MAX : total + bytes;
    };
    for (const SftpDirEntry& entry : *entries) {
        if (sftp_attrs_dir(entry.attrs)) {
            VASHEL_ASSIGN_OR_RETURN(uint64_t below,
                                    tree_size(channel, entry.path, hook, depth + 1));
            add(below);
        } else if ((entry.attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0) {
            add(entry.attrs.filesize);
        }
    }
    return total;
}

std::atomic<uint64_t> g_sibling_counter{0};

}  // namespace

// Keeps a listed name inside its directory. With "..", a recursive walk would climb out of the
// tree, and with "../x" a download would write outside its local directory. Names such as "..." or
// ".profile" pass.
bool is_single_path_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string join_sftp_path(std::string_view dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    if (dir.back() == '/') return fmt::format("{}{}", dir, name);
    return fmt::format("{}/{}", dir, name);
}

Expected<std::vector<SftpDirEntry>> read_sftp_dir(SftpChannel& channel, std::string_view dir,
                                                  const SftpCopyHook& hook) {
    // The handle lives only for this call, so a deep walk does not hold one open directory per
    // level. The cost is that a directory's entries are all in memory at once.
    VASHEL_ASSIGN_OR_RETURN(SftpHandle handle, sftp_open_dir(channel, dir));
    std::vector<SftpDirEntry> entries;
    std::vector<char> name(4096);
    // Counting from 1 puts the first hook call at the 256th round. Skipped names count as well, so
    // a listing full of them can still be cancelled.
    for (size_t seen = 1;; ++seen) {
        if (seen % kNamesPerHookCall == 0) VASHEL_TRY(run_hook(hook, 0));
        LIBSSH2_SFTP_ATTRIBUTES attrs{};
        int rc = 0;
        {
            // The error text is read under the same lock as the call, before another user of the
            // session can replace it. The lock is released between names, and the hook runs
            // without it.
            auto guard = channel.session().lock();
            rc =
                libssh2_sftp_readdir_ex(handle.raw(), name.data(), name.size(), nullptr, 0, &attrs);
            if (rc < 0) return unexpected(channel.last_error_text());
        }
        // 0 marks the end of the listing; a positive value is the length of the name, which is
        // used instead of a terminator.
        if (rc == 0) break;
        const std::string_view raw(name.data(), static_cast<size_t>(rc));
        // Drops the "." and ".." that servers usually list, and malformed names, without failing
        // the listing.
        if (!is_single_path_component(raw)) continue;
        SftpDirEntry entry;
        entry.name = utf8_lossy(raw);
        // Built from the raw bytes and not from `entry.name`: a replaced character would make
        // later requests ask for a file that does not exist.
        entry.path = join_sftp_path(dir, raw);
        entry.attrs = attrs;
        entries.push_back(std::move(entry));
    }
    return entries;
}

Expected<uint64_t> copy_sftp_file_to_local(SftpHandle& remote, int local_fd,
                                           const SftpCopyHook& hook, CopySide* failed_side) {
    auto fail = [&](CopySide side, std::string text) -> Unexpected {
        if (failed_side != nullptr) *failed_side = side;
        return unexpected(std::move(text));
    };
    std::vector<char> buffer(kDownloadChunk);
    SshSession& session = remote.channel().session();
    uint64_t total = 0;
    for (;;) {
        ssize_t n;
        {
            // Held for the network read only, so a slow disk or hook does not keep other users of
            // the session waiting.
            auto guard = session.lock();
            n = libssh2_sftp_read(remote.raw(), buffer.data(), buffer.size());
            if (n < 0) return fail(CopySide::Source, remote.channel().last_error_text());
        }
        if (n == 0) return total;
        // The bytes are written before they are counted and reported, so the hook's figures never
        // run ahead of the local file. On failure the partial file is the caller's to discard.
        if (auto written =
                write_all_fd(local_fd, std::string_view(buffer.data(), static_cast<size_t>(n)));
            !written.has_value()) {
            return fail(CopySide::Target, written.error());
        }
        total += static_cast<uint64_t>(n);
        if (auto go_on = run_hook(hook, static_cast<uint64_t>(n)); !go_on.has_value()) {
            return fail(CopySide::Hook, go_on.error());
        }
    }
}

Expected<uint64_t> copy_local_file_to_sftp(int local_fd, SftpHandle& remote,
                                           const SftpCopyHook& hook, CopySide* failed_side) {
    // [start, end) of the buffer is read from the file but not yet acknowledged by the server;
    // the library remembers how much of it is already on its way, so the window may move.
    std::vector<char> buffer(kUploadBuffer);
    size_t start = 0;
    size_t end = 0;
    // Stopping early, the write requests already handed to the library are finished first: a
    // request left half sent on the channel would garble every later request of the session.
    auto fail = [&](CopySide side, std::string text) -> Unexpected {
        if (failed_side != nullptr) *failed_side = side;
        // After a Target failure nothing is drained, because writing itself is what failed. For
        // Source and Hook the loop ends when the pending bytes are acknowledged or a write fails.
        while (side != CopySide::Target && start < end) {
            auto sent =
                sftp_write_some(remote, std::string_view(buffer.data() + start, end - start));
            if (!sent.has_value()) break;
            start += *sent;
        }
        return unexpected(std::move(text));
    };
    bool eof = false;
    uint64_t total = 0;
    for (;;) {
        // True while at most 3 MiB are unacknowledged, so a read is worth at least 1 MiB. With 3.5
        // MiB pending the loop only sends until more is acknowledged.
        const bool room_in_window = end - start + kUploadRead <= kUploadWindow;
        // Moves the pending bytes forward only when the tail is too short for a read. With start
        // at 9 MiB and end at 12 MiB, 3 MiB move to the front and end becomes 3 MiB, leaving 9 MiB
        // free.
        if (!eof && room_in_window && buffer.size() - end < kUploadRead) {
            std::memmove(buffer.data(), buffer.data() + start, end - start);
            end -= start;
            start = 0;
        }
        if (!eof && room_in_window) {
            // Limited by both the window and the buffer's tail. The first pass asks for 4 MiB;
            // with 3 MiB pending it asks for 1 MiB. The checks above keep it from being 0, which
            // would make read return 0 and look like the end of the file.
            const size_t want = std::min(kUploadWindow - (end - start), buffer.size() - end);
            const ssize_t n = ::read(local_fd, buffer.data() + end, want);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(CopySide::Source, last_os_error_text());
            // The end of the file does not end the copy: the loop goes on until the server has
            // acknowledged what is still in the buffer.
            if (n == 0) eof = true;
            end += static_cast<size_t>(n > 0 ? n : 0);
        }
        if (start == end) {
            if (eof) return total;
            continue;
        }
        auto sent = sftp_write_some(remote, std::string_view(buffer.data() + start, end - start));
        if (!sent.has_value()) return fail(CopySide::Target, sent.error());
        // Only acknowledged bytes advance `start` and reach the hook, so progress shows what the
        // server has taken and not what was read locally.
        start += *sent;
        total += *sent;
        if (auto go_on = run_hook(hook, *sent); !go_on.has_value()) {
            return fail(CopySide::Hook, go_on.error());
        }
    }
}

Expected<uint64_t> upload_local_file(SftpChannel& channel, int local_fd, uint64_t size,
                                     std::string_view path, unsigned long flags, long mode,
                                     const SftpCopyHook& hook, CopySide* failed_side) {
    // `size` only picks the route; the plain copy reads to the end of the file whatever it says. A
    // 2 MiB file takes the plain route, and one of 6 MiB the large writes, unless the channel
    // offers none, in which case it falls back to the plain route.
    if (size >= kLargeUpload) {
        if (SftpLargeWrites* large = channel.large_writes(); large != nullptr) {
            return large->upload(local_fd, path, flags, mode, hook, failed_side);
        }
    }
    auto target = sftp_open_file(channel, path, flags, mode);
    if (!target.has_value()) {
        // Create tells the caller that the remote file was not opened, so upload_file does not try
        // to remove its sibling.
        if (failed_side != nullptr) *failed_side = CopySide::Create;
        return unexpected(std::move(target).error());
    }
    return copy_local_file_to_sftp(local_fd, *target, hook, failed_side);
}

Status sftp_download_recursive(SftpChannel& channel, const std::string& remote_dir,
                               const std::string& local_dir, const SftpCopyHook& hook) {
    return Walk(channel, Walker::FileCommand, hook).download_tree(remote_dir, local_dir);
}

Status sftp_upload_recursive(SftpChannel& channel, const std::string& local_dir,
                             const std::string& remote_dir, const SftpCopyHook& hook) {
    return Walk(channel, Walker::FileCommand, hook).upload_dir(local_dir, remote_dir, 0);
}

Status sftp_remove_recursive(SftpChannel& channel, const std::string& remote_dir) {
    return remove_tree(channel, remote_dir, 0);
}

Status sftp_download_item(SftpChannel& channel, const std::string& remote, const std::string& local,
                          const SftpCopyHook& hook) {
    // Follows links, so a link to a directory given as the item is downloaded as a tree. Entries
    // further down are judged by their listing attributes instead.
    auto attrs = sftp_stat_path(channel, remote, SftpStat::FollowLinks);
    if (!attrs.has_value()) {
        return unexpected(fmt::format("stat {} failed: {}", shown(remote), attrs.error()));
    }
    Walk walk(channel, Walker::TransferJob, hook);
    if (sftp_attrs_dir(*attrs)) return walk.download_tree(remote, local);
    if (auto parent = local_parent(local)) {
        if (auto made = create_local_dirs(*parent); !made.has_value()) {
            return failed(kJobTexts.create_dir, shown(*parent), made.error());
        }
    }
    const std::string name = shown(local_last_component(local).value_or(local));
    return walk.download_file(remote, name, local, local, LocalPlacement::Sibling);
}

Status sftp_upload_item(SftpChannel& channel, const std::string& local, const std::string& remote,
                        const SftpCopyHook& hook) {
    DirAncestry ancestry;
    return Walk(channel, Walker::TransferJob, hook).upload_item(local, remote, ancestry, 0);
}

Expected<uint64_t> sftp_tree_size(SftpChannel& channel, const std::string& remote_path,
                                  const SftpCopyHook& hook) {
    VASHEL_TRY(run_hook(hook, 0));
    auto attrs = sftp_stat_path(channel, remote_path, SftpStat::FollowLinks);
    if (!attrs.has_value()) {
        return unexpected(fmt::format("stat {} failed: {}", shown(remote_path), attrs.error()));
    }
    if (sftp_attrs_dir(*attrs)) return tree_size(channel, remote_path, hook, 0);
    // A server may leave the size out; the file then counts as 0 instead of failing the estimate.
    // tree_size skips such entries in the same way.
    return (attrs->flags & LIBSSH2_SFTP_ATTR_SIZE) != 0 ? attrs->filesize : 0;
}

// The sibling stays in the target's directory, so the rename does not cross file systems. For
// "/srv/notes.txt", process 4242 and counter 0 it gives "/srv/.notes.txt.4242-0.part"; a target
// without a slash gets a name without a directory. The counter separates uploads within the
// process, and the process id separates processes on one machine.
std::string sftp_sibling_path(std::string_view target) {
    std::string_view dir;
    std::string_view name = target;
    if (const size_t slash = target.rfind('/'); slash != std::string_view::npos) {
        dir = target.substr(0, slash + 1);
        name = target.substr(slash + 1);
    }
    return fmt::format("{}.{}.{}-{}.part", dir, name, ::getpid(), g_sibling_counter.fetch_add(1));
}

Status sftp_replace_with(SftpChannel& channel, const std::string& sibling,
                         const std::string& target) {
    auto renamed = sftp_posix_rename(channel, sibling, target);
    // Only a server that lacks the extension goes on to the fallback. Another failure, such as a
    // denied permission, is returned with the target untouched.
    if (renamed.has_value() || !sftp_request_unsupported(channel)) return renamed;
    // A server without the extension renames only onto a free name.
    auto removed = sftp_remove_file(channel, target);
    // A failed removal matters only if the target is still there. For a new name the removal and
    // the stat both fail, and the rename goes ahead. OwnAttributes makes a dangling link count as
    // present, since it occupies the name too.
    if (!removed.has_value() &&
        sftp_stat_path(channel, target, SftpStat::OwnAttributes).has_value()) {
        return removed;
    }
    return sftp_rename_path(channel, sibling, target);
}

// Follows links, so a link to a file or directory passes and a dangling one fails. The stat error
// is the bare system text without the path, which the caller has to add.
Status check_uploadable_local_path(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return unexpected(last_os_error_text());
    return check_local_kind(path, st.st_mode);
}

Status check_tree_depth(int depth, std::string_view path) {
    return check_depth(depth, path);
}

}  // namespace vashel
