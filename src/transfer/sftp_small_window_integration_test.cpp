// SFTP writes against dropbear from scripts/dropbear-test.sh, whose channel window (24 KiB) is
// far smaller than OpenSSH's, with OpenSSH's sftp-server behind it: the file commands, the
// queue's upload and the editor's save, on a server with posix-rename@openssh.com and on one
// that refuses it. The remote files live on this machine, so the test reads them directly.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <list>
#include <random>

#include "config/config.h"
#include "testing/test_servers.h"
#include "testing/test_support.h"
#include "transfer/sftp.h"
#include "transfer/transfer_job.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;

test::ScriptServer*& dropbear() {
    static test::ScriptServer* server = nullptr;
    return server;
}

class DropbearEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        if (::geteuid() != 0) return;  // password logins need root; the tests skip
        dropbear() = new test::ScriptServer("dropbear-test.sh");
        std::string error;
        ASSERT_TRUE(dropbear()->start(error)) << error;
    }
    void TearDown() override {
        delete dropbear();
        dropbear() = nullptr;
    }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DropbearEnvironment);

std::string env(const char* key) {
    return dropbear()->env(key);
}

std::string random_text(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>('a' + gen() % 26);
    for (size_t i = 79; i < size; i += 80)
        out[i] = '\n';
    return out;
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

struct Server {
    const char* name;
    const char* port_key;
};

class SmallWindow : public ::testing::TestWithParam<Server> {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "dropbear's password logins need root";
        ASSERT_NE(dropbear(), nullptr);
        m_env.emplace_back("XDG_CONFIG_HOME", (m_dir / "config").string());
        m_env.emplace_back("HOME", (m_dir / "home").string());
        fs::create_directories(m_dir / "home");
        const auto port = static_cast<uint16_t>(std::stoi(env(GetParam().port_key)));
        VashelConfig config = default_config();
        config.known_hosts.push_back(
            KnownHost{"127.0.0.1", port, env("VASHEL_DROPBEAR_HOST_FINGERPRINT")});
        ASSERT_TRUE(save_config(config).has_value());

        // A folder of the test user's on this machine.
        const passwd* user = ::getpwnam(env("VASHEL_DROPBEAR_USER").c_str());
        ASSERT_NE(user, nullptr);
        m_uid = user->pw_uid;
        m_gid = user->pw_gid;
        char name[] = "/tmp/vashel-dropbear.XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        m_remote = name;
        ASSERT_EQ(::chown(m_remote.c_str(), m_uid, m_gid), 0);
        ASSERT_EQ(::chmod(m_remote.c_str(), 0755), 0);

        SftpConnectArgs args;
        args.sftp_id = m_id;
        args.host = "127.0.0.1";
        args.port = port;
        args.username = env("VASHEL_DROPBEAR_USER");
        args.security_type = SshAuthMethod::Password;
        args.password = env("VASHEL_DROPBEAR_PASSWORD");
        auto connected = sftp_connect(args);
        ASSERT_TRUE(connected.has_value()) << connected.error();
    }

    void TearDown() override {
        sftp_disconnect(m_id);
        std::error_code ec;
        if (!m_remote.empty()) fs::remove_all(m_remote, ec);
    }

    // A file of the test user's in the remote folder.
    void put(const fs::path& path, const std::string& bytes, mode_t mode) {
        test::write_file(path, bytes);
        ASSERT_EQ(::chown(path.c_str(), m_uid, m_gid), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    Expected<std::string> upload_job(const fs::path& local, const std::string& remote_dir) {
        const std::string id = next_transfer_job_id();
        TransferProgress progress{id, 0};
        return run_transfer_job(
            TransferJob{id, SftpUploadJob{m_id, local.string(), remote_dir, std::nullopt}},
            progress);
    }

    test::TempDir m_dir;
    std::list<test::ScopedEnv> m_env;
    std::string m_id = "dropbear";
    fs::path m_remote;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

TEST_P(SmallWindow, WritesLargerThanTheWindowArriveWhole) {
    const std::string copied = random_text(300 * 1024, 1);
    test::write_file(m_dir / "copied.txt", copied);
    auto sent = sftp_copy_from_local(m_id, (m_dir / "copied.txt").string(), m_remote.string(),
                                     std::nullopt);
    ASSERT_TRUE(sent.has_value()) << sent.error();
    EXPECT_TRUE(test::read_file(m_remote / "copied.txt") == copied);

    // Large enough for the large writes' own subsystem, whose requests are far larger than
    // the window.
    const std::string large = random_text(6 * 1024 * 1024 + 7, 5);
    test::write_file(m_dir / "large.txt", large);
    sent =
        sftp_copy_from_local(m_id, (m_dir / "large.txt").string(), m_remote.string(), std::nullopt);
    ASSERT_TRUE(sent.has_value()) << sent.error();
    EXPECT_TRUE(test::read_file(m_remote / "large.txt") == large);

    // The queue's upload over an existing file: replaced whole, nothing left beside it.
    const std::string queued = random_text(2 * 1024 * 1024, 2);
    test::write_file(m_dir / "queued.txt", queued);
    put(m_remote / "queued.txt", "old", 0600);
    auto job = upload_job(m_dir / "queued.txt", m_remote.string());
    ASSERT_TRUE(job.has_value()) << job.error();
    EXPECT_TRUE(test::read_file(m_remote / "queued.txt") == queued);
    EXPECT_EQ(mode_of(m_remote / "queued.txt"), 0600u);

    // The editor's save of a 41.6 kB file: the new text whole, the permissions kept.
    put(m_remote / "edited.txt", random_text(41600, 3), 0640);
    const std::string edited = random_text(45000, 4);
    auto saved = sftp_write_text_file(m_id, (m_remote / "edited.txt").string(), edited);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_TRUE(test::read_file(m_remote / "edited.txt") == edited);
    EXPECT_EQ(mode_of(m_remote / "edited.txt"), 0640u);
    EXPECT_EQ(names_in(m_remote),
              (std::vector<std::string>{"copied.txt", "edited.txt", "large.txt", "queued.txt"}));
}

TEST_P(SmallWindow, ASaveIntoAFolderThatRefusesTheSiblingWritesTheFileItself) {
    // The folder is root's; the file in it is the user's to write.
    const fs::path folder = m_remote / "locked";
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    put(folder / "notes.txt", random_text(30000, 5), 0644);
    const std::string text = random_text(60000, 6);
    auto saved = sftp_write_text_file(m_id, (folder / "notes.txt").string(), text);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_TRUE(test::read_file(folder / "notes.txt") == text);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"notes.txt"});
}

INSTANTIATE_TEST_SUITE_P(Dropbear, SmallWindow,
                         ::testing::Values(Server{"WithPosixRename", "VASHEL_DROPBEAR_PORT"},
                                           Server{"WithoutPosixRename",
                                                  "VASHEL_DROPBEAR_NO_RENAME_PORT"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vashel
