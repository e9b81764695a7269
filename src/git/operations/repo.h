// Opening a working copy: the repository around a directory, and its status. Blocking (git
// runs); call from the blocking pool.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/expected.h"
#include "git/parser/status.h"
#include "git/process/types.h"

namespace vashel {

struct GitRepoInfo {
    std::string repo_root;
    std::string branch;
    std::optional<std::string> head_sha;
    std::optional<std::string> upstream;
    bool is_detached = false;
};

struct GitStatusSnapshot {
    std::string repo_root;
    PorcelainStatus status;  // branch, upstream, ahead, behind, detached and the entries
    std::optional<std::string> head_sha;
    bool truncated = false;
};

// Every backslash becomes a forward slash.
std::string normalize_git_path(std::string path);

// The working copy containing `cwd` (or the home directory), or nullopt outside any.
Expected<std::optional<GitRepoInfo>> resolve_repo(const GitBackend& backend,
                                                  const std::string& cwd);

Expected<GitStatusSnapshot> git_status_snapshot(const GitBackend& backend,
                                                const std::string& repo_root);

// git_status_snapshot with each changed file handed to `entry` while git's output is read
// (on the runner's reader thread; no copy of the output is kept), the snapshot's entries left
// empty. The output is capped as git_run caps it.
Expected<GitStatusSnapshot> git_status_streamed(const GitBackend& backend,
                                                const std::string& repo_root,
                                                const std::function<void(GitChangedFile&&)>& entry);

}  // namespace vashel
