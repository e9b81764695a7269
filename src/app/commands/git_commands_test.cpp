// The git commands driven through vashel-invoke as the front end calls them, on repositories
// the real git makes in the test's own directory, with no user configuration in reach.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;

// Gives a test its own repository and a git environment cut off from the machine's. m_tmp must
// stay the first member: the others build their values from it, and since members are destroyed in
// reverse order, the environment overrides go before the directory they point into.
class GitCommands : public ::testing::Test {
  protected:
    test::TempDir m_tmp;
    test::ScopedEnv m_home{"HOME", (m_tmp / "home").string()};
    test::ScopedEnv m_global{"GIT_CONFIG_GLOBAL", (m_tmp / "gitconfig").string()};
    test::ScopedEnv m_nosystem{"GIT_CONFIG_NOSYSTEM", "1"};
    // Stops git's upward search for a repository at the temporary directory, so a checkout that
    // happens to enclose it is not picked up.
    test::ScopedEnv m_ceiling{"GIT_CEILING_DIRECTORIES", m_tmp.path().string()};
    // An inherited GIT_DIR would override the repository chosen with -C, so the variable is given
    // no value.
    test::ScopedEnv m_git_dir{"GIT_DIR", std::nullopt};
    // The space and the non-ASCII letters put path quoting and encoding to the test in every case
    // that uses the repository.
    fs::path m_repo = m_tmp / "work tree ünï";

    void SetUp() override {
        fs::create_directories(m_tmp / "home");
        fs::create_directories(m_repo);
        // Must be written before git init, which takes the branch name main from it; the commits
        // later need the identity.
        test::write_file(m_tmp / "gitconfig",
                         "[user]\n\tname = Test Author\n\temail = author@example.test\n"
                         "[init]\n\tdefaultBranch = main\n");
        git({"init", "-q"});
    }

    // Runs the real git inside m_repo by absolute path and returns its raw output, trailing
    // newline included. A non-zero exit marks the test failed but does not stop it.
    std::string git(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/git", "-C", m_repo.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = test::run_process(argv, "", std::chrono::seconds(60));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }

    // Runs the calls (concurrently, as the front end may); answers each call's reply object.
    static std::vector<Json> invoke(const std::vector<Json>& calls,
                                    const std::vector<std::string>& env = {}) {
        std::string input;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            Json call = calls[i];
            // The index serves as the id, which is what lets a reply be matched to its call when
            // replies come back in another order.
            call["id"] = i;
            input += dump_compact(call) + "\n";
        }
        auto result = test::run_process({(test::binary_dir() / "src/app/vashel-invoke").string()},
                                        input, std::chrono::seconds(120), env);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        // Slots start as JSON null, so a call that got no reply shows up as null at its index.
        std::vector<Json> replies(calls.size());
        std::size_t start = 0;
        while (start < result.out.size()) {
            // When the last line has no newline, end is npos; substr then clamps the oversized
            // length to the rest of the text, and start is set to the size to end the loop.
            const std::size_t end = result.out.find('\n', start);
            auto line = parse_json(result.out.substr(start, end - start));
            start = end == std::string::npos ? result.out.size() : end + 1;
            if (!line.has_value() || !line->contains("id")) continue;
            // at() throws on an id outside the batch, so a stray reply fails the test instead of
            // writing past the vector.
            replies.at(line->at("id").get<std::size_t>()) = *line;
        }
        return replies;
    }

    static Json call(const std::string& cmd, Json args) {
        return Json{{"cmd", cmd}, {"args", std::move(args)}};
    }
    Json root() const { return m_repo.string(); }
};

// The six calls go in one batch, which is fine because they only read: no result depends on which
// runs first. The working copy holds one modified tracked file, one untracked file and an empty
// directory, which git does not report.
TEST_F(GitCommands, OpenAWorkingCopyAndLookAtAChange) {
    test::write_file(m_repo / "a.txt", "one\n");
    git({"add", "a.txt"});
    git({"commit", "-q", "-m", "first"});
    test::write_file(m_repo / "a.txt", "two\n");
    test::write_file(m_repo / "new file.txt", "new\n");
    fs::create_directories(m_repo / "sub");
    std::string head = git({"rev-parse", "HEAD"});
    // Drops the newline that rev-parse prints after the hash.
    head.pop_back();

    auto r = invoke({
        call("git_resolve_repo", {{"cwd", (m_repo / "sub").string()}}),
        call("git_status", {{"repoRoot", root()}, {"workspaceEnv", "local"}}),
        call("git_diff", {{"repoRoot", root()}, {"path", "a.txt"}, {"staged", false}}),
        call("git_diff_content", {{"repoRoot", root()}, {"path", "a.txt"}, {"staged", false}}),
        call("git_status", {{"repoRoot", (m_tmp / "missing").string()}}),
        call("git_diff", {{"repoRoot", root()}}),
    });
    EXPECT_EQ(r[0]["ok"], (Json{{"repoRoot", m_repo.string()},
                                {"branch", "main"},
                                {"headSha", head},
                                {"upstream", nullptr},
                                {"isDetached", false}}));
    const Json& status = r[1]["ok"];
    EXPECT_EQ(status["branch"], "main");
    EXPECT_EQ(status["headSha"], head);
    EXPECT_EQ(status["truncated"], false);
    // A blank indexStatus with M in worktreeStatus means changed but not staged. The untracked
    // file carries ? in both and still counts as unstaged.
    EXPECT_EQ(status["changedFiles"],
              Json::parse(R"([{"path":"a.txt","originalPath":null,"indexStatus":" ",)"
                          R"("worktreeStatus":"M","staged":false,"unstaged":true,)"
                          R"("untracked":false,"statusLabel":"Modified"},)"
                          R"({"path":"new file.txt","originalPath":null,"indexStatus":"?",)"
                          R"("worktreeStatus":"?","staged":false,"unstaged":true,)"
                          R"("untracked":true,"statusLabel":"Untracked"}])"));
    // Compares key names in sequence, so an added, lost or moved key fails. The expected list is
    // not alphabetical, so it relies on Json keeping insertion order.
    std::vector<std::string> keys;
    for (const auto& item : status.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"repoRoot", "branch", "headSha", "upstream", "ahead",
                                        "behind", "isDetached", "truncated", "changedFiles"}));
    // The expected patch comes from the same git binary, so the check does not hang on how a given
    // git formats its diffs.
    const std::string patch = git({"diff", "--no-ext-diff", "--", "a.txt"});
    EXPECT_EQ(r[2]["ok"], (Json{{"diffText", patch}, {"truncated", false}}));
    EXPECT_EQ(r[3]["ok"], (Json{{"originalContent", "one\n"},
                                {"modifiedContent", "two\n"},
                                {"isBinary", false},
                                {"fallbackPatch", patch},
                                {"truncated", false}}));
    EXPECT_EQ(r[4]["err"], "not a directory: " + (m_tmp / "missing").string());
    EXPECT_EQ(r[5]["err"],
              "invalid args `staged` for command `git_diff`: "
              "command git_diff missing required key staged")
        << r[5].dump();
}

// One user's session, in order: stage, commit, history, stats, refs, remotes, ignore checks,
// discards, and a first push to a bare repository followed by a fetch and a pull.
TEST_F(GitCommands, StageCommitAndShareWork) {
    fs::path bare = m_tmp / "remote.git";
    git({"init", "-q", "--bare", "-b", "main", bare.string()});
    git({"remote", "add", "origin", bare.string()});
    test::write_file(m_repo / ".gitignore", "*.log\n");
    test::write_file(m_repo / "a.txt", "one\ntwo\n");
    test::write_file(m_repo / "debug.log", "x");

    // Starts a fresh process per call and waits for it, because calls within one batch may run
    // concurrently and these steps build on one another. With one call per batch the id is always
    // 0.
    auto step = [&](const std::string& cmd, Json args) {
        args["repoRoot"] = root();
        return invoke({call(cmd, std::move(args))})[0];
    };
    EXPECT_EQ(step("git_stage", {{"paths", {".gitignore", "a.txt"}}}),
              (Json{{"id", 0}, {"ok", nullptr}}));
    Json committed = step("git_commit", {{"message", "  first commit\n"}});
    // A SHA-1 hash is 40 hex digits, so the substr cuts off the newline.
    const std::string head = git({"rev-parse", "HEAD"}).substr(0, 40);
    EXPECT_EQ(committed["ok"], (Json{{"commitSha", head}, {"summary", "first commit"}}));

    Json log = step("git_log", {{"limit", 5}});
    ASSERT_EQ(log["ok"].size(), 1u) << log.dump();
    const Json& entry = log["ok"][0];
    EXPECT_EQ(entry["sha"], head);
    EXPECT_EQ(entry["shortSha"], head.substr(0, 7));
    EXPECT_EQ(entry["author"], "Test Author");
    EXPECT_EQ(entry["parents"], Json::array());
    EXPECT_EQ(entry["subject"], "first commit");
    // The log entry reports 0 although the commit touches two files; the real figures come from
    // git_commit_stat below.
    EXPECT_EQ(entry["filesChanged"], 0);
    EXPECT_EQ(entry["refs"], Json::parse(R"([{"name":"main","kind":"branch"}])"));

    Json stat = step("git_commit_stat", {{"sha", head}});
    EXPECT_EQ(stat["ok"]["filesChanged"], 2);
    // One line in .gitignore plus two in a.txt makes 3. The dot sorts before letters, so a.txt is
    // the entry at index 1.
    EXPECT_EQ(stat["ok"]["insertions"], 3);
    EXPECT_EQ(stat["ok"]["fileChanges"][1],
              Json::parse(R"({"path":"a.txt","originalPath":null,"status":"added",)"
                          R"("statusLabel":"added","added":2,"removed":0,"isBinary":false})"));
    EXPECT_EQ(step("git_list_refs", Json::object())["ok"],
              Json::parse(R"([{"name":"main","kind":"branch"}])"));
    EXPECT_EQ(step("git_list_remotes", Json::object())["ok"],
              (Json::array({{{"name", "origin"}, {"url", bare.string()}}})));
    EXPECT_EQ(step("git_check_ignore", {{"paths", {"debug.log", "a.txt"}}})["ok"],
              Json::array({"debug.log"}));

    test::write_file(m_repo / "a.txt", "changed\n");
    // The rejected call must leave a.txt changed, as the next discard is the one that restores it.
    EXPECT_EQ(step("git_discard", {{"entries", {{{"path", "a.txt"}}}}})["err"],
              "invalid args `entries` for command `git_discard`: missing field `untracked`");
    EXPECT_EQ(step("git_discard", {{"entries",
                                    {{{"path", "a.txt"}, {"untracked", false}},
                                     {{"path", "debug.log"}, {"untracked", true}}}}}),
              (Json{{"id", 0}, {"ok", nullptr}}));
    EXPECT_EQ(test::read_file(m_repo / "a.txt"), "one\ntwo\n");
    EXPECT_TRUE(fs::exists(m_repo / "debug.log")) << "clean leaves ignored files";

    // Has to come before git_push_set_upstream, since it checks the answer given while main has no
    // upstream.
    EXPECT_EQ(step("git_push", Json::object())["err"],
              "no upstream configured. Run `git push -u origin <branch>` first.");
    EXPECT_EQ(step("git_push_set_upstream", {{"remote", "origin"}, {"branch", "main"}})["ok"],
              (Json{{"remote", "origin"}, {"branch", "main"}, {"pushed", true}}));
    EXPECT_EQ(step("git_fetch", Json::object()), (Json{{"id", 0}, {"ok", nullptr}}));
    EXPECT_EQ(step("git_pull", Json::object()), (Json{{"id", 0}, {"ok", nullptr}}));
    // The first push also created the remote-tracking ref, so the same commit now carries
    // origin/main beside main.
    Json labelled = step("git_log", Json::object());
    EXPECT_EQ(
        labelled["ok"][0]["refs"],
        Json::parse(R"([{"name":"main","kind":"branch"},{"name":"origin/main","kind":"remote"}])"));
}

// No WSL here: a stub wsl.exe checks the command line it gets and runs the real git as WSL
// would, in the --cd directory.
TEST_F(GitCommands, WslBackendRunsGitThroughWslExe) {
    fs::path bin = m_tmp / "wsl-bin";
    fs::create_directories(bin);
    fs::path log = m_tmp / "wsl.log";
    // The stub logs its arguments joined by |, one call per line, then exits 9 unless they start
    // with -d Ubuntu and, after an optional --cd directory, continue with --exec git. What remains
    // is passed to the real git.
    test::write_file(bin / "wsl.exe",
                     "#!/bin/sh\n"
                     "printf '%s|' \"$@\" >> '" +
                         log.string() + "'; echo >> '" + log.string() +
                         "'\n"
                         "[ \"$1\" = -d ] && [ \"$2\" = Ubuntu ] || exit 9\nshift 2\n"
                         "if [ \"$1\" = --cd ]; then cd \"$2\" || exit 1; shift 2; fi\n"
                         "[ \"$1\" = --exec ] && [ \"$2\" = git ] || exit 9\nshift 2\n"
                         "exec /usr/bin/git \"$@\"\n");
    // The file needs its execute bit, or it could not be started as a program.
    fs::permissions(bin / "wsl.exe", fs::perms::owner_all);
    test::write_file(m_repo / "w.txt", "w\n");
    // PATH holds only the stub's directory, so a git looked up by name is not found there and
    // status can succeed only through wsl.exe. The stub itself calls git by absolute path.
    auto r = invoke({call("git_status", {{"repoRoot", root()}, {"workspaceEnv", "wsl:Ubuntu"}})},
                    {"PATH=" + bin.string()});
    ASSERT_TRUE(r[0].contains("ok")) << r[0].dump();
    EXPECT_EQ(r[0]["ok"]["changedFiles"][0]["path"], "w.txt");
    const std::string calls = test::read_file(log);
    // The first logged call is the version probe, which runs without --cd; the status call that
    // follows carries the repository directory.
    EXPECT_EQ(calls.substr(0, calls.find('\n')), "-d|Ubuntu|--exec|git|--version|");
    EXPECT_NE(calls.find("-d|Ubuntu|--cd|" + m_repo.string() +
                         "|--exec|git|status|--porcelain=v2|--branch|-z|--untracked-files=all|"),
              std::string::npos)
        << calls;
}

// PATH names a directory that is never created, so no git can be found. Both commands must answer
// with the same message, whether they start from repoRoot or cwd.
TEST_F(GitCommands, MissingGitIsAPlainMessage) {
    auto r = invoke(
        {call("git_status", {{"repoRoot", root()}}), call("git_resolve_repo", {{"cwd", root()}})},
        {"PATH=" + (m_tmp / "no-bin").string()});
    for (const Json& reply : r)
        EXPECT_EQ(reply["err"], "git is not available on PATH. Install Git and retry.");
}

}  // namespace
}  // namespace vashel
