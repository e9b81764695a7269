// The FTP operations against servers of scripts/ftpd-test.sh made hostile or of another dialect
// for the purpose: listings that hide dot files, MLSD that describes links as their targets, an
// endless tree, greetings past the reply bound, data connections that trickle.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "ftp/ftp.h"
#include "ftp/ftp_test_server.h"
#include "ftp/internal/ftp_sessions.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;
using test::FtpTestServer;

FtpLogin login_of(const FtpTestServer& server) {
    return FtpLogin{server.host(), server.port(), server.user(), server.password(), std::nullopt};
}

// Starts a server with `switches`; false (the test skipped or failed) when it cannot run here.
bool start(FtpTestServer& server, const std::vector<std::string>& switches) {
    std::string error;
    const auto started = server.start(switches, error);
    if (started == FtpTestServer::Start::Unavailable) {
        std::cerr << "skipped: " << error;
        return false;
    }
    EXPECT_EQ(started, FtpTestServer::Start::Ok) << error;
    return started == FtpTestServer::Start::Ok;
}

std::vector<std::string> names_of(const TransferDirSnapshot& snapshot) {
    std::vector<std::string> names;
    for (const TransferDirEntry& entry : snapshot.entries)
        names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    return names;
}

// A server that leaves dot files out of plain LIST: the listing still shows them and deleting a
// folder that holds them works, by MLSD where FEAT offers it, else by "LIST -a" where the server
// understands it; a server that reads "-a" as a path keeps plain LIST (and still lists).
TEST(FtpListings, DotFilesAreListedAndDeleted) {
    struct Case {
        const char* name;
        std::vector<std::string> switches;
        bool sees_dot_files;
    };
    const Case cases[] = {
        {"MLSD", {"--hide-dot-files"}, true},
        {"LIST -a", {"--hide-dot-files", "--no-mlsd"}, true},
        {"-a read as a path", {"--hide-dot-files", "--no-mlsd", "--literal-list"}, false},
        {"vsftpd", {"--vsftpd"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FtpTestServer server;
        if (!start(server, c.switches)) continue;
        const fs::path tree = server.root() / "tree";
        fs::create_directories(tree / "sub");
        test::write_file(tree / ".hidden", "h");
        test::write_file(tree / "seen.txt", "s");
        test::write_file(tree / "-a", "a file that looks like an option");
        test::write_file(tree / "sub" / ".inner", "i");
        // vsftpd serves the FTP user, who must be able to delete what the test made.
        test::run_process(
            {"/bin/chown", "-R", "--reference=" + server.root().string(), "--", tree.string()}, "");
        const std::string top =
            server.env("VASHEL_FTPD_KIND") == "vsftpd" ? server.root().string() : std::string();
        ASSERT_TRUE(ftp_connect("dots", login_of(server)).has_value());

        auto listing = ftp_list_dir("dots", top + "/tree");
        ASSERT_TRUE(listing.has_value()) << listing.error();
        std::vector<std::string> expected = {"-a", "seen.txt", "sub"};
        if (c.sees_dot_files) expected.insert(expected.begin() + 1, ".hidden");
        EXPECT_EQ(names_of(listing.value()), expected);
        // The dialect holds for the session's later listings.
        auto again = ftp_list_dir("dots", top + "/tree/sub");
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(names_of(again.value()).size(), c.sees_dot_files ? 1u : 0u);

        auto deleted = ftp_delete_item("dots", top + "/tree", true);
        if (c.sees_dot_files) {
            EXPECT_TRUE(deleted.has_value()) << deleted.error();
            EXPECT_FALSE(fs::exists(tree));
        } else {
            ASSERT_FALSE(deleted.has_value());
            EXPECT_EQ(deleted.error().rfind("rmdir " + top + "/tree/sub failed: ", 0), 0u)
                << deleted.error();
        }
        ftp_disconnect("dots");
    }
}

// A server whose MLSD describes a link to a folder as the folder: deleting a tree that holds such
// a link removes the link, never the folder it points to.
TEST(FtpListings, DeleteNeverFollowsALinkListedAsAFolder) {
    FtpTestServer server;
    if (!start(server, {"--mlsd-follows-links"})) return;
    fs::create_directories(server.root() / "tree");
    fs::create_directories(server.root() / "keep");
    test::write_file(server.root() / "keep" / "precious.txt", "stays");
    fs::create_directory_symlink("../keep", server.root() / "tree" / "link");
    ASSERT_TRUE(ftp_connect("links", login_of(server)).has_value());
    auto listing = ftp_list_dir("links", "/tree");
    ASSERT_TRUE(listing.has_value()) << listing.error();
    ASSERT_EQ(listing.value().entries.size(), 1u);
    EXPECT_TRUE(listing.value().entries[0].is_dir);

    auto deleted = ftp_delete_item("links", "/tree", true);
    EXPECT_TRUE(deleted.has_value()) << deleted.error();
    EXPECT_FALSE(fs::exists(server.root() / "tree"));
    EXPECT_EQ(test::read_file(server.root() / "keep" / "precious.txt"), "stays");
    ftp_disconnect("links");
}

TEST(FtpListings, MlsdFactsFillTheSnapshot) {
    FtpTestServer server;
    if (!start(server, {"--unix-mode-fact"})) return;
    fs::create_directories(server.root() / "facts" / "dir");
    test::write_file(server.root() / "facts" / "file.txt", "12345");
    fs::create_symlink("file.txt", server.root() / "facts" / "link");
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(server.root() / "facts" / "file.txt", when);
    fs::permissions(server.root() / "facts" / "file.txt", fs::perms(0640));
    ASSERT_TRUE(ftp_connect("facts", login_of(server)).has_value());
    auto listing = ftp_list_dir("facts", "/facts");
    ASSERT_TRUE(listing.has_value()) << listing.error();
    ASSERT_EQ(listing.value().entries.size(), 3u);
    const TransferDirEntry& dir = listing.value().entries[0];
    const TransferDirEntry& file = listing.value().entries[1];
    const TransferDirEntry& link = listing.value().entries[2];
    EXPECT_EQ(dir.name, "dir");
    EXPECT_TRUE(dir.is_dir);
    EXPECT_FALSE(dir.size.has_value());
    EXPECT_EQ(file.name, "file.txt");
    EXPECT_EQ(file.size, 5u);
    // A LIST line would give this time only to the day; MLSD's modify fact to the second.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(when).time_since_epoch());
    EXPECT_EQ(file.modified_ms, static_cast<uint64_t>(seconds.count()) * 1000);
    EXPECT_EQ(file.permissions, "rw-r-----");
    EXPECT_EQ(link.name, "link");
    EXPECT_TRUE(link.is_symlink);
    EXPECT_FALSE(link.is_dir);
    ftp_disconnect("facts");
}

// An endless tree stops the recursive delete at the SFTP walks' depth, with their error.
TEST(FtpListings, EndlessTreeStopsAtTheDepthBound) {
    for (const std::vector<std::string>& switches :
         {std::vector<std::string>{"--endless", "endless"},
          std::vector<std::string>{"--endless", "endless", "--no-mlsd"}}) {
        SCOPED_TRACE(switches.size());
        FtpTestServer server;
        if (!start(server, switches)) return;
        ASSERT_TRUE(ftp_connect("endless", login_of(server)).has_value());
        auto deleted = ftp_delete_item("endless", "/endless", true);
        ASSERT_FALSE(deleted.has_value());
        std::string deepest = "/endless";
        for (int i = 0; i < 513; ++i)
            deepest += "/d";
        EXPECT_EQ(deleted.error(), "directory tree too deep: " + deepest);
        ftp_disconnect("endless");
    }
}

// A reply line, or a whole multi-line reply, past 1 MiB ends the exchange; below it is read.
TEST(FtpReplies, LongRepliesAreBounded) {
    struct Case {
        std::vector<std::string> switches;
        bool connects;
    };
    const Case cases[] = {
        {{"--long-greeting", "1100000"}, false},
        {{"--long-greeting-lines", "1100000"}, false},
        {{"--long-greeting-lines", "900000"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.switches[0] + " " + c.switches[1]);
        FtpTestServer server;
        if (!start(server, c.switches)) return;
        auto connected = ftp_connect("long", login_of(server));
        auto tested = ftp_test_connection(login_of(server));
        ASSERT_TRUE(tested.has_value()) << tested.error();
        EXPECT_EQ(tested.value().ok, c.connects) << tested.value().message;
        if (c.connects) {
            EXPECT_TRUE(connected.has_value()) << connected.error();
        } else {
            ASSERT_FALSE(connected.has_value());
            EXPECT_EQ(connected.error(), "FTP handshake failed: FTP reply too long");
            EXPECT_EQ(tested.value().message, "FTP handshake failed: FTP reply too long");
        }
        ftp_disconnect("long");
    }
}

// Data connections that trickle end at the rate floor (shortened to a 2-second window here):
// a download leaves the local file as it was, with no partial file beside it.
TEST(FtpTransfers, TrickleEndsAtTheRateFloor) {
    ftp::FtpClientOptions options;
    options.slow_window = std::chrono::seconds(2);
    set_ftp_session_options(options);
    EXPECT_EQ(ftp::too_slow_text(ftp::FtpClientOptions{}),
              "transfer too slow (under 1 KiB/s for 60 s)");

    FtpTestServer server;
    if (!start(server, {"--trickle", "200"})) return;
    test::write_file(server.root() / "slow.bin", std::string(64 * 1024, 's'));
    ASSERT_TRUE(ftp_connect("slow", login_of(server)).has_value());
    test::TempDir local;
    test::write_file(local / "slow.bin", "old content");

    auto downloaded = ftp_download_file("slow", "/slow.bin", local.path().string(), std::nullopt);
    ASSERT_FALSE(downloaded.has_value());
    EXPECT_EQ(downloaded.error(), "FTP download failed: transfer too slow (under 1 KiB/s for 2 s)");
    EXPECT_EQ(test::read_file(local / "slow.bin"), "old content");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(local.path()))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"slow.bin"});

    // More than the socket buffers hold, so the sender has to wait on the server.
    test::write_file(local / "big.bin", std::string(32 * 1024 * 1024, 'b'));
    auto uploaded = ftp_upload_file("slow", (local / "big.bin").string(), "/", std::nullopt);
    ASSERT_FALSE(uploaded.has_value());
    EXPECT_EQ(uploaded.error(), "FTP upload failed: transfer too slow (under 1 KiB/s for 2 s)");
    ftp_disconnect("slow");
    set_ftp_session_options(ftp::FtpClientOptions{});
}

}  // namespace
}  // namespace vashel
