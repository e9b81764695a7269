/*
 * Lists one local directory as a sorted snapshot. The requested path, or a fallback, is made
 * canonical and checked, then the directory is opened once and its children are examined through
 * that descriptor. System calls use the raw path bytes; the lossy UTF-8 form is only for results
 * and messages and must not be passed back to them.
 */
#include "transfer/local_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "core/error_text.h"
#include "core/home.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "ssh/ssh_helpers.h"

namespace vashel {

namespace {

// closedir also closes the descriptor handed to fdopendir.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// A blank path counts as none. The fallbacks are the home directory, then the working directory,
// then "/".
std::string chosen_directory(const std::optional<std::string>& path) {
    if (path) {
        const std::string_view trimmed = trim_white_space(*path);
        if (!trimmed.empty()) return expand_tilde(trimmed);
    }
    if (auto home = home_dir()) return *home;
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) != nullptr) return buffer;
    return "/";
}

// If realpath fails the path stays as it was, and the caller's stat then reports the problem.
std::string canonical_or_same(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : path;
}

std::string join_child(const std::string& dir, const std::string& name) {
    // Avoids a double slash at the root: "/" and "etc" give "/etc".
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

bool link_counts_as_dir(int dir_fd, const std::string& dir, const char* name) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(dir_fd, name, target.data(), target.size());
    if (n < 0) return false;
    // readlinkat adds no terminator, so its count sets the length.
    target.resize(static_cast<size_t>(n));
    if (target.empty()) return false;
    // A relative target starts from the link's directory: ".." in /a/b becomes /a/b/.. before the
    // stat. Broken links count as no directory.
    const std::string resolved = target.front() == '/' ? target : join_child(dir, target);
    struct stat st {};
    return ::stat(resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Works on the text alone: "/a/b//" gives "/a", "/a" gives "/", while "/" and a bare name give
// none.
std::optional<std::string> local_parent_path(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    if (trimmed == "/" || trimmed.empty()) return std::nullopt;
    const size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string parent = trimmed.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    if (parent.empty()) return std::string("/");
    return parent;
}

Expected<TransferDirSnapshot> list_local_dir(const std::optional<std::string>& path) {
    const std::string dir = canonical_or_same(chosen_directory(path));
    const std::string shown = utf8_lossy(dir);
    struct stat dir_stat {};
    if (::stat(dir.c_str(), &dir_stat) != 0) {
        return unexpected(fmt::format("path does not exist: {}", shown));
    }
    if (!S_ISDIR(dir_stat.st_mode)) {
        return unexpected(fmt::format("path is not a directory: {}", shown));
    }
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DirHandle reader(fd >= 0 ? ::fdopendir(fd) : nullptr);
    if (!reader) {
        // Saved first, because close may overwrite errno.
        const int code = errno;
        if (fd >= 0) ::close(fd);
        return unexpected(
            fmt::format("failed to read directory {}: {}", shown, os_error_text(code)));
    }
    // Borrowed from reader, so it must not be closed separately.
    const int dir_fd = ::dirfd(reader.get());

    TransferDirSnapshot snapshot;
    snapshot.path = shown;
    if (auto parent = local_parent_path(dir)) snapshot.parent_path = utf8_lossy(*parent);
    while (true) {
        errno = 0;
        const dirent* child = ::readdir(reader.get());
        if (child == nullptr) break;
        const std::string_view name(child->d_name);
        if (name == "." || name == "..") continue;
        // One status of the child itself, through the open directory: a link reports its own
        // size, time and mode.
        struct stat st {};
        // A child that vanished since readdir is left out instead of failing the listing.
        if (::fstatat(dir_fd, child->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        TransferDirEntry entry;
        entry.is_symlink = S_ISLNK(st.st_mode);
        entry.is_dir = S_ISDIR(st.st_mode) ||
                       (entry.is_symlink && link_counts_as_dir(dir_fd, dir, child->d_name));
        entry.name = utf8_lossy(name);
        entry.path = utf8_lossy(join_child(dir, std::string(name)));
        if (!entry.is_dir) entry.size = static_cast<uint64_t>(st.st_size);
        entry.modified_ms = modified_ms_from(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        entry.permissions = permissions_rwx(st.st_mode);
        snapshot.entries.push_back(std::move(entry));
    }
    sort_dir_entries(snapshot.entries);
    return snapshot;
}

}  // namespace vashel
