// The FTP commands against throw-away servers of scripts/ftpd-test.sh (pyftpdlib; vsftpd for
// its listing dialect), driven through the dispatcher as the front end calls them, and the main
// path once through vashel-invoke.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/command_test_support.h"
#include "core/json.h"
#include "ftp/ftp_test_server.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;
using test::call_command;
using test::FtpTestServer;

// The static sits inside a function and is handed out by reference, so it is initialised before
// any use and the environment below can assign to it. It is null before the environment's SetUp
// and after its TearDown.
test::FtpTestServer*& shared_server() {
    static test::FtpTestServer* server = nullptr;
    return server;
}

// One server serves the whole run, because starting one for each test would be slow. googletest
// calls SetUp before the first test and TearDown after the last. Tests that stop, pause or
// specially configure a server start their own, so this one stays usable for the rest.
class FtpServerEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        shared_server() = new FtpTestServer();
        std::string error;
        ASSERT_EQ(shared_server()->start({}, error), FtpTestServer::Start::Ok) << error;
    }
    void TearDown() override {
        delete shared_server();
        shared_server() = nullptr;
    }
};

// Registered during static initialisation, which is early enough for the test runner to see it.
// googletest owns the environment and deletes it, so nothing here may.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FtpServerEnvironment);

// Holds just the login fields. Callers add `ftpId` or `vaultId`, or overwrite single fields to
// provoke a refusal.
Json login_args(const FtpTestServer& server) {
    return Json{{"host", server.host()},
                {"port", server.port()},
                {"username", server.user()},
                {"password", server.password()}};
}

// Every byte value many times over, with CR LF pairs, lone CRs and lone LFs among them.
std::string binary_pattern(size_t size) {
    // The index supplies the byte values and the inserted pairs shift the pattern, so a transfer
    // that converted line endings would change the data. At index 0 both conditions hold, giving
    // 00 0D 0A 0A 0D. One round can add five bytes and so run up to four past the target: for a
    // size of 3 the first round makes 5 bytes.
    std::string data;
    data.reserve(size);
    for (size_t i = 0; data.size() < size; ++i) {
        data.push_back(static_cast<char>(i % 256));
        if (i % 1000 == 0) data.append("\r\n");
        if (i % 1777 == 0) data.append("\n\r");
    }
    // Cuts off what the last round added beyond the requested size.
    data.resize(size);
    return data;
}

std::string sha256_of(const fs::path& path) {
    auto result = test::run_process({"/usr/bin/sha256sum", "--", path.string()}, "");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // sha256sum prints 64 hex digits followed by the file name; just the digits are compared,
    // since the two files have different names.
    return result.out.substr(0, 64);
}

// Gives each test a connected session "t1", a remote folder named after the test and a local
// temporary directory. Tests that need another session choose their own id and disconnect it
// themselves, as TearDown ends only "t1".
class FtpCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(shared_server(), nullptr);
        // Each test works in a folder of its own under the served root.
        m_base =
            fmt::format("/{}", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run of the same test may have left, since several tests compare
        // complete listings. The folder is prepared on disk, not over FTP, so a broken FTP command
        // cannot spoil the setup.
        fs::remove_all(remote_fs(m_base));
        fs::create_directories(remote_fs(m_base));
        connect("t1", server());
    }
    // Also fine after a test that disconnected "t1" itself, because disconnecting an unknown id
    // succeeds.
    void TearDown() override { call_command("ftp_disconnect", {{"ftpId", "t1"}}); }

    static const FtpTestServer& server() { return *shared_server(); }
    // Maps a remote path to the file behind it. The leading slash has to go, because joining an
    // absolute path would discard the root: with root /srv, "/T/a" becomes /srv/T/a, but would
    // stay /T/a otherwise. The argument must not be empty.
    static fs::path remote_fs(const std::string& remote) {
        return server().root() / remote.substr(1);
    }
    std::string at(const std::string& name) const { return m_base + "/" + name; }

    // Returns void because the ASSERT macros need that. They leave just this function, so a test
    // body carries on after a failed connect, although the failure is recorded.
    static void connect(const std::string& id, const FtpTestServer& srv) {
        Json args = login_args(srv);
        args["ftpId"] = id;
        const Reply reply = call_command("ftp_connect", args);
        ASSERT_TRUE(reply.ok) << reply.value.dump();
    }

    // Overwrites any `ftpId` in the arguments with "t1". For other sessions use call_command
    // directly.
    static Reply call(const std::string& command, Json args) {
        args["ftpId"] = "t1";
        return call_command(command, std::move(args));
    }
    // The command's value; a failed call fails the test.
    static Json ok(const std::string& command, Json args) {
        const Reply reply = call(command, std::move(args));
        EXPECT_TRUE(reply.ok) << command << ": " << reply.value.dump();
        return reply.value;
    }
    // The command's error text; a successful call fails the test.
    static std::string err(const std::string& command, Json args) {
        const Reply reply = call(command, std::move(args));
        EXPECT_FALSE(reply.ok) << command << " succeeded: " << reply.value.dump();
        // A value that is not a string is dumped, so a wrong reply shows up readably in the
        // comparison instead of throwing.
        return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
    }

    // Absolute remote path without a trailing slash, such as "/ManagesFilesAndFolders"; at() adds
    // the separator.
    std::string m_base;
    test::TempDir m_local;
};

// Searching backwards from position 0 can match only at the very start. Used for errors whose tail
// comes from the server or the system and may vary.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

TEST_F(FtpCommands, TestConnectionReportsEachOutcome) {
    const Reply good = call_command("ftp_test_connection", login_args(server()));
    ASSERT_TRUE(good.ok) << good.value.dump();
    EXPECT_EQ(good.value.dump(), R"({"ok":true,"message":"Connected — home directory: /"})");

    Json wrong = login_args(server());
    wrong["password"] = "not-the-password";
    const Reply refused = call_command("ftp_test_connection", wrong);
    // The command itself succeeds even though the login fails; the outcome is the `ok` inside the
    // value.
    ASSERT_TRUE(refused.ok) << refused.value.dump();
    EXPECT_FALSE(refused.value["ok"].get<bool>());
    const std::string refusal = refused.value["message"].get<std::string>();
    EXPECT_TRUE(starts_with(refusal, "Login failed: Invalid response: [530]")) << refusal;
    // The message is shown to the user, so it must not repeat the password.
    EXPECT_EQ(refusal.find("not-the-password"), std::string::npos);

    // A port that nothing listens on: bind one and close it again.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which asks the kernel to pick a free one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Reads back the port the kernel chose. This has to happen while the socket is still open, and
    // the value arrives in network byte order.
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const uint16_t closed_port = ntohs(address.sin_port);
    ::close(probe);
    Json closed = login_args(server());
    closed["port"] = closed_port;
    const Reply unreachable = call_command("ftp_test_connection", closed);
    ASSERT_TRUE(unreachable.ok) << unreachable.value.dump();
    EXPECT_FALSE(unreachable.value["ok"].get<bool>());
    EXPECT_TRUE(starts_with(unreachable.value["message"].get<std::string>(),
                            fmt::format("Failed to connect to 127.0.0.1:{}: ", closed_port)))
        << unreachable.value.dump();

    Json nowhere = login_args(server());
    // The .invalid domain is reserved and never resolves. Unlike a refused connection, this comes
    // back as a command error, not as a result with `ok: false`.
    nowhere["host"] = "no-such-host.invalid";
    const Reply unresolved = call_command("ftp_test_connection", nowhere);
    EXPECT_FALSE(unresolved.ok);
    EXPECT_EQ(unresolved.value,
              fmt::format("could not resolve no-such-host.invalid:{}", server().port()));
}

TEST_F(FtpCommands, ConnectRefusalsAreCommandErrors) {
    Json wrong = login_args(server());
    wrong["ftpId"] = "t2";
    wrong["password"] = "not-the-password";
    const Reply refused = call_command("ftp_connect", wrong);
    EXPECT_FALSE(refused.ok);
    // The same server refusal as in the connection test, but here it is a command error with a
    // prefix of its own.
    EXPECT_TRUE(
        starts_with(refused.value.get<std::string>(), "FTP login failed: Invalid response: [530]"))
        << refused.value.dump();

    // A vault entry is looked up before any network work.
    test::PrivateConfigDirs dirs;
    // The login is otherwise correct, so nothing but the vault lookup can make this connect fail.
    Json vaulted = login_args(server());
    vaulted["ftpId"] = "t2";
    vaulted["vaultId"] = "some-entry";
    const Reply vault = call_command("ftp_connect", vaulted);
    EXPECT_FALSE(vault.ok);
    EXPECT_EQ(vault.value, "vault is empty");
    // Neither failed connect may leave a session behind under "t2".
    EXPECT_EQ(call_command("ftp_list_dir", {{"ftpId", "t2"}}).value,
              "FTP session not found — try reconnecting");
}

// A vault entry's secret replaces the given password.
TEST_F(FtpCommands, ConnectsWithAVaultSecret) {
    // Must come before the vault commands, so that the vault they create stays out of the real
    // configuration and the other tests.
    test::PrivateConfigDirs dirs;
    const Json fresh = Json{{"snippets", Json::array()}};
    ASSERT_TRUE(call_command("vault_auto_unlock", {{"config", fresh}}).ok);
    // The secret is the server's real password, stored under the id that the connect refers to.
    const Json entries =
        Json::array({Json{{"id", "ftp-login"}, {"name", "FTP"}, {"secret", server().password()}}});
    const Reply sealed =
        call_command("vault_set_entries", {{"config", fresh}, {"entries", entries}});
    ASSERT_TRUE(sealed.ok) << sealed.value.dump();

    Json args = login_args(server());
    args["ftpId"] = "vaulted";
    // Deliberately wrong: the connect can succeed only if the vault's secret is used instead.
    args["password"] = "not-the-password";
    args["vaultId"] = "ftp-login";
    const Reply connected = call_command("ftp_connect", args);
    ASSERT_TRUE(connected.ok) << connected.value.dump();
    EXPECT_TRUE(call_command("ftp_list_dir", {{"ftpId", "vaulted"}, {"path", m_base}}).ok);
    call_command("ftp_disconnect", {{"ftpId", "vaulted"}});

    args["vaultId"] = "no-such-entry";
    // The test command does not read the leftover `ftpId`. An unknown vault entry is a command
    // error, not a result with `ok: false`.
    EXPECT_EQ(call_command("ftp_test_connection", args).value, "vault entry not found");
}

TEST_F(FtpCommands, ListsDirectoriesFirstWithoutDotEntries) {
    fs::create_directories(remote_fs(at("zeta dir")));
    fs::create_directories(remote_fs(at("Alpha")));
    test::write_file(remote_fs(at("b.txt")), "bb");
    test::write_file(remote_fs(at("A file.txt")), "a");
    test::write_file(remote_fs(at("Grüße 日本.txt")), "unicode");
    // Points to a directory through a relative target. The listing must still show it as a link
    // and not as a directory, which places it among the files.
    fs::create_symlink("Alpha", remote_fs(at("link")));

    // A trailing slash and surrounding spaces must not matter: all three spellings report the same
    // path.
    for (const std::string& asked : {m_base, m_base + "/", "  " + m_base + "/  "}) {
        SCOPED_TRACE(asked);
        const Json listing = ok("ftp_list_dir", {{"path", asked}});
        EXPECT_EQ(listing["path"], m_base);
        EXPECT_EQ(listing["parentPath"], "/");
        std::vector<std::string> names;
        for (const Json& entry : listing["entries"]) {
            names.push_back(entry["name"].get<std::string>());
            EXPECT_EQ(entry["path"], at(entry["name"].get<std::string>()));
            EXPECT_TRUE(entry["permissions"].is_null());
            // The modification time has to be a plain non-negative number, while permissions are
            // null in this server's listing.
            EXPECT_TRUE(entry["modifiedMs"].is_number_unsigned());
            // Both sides must agree: directories have a null size and everything else has a
            // number.
            EXPECT_EQ(entry["size"].is_null(), entry["isDir"].get<bool>());
        }
        // Directories come first, and each group is sorted without regard to case. Plain byte
        // order would put "Grüße 日本.txt" before "b.txt", since capitals have lower codes.
        EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "zeta dir", "A file.txt", "b.txt",
                                                   "Grüße 日本.txt", "link"}));
        const Json& link = listing["entries"][5];
        EXPECT_TRUE(link["isSymlink"].get<bool>());
        EXPECT_FALSE(link["isDir"].get<bool>());
    }

    // Without a path the listing names the directory the connection is in: the previous one.
    const Json current = ok("ftp_list_dir", Json::object());
    // Shows that listing a path also moves the session there: the last loop round left it in the
    // test's folder.
    EXPECT_EQ(current["path"], m_base);
    ok("ftp_list_dir", {{"path", "/"}});
    // An explicit null counts as no path, so this reports the root that the line before moved to.
    // The root has no parent.
    const Json root = call("ftp_list_dir", {{"path", nullptr}}).value;
    EXPECT_EQ(root["path"], "/");
    EXPECT_TRUE(root["parentPath"].is_null());

    const std::string missing = err("ftp_list_dir", {{"path", at("missing")}});
    EXPECT_TRUE(starts_with(
        missing, fmt::format("failed to open {}: Invalid response: [550]", at("missing"))))
        << missing;
}

TEST_F(FtpCommands, BinaryFilesTravelByteForByte) {
    // That is 3145745 bytes. The odd 17 leave a partial last block, so a transfer that dropped the
    // tail would be noticed.
    const std::string data = binary_pattern(3 * 1024 * 1024 + 17);
    test::write_file(remote_fs(at("blob.bin")), data);

    // The download creates the local directory chain.
    const fs::path local_dir = m_local / "a" / "b" / "c";
    // Without `destName` the local file takes the remote file's name, and the reply is its full
    // local path.
    const Json downloaded =
        ok("ftp_download_file", {{"remotePath", at("blob.bin")}, {"localDestDir", local_dir}});
    EXPECT_EQ(downloaded, (local_dir / "blob.bin").string());
    EXPECT_EQ(sha256_of(local_dir / "blob.bin"), sha256_of(remote_fs(at("blob.bin"))));
    // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(test::read_file(local_dir / "blob.bin") == data);

    // The trailing slash on the target directory must not show up as a double slash in the
    // returned path.
    const Json uploaded = ok("ftp_upload_file", {{"localPath", (local_dir / "blob.bin").string()},
                                                 {"remoteDestDir", m_base + "/"},
                                                 {"destName", "Kopie 日本.bin"}});
    EXPECT_EQ(uploaded, at("Kopie 日本.bin"));
    EXPECT_EQ(sha256_of(remote_fs(at("Kopie 日本.bin"))), sha256_of(local_dir / "blob.bin"));

    // Read back by another client.
    const fs::path fetched = m_local / "curl.bin";
    // Uses a program that shares no code with the client, so an error made the same way in upload
    // and download would still show. The escapes spell the name in UTF-8: %20 is the space,
    // %E6%97%A5 is 日 and %E6%9C%AC is 本.
    auto curl = test::run_process(
        {"/usr/bin/curl", "--silent", "--show-error", "--max-time", "60", "--user",
         server().user() + ":" + server().password(), "--output", fetched.string(),
         fmt::format("ftp://127.0.0.1:{}{}/Kopie%20%E6%97%A5%E6%9C%AC.bin", server().port(),
                     m_base)},
        "", std::chrono::seconds(90));
    ASSERT_EQ(curl.exit_code, 0) << curl.err;
    EXPECT_EQ(sha256_of(fetched), sha256_of(local_dir / "blob.bin"));

    // A local directory is refused with a fixed text.
    EXPECT_EQ(
        err("ftp_upload_file", {{"localPath", m_local.path().string()}, {"remoteDestDir", m_base}}),
        "only file uploads are supported for FTP");
    const std::string missing_local = err(
        "ftp_upload_file", {{"localPath", (m_local / "nope").string()}, {"remoteDestDir", m_base}});
    EXPECT_TRUE(starts_with(missing_local, "stat local: No such file or directory (os error 2)"))
        << missing_local;
}

// The target already exists, so a download that truncated it before the server agreed to send
// would destroy its content.
TEST_F(FtpCommands, FailedDownloadKeepsTheExistingLocalFile) {
    test::write_file(m_local / "keep.txt", "old content");
    const std::string failure = err("ftp_download_file", {{"remotePath", at("missing.txt")},
                                                          {"localDestDir", m_local.path()},
                                                          {"destName", "keep.txt"}});
    EXPECT_TRUE(starts_with(failure, "FTP download failed: Invalid response: [550]")) << failure;
    EXPECT_EQ(test::read_file(m_local / "keep.txt"), "old content");
    // Lists the whole directory, so a leftover partial file under another name would be found as
    // well.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(m_local.path())) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"keep.txt"});

    // The root path has no last component that could serve as a file name.
    EXPECT_EQ(err("ftp_download_file", {{"remotePath", "/"}, {"localDestDir", m_local.path()}}),
              "invalid remote path");
    // Here the parent directory is missing, so the failure comes from changing into it and carries
    // a different text from that of a missing file.
    const std::string no_dir = err("ftp_download_file", {{"remotePath", at("x/missing.txt")},
                                                         {"localDestDir", m_local.path()}});
    EXPECT_TRUE(starts_with(no_dir, fmt::format("cwd to {} failed: ", at("x")))) << no_dir;
}

TEST_F(FtpCommands, TextFilesRoundTripWithinTheLimit) {
    // Mixes CR LF with plain LF and multi-byte characters; all of it must come back unchanged,
    // which rules out line-ending conversion.
    const std::string text = "héllo\r\nwörld\n日本\n";
    EXPECT_TRUE(ok("ftp_write_text_file", {{"path", at("note.txt")}, {"content", text}}).is_null());
    EXPECT_EQ(test::read_file(remote_fs(at("note.txt"))), text);
    // Spaces around the path are trimmed before it is used.
    EXPECT_EQ(ok("ftp_read_text_file", {{"path", " " + at("note.txt") + " "}}), text);

    // The limit is 2 * 1024 * 1024 = 2097152 bytes, and a file of exactly that size is still
    // accepted.
    test::write_file(remote_fs(at("limit.txt")), std::string(2097152, 'x'));
    EXPECT_EQ(ok("ftp_read_text_file", {{"path", at("limit.txt")}}).get<std::string>().size(),
              2097152u);
    // One byte more is refused. The message gives the size in whole megabytes, so it reads "2 MB"
    // on both sides.
    test::write_file(remote_fs(at("over.txt")), std::string(2097153, 'x'));
    EXPECT_EQ(err("ftp_read_text_file", {{"path", at("over.txt")}}),
              "File is too large to edit (2 MB). Limit is 2 MB.");
    // The byte e9 is é in Latin-1, but in UTF-8 it begins a longer sequence that never follows
    // here. Such a file is refused, not repaired, because saving it again would change its bytes.
    test::write_file(remote_fs(at("latin1.txt")), "caf\xe9");
    EXPECT_EQ(err("ftp_read_text_file", {{"path", at("latin1.txt")}}),
              fmt::format("read {} failed: Connection error: stream did not contain valid UTF-8",
                          at("latin1.txt")));
    // The prefix is "stat", not "read": the size is asked for before any content is fetched.
    const std::string missing = err("ftp_read_text_file", {{"path", at("missing.txt")}});
    EXPECT_TRUE(starts_with(
        missing, fmt::format("stat {} failed: Invalid response: [550]", at("missing.txt"))))
        << missing;
    // The session still works after each refusal.
    EXPECT_EQ(ok("ftp_read_text_file", {{"path", at("note.txt")}}), text);
}

TEST_F(FtpCommands, ServerWithoutSizeCannotOpenText) {
    FtpTestServer plain;
    std::string error;
    // Needs a server of its own, as the shared one answers size requests.
    ASSERT_EQ(plain.start({"--no-size"}, error), FtpTestServer::Start::Ok) << error;
    test::write_file(plain.root() / "note.txt", "text");
    connect("nosize", plain);
    // The file exists and is small, but without a size the limit cannot be checked, so the read is
    // refused.
    const Reply reply =
        call_command("ftp_read_text_file", {{"ftpId", "nosize"}, {"path", "/note.txt"}});
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(starts_with(reply.value.get<std::string>(), "stat /note.txt failed: "))
        << reply.value.dump();
    call_command("ftp_disconnect", {{"ftpId", "nosize"}});
}

TEST_F(FtpCommands, ManagesFilesAndFolders) {
    // The name is trimmed, so " made " creates "made", and the reply gives the path in that
    // trimmed form.
    EXPECT_EQ(ok("ftp_create_dir", {{"parentPath", m_base}, {"name", " made "}}), at("made"));
    EXPECT_TRUE(fs::is_directory(remote_fs(at("made"))));
    // The trailing slash on the parent must not be doubled in the result.
    EXPECT_EQ(ok("ftp_create_file", {{"parentPath", at("made") + "/"}, {"name", "empty.txt"}}),
              at("made/empty.txt"));
    EXPECT_EQ(fs::file_size(remote_fs(at("made/empty.txt"))), 0u);

    // A name of nothing but spaces is empty after trimming and is refused.
    EXPECT_EQ(err("ftp_rename_item", {{"path", at("made/empty.txt")}, {"newName", "  "}}),
              "new name cannot be empty");
    EXPECT_EQ(ok("ftp_rename_item", {{"path", at("made/empty.txt")}, {"newName", "Ümlaut.txt"}}),
              at("made/Ümlaut.txt"));
    EXPECT_TRUE(fs::exists(remote_fs(at("made/Ümlaut.txt"))));

    // With `isDir` false a directory is treated as a file, which the server refuses; the folder
    // must survive for the steps below.
    const std::string not_a_file = err("ftp_delete_item", {{"path", at("made")}, {"isDir", false}});
    EXPECT_TRUE(starts_with(not_a_file, fmt::format("delete {} failed: ", at("made"))))
        << not_a_file;
    EXPECT_TRUE(
        ok("ftp_delete_item", {{"path", at("made/Ümlaut.txt")}, {"isDir", false}}).is_null());
    EXPECT_FALSE(fs::exists(remote_fs(at("made/Ümlaut.txt"))));

    // A whole tree goes, directories last.
    fs::create_directories(remote_fs(at("tree/inner/deeper")));
    test::write_file(remote_fs(at("tree/a.txt")), "a");
    test::write_file(remote_fs(at("tree/inner/b c.txt")), "b");
    test::write_file(remote_fs(at("tree/inner/deeper/d.bin")), "d");
    // The link lies inside the tree next to its target, so the removal also has to cope with an
    // entry that is neither a plain file nor a directory.
    fs::create_symlink("a.txt", remote_fs(at("tree/link")));
    EXPECT_TRUE(ok("ftp_delete_item", {{"path", at("tree")}, {"isDir", true}}).is_null());
    EXPECT_FALSE(fs::exists(remote_fs(at("tree"))));

    // A file the server refuses keeps its directory: the RMD fails, the rest is gone.
    fs::create_directories(remote_fs(at("stuck/sub")));
    test::write_file(remote_fs(at("stuck/undeletable.txt")), "stays");
    test::write_file(remote_fs(at("stuck/sub/gone.txt")), "goes");
    // The reported error is the failed removal of the top directory, not the refused file that
    // caused it.
    const std::string stuck = err("ftp_delete_item", {{"path", at("stuck")}, {"isDir", true}});
    EXPECT_TRUE(starts_with(stuck, fmt::format("rmdir {} failed: ", at("stuck")))) << stuck;
    EXPECT_TRUE(fs::exists(remote_fs(at("stuck/undeletable.txt"))));
    EXPECT_FALSE(fs::exists(remote_fs(at("stuck/sub"))));

    // An empty parent means the root.
    const std::string top = m_base.substr(1) + "-top";
    // The name comes from the test's folder: "/ManagesFilesAndFolders" gives
    // "ManagesFilesAndFolders-top".
    EXPECT_EQ(ok("ftp_create_dir", {{"parentPath", "  "}, {"name", top}}), "/" + top);
    EXPECT_TRUE(fs::is_directory(server().root() / top));
    // This folder lies outside the one that SetUp clears, so it has to be removed here.
    fs::remove_all(server().root() / top);
}

TEST_F(FtpCommands, LineBreaksInArgumentsNeverReachTheServer) {
    test::write_file(remote_fs(at("victim.txt")), "keep me");
    struct Case {
        const char* command;
        Json args;
        const char* key;
    };
    // FTP commands end at a line break. Sent as it stands, this value would close the current
    // command and add a DELE for the victim file.
    const std::string inject = "x\r\nDELE " + at("victim.txt");
    // Each case puts a bad value into one argument and names the key that the error must report.
    // The set covers CR LF, a lone LF and NUL. The NUL value is built with an explicit length of
    // 3, because a C string would end after "a".
    const std::vector<Case> cases = {
        {"ftp_rename_item", {{"path", at("a")}, {"newName", inject}}, "newName"},
        {"ftp_rename_item", {{"path", inject}, {"newName", "b"}}, "path"},
        {"ftp_create_dir", {{"parentPath", m_base}, {"name", inject}}, "name"},
        {"ftp_create_file", {{"parentPath", inject}, {"name", "n"}}, "parentPath"},
        {"ftp_delete_item", {{"path", inject}, {"isDir", true}}, "path"},
        {"ftp_read_text_file", {{"path", inject}}, "path"},
        {"ftp_write_text_file", {{"path", inject}, {"content", "c"}}, "path"},
        {"ftp_list_dir", {{"path", m_base + "\nDELE victim.txt"}}, "path"},
        {"ftp_download_file",
         {{"remotePath", inject}, {"localDestDir", m_local.path()}},
         "remotePath"},
        {"ftp_upload_file",
         {{"localPath", "/etc/hostname"}, {"remoteDestDir", m_base}, {"destName", inject}},
         "destName"},
        {"ftp_upload_file",
         {{"localPath", "/etc/hostname"}, {"remoteDestDir", inject}},
         "remoteDestDir"},
        {"ftp_create_dir", {{"parentPath", m_base}, {"name", std::string("a\0b", 3)}}, "name"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(err(c.command, c.args),
                  fmt::format("invalid FTP argument {}: CR, LF and NUL are not allowed", c.key))
            << c.command;
    }
    Json login = login_args(server());
    // Login fields are held to the same rule, and the connection test reports the breach as a
    // command error.
    login["username"] = server().user() + "\r\nDELE " + at("victim.txt");
    const Reply test_reply = call_command("ftp_test_connection", login);
    EXPECT_EQ(test_reply.value, "invalid FTP argument username: CR, LF and NUL are not allowed");
    EXPECT_EQ(test::read_file(remote_fs(at("victim.txt"))), "keep me");
    // Just the victim file is listed, so none of the refused create or upload calls left anything
    // behind either.
    EXPECT_EQ(ok("ftp_list_dir", {{"path", m_base}})["entries"].size(), 1u);
}

TEST_F(FtpCommands, DisconnectForgetsTheSession) {
    EXPECT_TRUE(call_command("ftp_disconnect", {{"ftpId", "t1"}}).value.is_null());
    EXPECT_EQ(err("ftp_list_dir", {{"path", "/"}}), "FTP session not found — try reconnecting");
    // A command that would change the server must fail as well, rather than reconnect quietly.
    EXPECT_EQ(err("ftp_create_dir", {{"parentPath", "/"}, {"name", "x"}}),
              "FTP session not found — try reconnecting");
    // Disconnecting is harmless to repeat: an id that was never connected gets the same null
    // reply.
    const Reply unknown = call_command("ftp_disconnect", {{"ftpId", "never-connected"}});
    EXPECT_TRUE(unknown.ok);
    EXPECT_TRUE(unknown.value.is_null());

    // A second connect under one id replaces the first.
    connect("t1", server());
    connect("t1", server());
    EXPECT_EQ(ok("ftp_list_dir", {{"path", m_base}})["path"], m_base);
}

// The disconnect acts at once, yet in page order too: a connect made just before it (and still
// running) leaves no session behind.
TEST_F(FtpCommands, DisconnectRightAfterConnectLeavesNoSession) {
    // The reply callback shares ownership of the promise, so it stays valid even if an assertion
    // ends the test before the reply arrives.
    auto connected = std::make_shared<std::promise<Reply>>();
    auto connect_reply = connected->get_future();
    InvokeRecord record;
    record.command = "ftp_connect";
    record.args = login_args(server());
    record.args["ftpId"] = "brief";
    record.reply = [connected](Reply r) { connected->set_value(std::move(r)); };
    // Goes through the handler directly because call_command would wait for the reply, and the
    // disconnect has to be issued while the connect is still running.
    ASSERT_TRUE(invoke_handler(std::move(record)));
    EXPECT_TRUE(call_command("ftp_disconnect", {{"ftpId", "brief"}}).ok);
    // Waits with a limit first, since get() alone would hang the test if no reply came.
    ASSERT_EQ(connect_reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The connect still reports success; the missing session shows only in the next command.
    EXPECT_TRUE(connect_reply.get().ok);
    EXPECT_EQ(
        call_command("ftp_create_dir", {{"ftpId", "brief"}, {"parentPath", m_base}, {"name", "x"}})
            .value,
        "FTP session not found — try reconnecting");
}

TEST_F(FtpCommands, ServerGoneIsAConnectionError) {
    FtpTestServer doomed;
    std::string error;
    ASSERT_EQ(doomed.start({}, error), FtpTestServer::Start::Ok) << error;
    // The session has to exist before the server stops, so that the failure meets an established
    // connection and not a new login.
    connect("doomed", doomed);
    doomed.stop();
    const Reply reply = call_command("ftp_list_dir", {{"ftpId", "doomed"}, {"path", "/"}});
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(starts_with(reply.value.get<std::string>(), "failed to open /: Connection error: "))
        << reply.value.dump();
    // The dead session is still registered under its id, so it is removed here.
    call_command("ftp_disconnect", {{"ftpId", "doomed"}});
}

// A listing that waits on a server that stopped answering ends when the session is disconnected,
// not only at its 30-second time-out.
TEST_F(FtpCommands, DisconnectEndsAWaitOnAFrozenServer) {
    FtpTestServer frozen;
    std::string error;
    ASSERT_EQ(frozen.start({}, error), FtpTestServer::Start::Ok) << error;
    connect("frozen", frozen);
    // A paused server leaves the client without an answer, unlike a stopped one, which gives an
    // error straight away.
    ASSERT_TRUE(frozen.pause());
    // The disconnect needs a second thread, because the listing below blocks this one. The two
    // seconds give the listing time to reach the server and start waiting.
    std::thread disconnecter([] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        call_command("ftp_disconnect", {{"ftpId", "frozen"}});
    });
    const Reply reply = call_command("ftp_list_dir", {{"ftpId", "frozen"}, {"path", "/"}});
    EXPECT_TRUE(frozen.resume());
    // Joined before the checks; destroying a thread that can still be joined would end the whole
    // program.
    disconnecter.join();
    // The text itself proves the cause, as a time-out would not say "operation cancelled".
    EXPECT_EQ(reply.value, "failed to open /: Connection error: operation cancelled");
}

// A download that trickles runs off the caller's thread and holds no other command: the
// configuration answers meanwhile, and a disconnect answers at once and ends the download with
// its own text, leaving no local file behind.
TEST_F(FtpCommands, DisconnectEndsATricklingDownloadAtOnce) {
    FtpTestServer slow;
    std::string error;
    ASSERT_EQ(slow.start({"--trickle", "16384"}, error), FtpTestServer::Start::Ok) << error;
    // Large enough that, at the trickled rate, the download is still running at both checks below.
    test::write_file(slow.root() / "slow.bin", std::string(4 * 1024 * 1024, 'x'));
    connect("slow", slow);
    test::PrivateConfigDirs config;

    auto answered = std::make_shared<std::promise<Reply>>();
    auto download = answered->get_future();
    InvokeRecord record;
    record.command = "ftp_download_file";
    record.args = {
        {"ftpId", "slow"}, {"remotePath", "/slow.bin"}, {"localDestDir", m_local.path().string()}};
    record.reply = [answered](Reply r) { answered->set_value(std::move(r)); };
    ASSERT_TRUE(invoke_handler(std::move(record)));
    // A wait of zero seconds just polls. If the download ran on this thread, the reply would
    // already be there when the handler returned.
    EXPECT_EQ(download.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the download ran on the calling thread";
    // Gives the transfer time to get under way, so the disconnect interrupts a running download
    // and not one about to start.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // An unrelated command has to answer while the download runs, which shows that the download
    // does not block the others.
    EXPECT_TRUE(call_command("config_load", Json::object(), std::chrono::seconds(10)).ok);
    EXPECT_EQ(download.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the download ended before it was cancelled";
    // Two separate limits apply: the disconnect must answer within one second, and the download
    // may take up to five more to report its end.
    const auto disconnecting = std::chrono::steady_clock::now();
    EXPECT_TRUE(call_command("ftp_disconnect", {{"ftpId", "slow"}}).ok);
    EXPECT_LT(std::chrono::steady_clock::now() - disconnecting, std::chrono::seconds(1));
    ASSERT_EQ(download.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(download.get().value, "FTP download failed: Connection error: operation cancelled");
    // The partly received file must be gone, under its final name or any other.
    EXPECT_TRUE(fs::is_empty(m_local.path()));
}

TEST_F(FtpCommands, DataConnectionsGoToTheControlPeer) {
    struct Case {
        std::vector<std::string> switches;
        const char* why;
    };
    const Case cases[] = {
        {{"--pasv-address", "127.0.0.2"}, "PASV names another address"},
        {{"--ipv6"}, "IPv6 control connection (EPSV)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        FtpTestServer other;
        std::string error;
        const auto started = other.start(c.switches, error);
        // Skips this case alone, for instance where IPv6 is missing; GTEST_SKIP would also drop
        // the remaining cases.
        if (started == FtpTestServer::Start::Unavailable) {
            std::cerr << "skipped (" << c.why << "): " << error;
            continue;
        }
        ASSERT_EQ(started, FtpTestServer::Start::Ok) << error;
        test::write_file(other.root() / "seen.txt", "seen");
        connect("other", other);
        // The listing and the file read below each need a data connection, so both would fail if
        // it went to the wrong address.
        const Reply listing = call_command("ftp_list_dir", {{"ftpId", "other"}});
        ASSERT_TRUE(listing.ok) << listing.value.dump();
        ASSERT_EQ(listing.value["entries"].size(), 1u);
        EXPECT_EQ(listing.value["entries"][0]["name"], "seen.txt");
        const Reply text =
            call_command("ftp_read_text_file", {{"ftpId", "other"}, {"path", "/seen.txt"}});
        EXPECT_EQ(text.value, "seen");
        // The id "other" is used again by the next case, so its session ends here.
        call_command("ftp_disconnect", {{"ftpId", "other"}});
    }
}

TEST_F(FtpCommands, VsftpdListsAndDownloads) {
    FtpTestServer vsftpd;
    std::string error;
    const auto started = vsftpd.start({"--vsftpd"}, error);
    // Where this server is not available the test counts as skipped, not failed.
    if (started == FtpTestServer::Start::Unavailable) GTEST_SKIP() << error;
    ASSERT_EQ(started, FtpTestServer::Start::Ok) << error;
    // One megabyte plus 3 bytes, again leaving a partial last block.
    const std::string data = binary_pattern(1024 * 1024 + 3);
    fs::create_directories(vsftpd.root() / "sub dir");
    test::write_file(vsftpd.root() / "blob.bin", data);
    connect("vs", vsftpd);

    const Reply listing = call_command("ftp_list_dir", {{"ftpId", "vs"}});
    ASSERT_TRUE(listing.ok) << listing.value.dump();
    // This server starts the session in its folder's real path instead of "/", so the later remote
    // paths are built from the reported home.
    const std::string home = listing.value["path"].get<std::string>();
    EXPECT_EQ(home, vsftpd.root().string());
    ASSERT_EQ(listing.value["entries"].size(), 2u) << listing.value.dump();
    EXPECT_EQ(listing.value["entries"][0]["name"], "sub dir");
    EXPECT_TRUE(listing.value["entries"][0]["isDir"].get<bool>());
    EXPECT_EQ(listing.value["entries"][1]["path"], home + "/blob.bin");
    EXPECT_EQ(listing.value["entries"][1]["size"], data.size());

    const Reply downloaded = call_command(
        "ftp_download_file",
        {{"ftpId", "vs"}, {"remotePath", home + "/blob.bin"}, {"localDestDir", m_local.path()}});
    ASSERT_TRUE(downloaded.ok) << downloaded.value.dump();
    EXPECT_TRUE(test::read_file(m_local / "blob.bin") == data);
    call_command("ftp_disconnect", {{"ftpId", "vs"}});
}

// The main path as the front end drives it, through the vashel-invoke binary.
TEST_F(FtpCommands, MainPathThroughVashelInvoke) {
    test::write_file(m_local / "up.txt", "uploaded through invoke\n");
    const Json login = login_args(server());
    // Calls do not wait for each other, so the pauses let the connect, and later the transfers,
    // finish before anything depends on them. The upload and the listing follow each other without
    // a pause, and the listing must still show the new file. The last read comes after the
    // disconnect and has to fail.
    const std::vector<Json> calls = {
        {{"id", 1}, {"cmd", "ftp_test_connection"}, {"args", login}},
        {{"id", 2},
         {"cmd", "ftp_connect"},
         {"args",
          [&] {
              // Works on a copy, since the plain login is also the argument of the first call.
              Json a = login;
              a["ftpId"] = "inv";
              return a;
          }()}},
        {{"sleep_ms", 1500}},
        {{"id", 3},
         {"cmd", "ftp_upload_file"},
         {"args",
          {{"ftpId", "inv"},
           {"localPath", (m_local / "up.txt").string()},
           {"remoteDestDir", m_base}}}},
        {{"id", 4}, {"cmd", "ftp_list_dir"}, {"args", {{"ftpId", "inv"}, {"path", m_base}}}},
        {{"sleep_ms", 1500}},
        {{"id", 5},
         {"cmd", "ftp_download_file"},
         {"args",
          {{"ftpId", "inv"},
           {"remotePath", at("up.txt")},
           {"localDestDir", (m_local / "down").string()}}}},
        {{"id", 6},
         {"cmd", "ftp_read_text_file"},
         {"args", {{"ftpId", "inv"}, {"path", at("up.txt")}}}},
        // A disconnect cancels what still runs on the session: the calls above end first.
        {{"sleep_ms", 1500}},
        {{"id", 7}, {"cmd", "ftp_disconnect"}, {"args", {{"ftpId", "inv"}}}},
        {{"id", 8},
         {"cmd", "ftp_read_text_file"},
         {"args", {{"ftpId", "inv"}, {"path", at("up.txt")}}}},
    };
    // The program reads one JSON document per line, so each call is written compactly without line
    // breaks of its own.
    std::string script;
    for (const Json& c : calls)
        script += dump_compact(c) + "\n";
    auto run = test::run_process({(test::binary_dir() / "src/app/vashel-invoke").string()}, script,
                                 std::chrono::seconds(60));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Keyed by call id, because replies may arrive in a different order from the calls.
    std::map<int, Json> replies;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        auto parsed = parse_json(line);
        ASSERT_TRUE(parsed.has_value()) << line;
        // Output lines without an id belong to no call and are passed over.
        if (parsed.value().contains("id"))
            replies[parsed.value()["id"].get<int>()] = parsed.value();
    }
    // The outer `ok` marks a successful call; the inner one is the connection test's own result.
    EXPECT_EQ(replies[1]["ok"]["ok"], true) << run.out;
    EXPECT_TRUE(replies[2]["ok"].is_null()) << run.out;
    EXPECT_EQ(replies[3]["ok"], at("up.txt")) << run.out;
    // Asserted, not just expected, because the next line reads the first entry.
    ASSERT_EQ(replies[4]["ok"]["entries"].size(), 1u) << run.out;
    // "uploaded through invoke" has 23 characters, and the line feed makes 24.
    EXPECT_EQ(replies[4]["ok"]["entries"][0]["size"], 24) << run.out;
    EXPECT_EQ(replies[5]["ok"], (m_local / "down" / "up.txt").string()) << run.out;
    EXPECT_EQ(test::read_file(m_local / "down" / "up.txt"), "uploaded through invoke\n");
    EXPECT_EQ(replies[6]["ok"], "uploaded through invoke\n") << run.out;
    EXPECT_TRUE(replies[7]["ok"].is_null()) << run.out;
    // A failed call carries its text under `err` instead of `ok`.
    EXPECT_EQ(replies[8]["err"], "FTP session not found — try reconnecting") << run.out;
}

}  // namespace
}  // namespace vashel
