// For tests only: a private directory with git isolated from the user's configuration (HOME,
// GIT_CONFIG_GLOBAL, no system file, a ceiling above which git never looks), helpers that run
// the real git there, and stub programs placed first on PATH.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace vashel::test {

class GitSandbox {
  public:
    GitSandbox();
    ~GitSandbox();
    GitSandbox(const GitSandbox&) = delete;
    GitSandbox& operator=(const GitSandbox&) = delete;

    const std::filesystem::path& root() const { return m_tmp.path(); }
    std::filesystem::path operator/(const std::string& name) const { return m_tmp / name; }

    // Runs the real git in `cwd`; a non-zero exit fails the test. Answers standard output.
    std::string git(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                    const std::string& input = "") const;
    // The same without the exit check.
    ProcessResult git_result(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                             const std::string& input = "") const;

    // A new repository on branch main (parents created), with one commit when `commit`.
    std::filesystem::path init_repo(const std::string& name, bool commit = true) const;
    // Stages everything and commits it; answers the new head.
    std::string commit_all(const std::filesystem::path& repo, const std::string& message) const;

    // Writes an executable /bin/sh script named `name` into the stub directory, which is
    // placed first on PATH (only absolute directories of the old PATH follow it).
    void stub(const std::string& name, const std::string& body) const;
    std::filesystem::path stub_dir() const { return m_tmp / "stub-bin"; }

  private:
    TempDir m_tmp;
    ScopedEnv m_home;
    ScopedEnv m_global;
    ScopedEnv m_nosystem;
    ScopedEnv m_ceiling;
    ScopedEnv m_path;
    std::vector<std::unique_ptr<ScopedEnv>> m_identity;
};

}  // namespace vashel::test
