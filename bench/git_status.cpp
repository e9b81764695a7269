// Working-copy benchmark: `git_status` and `git_diff` through the dispatcher against git's own
// `git status --porcelain=v2 --branch -z --untracked-files=all` and `git diff --no-ext-diff`,
// run directly in the same process, on a generated repository of 50,000 tracked files in 1,000
// directories with 2,000 modified, 200 staged and 500 untracked files and an upstream. Warm
// cache, median of 10. Then the peak-memory growth of one status whose output is far above
// the 2 MiB cap (200,000 untracked files) against the size of its reply text.
//
// Run: build/bench/vashel-git-status-bench [runs=10]
// Everything lives in a temporary directory under the build tree, with git's user and system
// configuration out of reach.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/dispatcher.h"
#include "git/operations/repo.h"
#include "git/process/runner.h"
#include "testing/measure.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

using test::peak_rss_kib;
using test::same_bytes;
using test::write_random_file;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void git(const fs::path& repo, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/git", "-C", repo.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test::run_process(argv, "", std::chrono::minutes(10));
    if (r.exit_code != 0) {
        std::fprintf(stderr, "git %s failed: %s\n", args.front().c_str(), r.err.c_str());
        std::exit(1);
    }
}

// One call through the dispatcher; the reply as it comes (a text reply is not parsed).
Reply invoke_raw(const std::string& command, Json args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    InvokeRecord record;
    record.command = command;
    record.args = std::move(args);
    record.reply = [promise](Reply r) { promise->set_value(std::move(r)); };
    invoke_handler(std::move(record));
    Reply reply = future.get();
    if (!reply.ok) {
        std::fprintf(stderr, "%s failed: %s\n", command.c_str(), reply.value.dump().c_str());
        std::exit(1);
    }
    return reply;
}

// The reply as a tree, for reading a few of its fields.
Json invoke(const std::string& command, Json args) {
    Reply reply = invoke_raw(command, std::move(args));
    if (reply.text.empty()) return std::move(reply.value);
    auto parsed = parse_json(reply.text.view());
    return parsed.has_value() ? std::move(parsed).value() : Json();
}

// Runs git directly, as a reference: the same arguments, no runner around it.
double direct_ms(const fs::path& repo, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {"/usr/bin/git"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto start = Clock::now();
    fs::path old = fs::current_path();
    fs::current_path(repo);
    auto r = test::run_process(argv, "", std::chrono::minutes(1), env);
    fs::current_path(old);
    double took = ms_since(start);
    if (r.exit_code != 0) std::exit(1);
    return took;
}

void make_tree(const fs::path& repo, int files, int dirs) {
    for (int i = 0; i < files; ++i) {
        fs::path dir = repo / fmt::format("dir{:04}", i % dirs);
        if (i < dirs) fs::create_directories(dir);
        test::write_file(dir / fmt::format("file{:05}.txt", i),
                         fmt::format("file {}\nsecond line\nthird line\n", i));
    }
}

}  // namespace
}  // namespace vashel

int main(int argc, char** argv) {
    using namespace vashel;
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    test::TempDir tmp;
    test::ScopedEnv home("HOME", tmp.path().string());
    test::ScopedEnv global("GIT_CONFIG_GLOBAL", (tmp / "gitconfig").string());
    test::ScopedEnv nosystem("GIT_CONFIG_NOSYSTEM", "1");
    test::write_file(tmp / "gitconfig", "[user]\n\tname = Bench\n\temail = bench@example.test\n");

    fs::path repo = tmp / "repo";
    fs::create_directories(repo);
    auto setup = Clock::now();
    git(repo, {"init", "-q", "-b", "main"});
    make_tree(repo, 50000, 1000);
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "base"});
    git(repo, {"remote", "add", "origin", (tmp / "none.git").string()});
    git(repo, {"update-ref", "refs/remotes/origin/main", "HEAD"});
    git(repo, {"config", "branch.main.remote", "origin"});
    git(repo, {"config", "branch.main.merge", "refs/heads/main"});
    std::vector<std::string> stage = {"add", "--"};
    for (int i = 0; i < 2200; ++i) {
        fs::path f = repo / fmt::format("dir{:04}", i % 1000) / fmt::format("file{:05}.txt", i);
        test::write_file(f, fmt::format("file {} changed\nsecond line\n", i));
        if (i >= 2000) stage.push_back(fs::relative(f, repo).string());
    }
    git(repo, stage);
    for (int i = 0; i < 500; ++i)
        test::write_file(repo / fmt::format("dir{:04}", i) / fmt::format("untracked{}.txt", i),
                         "u\n");
    std::printf("set-up: %.1f s\n", ms_since(setup) / 1000);

    const Json status_args = {{"repoRoot", repo.string()}};
    const Json diff_args = {{"repoRoot", repo.string()}, {"staged", false}};
    Json first = invoke("git_status", status_args);
    std::printf("status: %zu changed files, upstream %s, ahead %d\n", first["changedFiles"].size(),
                first["upstream"].dump().c_str(), first["ahead"].get<int>());
    direct_ms(repo, {"status"});  // warm the cache

    // git as the runner starts it: no optional index refresh, C locale.
    const std::vector<std::string> runner_env = {"GIT_OPTIONAL_LOCKS=0", "LC_ALL=C",
                                                 "GIT_TERMINAL_PROMPT=0"};
    std::vector<double> ours, theirs, theirs_same_env, ours_diff, theirs_diff;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        invoke_raw("git_status", status_args);
        ours.push_back(ms_since(start));
        theirs.push_back(direct_ms(
            repo, {"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all"}));
        theirs_same_env.push_back(
            direct_ms(repo, {"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all"},
                      runner_env));
        start = Clock::now();
        invoke_raw("git_diff", diff_args);
        ours_diff.push_back(ms_since(start));
        theirs_diff.push_back(direct_ms(repo, {"diff", "--no-ext-diff"}));
    }
    std::printf("git_status   %8.1f ms   git status  %8.1f ms   ratio %.2f (goal <= 1.20)\n",
                test::median_of(ours), test::median_of(theirs),
                test::median_of(ours) / test::median_of(theirs));
    std::printf("             git status with the runner's environment %8.1f ms   ratio %.2f\n",
                test::median_of(theirs_same_env),
                test::median_of(ours) / test::median_of(theirs_same_env));
    std::printf("git_diff     %8.1f ms   git diff    %8.1f ms   ratio %.2f\n",
                test::median_of(ours_diff), test::median_of(theirs_diff),
                test::median_of(ours_diff) / test::median_of(theirs_diff));

    // One short run: the time from git's exit to our answer is the pidfd wake-up, no poll tick.
    std::vector<double> short_ours, short_theirs;
    for (int i = 0; i < runs * 5; ++i) {
        auto start = Clock::now();
        auto out = git_run(GitBackend::local(), repo.string(), {"rev-parse", "HEAD"}, 30);
        short_ours.push_back(ms_since(start));
        short_theirs.push_back(direct_ms(repo, {"rev-parse", "HEAD"}));
    }
    std::printf("git_run rev-parse %6.2f ms   direct %6.2f ms   (poll interval 50 ms)\n",
                test::median_of(short_ours), test::median_of(short_theirs));

    fs::path wide = tmp / "wide";
    fs::create_directories(wide);
    git(wide, {"init", "-q", "-b", "main"});
    for (int i = 0; i < 500; ++i)
        fs::create_directories(wide / fmt::format("d{:03}", i));
    for (int i = 0; i < 200000; ++i)
        test::write_file(
            wide / fmt::format("d{:03}", i % 500) / fmt::format("untracked-file-{:06}", i), "");
    // The reply is the only thing of size the command holds: its peak growth against the text.
    long before = peak_rss_kib();
    Reply wide_reply = invoke_raw("git_status", {{"repoRoot", wide.string()}});
    long after = peak_rss_kib();
    const double reply_mib = wide_reply.text.size() / (1024.0 * 1024.0);
    std::printf(
        "200,000 untracked: reply %.1f MiB, peak RSS +%.1f MiB = %.2f of the reply (goal <= "
        "1.0)\n",
        reply_mib, (after - before) / 1024.0,
        reply_mib > 0 ? (after - before) / 1024.0 / reply_mib : 0);
    Json wide_status = invoke("git_status", {{"repoRoot", wide.string()}});
    std::printf("200,000 untracked: %zu entries kept, truncated %s\n",
                wide_status["changedFiles"].size(), wide_status["truncated"].dump().c_str());
    wide_reply = Reply();
    wide_status = Json();
    after = peak_rss_kib();
    auto snapshot = git_status_snapshot(GitBackend::local(), wide.string());
    std::printf("200,000 untracked, operation alone: %zu entries, peak RSS +%.1f MiB more\n",
                snapshot->status.entries.size(), (peak_rss_kib() - after) / 1024.0);
    snapshot = GitStatusSnapshot();
    after = peak_rss_kib();

    // Twice the files: the cap holds, so the peak does not move.
    for (int i = 200000; i < 400000; ++i)
        test::write_file(
            wide / fmt::format("d{:03}", i % 500) / fmt::format("untracked-file-{:06}", i), "");
    wide_reply = invoke_raw("git_status", {{"repoRoot", wide.string()}});
    std::printf("400,000 untracked: reply %.1f MiB, peak RSS +%.1f MiB more than at 200,000\n",
                wide_reply.text.size() / (1024.0 * 1024.0), (peak_rss_kib() - after) / 1024.0);
    return 0;
}
