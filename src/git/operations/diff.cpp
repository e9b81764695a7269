/*
 * Produces git's own patch for a repository and, for a single file, the whole text before and
 * after the change. A staged request compares HEAD with the index through `git show`; an unstaged
 * one compares the index with the file on disk, opened beneath the root without following links.
 * Both kinds of side go through the same text or binary decoding, and the patch is made last by a
 * separate git run. Nothing is kept between calls, and the public functions check the git version
 * and normalize paths before using them.
 */
#include "git/operations/diff.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/error_text.h"
#include "core/fd.h"
#include "core/utf8.h"
#include "git/operations/repo.h"
#include "git/process/error.h"
#include "git/process/runner.h"
#include "git/process/version.h"

namespace vashel {

namespace {

// One side of a file's change: its text, binary content, or nothing.
struct DiffSide {
    // Missing also stands for a FIFO, a directory, a socket or a `git show` that exits with an
    // error. It and Binary leave `text` empty, so `kind` is what tells them apart.
    enum class Kind { Text, Binary, Missing };
    Kind kind = Kind::Missing;
    std::string text;
};

const DiffSide kMissing{DiffSide::Kind::Missing, {}};

// The NUL search covers offsets 0 to 8191: a NUL at 8191 makes the side Binary, one at 8192 leaves
// it Text. Text that is not valid UTF-8 is repaired rather than refused.
DiffSide decode_diff_side(std::string bytes) {
    std::string_view window = std::string_view(bytes).substr(0, kDiffBinaryWindow);
    if (window.find('\0') != std::string_view::npos) return {DiffSide::Kind::Binary, {}};
    if (is_valid_utf8(bytes)) return {DiffSide::Kind::Text, std::move(bytes)};
    return {DiffSide::Kind::Text, utf8_lossy(bytes)};
}

// Reads one blob named by a spec such as `HEAD:a.txt` or `:0:a.txt`. A nonzero exit counts as an
// absent side, because an added file has no blob in HEAD and a conflicted one has no stage 0.
Expected<DiffSide> git_show_side(const GitBackend& backend, const std::string& root,
                                 const std::string& spec) {
    VASHEL_ASSIGN_OR_RETURN(
        GitRunOutput run,
        git_run(backend, root, {"show", "--no-textconv", spec}, kGitDefaultTimeoutSecs));
    if (run.timed_out) return git_failure(git_timeout("git show"));
    if (!run.success()) return kMissing;
    return decode_diff_side(std::move(run.stdout_bytes));
}

// Builds the full path shown in error messages; the file itself is opened by its relative path
// from the root descriptor.
std::string join_path(const std::string& root, const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    if (root.empty() || root.back() == '/') return root + path;
    return root + "/" + path;
}

// The path relative to the root when it stays beneath it, judged from the text alone.
std::optional<std::string> relative_beneath(const std::string& root, const std::string& path) {
    std::string rel = path;
    if (!path.empty() && path.front() == '/') {
        std::string prefix = root;
        // `/repo/` and `/repo` must compare alike, but a lone `/` has to stay.
        while (prefix.size() > 1 && prefix.back() == '/')
            prefix.pop_back();
        // The prefix must end at a component boundary: for root `/repo`, `/repo/a` passes and
        // `/repository/a` does not. Root `/` is exempt because it already ends in the slash.
        if (path.compare(0, prefix.size(), prefix) != 0 ||
            (path.size() > prefix.size() && path[prefix.size()] != '/' && prefix != "/"))
            return std::nullopt;
        rel = path.substr(prefix.size());
    }
    // Depth below the root: `a/../b` runs 1, 0, 1 and passes, while `sub/../../x` runs 1, 0, -1
    // and is refused at the second `..`.
    int depth = 0;
    size_t pos = 0;
    while (pos <= rel.size()) {
        size_t slash = rel.find('/', pos);
        std::string_view part = std::string_view(rel).substr(
            pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (part == "..") {
            if (--depth < 0) return std::nullopt;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    // What is left of an absolute path starts with a slash, which RESOLVE_BENEATH would refuse.
    // The root itself becomes `.`, opens as a directory and so ends as Missing.
    size_t first = rel.find_first_not_of('/');
    if (first == std::string::npos) return std::string(".");
    return rel.substr(first);
}

// Opens `rel` beneath the root descriptor without following any symbolic link and without
// blocking on a FIFO or device.
int open_beneath(int root_fd, const std::string& rel) {
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // An escape from the root fails with EXDEV and a link with ELOOP; read_worktree_side turns
    // these two into distinct errors.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how));
    // Other errors are openat2's real answer, so they must not lead to a second try by the walk.
    if (fd >= 0 || errno != ENOSYS) return fd;
    // Kernels without openat2: walk the components with O_NOFOLLOW.
    ScopedFd dir(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    size_t pos = 0;
    while (true) {
        size_t slash = rel.find('/', pos);
        std::string part =
            rel.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        bool last = slash == std::string::npos;
        // Going up from an open directory could leave the root if that directory was moved
        // meanwhile. The walk therefore refuses even `a/../b`, with the error openat2 gives for an
        // escape.
        if (part == "..") {
            errno = EXDEV;
            return -1;
        }
        // A directory on the way serves just as a starting point for the next step, so O_PATH is
        // enough and needs no read permission on it.
        int flags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY |
                    (last ? (O_RDONLY | O_NONBLOCK) : (O_PATH | O_DIRECTORY));
        int next = ::openat(dir.get(), part.empty() ? "." : part.c_str(), flags);
        if (next < 0) {
            // O_DIRECTORY makes a link in the middle fail with ENOTDIR, as a regular file there
            // would. Looking at the entry itself separates the two, so a link gives ELOOP here as
            // well.
            if (errno == ENOTDIR && !last) {
                struct stat st {};
                if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(st.st_mode))
                    errno = ELOOP;
            }
            return -1;
        }
        if (last) return next;
        // `dir` began as a duplicate, so replacing it leaves the caller's root descriptor open.
        dir.reset(next);
        pos = slash + 1;
    }
}

Expected<DiffSide> read_worktree_side(const std::string& root, const std::string& path) {
    std::string full = join_path(root, path);
    std::optional<std::string> rel = relative_beneath(root, path);
    if (!rel) return git_failure({GitErrorKind::OutsideRepository, path, {}});
    // Links in the root path itself are followed; confinement starts at this descriptor.
    ScopedFd root_fd(::open(root.empty() ? "." : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.valid()) return git_failure({GitErrorKind::Io, last_os_error_text(), {}});
    ScopedFd fd(open_beneath(root_fd.get(), *rel));
    if (!fd.valid()) {
        // Saved at once, before another call can overwrite it.
        int err = errno;
        if (err == ENOENT) return kMissing;
        if (err == ELOOP) return git_failure({GitErrorKind::SymlinkRefused, full, {}});
        if (err == EXDEV) return git_failure({GitErrorKind::OutsideRepository, path, {}});
        if (err == ENXIO) return kMissing;  // a socket
        return git_failure({GitErrorKind::Io, os_error_text(err), {}});
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return git_failure({GitErrorKind::Io, last_os_error_text(), {}});
    // The type is taken from the open descriptor, so the file judged is the file read, even if the
    // name now points elsewhere.
    if (!S_ISREG(st.st_mode)) return kMissing;
    auto too_large = [&](uint64_t size) {
        return git_failure({GitErrorKind::FileTooLarge, full, {}, size, kDiffMaxFileBytes});
    };
    if (static_cast<uint64_t>(st.st_size) > kDiffMaxFileBytes) return too_large(st.st_size);
    // The extra byte reveals a file that grew after fstat: a full buffer means 2097153 bytes, over
    // the limit, while a file of exactly 2097152 ends with a read of 0.
    std::string bytes(kDiffMaxFileBytes + 1, '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return git_failure({GitErrorKind::Io, last_os_error_text(), {}});
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > kDiffMaxFileBytes) return too_large(got);
    // The unread tail is all zeros and would make a short file look binary.
    bytes.resize(got);
    return decode_diff_side(std::move(bytes));
}

// The path in HEAD of a file that the index holds renamed to `path`, found by git's own rename
// detection; nothing when it is no staged rename (or git cannot tell).
Expected<std::optional<std::string>> staged_rename_source(const GitBackend& backend,
                                                          const std::string& root,
                                                          const std::string& path) {
    // No pathspec is given, since rename detection has to see the deleted old path too. With -z
    // the paths come unquoted and can be compared byte for byte with `path`.
    VASHEL_ASSIGN_OR_RETURN(GitRunOutput run, git_run(backend, root,
                                                      {"diff", "--cached", "--no-ext-diff", "-M",
                                                       "--diff-filter=R", "--name-status", "-z"},
                                                      kGitDefaultTimeoutSecs));
    if (run.timed_out) return git_failure(git_timeout("git diff"));
    if (!run.success()) return std::optional<std::string>();
    // Records of three fields: "R{score}", the old path, the new path.
    std::vector<std::string_view> fields;
    std::string_view out = run.stdout_bytes;
    for (size_t pos = 0; pos < out.size();) {
        size_t nul = out.find('\0', pos);
        if (nul == std::string_view::npos) nul = out.size();
        fields.push_back(out.substr(pos, nul - pos));
        pos = nul + 1;
    }
    // An incomplete record at the end is ignored. For `R073`, `old.txt`, `new.txt`, asking for
    // `new.txt` returns `old.txt`.
    for (size_t i = 0; i + 2 < fields.size(); i += 3) {
        if (fields[i].starts_with('R') && fields[i + 2] == path) return std::string(fields[i + 1]);
    }
    return std::optional<std::string>();
}

}  // namespace

Expected<GitDiffResult> run_git_diff(const GitBackend& backend, const std::string& repo_root,
                                     const std::optional<std::string>& path, bool staged) {
    VASHEL_TRY(git_ensure_version(backend));
    std::string root = normalize_git_path(repo_root);
    std::vector<std::string> args;
    bool with_path = path.has_value() && !path->empty();
    // Makes `*.txt` name that one file instead of a pattern. It is an option of git itself, so it
    // has to stand before `diff`.
    if (with_path) args.push_back("--literal-pathspecs");
    args.push_back("diff");
    args.push_back("--no-ext-diff");
    if (staged) args.push_back("--cached");
    if (with_path) {
        // Keeps a path that looks like an option or a revision from being read as one.
        args.push_back("--");
        args.push_back(normalize_git_path(*path));
    }
    VASHEL_ASSIGN_OR_RETURN(GitRunOutput run, git_run(backend, root, args, kGitDefaultTimeoutSecs));
    VASHEL_TRY(classify_git_failure(run, "git diff failed"));
    return GitDiffResult{utf8_lossy(run.stdout_bytes), run.truncated};
}

// An absent side becomes empty text, not an error, but a refused or oversized working file fails
// the whole call before the patch is run.
Expected<GitDiffContentResult> git_diff_content(const GitBackend& backend,
                                                const std::string& repo_root,
                                                const std::string& path, bool staged) {
    VASHEL_TRY(git_ensure_version(backend));
    std::string root = normalize_git_path(repo_root);
    std::string file = normalize_git_path(path);
    DiffSide original, modified;
    if (staged) {
        VASHEL_ASSIGN_OR_RETURN(std::optional<std::string> source,
                                staged_rename_source(backend, root, file));
        // HEAD knows a renamed file by its old path alone, so asking for the new one would show
        // the rename as an added file.
        VASHEL_ASSIGN_OR_RETURN(original,
                                git_show_side(backend, root, "HEAD:" + source.value_or(file)));
        VASHEL_ASSIGN_OR_RETURN(modified, git_show_side(backend, root, ":0:" + file));
    } else {
        VASHEL_ASSIGN_OR_RETURN(original, git_show_side(backend, root, ":0:" + file));
        VASHEL_ASSIGN_OR_RETURN(modified, read_worktree_side(root, file));
    }
    VASHEL_ASSIGN_OR_RETURN(GitDiffResult patch, run_git_diff(backend, root, file, staged));
    GitDiffContentResult result;
    result.original_content = std::move(original.text);
    result.modified_content = std::move(modified.text);
    // One binary side is enough; the other side keeps its text.
    result.is_binary =
        original.kind == DiffSide::Kind::Binary || modified.kind == DiffSide::Kind::Binary;
    result.fallback_patch = std::move(patch.diff_text);
    result.truncated = patch.truncated;
    return result;
}

}  // namespace vashel
