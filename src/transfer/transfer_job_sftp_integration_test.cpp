// SFTP transfer jobs against the private sshd of scripts/sshd-test.sh, on a session the test puts
// into the SFTP session map itself; OpenSSH sftp and sha256sum read the results back.
#include <gtest/gtest.h>
#include <libssh2_sftp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "config/config.h"
#include "ssh/sftp_sessions.h"
#include "ssh/ssh_connect.h"
#include "ssh/ssh_helpers.h"
#include "testing/test_servers.h"
#include "testing/test_support.h"
#include "transfer/internal/transfer_test_support.h"
#include "transfer/sftp.h"
#include "transfer/transfer_job.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;

// Registered during static initialisation, so the environment is in place before the tests run.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::SshdEnvironment);

// Reads a value the server environment published; it dereferences the shared server, which is why
// SetUp checks that pointer first.
std::string sshd(const char* key) {
    return test::shared_sshd()->env(key);
}

// A SHA-256 digest is 32 bytes, printed as 64 hex digits at the start of the line; cutting there
// drops the file name, so digests of files at different paths compare equal.
std::string sha256_of(const fs::path& file) {
    auto r = test::run_process({"/usr/bin/sha256sum", "--", file.string()}, "");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out.substr(0, 64);
}

// Each test gets its own authenticated session, registered under m_id, and its own remote and
// local directories. The helpers reach the server through a shell channel, OpenSSH's client or raw
// libssh2, so results are checked by other means than the job that made them.
class SftpJobs : public ::testing::Test {
  protected:
    // A failed assertion here skips the test body, but TearDown still runs, possibly with no
    // session.
    void SetUp() override {
        ASSERT_NE(test::shared_sshd(), nullptr);
        SshConnectionInput input;
        input.host = "127.0.0.1";
        input.port = static_cast<uint16_t>(std::stoi(sshd("VASHEL_SSHD_PORT")));
        input.user = sshd("VASHEL_SSHD_USER");
        input.security_type = SshAuthMethod::Key;
        input.key_path = sshd("VASHEL_SSHD_KEY_ED25519");
        // The host key is accepted through the fingerprint passed in here, so no known hosts file
        // of the user is involved.
        auto session = ssh_connect_and_auth(
            input, {KnownHost{"127.0.0.1", input.port, sshd("VASHEL_SSHD_HOST_FINGERPRINT")}});
        ASSERT_TRUE(session.has_value()) << session.error();
        m_session = session.value();
        {
            auto guard = m_session->lock();
            // In milliseconds: a blocking libssh2 call gives up after 15 seconds, so a stalled
            // server fails the test instead of hanging it.
            libssh2_session_set_timeout(m_session->raw(), 15000);
        }
        {
            // The map's lock is held for this block only; jobs look their session up in the same
            // map, so it must be free again before one runs.
            auto map = lock_sftp_sessions();
            ASSERT_TRUE(map.has_value());
            sftp_session_map_insert(*map.value());
            sftp_sessions_insert(*map.value(), m_id, m_session);
        }
        // The shell's output ends in a newline, which would otherwise end up in the middle of each
        // remote path built from it.
        m_remote = exec("echo $HOME");
        while (!m_remote.empty() && m_remote.back() == '\n')
            m_remote.pop_back();
        // The process id separates parallel test runs and the counter separates tests in one run,
        // giving for example "/home/u/tx-4711-2".
        m_remote += "/tx-" + std::to_string(::getpid()) + "-" + std::to_string(++m_counter);
        exec("mkdir -p '" + m_remote + "'");
    }

    void TearDown() override {
        // The session is null when SetUp stopped early; there is then nothing on the server or in
        // the map to remove.
        if (!m_session) return;
        exec("rm -rf '" + m_remote + "'");
        auto map = lock_sftp_sessions();
        // The id is the same for every test in the process, so the entry has to go before the next
        // SetUp inserts its own.
        if (map.has_value()) (void)sftp_sessions_remove(*map.value(), m_id);
    }

    // Runs `command` on the server; its standard output.
    std::string exec(const std::string& command, const std::string& input = "") {
        // Each command runs on a new channel. The session's lock is taken just around the raw
        // libssh2 calls and released before the write and read helpers are called.
        auto channel = open_session_channel(m_session);
        EXPECT_TRUE(channel.has_value()) << channel.error();
        if (!channel.has_value()) return "";
        {
            auto guard = m_session->lock();
            EXPECT_EQ(libssh2_channel_exec((*channel)->raw(), command.c_str()), 0);
        }
        if (!input.empty()) {
            EXPECT_TRUE(channel_write_all(**channel, input).has_value());
        }
        {
            auto guard = m_session->lock();
            // Commands such as cat read until end of input; without this they would not exit and
            // the read below would wait for output that never ends.
            libssh2_channel_send_eof((*channel)->raw());
        }
        std::string out;
        EXPECT_TRUE(channel_read_to_string(**channel, out).has_value());
        return out;
    }

    // Creates the parent directories and then streams the bytes through cat. The path stands in
    // single quotes for the shell, so it must not contain one itself.
    void put_remote(const std::string& path, const std::string& bytes) {
        exec("mkdir -p \"$(dirname '" + path + "')\" && cat > '" + path + "'", bytes);
    }

    // OpenSSH sftp in batch mode with the same key.
    void openssh_sftp(const std::string& batch) {
        // "-b -" takes the commands from standard input, and in batch mode sftp exits with an
        // error when a transfer fails, so the exit code is enough to judge it. Known hosts go to
        // /dev/null, leaving the user's own file alone.
        auto r = test::run_process(
            {"/usr/bin/sftp", "-b", "-", "-q", "-i", sshd("VASHEL_SSHD_KEY_ED25519"), "-P",
             sshd("VASHEL_SSHD_PORT"), "-o", "StrictHostKeyChecking=no", "-o",
             "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
             sshd("VASHEL_SSHD_USER") + "@127.0.0.1"},
            batch, std::chrono::seconds(120));
        // ASSERT macros need a function returning void, and a failure leaves this helper only, not
        // the calling test.
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }

    // Lists the remote directory `rounds` times, each on a fresh subsystem under the session's
    // lock, expecting `names` entries each time; the number of listings that worked.
    int list_remote(int rounds, int names) {
        int listings = 0;
        for (int round = 0; round < rounds; ++round) {
            // Held for one whole round and released between rounds, which is when the jobs on the
            // other threads can get the session.
            auto guard = m_session->lock();
            LIBSSH2_SFTP* sftp = libssh2_sftp_init(m_session->raw());
            EXPECT_NE(sftp, nullptr);
            if (sftp == nullptr) break;
            LIBSSH2_SFTP_HANDLE* dir = libssh2_sftp_opendir(sftp, m_remote.c_str());
            EXPECT_NE(dir, nullptr);
            if (dir == nullptr) {
                // The subsystem is already open here, so it is shut down before leaving the loop;
                // otherwise it would stay open on the session that later steps use.
                libssh2_sftp_shutdown(sftp);
                break;
            }
            char name[512];
            LIBSSH2_SFTP_ATTRIBUTES attrs;
            int listed = 0;
            // The call returns the name's length, 0 at the end and a negative value on error, so a
            // failed read also ends the loop and shows up as a wrong count.
            while (libssh2_sftp_readdir(dir, name, sizeof name, &attrs) > 0)
                ++listed;
            libssh2_sftp_closedir(dir);
            libssh2_sftp_shutdown(sftp);
            EXPECT_EQ(listed, names);
            ++listings;
        }
        return listings;
    }

    // Runs the job on the calling thread, past the queue. The fresh id matters because
    // cancellations are recorded by id: one meant for an earlier job cannot stop this one.
    Expected<std::string> run(TransferJobKind kind) {
        const std::string id = next_transfer_job_id();
        TransferProgress progress{id, 0};
        return run_transfer_job(TransferJob{id, std::move(kind)}, progress);
    }

    // Shared by all instances, since the framework makes a new fixture object for each test.
    inline static int m_counter = 0;
    std::string m_id = "sftp-test-" + std::to_string(::getpid());
    SshSessionPtr m_session;
    std::string m_remote;
    test::TempDir m_tmp;
    // Declared after m_tmp because it is built from its path, and therefore destroyed before it.
    // The log that transfer_cancel_job writes follows TMPDIR, so it lands in the test's directory.
    test::ScopedEnv m_tmpdir{"TMPDIR", m_tmp.path().string()};
};

// The session is looked up before either path is used, so a remote path that exists makes no
// difference.
TEST_F(SftpJobs, UnknownSession) {
    auto result = run(SftpDownloadJob{"no-such-id", "/etc/hostname", m_tmp.path().string(), {}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "SFTP session not found");
}

// Merging means files with the same name are replaced while others in the target directory stay.
TEST_F(SftpJobs, DownloadTreeMerges) {
    const std::string big = test::random_bytes(3u << 20, 1);
    put_remote(m_remote + "/src/a.txt", "new a");
    put_remote(m_remote + "/src/sub/b.bin", big);
    exec("touch '" + m_remote + "/src/sub/empty'");
    const fs::path local = m_tmp / "down";
    fs::create_directories(local / "src");
    // Longer than the 5 bytes that replace it, so a copy that wrote over the file without
    // shortening it would leave a visible tail.
    test::write_file(local / "src" / "a.txt", "old a, longer");
    test::write_file(local / "src" / "keep.txt", "keep");

    auto result =
        run(SftpDownloadJob{m_id, " " + m_remote + "/src ", local.string(), std::nullopt});
    ASSERT_TRUE(result.has_value()) << result.error();
    // The spaces around the remote path are trimmed and no name is given, so the target takes the
    // source's last component, "src".
    EXPECT_EQ(result.value(), (local / "src").string());
    EXPECT_EQ(test::read_file(local / "src" / "a.txt"), "new a");
    EXPECT_EQ(test::read_file(local / "src" / "keep.txt"), "keep");
    EXPECT_EQ(fs::file_size(local / "src" / "sub" / "empty"), 0u);
    // OpenSSH fetches the same file as a reference, which checks the download against an
    // independent client instead of the bytes sent by put_remote.
    openssh_sftp("get " + m_remote + "/src/sub/b.bin " + (m_tmp / "peer.bin").string() + "\n");
    EXPECT_EQ(sha256_of(local / "src" / "sub" / "b.bin"), sha256_of(m_tmp / "peer.bin"));

    // A single file under another name.
    auto one = run(SftpDownloadJob{m_id, m_remote + "/src/a.txt", local.string(), " renamed "});
    ASSERT_TRUE(one.has_value()) << one.error();
    // The spaces around the given name are trimmed too: " renamed " becomes "renamed".
    EXPECT_EQ(test::read_file(local / "renamed"), "new a");
}

// Three uploads of one tree: the first merges into a remote directory that already exists, and the
// other two must fail on an entry added in between.
TEST_F(SftpJobs, UploadTreeMergesAndRefusesAFifo) {
    const fs::path tree = m_tmp / "tree";
    fs::create_directories(tree / "d");
    test::write_file(tree / "x.txt", "x");
    test::write_file(tree / "d" / "y.bin", test::random_bytes(2u << 20, 2));
    put_remote(m_remote + "/up/tree/keep.txt", "keep");
    // Again longer than its replacement, so leftover bytes would show after the 1-byte "x" is
    // uploaded.
    put_remote(m_remote + "/up/tree/x.txt", "old x, longer");

    auto result = run(SftpUploadJob{m_id, tree.string(), m_remote + "/up", std::nullopt});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result.value(), m_remote + "/up/tree");
    const fs::path back = m_tmp / "back";
    fs::create_directories(back);
    // Fetches the merged tree back, so both the uploaded files and the untouched keep.txt can be
    // read locally.
    openssh_sftp("get -r " + m_remote + "/up/tree " + back.string() + "\n");
    EXPECT_EQ(test::read_file(back / "tree" / "x.txt"), "x");
    EXPECT_EQ(test::read_file(back / "tree" / "keep.txt"), "keep");
    EXPECT_EQ(sha256_of(back / "tree" / "d" / "y.bin"), sha256_of(tree / "d" / "y.bin"));

    // Opening a fifo for reading can block until a writer appears, so the job must recognise the
    // entry by its type. The error names the entry itself, not the top of the tree.
    ASSERT_EQ(::mkfifo((tree / "d" / "pipe").c_str(), 0600), 0);
    auto fifo = run(SftpUploadJob{m_id, tree.string(), m_remote + "/up", std::nullopt});
    ASSERT_FALSE(fifo.has_value());
    EXPECT_EQ(fifo.error(), "unsupported local path: " + (tree / "d" / "pipe").string());

    // The link sits two levels below the directory it points to, so following it would lead back
    // to the same directory again and again.
    fs::create_directory_symlink(tree, tree / "d" / "loop");
    // With the pipe gone, the link is the one entry left that can make the next upload fail.
    fs::remove(tree / "d" / "pipe");
    auto loop = run(SftpUploadJob{m_id, tree.string(), m_remote + "/up", std::nullopt});
    ASSERT_FALSE(loop.has_value());
    EXPECT_EQ(loop.error(), "symbolic link loop: " + (tree / "d" / "loop").string());
}

// Builds 513 nested directories below "deep", more than the walk accepts, and expects an error
// instead of endless descent.
TEST_F(SftpJobs, DeepRemoteTreesStop) {
    std::string deep = m_remote + "/deep";
    for (int level = 0; level < 513; ++level)
        deep += "/d";
    exec("mkdir -p '" + deep + "'");
    auto result = run(SftpDownloadJob{m_id, m_remote + "/deep", m_tmp.path().string(), {}});
    ASSERT_FALSE(result.has_value());
    // A match at position 0 means the message starts with this text. The rest of the path depends
    // on the level where the walk stopped, so it is not compared.
    EXPECT_EQ(result.error().rfind("directory tree too deep: " + m_remote + "/deep/d/d/", 0), 0u)
        << result.error();
    // The failed job leaves no directory under the target's name.
    EXPECT_FALSE(fs::exists(m_tmp / "deep"));
}

// Two downloads run on their own threads while this thread lists the directory, all on one
// session.
TEST_F(SftpJobs, TwoJobsAndAListingShareOneSession) {
    const std::string one = test::random_bytes(6u << 20, 3);
    const std::string two = test::random_bytes(5u << 20, 4);
    put_remote(m_remote + "/one.bin", one);
    put_remote(m_remote + "/two.bin", two);
    const fs::path local = m_tmp / "both";
    fs::create_directories(local);

    // Placeholders that each thread overwrites with its own result; they are read only after the
    // joins, so they need no lock.
    Expected<std::string> first = unexpected(""), second = unexpected("");
    std::thread a([&] {
        first = run(SftpDownloadJob{m_id, m_remote + "/one.bin", local.string(), {}});
    });
    std::thread b([&] {
        second = run(SftpDownloadJob{m_id, m_remote + "/two.bin", local.string(), {}});
    });
    // Meanwhile the browser lists the directory on its own channel, request by request.
    const int listings = list_remote(20, 4);  // ".", "..", one.bin, two.bin
    // Both joins come before the first ASSERT: a fatal failure returns from the test, and
    // destroying a thread that is still joinable ends the process.
    a.join();
    b.join();
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(listings, 20);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of random bytes.
    EXPECT_TRUE(test::read_file(local / "one.bin") == one);
    EXPECT_TRUE(test::read_file(local / "two.bin") == two);
}

// Two large uploads at once, each on a subsystem of its own and its large writes' second one,
// interleave request by request with a listing on the same session.
TEST_F(SftpJobs, TwoUploadsAndAListingShareOneSession) {
    const fs::path local = m_tmp / "ups";
    fs::create_directories(local);
    const std::string one = test::random_bytes(9u << 20, 11);
    // The 3 extra bytes make the size odd, 7340035, so no even chunk size divides it and the last
    // chunk is a partial one.
    const std::string two = test::random_bytes((7u << 20) + 3, 12);
    test::write_file(local / "one.bin", one);
    test::write_file(local / "two.bin", two);
    // Exists beforehand, so one upload replaces a file while the other creates a new one.
    put_remote(m_remote + "/two.bin", "old");

    Expected<std::string> first = unexpected(""), second = unexpected("");
    std::thread a([&] {
        first = run(SftpUploadJob{m_id, (local / "one.bin").string(), m_remote, {}});
    });
    std::thread b([&] {
        second = run(SftpUploadJob{m_id, (local / "two.bin").string(), m_remote, {}});
    });
    int listings = 0;
    for (int round = 0; round < 20; ++round) {
        // This listing goes through the session id, as the jobs do, and not through raw calls on
        // the fixture's session.
        auto snapshot = sftp_list_dir(m_id, m_remote);
        EXPECT_TRUE(snapshot.has_value()) << snapshot.error();
        if (snapshot.has_value()) ++listings;
    }
    a.join();
    b.join();
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(listings, 20);
    // The two lines differ in the path after the digest, so only the first 64 characters are
    // compared.
    auto sha256 = [](const std::string& sum_line) { return sum_line.substr(0, 64); };
    for (const char* name : {"one.bin", "two.bin"}) {
        const auto local_sum =
            test::run_process({"/usr/bin/sha256sum", "--", (local / name).string()}, "");
        EXPECT_EQ(sha256(exec("sha256sum -- '" + m_remote + "/" + name + "'")),
                  sha256(local_sum.out))
            << name;
    }
    // The -A option also lists names that start with a dot, so a temporary file left by either
    // upload would show here.
    EXPECT_EQ(exec("ls -A '" + m_remote + "'"), "one.bin\ntwo.bin\n");
}

// Cancels a single download, a tree download and an overwriting upload, and checks after each that
// the target looks as it did before.
TEST_F(SftpJobs, CancelKeepsTheOldTarget) {
    test::JobEventSink sink;
    // Declared after the sink it points to, so it is destroyed first.
    ScopedEventSink scoped(&sink);
    // Asks for the cancel once progress is above 0 percent, when some bytes have already moved; a
    // cancel at 0 would not show that partial data is cleaned up.
    sink.set_hook([](const Json& e) {
        if (e["status"] == "copying" && e["progress"].get<int>() > 0)
            (void)transfer_cancel_job(e["jobId"].get<std::string>());
    });
    put_remote(m_remote + "/big.bin", test::random_bytes(4u << 20, 5));
    const fs::path local = m_tmp / "cancel";
    fs::create_directories(local);
    test::write_file(local / "big.bin", "old");
    auto down = run(SftpDownloadJob{m_id, m_remote + "/big.bin", local.string(), {}});
    ASSERT_FALSE(down.has_value());
    EXPECT_EQ(down.error(), "CANCELLED");
    EXPECT_EQ(test::read_file(local / "big.bin"), "old");
    // Counts every direct entry, hidden ones included: the old big.bin alone makes 1, so a partial
    // file under another name would make 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(local), fs::directory_iterator()), 1);

    // A new tree: nothing of it under its name.
    put_remote(m_remote + "/tree/a.bin", test::random_bytes(2u << 20, 7));
    put_remote(m_remote + "/tree/b.bin", test::random_bytes(2u << 20, 8));
    auto tree = run(SftpDownloadJob{m_id, m_remote + "/tree", local.string(), {}});
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error(), "CANCELLED");
    // Still 1: neither the tree nor a temporary directory was added beside big.bin.
    EXPECT_EQ(std::distance(fs::directory_iterator(local), fs::directory_iterator()), 1);

    // The remote file chosen for overwrite stays as it was, and no sibling is left.
    put_remote(m_remote + "/up.bin", "old remote");
    test::write_file(local / "up.bin", test::random_bytes(4u << 20, 6));
    auto up = run(SftpUploadJob{m_id, (local / "up.bin").string(), m_remote, {}});
    ASSERT_FALSE(up.has_value());
    EXPECT_EQ(up.error(), "CANCELLED");
    EXPECT_EQ(exec("cat '" + m_remote + "/up.bin'"), "old remote");
    // The three names put there by the test and nothing else, so the upload's partial data is
    // gone.
    EXPECT_EQ(exec("ls -A '" + m_remote + "'"), "big.bin\ntree\nup.bin\n");
}

// A copy whose source fails after the first request (reading /sys/class/net/lo/speed fails with
// EINVAL on either side) leaves the file it was to replace as it was.
TEST_F(SftpJobs, AFailedCopyKeepsTheOldTarget) {
    const fs::path local = m_tmp / "failing";
    fs::create_directories(local);
    test::write_file(local / "speed", "old local");
    put_remote(m_remote + "/speed", "old remote");

    auto down = run(SftpDownloadJob{m_id, "/sys/class/net/lo/speed", local.string(), {}});
    ASSERT_FALSE(down.has_value());
    // Only the start of the message is fixed; the reason after the colon is left open.
    EXPECT_EQ(down.error().rfind("read /sys/class/net/lo/speed failed: ", 0), 0u) << down.error();
    EXPECT_EQ(test::read_file(local / "speed"), "old local");
    // The old file is the single entry, so the failed download left no temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(local), fs::directory_iterator()), 1);

    auto up = run(SftpUploadJob{m_id, "/sys/class/net/lo/speed", m_remote, {}});
    ASSERT_FALSE(up.has_value());
    EXPECT_EQ(up.error().rfind("read /sys/class/net/lo/speed failed: ", 0), 0u) << up.error();
    EXPECT_EQ(exec("cat '" + m_remote + "/speed'"), "old remote");
    EXPECT_EQ(exec("ls -A '" + m_remote + "'"), "speed\n");

    // An upload that succeeds replaces the file and keeps its permission bits.
    exec("chmod 640 '" + m_remote + "/speed'");
    // No name is given, so the target is again "speed" and the upload replaces the file whose mode
    // was just changed.
    auto fine = run(SftpUploadJob{m_id, (local / "speed").string(), m_remote, {}});
    ASSERT_TRUE(fine.has_value()) << fine.error();
    EXPECT_EQ(exec("cat '" + m_remote + "/speed'"), "old local");
    // Prints the mode in octal. 640 was set by hand just before, so it shows that the bits come
    // from the replaced file.
    EXPECT_EQ(exec("stat -c %a '" + m_remote + "/speed'"), "640\n");
    EXPECT_EQ(exec("ls -A '" + m_remote + "'"), "speed\n");
}

}  // namespace
}  // namespace vashel
