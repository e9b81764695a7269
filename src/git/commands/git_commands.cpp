/*
 * Runs git operations for the command dispatcher and turns their typed results into JSON. Each
 * command copies its arguments into a closure and hands that to blocking; inside, the workspace
 * text is parsed into a backend, the operation runs, and a converter or a few inline lines build
 * the reply. An operation's error skips the conversion and becomes the command's error. Commands
 * with nothing to report answer JSON null through done. No state is kept between calls;
 * read_discard_entries produces the list that discard takes.
 */
#include <utility>

#include "core/runtime.h"
#include "git/git.h"
#include "git/operations/changes.h"
#include "git/operations/diff.h"
#include "git/operations/history.h"
#include "git/operations/repo.h"
#include "git/process/runner.h"

namespace vashel::git {

namespace {

// A failed blocking task answers the runtime's own description, with no wording of ours.
template <typename F>
Expected<Json> blocking(F work) {
    // Moving work into the inner closure makes the task own everything the command captured.
    // mutable keeps work non-const there, so callables that change their own captures are accepted
    // as well.
    return run_blocking("{}",
                        [work = std::move(work)]() mutable -> Expected<Json> { return work(); });
}

Json changed_file_json(GitChangedFile&& f) {
    Json j = Json::object();
    j["path"] = std::move(f.path);
    // Both arms are Json because the conditional needs one common type. A file without an original
    // path keeps the key, with null as its value.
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

// Consumes the snapshot: the file records are moved into the reply, while the repository and
// branch fields are copied.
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
    // Json offers no reserve of its own, so the underlying array is reached by reference; get_ref
    // works only because files was created as an array. Reserving once avoids regrowing the array
    // while a long list of changes is added.
    files.get_ref<Json::array_t&>().reserve(s.status.entries.size());
    for (GitChangedFile& f : s.status.entries)
        files.push_back(changed_file_json(std::move(f)));
    // The records are moved-from by now. Clearing the list destroys them here, since s is only a
    // reference and the caller's snapshot lives on until the reply has been returned.
    s.status.entries = {};
    j["changedFiles"] = std::move(files);
    return j;
}

Json label_json(const GitRefLabel& label) {
    Json j = Json::object();
    j["name"] = label.name;
    j["kind"] = label.kind;
    return j;
}

Json log_entry_json(GitLogEntry&& e) {
    Json j = Json::object();
    j["sha"] = std::move(e.sha);
    j["shortSha"] = std::move(e.short_sha);
    j["author"] = std::move(e.author);
    j["authorEmail"] = std::move(e.author_email);
    j["timestampSecs"] = e.timestamp_secs;
    j["parents"] = std::move(e.parents);
    j["subject"] = std::move(e.subject);
    // The three counts are fixed zeros and say nothing about the commit; commit_stat_json is the
    // converter that reports counts taken from git's result.
    j["filesChanged"] = 0;
    j["insertions"] = 0;
    j["deletions"] = 0;
    // Starting from an explicit array makes a commit without labels answer [] rather than null.
    Json refs = Json::array();
    for (const GitRefLabel& label : e.refs)
        refs.push_back(label_json(label));
    j["refs"] = std::move(refs);
    return j;
}

Json commit_stat_json(GitCommitStat&& stat) {
    Json j = Json::object();
    j["filesChanged"] = stat.files_changed;
    j["insertions"] = stat.insertions;
    j["deletions"] = stat.deletions;
    Json changes = Json::array();
    for (GitCommitFileChange& c : stat.file_changes) {
        Json f = Json::object();
        f["path"] = std::move(c.path);
        // Null for each change, so the entry has the same originalPath key as one from
        // changed_file_json.
        f["originalPath"] = nullptr;
        // Copied here and moved on the next line, because both keys carry the same text. With the
        // two lines swapped, status would be read from a moved-from string.
        f["status"] = c.status;
        f["statusLabel"] = std::move(c.status);
        f["added"] = c.added;
        f["removed"] = c.removed;
        f["isBinary"] = c.is_binary;
        changes.push_back(std::move(f));
    }
    j["fileChanges"] = std::move(changes);
    return j;
}

Json push_json(const GitPushResult& r) {
    Json j = Json::object();
    j["remote"] = json_or_null(r.remote);
    j["branch"] = json_or_null(r.branch);
    // No result field is consulted: push and push_set_upstream get here only after their operation
    // succeeded, and a failure has already left as an error.
    j["pushed"] = true;
    return j;
}

// Adapts operations that yield no value. Success becomes JSON null and failure passes the error
// on, so a caller must look at the Expected, not at the JSON, to tell whether the command worked.
Expected<Json> done(Status status) {
    if (!status.has_value()) return unexpected(std::move(status).error());
    return Json();
}

}  // namespace

Expected<Json> resolve_repo(const std::string& cwd, const Env& workspace_env) {
    return blocking([=]() -> Expected<Json> {
        // The ::vashel:: prefix selects the operation in the outer namespace; the unqualified name
        // would find the function being defined here first.
        VASHEL_ASSIGN_OR_RETURN(auto info,
                                ::vashel::resolve_repo(parse_workspace_env(workspace_env), cwd));
        // Finding no repository is a successful answer, null, and stays distinct from an error of
        // the lookup itself.
        if (!info) return Json();
        return repo_info_json(*info);
    });
}

Expected<Json> status(const std::string& repo_root, const Env& workspace_env) {
    return blocking([=]() -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto snapshot,
                                git_status_snapshot(parse_workspace_env(workspace_env), repo_root));
        // The snapshot is not needed again, so it is given up to status_json, which moves the file
        // records out of it.
        return status_json(std::move(snapshot));
    });
}

Expected<Json> diff(const std::string& repo_root, const std::optional<std::string>& path,
                    bool staged, const Env& workspace_env) {
    return blocking([=]() -> Expected<Json> {
        // An absent path is handed on as it is; the choice of what to compare then belongs to
        // run_git_diff.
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
        // The texts are moved since result ends with this closure; the flags are plain copies.
        Json j = Json::object();
        j["originalContent"] = std::move(result.original_content);
        j["modifiedContent"] = std::move(result.modified_content);
        j["isBinary"] = result.is_binary;
        j["fallbackPatch"] = std::move(result.fallback_patch);
        j["truncated"] = result.truncated;
        return j;
    });
}

Expected<Json> log(const std::string& repo_root, std::optional<uint32_t> limit,
                   std::optional<std::string> before_sha, std::optional<uint32_t> skip,
                   std::optional<std::string> scope, const Env& workspace_env) {
    // Built outside the closure so that the two strings can be moved in. [=] then captures query
    // and leaves the emptied before_sha and scope parameters behind, as the body does not name
    // them.
    GitLogQuery query{limit, std::move(before_sha), skip, std::move(scope)};
    return blocking([=]() -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto entries,
                                git_log(parse_workspace_env(workspace_env), repo_root, query));
        // Entries keep the order git_log gave them, and an empty history answers [].
        Json list = Json::array();
        for (GitLogEntry& e : entries)
            list.push_back(log_entry_json(std::move(e)));
        return list;
    });
}

Expected<Json> commit_stat(const std::string& repo_root, const std::string& sha,
                           const Env& workspace_env) {
    return blocking([=]() -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(
            auto stat, git_commit_stat(parse_workspace_env(workspace_env), repo_root, sha));
        // commit_stat_json empties the file changes, so stat must not be read after this call.
        return commit_stat_json(std::move(stat));
    });
}

Expected<Json> list_refs(const std::string& repo_root, const Env& workspace_env) {
    return blocking([=]() -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto refs,
                                git_list_refs(parse_workspace_env(workspace_env), repo_root));
        Json list = Json::array();
        for (const GitRefLabel& label : refs)
            list.push_back(label_json(label));
        return list;
    });
}

Expected<Json> list_remotes(const std::string& repo_root, const Env& workspace_env) {
    return blocking([=]() -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto remotes,
                                git_list_remotes(parse_workspace_env(workspace_env), repo_root));
        Json list = Json::array();
        for (const GitRemoteInfo& r : remotes) {
            Json j = Json::object();
            j["name"] = r.name;
            j["url"] = r.url;
            list.push_back(std::move(j));
        }
        return list;
    });
}

Expected<Json> stage(const std::string& repo_root, std::vector<std::string> paths,
                     const Env& workspace_env) {
    // [=] copies repo_root and workspace_env although they are references outside, so the task
    // reads its own strings and does not depend on the caller's.
    return blocking([=]() -> Expected<Json> {
        return done(git_stage(parse_workspace_env(workspace_env), repo_root, paths));
    });
}

Expected<Json> unstage(const std::string& repo_root, std::vector<std::string> paths,
                       const Env& workspace_env) {
    return blocking([=]() -> Expected<Json> {
        return done(git_unstage(parse_workspace_env(workspace_env), repo_root, paths));
    });
}

// Turns the dispatcher's JSON argument into typed entries, all or nothing: the first bad item ends
// the reading with its error, and entries read before it are dropped. An empty array gives an
// empty list, unknown keys are ignored, and duplicate paths are kept.
Expected<std::vector<DiscardEntry>> read_discard_entries(const Json& value) {
    if (!value.is_array()) return unexpected(json_type_message(value, "a sequence"));
    std::vector<DiscardEntry> entries;
    for (const Json& item : value) {
        if (!item.is_object()) return unexpected(json_type_message(item, "struct DiscardEntry"));
        // Both keys are looked up before either value is converted. For {"path": 5} the answer is
        // therefore the missing `untracked`, not the wrong type of `path`.
        auto path = item.find("path");
        if (path == item.end()) return unexpected("missing field `path`");
        auto untracked = item.find("untracked");
        if (untracked == item.end()) return unexpected("missing field `untracked`");
        VASHEL_ASSIGN_OR_RETURN(std::string p, json_read_string(*path));
        VASHEL_ASSIGN_OR_RETURN(bool u, json_read_bool(*untracked));
        entries.push_back(DiscardEntry{std::move(p), u});
    }
    return entries;
}

Expected<Json> discard(const std::string& repo_root, std::vector<DiscardEntry> entries,
                       const Env& workspace_env) {
    return blocking([=]() -> Expected<Json> {
        // Each entry keeps its own untracked flag, so one call can mix tracked and untracked
        // paths.
        return done(git_discard(parse_workspace_env(workspace_env), repo_root, entries));
    });
}

Expected<Json> check_ignore(const std::string& repo_root, std::vector<std::string> paths,
                            const Env& workspace_env) {
    return blocking([=]() -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(
            auto ignored, git_check_ignore(parse_workspace_env(workspace_env), repo_root, paths));
        // Parentheses matter: brace initialization of Json can wrap the value in an array of one
        // element.
        return Json(ignored);
    });
}

Expected<Json> commit(const std::string& repo_root, const std::string& message,
                      const Env& workspace_env) {
    return blocking([=]() -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto result,
                                git_commit(parse_workspace_env(workspace_env), repo_root, message));
        Json j = Json::object();
        j["commitSha"] = result.commit_sha;
        j["summary"] = result.summary;
        return j;
    });
}

Expected<Json> push(const std::string& repo_root, const Env& workspace_env) {
    return blocking([=]() -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto result,
                                git_push(parse_workspace_env(workspace_env), repo_root));
        // Shares its reply shape with push_set_upstream through push_json, so a key added there
        // appears in both commands.
        return push_json(result);
    });
}

Expected<Json> push_set_upstream(const std::string& repo_root, const std::string& remote,
                                 const std::string& branch, const Env& workspace_env) {
    return blocking([=]() -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(
            auto result,
            git_push_set_upstream(parse_workspace_env(workspace_env), repo_root, remote, branch));
        return push_json(result);
    });
}

Expected<Json> pull(const std::string& repo_root, const Env& workspace_env) {
    return blocking([=]() -> Expected<Json> {
        // Success carries no details of what was pulled; the caller has to ask again, for example
        // with status or log, to see the new state.
        return done(git_pull(parse_workspace_env(workspace_env), repo_root));
    });
}

Expected<Json> fetch(const std::string& repo_root, const Env& workspace_env) {
    return blocking([=]() -> Expected<Json> {
        return done(git_fetch(parse_workspace_env(workspace_env), repo_root));
    });
}

}  // namespace vashel::git
