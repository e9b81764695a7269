// For integration tests and benchmarks: the private sshd of scripts/sshd-test.sh and the private
// Secret Service of scripts/keyring-test.sh, started once per test binary and stopped at its end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace vashel::test {

class ScriptServer {
  public:
    ScriptServer(std::string script) : m_script(std::move(script)) {}
    ~ScriptServer() { stop(); }

    // Runs `script start DIR`; false (with the output in `error`) when it failed.
    bool start(std::string& error) {
        m_dir = std::make_unique<TempDir>();
        const auto result = run_process(
            {"/bin/bash", (source_dir() / "scripts" / m_script).string(), "start", dir()}, "",
            std::chrono::seconds(60));
        if (result.exit_code != 0) {
            error = "exit " + std::to_string(result.exit_code) + ": " + result.out + result.err;
            return false;
        }
        std::istringstream lines(result.out);
        std::string line;
        while (std::getline(lines, line)) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) m_env[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return true;
    }

    void stop() {
        if (!m_dir) return;
        (void)run_process(
            {"/bin/bash", (source_dir() / "scripts" / m_script).string(), "stop", dir()}, "",
            std::chrono::seconds(30));
        m_dir.reset();
    }

    std::string dir() const { return (m_dir->path() / "srv").string(); }
    std::string env(const std::string& key) const {
        auto it = m_env.find(key);
        return it == m_env.end() ? std::string() : it->second;
    }

    // Runs `script ARGS...` with DIR as the second argument.
    bool run(const std::string& command, const std::string& arg) {
        return run_process({"/bin/bash", (source_dir() / "scripts" / m_script).string(), command,
                            dir(), arg},
                           "", std::chrono::seconds(30))
                   .exit_code == 0;
    }

  private:
    std::string m_script;
    std::unique_ptr<TempDir> m_dir;
    std::map<std::string, std::string> m_env;
};

// The loopback sshd of one test binary: started before its first test by SshdEnvironment
// (register it with ::testing::AddGlobalTestEnvironment) and stopped after its last.
inline ScriptServer*& shared_sshd() {
    static ScriptServer* server = nullptr;
    return server;
}

class SshdEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        shared_sshd() = new ScriptServer("sshd-test.sh");
        std::string error;
        ASSERT_TRUE(shared_sshd()->start(error)) << error;
    }
    void TearDown() override {
        delete shared_sshd();
        shared_sshd() = nullptr;
    }
};

}  // namespace vashel::test
