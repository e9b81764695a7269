// Changing a working copy: staging, unstaging, discarding, ignore checks, commits, and the
// exchange with remotes. Blocking (git runs); call from the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"
#include "git/process/types.h"

namespace vashel {

struct DiscardEntry {
    std::string path;
    bool untracked = false;
};

struct GitCommitResult {
    std::string commit_sha;
    std::string summary;
};

struct GitPushResult {
    std::optional<std::string> remote;
    std::optional<std::string> branch;
};

// Paths are literal (no pathspec magic); a list too long for one command line is sent in
// several runs, in order, the first failure ending the operation.
Status git_stage(const GitBackend& backend, const std::string& repo_root,
                 const std::vector<std::string>& paths);
Status git_unstage(const GitBackend& backend, const std::string& repo_root,
                   const std::vector<std::string>& paths);
Status git_discard(const GitBackend& backend, const std::string& repo_root,
                   const std::vector<DiscardEntry>& entries);
// The given paths that git ignores, each as given, once.
Expected<std::vector<std::string>> git_check_ignore(const GitBackend& backend,
                                                    const std::string& repo_root,
                                                    const std::vector<std::string>& paths);

Expected<GitCommitResult> git_commit(const GitBackend& backend, const std::string& repo_root,
                                     const std::string& message);

Expected<GitPushResult> git_push(const GitBackend& backend, const std::string& repo_root);
Expected<GitPushResult> git_push_set_upstream(const GitBackend& backend,
                                              const std::string& repo_root,
                                              const std::string& remote, const std::string& branch);
Status git_pull(const GitBackend& backend, const std::string& repo_root);
Status git_fetch(const GitBackend& backend, const std::string& repo_root);

// For tests: the time-out of push, pull and fetch (120 s unless set; 0 restores it).
void set_git_remote_timeout_for_tests(int seconds);

}  // namespace vashel
