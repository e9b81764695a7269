/*
 * Runs git subcommands to find the working copy around a directory and to read its status.
 * resolve_repo and git_status_streamed first check git's version, then normalize the root and pass
 * it to the later commands. The status path feeds git's output chunk by chunk to a parser, moves
 * the parsed state into the snapshot, and then asks git separately for the head hash and, when
 * needed, a substitute upstream. git_status_snapshot is the streamed form with a callback that
 * collects the entries.
 */
#include "git/operations/repo.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "core/home.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "git/process/error.h"
#include "git/process/runner.h"
#include "git/process/version.h"

namespace vashel {

namespace {

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A file counts as no directory, so "/r/README.md" starts the search at home and not in /r. The
// process's current directory is the last resort, and an empty string means that even this could
// not be read.
std::string start_directory(const std::string& cwd) {
    if (!cwd.empty() && is_directory(cwd)) return cwd;
    if (auto home = home_dir(); home && !home->empty()) return utf8_lossy(*home);
    std::error_code ec;
    std::filesystem::path current = std::filesystem::current_path(ec);
    if (!ec) return utf8_lossy(current.string());
    return {};
}

// Zero also stands for failure: "12" gives 12, while "12x", an empty text or a number above 32
// bits gives 0.
uint32_t read_count(std::string_view text) {
    text = trim_white_space(text);
    uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
    return value;
}

// Without an upstream, a clone's origin/main (or origin/master) stands in, with the commits
// the head has on top of it as ahead.
void upstream_fallback(const GitBackend& backend, const std::string& root, PorcelainStatus& st) {
    for (const char* candidate : {"origin/main", "origin/master"}) {
        // The outer value is missing when the run failed, the inner one when git printed no line.
        // Either way the next candidate is tried.
        auto verified = git_output_first_line(backend, root, {"rev-parse", "--verify", candidate});
        if (!verified.has_value() || !verified->has_value()) continue;
        auto count = git_output_first_line(
            backend, root, {"rev-list", "--count", std::string(candidate) + "..HEAD"});
        if (!count.has_value()) return;
        // Set only once the count has run, so a failed count leaves the status without a
        // half-filled upstream.
        st.upstream = candidate;
        if (count->has_value()) st.ahead = read_count(**count);
        return;
    }
}

}  // namespace

std::string normalize_git_path(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

Expected<std::optional<GitRepoInfo>> resolve_repo(const GitBackend& backend,
                                                  const std::string& cwd) {
    VASHEL_TRY(git_ensure_version(backend));
    std::string start = start_directory(cwd);
    VASHEL_ASSIGN_OR_RETURN(
        auto top, git_output_first_line(backend, start, {"rev-parse", "--show-toplevel"}));
    // No line means that the directory is outside any working copy, which is an answer and not an
    // error.
    if (!top) return std::optional<GitRepoInfo>();
    GitRepoInfo info;
    info.repo_root = normalize_git_path(*top);
    const std::string& root = info.repo_root;

    VASHEL_ASSIGN_OR_RETURN(auto lines,
                            git_output_lines(backend, root, {"rev-parse", "--abbrev-ref", "HEAD"}));
    if (!lines.empty()) {
        info.branch = lines.front();
    } else {
        // Before the first commit HEAD resolves to no object, but symbolic-ref can still read the
        // branch name that HEAD points to.
        VASHEL_ASSIGN_OR_RETURN(
            auto symbolic,
            git_output_first_line(backend, root, {"symbolic-ref", "--short", "HEAD"}));
        if (!symbolic) return git_failure(git_command_failed("failed to resolve HEAD", {}));
        info.branch = *symbolic;
    }
    VASHEL_ASSIGN_OR_RETURN(info.upstream, git_output_first_line(backend, root,
                                                                 {"rev-parse", "--abbrev-ref",
                                                                  "--symbolic-full-name", "@{u}"}));
    VASHEL_ASSIGN_OR_RETURN(info.head_sha,
                            git_output_first_line(backend, root, {"rev-parse", "HEAD"}));
    // For a detached head, rev-parse --abbrev-ref prints the word HEAD itself in place of a branch
    // name.
    info.is_detached = info.branch == "HEAD";
    return std::optional<GitRepoInfo>(std::move(info));
}

Expected<GitStatusSnapshot> git_status_streamed(
    const GitBackend& backend, const std::string& repo_root,
    const std::function<void(GitChangedFile&&)>& entry) {
    VASHEL_TRY(git_ensure_version(backend));
    GitStatusSnapshot snapshot;
    snapshot.repo_root = normalize_git_path(repo_root);
    const std::string& root = snapshot.repo_root;
    PorcelainReader reader(entry);
    size_t taken = 0;
    bool truncated = false;
    // The first kGitStreamCap bytes are read; the rest is drained so that git ends normally.
    auto consume = [&](std::string_view chunk) {
        // `taken` never exceeds the cap, so the subtraction cannot wrap. With 10 bytes left, a
        // 25-byte chunk feeds 10 and sets `truncated`; later chunks feed nothing.
        const size_t take = std::min(chunk.size(), kGitStreamCap - taken);
        if (take < chunk.size()) truncated = true;
        if (take > 0) reader.feed(chunk.substr(0, take));
        taken += take;
        return true;
    };
    VASHEL_ASSIGN_OR_RETURN(
        GitRunOutput run,
        git_run_streaming(backend, root,
                          {"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all"},
                          kGitDefaultTimeoutSecs, consume));
    // By now `entry` may already have received files, so a caller of the streamed form can see
    // entries and still get an error.
    VASHEL_TRY(classify_git_failure(run, "git status failed"));
    reader.finish(truncated);
    snapshot.truncated = truncated;
    snapshot.status = std::move(reader.status());
    // An upstream reported by git itself is kept. A detached head has none, so it goes through the
    // fallback too.
    if (!snapshot.status.upstream && snapshot.status.ahead == 0)
        upstream_fallback(backend, root, snapshot.status);
    VASHEL_ASSIGN_OR_RETURN(snapshot.head_sha,
                            git_output_first_line(backend, root, {"rev-parse", "HEAD"}));
    return snapshot;
}

Expected<GitStatusSnapshot> git_status_snapshot(const GitBackend& backend,
                                                const std::string& repo_root) {
    std::vector<GitChangedFile> entries;
    VASHEL_ASSIGN_OR_RETURN(GitStatusSnapshot snapshot,
                            git_status_streamed(backend, repo_root, [&](GitChangedFile&& f) {
                                entries.push_back(std::move(f));
                            }));
    snapshot.status.entries = std::move(entries);
    return snapshot;
}

}  // namespace vashel
