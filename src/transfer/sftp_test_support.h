// For the SFTP integration tests: the loopback sshd of scripts/sshd-test.sh, OpenSSH's own client
// to prepare and check remote files as the test user, and a private remote directory per test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include "config/config.h"
#include "testing/test_servers.h"
#include "testing/test_support.h"

namespace vashel::test {

inline std::string sshd_env(const char* key) {
    return shared_sshd()->env(key);
}

inline uint16_t sshd_port() {
    return static_cast<uint16_t>(std::stoi(sshd_env("VASHEL_SSHD_PORT")));
}

// Runs `command` through the remote user's shell with OpenSSH's client.
inline ProcessResult remote_shell(const std::string& command, const std::string& input = "") {
    return run_process({"/usr/bin/ssh",
                        "-F",
                        "/dev/null",
                        "-i",
                        sshd_env("VASHEL_SSHD_KEY_ED25519"),
                        "-p",
                        sshd_env("VASHEL_SSHD_PORT"),
                        "-o",
                        "BatchMode=yes",
                        "-o",
                        "IdentitiesOnly=yes",
                        "-o",
                        "StrictHostKeyChecking=no",
                        "-o",
                        "UserKnownHostsFile=/dev/null",
                        "-o",
                        "LogLevel=ERROR",
                        sshd_env("VASHEL_SSHD_USER") + "@127.0.0.1",
                        "--",
                        command},
                       input, std::chrono::seconds(120));
}

// The remote output of `command`, which must succeed.
inline std::string remote_ok(const std::string& command, const std::string& input = "") {
    const ProcessResult result = remote_shell(command, input);
    EXPECT_EQ(result.exit_code, 0) << command << ": " << result.err;
    return result.out;
}

inline std::string remote_sha256(const std::string& path) {
    return remote_ok("sha256sum -- '" + path + "'").substr(0, 64);
}

inline std::string local_sha256(const std::filesystem::path& path) {
    const ProcessResult result = run_process({"/usr/bin/sha256sum", "--", path.string()}, "");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out.substr(0, 64);
}

// A configuration and home of the test's own, trusting the test sshd's host key, and a fresh
// remote directory under the test user's home, removed afterwards.
class SftpTestBase : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(shared_sshd(), nullptr);
        m_env.emplace_back("XDG_CONFIG_HOME", (m_dir / "config").string());
        m_env.emplace_back("HOME", (m_dir / "home").string());
        m_env.emplace_back("SSH_AUTH_SOCK", std::nullopt);
        std::filesystem::create_directories(m_dir / "home");
        trust(sshd_env("VASHEL_SSHD_HOST_FINGERPRINT"));
        std::string made = remote_ok("mktemp -d \"$HOME/vashel-sftp.XXXXXXXX\"");
        while (!made.empty() && made.back() == '\n')
            made.pop_back();
        m_remote = made;
    }

    void TearDown() override {
        if (!m_remote.empty()) {
            (void)remote_shell("chmod -R u+rwx -- '" + m_remote + "'; rm -rf -- '" + m_remote +
                               "'");
        }
    }

    void trust(const std::string& fingerprint) {
        VashelConfig config = default_config();
        config.known_hosts.push_back(KnownHost{"127.0.0.1", sshd_port(), fingerprint});
        ASSERT_TRUE(save_config(config).has_value());
    }

    void untrust() { ASSERT_TRUE(save_config(default_config()).has_value()); }

    std::filesystem::path local(const std::string& name) const { return m_dir.path() / name; }
    std::string remote(const std::string& name) const { return m_remote + "/" + name; }

    TempDir m_dir;
    std::list<ScopedEnv> m_env;
    std::string m_remote;
};

}  // namespace vashel::test
