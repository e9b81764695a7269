// Patches and the two sides of one file's change. Blocking (git runs, file reads); call from
// the blocking pool.
#pragma once

#include <optional>
#include <string>

#include "core/expected.h"
#include "git/process/types.h"

namespace vashel {

inline constexpr size_t kDiffMaxFileBytes = 2 * 1024 * 1024;
inline constexpr size_t kDiffBinaryWindow = 8192;

struct GitDiffResult {
    std::string diff_text;
    bool truncated = false;
};

struct GitDiffContentResult {
    std::string original_content;
    std::string modified_content;
    bool is_binary = false;
    std::string fallback_patch;
    bool truncated = false;
};

// The patch of the working tree against the index, or (staged) of the index against HEAD;
// `path` limits it to one literal path.
Expected<GitDiffResult> run_git_diff(const GitBackend& backend, const std::string& repo_root,
                                     const std::optional<std::string>& path, bool staged);

Expected<GitDiffContentResult> git_diff_content(const GitBackend& backend,
                                                const std::string& repo_root,
                                                const std::string& path, bool staged);

}  // namespace vashel
