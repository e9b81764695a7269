// Staging, unstaging, discarding, ignore checks, commits and synchronisation with a bare
// repository on disk, each checked with git itself.
#include "git/operations/changes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "git/git_sandbox.h"
#include "git/operations/history.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;
const GitBackend kLocal = GitBackend::local();

// Only the end is trimmed; leading blanks stay, and the --shortstat check below counts on that.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Splits the output of git's -z options. Empty pieces are skipped, and a last piece without a
// closing NUL still counts.
std::set<std::string> nul_set(const std::string& out) {
    std::set<std::string> set;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nul = out.find('\0', pos);
        if (nul == std::string::npos) nul = out.size();
        if (nul > pos) set.insert(out.substr(pos, nul - pos));
        pos = nul + 1;
    }
    return set;
}

// Starts each test with a repository holding one commit of README.md. m_box must be declared
// before m_repo, which is created through it. The blank and the non-ASCII letters in the directory
// name send such a path through every operation.
class Changes : public ::testing::Test {
  protected:
    test::GitSandbox m_box;
    fs::path m_repo = m_box.init_repo("work ünï");
    std::string root() const { return m_repo.string(); }

    void write(const std::string& name, const std::string& content) {
        fs::create_directories((m_repo / name).parent_path());
        test::write_file(m_repo / name, content);
    }
    std::string git(const std::vector<std::string>& args) {
        return trimmed(m_box.git(m_repo, args));
    }
    // Compares the index with HEAD. With -z git prints names unquoted, so "*" or non-ASCII names
    // compare directly.
    std::set<std::string> staged() {
        return nul_set(m_box.git(m_repo, {"diff", "--cached", "--name-only", "-z"}));
    }
};

// Names that pathspec magic would widen: each must mean the file of that name only.
const std::vector<std::string> kLiteralNames = {"*", "[ab].txt", "?", ":(glob)**", ":!x", "a"};

// The extra files are bait: read as patterns, "[ab].txt" would also take b.txt, "?" would take x
// and a, and "*" would take everything.
TEST_F(Changes, StageAndUnstageTakeEveryPathLiterally) {
    for (const std::string& name : kLiteralNames)
        write(name, name);
    write("b.txt", "b");
    write("x", "x");
    for (const std::string& name : kLiteralNames) {
        ASSERT_TRUE(git_stage(kLocal, root(), {name}).has_value()) << name;
        EXPECT_EQ(staged(), std::set<std::string>{name}) << name;
        // Unstaging after each name empties the index again, so the next comparison sees that name
        // alone.
        ASSERT_TRUE(git_unstage(kLocal, root(), {name}).has_value()) << name;
        EXPECT_TRUE(staged().empty()) << name;
    }
    // Backslashes become slashes; an empty list runs nothing.
    write("dir/sub.txt", "s");
    ASSERT_TRUE(git_stage(kLocal, root(), {"dir\\sub.txt", "b.txt"}).has_value());
    EXPECT_EQ(staged(), (std::set<std::string>{"dir/sub.txt", "b.txt"}));
    EXPECT_TRUE(git_stage(kLocal, root(), {}).has_value());
    // The whole text is compared, which pins both the prefix naming the operation and git's own
    // message after it.
    auto missing = git_stage(kLocal, root(), {"no such file"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(),
              "git add failed: fatal: pathspec 'no such file' did not match any files");
}

TEST_F(Changes, UnstageWithoutCommitsAndOutsideRepositories) {
    // Without a commit HEAD is unborn, so reset fails and the unstaging has to go through rm
    // --cached.
    fs::path fresh = m_box.init_repo("fresh", false);
    test::write_file(fresh / "one", "1");
    test::write_file(fresh / "two", "2");
    m_box.git(fresh, {"add", "one", "two"});
    ASSERT_TRUE(git_unstage(kLocal, fresh.string(), {"one"}).has_value());
    EXPECT_EQ(nul_set(m_box.git(fresh, {"diff", "--cached", "--name-only", "-z"})),
              std::set<std::string>{"two"});
    EXPECT_TRUE(fs::exists(fresh / "one")) << "the file stays";

    // This directory lies beside the repositories, and the ceiling set by the sandbox stops git
    // from searching above it. The failure must be reported as one of reset, not sent on to the
    // fallback for unborn branches.
    fs::create_directories(m_box / "plain");
    auto outside = git_unstage(kLocal, (m_box / "plain").string(), {"x"});
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error().rfind("git reset failed: fatal: not a git repository", 0), 0u)
        << outside.error();
}

TEST_F(Changes, DiscardRestoresFromTheIndexAndDeletesUntracked) {
    for (const std::string& name : kLiteralNames)
        write(name, "committed " + name);
    write("staged.txt", "committed");
    m_box.commit_all(m_repo, "base");
    // The file now exists in three versions: "committed" in HEAD, "staged" in the index and a
    // later one on disk. Getting "staged" back proves that the index is the source.
    write("staged.txt", "staged");
    git({"add", "staged.txt"});
    write("staged.txt", "staged, then changed");
    for (const std::string& name : kLiteralNames)
        write(name, "changed " + name);
    // As a pattern this name would also match "untracked dir" and "untracked keep"; the latter
    // must survive.
    write("untracked *", "u");
    write("untracked dir/inner", "u");
    write("untracked keep", "stays");

    // Mixes relative and absolute paths as well as tracked and untracked entries, which the call
    // has to sort into two separate commands.
    std::vector<DiscardEntry> entries = {{"*", false},
                                         {root() + "/staged.txt", false},
                                         {"untracked *", true},
                                         {"untracked dir", true}};
    ASSERT_TRUE(git_discard(kLocal, root(), entries).has_value());
    EXPECT_EQ(test::read_file(m_repo / "*"), "committed *");
    EXPECT_EQ(test::read_file(m_repo / "staged.txt"), "staged") << "the staged change stays";
    EXPECT_EQ(test::read_file(m_repo / "?"), "changed ?") << "\"*\" meant the file named *";
    EXPECT_EQ(test::read_file(m_repo / "a"), "changed a");
    EXPECT_FALSE(fs::exists(m_repo / "untracked *"));
    EXPECT_FALSE(fs::exists(m_repo / "untracked dir"));
    EXPECT_TRUE(fs::exists(m_repo / "untracked keep")) << "\"untracked *\" is no pattern";

    // A failed restore leaves the untracked entries alone.
    write("untracked keep", "stays");
    // The tracked entry fails first, so the deletion of the second entry must never start.
    auto failed = git_discard(kLocal, root(), {{"no such", false}, {"untracked keep", true}});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().rfind("git restore failed: ", 0), 0u) << failed.error();
    EXPECT_TRUE(fs::exists(m_repo / "untracked keep"));
    // A path outside the root stays absolute, and git clean itself refuses it.
    auto outside = git_discard(kLocal, root(), {{(m_box / "elsewhere").string(), true}});
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error().rfind("git clean failed: ", 0), 0u) << outside.error();
}

TEST_F(Changes, LongPathListsRunInSeveralCommandLines) {
    // 12,000 paths of about 200 bytes: 2.4 MB, more than the kernel takes in one exec.
    std::vector<std::string> paths;
    const std::string stem(190, 'p');
    for (int d = 0; d < 20; ++d)
        fs::create_directories(m_repo / ("d" + std::to_string(d)));
    // Each path has 194 to 199 bytes. With the NULs that makes about 2.38 million bytes, which at
    // 262144 per run needs ten runs.
    for (int i = 0; i < 12000; ++i) {
        paths.push_back("d" + std::to_string(i % 20) + "/" + stem + std::to_string(i));
        test::write_file(m_repo / paths.back(), "");
    }
    ASSERT_TRUE(git_stage(kLocal, root(), paths).has_value());
    // The line reads " 12000 files changed, ...": substr drops the leading blank and stoul stops
    // after the number. The total shows that no group was lost or cut short at a boundary.
    EXPECT_EQ(
        std::stoul(git({"-c", "core.quotepath=off", "diff", "--cached", "--shortstat"}).substr(1)),
        12000u);
    ASSERT_TRUE(git_unstage(kLocal, root(), paths).has_value());
    EXPECT_TRUE(staged().empty());
}

TEST_F(Changes, CheckIgnore) {
    // "/build/" matches only a directory, so build is created as one below. "..cache" is listed
    // although it is expected to be missing from the answer, since keys that start with two dots
    // are not sent to git.
    write(".gitignore", "*.log\n/build/\n..cache\n");
    write("a.log", "");
    write("sub/b.log", "");
    write("kept.txt", "");
    fs::create_directories(m_repo / "build");
    struct Case {
        std::vector<std::string> paths;
        std::set<std::string> ignored;
    };
    // The first two rows check that paths come back as they were given, whether absolute, repeated
    // or with a backslash. The remaining rows send no ignored path, or leave nothing to send at
    // all.
    const Case cases[] = {
        {{"a.log", root() + "/sub/b.log", "kept.txt", "build"},
         {"a.log", root() + "/sub/b.log", "build"}},
        {{"a.log", "a.log", "sub\\b.log"}, {"a.log", "sub\\b.log"}},
        {{"kept.txt"}, {}},
        {{"../other.log"}, {}},
        {{"..cache"}, {}},
        {{root(), root() + "/"}, {}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        auto r = git_check_ignore(kLocal, root(), c.paths);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(std::set<std::string>(r->begin(), r->end()), c.ignored);
        // The set comparison above would hide duplicates in the answer; comparing sizes brings
        // them out.
        EXPECT_EQ(r->size(), c.ignored.size()) << "each path once";
    }
    // The length is given because a plain literal would end at the NUL: 5 characters, the NUL and
    // 8 more make 14.
    EXPECT_EQ(git_check_ignore(kLocal, root(), {std::string("a.log\0kept.txt", 14)}).error(),
              "invalid argument: text contains a NUL character");
    fs::create_directories(m_box / "plain");
    auto outside = git_check_ignore(kLocal, (m_box / "plain").string(), {"a.log"});
    ASSERT_FALSE(outside.has_value());
    // Unlike the errors compared by prefix elsewhere, this one is checked in full, including the
    // newline at the end of git's message.
    EXPECT_EQ(outside.error(),
              "git check-ignore: fatal: not a git repository (or any of the parent directories): "
              ".git\n");
}

TEST_F(Changes, CommitMessages) {
    // One commit attempt: a filled error means that the call must fail and leave HEAD where it
    // was.
    struct Case {
        std::string message;
        std::string subject;  // empty: refused with `error`
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {"   \n", "", "", "commit message cannot be empty"},
        {"  add parser\n", "add parser", "", ""},
        {"Subject line\n\nBody line one.\n", "Subject line", "Body line one.", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        write("f" + std::to_string(n), std::to_string(n));
        // The counter moves on only here, so the write above and this add name the same file. The
        // refused first case leaves f0 staged, and the second commit takes it along with f1.
        git({"add", "f" + std::to_string(n++)});
        std::string parent = git({"rev-parse", "HEAD"});
        auto r = git_commit(kLocal, root(), c.message);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
            EXPECT_EQ(git({"rev-parse", "HEAD"}), parent);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->commit_sha, git({"rev-parse", "HEAD"}));
        EXPECT_EQ(r->summary, c.subject);
        // NULs separate subject, body, author and parent, as the body may contain newlines itself.
        // Git ends a non-empty body with a newline, hence the conditional one in the expected
        // text. Finding the former HEAD as the only parent shows that exactly one commit was
        // added.
        EXPECT_EQ(git({"log", "-1", "--format=%s%x00%b%x00%an <%ae>%x00%P"}),
                  c.subject + std::string(1, '\0') + c.body + (c.body.empty() ? "" : "\n") +
                      std::string(1, '\0') + "Test Author <author@example.test>" +
                      std::string(1, '\0') + parent);
    }
    // Nothing staged, with and without unstaged or untracked changes.
    auto clean = git_commit(kLocal, root(), "nothing");
    // The three attempts make git word its refusal differently: a clean tree, changes not added,
    // and untracked files only. All must come out as the same error.
    EXPECT_EQ(clean.error(), "git commit: nothing staged");
    write("f0", "changed");
    EXPECT_EQ(git_commit(kLocal, root(), "unstaged only").error(), "git commit: nothing staged");
    // Puts f0 back, so that the untracked file is the only change left for the last attempt.
    git({"checkout", "--", "f0"});
    write("new untracked", "u");
    EXPECT_EQ(git_commit(kLocal, root(), "untracked only").error(), "git commit: nothing staged");
}

// A bare repository on disk as origin, a second clone as another user's machine.
class Remotes : public Changes {
  protected:
    // These are only paths at first: SetUp creates the bare repository, and the clone exists once
    // a test makes it.
    fs::path m_bare = m_box / "remote.git";
    fs::path m_other = m_box / "other";

    void SetUp() override {
        // The bare repository's HEAD is set to main so that a later clone checks out that branch
        // whatever git's default is.
        m_box.git(m_box.root(), {"init", "-q", "--bare", "-b", "main", m_bare.string()});
        git({"remote", "add", "origin", m_bare.string()});
    }
    std::string bare(const std::vector<std::string>& args) {
        // The command runs in the sandbox root, which is no repository, so the bare one has to be
        // named explicitly.
        std::vector<std::string> full = {"--git-dir=" + m_bare.string()};
        full.insert(full.end(), args.begin(), args.end());
        return trimmed(m_box.git(m_box.root(), full));
    }
};

TEST_F(Remotes, PushWithUpstreamThenPlainPush) {
    auto no_upstream = git_push(kLocal, root());
    EXPECT_EQ(no_upstream.error(),
              "no upstream configured. Run `git push -u origin <branch>` first.");
    // rev-parse --verify -q exits with 1 for a missing ref. The helper without the exit check is
    // needed, as that failure is the expected answer.
    EXPECT_EQ(m_box
                  .git_result(m_box.root(), {"--git-dir=" + m_bare.string(), "rev-parse",
                                             "--verify", "-q", "main"})
                  .exit_code,
              1)
        << "nothing was pushed";

    auto first = git_push_set_upstream(kLocal, root(), "origin", "main");
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->remote, "origin");
    EXPECT_EQ(first->branch, "main");
    EXPECT_EQ(bare({"rev-parse", "main"}), git({"rev-parse", "HEAD"}));

    // A new commit is needed here: without one the plain push would have nothing to send and the
    // hashes would match anyway.
    write("next", "n");
    git({"add", "next"});
    ASSERT_TRUE(git_commit(kLocal, root(), "next").has_value());
    auto second = git_push(kLocal, root());
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->remote, "origin");
    EXPECT_EQ(second->branch, "main");
    EXPECT_EQ(bare({"rev-parse", "main"}), git({"rev-parse", "HEAD"}));

    // The slash inside the branch name checks that the upstream "origin/feature/x" is split at its
    // first slash and not at its last.
    git({"checkout", "-q", "-b", "feature/x"});
    ASSERT_TRUE(git_push_set_upstream(kLocal, root(), "origin", "feature/x").has_value());
    auto nested = git_push(kLocal, root());
    ASSERT_TRUE(nested.has_value()) << nested.error();
    EXPECT_EQ(nested->remote, "origin");
    EXPECT_EQ(nested->branch, "feature/x");
}

TEST_F(Remotes, UpstreamTargetsThatAreRefused) {
    fs::path marker = m_box / "ran";
    const std::string refused = "git push: invalid upstream target";
    struct Case {
        std::string remote, branch;
    };
    // Covers options in either place, empty names, control characters, the force and deletion
    // forms of a refspec, patterns, revision syntax and white space. The last row puts DEL into
    // the remote's name.
    const Case cases[] = {
        {"-f", "main"},     {"origin", "--delete"}, {"", "main"},       {"origin", ""},
        {"origin", "a\nb"}, {"origin", "+main"},    {"origin", ":dev"}, {"origin", "main:x"},
        {"origin", "ma*"},  {"origin", "ma in"},    {"origin", "a^b"},  {"origin", "x~1"},
        {"origin", "a?"},   {"origin", "[ab]"},     {"origin", "a\\b"}, {"ori\x7fgin", "main"},
    };
    for (const Case& c : cases) {
        auto r = git_push_set_upstream(kLocal, root(), c.remote, c.branch);
        ASSERT_FALSE(r.has_value()) << c.remote << " " << c.branch;
        // The fixed text shows that the call refused the names itself; an error from git push
        // would carry another prefix.
        EXPECT_EQ(r.error(), refused);
    }
    // Rows such as "main:x" could have created a branch, so the bare repository must still have no
    // main.
    EXPECT_EQ(m_box
                  .git_result(m_box.root(), {"--git-dir=" + m_bare.string(), "rev-parse",
                                             "--verify", "-q", "main"})
                  .exit_code,
              1);
    // A remote with a leading blank is not refused: git answers for it.
    auto blank = git_push_set_upstream(kLocal, root(), " origin", "main");
    // White space is checked for branches only, so this name gets through to git, and the prefix
    // of the error shows that the push was really tried.
    ASSERT_FALSE(blank.has_value());
    EXPECT_EQ(blank.error().rfind("git push --set-upstream failed: ", 0), 0u) << blank.error();
}

TEST_F(Remotes, PullFastForwardsAndRefusesDivergence) {
    ASSERT_TRUE(git_push_set_upstream(kLocal, root(), "origin", "main").has_value());
    m_box.git(m_box.root(), {"clone", "-q", m_bare.string(), m_other.string()});
    test::write_file(m_other / "theirs", "t");
    m_box.commit_all(m_other, "theirs");
    m_box.git(m_other, {"push", "-q"});

    // At this point the local branch is only behind, so the pull can move it straight to the other
    // clone's commit.
    ASSERT_TRUE(git_pull(kLocal, root()).has_value());
    EXPECT_EQ(git({"rev-parse", "HEAD"}), bare({"rev-parse", "main"}));

    test::write_file(m_other / "theirs2", "t");
    m_box.commit_all(m_other, "theirs 2");
    m_box.git(m_other, {"push", "-q"});
    // Now each side has a commit the other lacks, which rules out a fast-forward.
    write("ours", "o");
    git({"add", "ours"});
    ASSERT_TRUE(git_commit(kLocal, root(), "ours").has_value());
    std::string before = git({"rev-parse", "HEAD"});
    auto diverged = git_pull(kLocal, root());
    ASSERT_FALSE(diverged.has_value());
    EXPECT_EQ(diverged.error().rfind("git pull failed: ", 0), 0u) << diverged.error();
    // The pull may already have fetched the other commit, but the local branch must not move.
    EXPECT_EQ(git({"rev-parse", "HEAD"}), before) << "no merge commit";
    EXPECT_EQ(git({"rev-list", "--merges", "--count", "HEAD"}), "0");
}

TEST_F(Remotes, FetchPrunesAndLabelsMoveAtOnce) {
    ASSERT_TRUE(git_push_set_upstream(kLocal, root(), "origin", "main").has_value());
    // The branch points at the same commit as HEAD, so its remote label shows up on the newest log
    // entry, the one the helper below reads.
    git({"branch", "gone"});
    ASSERT_TRUE(git_push_set_upstream(kLocal, root(), "origin", "gone").has_value());
    // Collects the labels of the first log entry as "kind:name". It reads the page without
    // checking it, so the log must have succeeded and hold at least one commit.
    auto labels_of_head = [&] {
        auto page = git_log(kLocal, root(), {});
        std::set<std::string> names;
        for (const auto& l : page->front().refs)
            names.insert(l.kind + ":" + l.name);
        return names;
    };
    // Besides checking the label, this call fills the label cache. Without it the last check could
    // pass even if the fetch had not dropped the cache.
    EXPECT_TRUE(labels_of_head().count("remote:origin/gone"));
    // Deletes the branch in the bare repository directly, so the working copy learns of it only
    // through the pruning fetch.
    bare({"branch", "-D", "gone"});
    ASSERT_TRUE(git_fetch(kLocal, root()).has_value());
    EXPECT_EQ(m_box.git_result(m_repo, {"rev-parse", "--verify", "-q", "origin/gone"}).exit_code,
              1);
    EXPECT_FALSE(labels_of_head().count("remote:origin/gone")) << "the fetch dropped the cache";

    // Points origin at a path that does not exist, so the next fetch fails without any network.
    git({"remote", "set-url", "origin", (m_box / "missing.git").string()});
    auto unreachable = git_fetch(kLocal, root());
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_EQ(unreachable.error().rfind("git fetch failed: ", 0), 0u) << unreachable.error();
}

}  // namespace
}  // namespace vashel
