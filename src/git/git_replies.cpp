/*
 * Answers the dispatcher's git commands, choosing between two reply forms. Small replies are built
 * as Json trees inside blocking; the changed-file status and the log are written straight to JSON
 * text inside blocking_text, which spares a tree node per field. In both, the closure owns copies
 * of the arguments, parses the workspace text into a backend, runs one operation and converts its
 * result, and an error ends it before any reply is returned. Nothing is shared between calls. The
 * writer helpers depend on the order of their calls, because each call appends to the text.
 */
#include <utility>

#include "core/json_text.h"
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
    // The task owns work after this move, so the captured arguments last as long as the task needs
    // them.
    return run_blocking("{}",
                        [work = std::move(work)]() mutable -> Expected<Json> { return work(); });
}

// The counterpart of blocking for commands that answer finished text. The closure's return type is
// spelled out so that work's result reaches run_blocking as Expected<JsonText>.
template <typename F>
Expected<JsonText> blocking_text(F work) {
    return run_blocking(
        "{}", [work = std::move(work)]() mutable -> Expected<JsonText> { return work(); });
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

// GitStatus written as text. The changed files are written while git's output is read; the
// fields before them are known only at its end, so they are put in front afterwards.
Expected<JsonText> status_text(const GitBackend& backend, const std::string& repo_root) {
    // text must be declared before the writer that refers to it, and is local: if git fails
    // halfway, the macro returns the error and the partly written array is discarded with it.
    JsonText text;
    JsonWriter files(text);
    files.begin_array();
    // The callback holds files by reference, so it may run only during this call. Each changed
    // file becomes one complete object in the open array; s supplies just the surrounding fields
    // afterwards, and its own entries are not read here.
    VASHEL_ASSIGN_OR_RETURN(GitStatusSnapshot s,
                            git_status_streamed(backend, repo_root, [&](GitChangedFile&& f) {
                                files.begin_object();
                                files.key("path").string(f.path);
                                files.key("originalPath").optional_string(f.original_path);
                                files.key("indexStatus").string(f.index_status);
                                files.key("worktreeStatus").string(f.worktree_status);
                                files.key("staged").boolean(f.staged);
                                files.key("unstaged").boolean(f.unstaged);
                                files.key("untracked").boolean(f.untracked);
                                files.key("statusLabel").string(f.status_label);
                                files.end_object();
                            }));
    // The second call closes the outer object, whose opening brace is written by the other writer
    // below. With no changed files, text is now []}.
    files.end_array().end_object();
    // A second buffer with its own writer, since the fields in it are known only now and must come
    // before text that already exists.
    JsonText head;
    JsonWriter w(head);
    w.begin_object();
    w.key("repoRoot").string(s.repo_root);
    w.key("branch").string(s.status.branch);
    w.key("headSha").optional_string(s.head_sha);
    w.key("upstream").optional_string(s.status.upstream);
    w.key("ahead").unsigned_integer(s.status.ahead);
    w.key("behind").unsigned_integer(s.status.behind);
    w.key("isDetached").boolean(s.status.detached);
    w.key("truncated").boolean(s.truncated);
    // Left without a value on purpose: the array in text is that value. Writing anything after
    // this key, or leaving out the key, would break the joined JSON.
    w.key("changedFiles");
    // Joins the halves: {"repoRoot":...,"changedFiles": in front of [...]} gives one complete
    // object. This has to follow the last write through files, and head must still be alive
    // because only a view of it is passed.
    text.prepend(head.view());
    return text;
}

Json label_json(const GitRefLabel& label) {
    Json j = Json::object();
    j["name"] = label.name;
    j["kind"] = label.kind;
    return j;
}

// Appends one object to an array the caller has already opened. Begin and end calls must balance
// here, because the same writer goes on to the next entry.
void write_log_entry(JsonWriter& w, const GitLogEntry& e) {
    w.begin_object();
    w.key("sha").string(e.sha);
    w.key("shortSha").string(e.short_sha);
    w.key("author").string(e.author);
    w.key("authorEmail").string(e.author_email);
    w.key("timestampSecs").integer(e.timestamp_secs);
    w.key("parents").begin_array();
    for (const std::string& parent : e.parents)
        w.string(parent);
    w.end_array();
    w.key("subject").string(e.subject);
    // Constant zeros for each commit; counts that come from git are reported by commit_stat
    // instead.
    w.key("filesChanged").integer(0);
    w.key("insertions").integer(0);
    w.key("deletions").integer(0);
    w.key("refs").begin_array();
    // Writes the same name and kind pair that label_json builds for list_refs. A change to the
    // shape of a label has to be made in both places.
    for (const GitRefLabel& label : e.refs)
        w.begin_object().key("name").string(label.name).key("kind").string(label.kind).end_object();
    w.end_array();
    w.end_object();
}

// Takes the stat as an rvalue because paths and status texts are moved out of it; the caller must
// be finished with it.
Json commit_stat_json(GitCommitStat&& stat) {
    Json j = Json::object();
    j["filesChanged"] = stat.files_changed;
    j["insertions"] = stat.insertions;
    j["deletions"] = stat.deletions;
    Json changes = Json::array();
    for (GitCommitFileChange& c : stat.file_changes) {
        Json f = Json::object();
        f["path"] = std::move(c.path);
        f["originalPath"] = nullptr;
        // This copy has to come before the move below, which gives the same string away for
        // statusLabel.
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
    // Constant, since a push that failed returns its error before push_json is called.
    j["pushed"] = true;
    return j;
}

// Lets commands without a result share one convention: null for success, the operation's own error
// otherwise.
Expected<Json> done(Status status) {
    if (!status.has_value()) return unexpected(std::move(status).error());
    return Json();
}

}  // namespace

Expected<Json> resolve_repo(const std::string& cwd, const Env& workspace_env) {
    return blocking([=]() -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto info,
                                ::vashel::resolve_repo(parse_workspace_env(workspace_env), cwd));
        // A directory outside a repository yields null as a normal answer, so callers need to
        // check for it before reading repoRoot.
        if (!info) return Json();
        return repo_info_json(*info);
    });
}

Expected<JsonText> status(const std::string& repo_root, const Env& workspace_env) {
    return blocking_text([=]() -> Expected<JsonText> {
        // The parsed backend is a temporary that lives until status_text has returned, which is
        // long enough for its reference parameter.
        return status_text(parse_workspace_env(workspace_env), repo_root);
    });
}

Expected<Json> diff(const std::string& repo_root, const std::optional<std::string>& path,
                    bool staged, const Env& workspace_env) {
    return blocking([=]() -> Expected<Json> {
        // Parsing the workspace text inside the closure puts that step in the blocking task too,
        // next to the git call that needs it.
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
        // Both sides of the file, the binary flag and the patch come from one result, so the reply
        // never mixes the answers of two git calls.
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

Expected<JsonText> log(const std::string& repo_root, std::optional<uint32_t> limit,
                       std::optional<std::string> before_sha, std::optional<uint32_t> skip,
                       std::optional<std::string> scope, const Env& workspace_env) {
    // The strings are moved into query first, and the closure then captures a copy of query.
    // Inside the closure that copy is const, so it can be passed on but not moved from.
    GitLogQuery query{limit, std::move(before_sha), skip, std::move(scope)};
    return blocking_text([=]() -> Expected<JsonText> {
        // git_log hands over the finished list before any text is written, so a failing log leaves
        // no partial array. This differs from status_text, where writing and reading overlap.
        VASHEL_ASSIGN_OR_RETURN(auto entries,
                                git_log(parse_workspace_env(workspace_env), repo_root, query));
        JsonText text;
        JsonWriter w(text);
        // The brackets are written even when there are no entries, so an empty history answers [].
        w.begin_array();
        for (const GitLogEntry& e : entries)
            write_log_entry(w, e);
        w.end_array();
        return text;
    });
}

Expected<Json> commit_stat(const std::string& repo_root, const std::string& sha,
                           const Env& workspace_env) {
    return blocking([=]() -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(
            auto stat, git_commit_stat(parse_workspace_env(workspace_env), repo_root, sha));
        return commit_stat_json(std::move(stat));
    });
}

Expected<Json> list_refs(const std::string& repo_root, const Env& workspace_env) {
    return blocking([=]() -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto refs,
                                git_list_refs(parse_workspace_env(workspace_env), repo_root));
        // Created as an array so that a repository without refs answers [] instead of null.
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
        // One object per remote record, in the order received; records with equal names are not
        // merged.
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
    return blocking([=]() -> Expected<Json> {
        // The paths go to git_stage as one list, and the single Status that comes back speaks for
        // the whole list: the reply does not tell which path failed.
        return done(git_stage(parse_workspace_env(workspace_env), repo_root, paths));
    });
}

Expected<Json> unstage(const std::string& repo_root, std::vector<std::string> paths,
                       const Env& workspace_env) {
    return blocking([=]() -> Expected<Json> {
        return done(git_unstage(parse_workspace_env(workspace_env), repo_root, paths));
    });
}

// Checks the argument before any git work starts. A value that is not an array, an item that is
// not an object, a missing key or a value of the wrong type ends the reading at once, so discard
// is never given a partial list by this function.
Expected<std::vector<DiscardEntry>> read_discard_entries(const Json& value) {
    if (!value.is_array()) return unexpected(json_type_message(value, "a sequence"));
    std::vector<DiscardEntry> entries;
    for (const Json& item : value) {
        if (!item.is_object()) return unexpected(json_type_message(item, "struct DiscardEntry"));
        auto path = item.find("path");
        if (path == item.end()) return unexpected("missing field `path`");
        auto untracked = item.find("untracked");
        if (untracked == item.end()) return unexpected("missing field `untracked`");
        // Conversion starts only after both keys were found, so a missing key is reported ahead of
        // a wrong type in the same item.
        VASHEL_ASSIGN_OR_RETURN(std::string p, json_read_string(*path));
        VASHEL_ASSIGN_OR_RETURN(bool u, json_read_bool(*untracked));
        entries.push_back(DiscardEntry{std::move(p), u});
    }
    return entries;
}

Expected<Json> discard(const std::string& repo_root, std::vector<DiscardEntry> entries,
                       const Env& workspace_env) {
    return blocking([=]() -> Expected<Json> {
        // Runs on the list as captured; later changes to the caller's own vector have no effect on
        // it.
        return done(git_discard(parse_workspace_env(workspace_env), repo_root, entries));
    });
}

Expected<Json> check_ignore(const std::string& repo_root, std::vector<std::string> paths,
                            const Env& workspace_env) {
    return blocking([=]() -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(
            auto ignored, git_check_ignore(parse_workspace_env(workspace_env), repo_root, paths));
        // Converts the whole result in one step; parentheses avoid the extra array that braces
        // could put around it.
        return Json(ignored);
    });
}

Expected<Json> commit(const std::string& repo_root, const std::string& message,
                      const Env& workspace_env) {
    return blocking([=]() -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto result,
                                git_commit(parse_workspace_env(workspace_env), repo_root, message));
        // Built only after git_commit succeeded, so a reply with commitSha stands for a commit
        // that was made.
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
        return push_json(result);
    });
}

Expected<Json> push_set_upstream(const std::string& repo_root, const std::string& remote,
                                 const std::string& branch, const Env& workspace_env) {
    return blocking([=]() -> Expected<Json> {
        // Remote and branch are passed on as given; the reply takes its names from the result, not
        // from these arguments.
        VASHEL_ASSIGN_OR_RETURN(
            auto result,
            git_push_set_upstream(parse_workspace_env(workspace_env), repo_root, remote, branch));
        return push_json(result);
    });
}

Expected<Json> pull(const std::string& repo_root, const Env& workspace_env) {
    return blocking([=]() -> Expected<Json> {
        // Only success or an error is known here, so the reply is null however much was pulled.
        return done(git_pull(parse_workspace_env(workspace_env), repo_root));
    });
}

Expected<Json> fetch(const std::string& repo_root, const Env& workspace_env) {
    return blocking([=]() -> Expected<Json> {
        // Follows the same convention as pull: null once git_fetch succeeds, its error otherwise.
        return done(git_fetch(parse_workspace_env(workspace_env), repo_root));
    });
}

}  // namespace vashel::git
