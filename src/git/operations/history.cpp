/*
 * Reads commit history, the files changed by a commit, refs and remotes by running git and parsing
 * its output. A history page comes either from one run with an offset, or from two when a cursor
 * commit is given: a streamed list of hashes that stops once the page is full, then a run for
 * their details. Ref labels are added last from a process-wide, mutex-guarded cache whose entries
 * serve for under five seconds. Scopes and hashes from the caller are checked before git log or
 * git show runs, and a history that git says does not exist gives an empty page, not an error.
 */
#include "git/operations/history.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "core/utf8.h"
#include "git/operations/repo.h"
#include "git/process/error.h"
#include "git/process/runner.h"
#include "git/process/version.h"

namespace vashel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kDefaultPage = 30;
// Also bounds the hashes that log_after_cursor puts on one command line.
constexpr uint32_t kMaxPage = 200;
constexpr size_t kLabelCacheEntries = 32;
constexpr int kLabelCacheSeconds = 5;
// Hash, author name, author email, author time in Unix seconds, parent hashes and subject, split
// by the control byte 0x1f so that spaces and punctuation in names or subjects cannot be taken for
// a separator. Both kinds of page use it, so parse_log_line sees one layout.
constexpr const char* kLogFormat = "--format=%H%x1f%an%x1f%ae%x1f%at%x1f%P%x1f%s";

// `mutex` guards `entries`. The time stored with each map is from the steady clock, so setting the
// system clock does not change its age.
struct LabelCache {
    std::mutex mutex;
    std::unordered_map<std::string, std::pair<Clock::time_point, RefLabelMap>> entries;
};

// Created on first use, which C++ makes thread-safe for a local static, and shared by all callers
// in the process.
LabelCache& label_cache() {
    static LabelCache cache;
    return cache;
}

// The same path can exist on two backends, so the backend is part of the key.
std::string cache_key(const GitBackend& backend, const std::string& root) {
    return git_backend_key(backend) + '\n' + root;
}

bool is_control(char32_t c) {
    return c <= 0x1f || (c >= 0x7f && c <= 0x9f);
}

// Decoded first, because single bytes mislead: `À` is C3 80 in UTF-8, and its second byte lies in
// the control range 0x80 to 0x9f.
bool has_control(std::string_view text) {
    for (char32_t c : utf8_to_u32(text))
        if (is_control(c)) return true;
    return false;
}

// Input refused before git runs is reported in the same form as a failed `git log`.
Unexpected log_failure(const char* detail) {
    return git_failure(git_command_failed("git log", detail));
}

// `branch:main` becomes `refs/heads/main` and `remote:origin/main` becomes
// `refs/remotes/origin/main`. The full prefix also keeps a name that starts with a dash from being
// read as an option. An item without a colon leaves the name empty and is refused.
Expected<std::string> branch_item_revision(std::string_view item) {
    size_t colon = item.find(':');
    std::string_view kind = colon == std::string_view::npos ? "" : item.substr(0, colon);
    std::string_view name = colon == std::string_view::npos ? "" : item.substr(colon + 1);
    if (name.empty() || has_control(name)) return log_failure("invalid branch scope");
    if (kind == "branch") return "refs/heads/" + std::string(name);
    if (kind == "remote") return "refs/remotes/" + std::string(name);
    return log_failure("invalid branch scope");
}

// Matches git's English messages in lower case, hence `'head'` below. A scope naming a branch that
// does not exist gives an unknown revision, so it too ends as an empty page.
bool shows_no_history(const std::string& stderr_bytes) {
    std::string lower = utf8_lossy(stderr_bytes);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
    for (const char* text : {"does not have any commits yet", "bad default revision",
                             "unknown revision", "ambiguous argument 'head'"})
        if (lower.find(text) != std::string::npos) return true;
    return false;
}

// Splits a stream into lines for `on_line`, which answers false once it has enough.
class LineSplitter {
  public:
    explicit LineSplitter(std::function<bool(std::string_view)> on_line)
        : m_on_line(std::move(on_line)) {}
    // A chunk may end inside a line: `ab\ncd` followed by `e\n` delivers `ab`, then `cde`. The
    // view passed to the callback points into the buffer and is valid just during that call. A
    // false result asks the runner to stop.
    bool feed(std::string_view chunk) {
        m_pending.append(chunk);
        size_t start = 0;
        while (true) {
            size_t nl = m_pending.find('\n', start);
            if (nl == std::string::npos) break;
            std::string_view line(m_pending.data() + start, nl - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            start = nl + 1;
            if (!m_on_line(line)) return false;
        }
        // Done once per chunk, so the buffer is not shifted for each line; the unfinished tail
        // stays for the next chunk.
        m_pending.erase(0, start);
        return true;
    }
    // Delivers a last line that has no newline.
    void finish() {
        if (!m_pending.empty()) m_on_line(m_pending);
    }

  private:
    std::function<bool(std::string_view)> m_on_line;
    std::string m_pending;
};

// Lowers A to F alone, which is enough for hexadecimal hashes; git prints them in lower case, but
// a cursor may come in upper case.
std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c + 32);
    return text;
}

// The page after the cursor commit in the scope's date order; the listing stops as soon as the
// page is full.
Expected<std::vector<GitLogEntry>> log_after_cursor(const GitBackend& backend,
                                                    const std::string& root,
                                                    const std::vector<std::string>& scope,
                                                    const std::string& cursor, uint32_t limit) {
    // Hashes alone keep the stream small while it is read up to the cursor, which may lie deep in
    // the history.
    std::vector<std::string> args = {"log", "--date-order", "--no-color", "--format=%H"};
    args.insert(args.end(), scope.begin(), scope.end());
    std::vector<std::string> page;
    bool found = false;
    const std::string wanted = lower_ascii(cursor);
    LineSplitter lines([&](std::string_view line) {
        if (!found) {
            // Compared as a prefix, so a shortened cursor matches the first listed commit that
            // starts with it. The cursor commit itself is not part of the page.
            found = line.substr(0, wanted.size()) == wanted;
            return true;
        }
        page.emplace_back(line);
        // With a limit of 2 and the listing A, B, C, D, cursor A is skipped, B and C fill the
        // page, and false ends the run before D.
        return page.size() < limit;
    });
    VASHEL_ASSIGN_OR_RETURN(
        GitRunOutput run,
        git_run_streaming(backend, root, args, kGitDefaultTimeoutSecs,
                          [&lines](std::string_view c) { return lines.feed(c); }));
    if (run.timed_out) return git_failure(git_timeout("git log"));
    // A run stopped by the callback has no exit code; with a full page that is success, not
    // failure.
    bool stopped_full = !run.exit_code.has_value() && page.size() >= limit;
    if (!stopped_full && !run.success()) {
        if (shows_no_history(run.stderr_bytes)) return std::vector<GitLogEntry>{};
        VASHEL_TRY(classify_git_failure(run, "git log failed"));
    }
    if (run.success()) lines.finish();
    // Reached when the cursor is the last commit or is not in the scope. Without hashes the second
    // run would fall back to showing HEAD.
    if (page.empty()) return std::vector<GitLogEntry>{};
    // The hashes of the page, with their details, in one more run.
    std::vector<std::string> show = {"log", "--no-walk=unsorted", "--no-color", kLogFormat};
    show.insert(show.end(), page.begin(), page.end());
    // Marks the hashes as revisions, never as file names.
    show.push_back("--");
    VASHEL_ASSIGN_OR_RETURN(GitRunOutput details,
                            git_run(backend, root, show, kGitDefaultTimeoutSecs));
    VASHEL_TRY(classify_git_failure(details, "git log failed"));
    std::vector<GitLogEntry> entries;
    entries.reserve(page.size());
    for (std::string_view line : split_lines(details.stdout_bytes))
        if (auto e = parse_log_line(line)) entries.push_back(std::move(*e));
    return entries;
}

}  // namespace

// Turns a scope into revision arguments. No scope or `all` means all refs and `current` means
// HEAD. After an outer `branch:` the item still carries its own kind: `branch:remote:origin/dev`
// gives `refs/remotes/origin/dev`. One bad item rejects the whole scope.
Expected<std::vector<std::string>> log_scope_revisions(const std::optional<std::string>& scope) {
    if (!scope || *scope == "all") return std::vector<std::string>{"--all"};
    if (*scope == "current") return std::vector<std::string>{"HEAD"};
    std::string_view text = *scope;
    if (text.rfind("branches:", 0) == 0) {
        std::vector<std::string> revisions;
        // 9 is the length of `branches:`. For `branches:current,branch:branch:dev` the loop yields
        // HEAD, then `refs/heads/dev`.
        std::string_view rest = text.substr(9);
        while (true) {
            size_t comma = rest.find(',');
            // Without a comma the count is npos and the item is all that remains. An empty item,
            // as after a trailing comma, is refused by branch_item_revision.
            std::string_view item = rest.substr(0, comma);
            if (item == "current") {
                revisions.push_back("HEAD");
            } else {
                if (item.rfind("branch:", 0) == 0) item.remove_prefix(7);
                VASHEL_ASSIGN_OR_RETURN(std::string revision, branch_item_revision(item));
                revisions.push_back(std::move(revision));
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        return revisions;
    }
    if (text.rfind("branch:", 0) == 0) {
        VASHEL_ASSIGN_OR_RETURN(std::string revision, branch_item_revision(text.substr(7)));
        return std::vector<std::string>{std::move(revision)};
    }
    return log_failure("invalid history scope");
}

// The lock is not held while git runs, so a slow repository does not block the others. Two callers
// may then both run git, and the later result replaces the earlier.
Expected<RefLabelMap> load_ref_labels(const GitBackend& backend, const std::string& root) {
    const std::string key = cache_key(backend, root);
    LabelCache& cache = label_cache();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        auto it = cache.entries.find(key);
        // The age is cut to whole seconds: 4.9 counts as 4 and is still fresh, while 5.0 is stale.
        if (it != cache.entries.end() &&
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - it->second.first)
                    .count() < kLabelCacheSeconds)
            return it->second.second;
    }
    // `%(*objectname)` is the object an annotated tag points to and is empty for other refs;
    // without it such a tag would be known by its own hash, not by its commit's.
    VASHEL_ASSIGN_OR_RETURN(
        GitRunOutput run,
        git_run(backend, root,
                {"for-each-ref", "--format=%(objectname)|%(*objectname)|%(refname)", "refs/heads",
                 "refs/remotes", "refs/tags"},
                kGitDefaultTimeoutSecs));
    if (run.timed_out) return git_failure(git_timeout("git command"));
    // A nonzero exit gives an empty map, which is cached like any other, so history is still
    // shown, without labels.
    RefLabelMap map = run.success() ? parse_ref_label_lines(run.stdout_bytes) : RefLabelMap{};
    std::lock_guard<std::mutex> lock(cache.mutex);
    // Room is made just for a new key, since replacing an entry does not grow the map. The entry
    // dropped is whichever comes first in the unordered map, not the oldest.
    if (cache.entries.size() >= kLabelCacheEntries &&
        cache.entries.find(key) == cache.entries.end())
        cache.entries.erase(cache.entries.begin());
    cache.entries[key] = {Clock::now(), map};
    return map;
}

// Makes the next load run git again. `root` must have the normalized form that git_log uses for
// the key, or nothing is erased.
void forget_ref_labels(const GitBackend& backend, const std::string& root) {
    LabelCache& cache = label_cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.entries.erase(cache_key(backend, root));
}

Expected<std::vector<GitLogEntry>> git_log(const GitBackend& backend, const std::string& repo_root,
                                           const GitLogQuery& query) {
    std::string root = normalize_git_path(repo_root);
    // No limit gives 30, 0 becomes 1 and 500 becomes 200, so log_after_cursor can rely on a limit
    // of at least 1.
    uint32_t limit = !query.limit ? kDefaultPage : std::clamp<uint32_t>(*query.limit, 1, kMaxPage);
    uint32_t skip = query.skip.value_or(0);
    VASHEL_TRY(git_ensure_version(backend));
    VASHEL_ASSIGN_OR_RETURN(std::vector<std::string> scope, log_scope_revisions(query.scope));
    std::optional<std::string> cursor;
    // A nonzero skip wins over the cursor, which is then ignored without being checked.
    if (skip == 0 && query.before_sha && !query.before_sha->empty()) {
        if (!is_commit_hash(*query.before_sha)) return log_failure("invalid cursor sha");
        cursor = *query.before_sha;
    }

    std::vector<GitLogEntry> entries;
    if (cursor) {
        VASHEL_ASSIGN_OR_RETURN(entries, log_after_cursor(backend, root, scope, *cursor, limit));
    } else {
        std::vector<std::string> args = {"log",
                                         "--date-order",
                                         "--no-color",
                                         "--max-count=" + std::to_string(limit),
                                         "--skip=" + std::to_string(skip),
                                         kLogFormat};
        args.insert(args.end(), scope.begin(), scope.end());
        VASHEL_ASSIGN_OR_RETURN(GitRunOutput run,
                                git_run(backend, root, args, kGitDefaultTimeoutSecs));
        if (run.timed_out) return git_failure(git_timeout("git log"));
        if (!run.success()) {
            if (shows_no_history(run.stderr_bytes)) return std::vector<GitLogEntry>{};
            VASHEL_TRY(classify_git_failure(run, "git log failed"));
        }
        entries.reserve(limit);
        for (std::string_view line : split_lines(run.stdout_bytes))
            if (auto e = parse_log_line(line)) entries.push_back(std::move(*e));
    }
    // An empty page needs no labels, so it saves the ref listing.
    if (entries.empty()) return entries;
    VASHEL_ASSIGN_OR_RETURN(RefLabelMap labels, load_ref_labels(backend, root));
    for (GitLogEntry& e : entries) {
        auto it = labels.find(e.sha);
        if (it != labels.end()) e.refs = it->second;
    }
    return entries;
}

Expected<GitCommitStat> git_commit_stat(const GitBackend& backend, const std::string& repo_root,
                                        const std::string& sha) {
    VASHEL_TRY(git_ensure_version(backend));
    std::string root = normalize_git_path(repo_root);
    // The value goes onto git's command line, so it has to be a hash before that.
    if (!is_commit_hash(sha))
        return git_failure(git_command_failed("git show", "invalid commit sha"));
    // Real names rather than git's octal quoting, as the status shows them; the letters of
    // --name-status (against the first parent, as --numstat counts a merge) give each status.
    auto show = [&](std::string_view format) -> Expected<std::string> {
        // The empty `--format=` drops the commit header and leaves just the file lines for the
        // parser.
        VASHEL_ASSIGN_OR_RETURN(GitRunOutput run,
                                git_run(backend, root,
                                        {"-c", "core.quotePath=false", "show", std::string(format),
                                         "--diff-merges=first-parent", "--format=", sha},
                                        kGitDefaultTimeoutSecs));
        if (run.timed_out) return git_failure(git_timeout("git show --numstat"));
        if (!run.success()) {
            return git_failure(
                git_command_failed("git show --numstat", utf8_lossy(run.stderr_bytes)));
        }
        // A member of a local is not moved implicitly on return, so the move avoids copying the
        // output.
        return std::move(run.stdout_bytes);
    };
    // Line counts and status letters come from two runs over the same commit with the same merge
    // rule, so both describe the same set of files for parse_numstat to join.
    VASHEL_ASSIGN_OR_RETURN(std::string numstat, show("--numstat"));
    VASHEL_ASSIGN_OR_RETURN(std::string name_status, show("--name-status"));
    return parse_numstat(numstat, name_status);
}

Expected<std::vector<GitRefLabel>> git_list_refs(const GitBackend& backend,
                                                 const std::string& repo_root) {
    VASHEL_TRY(git_ensure_version(backend));
    std::string root = normalize_git_path(repo_root);
    // Local and remote-tracking branches, without tags. The list is read afresh and does not use
    // the label cache.
    VASHEL_ASSIGN_OR_RETURN(auto lines, git_output_lines(backend, root,
                                                         {"for-each-ref", "--format=%(refname)",
                                                          "refs/heads", "refs/remotes"}));
    std::vector<GitRefLabel> refs;
    for (const std::string& line : lines)
        if (auto label = ref_label_from_line(line)) refs.push_back(std::move(*label));
    return refs;
}

Expected<std::vector<GitRemoteInfo>> git_list_remotes(const GitBackend& backend,
                                                      const std::string& repo_root) {
    VASHEL_TRY(git_ensure_version(backend));
    std::string root = normalize_git_path(repo_root);
    // Matches keys such as `remote.origin.url`; `remote.origin.pushurl` is left out because a dot
    // must stand right before `url`.
    VASHEL_ASSIGN_OR_RETURN(
        GitRunOutput run, git_run(backend, root, {"config", "--get-regexp", "^remote\\..*\\.url$"},
                                  kGitDefaultTimeoutSecs));
    // `git config` exits with 1 when no key matches, so a repository without remotes gives an
    // empty list. Other nonzero exits go on to be classified as failures.
    if (run.exit_code == 1) return std::vector<GitRemoteInfo>{};
    VASHEL_TRY(classify_git_failure(run, "git remote listing failed"));
    std::vector<GitRemoteInfo> remotes;
    std::string decoded = utf8_lossy(run.stdout_bytes);
    for (std::string_view line : split_lines(decoded)) {
        if (auto remote = remote_from_config_line(line)) {
            // A remote URL can hold a user name and password, so it is redacted before it is
            // handed to the caller.
            remote->url = redact_url_credentials(remote->url);
            remotes.push_back(std::move(*remote));
        }
    }
    return remotes;
}

}  // namespace vashel
