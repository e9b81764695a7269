// Generated keys log in to a real OpenSSH server (scripts/sshd-test.sh on 127.0.0.1) through the
// OpenSSH client.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>

#include "app/commands/command_test_support.h"
#include "app/dispatcher.h"
#include "testing/test_net.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;

Reply call(const std::string& command, Json args) {
    return test::call_command(command, std::move(args), std::chrono::seconds(120));
}

// Starts the test sshd under its own directory and stops it again, also when a test fails.
class Sshd {
  public:
    // Runs the script to its end and reads its standard output as KEY=value lines. Each line is
    // cut at its first '=', so a value may hold further ones: "A=b=c" gives key "A" and value
    // "b=c". Lines without '=' are skipped.
    explicit Sshd(fs::path dir) : m_dir(std::move(dir)) {
        const auto started = test::run_process({"/bin/bash", script(), "start", m_dir.string()}, "",
                                               std::chrono::seconds(90));
        // A constructor cannot use the fatal ASSERT macros, so a failed start is only recorded
        // here. The test must check started() before it relies on env().
        m_started = started.exit_code == 0;
        EXPECT_TRUE(m_started) << started.err;
        std::istringstream lines(started.out);
        for (std::string line; std::getline(lines, line);) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) m_env[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    // Runs whether or not the start succeeded, and ignores the result. It names the same directory
    // as the start, so m_dir must stay unchanged in between.
    ~Sshd() { test::run_process({"/bin/bash", script(), "stop", m_dir.string()}, ""); }
    // A copy would run the stop command a second time for the same directory.
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    bool started() const { return m_started; }
    // A key the script did not print reads as an empty string, which is why the test checks user
    // and port for emptiness before using them.
    std::string env(const std::string& key) const {
        auto it = m_env.find(key);
        return it == m_env.end() ? std::string() : it->second;
    }
    // As root the authorized keys live outside the directory; auth.dir then names their place.
    fs::path authorized_keys() const {
        // Without auth.dir the file sits in the server's own directory. The trailing newlines of
        // auth.dir are stripped, since they would otherwise become part of the path.
        std::string auth_dir = m_dir.string();
        if (fs::exists(m_dir / "auth.dir")) {
            auth_dir = test::read_file(m_dir / "auth.dir");
            while (!auth_dir.empty() && auth_dir.back() == '\n')
                auth_dir.pop_back();
        }
        return fs::path(auth_dir) / "authorized_keys";
    }

  private:
    static std::string script() {
        return (test::source_dir() / "scripts" / "sshd-test.sh").string();
    }

    fs::path m_dir;
    bool m_started = false;
    std::map<std::string, std::string> m_env;
};

TEST(GeneratedKeys, AuthenticateAgainstOpensshServer) {
    test::TempDir dir;
    // Declared after the temporary directory and so destroyed before it: the stop command still
    // finds its files.
    Sshd sshd(dir / "sshd");
    ASSERT_TRUE(sshd.started());
    const std::string user = sshd.env("VASHEL_SSHD_USER");
    const std::string port = sshd.env("VASHEL_SSHD_PORT");
    ASSERT_FALSE(user.empty());
    ASSERT_FALSE(port.empty());

    // IdentityAgent=none keeps keys held by a running ssh-agent out of the attempt, so that the
    // result of a login depends on the key file given here.
    auto login = [&](const fs::path& key) {
        return test::run_process(
            test::openssh_client_argv({"-i", key.string(), "-o", "IdentityAgent=none", "-o",
                                       "ConnectTimeout=20", "-p", port, user + "@127.0.0.1", "echo",
                                       "logged-in"}),
            "", std::chrono::seconds(60), {"HOME=" + (dir / "home").string()});
    };

    // The three rounds share one server, and each has its own key file, such as id_rsa. The same
    // bits value goes with every type; for ecdsa it selects the 256-bit curve.
    for (const char* type : {"ed25519", "rsa", "ecdsa"}) {
        SCOPED_TRACE(type);
        Reply made = call("ssh_generate_keypair",
                          {{"keyType", type}, {"bits", 256}, {"comment", "generated"}});
        ASSERT_TRUE(made.ok) << made.value.dump();
        const fs::path key = dir / (std::string("id_") + type);
        test::write_file(key, made.value["privateKey"].get<std::string>());
        // The OpenSSH client ignores a private key file that other users can read, so the login
        // would fail for the wrong reason without this.
        ASSERT_EQ(::chmod(key.c_str(), 0600), 0);

        // Not yet authorized: the server refuses the key.
        auto refused = login(key);
        // The refusal gives the later success its meaning: the only change between the two logins
        // is the line appended to the authorized keys.
        EXPECT_NE(refused.exit_code, 0);
        EXPECT_EQ(refused.out.find("logged-in"), std::string::npos);

        // Append mode keeps the keys of earlier rounds. The stream is a temporary that closes at
        // the end of this statement, so the line is on disk before the next login. The server
        // reads the file at each authentication and needs no restart.
        std::ofstream(sshd.authorized_keys(), std::ios::app)
            << made.value["publicKey"].get<std::string>() << "\n";
        auto accepted = login(key);
        EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
        EXPECT_EQ(accepted.out, "logged-in\n");
    }
}

}  // namespace
}  // namespace vashel
