// Opening a working copy: the repository around a directory, and its status. Blocking (git
// runs); call from the blocking pool.
#pragma once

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

// git_status_snapshot before its changed files are parsed: the snapshot's branch fields, head
// and fallback upstream are read, its entries left empty, and `records` holds git's output
// for for_each_porcelain_entry (with the snapshot's `truncated`).
struct GitStatusOutput {
    GitStatusSnapshot snapshot;
    std::string records;
};
Expected<GitStatusOutput> git_status_output(const GitBackend& backend,
                                            const std::string& repo_root);

}  // namespace vashel
