/*
 * Changes a working copy and its remotes by running git and turning its exit code and output into
 * results or errors. Each public operation first makes sure of the git version, then normalizes
 * the repository root, and path lists go through literal_args in groups that fit a command line.
 * Most runs pass through run_checked; unstage, ignore checks and commit read the raw output
 * themselves, because there a non-zero exit can have an ordinary meaning. Commit, push, pull and
 * fetch drop the cached ref labels as soon as git returns, before any error is passed on. The only
 * state held here is the remote time-out that tests may override.
 */
#include "git/operations/changes.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <unordered_map>

#include "core/unicode.h"
#include "core/utf8.h"
#include "git/operations/history.h"
#include "git/operations/repo.h"
#include "git/process/error.h"
#include "git/process/runner.h"
#include "git/process/version.h"

namespace vashel {

namespace {

// Paths per run stay far below the kernel's argument limits (2 MiB in all, 128 KiB each).
constexpr size_t kPathBytesPerRun = 256 * 1024;

// Zero or less means the default. It is atomic because the operations may read it on other threads
// than the one that sets it.
std::atomic<int> g_remote_timeout{0};

int remote_timeout() {
    int t = g_remote_timeout.load();
    return t > 0 ? t : kGitRemoteTimeoutSecs;
}

// Changes ASCII letters only, by adding 32 ('A' is 65, 'a' is 97), so the bytes of multi-byte
// UTF-8 characters pass through untouched.
std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return text;
}

// The needles must be lower case themselves, since the text has been lowered before the search.
bool contains_any(const std::string& lower, std::initializer_list<const char*> needles) {
    for (const char* n : needles)
        if (lower.find(n) != std::string::npos) return true;
    return false;
}

// The paths split into consecutive groups that each fit one command line.
std::vector<std::vector<std::string>> path_groups(const std::vector<std::string>& paths) {
    std::vector<std::vector<std::string>> groups;
    size_t bytes = 0;
    for (const std::string& p : paths) {
        // A new group starts when the next path would pass the limit, counting one byte for its
        // terminating NUL. With paths of 200 bytes, 1304 fit (1304 * 201 = 262104 of 262144) and
        // the next one opens a second group. A single path above the limit still gets a group of
        // its own, and an empty list gives no groups, so callers then run nothing.
        if (groups.empty() || (bytes + p.size() + 1 > kPathBytesPerRun && !groups.back().empty())) {
            groups.emplace_back();
            bytes = 0;
        }
        groups.back().push_back(p);
        bytes += p.size() + 1;
    }
    return groups;
}

// "git --literal-pathspecs {verb...} -- {paths}".
std::vector<std::string> literal_args(std::initializer_list<const char*> verb,
                                      const std::vector<std::string>& paths) {
    // This is an option of git itself, so it has to stand before the verb. The "--" further on
    // keeps a path such as "-f" from being read as an option.
    std::vector<std::string> args = {"--literal-pathspecs"};
    args.insert(args.end(), verb.begin(), verb.end());
    args.push_back("--");
    args.insert(args.end(), paths.begin(), paths.end());
    return args;
}

// Reports two kinds of failure: git_run's own error when there is no run to judge, and otherwise
// whatever classify_git_failure makes of the finished run.
Status run_checked(const GitBackend& backend, const std::string& root,
                   const std::vector<std::string>& args, const char* operation,
                   int timeout = kGitDefaultTimeoutSecs) {
    VASHEL_ASSIGN_OR_RETURN(GitRunOutput run, git_run(backend, root, args, timeout));
    return classify_git_failure(run, operation);
}

std::vector<std::string> normalized(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const std::string& p : paths)
        out.push_back(normalize_git_path(p));
    return out;
}

// The remainder after `root` when `path` lies under it component-wise, else nullopt.
std::optional<std::string> under_root(const std::string& root, const std::string& path) {
    // Trailing slashes go first, but a root of "/" is kept. For root "/repo/", the path
    // "/repo/src/a" gives "src/a", "/repo" gives an empty string, and "/repository" gives nullopt.
    std::string prefix = root;
    while (prefix.size() > 1 && prefix.back() == '/')
        prefix.pop_back();
    if (path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    if (path.size() == prefix.size()) return std::string();
    // Without this check a sibling that merely starts with the same letters would count as lying
    // inside.
    if (prefix != "/" && path[prefix.size()] != '/') return std::nullopt;
    size_t start = prefix == "/" ? 1 : prefix.size() + 1;
    return path.substr(start);
}

// Relative paths are joined to the root first, so both forms take the same route. An absolute path
// elsewhere comes back whole, and git decides about it. Dots are not resolved: "../x" stays
// "../x".
std::string repo_relative(const std::string& root, const std::string& path) {
    std::string joined = (!path.empty() && path.front() == '/') ? path
                         : root.empty() || root.back() == '/'   ? root + path
                                                                : root + "/" + path;
    if (auto rest = under_root(root, joined)) return *rest;
    return joined;
}

// Covers the C0 controls, DEL and the C1 range.
bool is_control(char32_t c) {
    return c <= 0x1f || (c >= 0x7f && c <= 0x9f);
}

bool bad_target(const std::string& text) {
    // Git would read a leading dash as an option, and these values are passed without a "--"
    // before them.
    if (text.empty() || text.front() == '-') return true;
    for (char32_t c : utf8_to_u32(text))
        if (is_control(c)) return true;
    return false;
}

// A branch may not turn the push into a force push, a deletion or a pattern.
bool bad_branch(const std::string& branch) {
    // bad_target comes first because it rejects the empty string, on which front() would be
    // undefined.
    if (bad_target(branch) || branch.front() == '+') return true;
    for (char32_t c : utf8_to_u32(branch)) {
        // In a refspec the colon separates source from destination, so "main:x" would push to
        // another name and ":dev" would delete dev. The other characters belong to patterns or
        // revision syntax, as in "x~1", and are not allowed in branch names.
        if (c == ':' || c == '*' || c == '^' || c == '?' || c == '[' || c == '\\' || c == '~' ||
            is_unicode_white_space(c))
            return true;
    }
    return false;
}

}  // namespace

void set_git_remote_timeout_for_tests(int seconds) {
    g_remote_timeout.store(seconds);
}

Status git_stage(const GitBackend& backend, const std::string& repo_root,
                 const std::vector<std::string>& paths) {
    VASHEL_TRY(git_ensure_version(backend));
    std::string root = normalize_git_path(repo_root);
    // Groups already added stay in the index when a later one fails; nothing is rolled back.
    for (const auto& group : path_groups(normalized(paths)))
        VASHEL_TRY(run_checked(backend, root, literal_args({"add"}, group), "git add failed"));
    return ok_status();
}

Status git_unstage(const GitBackend& backend, const std::string& repo_root,
                   const std::vector<std::string>& paths) {
    VASHEL_TRY(git_ensure_version(backend));
    std::string root = normalize_git_path(repo_root);
    for (const auto& group : path_groups(normalized(paths))) {
        VASHEL_ASSIGN_OR_RETURN(
            GitRunOutput reset,
            git_run(backend, root, literal_args({"reset", "HEAD"}, group), kGitDefaultTimeoutSecs));
        if (reset.success()) continue;
        // Before the first commit HEAD names nothing and reset cannot work. Git has no separate
        // exit code for this, so its message decides, and a match leads to the removal from the
        // index below.
        std::string lower = lower_ascii(utf8_lossy(reset.stderr_bytes));
        if (!contains_any(lower, {"ambiguous argument 'head'", "unknown revision",
                                  "does not have any commits yet", "bad revision 'head'"})) {
            // Other failures, such as a directory that is no repository, are reported as reset
            // errors and do not reach the fallback.
            VASHEL_TRY(classify_git_failure(reset, "git reset failed"));
            continue;
        }
        // With no commit to go back to, unstaging means dropping the entry from the index.
        // --cached leaves the file on disk, and -r lets a directory be named.
        VASHEL_TRY(run_checked(backend, root, literal_args({"rm", "--cached", "-r"}, group),
                               "git rm --cached failed"));
    }
    return ok_status();
}

Status git_discard(const GitBackend& backend, const std::string& repo_root,
                   const std::vector<DiscardEntry>& entries) {
    VASHEL_TRY(git_ensure_version(backend));
    std::string root = normalize_git_path(repo_root);
    std::vector<std::string> tracked, untracked;
    for (const DiscardEntry& e : entries) {
        // Entries may be absolute or relative to the root; both end up relative, with the order
        // kept within each list.
        std::string rel = normalize_git_path(repo_relative(root, normalize_git_path(e.path)));
        (e.untracked ? untracked : tracked).push_back(std::move(rel));
    }
    // Restoring comes before deleting, so a failed restore returns while the untracked files are
    // still there. The content comes from the index, not from HEAD, which is why staged changes
    // survive.
    for (const auto& group : path_groups(tracked))
        VASHEL_TRY(run_checked(backend, root, literal_args({"restore", "--worktree"}, group),
                               "git restore failed"));
    // Without -d git would leave untracked directories in place. Unlike a restore, this cannot be
    // undone through git.
    for (const auto& group : path_groups(untracked))
        VASHEL_TRY(run_checked(backend, root, literal_args({"clean", "-f", "-d"}, group),
                               "git clean failed"));
    return ok_status();
}

Expected<std::vector<std::string>> git_check_ignore(const GitBackend& backend,
                                                    const std::string& repo_root,
                                                    const std::vector<std::string>& paths) {
    VASHEL_TRY(git_ensure_version(backend));
    std::string root = normalize_git_path(repo_root);
    // Leads from the key sent to git back to the caller's own spelling, which is what gets
    // returned.
    std::unordered_map<std::string, std::string> by_key;
    std::string input;
    for (const std::string& given : paths) {
        // Keys travel NUL-separated: a NUL inside a path would make two of it.
        if (given.find('\0') != std::string::npos)
            return git_failure({GitErrorKind::NulInArgument});
        std::string path = normalize_git_path(given);
        std::string key = under_root(root, path).value_or(path);
        // The root itself is never ignored, and git refuses an empty path.
        if (key.empty() || key.rfind("..", 0) == 0) continue;
        input += key;
        input.push_back('\0');
        by_key[key] = given;
    }
    if (input.empty()) return std::vector<std::string>{};
    VASHEL_ASSIGN_OR_RETURN(
        GitRunOutput run,
        git_run(backend, root, {"check-ignore", "-z", "--stdin"}, kGitDefaultTimeoutSecs, input));
    // Exit code 1 is how check-ignore says that no path matched, so it must be handled before the
    // general failure check.
    if (run.exit_code == 1) return std::vector<std::string>{};
    if (run.timed_out) return git_failure(git_timeout("git check-ignore"));
    if (!run.success())
        return git_failure(git_command_failed("git check-ignore", utf8_lossy(run.stderr_bytes)));
    // The set removes duplicates and also sorts, so the answer does not follow the order of the
    // input.
    std::set<std::string> ignored;
    std::string_view out = run.stdout_bytes;
    while (!out.empty()) {
        size_t nul = out.find('\0');
        std::string_view piece = out.substr(0, nul);
        if (!piece.empty()) {
            // Git echoes the path it was given; normalizing it again gives the form used for the
            // keys.
            auto it = by_key.find(normalize_git_path(utf8_lossy(piece)));
            if (it != by_key.end()) ignored.insert(it->second);
        }
        if (nul == std::string_view::npos) break;
        out.remove_prefix(nul + 1);
    }
    return std::vector<std::string>(ignored.begin(), ignored.end());
}

Expected<GitCommitResult> git_commit(const GitBackend& backend, const std::string& repo_root,
                                     const std::string& message) {
    VASHEL_TRY(git_ensure_version(backend));
    std::string trimmed(trim_white_space(message));
    if (trimmed.empty()) return git_failure({GitErrorKind::EmptyCommitMessage});
    std::string root = normalize_git_path(repo_root);
    VASHEL_ASSIGN_OR_RETURN(GitRunOutput run, git_run(backend, root, {"commit", "-m", trimmed},
                                                      kGitDefaultTimeoutSecs));
    // Done whatever the outcome, because a run that failed or timed out may still have moved a
    // ref.
    forget_ref_labels(backend, root);
    if (!run.success()) {
        // Git prints "nothing to commit" and its variants on standard output, so standard error
        // alone would miss them.
        std::string text = lower_ascii(utf8_lossy(run.stderr_bytes)) + "\n" +
                           lower_ascii(utf8_lossy(run.stdout_bytes));
        if (!run.timed_out && contains_any(text, {"nothing to commit", "no changes added to commit",
                                                  "nothing added to commit"}))
            return git_failure(git_command_failed("git commit", "nothing staged"));
        VASHEL_TRY(classify_git_failure(run, "git commit failed"));
    }
    // Asks for the full hash and the subject on separate lines, since the output of commit shows
    // only a shortened hash.
    VASHEL_ASSIGN_OR_RETURN(
        auto lines, git_output_lines(backend, root, {"show", "-s", "--format=%H%n%s", "HEAD"}));
    if (lines.empty() || lines.front().empty())
        return git_failure(git_command_failed("failed to resolve commit sha", {}));
    return GitCommitResult{lines[0], lines.size() > 1 ? lines[1] : std::string()};
}

Expected<GitPushResult> git_push(const GitBackend& backend, const std::string& repo_root) {
    VASHEL_TRY(git_ensure_version(backend));
    std::string root = normalize_git_path(repo_root);
    // Answers a short name such as "origin/main", or fails when the current branch has no
    // upstream.
    VASHEL_ASSIGN_OR_RETURN(auto upstream, git_output_first_line(backend, root,
                                                                 {"rev-parse", "--abbrev-ref",
                                                                  "--symbolic-full-name", "@{u}"}));
    if (!upstream) return git_failure({GitErrorKind::NoUpstream});
    // The status is held back so that the labels are dropped even when the push failed.
    Status pushed = run_checked(backend, root, {"push"}, "git push failed", remote_timeout());
    forget_ref_labels(backend, root);
    VASHEL_TRY(pushed);
    // The first slash ends the remote's name, so "origin/feature/x" gives "origin" and
    // "feature/x". A name without a slash, as when the upstream is a local branch, is returned
    // with no remote.
    size_t slash = upstream->find('/');
    if (slash == std::string::npos) return GitPushResult{std::nullopt, *upstream};
    return GitPushResult{upstream->substr(0, slash), upstream->substr(slash + 1)};
}

Expected<GitPushResult> git_push_set_upstream(const GitBackend& backend,
                                              const std::string& repo_root,
                                              const std::string& remote,
                                              const std::string& branch) {
    VASHEL_TRY(git_ensure_version(backend));
    // Both names become bare arguments of git push, so they are refused before that command is
    // built.
    if (bad_target(remote) || bad_branch(branch))
        return git_failure(git_command_failed("git push", "invalid upstream target"));
    std::string root = normalize_git_path(repo_root);
    Status pushed = run_checked(backend, root, {"push", "--set-upstream", remote, branch},
                                "git push --set-upstream failed", remote_timeout());
    forget_ref_labels(backend, root);
    VASHEL_TRY(pushed);
    return GitPushResult{remote, branch};
}

Status git_pull(const GitBackend& backend, const std::string& repo_root) {
    VASHEL_TRY(git_ensure_version(backend));
    std::string root = normalize_git_path(repo_root);
    // When both sides have new commits, --ff-only makes git fail instead of creating a merge
    // commit.
    Status pulled =
        run_checked(backend, root, {"pull", "--ff-only"}, "git pull failed", remote_timeout());
    forget_ref_labels(backend, root);
    return pulled;
}

Status git_fetch(const GitBackend& backend, const std::string& repo_root) {
    VASHEL_TRY(git_ensure_version(backend));
    std::string root = normalize_git_path(repo_root);
    // --prune also removes remote-tracking branches whose counterpart on the remote is gone.
    Status fetched =
        run_checked(backend, root, {"fetch", "--prune"}, "git fetch failed", remote_timeout());
    forget_ref_labels(backend, root);
    return fetched;
}

}  // namespace vashel
