// Repository resolution and status on repositories made by the real git in the test's own
// directory, checked against what git itself reports.
#include "git/operations/repo.h"

#include <gtest/gtest.h>

#include <map>

#include "git/git_sandbox.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;

const GitBackend kLocal = GitBackend::local();

// git ends its output with a newline, which the hashes in the results do not have.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// A failure is recorded without ending the test. The caller then gets a default snapshot, so its
// own comparisons fail instead of reading a missing value.
GitStatusSnapshot status_of(const fs::path& repo) {
    auto st = git_status_snapshot(kLocal, repo.string());
    EXPECT_TRUE(st.has_value()) << st.error();
    return st.has_value() ? std::move(st).value() : GitStatusSnapshot{};
}

// The records of git's own porcelain v2 output (headers left out), for counting.
size_t git_record_count(const test::GitSandbox& box, const fs::path& repo) {
    std::string out = box.git(repo, {"status", "--porcelain=v2", "-z", "--untracked-files=all"});
    size_t records = 0;
    // With -z, a rename or copy record ("2 ...") is followed by one more NUL-terminated field, the
    // original path. That field is no record of its own and has to be passed over, or each rename
    // would count twice.
    bool skip_next = false;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nul = out.find('\0', pos);
        std::string field = out.substr(pos, nul - pos);
        pos = nul + 1;
        if (skip_next) {
            skip_next = false;
            continue;
        }
        if (field.rfind("2 ", 0) == 0) skip_next = true;
        if (!field.empty() && field[0] != '#') ++records;
    }
    return records;
}

// Puts each file into a different state within one repository, then compares the snapshot with a
// table of expected letters and with the number of records git prints for the same tree.
TEST(GitStatus, EveryRecordKindInOneRepository) {
    test::GitSandbox box;
    // The blank and the non-ASCII letters put the repository path itself to the test, as repo_root
    // is compared with it below.
    fs::path repo = box.init_repo("dir with space/ünï repo", false);
    for (const char* f : {"modified.txt", "staged.txt", "deleted.txt", "old name.txt",
                          "conflict.txt", "with blanks .txt", "ünï 文件.txt"})
        test::write_file(repo / f, std::string(f) + "\nline two\nline three\n");
    box.commit_all(repo, "base");
    // A conflict first: git refuses to merge into a dirty index.
    box.git(repo, {"checkout", "-q", "-b", "other"});
    test::write_file(repo / "conflict.txt", "theirs\n");
    box.commit_all(repo, "theirs");
    box.git(repo, {"checkout", "-q", "main"});
    test::write_file(repo / "conflict.txt", "ours\n");
    box.commit_all(repo, "ours");
    // The merge has to fail here: the failed merge is what leaves conflict.txt unmerged, with U on
    // both sides.
    EXPECT_NE(box.git_result(repo, {"merge", "-q", "other"}).exit_code, 0);

    test::write_file(repo / "modified.txt", "changed\n");
    test::write_file(repo / "staged.txt", "staged change\n");
    box.git(repo, {"add", "staged.txt"});
    test::write_file(repo / "added.txt", "new\n");
    box.git(repo, {"add", "added.txt"});
    // Changed again after being staged, so the index side says A and the worktree side M.
    test::write_file(repo / "added.txt", "new, then changed\n");
    fs::remove(repo / "deleted.txt");
    box.git(repo, {"mv", "old name.txt", "new name.txt"});
    // The rename is already staged with unchanged content, so git finds it between HEAD and the
    // index. This later edit adds only the M on the worktree side.
    test::write_file(repo / "new name.txt", "old name.txt\nline two\nline three\nmore\n");
    test::write_file(repo / "with blanks .txt", "changed\n");
    test::write_file(repo / "ünï 文件.txt", "changed\n");
    fs::create_directories(repo / "a/b/c");
    // With --untracked-files=all git lists this file by its full path; otherwise it would report
    // only the directory "a/".
    test::write_file(repo / "a/b/c/deep untracked.txt", "u\n");
    // The byte 0xFF is never valid in UTF-8. The table below therefore expects the replacement
    // character, bytes EF BF BD, in its place.
    test::write_file(repo / "bad\xff name.txt", "latin-1 name\n");

    GitStatusSnapshot st = status_of(repo);
    EXPECT_EQ(st.repo_root, repo.string());
    EXPECT_EQ(st.status.branch, "main");
    EXPECT_FALSE(st.status.detached);
    EXPECT_EQ(st.head_sha, trimmed(box.git(repo, {"rev-parse", "HEAD"})));
    EXPECT_FALSE(st.truncated);

    struct Expect {
        std::string x, y, label;
        std::optional<std::string> original;
    };
    // Keyed by the decoded path. x is the index letter and y the worktree letter, with a blank for
    // an unchanged side; only the rename has an original path.
    const std::map<std::string, Expect> expected = {
        {"modified.txt", {" ", "M", "Modified", std::nullopt}},
        {"staged.txt", {"M", " ", "Modified", std::nullopt}},
        {"added.txt", {"A", "M", "Added", std::nullopt}},
        {"deleted.txt", {" ", "D", "Deleted", std::nullopt}},
        {"new name.txt", {"R", "M", "Modified", "old name.txt"}},
        {"conflict.txt", {"U", "U", "Unmerged", std::nullopt}},
        {"with blanks .txt", {" ", "M", "Modified", std::nullopt}},
        {"ünï 文件.txt", {" ", "M", "Modified", std::nullopt}},
        {"a/b/c/deep untracked.txt", {"?", "?", "Untracked", std::nullopt}},
        {"bad\xEF\xBF\xBD name.txt", {"?", "?", "Untracked", std::nullopt}},
    };
    // The first count compares with git's own records, the second with the table. Together with
    // the lookup of each path below, they catch both lost and unexpected entries.
    EXPECT_EQ(st.status.entries.size(), git_record_count(box, repo));
    EXPECT_EQ(st.status.entries.size(), expected.size());
    for (const GitChangedFile& f : st.status.entries) {
        auto it = expected.find(f.path);
        ASSERT_NE(it, expected.end()) << f.path;
        EXPECT_EQ(f.index_status, it->second.x) << f.path;
        EXPECT_EQ(f.worktree_status, it->second.y) << f.path;
        EXPECT_EQ(f.status_label, it->second.label) << f.path;
        EXPECT_EQ(f.original_path, it->second.original) << f.path;
    }
}

// Uses one bare remote and two working copies: `seed` pushes new commits and `clone` fetches them.
// The same clone then goes through a tracked branch, a branch without upstream and a detached
// head.
TEST(GitStatus, HeadStatesAndUpstreams) {
    test::GitSandbox box;
    fs::path remote = box.root() / "remote.git";
    box.git(box.root(), {"init", "-q", "--bare", "-b", "main", remote.string()});
    fs::path seed = box.init_repo("seed");
    box.git(seed, {"remote", "add", "origin", remote.string()});
    box.git(seed, {"push", "-q", "origin", "main"});
    box.git(box.root(), {"clone", "-q", remote.string(), (box / "clone").string()});
    fs::path clone = box / "clone";

    // 2 commits arrive upstream, 3 are made locally.
    for (int i = 0; i < 2; ++i) {
        test::write_file(seed / ("up" + std::to_string(i)), "x");
        box.commit_all(seed, "up");
    }
    box.git(seed, {"push", "-q", "origin", "main"});
    // A fetch moves origin/main but not the local main. With three local commits added next, the
    // two histories diverge: 3 ahead and 2 behind.
    box.git(clone, {"fetch", "-q"});
    for (int i = 0; i < 3; ++i) {
        test::write_file(clone / ("local" + std::to_string(i)), "x");
        box.commit_all(clone, "local");
    }
    GitStatusSnapshot tracked = status_of(clone);
    EXPECT_EQ(tracked.status.upstream, "origin/main");
    EXPECT_EQ(tracked.status.ahead, 3u);
    EXPECT_EQ(tracked.status.behind, 2u);

    // A new branch without upstream falls back to origin/main, counting only ahead.
    box.git(clone, {"checkout", "-q", "-b", "topic"});
    GitStatusSnapshot fallback = status_of(clone);
    EXPECT_EQ(fallback.status.branch, "topic");
    EXPECT_EQ(fallback.status.upstream, "origin/main");
    EXPECT_EQ(fallback.status.ahead, 3u);
    // origin/main still has 2 commits that topic lacks. The fallback counts only
    // origin/main..HEAD, so behind stays at 0.
    EXPECT_EQ(fallback.status.behind, 0u);

    // No origin at all: no upstream.
    box.git(seed, {"remote", "remove", "origin"});
    // Removing a remote also deletes its remote-tracking refs, so neither origin/main nor
    // origin/master can be verified.
    GitStatusSnapshot plain = status_of(seed);
    EXPECT_EQ(plain.status.upstream, std::nullopt);
    EXPECT_EQ(plain.status.ahead, 0u);

    box.git(clone, {"checkout", "-q", "--detach", "HEAD~1"});
    GitStatusSnapshot detached = status_of(clone);
    // Status reports "(detached)" here, while resolve_repo reports "HEAD" for the same state. Code
    // that compares branch names has to know which of the two it holds.
    EXPECT_EQ(detached.status.branch, "(detached)");
    EXPECT_TRUE(detached.status.detached);

    fs::path empty = box.init_repo("empty", false);
    test::write_file(empty / "first.txt", "1");
    // Without a commit, status still knows the branch name, but rev-parse HEAD has nothing to
    // resolve, so the hash is absent and not an error.
    GitStatusSnapshot unborn = status_of(empty);
    EXPECT_EQ(unborn.status.branch, "main");
    EXPECT_EQ(unborn.head_sha, std::nullopt);
    ASSERT_EQ(unborn.status.entries.size(), 1u);
}

TEST(GitStatus, FailuresAndBackslashes) {
    test::GitSandbox box;
    fs::path outside = box / "plain";
    fs::create_directories(outside);
    auto not_repo = git_status_snapshot(kLocal, outside.string());
    ASSERT_FALSE(not_repo.has_value());
    // rfind from position 0 matches only at the start, so this checks the prefix and leaves git
    // free to add more text after it.
    EXPECT_EQ(not_repo.error().rfind("git status failed: fatal: not a git repository", 0), 0u)
        << not_repo.error();
    auto missing = git_status_snapshot(kLocal, (box / "missing").string());
    // A directory that does not exist gets its own message, without the "git status failed"
    // prefix.
    EXPECT_EQ(missing.error(), "not a directory: " + (box / "missing").string());

    fs::path repo = box.init_repo("back");
    std::string with_backslashes = repo.string();
    // On a POSIX system a backslash is an ordinary file name character, so this path names no
    // directory until the separators are turned back.
    std::replace(with_backslashes.begin(), with_backslashes.end(), '/', '\\');
    // Only forward slashes reach git and the answer.
    GitStatusSnapshot st = status_of(with_backslashes);
    EXPECT_EQ(st.repo_root, repo.string());
}

// Produces more output than the cap lets through and checks that the record cut at the limit is
// dropped and not reported with a shortened path.
TEST(GitStatus, OutputPastTheCapKeepsOnlyWholeRecords) {
    test::GitSandbox box;
    fs::path repo = box.init_repo("big");
    // An untracked record is "? ", the path and a NUL: 98 bytes for a five-digit file number (2 +
    // 90 + 5 + 1). The 24000 files come to about 2.34 million bytes.
    const std::string stem(90, 'n');
    for (int i = 0; i < 24000; ++i)
        test::write_file(repo / (stem + std::to_string(i)), "");
    GitStatusSnapshot st = status_of(repo);
    EXPECT_TRUE(st.truncated);
    // The lower bound shows that the records before the cut are kept, the upper one that some were
    // really left out.
    ASSERT_GT(st.status.entries.size(), 20000u);
    EXPECT_LT(st.status.entries.size(), 24000u);
    // A name cut short would lose digits or part of the stem. Checking that the file exists
    // catches a cut name unless it happens to equal another file's name.
    for (const GitChangedFile& f : st.status.entries)
        ASSERT_TRUE(fs::exists(repo / f.path)) << "shortened path " << f.path;
}

TEST(ResolveRepo, FindsTheWorkingCopy) {
    test::GitSandbox box;
    fs::path repo = box.init_repo("home/ünï work");
    fs::create_directories(repo / "src/deep");
    // Started two levels down, the search has to answer with the top of the working copy and not
    // the directory it was given.
    auto from_sub = resolve_repo(kLocal, (repo / "src/deep").string());
    ASSERT_TRUE(from_sub.has_value()) << from_sub.error();
    ASSERT_TRUE(from_sub->has_value());
    EXPECT_EQ((*from_sub)->repo_root, repo.string());
    EXPECT_EQ((*from_sub)->branch, "main");
    EXPECT_EQ((*from_sub)->head_sha, trimmed(box.git(repo, {"rev-parse", "HEAD"})));
    EXPECT_EQ((*from_sub)->upstream, std::nullopt);
    EXPECT_FALSE((*from_sub)->is_detached);

    fs::path outside = box / "outside";
    fs::create_directories(outside);
    auto none = resolve_repo(kLocal, outside.string());
    // Being outside a repository is a success with an empty optional, unlike git_status_snapshot,
    // which fails there.
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_FALSE(none->has_value());

    // An empty cwd or a file starts at HOME, which is the sandbox's home: not a repository
    // there, so a repository made at HOME is what is found.
    fs::path home = box / "home";
    box.git(home, {"init", "-q", "-b", "main"});
    // `repo` lies below `home` and has its own .git. Finding `home` for the README path therefore
    // shows that a file's parent directory is not used as the start.
    for (const std::string& cwd : {std::string(), (repo / "README.md").string()}) {
        auto at_home = resolve_repo(kLocal, cwd);
        ASSERT_TRUE(at_home.has_value());
        ASSERT_TRUE(at_home->has_value()) << cwd;
        EXPECT_EQ((*at_home)->repo_root, home.string());
        EXPECT_EQ((*at_home)->branch, "main") << "taken from symbolic-ref before a commit";
        EXPECT_EQ((*at_home)->head_sha, std::nullopt);
    }

    box.git(repo, {"checkout", "-q", "--detach"});
    auto detached = resolve_repo(kLocal, repo.string());
    ASSERT_TRUE(detached.has_value());
    // The branch is the literal word HEAD, and is_detached is derived from it.
    EXPECT_EQ((*detached)->branch, "HEAD");
    EXPECT_TRUE((*detached)->is_detached);
}

}  // namespace
}  // namespace vashel
