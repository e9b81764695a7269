// Fetch, pull and push against real servers on 127.0.0.1: git's own http-backend behind
// scripts/git-http-test.py with Basic authentication, and the loopback sshd of
// scripts/sshd-test.sh with its relay. A missing credential, a refused key or an unknown host
// key must end the command at once, also when the caller has a controlling terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "git/git_sandbox.h"
#include "git/operations/changes.h"
#include "testing/test_servers.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
const GitBackend kLocal = GitBackend::local();

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// A server process of this test, ended (and reaped) with it.
class Background {
  public:
    explicit Background(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Background() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }

  private:
    pid_t m_pid = -1;
};

// Runs `body` in a child that leads a session whose controlling terminal is a fresh
// pseudo-terminal, and answers what the body printed; the child gets at most `limit`.
std::string with_controlling_terminal(const std::function<std::string()>& body,
                                      std::chrono::seconds limit) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::setsid();
        int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ::grantpt(master);
        ::unlockpt(master);
        int slave = ::open(::ptsname(master), O_RDWR);  // becomes the controlling terminal
        ::ioctl(slave, TIOCSCTTY, 0);
        std::string answer = ::open("/dev/tty", O_RDWR) >= 0 ? body() : "no terminal";
        [[maybe_unused]] ssize_t n = ::write(fds[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ::close(fds[0]);
            return "held past the limit";
        }
        std::this_thread::sleep_for(20ms);
    }
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, n);
    ::close(fds[0]);
    return out;
}

class HttpRemote : public ::testing::Test {
  protected:
    test::GitSandbox m_box;
    fs::path m_repo = m_box.init_repo("work");
    fs::path m_root = m_box / "served";
    std::string m_port;
    std::unique_ptr<Background> m_server;

    void SetUp() override {
        fs::create_directories(m_root);
        m_box.git(m_root, {"init", "-q", "--bare", "-b", "main", "repo.git"});
        fs::path port_file = m_box / "port";
        m_server = std::make_unique<Background>(std::vector<std::string>{
            "/usr/bin/python3", (test::source_dir() / "scripts/git-http-test.py").string(),
            m_root.string(), port_file.string(), "vashel", "s3cret-token"});
        for (int i = 0; i < 100 && !fs::exists(port_file); ++i)
            std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(fs::exists(port_file)) << "the HTTP server did not start";
        m_port = test::read_file(port_file);
    }
    std::string url(const std::string& credentials) const {
        return "http://" + credentials + "127.0.0.1:" + m_port + "/repo.git";
    }
    void set_origin(const std::string& credentials) {
        m_box.git_result(m_repo, {"remote", "remove", "origin"});
        m_box.git(m_repo, {"remote", "add", "origin", url(credentials)});
    }
};

TEST_F(HttpRemote, MissingCredentialsEndTheCommandAtOnce) {
    set_origin("");
    const std::string expected =
        "authentication required: fatal: could not read Username for "
        "'http://127.0.0.1:" +
        m_port +
        "': terminal prompts disabled. Configure a credential helper or "
        "SSH key.";
    auto push = git_push_set_upstream(kLocal, m_repo.string(), "origin", "main");
    ASSERT_FALSE(push.has_value());
    EXPECT_EQ(push.error(), expected);
    // The same with a terminal the git run could have prompted on.
    std::string answer = with_controlling_terminal(
        [&] {
            auto r = git_fetch(kLocal, m_repo.string());
            return r.has_value() ? std::string("fetched") : r.error();
        },
        20s);
    EXPECT_EQ(answer, expected);
}

TEST_F(HttpRemote, WrongTokenIsNamedWithoutTheToken) {
    set_origin("vashel:wrong-token@");
    auto push = git_push_set_upstream(kLocal, m_repo.string(), "origin", "main");
    ASSERT_FALSE(push.has_value());
    EXPECT_EQ(push.error().rfind("authentication required: ", 0), 0u) << push.error();
    EXPECT_EQ(push.error().find("wrong-token"), std::string::npos) << push.error();
}

TEST_F(HttpRemote, TokenInTheUrlPushesAndFetches) {
    set_origin("vashel:s3cret-token@");
    ASSERT_TRUE(git_push_set_upstream(kLocal, m_repo.string(), "origin", "main").has_value());
    EXPECT_EQ(trimmed(m_box.git(m_root, {"--git-dir=repo.git", "rev-parse", "main"})),
              trimmed(m_box.git(m_repo, {"rev-parse", "HEAD"})));
    fs::path other = m_box / "other";
    m_box.git(m_box.root(), {"clone", "-q", url("vashel:s3cret-token@"), other.string()});
    test::write_file(other / "theirs", "t");
    std::string theirs = m_box.commit_all(other, "theirs");
    m_box.git(other, {"push", "-q"});
    ASSERT_TRUE(git_fetch(kLocal, m_repo.string()).has_value());
    ASSERT_TRUE(git_pull(kLocal, m_repo.string()).has_value());
    EXPECT_EQ(trimmed(m_box.git(m_repo, {"rev-parse", "HEAD"})), theirs);
}

// The sshd of this binary, started once.
class SshRemote : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_sshd = new test::ScriptServer("sshd-test.sh");
        std::string error;
        if (!s_sshd->start(error)) {
            s_error = error;
            delete s_sshd;
            s_sshd = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete s_sshd;
        s_sshd = nullptr;
    }

    test::GitSandbox m_box;
    fs::path m_repo = m_box.init_repo("work");
    fs::path m_bare = m_box / "served" / "repo.git";
    fs::path m_known = m_box / "known_hosts";

    void SetUp() override {
        ASSERT_NE(s_sshd, nullptr) << s_error;
        // The test user serves the bare repository: it must reach and own it.
        fs::permissions(m_box.root(), fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
        fs::create_directories(m_bare.parent_path());
        m_box.git(m_bare.parent_path(), {"init", "-q", "--bare", "-b", "main", "repo.git"});
        if (::geteuid() == 0) {
            auto r = test::run_process(
                {"/bin/chown", "-R", env("VASHEL_SSHD_USER"), m_bare.parent_path().string()}, "");
            ASSERT_EQ(r.exit_code, 0) << r.err;
        }
        std::string host_key = test::read_file(fs::path(s_sshd->dir()) / "keys/host_ed25519.pub");
        std::string key_line = host_key.substr(0, host_key.rfind(' '));
        test::write_file(m_known, "[127.0.0.1]:" + env("VASHEL_SSHD_PORT") + " " + key_line +
                                      "\n[127.0.0.1]:" + env("VASHEL_SSHD_RELAY_PORT") + " " +
                                      key_line + "\n");
        // Keys must not be readable by others for ssh to use them.
        for (const char* key : {"VASHEL_SSHD_KEY_ED25519", "VASHEL_SSHD_KEY_UNAUTHORIZED"})
            fs::copy_file(env(key), m_box / fs::path(env(key)).filename());
    }
    void TearDown() override {
        if (s_sshd) s_sshd->run("relay", "pass");
    }

    static std::string env(const std::string& key) { return s_sshd->env(key); }
    void use_ssh(const std::string& key_var, const std::string& port_var,
                 const fs::path& known_hosts) {
        std::string key = (m_box / fs::path(env(key_var)).filename()).string();
        m_ssh.reset();  // restores the variable before it is set again
        m_ssh = std::make_unique<test::ScopedEnv>(
            "GIT_SSH_COMMAND", "ssh -F /dev/null -o IdentitiesOnly=yes -o IdentityAgent=none -i '" +
                                   key + "' -o UserKnownHostsFile='" + known_hosts.string() +
                                   "' -o StrictHostKeyChecking=yes -o ConnectTimeout=20");
        m_box.git_result(m_repo, {"remote", "remove", "origin"});
        m_box.git(m_repo, {"remote", "add", "origin",
                           "ssh://" + env("VASHEL_SSHD_USER") + "@127.0.0.1:" + env(port_var) +
                               m_bare.string()});
    }

    std::unique_ptr<test::ScopedEnv> m_ssh;
    static test::ScriptServer* s_sshd;
    static std::string s_error;
};

test::ScriptServer* SshRemote::s_sshd = nullptr;
std::string SshRemote::s_error;

TEST_F(SshRemote, KeyPushAndFetch) {
    use_ssh("VASHEL_SSHD_KEY_ED25519", "VASHEL_SSHD_PORT", m_known);
    auto pushed = git_push_set_upstream(kLocal, m_repo.string(), "origin", "main");
    ASSERT_TRUE(pushed.has_value()) << pushed.error();
    EXPECT_EQ(
        trimmed(m_box.git(m_box.root(), {"--git-dir=" + m_bare.string(), "rev-parse", "main"})),
        trimmed(m_box.git(m_repo, {"rev-parse", "HEAD"})));
    test::write_file(m_repo / "next", "n");
    m_box.commit_all(m_repo, "next");
    ASSERT_TRUE(git_push(kLocal, m_repo.string()).has_value());
    ASSERT_TRUE(git_fetch(kLocal, m_repo.string()).has_value());
    EXPECT_EQ(trimmed(m_box.git(m_repo, {"rev-parse", "origin/main"})),
              trimmed(m_box.git(m_repo, {"rev-parse", "HEAD"})));
}

TEST_F(SshRemote, UnknownHostKeyAndRefusedKeyEndAtOnce) {
    fs::path empty_known = m_box / "empty_known_hosts";
    test::write_file(empty_known, "");
    use_ssh("VASHEL_SSHD_KEY_ED25519", "VASHEL_SSHD_PORT", empty_known);
    std::string host = with_controlling_terminal(
        [&] {
            auto r = git_fetch(kLocal, m_repo.string());
            return r.has_value() ? std::string("fetched") : r.error();
        },
        30s);
    EXPECT_EQ(host, "host key verification failed. Run the command once to trust the host.");

    // The server also offers passwords; with no prompt possible the refusal comes back.
    use_ssh("VASHEL_SSHD_KEY_UNAUTHORIZED", "VASHEL_SSHD_PORT", m_known);
    std::string refused = with_controlling_terminal(
        [&] {
            auto r = git_fetch(kLocal, m_repo.string());
            return r.has_value() ? std::string("fetched") : r.error();
        },
        30s);
    EXPECT_EQ(refused.rfind("authentication required: ", 0), 0u) << refused;
    EXPECT_NE(refused.find("Permission denied (publickey,password)"), std::string::npos) << refused;
}

bool ssh_to_port_running(const std::string& port) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string text((std::istreambuf_iterator<char>(cmdline)),
                         std::istreambuf_iterator<char>());
        if (text.rfind("ssh", 0) == 0 && text.find("127.0.0.1") != std::string::npos &&
            text.find(port) != std::string::npos)
            return true;
    }
    return false;
}

TEST_F(SshRemote, SilentServerIsKilledAtTheTimeOut) {
    use_ssh("VASHEL_SSHD_KEY_ED25519", "VASHEL_SSHD_RELAY_PORT", m_known);
    ASSERT_TRUE(s_sshd->run("relay", "blackhole"));
    set_git_remote_timeout_for_tests(3);
    auto begin = std::chrono::steady_clock::now();
    auto fetched = git_fetch(kLocal, m_repo.string());
    auto took = std::chrono::steady_clock::now() - begin;
    set_git_remote_timeout_for_tests(0);
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error(), "git fetch failed timed out");
    EXPECT_LT(took, 6s);
    EXPECT_FALSE(ssh_to_port_running(env("VASHEL_SSHD_RELAY_PORT"))) << "ssh went with git";
}

}  // namespace
}  // namespace vashel
