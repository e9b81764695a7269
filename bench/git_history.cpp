// History benchmark: `git_log` pages of 200 at skip 0, 10,000 and 90,000 and one cursor page,
// `git_commit_stat` of a commit touching 1,000 files and `git_stage` of 2,000 paths, all
// through the dispatcher, against the git runs they stand for (`git log --date-order ...
// --all`, `git show --numstat --format=`, `git add --`) started directly in the same run.
// The repository (100,000 commits, 50 merged branches, 500 tags) is made with git
// fast-import. Median of 10; peak RSS after each page shows that memory does not grow with
// the depth of the page.
//
// Run: build/bench/vashel-git-history-bench [runs=10]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/dispatcher.h"
#include "testing/measure.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

using test::peak_rss_kib;
using test::same_bytes;
using test::write_random_file;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Fractional milliseconds on the steady clock, so a change of the system time during a run cannot
// distort a result.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs git in `repo` with `input` on its standard input and returns its output, trailing newline
// included. A failure ends the whole program, so callers need no error check. `args` must not be
// empty, since the message names its first element.
std::string git(const fs::path& repo, const std::vector<std::string>& args,
                const std::string& input = "") {
    std::vector<std::string> argv = {"/usr/bin/git", "-C", repo.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test::run_process(argv, input, std::chrono::minutes(10));
    if (r.exit_code != 0) {
        std::fprintf(stderr, "git %s failed: %s\n", args.front().c_str(), r.err.c_str());
        std::exit(1);
    }
    return r.out;
}

// Covers the start of the process and the collection of its output, not just git's own work. A
// failed run exits inside git() and so never yields a time.
double direct_ms(const fs::path& repo, const std::vector<std::string>& args) {
    auto start = Clock::now();
    git(repo, args);
    return ms_since(start);
}

// Turns the dispatcher's callback into a blocking call: the callback fulfils the promise and get()
// waits for it. The command must reply exactly once, as get() has no time limit and a second
// set_value would throw.
Json invoke(const std::string& command, Json args) {
    // Shared, because get() can return while set_value is still finishing on another thread; the
    // callback's own reference keeps the promise alive until then.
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
    // A member of a local variable is not moved implicitly, so without std::move the whole reply
    // tree would be copied, and that copy would be timed by invoke_ms.
    return std::move(reply.value);
}

// Times the full round trip, including the copy of `args` and the destruction of the reply tree,
// which goes at the end of the invoke statement.
double invoke_ms(const std::string& command, const Json& args) {
    auto start = Clock::now();
    invoke(command, args);
    return ms_since(start);
}

// 100,000 commits on main, each changing one of 1,000 files; every 2,000th commit starts a
// branch of two commits that is merged back; every 200th commit is tagged; the last commit
// changes all 1,000 files.
std::string fast_import_stream() {
    std::string s;
    // Marks are the stream's names for commits and start at 1, which leaves 0 free to mean "no
    // commit yet" in main_head.
    int mark = 0;
    // Goes up by one second per commit, so no two commits share a date and --date-order gives the
    // same sequence in each run. Skips and the cursor depend on that.
    long when = 1600000000;
    // Appends one commit that changes one file and returns its mark, for use as a parent later. No
    // author line is written; fast-import then takes the committer as author.
    auto commit = [&](const std::string& ref, const std::string& msg, int file,
                      std::optional<int> from, std::optional<int> merge) {
        ++mark;
        s += fmt::format("commit {}\nmark :{}\ncommitter Bench <b@example.test> {} +0000\n", ref,
                         mark, when++);
        // fast-import reads exactly the number of bytes announced, so the size must match the
        // text; the newline after it is only a separator.
        s += fmt::format("data {}\n{}\n", msg.size(), msg);
        // The order is fixed by the stream format: from, then merge, then the file changes.
        if (from) s += fmt::format("from :{}\n", *from);
        if (merge) s += fmt::format("merge :{}\n", *merge);
        // The message is part of the content, so successive commits to one file differ. Message
        // "main 5" and file 5 give "main 5 5" plus a newline, 9 bytes.
        std::string content = fmt::format("{} {}\n", msg, file);
        s += fmt::format("M 100644 inline f{:04}\ndata {}\n{}\n", file, content.size(), content);
        return mark;
    };
    int main_head = 0;
    int branches = 0, tags = 0;
    for (int i = 0; i < 99899; ++i) {
        // Only the very first commit has no parent. Later ones name the previous head, which may
        // be a merge.
        main_head = commit("refs/heads/main", fmt::format("main {}", i), i % 1000,
                           main_head ? std::optional<int>(main_head) : std::nullopt, {});
        // A reset of a tag ref with a from line creates a lightweight tag on the commit just
        // written.
        if (i % 200 == 100 && tags < 500)
            s += fmt::format("reset refs/tags/t{}\nfrom :{}\n\n", tags++, main_head);
        // First true at i = 1000 and last at i = 99,000, which makes 50 branches. With two branch
        // commits and a merge each, they add 150 commits to the 99,899 of the loop; the wide one
        // brings the total to 100,050.
        if (i % 2000 == 1000 && branches < 50) {
            std::string ref = fmt::format("refs/heads/b{:02}", branches++);
            // `branches` has already been incremented, so the branches use files f1001 to f1050,
            // apart from the f0000 to f0999 that main changes.
            int b = commit(ref, "branch work", 1000 + branches, main_head, {});
            b = commit(ref, "branch work 2", 1000 + branches, b, {});
            // The merge line only adds a second parent; fast-import starts the tree from the first
            // parent and applies the one file change given.
            main_head = commit("refs/heads/main", "merge " + ref, i % 1000, main_head, b);
        }
    }
    ++mark;
    s += fmt::format(
        "commit refs/heads/main\nmark :{}\ncommitter Bench <b@example.test> {} +0000\n"
        "data 4\nwide\nfrom :{}\n",
        mark, when++, main_head);
    // Five bytes are "wide" and its newline; the second newline separates the entries. No earlier
    // commit wrote this content, so all 1,000 files show up in the commit's diff.
    for (int f = 0; f < 1000; ++f)
        s += fmt::format("M 100644 inline f{:04}\ndata 5\nwide\n\n", f);
    return s;
}

}  // namespace
}  // namespace vashel

int main(int argc, char** argv) {
    using namespace vashel;
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    test::TempDir tmp;
    // Set before the first git starts, so that neither the user's nor the system's configuration
    // can influence one side of the comparison.
    test::ScopedEnv home("HOME", tmp.path().string());
    test::ScopedEnv global("GIT_CONFIG_GLOBAL", (tmp / "gitconfig").string());
    test::ScopedEnv nosystem("GIT_CONFIG_NOSYSTEM", "1");
    test::write_file(tmp / "gitconfig", "[user]\n\tname = Bench\n\temail = bench@example.test\n");
    fs::path repo = tmp / "repo";
    fs::create_directories(repo);
    auto setup = Clock::now();
    git(repo, {"init", "-q", "-b", "main"});
    git(repo, {"fast-import", "--quiet"}, fast_import_stream());
    // fast-import writes only objects and refs. This fills the index and the working tree, which
    // the staging measure needs.
    git(repo, {"reset", "-q", "--hard", "main"});
    std::printf("set-up: %.1f s, %d commits\n", ms_since(setup) / 1000,
                std::stoi(git(repo, {"rev-list", "--all", "--count"})));

    const std::string root = repo.string();
    auto direct_log = [&](int skip) {
        // The six fields of a commit are separated by the byte 0x1f. --skip is applied before
        // --max-count, so a page at 90,000 still holds 200 commits.
        return direct_ms(repo, {"log", "--date-order", "--no-color", "--max-count=200",
                                fmt::format("--skip={}", skip),
                                "--format=%H%x1f%an%x1f%ae%x1f%at%x1f%P%x1f%s", "--all"});
    };
    // One untimed run of each side, so that the first timed run does not pay for reading the
    // repository from disk.
    invoke("git_log", {{"repoRoot", root}, {"limit", 200}});
    direct_log(0);
    // The commit after 10,000 skipped ones, that is, number 10,001 in the order; substr drops the
    // newline after the 40-digit hash.
    std::string cursor =
        git(repo, {"log", "--date-order", "--format=%H", "--skip=10000", "--max-count=1", "--all"})
            .substr(0, 40);
    for (int skip : {0, 10000, 90000}) {
        std::vector<double> ours, theirs;
        for (int i = 0; i < runs; ++i) {
            ours.push_back(
                invoke_ms("git_log", {{"repoRoot", root}, {"limit", 200}, {"skip", skip}}));
            theirs.push_back(direct_log(skip));
        }
        // This is the ratio of the two medians, not a median of per-run ratios. The peak is for
        // the whole process so far, including the git output captured by the direct runs.
        std::printf(
            "git_log skip %-6d %8.1f ms   git log %8.1f ms   ratio %.2f (goal <= 1.5)   "
            "peak RSS %ld MiB\n",
            skip, test::median_of(ours), test::median_of(theirs),
            test::median_of(ours) / test::median_of(theirs), peak_rss_kib() / 1024);
    }
    {
        std::vector<double> ours, theirs;
        for (int i = 0; i < runs; ++i) {
            ours.push_back(
                invoke_ms("git_log", {{"repoRoot", root}, {"limit", 200}, {"beforeSha", cursor}}));
            // The cursor page starts after the cursor commit, so the matching direct run must skip
            // that one as well: 10,000 + 1.
            theirs.push_back(direct_log(10001));
        }
        std::printf(
            "git_log cursor at 10,000 %6.1f ms   git log --skip=10001 %6.1f ms   ratio %.2f "
            "(goal <= 2)\n",
            test::median_of(ours), test::median_of(theirs),
            test::median_of(ours) / test::median_of(theirs));
    }
    {
        // The tip of main is the last commit of the stream, the one that changes 1,000 files.
        std::string wide = git(repo, {"rev-parse", "main"}).substr(0, 40);
        std::vector<double> ours, theirs;
        for (int i = 0; i < runs; ++i) {
            ours.push_back(invoke_ms("git_commit_stat", {{"repoRoot", root}, {"sha", wide}}));
            // The empty --format= drops the commit header and leaves just the numstat rows.
            theirs.push_back(direct_ms(repo, {"show", "--numstat", "--format=", wide}));
        }
        std::printf(
            "git_commit_stat 1,000 files %6.1f ms   git show --numstat %6.1f ms   ratio %.2f "
            "(goal <= 1.2)\n",
            test::median_of(ours), test::median_of(theirs),
            test::median_of(ours) / test::median_of(theirs));
    }
    {
        std::vector<std::string> paths;
        fs::create_directories(repo / "new");
        for (int i = 0; i < 2000; ++i) {
            paths.push_back(fmt::format("new/file{:04}.txt", i));
            test::write_file(repo / paths.back(), "new\n");
        }
        // The "--" makes git read everything after it as paths, never as options or revisions.
        std::vector<std::string> add = {"add", "--"};
        add.insert(add.end(), paths.begin(), paths.end());
        std::vector<double> ours, theirs;
        for (int i = 0; i < runs; ++i) {
            ours.push_back(invoke_ms("git_stage", {{"repoRoot", root}, {"paths", paths}}));
            // Puts the index back to HEAD, untimed, and leaves the new files on disk, so each add
            // starts with all 2,000 paths untracked. Without it, later runs would find them
            // already staged and have less to do.
            git(repo, {"read-tree", "HEAD"});
            theirs.push_back(direct_ms(repo, add));
            git(repo, {"read-tree", "HEAD"});
        }
        std::printf(
            "git_stage 2,000 paths %6.1f ms   git add -- %6.1f ms   ratio %.2f (goal <= 1.2)\n",
            test::median_of(ours), test::median_of(theirs),
            test::median_of(ours) / test::median_of(theirs));
    }
    return 0;
}
