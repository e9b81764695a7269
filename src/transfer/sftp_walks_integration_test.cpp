// The SFTP tree walks against the sshd of scripts/sshd-test.sh: the depth bound, the size walk,
// the copy hook, a listing, a tree copy and a job-like copy sharing one session at once, and the
// large uploads' own subsystem with its failures.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <future>
#include <thread>

#include "core/fd.h"
#include "testing/test_support.h"
#include "transfer/internal/sftp_access.h"
#include "transfer/internal/sftp_large_writes.h"
#include "transfer/sftp.h"
#include "transfer/sftp_test_support.h"
#include "transfer/sftp_walks.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::SshdEnvironment);

class SftpWalks : public test::SftpTestBase {
  protected:
    void SetUp() override {
        test::SftpTestBase::SetUp();
        SftpConnectArgs args;
        args.sftp_id = "walks";
        args.host = "127.0.0.1";
        args.port = test::sshd_port();
        args.username = test::sshd_env("VASHEL_SSHD_USER");
        args.security_type = SshAuthMethod::Key;
        args.key_path = test::sshd_env("VASHEL_SSHD_KEY_ED25519");
        auto connected = sftp_connect(args);
        ASSERT_TRUE(connected.has_value()) << connected.error();
        auto session = find_sftp_session("walks", "missing");
        ASSERT_TRUE(session.has_value());
        m_session = *session;
    }

    void TearDown() override {
        sftp_disconnect("walks");
        test::SftpTestBase::TearDown();
    }

    std::unique_ptr<SftpChannel> channel() {
        auto opened = SftpChannel::open(m_session);
        EXPECT_TRUE(opened.has_value()) << opened.error();
        return opened.has_value() ? std::move(opened).value() : nullptr;
    }

    SftpSession m_session;
};

std::string nested(int levels) {
    std::string path;
    for (int i = 0; i < levels; ++i)
        path += i == 0 ? "d" : "/d";
    return path;
}

TEST_F(SftpWalks, TreesDeeperThanTheBoundStop) {
    const int levels = kMaxSftpTreeDepth + 2;
    test::remote_ok(fmt::format("cd '{}' && mkdir deep && cd deep && mkdir -p {} && touch {}/f",
                                m_remote, nested(levels), nested(levels)));
    auto sftp = channel();
    ASSERT_NE(sftp, nullptr);
    const std::string top = remote("deep");

    auto downloaded = sftp_download_recursive(*sftp, top, local("down").string());
    ASSERT_FALSE(downloaded.has_value());
    EXPECT_EQ(downloaded.error().rfind("directory tree too deep: " + top + "/d/d/", 0), 0u)
        << downloaded.error();
    auto size = sftp_tree_size(*sftp, top);
    ASSERT_FALSE(size.has_value());
    EXPECT_EQ(size.error().rfind("directory tree too deep: ", 0), 0u) << size.error();
    auto removed = sftp_remove_recursive(*sftp, top);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().rfind("directory tree too deep: ", 0), 0u) << removed.error();

    fs::path deep_local = local("up");
    for (int i = 0; i < levels; ++i)
        deep_local /= "d";
    fs::create_directories(deep_local);
    auto uploaded = sftp_upload_recursive(*sftp, local("up").string(), remote("up"));
    ASSERT_FALSE(uploaded.has_value());
    EXPECT_EQ(uploaded.error().rfind("directory tree too deep: " + local("up").string(), 0), 0u)
        << uploaded.error();

    // Within the bound the same walks succeed.
    test::remote_ok(fmt::format("cd '{}' && mkdir -p ok/{} && echo x > ok/{}/f", m_remote,
                                nested(kMaxSftpTreeDepth), nested(kMaxSftpTreeDepth)));
    ASSERT_TRUE(sftp_download_recursive(*sftp, remote("ok"), local("ok").string()).has_value());
    EXPECT_EQ(test::read_file(local("ok") / nested(kMaxSftpTreeDepth) / "f"), "x\n");
    EXPECT_EQ(sftp_tree_size(*sftp, remote("ok")).value(), 2u);
    ASSERT_TRUE(sftp_remove_recursive(*sftp, remote("ok")).has_value());
}

TEST_F(SftpWalks, SizeWalkAndHook) {
    test::remote_ok(fmt::format(
        "cd '{}' && mkdir -p t/a/b && head -c 100000 /dev/urandom > t/a/one && "
        "head -c 7 /dev/zero > t/a/b/two && : > t/empty && ln -s a t/link && ln -s a/one t/flink",
        m_remote));
    auto sftp = channel();
    ASSERT_NE(sftp, nullptr);
    // Links count their own listed size, never their target's tree.
    const uint64_t links = std::stoull(test::remote_ok(fmt::format(
        "cd '{}/t' && echo $(( $(stat -c %s link) + $(stat -c %s flink) ))", m_remote)));
    EXPECT_EQ(sftp_tree_size(*sftp, remote("t")).value(), 100007u + links);
    EXPECT_EQ(sftp_tree_size(*sftp, remote("t/a/one")).value(), 100000u);
    auto missing = sftp_tree_size(*sftp, remote("nothing"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().rfind("stat " + remote("nothing") + " failed: [SFTP(2)]", 0), 0u)
        << missing.error();

    // The hook sees every byte, and its error stops the walk at once.
    uint64_t seen = 0;
    auto counted = sftp_download_recursive(*sftp, remote("t/a"), local("a").string(),
                                           [&](uint64_t bytes) -> Status {
                                               seen += bytes;
                                               return ok_status();
                                           });
    ASSERT_TRUE(counted.has_value()) << counted.error();
    EXPECT_EQ(seen, 100007u);
    int files = 0;
    auto stopped = sftp_download_recursive(*sftp, remote("t/a"), local("b").string(),
                                           [&](uint64_t bytes) -> Status {
                                               if (bytes == 0 && ++files == 2) {
                                                   return unexpected("CANCELLED");
                                               }
                                               return ok_status();
                                           });
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), "CANCELLED");

    // Counting asks the hook at every directory, so a cancelled job stops there too.
    int dirs = 0;
    auto counting = sftp_tree_size(*sftp, remote("t"), [&](uint64_t) -> Status {
        if (++dirs == 3) return unexpected("CANCELLED");
        return ok_status();
    });
    ASSERT_FALSE(counting.has_value());
    EXPECT_EQ(counting.error(), "CANCELLED");
}

// A download that fails part-way (the server cannot read /sys/class/net/lo/speed past its open)
// leaves the file it was to replace, and a new tree does not show under its name.
TEST_F(SftpWalks, AFailedDownloadKeepsWhatWasThere) {
    const fs::path dest = local("dest");
    fs::create_directories(dest);
    test::write_file(dest / "speed", "old");
    auto single =
        sftp_copy_to_local("walks", "/sys/class/net/lo/speed", dest.string(), std::nullopt);
    ASSERT_FALSE(single.has_value());
    EXPECT_EQ(single.error().rfind("download copy failed: ", 0), 0u) << single.error();
    EXPECT_EQ(test::read_file(dest / "speed"), "old");

    test::remote_ok(fmt::format(
        "cd '{}' && mkdir -p t && echo a > t/a && ln -s /sys/class/net/lo/speed t/z", m_remote));
    auto tree = sftp_copy_to_local("walks", remote("t"), dest.string(), std::nullopt);
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error().rfind("copy z: ", 0), 0u) << tree.error();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dest))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"speed"});

    // Into an existing tree, the files before the failure are merged, the failing one is not.
    fs::create_directories(dest / "t");
    test::write_file(dest / "t" / "z", "old z");
    auto merged = sftp_copy_to_local("walks", remote("t"), dest.string(), std::nullopt);
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(test::read_file(dest / "t" / "z"), "old z");
    for (const auto& entry : fs::directory_iterator(dest / "t")) {
        const std::string name = entry.path().filename();
        EXPECT_TRUE(name == "a" || name == "z") << name;
    }
}

// One session, three users at once: a listing, a tree download under the session's lock, and a
// job that holds the lock only to open its own subsystem and then copies request by request.
TEST_F(SftpWalks, ListingTreeCopyAndJobShareOneSession) {
    test::remote_ok(fmt::format(
        "cd '{}' && mkdir -p tree/sub && for i in $(seq 1 20); do head -c 300000 /dev/urandom > "
        "tree/sub/f$i; done && head -c 20000000 /dev/urandom > big",
        m_remote));
    const std::string big_sum = test::remote_sha256(remote("big"));

    auto job = std::async(std::launch::async, [&]() -> Status {
        std::unique_ptr<SftpChannel> own;
        {
            auto guard = m_session->lock();
            VASHEL_ASSIGN_OR_RETURN(own, SftpChannel::open(m_session));
        }
        VASHEL_ASSIGN_OR_RETURN(SftpHandle file,
                                sftp_open_file(*own, remote("big"), kSftpReadFlags, 0));
        ScopedFd out(::open(local("big").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        VASHEL_TRY(copy_sftp_file_to_local(file, out.get()));
        return ok_status();
    });
    auto listings = std::async(std::launch::async, [&]() -> Status {
        for (int i = 0; i < 20; ++i) {
            VASHEL_ASSIGN_OR_RETURN(auto snapshot, sftp_list_dir("walks", remote("tree/sub")));
            if (snapshot.entries.size() != 20) return unexpected("listing lost entries");
        }
        return ok_status();
    });
    auto tree = sftp_copy_to_local("walks", remote("tree"), local("copy").string(), std::nullopt);
    ASSERT_TRUE(tree.has_value()) << tree.error();
    auto listed = listings.get();
    EXPECT_TRUE(listed.has_value()) << listed.error();
    auto copied = job.get();
    ASSERT_TRUE(copied.has_value()) << copied.error();

    EXPECT_EQ(test::local_sha256(local("big")), big_sum);
    for (int i = 1; i <= 20; ++i) {
        const std::string name = fmt::format("sub/f{}", i);
        EXPECT_EQ(test::local_sha256(local("copy") / "tree" / name),
                  test::remote_sha256(remote("tree/" + name)));
    }
}

ScopedFd open_read(const fs::path& path) {
    return ScopedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// Sizes around the 4 MiB threshold, the request size and the unacknowledged window, largest
// first, so that each upload also cuts down the longer file left by the one before.
TEST_F(SftpWalks, LargeUploadsArriveWholeOverTheirOwnSubsystem) {
    auto sftp = channel();
    ASSERT_NE(sftp, nullptr);
    SftpLargeWrites* large = sftp->large_writes();
    ASSERT_NE(large, nullptr);
    const size_t request = large->request_size();
    EXPECT_GT(request, 64u * 1024);
    EXPECT_LE(request, 256u * 1024);
    EXPECT_EQ(request % 4096, 0u);
    const std::vector<size_t> sizes = {(9u << 20) + 12345, 17 * request + 1, 17 * request,
                                       4u << 20,           (4u << 20) - 1,   0};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const fs::path file = local("up.bin");
        test::write_file(file, test::random_bytes(size, static_cast<unsigned>(size)));
        ScopedFd source = open_read(file);
        uint64_t hooked = 0;
        CopySide side = CopySide::Source;
        auto copied = upload_local_file(
            *sftp, source.get(), size, remote("up.bin"), kSftpWriteFlags, 0600,
            [&](uint64_t bytes) -> Status {
                hooked += bytes;
                return ok_status();
            },
            &side);
        ASSERT_TRUE(copied.has_value()) << copied.error();
        EXPECT_EQ(*copied, size);
        EXPECT_EQ(hooked, size);
        EXPECT_EQ(test::remote_sha256(remote("up.bin")), test::local_sha256(file));
    }
    EXPECT_EQ(test::remote_ok("stat -c %a '" + remote("up.bin") + "'"), "600\n");
    EXPECT_EQ(sftp->large_writes(), large);
}

// Each failure names its side; after it the subsystem still serves the next upload.
TEST_F(SftpWalks, LargeUploadFailuresLeaveTheSubsystemUsable) {
    auto sftp = channel();
    ASSERT_NE(sftp, nullptr);
    ASSERT_NE(sftp->large_writes(), nullptr);
    const fs::path file = local("big.bin");
    const size_t size = 6u << 20;
    test::write_file(file, test::random_bytes(size, 9));
    test::remote_ok("echo old > '" + remote("there") + "'");

    struct Case {
        const char* name;
        std::string path;
        unsigned long flags;
        int stop_after;  // acknowledgements before the hook refuses; -1: never
        CopySide side;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"missing folder", remote("no/such"), kSftpWriteFlags, -1, CopySide::Create, "[SFTP(2)]"},
        {"exists, new only", remote("there"), kSftpCreateNewFlags, -1, CopySide::Create, "[SFTP("},
        // Opened for reading only: every write request is refused, with many of them sent.
        {"writes refused", remote("there"), LIBSSH2_FXF_READ, -1, CopySide::Target, "[SFTP("},
        {"hook stops", remote("stopped"), kSftpWriteFlags, 2, CopySide::Hook, "stop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedFd source = open_read(file);
        int acks = 0;
        CopySide side = CopySide::Source;
        auto copied = upload_local_file(
            *sftp, source.get(), size, c.path, c.flags, 0644,
            [&](uint64_t) -> Status {
                if (c.stop_after >= 0 && ++acks > c.stop_after) return unexpected("stop");
                return ok_status();
            },
            &side);
        ASSERT_FALSE(copied.has_value());
        EXPECT_EQ(side, c.side);
        EXPECT_EQ(copied.error().rfind(c.error_start, 0), 0u) << copied.error();

        ASSERT_NE(sftp->large_writes(), nullptr);
        ScopedFd again = open_read(file);
        auto fine =
            upload_local_file(*sftp, again.get(), size, remote("fine.bin"), kSftpWriteFlags, 0644);
        ASSERT_TRUE(fine.has_value()) << fine.error();
        EXPECT_EQ(test::remote_sha256(remote("fine.bin")), test::local_sha256(file));
    }
    EXPECT_EQ(test::remote_ok("cat '" + remote("there") + "'"), "old\n");
}

}  // namespace
}  // namespace vashel
