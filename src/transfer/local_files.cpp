/*
 * Serves local file operations for the transfer side: listing status, copying, reading,
 * previewing, saving, renaming, creating and deleting. Path arguments of most public functions
 * first pass through normalize_local_path, then plain system calls do the work, and failures come
 * back as text built from errno rather than as exceptions. Raw path bytes go to the system, while
 * messages and returned paths go through shown. Recursive copy and delete work entry by entry on
 * open directories, and saving goes either through a temporary sibling and a rename or through a
 * write into the existing file. The only state shared between calls is the counter that numbers
 * temporary files.
 */
#include "transfer/local_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/error_text.h"
#include "core/fd.h"
#include "core/fd_io.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "ssh/ssh_helpers.h"
#include "transfer/internal/local_paths.h"
#include "transfer/local_listing.h"
#include "transfer/text_edit_limit.h"
#include "transfer/text_encoding.h"

namespace vashel {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// The cap read_local_file_data uses when the caller gives none: 2 * 1048576 = 2097152 bytes. A
// file of just that size is still shown, one byte more is refused.
constexpr uint64_t kPreviewLimit = 2 * kMiB;
constexpr uint64_t kInlineImageLimit = 20 * kMiB;
// Only this many leading bytes are searched for a NUL byte, so a first NUL at offset 8192 or later
// does not make a file binary.
constexpr size_t kSniffWindow = 8192;

// closedir also closes the descriptor that fdopendir took over. Once a DirHandle holds a stream,
// its descriptor must not be closed separately.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// For messages and results only. The text may differ from the real bytes when a name is not UTF-8,
// so system calls must keep getting the original path.
std::string shown(const std::string& path) {
    return utf8_lossy(path);
}

std::string trimmed(std::string_view text) {
    return std::string(trim_white_space(text));
}

// Ordinary path joining: an absolute name replaces the directory.
std::string join_name(const std::string& dir, std::string_view name) {
    // With an empty directory the name stays relative: "" and "b" give "b", not "/b". "/a/" and
    // "b" give "/a/b" without a doubled slash.
    if (name.starts_with('/') || dir.empty()) return std::string(name);
    if (dir.back() == '/') return dir + std::string(name);
    return dir + "/" + std::string(name);
}

// The last normal component: none for "/", "", "." and a path ending in "..".
std::optional<std::string> last_component(std::string_view path) {
    // Works from the end of the text and never asks the file system. "a/b/./" loses its slash,
    // then the "." part, and yields "b"; "/." shrinks to nothing and yields none.
    std::string_view rest = path;
    while (!rest.empty()) {
        while (!rest.empty() && rest.back() == '/')
            rest.remove_suffix(1);
        const size_t slash = rest.rfind('/');
        const std::string_view part =
            slash == std::string_view::npos ? rest : rest.substr(slash + 1);
        if (part == ".") {
            // "." components after the first are not components at all.
            if (slash == std::string_view::npos) return std::nullopt;
            rest = rest.substr(0, slash);
            continue;
        }
        if (part.empty() || part == "..") return std::nullopt;
        return std::string(part);
    }
    return std::nullopt;
}

// An inode number is unique only within one file system, so the device must match too. Hard links
// to one file compare as equal.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// realpath allocates the result with malloc when given a null buffer, hence the free deleter. An
// empty result means failure, with the reason still in errno, which remove_dir_all reports.
std::string real_path_or_empty(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

// Only puts the working directory in front; links, "." and ".." stay as they are. If the working
// directory cannot be read, the path comes back relative.
std::string absolute_path(const std::string& path) {
    if (path.starts_with('/')) return path;
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return path;
    return join_name(buffer, path);
}

// True when `path`, or the nearest of its ancestors that exists, is `dir` or lies below it.
bool lies_within(const struct stat& dir, const std::string& path) {
    // A copy target often does not exist yet, so the search climbs to something that does. For dir
    // "/a" and path "/a/x/y" with "/a/x" missing, the probe goes to "/a/x", then "/a", and the
    // answer is true. Making the path absolute first lets a relative one climb above the working
    // directory.
    std::string probe = absolute_path(path);
    struct stat st {};
    while (::stat(probe.c_str(), &st) != 0) {
        auto parent = local_parent_path(probe);
        if (!parent) return false;
        probe = *parent;
    }
    // Links are resolved before the second climb, so it walks the real parent directories and not
    // the ones spelled in the path. Comparing by device and inode at each level also matches a
    // directory reached under another name.
    std::string real = real_path_or_empty(probe);
    if (real.empty()) return false;
    while (true) {
        if (::stat(real.c_str(), &st) == 0 && same_file(st, dir)) return true;
        auto parent = local_parent_path(real);
        if (!parent) return false;
        real = *parent;
    }
}

// Says whether a link as the last part of the source path may be opened. copy_local_item follows
// the link the user named; copy_tree does not follow links it meets inside a tree.
enum class FollowSource { Yes, No };

// Bytes and permission bits of `source` into `target` (created or truncated). The kernel copies
// when it can; otherwise a read/write loop. Fails with the os error text.
Status copy_file_contents(const std::string& source, const std::string& target,
                          FollowSource follow) {
    // O_NONBLOCK keeps the open from waiting when the source is a FIFO without a writer. With
    // O_NOFOLLOW, a link put in place of the file after copy_tree looked at it makes the open
    // fail.
    const int source_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK |
                             (follow == FollowSource::No ? O_NOFOLLOW : 0);
    ScopedFd in(::open(source.c_str(), source_flags));
    if (!in.valid()) return unexpected(last_os_error_text());
    struct stat st {};
    // The type is checked on the open descriptor, so it describes the very file that will be read,
    // whatever happens to the path in the meantime.
    if (::fstat(in.get(), &st) != 0) return unexpected(last_os_error_text());
    if (!S_ISREG(st.st_mode)) return unexpected(os_error_text(EINVAL));
    ScopedFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY,
                        st.st_mode & 0777));
    if (!out.valid()) return unexpected(last_os_error_text());
    // The mode given to open is cut by the umask and ignored for a file that already exists. This
    // call sets the exact bits in both cases, including set-user-ID, set-group-ID and sticky.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return unexpected(last_os_error_text());
    bool kernel_copy = true;
    while (kernel_copy) {
        // Null offsets make the kernel use and advance the file positions of both descriptors. If
        // a later call fails over to the loop below, that loop carries on where the kernel copy
        // stopped. One call asks for at most 1 GiB.
        const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
        if (n == 0) return ok_status();
        if (n > 0) continue;
        if (errno == EINTR) continue;
        // These codes mean that the kernel cannot or may not copy between this pair, for example
        // across file systems, so the plain loop gets its turn. Others, such as a full disk, would
        // fail there as well and are reported at once.
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
            errno != EPERM) {
            return unexpected(last_os_error_text());
        }
        kernel_copy = false;
    }
    std::string buffer(1 << 20, '\0');
    while (true) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n == 0) return ok_status();
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(last_os_error_text());
        }
        VASHEL_TRY(
            write_all_fd(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n))));
    }
}

// Copying "/a" into "/a/b" would keep finding the entries it has just made. Sources that are not
// directories, or whose status cannot be read, pass; the steps that follow report the latter.
Status refuse_copy_into_itself(const std::string& source, const std::string& target) {
    struct stat source_stat {};
    if (::stat(source.c_str(), &source_stat) == 0 && S_ISDIR(source_stat.st_mode) &&
        lies_within(source_stat, target)) {
        return unexpected(fmt::format("cannot copy a directory into itself: {}", shown(target)));
    }
    return ok_status();
}

Status copy_tree(const std::string& source, const std::string& target) {
    // Checked at every level: a link inside the target tree may lead back into the source.
    VASHEL_TRY(refuse_copy_into_itself(source, target));
    struct stat target_stat {};
    // An existing target directory is merged into: files of the same name are overwritten and
    // others stay. A missing one is created together with its missing parents.
    if (::stat(target.c_str(), &target_stat) != 0) {
        std::error_code ec;
        std::filesystem::create_directories(target, ec);
        if (ec) {
            return unexpected(fmt::format("failed to create directory {}: {}", shown(target),
                                          error_code_text(ec)));
        }
    }
    const int fd = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DirHandle reader(fd >= 0 ? ::fdopendir(fd) : nullptr);
    if (!reader) {
        // errno is saved first because close may change it. The descriptor is closed by hand only
        // here, where fdopendir failed or never ran and so did not take it over.
        const int code = errno;
        if (fd >= 0) ::close(fd);
        return unexpected(
            fmt::format("failed to read directory {}: {}", shown(source), os_error_text(code)));
    }
    const int dir_fd = ::dirfd(reader.get());
    while (true) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It has to be cleared before each call, since copying the previous entry may have left a
        // value behind.
        errno = 0;
        const dirent* entry = ::readdir(reader.get());
        if (entry == nullptr) {
            if (errno != 0) {
                return unexpected(
                    fmt::format("failed to read directory entry: {}", last_os_error_text()));
            }
            return ok_status();
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        const std::string child_source = join_name(source, name);
        const std::string child_target = join_name(target, name);
        struct stat st {};
        // Looks at the entry itself relative to the open directory. A link is therefore neither a
        // directory nor a regular file here, and like devices, FIFOs and sockets it falls through
        // both branches and is not copied.
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return unexpected(fmt::format("failed to read metadata {}: {}", shown(child_source),
                                          last_os_error_text()));
        }
        if (S_ISDIR(st.st_mode)) {
            // The first failure ends the whole copy, and what was copied until then stays in the
            // target. Each level of depth holds its directory open while the level below is
            // copied.
            VASHEL_TRY(copy_tree(child_source, child_target));
        } else if (S_ISREG(st.st_mode)) {
            auto copied = copy_file_contents(child_source, child_target, FollowSource::No);
            if (!copied.has_value()) {
                return unexpected(fmt::format("failed to copy file {} -> {}: {}",
                                              shown(child_source), shown(child_target),
                                              copied.error()));
            }
        }
    }
}

// Reads at most `limit` bytes from an open file.
Expected<std::string> read_capped(int fd, uint64_t limit) {
    std::string out;
    // The buffer starts at 1 MiB or the limit, whichever is less, and doubles only when full. With
    // a limit of 3 MiB it goes 1, 2, 3 MiB, so a small file never costs the full limit.
    size_t capacity = static_cast<size_t>(std::min<uint64_t>(limit, 1 << 20));
    while (out.size() < limit) {
        if (out.size() == capacity)
            capacity = static_cast<size_t>(std::min<uint64_t>(limit, capacity * 2));
        const size_t old = out.size();
        // The string grows to give read room, then is cut back to what really arrived. A short
        // read just leads to another round; only 0 bytes or reaching the limit ends the loop. A
        // limit of 0 returns an empty string without reading.
        out.resize(capacity);
        const ssize_t n = ::read(fd, out.data() + old, capacity - old);
        if (n < 0) {
            out.resize(old);
            if (errno == EINTR) continue;
            return unexpected(last_os_error_text());
        }
        out.resize(old + static_cast<size_t>(n));
        if (n == 0) break;
    }
    return out;
}

ScopedFd open_for_reading(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that nobody writes to, and O_NOCTTY keeps a
    // terminal device from becoming the controlling terminal.
    return ScopedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

Expected<struct stat> stat_or(const std::string& path, std::string_view format) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // The format arrives at run time, so fmt cannot check it while compiling. It must take two
        // strings, the path and then the error text.
        return unexpected(fmt::format(fmt::runtime(format), shown(path), last_os_error_text()));
    }
    return st;
}

bool is_text_extension(const std::optional<std::string>& extension) {
    // Compared as lower case without the dot, the form path_extension_lower gives. Keep the array
    // size equal to the number of entries: a spare slot would be an empty view and would match the
    // empty extension of a name such as "a.".
    static constexpr std::array<std::string_view, 64> kText = {
        "txt",    "md",      "mdx",   "log",    "csv",  "tsv",        "js",         "mjs",
        "cjs",    "jsx",     "ts",    "mts",    "cts",  "tsx",        "html",       "htm",
        "xhtml",  "css",     "scss",  "sass",   "less", "json",       "jsonc",      "yaml",
        "yml",    "xml",     "php",   "phtml",  "sh",   "bash",       "zsh",        "fish",
        "bat",    "ps1",     "env",   "toml",   "ini",  "cfg",        "conf",       "editorconfig",
        "rs",     "go",      "py",    "rb",     "c",    "cpp",        "h",          "hpp",
        "java",   "kt",      "swift", "scala",  "lua",  "r",          "sql",        "vue",
        "svelte", "graphql", "gql",   "prisma", "lock", "properties", "dockerfile", "makefile"};
    if (!extension) return false;
    for (std::string_view entry : kText) {
        if (entry == *extension) return true;
    }
    return false;
}

// The returned view points into static text, so it stays valid after the extension passed in is
// gone. A missing or unlisted extension gets the generic type.
std::string_view mime_type(const std::optional<std::string>& extension) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes = {{
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"bmp", "image/bmp"},
        {"ico", "image/x-icon"},
        {"svg", "image/svg+xml"},
        {"tiff", "image/tiff"},
        {"tif", "image/tiff"},
    }};
    if (extension) {
        for (const auto& [ext, type] : kTypes) {
            if (ext == *extension) return type;
        }
    }
    return "application/octet-stream";
}

std::string mib_one_decimal(uint64_t size) {
    // For example 2621440 / 1048576 gives "2.5".
    return fmt::format("{:.1f}", static_cast<double>(size) / static_cast<double>(kMiB));
}

// Removes a tree without following links: a link is removed as a link.
Status remove_tree_at(int parent_fd, const std::string& name) {
    // One open both tests the type and gets the directory, leaving no gap in which the name could
    // be swapped for a link. A link or a plain file fails with ENOTDIR or ELOOP and is then
    // unlinked by name.
    const int fd =
        ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOTDIR && errno != ELOOP) return unexpected(last_os_error_text());
        if (::unlinkat(parent_fd, name.c_str(), 0) != 0) return unexpected(last_os_error_text());
        return ok_status();
    }
    // From here the handle owns the descriptor; only if fdopendir fails does it still have to be
    // closed by hand.
    DirHandle reader(::fdopendir(fd));
    if (!reader) {
        const int code = errno;
        ::close(fd);
        return unexpected(os_error_text(code));
    }
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(reader.get());
        if (entry == nullptr) {
            if (errno != 0) return unexpected(last_os_error_text());
            break;
        }
        const std::string_view child(entry->d_name);
        if (child == "." || child == "..") continue;
        // Some file systems do not report the entry type. An unknown entry takes the recursive
        // call, whose open finds out whether it is a directory and unlinks it if not.
        if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
            VASHEL_TRY(remove_tree_at(::dirfd(reader.get()), std::string(child)));
        } else if (::unlinkat(::dirfd(reader.get()), entry->d_name, 0) != 0) {
            return unexpected(last_os_error_text());
        }
    }
    reader.reset();
    // AT_REMOVEDIR makes unlinkat act like rmdir, which succeeds only on an empty directory. An
    // entry added during the loop and not seen by it makes this fail instead of vanishing.
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) {
        return unexpected(last_os_error_text());
    }
    return ok_status();
}

// A link to a directory is removed as a link; a directory is removed by its canonical parent
// and name, so "dir/.." names what it means. The root is never removed.
Status remove_dir_all(const std::string& path) {
    struct stat own {};
    if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
        if (::unlink(path.c_str()) != 0) return unexpected(last_os_error_text());
        return ok_status();
    }
    // "/a/b/.." resolves to "/a", which splits into parent "/" and name "a". Without this step the
    // last component would be "..", which cannot be removed by name.
    const std::string real = real_path_or_empty(path);
    if (real.empty()) return unexpected(last_os_error_text());
    const auto parent = local_parent_path(real);
    const auto name = last_component(real);
    // "/" has no last component, so the root ends here with EBUSY before anything is opened or
    // removed.
    if (!parent || !name) return unexpected(os_error_text(EBUSY));
    ScopedFd parent_fd(::open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd.valid()) return unexpected(last_os_error_text());
    return remove_tree_at(parent_fd.get(), *name);
}

// Writes the file itself: a regular file through the rewrite that keeps its old content until
// the new one is whole; anything else (a device, a FIFO) is opened and written as it comes.
Status write_in_place(const std::string& path, std::string_view bytes) {
    // O_NONBLOCK makes opening a FIFO that has no reader fail at once instead of waiting for one.
    constexpr int kFlags = O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        ScopedFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | kFlags, 0666));
        if (!fd.valid()) return unexpected(last_os_error_text());
        return write_all_fd(fd.get(), bytes);
    }
    // There is no O_TRUNC here, unlike in the branch above: it would drop the old content before
    // the rewrite had begun.
    ScopedFd fd(::open(path.c_str(), O_RDWR | kFlags, 0666));
    // A file we may write but not read still gets its new size reserved first.
    if (!fd.valid() && errno == EACCES) fd.reset(::open(path.c_str(), O_WRONLY | kFlags, 0666));
    if (!fd.valid()) return unexpected(last_os_error_text());
    return rewrite_fd_in_place(fd.get(), bytes);
}

// Gives each attempt in this process its own number, across threads too; the process id in the
// name separates processes.
std::atomic<uint64_t> g_temp_counter{0};

// Tells write_local_text_file that the failure came before anything was written and only for lack
// of rights. In that case alone it may try the file itself instead.
enum class SiblingRefused { No, Yes };

// Writes `bytes` to a flushed temporary sibling of `target` and renames it over the target.
// `existing` is the target's status when it exists. Fails with the os error text; the sibling
// never outlives a failure. `refused` tells that no sibling could be created for lack of rights.
Status replace_atomically(const std::string& target, std::string_view bytes,
                          const std::optional<struct stat>& existing, SiblingRefused& refused) {
    // The sibling has to be in the target's own directory, because rename cannot cross file
    // systems. For "/d/a.txt", process 1234 and counter 0 the name is
    // "/d/.a.txt.1234-0.vashel-tmp".
    const std::string dir = local_parent_path(target).value_or(".");
    const std::string name = last_component(target).value_or("file");
    std::string temp;
    ScopedFd fd;
    for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
        temp = join_name(dir, fmt::format(".{}.{}-{}.vashel-tmp", name, ::getpid(),
                                          g_temp_counter.fetch_add(1)));
        // O_EXCL refuses a name that already exists, even as a link, so a foreign file is never
        // opened and overwritten. EEXIST moves on to the next number, up to 16 attempts.
        fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
        if (fd.valid() || errno == EEXIST) continue;
        if (errno == EACCES || errno == EPERM) refused = SiblingRefused::Yes;
        return unexpected(last_os_error_text());
    }
    if (!fd.valid()) return unexpected(last_os_error_text());
    // The cause is passed in as finished text, so it is taken from errno before the close and
    // unlink here can change it.
    auto discard = [&](std::string cause) -> Status {
        fd.reset();
        ::unlink(temp.c_str());
        return unexpected(std::move(cause));
    };
    if (existing) {
        // The owner is set before the mode because changing it can clear the set-user-ID and
        // set-group-ID bits. Only root may give a file away, so for other users the new file
        // belongs to whoever saves.
        if (::geteuid() == 0 && ::fchown(fd.get(), existing->st_uid, existing->st_gid) != 0) {
            return discard(last_os_error_text());
        }
        if (::fchmod(fd.get(), existing->st_mode & 07777) != 0) {
            return discard(last_os_error_text());
        }
    }
    auto written = write_all_fd(fd.get(), bytes);
    if (!written.has_value()) return discard(std::move(written).error());
    // The data must reach the disk before the rename. Otherwise a crash could leave the target's
    // name on a file whose content was never stored.
    if (::fsync(fd.get()) != 0) return discard(last_os_error_text());
    // Some file systems report a failed write only on close, so the result is checked while the
    // old target is still in place. release gives up ownership, so the descriptor is not closed a
    // second time.
    if (::close(fd.release()) != 0) return discard(last_os_error_text());
    if (::rename(temp.c_str(), target.c_str()) != 0) return discard(last_os_error_text());
    return ok_status();
}

}  // namespace

std::string normalize_local_path(std::string_view path) {
    // Trimming comes first so that " ~/x" still starts with the tilde when it is expanded.
    return expand_tilde(trim_white_space(path));
}

Status copy_dir_recursive(const std::string& source, const std::string& target) {
    return copy_tree(source, target);
}

std::optional<std::string> path_extension_lower(std::string_view path) {
    const auto name = last_component(path);
    if (!name) return std::nullopt;
    const size_t dot = name->rfind('.');
    // A leading dot marks a hidden name, not an extension: ".bashrc" has none, while "a.tar.gz"
    // gives "gz". Only the last component is searched, so the dot in "/a.b/c" does not count.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    const std::string_view extension = std::string_view(*name).substr(dot + 1);
    if (!is_valid_utf8(extension)) return std::nullopt;
    return unicode_lower(extension);
}

bool is_image_extension(std::string_view extension) {
    // "svg" is left out because read_local_file_data gives it a kind of its own. The extension
    // must already be in lower case.
    static constexpr std::array<std::string_view, 9> kImages = {"png", "jpg", "jpeg", "gif", "webp",
                                                                "bmp", "ico", "tiff", "tif"};
    for (std::string_view image : kImages) {
        if (image == extension) return true;
    }
    return false;
}

Json to_json(const FileData& data) {
    Json out = Json::object();
    // The keys depend on the kind: text carries its content, an image or svg only its path and
    // size, and binary only a message. A reader has to look at "kind" first.
    switch (data.kind) {
        case FileData::Kind::Text:
            out["kind"] = "text";
            out["content"] = data.content;
            out["encoding"] = data.encoding;
            out["size"] = data.size;
            break;
        case FileData::Kind::Image:
        case FileData::Kind::Svg:
            out["kind"] = data.kind == FileData::Kind::Image ? "image" : "svg";
            out["path"] = data.path;
            out["size"] = data.size;
            break;
        case FileData::Kind::Binary:
            out["kind"] = "binary";
            out["message"] = data.message;
            break;
    }
    return out;
}

std::optional<std::string> local_last_component(std::string_view path) {
    return last_component(path);
}

Status refuse_local_self_copy(const std::string& source, const std::string& target) {
    struct stat source_stat {};
    struct stat target_stat {};
    // Checked first so that a directory copied onto itself gets this message; the check below
    // would also catch it, but as a copy into itself. If either status cannot be read, the paths
    // do not count as the same.
    if (::stat(source.c_str(), &source_stat) == 0 && ::stat(target.c_str(), &target_stat) == 0 &&
        same_file(source_stat, target_stat)) {
        return unexpected(fmt::format("source and target are the same: {}", shown(source)));
    }
    return refuse_copy_into_itself(source, target);
}

Expected<std::vector<TransferDirEntry>> stat_local_items(const std::vector<std::string>& paths) {
    std::vector<TransferDirEntry> entries;
    entries.reserve(paths.size());
    // The result keeps the order and any duplicates of the input. One path that fails discards the
    // whole list, and its message shows the path as it was sent.
    for (const std::string& sent : paths) {
        const std::string path = normalize_local_path(sent);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            return unexpected(fmt::format("Cannot stat {}: {}", sent, last_os_error_text()));
        }
        struct stat own {};
        TransferDirEntry entry;
        // "/" and paths ending in ".." have no last component, so the text that was sent serves as
        // the name.
        entry.name = shown(last_component(path).value_or(sent));
        entry.path = shown(path);
        entry.is_dir = S_ISDIR(st.st_mode);
        // The other fields come from stat and describe what a link points to; only this lstat
        // looks at the link itself. A link to a directory thus has both is_dir and is_symlink set.
        entry.is_symlink = ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
        if (S_ISREG(st.st_mode)) entry.size = static_cast<uint64_t>(st.st_size);
        entry.modified_ms = modified_ms_from(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        // Four octal digits with the special bits in front: "0644" for a usual file, "4755" for a
        // set-user-ID program.
        entry.permissions = fmt::format("{:04o}", st.st_mode & 07777);
        entries.push_back(std::move(entry));
    }
    return entries;
}

Expected<std::string> copy_local_item(std::string_view source_path,
                                      std::string_view destination_dir,
                                      const std::optional<std::string>& dest_name) {
    const std::string source = normalize_local_path(source_path);
    const std::string dir = normalize_local_path(destination_dir);
    struct stat source_stat {};
    if (::stat(source.c_str(), &source_stat) != 0) {
        return unexpected(fmt::format("source does not exist: {}", shown(source)));
    }
    struct stat dir_stat {};
    if (::stat(dir.c_str(), &dir_stat) != 0) {
        return unexpected(fmt::format("destination does not exist: {}", shown(dir)));
    }
    if (!S_ISDIR(dir_stat.st_mode)) {
        return unexpected(fmt::format("destination is not a directory: {}", shown(dir)));
    }
    // A name of nothing but white space counts as no name, and the source's own last component is
    // used instead.
    std::string name = dest_name ? trimmed(*dest_name) : std::string();
    if (name.empty()) {
        auto own = last_component(source);
        if (!own) return unexpected(fmt::format("invalid source path: {}", shown(source)));
        name = *own;
    }
    const std::string target = join_name(dir, name);
    if (::stat(source.c_str(), &source_stat) != 0) {
        return unexpected(
            fmt::format("failed to read metadata {}: {}", shown(source), last_os_error_text()));
    }
    struct stat target_stat {};
    // This must come before the copy, because copy_file_contents truncates its target on opening
    // and a file copied onto itself would lose its content. Comparing the files and not the paths
    // also catches links and hard links.
    if (::stat(target.c_str(), &target_stat) == 0 && same_file(source_stat, target_stat)) {
        return unexpected(fmt::format("source and target are the same: {}", shown(source)));
    }
    if (S_ISDIR(source_stat.st_mode)) {
        VASHEL_TRY(copy_dir_recursive(source, target));
        return shown(target);
    }
    if (!S_ISREG(source_stat.st_mode)) {
        return unexpected(fmt::format("unsupported source type: {}", shown(source)));
    }
    // source_stat followed links, so the copy must follow them too: a link to a file that was
    // named directly yields a copy of the file.
    auto copied = copy_file_contents(source, target, FollowSource::Yes);
    if (!copied.has_value()) {
        return unexpected(fmt::format("failed to copy file {} -> {}: {}", shown(source),
                                      shown(target), copied.error()));
    }
    return shown(target);
}

Expected<std::string> read_local_text_file(std::string_view path_arg) {
    const std::string path = normalize_local_path(path_arg);
    VASHEL_ASSIGN_OR_RETURN(struct stat st, stat_or(path, "stat {}: {}"));
    // Refuses an oversized file before it is opened. The size may change afterwards, so the bytes
    // actually read are checked again below.
    VASHEL_TRY(check_text_edit_limit(static_cast<uint64_t>(st.st_size)));
    ScopedFd fd = open_for_reading(path);
    if (!fd.valid())
        return unexpected(fmt::format("read {}: {}", shown(path), last_os_error_text()));
    // One byte past the limit tells a file that grew since the status was read.
    auto bytes = read_capped(fd.get(), kTextEditLimitBytes + 1);
    if (!bytes.has_value())
        return unexpected(fmt::format("read {}: {}", shown(path), bytes.error()));
    VASHEL_TRY(check_text_edit_limit(bytes->size()));
    // Invalid bytes are an error and are not replaced, since text with substitutes would change
    // the file if it were saved again.
    if (!is_valid_utf8(*bytes)) {
        return unexpected(fmt::format("read {}: stream did not contain valid UTF-8", shown(path)));
    }
    return std::move(bytes).value();
}

Status write_local_text_file(std::string_view path_arg, std::string_view content,
                             const std::optional<std::string>& encoding) {
    const std::string path = normalize_local_path(path_arg);
    auto failed = [&](const std::string& cause) {
        return unexpected(fmt::format("write {}: {}", shown(path), cause));
    };
    // Encoding comes before any file is touched, so text that cannot be encoded leaves the old
    // file as it was.
    auto encoded = encode_for_save(content, encoding.value_or("utf-8"));
    if (!encoded.has_value()) return failed(encoded.error());
    const std::string& bytes = *encoded;
    std::string target = path;
    struct stat own {};
    if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
        // The rename has to hit the file behind the link. Renaming over the link's own path would
        // turn the link into a regular file and leave the real one unchanged.
        target = real_path_or_empty(path);
        // A dangling link: writing through it creates its target.
        if (target.empty()) {
            auto written = write_in_place(path, bytes);
            if (!written.has_value()) return failed(written.error());
            return ok_status();
        }
    }
    std::optional<struct stat> existing;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) existing = st;
    // A rename puts a new inode under the name. With several hard links the other names would keep
    // the old content, and a device or FIFO would be replaced by a regular file, so these are
    // written in place.
    const bool in_place = existing && (!S_ISREG(existing->st_mode) || existing->st_nlink > 1);
    SiblingRefused refused = SiblingRefused::No;
    Status written = in_place ? write_in_place(target, bytes)
                              : replace_atomically(target, bytes, existing, refused);
    // No right to create beside the file: the file itself may still be writable.
    if (refused == SiblingRefused::Yes && existing) written = write_in_place(target, bytes);
    if (!written.has_value()) return failed(written.error());
    return ok_status();
}

Expected<FileData> read_local_file_data(std::string_view path_arg,
                                        std::optional<uint64_t> max_bytes) {
    const std::string path = normalize_local_path(path_arg);
    const uint64_t limit = max_bytes.value_or(kPreviewLimit);
    VASHEL_ASSIGN_OR_RETURN(struct stat st, stat_or(path, "stat {}: {}"));
    const auto size = static_cast<uint64_t>(st.st_size);
    FileData data;
    // This comes before the look at the extension, so images obey the limit too: by default a 3
    // MiB png gives "File too large (3.0 MB)".
    if (size > limit) {
        data.message = fmt::format("File too large ({} MB)", mib_one_decimal(size));
        return data;
    }
    const auto extension = path_extension_lower(path);
    // Images and svg files are recognised by extension alone and are not opened; the result holds
    // only the path and size.
    if (extension && (is_image_extension(*extension) || *extension == "svg")) {
        data.kind = *extension == "svg" ? FileData::Kind::Svg : FileData::Kind::Image;
        data.path = shown(path);
        data.size = size;
        return data;
    }
    ScopedFd fd = open_for_reading(path);
    if (!fd.valid())
        return unexpected(fmt::format("read {}: {}", shown(path), last_os_error_text()));
    auto bytes = read_capped(fd.get(), limit);
    if (!bytes.has_value())
        return unexpected(fmt::format("read {}: {}", shown(path), bytes.error()));
    const std::string_view window = std::string_view(*bytes).substr(0, kSniffWindow);
    // A known text extension outweighs a NUL byte, which UTF-16 text normally contains, and such a
    // file goes on to the decoder.
    if (window.find('\0') != std::string_view::npos && !is_text_extension(extension)) {
        data.message = "Binary file — cannot display as text";
        return data;
    }
    DecodedText decoded = decode_preview_text(*bytes);
    data.kind = FileData::Kind::Text;
    data.content = std::move(decoded.content);
    data.encoding = std::move(decoded.encoding);
    data.size = size;
    return data;
}

Expected<std::string> read_local_file_base64(std::string_view path_arg,
                                             std::optional<uint64_t> max_bytes) {
    const std::string path = normalize_local_path(path_arg);
    const uint64_t limit = max_bytes.value_or(kInlineImageLimit);
    VASHEL_ASSIGN_OR_RETURN(struct stat st, stat_or(path, "stat {}: {}"));
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > limit) {
        return unexpected(
            fmt::format("Image too large ({} MB, limit 20 MB)", mib_one_decimal(size)));
    }
    ScopedFd fd = open_for_reading(path);
    if (!fd.valid())
        return unexpected(fmt::format("read {}: {}", shown(path), last_os_error_text()));
    auto bytes = read_capped(fd.get(), limit);
    if (!bytes.has_value())
        return unexpected(fmt::format("read {}: {}", shown(path), bytes.error()));
    // The result is a complete data URL, for example "data:image/png;base64," followed by the
    // encoded bytes. The type comes from the extension, not from the content.
    return fmt::format("data:{};base64,{}", mime_type(path_extension_lower(path)),
                       base64_encode(*bytes));
}

Status delete_local_item(std::string_view path_arg) {
    const std::string path = normalize_local_path(path_arg);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return unexpected(fmt::format("path does not exist: {}", shown(path)));
    }
    // stat follows links, so a link to a directory comes here as well; remove_dir_all then removes
    // just the link. For a link to a file, the unlink below does the same.
    if (S_ISDIR(st.st_mode)) {
        auto removed = remove_dir_all(path);
        if (!removed.has_value()) {
            return unexpected(fmt::format("remove_dir_all {}: {}", shown(path), removed.error()));
        }
        return ok_status();
    }
    if (::unlink(path.c_str()) != 0) {
        return unexpected(fmt::format("remove_file {}: {}", shown(path), last_os_error_text()));
    }
    return ok_status();
}

Expected<std::string> rename_local_item(std::string_view path_arg, std::string_view new_name) {
    const std::string path = normalize_local_path(path_arg);
    // True for "/" and also for "//". Neither these nor an empty path have a parent in which a new
    // name could be placed.
    const bool only_root = !path.empty() && path.find_first_not_of('/') == std::string::npos;
    if (path.empty() || only_root) {
        return unexpected(fmt::format("cannot determine parent of {}", shown(path)));
    }
    // A single relative component has the empty parent: the name resolves against the cwd.
    const std::string parent = local_parent_path(path).value_or("");
    // "/a/b.txt" with the new name " c.txt " becomes "/a/c.txt".
    const std::string target = join_name(parent, trimmed(new_name));
    if (::rename(path.c_str(), target.c_str()) != 0) {
        return unexpected(fmt::format("rename {}: {}", shown(path), last_os_error_text()));
    }
    return shown(target);
}

Expected<std::string> create_local_dir(std::string_view parent_path, std::string_view name) {
    const std::string target = join_name(normalize_local_path(parent_path), trimmed(name));
    // Creates one level only: a missing parent or a name already in use is an error. The umask
    // reduces the mode 0777.
    if (::mkdir(target.c_str(), 0777) != 0) {
        return unexpected(fmt::format("create_dir {}: {}", shown(target), last_os_error_text()));
    }
    return shown(target);
}

Expected<std::string> create_local_file(std::string_view parent_path, std::string_view name) {
    const std::string target = join_name(normalize_local_path(parent_path), trimmed(name));
    // O_EXCL makes creation and the test for an existing name a single step, so a file that is
    // already there is never opened or changed. The descriptor closes on return and leaves an
    // empty file.
    ScopedFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd.valid()) {
        return unexpected(fmt::format("create_file {}: {}", shown(target), last_os_error_text()));
    }
    return shown(target);
}

Status set_local_permissions(std::string_view path_arg, uint32_t mode) {
    const std::string path = normalize_local_path(path_arg);
    // chmod follows links, so the mode goes to the file behind a link. An interrupted call is
    // repeated; other errors end the loop.
    while (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
        if (errno == EINTR) continue;
        return unexpected(fmt::format("chmod {}: {}", shown(path), last_os_error_text()));
    }
    return ok_status();
}

}  // namespace vashel
