// History pages, labels, commit stats, refs and remotes on repositories made by the real git.
#include "git/operations/history.h"

#include <gtest/gtest.h>

#include <thread>

#include "git/git_sandbox.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;
const GitBackend kLocal = GitBackend::local();

std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

std::vector<std::string> shas(const std::vector<GitLogEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.sha);
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    for (std::string_view line : split_lines(text))
        out.emplace_back(line);
    return out;
}

// main with 12 commits (dates one minute apart), a branch "side" of 3 commits merged back,
// a remote origin/main, tags and an annotated tag.
class History : public ::testing::Test {
  protected:
    test::GitSandbox m_box;
    fs::path m_repo = m_box.init_repo("history", false);
    int m_clock = 0;

    std::string commit(const std::string& file, const std::string& subject) {
        test::write_file(m_repo / file, subject + std::to_string(m_clock));
        std::string date = std::to_string(1700000000 + 60 * ++m_clock) + " +0000";
        test::ScopedEnv a("GIT_AUTHOR_DATE", date);
        test::ScopedEnv c("GIT_COMMITTER_DATE", date);
        return m_box.commit_all(m_repo, subject);
    }
    std::string git(const std::vector<std::string>& args) {
        return trimmed(m_box.git(m_repo, args));
    }
    std::vector<std::string> git_log_shas(const std::vector<std::string>& args) {
        std::vector<std::string> full = {"log", "--date-order", "--format=%H"};
        full.insert(full.end(), args.begin(), args.end());
        return lines_of(m_box.git(m_repo, full));
    }
    std::vector<GitLogEntry> log(GitLogQuery q) {
        auto r = git_log(kLocal, m_repo.string(), q);
        EXPECT_TRUE(r.has_value()) << r.error();
        return r.has_value() ? std::move(r).value() : std::vector<GitLogEntry>{};
    }
};

TEST_F(History, PagesLimitsSkipsAndScopes) {
    for (int i = 0; i < 8; ++i)
        commit("main.txt", "main " + std::to_string(i));
    git({"checkout", "-q", "-b", "side"});
    for (int i = 0; i < 3; ++i)
        commit("side.txt", "side " + std::to_string(i));
    git({"checkout", "-q", "main"});
    commit("main.txt", "main after");
    {
        test::ScopedEnv d("GIT_COMMITTER_DATE", "1700009999 +0000");
        test::ScopedEnv a("GIT_AUTHOR_DATE", "1700009999 +0000");
        git({"merge", "-q", "--no-ff", "-m", "merge side", "side"});
    }
    const auto all = git_log_shas({"--all"});
    ASSERT_EQ(all.size(), 13u);

    struct Case {
        GitLogQuery query;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{}, all},
        {{0u, {}, {}, {}}, {all[0]}},
        {{5u, {}, 3u, {}}, {all.begin() + 3, all.begin() + 8}},
        {{500u, {}, {}, {}}, all},
        {{5u, {}, {}, "current"}, {all.begin(), all.begin() + 5}},
        {{30u, {}, {}, "branch:branch:side"}, git_log_shas({"refs/heads/side"})},
        // The cursor page: the commits after the cursor in the scope's date order.
        {{4u, all[2], {}, {}}, {all.begin() + 3, all.begin() + 7}},
        {{30u, all[10], {}, "all"}, {all.begin() + 11, all.end()}},
        {{30u, all.back(), {}, {}}, {}},
        // A cursor outside the scope: side's own commits are not on... all of main is.
        {{30u, git_log_shas({"refs/heads/main"}).front(), {}, "branch:branch:side"}, {}},
        // With a skip the cursor is ignored, even a malformed one.
        {{2u, "not^hex", 5u, {}}, {all.begin() + 5, all.begin() + 7}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shas(log(c.query)), c.expected)
            << "limit " << c.query.limit.value_or(0) << " skip " << c.query.skip.value_or(0)
            << " scope " << c.query.scope.value_or("-") << " cursor "
            << c.query.before_sha.value_or("-");

    auto bad_cursor = git_log(kLocal, m_repo.string(), {{}, "abc^", {}, {}});
    EXPECT_EQ(bad_cursor.error(), "git log: invalid cursor sha");
    auto bad_scope = git_log(kLocal, m_repo.string(), {{}, {}, {}, "Current"});
    EXPECT_EQ(bad_scope.error(), "git log: invalid history scope");

    std::vector<GitLogEntry> page = log({});
    EXPECT_EQ(page.front().subject, "merge side");
    EXPECT_EQ(page.front().parents.size(), 2u);
    EXPECT_TRUE(page.back().parents.empty()) << "root commit";
    EXPECT_EQ(page.back().author, "Test Author");
    EXPECT_EQ(page.back().author_email, "author@example.test");
    EXPECT_EQ(page.back().timestamp_secs, 1700000060);
    EXPECT_EQ(page.back().short_sha, page.back().sha.substr(0, 7));
}

TEST_F(History, LabelsInBranchRemoteTagOrder) {
    std::string first = commit("a", "first");
    std::string head = commit("a", "second \x1f with a unit separator");
    git({"tag", "v1"});
    git({"tag", "-a", "-m", "annotated", "v0", first});
    git({"branch", "zeta", first});
    git({"update-ref", "refs/remotes/origin/main", head});
    git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
    auto page = log({});
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].subject, "second \x1f with a unit separator");
    std::vector<std::pair<std::string, std::string>> labels;
    for (const auto& l : page[0].refs)
        labels.push_back({l.kind, l.name});
    EXPECT_EQ(labels, (std::vector<std::pair<std::string, std::string>>{
                          {"branch", "main"}, {"remote", "origin/main"}, {"tag", "v1"}}));
    ASSERT_EQ(page[1].refs.size(), 2u);
    EXPECT_EQ(page[1].refs[0].name, "zeta");
    EXPECT_EQ(page[1].refs[1].name, "v0") << "an annotated tag labels its commit";

    // Labels are reused for a few seconds; dropping the entry shows a moved ref at once.
    git({"tag", "v2"});
    EXPECT_EQ(log({})[0].refs.size(), 3u) << "cached";
    forget_ref_labels(kLocal, m_repo.string());
    EXPECT_EQ(log({})[0].refs.size(), 4u);
}

TEST_F(History, EmptyRepositoryAndUndecodableAuthors) {
    EXPECT_TRUE(log({}).empty());
    EXPECT_TRUE(log({{}, {}, {}, "current"}).empty());
    commit("a", "plain");
    // git commit would re-encode Latin-1 bytes; an object written by hand keeps them.
    std::string object = "tree " + git({"rev-parse", "HEAD^{tree}"}) + "\nparent " +
                         git({"rev-parse", "HEAD"}) +
                         "\nauthor Jos\xe9 <jose@example.test> 1700000999 +0000\n"
                         "committer Jos\xe9 <jose@example.test> 1700000999 +0000\n\ncaf\xe9\n";
    std::string latin = trimmed(
        m_box.git(m_repo, {"hash-object", "-t", "commit", "-w", "--stdin", "--literally"}, object));
    git({"update-ref", "refs/heads/main", latin});
    auto page = log({});
    ASSERT_EQ(page.size(), 2u) << "one Latin-1 commit does not empty the page";
    EXPECT_EQ(page[0].author, "Jos\xEF\xBF\xBD");
    EXPECT_EQ(page[0].subject, "caf\xEF\xBF\xBD");
    EXPECT_EQ(page[1].subject, "plain");
    EXPECT_TRUE(log({{}, {}, {}, "branch:branch:missing"}).empty()) << "unknown revision";
}

TEST_F(History, CommitStat) {
    test::write_file(m_repo / "keep.txt", "one\ntwo\n");
    test::write_file(m_repo / "shrink.txt", "one\ntwo\n");
    m_box.commit_all(m_repo, "first");
    test::write_file(m_repo / "keep.txt", "one\nthree\nfour\n");
    test::write_file(m_repo / "image.bin", std::string("\0\1\2\3", 4));
    test::write_file(m_repo / "empty", "");
    fs::create_directories(m_repo / "src");
    test::write_file(m_repo / "src/a.c", "int main() { return 0; }\n");
    std::string second = m_box.commit_all(m_repo, "second");
    auto stat = git_commit_stat(kLocal, m_repo.string(), second);
    ASSERT_TRUE(stat.has_value()) << stat.error();
    std::map<std::string, GitCommitFileChange> by_path;
    for (const auto& c : stat->file_changes)
        by_path[c.path] = c;
    EXPECT_EQ(by_path["keep.txt"].status, "modified");
    EXPECT_EQ(by_path["keep.txt"].added, 2u);
    EXPECT_EQ(by_path["keep.txt"].removed, 1u);
    EXPECT_TRUE(by_path["image.bin"].is_binary);
    EXPECT_EQ(by_path["image.bin"].status, "added");
    EXPECT_EQ(by_path["empty"].status, "added");
    EXPECT_EQ(by_path["src/a.c"].status, "added");
    EXPECT_EQ(stat->files_changed, 4u);
    EXPECT_EQ(stat->insertions, 3u);

    // Lines only added to or only removed from a file leave it modified; names stay unquoted.
    test::write_file(m_repo / "keep.txt", "one\nthree\nfour\nfive\n");
    test::write_file(m_repo / "shrink.txt", "one\n");
    test::write_file(m_repo / "café.txt", "x\n");
    std::string grown = m_box.commit_all(m_repo, "grown");
    auto growth = git_commit_stat(kLocal, m_repo.string(), grown);
    ASSERT_TRUE(growth.has_value()) << growth.error();
    std::map<std::string, std::string> statuses;
    for (const auto& c : growth->file_changes)
        statuses[c.path] = c.status;
    EXPECT_EQ(statuses,
              (std::map<std::string, std::string>{
                  {"café.txt", "added"}, {"keep.txt", "modified"}, {"shrink.txt", "modified"}}));

    git({"mv", "src/a.c", "src/b.c"});
    std::string renamed = m_box.commit_all(m_repo, "rename");
    auto rename = git_commit_stat(kLocal, m_repo.string(), renamed);
    ASSERT_TRUE(rename.has_value());
    ASSERT_EQ(rename->file_changes.size(), 1u);
    EXPECT_EQ(rename->file_changes[0].path, "src/{a.c => b.c}");
    EXPECT_EQ(rename->file_changes[0].status, "renamed");

    for (const std::string& bad : {std::string(65, 'a'), std::string("HEAD"), std::string("")})
        EXPECT_EQ(git_commit_stat(kLocal, m_repo.string(), bad).error(),
                  "git show: invalid commit sha");
    auto unknown = git_commit_stat(kLocal, m_repo.string(), std::string(40, 'e'));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().rfind("git show --numstat: fatal: ", 0), 0u) << unknown.error();
}

TEST_F(History, RefsAndRemotes) {
    commit("a", "a");
    git({"branch", "dev"});
    git({"tag", "v1"});
    git({"update-ref", "refs/remotes/origin/main", "HEAD"});
    git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
    auto refs = git_list_refs(kLocal, m_repo.string());
    ASSERT_TRUE(refs.has_value()) << refs.error();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& r : *refs)
        got.push_back({r.kind, r.name});
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"branch", "dev"}, {"branch", "main"}, {"remote", "origin/main"}}));
    fs::create_directories(m_box / "plain");
    EXPECT_TRUE(git_list_refs(kLocal, (m_box / "plain").string())->empty());

    EXPECT_TRUE(git_list_remotes(kLocal, m_repo.string())->empty()) << "git exits 1";
    git({"remote", "add", "origin", "https://example.test/r.git"});
    git({"remote", "add", "my.fork", "http://me:t0ken@example.test/fork.git"});
    git({"config", "remote.origin.pushurl", "ssh://git@example.test/r.git"});
    git({"config", "remote.blank.url", ""});
    git({"remote", "add", "scp", "git@example.test:r.git"});
    git({"remote", "add", "user", "https://me@example.test/r.git"});
    auto remotes = git_list_remotes(kLocal, m_repo.string());
    ASSERT_TRUE(remotes.has_value()) << remotes.error();
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& r : *remotes)
        listed.push_back({r.name, r.url});
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                          {"origin", "https://example.test/r.git"},
                          {"my.fork", "http://me:***@example.test/fork.git"},
                          {"scp", "git@example.test:r.git"},
                          {"user", "https://me@example.test/r.git"}}));
}

}  // namespace
}  // namespace vashel
