/*
 * Gives a test its own surroundings for git by redirecting the process environment into a
 * temporary directory and running the real program there. The constructor fills that directory
 * with a home, a stub directory and a global configuration with a fixed identity, so that commits
 * need nothing from the machine. Test code then goes through the helpers, where commit_all and
 * init_repo build on git, and git builds on git_result. The environment belongs to the whole
 * process, so the settings also reach the code under test.
 */
#include "git/git_sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "git/process/version.h"

namespace vashel::test {

namespace fs = std::filesystem;

namespace {

// Keeps only the absolute entries of the old PATH, since an empty or relative entry would make the
// search depend on the current directory. With an old value of "/usr/bin::bin:/bin" the answer is
// the stub directory followed by ":/usr/bin:/bin".
std::string path_with_stubs(const fs::path& stubs) {
    std::string path = stubs.string();
    const char* old = std::getenv("PATH");
    std::string_view rest = old != nullptr ? old : "/usr/bin:/bin";
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') path += ":" + std::string(dir);
        // The last entry has no colon after it. Going on would add 1 to npos, wrap to 0, remove
        // nothing and loop for ever.
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return path;
}

}  // namespace

// Members are built in the order the class declares them, so m_tmp exists before the variables
// whose values are paths inside it.
GitSandbox::GitSandbox()
    : m_home("HOME", (m_tmp / "home").string()),
      m_global("GIT_CONFIG_GLOBAL", (m_tmp / "gitconfig").string()),
      m_nosystem("GIT_CONFIG_NOSYSTEM", "1"),
      m_ceiling("GIT_CEILING_DIRECTORIES", m_tmp.path().string()),
      m_path("PATH", path_with_stubs(m_tmp / "stub-bin")) {
    fs::create_directories(m_tmp / "home");
    fs::create_directories(stub_dir());
    write_file(m_tmp / "gitconfig",
               "[user]\n\tname = Test Author\n\temail = author@example.test\n"
               "[init]\n\tdefaultBranch = main\n[commit]\n\tgpgsign = false\n"
               "[core]\n\tautocrlf = false\n");
    // Git lets these variables override the -C directory and the configured identity, so values
    // inherited from the caller would win over the sandbox.
    for (const char* name :
         {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL",
          "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_SSH_COMMAND", "GIT_CONFIG_SYSTEM"})
        m_identity.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    // A version remembered before PATH changed could belong to another git program.
    git_version_cache_clear_for_tests();
}

GitSandbox::~GitSandbox() {
    git_version_cache_clear_for_tests();
}

ProcessResult GitSandbox::git_result(const fs::path& cwd, const std::vector<std::string>& args,
                                     const std::string& input) const {
    // The absolute path keeps the helpers on the real program even when a test has stubbed "git"
    // on PATH.
    std::vector<std::string> argv = {"/usr/bin/git", "-C", cwd.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, input, std::chrono::seconds(60));
}

std::string GitSandbox::git(const fs::path& cwd, const std::vector<std::string>& args,
                            const std::string& input) const {
    ProcessResult r = git_result(cwd, args, input);
    std::string joined;
    for (const auto& a : args)
        joined += " " + a;
    // EXPECT records the failure without stopping, so the caller still receives the output and
    // carries on.
    EXPECT_EQ(r.exit_code, 0) << "git" << joined << ": " << r.err;
    return r.out;
}

fs::path GitSandbox::init_repo(const std::string& name, bool commit) const {
    fs::path repo = m_tmp / name;
    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
    if (commit) {
        write_file(repo / "README.md", "hello\n");
        commit_all(repo, "initial");
    }
    return repo;
}

std::string GitSandbox::commit_all(const fs::path& repo, const std::string& message) const {
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", message});
    std::string head = git(repo, {"rev-parse", "HEAD"});
    while (!head.empty() && head.back() == '\n')
        head.pop_back();
    return head;
}

void GitSandbox::stub(const std::string& name, const std::string& body) const {
    fs::path file = stub_dir() / name;
    write_file(file, "#!/bin/sh\n" + body + "\n");
    ::chmod(file.c_str(), 0755);
}

}  // namespace vashel::test
