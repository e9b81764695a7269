// Patches and both sides of a change on real repositories: the side rules, binary sniffing,
// the size limit, and the working-tree reads confined beneath the root.
#include "git/operations/diff.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "git/git_sandbox.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;
const GitBackend kLocal = GitBackend::local();

class Diffs : public ::testing::Test {
  public:
    // Must stay declared before `m_repo`, whose initializer uses it.
    test::GitSandbox m_box;
    // The space and the non-ASCII letters take each test's repository path through git and the
    // file system in a form that careless quoting would break.
    fs::path m_repo = m_box.init_repo("repo ünï");

    // Changes the working tree alone; a test that needs the index updated runs `git add` or
    // commits.
    void write(const std::string& name, const std::string& content) {
        fs::create_directories((m_repo / name).parent_path());
        test::write_file(m_repo / name, content);
    }
    void commit(const std::string& name, const std::string& content) {
        write(name, content);
        m_box.commit_all(m_repo, "add " + name);
    }
    void git(const std::vector<std::string>& args) { m_box.git(m_repo, args); }
};

// `offset` must be below `size`. The callers place the NUL at 100, inside the sniffed window, and
// at 8192, the first byte after it.
std::string with_nul_at(size_t offset, size_t size) {
    std::string s(size, 'a');
    s[offset] = '\0';
    return s;
}

// Runs each case through git_diff_content and compares both sides, the binary flag and whether the
// patch is empty.
TEST_F(Diffs, SidesOfEachKindOfChange) {
    // 2097152 is kDiffMaxFileBytes itself, the largest size that is still read. The lambda of its
    // case holds a reference, so the string has to outlive the table.
    const std::string big(2097152, 'b');
    struct Case {
        std::string name;
        std::function<void(Diffs&)> setup;
        std::string path;
        bool staged;
        std::string original, modified;
        bool binary;
        bool patch_empty;
    };
    const Case cases[] = {
        {"untracked", [](Diffs& d) { d.write("new.txt", "fresh\n"); }, "new.txt", false, "",
         "fresh\n", false, true},
        {"deleted in the tree",
         [](Diffs& d) {
             // The file is removed from disk but not from the index, so the original side is still
             // found there.
             d.commit("gone.txt", "was here\n");
             fs::remove(d.m_repo / "gone.txt");
         },
         "gone.txt", false, "was here\n", "", false, false},
        {"staged new file",
         [](Diffs& d) {
             // HEAD has no such path, so `git show` fails for the original side and it comes back
             // empty.
             d.write("added.txt", "added\n");
             d.git({"add", "added.txt"});
         },
         "added.txt", true, "", "added\n", false, false},
        {"staged change",
         [](Diffs& d) {
             d.commit("s.txt", "one\n");
             d.write("s.txt", "two\n");
             d.git({"add", "s.txt"});
             // This third text stays unstaged; expecting `two` proves that a staged request reads
             // the index and not the disk.
             d.write("s.txt", "three\n");
         },
         "s.txt", true, "one\n", "two\n", false, false},
        {"staged rename shows the old side from its source",
         [](Diffs& d) {
             d.commit("docs/old name.txt", "line 1\nline 2\nline 3\nline 4\nline 5\n");
             d.git({"mv", "docs/old name.txt", "docs/new näme.txt"});
             // 28 of the new file's 38 bytes are unchanged, above git's default rename threshold
             // of one half, so the old path is still found.
             d.write("docs/new näme.txt", "line 1\nline 2\nline 3\nline 4\nline five\n");
             d.git({"add", "docs/new näme.txt"});
         },
         "docs/new näme.txt", true, "line 1\nline 2\nline 3\nline 4\nline 5\n",
         "line 1\nline 2\nline 3\nline 4\nline five\n", false, false},
        {"NUL at 100 on the new side",
         [](Diffs& d) {
             // The binary side is returned without text while the original keeps its own. The
             // patch is not empty because git prints a notice that the files differ.
             d.commit("bin", "text\n");
             d.write("bin", with_nul_at(100, 200));
         },
         "bin", false, "text\n", "", true, false},
        {"NUL at 8192 is still text",
         [](Diffs& d) {
             d.commit("late", "text\n");
             d.write("late", with_nul_at(8192, 9000));
         },
         "late", false, "text\n", with_nul_at(8192, 9000), false, false},
        {"exactly 2 MiB is read", [&big](Diffs& d) { d.write("big", big); }, "big", false, "", big,
         false, true},
        {"invalid UTF-8 is replaced",
         [](Diffs& d) {
             // 0xE9 would open a three-byte UTF-8 sequence, but an ASCII byte follows, so it alone
             // is replaced by U+FFFD, the bytes EF BF BD.
             d.commit("latin", "caf\xe9\n");
             d.write("latin", "caf\xe9!\n");
         },
         "latin", false, "caf\xEF\xBF\xBD\n", "caf\xEF\xBF\xBD!\n", false, false},
        {"symbolic link shown from the index when staged",
         [](Diffs& d) {
             // Git stores a link as a blob holding its target, so the staged side is the text
             // `README.md` and no link is followed.
             fs::create_symlink("README.md", d.m_repo / "link");
             d.git({"add", "link"});
         },
         "link", true, "", "README.md", false, false},
        {"FIFO is no side", [](Diffs& d) { ::mkfifo((d.m_repo / "fifo").c_str(), 0600); }, "fifo",
         false, "", "", false, true},
        {"backslashes become slashes",
         [](Diffs& d) {
             // The request names the file with a backslash; both the index lookup and the disk
             // read depend on the normalized path.
             d.commit("src/main.c", "int x;\n");
             d.write("src/main.c", "int y;\n");
         },
         "src\\main.c", false, "int x;\n", "int y;\n", false, false},
    };
    // The cases run in order in one repository, so each uses file names of its own; a reused name
    // would carry over an earlier setup.
    for (const Case& c : cases) {
        c.setup(*this);
        auto r = git_diff_content(kLocal, m_repo.string(), c.path, c.staged);
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
        EXPECT_EQ(r->original_content, c.original) << c.name;
        EXPECT_EQ(r->modified_content, c.modified) << c.name;
        EXPECT_EQ(r->is_binary, c.binary) << c.name;
        // Untracked files and the FIFO expect an empty patch, since `git diff` does not list
        // untracked paths. Their content can come from the modified side alone.
        EXPECT_EQ(r->fallback_patch.empty(), c.patch_empty) << c.name;
        EXPECT_FALSE(r->truncated) << c.name;
    }
}

TEST_F(Diffs, ConflictShowsTheWorkingFileWithMarkers) {
    commit("c.txt", "base\n");
    git({"checkout", "-q", "-b", "other"});
    commit("c.txt", "theirs\n");
    git({"checkout", "-q", "main"});
    commit("c.txt", "ours\n");
    // The merge has to fail: a conflict leaves stages 1 to 3 in the index and no stage 0, the
    // entry that the original side asks for.
    EXPECT_NE(m_box.git_result(m_repo, {"merge", "-q", "other"}).exit_code, 0);
    auto r = git_diff_content(kLocal, m_repo.string(), "c.txt", false);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->original_content, "") << "no stage-0 entry";
    EXPECT_NE(r->modified_content.find("<<<<<<< HEAD\nours\n=======\ntheirs\n>>>>>>> other\n"),
              std::string::npos)
        << r->modified_content;
}

// Checks the refusals by their exact messages, then one absolute path that is allowed.
TEST_F(Diffs, WorkingTreeReadsStayBeneathTheRootAndRefuseLinks) {
    fs::path outside = m_box / "outside";
    fs::create_directories(outside);
    test::write_file(outside / "secret.txt", "secret\n");
    fs::create_directory_symlink(outside, m_repo / "linked dir");
    fs::create_symlink(outside / "secret.txt", m_repo / "final link");
    // One byte over the limit, so the size from fstat is enough to refuse it.
    write("large", std::string(2097153, 'x'));
    const std::string root = m_repo.string();
    struct Case {
        std::string path;
        std::string error;
    };
    // The two link cases fail in the open, one at the last component and one in the middle. The
    // three outside paths are refused from their text before the root is opened, which is why
    // `sub` need not exist. The last case fails on size.
    const Case cases[] = {
        {"final link", "refusing to follow symlink: " + root + "/final link"},
        {"linked dir/secret.txt", "refusing to follow symlink: " + root + "/linked dir/secret.txt"},
        {"../outside/secret.txt", "path is outside the repository: ../outside/secret.txt"},
        {"sub/../../outside/secret.txt",
         "path is outside the repository: sub/../../outside/secret.txt"},
        {(outside / "secret.txt").string(),
         "path is outside the repository: " + (outside / "secret.txt").string()},
        {"large", "file too large to diff (2097153 bytes, max 2097152): " + root + "/large"},
    };
    for (const Case& c : cases) {
        // The index lookup comes first and finds nothing for these paths, so the error is the one
        // from the working-tree read.
        auto r = git_diff_content(kLocal, root, c.path, false);
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error(), c.error);
    }
    // An absolute path inside the root is read like the relative one.
    write("inside.txt", "in\n");
    auto inside = git_diff_content(kLocal, root, root + "/inside.txt", false);
    ASSERT_TRUE(inside.has_value()) << inside.error();
    EXPECT_EQ(inside->modified_content, "in\n");
}

TEST_F(Diffs, PatchIsGitsOwnAndPathsAreLiteral) {
    commit("a.txt", "a\n");
    commit("b.txt", "b\n");
    // As a pattern this name would match all three files, so a patch that shows just this one
    // proves the path is taken literally.
    commit("*.txt", "star\n");
    write("a.txt", "a2\n");
    write("b.txt", "b2\n");
    write("*.txt", "star2\n");
    auto whole = run_git_diff(kLocal, m_repo.string(), std::nullopt, false);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    EXPECT_EQ(whole->diff_text, m_box.git(m_repo, {"diff", "--no-ext-diff"}));
    EXPECT_FALSE(whole->truncated);
    // An empty path means the same as none: the whole repository.
    auto empty_path = run_git_diff(kLocal, m_repo.string(), std::string(), false);
    EXPECT_EQ(empty_path->diff_text, whole->diff_text);

    auto star = run_git_diff(kLocal, m_repo.string(), "*.txt", false);
    ASSERT_TRUE(star.has_value());
    EXPECT_NE(star->diff_text.find("+star2"), std::string::npos);
    EXPECT_EQ(star->diff_text.find("a.txt"), std::string::npos) << star->diff_text;

    // Just one of the three changes is staged, so the staged patch differs from the one above.
    git({"add", "a.txt"});
    auto staged = run_git_diff(kLocal, m_repo.string(), std::nullopt, true);
    EXPECT_EQ(staged->diff_text, m_box.git(m_repo, {"diff", "--no-ext-diff", "--cached"}));

    // This directory is no repository, so git itself fails; the check covers the prefix that
    // run_git_diff puts before git's message.
    auto not_repo = run_git_diff(kLocal, (m_box / "home").string(), std::nullopt, false);
    ASSERT_FALSE(not_repo.has_value());
    EXPECT_EQ(not_repo.error().rfind("git diff failed: ", 0), 0u) << not_repo.error();
}

TEST_F(Diffs, PatchPastTheCapIsMarkedTruncated) {
    // A file under the read limit whose deletion patch is well over the runner's cap.
    std::string lines;
    // A million lines of 2 bytes make 2000000 bytes, under the 2097152 limit. The deletion patch
    // adds a `-` to each line, giving over 3000000.
    for (int i = 0; i < 1000000; ++i)
        lines += "x\n";
    commit("long.txt", lines);
    fs::remove(m_repo / "long.txt");
    auto r = git_diff_content(kLocal, m_repo.string(), "long.txt", false);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->truncated);
    // The text is plain ASCII, so decoding does not change the length and the capped size can be
    // compared exactly.
    EXPECT_EQ(r->fallback_patch.size(), kDiffMaxFileBytes);
    // A plain comparison keeps a failure from printing two strings of 2 MB.
    EXPECT_TRUE(r->original_content == lines) << "the side is whole";
}

}  // namespace
}  // namespace vashel
