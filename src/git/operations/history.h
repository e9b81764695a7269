// History pages with ref labels, one commit's file counts, and the refs and remotes of a
// working copy. Blocking (git runs); call from the blocking pool. The label cache is
// process-wide and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"
#include "git/parser/history.h"
#include "git/process/types.h"

namespace vashel {

struct GitLogQuery {
    std::optional<uint32_t> limit;
    std::optional<std::string> before_sha;
    std::optional<uint32_t> skip;
    std::optional<std::string> scope;
};

Expected<std::vector<GitLogEntry>> git_log(const GitBackend& backend, const std::string& repo_root,
                                           const GitLogQuery& query);

Expected<GitCommitStat> git_commit_stat(const GitBackend& backend, const std::string& repo_root,
                                        const std::string& sha);

// "all", "current", "branch:{kind}:{name}" or "branches:{item},...".
Expected<std::vector<std::string>> log_scope_revisions(const std::optional<std::string>& scope);

// The labels of a repository, from the cache when fresher than 5 s.
Expected<RefLabelMap> load_ref_labels(const GitBackend& backend, const std::string& root);

// Drops the repository's cached labels (after we moved a ref ourselves).
void forget_ref_labels(const GitBackend& backend, const std::string& root);

Expected<std::vector<GitRefLabel>> git_list_refs(const GitBackend& backend,
                                                 const std::string& repo_root);

// Passwords inside URLs are shown as "***".
Expected<std::vector<GitRemoteInfo>> git_list_remotes(const GitBackend& backend,
                                                      const std::string& repo_root);

}  // namespace vashel
