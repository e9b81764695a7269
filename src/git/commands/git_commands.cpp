#include <utility>

#include "core/runtime.h"
#include "git/git.h"
#include "git/operations/diff.h"
#include "git/operations/repo.h"
#include "git/process/runner.h"

namespace vashel::git {

namespace {

// A failed blocking task answers the runtime's own description, with no wording of ours.
template <typename F>
Expected<Json> blocking(F work) {
    return run_blocking("{}",
                        [work = std::move(work)]() mutable -> Expected<Json> { return work(); });
}

Json changed_file_json(GitChangedFile&& f) {
    Json j = Json::object();
    j["path"] = std::move(f.path);
    j["originalPath"] = f.original_path ? Json(std::move(*f.original_path)) : Json();
    j["indexStatus"] = std::move(f.index_status);
    j["worktreeStatus"] = std::move(f.worktree_status);
    j["staged"] = f.staged;
    j["unstaged"] = f.unstaged;
    j["untracked"] = f.untracked;
    j["statusLabel"] = std::move(f.status_label);
    return j;
}

Json repo_info_json(const GitRepoInfo& info) {
    Json j = Json::object();
    j["repoRoot"] = info.repo_root;
    j["branch"] = info.branch;
    j["headSha"] = json_or_null(info.head_sha);
    j["upstream"] = json_or_null(info.upstream);
    j["isDetached"] = info.is_detached;
    return j;
}

Json status_json(GitStatusSnapshot&& s) {
    Json j = Json::object();
    j["repoRoot"] = s.repo_root;
    j["branch"] = s.status.branch;
    j["headSha"] = json_or_null(s.head_sha);
    j["upstream"] = json_or_null(s.status.upstream);
    j["ahead"] = s.status.ahead;
    j["behind"] = s.status.behind;
    j["isDetached"] = s.status.detached;
    j["truncated"] = s.truncated;
    Json files = Json::array();
    files.get_ref<Json::array_t&>().reserve(s.status.entries.size());
    for (GitChangedFile& f : s.status.entries)
        files.push_back(changed_file_json(std::move(f)));
    s.status.entries = {};
    j["changedFiles"] = std::move(files);
    return j;
}

}  // namespace

Expected<Json> resolve_repo(const std::string& cwd, const Env& workspace_env) {
    return blocking([=]() -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto info,
                                ::vashel::resolve_repo(parse_workspace_env(workspace_env), cwd));
        if (!info) return Json();
        return repo_info_json(*info);
    });
}

Expected<Json> status(const std::string& repo_root, const Env& workspace_env) {
    return blocking([=]() -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto snapshot,
                                git_status_snapshot(parse_workspace_env(workspace_env), repo_root));
        return status_json(std::move(snapshot));
    });
}

Expected<Json> diff(const std::string& repo_root, const std::optional<std::string>& path,
                    bool staged, const Env& workspace_env) {
    return blocking([=]() -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(
            auto result, run_git_diff(parse_workspace_env(workspace_env), repo_root, path, staged));
        Json j = Json::object();
        j["diffText"] = std::move(result.diff_text);
        j["truncated"] = result.truncated;
        return j;
    });
}

Expected<Json> diff_content(const std::string& repo_root, const std::string& path, bool staged,
                            const Env& workspace_env) {
    return blocking([=]() -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(
            auto result, ::vashel::git_diff_content(parse_workspace_env(workspace_env), repo_root,
                                                    path, staged));
        Json j = Json::object();
        j["originalContent"] = std::move(result.original_content);
        j["modifiedContent"] = std::move(result.modified_content);
        j["isBinary"] = result.is_binary;
        j["fallbackPatch"] = std::move(result.fallback_patch);
        j["truncated"] = result.truncated;
        return j;
    });
}

}  // namespace vashel::git
