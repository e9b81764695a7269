// Test helpers: a private temporary directory per test, environment guards and subprocess runs
// with a bounded time. For tests only.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vashel::test {

// A fresh directory under the build tree's tmp (or TMPDIR), removed with everything inside.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

  private:
    std::filesystem::path m_path;
};

// Sets (or unsets, with nullopt) one environment variable and restores it afterwards.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// A private HOME (root/home) and XDG_CONFIG_HOME (root/xdg) with IS_DEV unset, for tests that
// touch the configuration directory; restored and removed afterwards.
class PrivateConfigDirs {
  public:
    const std::filesystem::path& root() const { return m_tmp.path(); }
    std::filesystem::path home() const { return m_tmp / "home"; }
    // The configuration directory these variables select (not created).
    std::filesystem::path config_dir() const { return m_tmp / "xdg" / "vashel"; }
    // Creates the configuration directory and writes `yaml` as its config.yaml.
    void write_config(const std::string& yaml) const;

  private:
    TempDir m_tmp;
    ScopedEnv m_home{"HOME", (m_tmp / "home").string()};
    ScopedEnv m_xdg{"XDG_CONFIG_HOME", (m_tmp / "xdg").string()};
    ScopedEnv m_dev{"IS_DEV", std::nullopt};
};

struct ProcessResult {
    int exit_code = -1;  // -1 when killed after the time-out or by a signal
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs argv (no shell) with `input` on stdin, waiting at most `timeout`.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60),
                          const std::vector<std::string>& extra_env = {});

// Directories given to tests by CTest.
std::filesystem::path binary_dir();
std::filesystem::path source_dir();

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);
// `size` pseudo-random bytes, the same for the same seed.
std::string random_bytes(size_t size, unsigned seed);

// A shared flock on a lock file (created when missing), held while the object lives: for
// example the lock by which a window process shows that it is alive.
class SharedFileLock {
  public:
    explicit SharedFileLock(const std::filesystem::path& path);
    ~SharedFileLock();
    SharedFileLock(const SharedFileLock&) = delete;
    SharedFileLock& operator=(const SharedFileLock&) = delete;
    bool held() const { return m_fd >= 0; }

  private:
    int m_fd = -1;
};

}  // namespace vashel::test
