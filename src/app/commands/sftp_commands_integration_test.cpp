// The SFTP commands through the dispatcher, as the front end calls them, against the OpenSSH
// server of scripts/sshd-test.sh (and its relay for stalls and resets); remote files are set up
// and checked with OpenSSH's own client.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "app/commands/command_test_support.h"
#include "core/json.h"
#include "ssh/ssh_session.h"
#include "transfer/sftp_test_support.h"
#include "vault/vault.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;
using test::call_command;
using test::remote_ok;
using test::sshd_env;

// Runs during static initialisation because gtest needs global environments registered before
// RUN_ALL_TESTS. Gtest owns the object and deletes it; the pointer exists just to give the call an
// initialiser to run in.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::SshdEnvironment);

// Searching backwards from position 0 can match at index 0 alone, so a prefix found later in the
// text does not count. Errors are compared this way where their tail carries the SSH library's or
// the server's own wording.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// A string is returned bare, since dump() would put it in quotes and break the comparisons with
// plain error texts. Other values come back as JSON, a null reply for instance as "null".
std::string text_of(const Reply& reply) {
    return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
}

// A key file's armour with its body on one line, as pasted into a one-line field.
std::string one_line(const std::string& key) {
    std::string out;
    // Newlines turn into spaces rather than vanishing, so the armour's header, body lines and
    // footer stay separated. A final newline becomes a trailing space.
    for (char c : key)
        out.push_back(c == '\n' ? ' ' : c);
    return out;
}

// Gives each test an open session "s1", logged in with the ed25519 key, and wrappers that send
// commands through the dispatcher. Logins are built in layers: base_login holds the address and
// user, key_login adds a key, connect adds the id. call returns the reply unjudged, while ok and
// err also check its outcome. Tests that open further ids close them themselves.
class SftpCommands : public test::SftpTestBase {
  protected:
    void SetUp() override {
        test::SftpTestBase::SetUp();
        // When this assertion fails, gtest skips the test body but still runs TearDown, which then
        // disconnects an id that was not opened. The disconnect command accepts that.
        ASSERT_TRUE(connect("s1", key_login()).ok);
    }
    void TearDown() override {
        // The session ends before the base class tears down what it set up. The reply is ignored
        // because a test may already have closed "s1".
        call_command("sftp_disconnect", {{"sftpId", "s1"}});
        test::SftpTestBase::TearDown();
    }

    // Names key authentication but holds no key, so used alone it is refused; callers add a key or
    // switch securityType. The default port is evaluated anew at each call.
    static Json base_login(uint16_t port = test::sshd_port()) {
        return Json{{"host", "127.0.0.1"},
                    {"port", port},
                    {"username", sshd_env("VASHEL_SSHD_USER")},
                    {"securityType", "key"}};
    }
    static Json key_login(uint16_t port = test::sshd_port()) {
        Json login = base_login(port);
        login["keyPath"] = sshd_env("VASHEL_SSHD_KEY_ED25519");
        return login;
    }
    // The port of the test sshd's relay, its host key trusted there.
    static uint16_t trust_relay() {
        // stoi throws when the variable is empty or not a number, which gtest reports as a failure
        // of the running test.
        const auto relay = static_cast<uint16_t>(std::stoi(sshd_env("VASHEL_SSHD_RELAY_PORT")));
        // Starts from the default configuration instead of amending the stored one. The callers do
        // this once "s1" is open, and connect through the relay alone from then on.
        VashelConfig config = default_config();
        config.known_hosts.push_back(
            KnownHost{"127.0.0.1", relay, sshd_env("VASHEL_SSHD_HOST_FINGERPRINT")});
        // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
        // so do not compile in a function that returns one.
        EXPECT_TRUE(save_config(config).has_value());
        return relay;
    }
    // Takes the login by value, so the added id stays out of the caller's object and one login can
    // be reused with small changes. Connecting an id that is already open replaces its session.
    static Reply connect(const std::string& id, Json login) {
        login["sftpId"] = id;
        return call_command("sftp_connect", std::move(login));
    }

    static Reply call(const std::string& command, Json args, const std::string& id = "s1") {
        args["sftpId"] = id;
        return call_command(command, std::move(args));
    }
    // The check is not fatal: after a failure the error value is still returned, and the test goes
    // on with it. Use call with an ASSERT where later steps depend on success.
    static Json ok(const std::string& command, Json args) {
        const Reply reply = call(command, std::move(args));
        EXPECT_TRUE(reply.ok) << command << ": " << reply.value.dump();
        return reply.value;
    }
    // The counterpart of ok for commands that must fail. It returns the error as plain text, ready
    // for an exact or prefix comparison.
    static std::string err(const std::string& command, Json args) {
        const Reply reply = call(command, std::move(args));
        EXPECT_FALSE(reply.ok) << command << " succeeded: " << reply.value.dump();
        return text_of(reply);
    }

    Json list(const std::string& path) { return ok("sftp_list_dir", {{"path", path}}); }

    // The result points into snapshot, so the listing has to stay in a named variable while the
    // entry is used. A missing name gives nullptr, which callers that dereference at once do not
    // expect.
    static const Json* entry(const Json& snapshot, const std::string& name) {
        for (const Json& e : snapshot.at("entries")) {
            if (e["name"].get<std::string>() == name) return &e;
        }
        return nullptr;
    }
};

// Each row is laid over base_login and connected under the one id "table", so a row that connects
// replaces the session left by an earlier one.
TEST_F(SftpCommands, ConnectTable) {
    const std::string password = sshd_env("VASHEL_SSHD_PASSWORD");
    const std::string ed25519 = test::read_file(sshd_env("VASHEL_SSHD_KEY_ED25519"));
    const std::string ecdsa = test::read_file(sshd_env("VASHEL_SSHD_KEY_ECDSA"));
    // The row with "~/keys/k" reads this copy, so "~" has to resolve to the home directory below
    // m_dir and not to that of the user running the tests.
    fs::create_directories(m_dir / "home" / "keys");
    fs::copy_file(sshd_env("VASHEL_SSHD_KEY_ED25519"), m_dir / "home" / "keys" / "k");

    struct Case {
        const char* name;
        Json login;
        // The text is a prefix: "Key auth failed: [Session(" goes on with a code and a message
        // that the table leaves open.
        const char* error;  // nullptr: connects
        bool needs_password;
    } cases[] = {
        {"password", {{"securityType", "password"}, {"password", password}}, nullptr, true},
        {"wrong password",
         {{"securityType", "password"}, {"password", "not-it"}},
         "Authentication failed",
         false},
        {"empty password", {{"securityType", "password"}}, "Authentication failed", false},
        {"ed25519 text", {{"keyValue", ed25519}}, nullptr, false},
        {"ecdsa text", {{"keyValue", "\r\n" + ecdsa}}, nullptr, false},
        {"ed25519 on one line", {{"keyValue", one_line(ed25519)}}, nullptr, false},
        {"ecdsa on one line", {{"keyValue", one_line(ecdsa)}}, nullptr, false},
        {"key text wins over key path",
         {{"keyValue", ed25519}, {"keyPath", "/nonexistent"}},
         nullptr,
         false},
        {"key file under ~", {{"keyPath", "~/keys/k"}}, nullptr, false},
        {"passphrase key",
         {{"keyPath", sshd_env("VASHEL_SSHD_KEY_RSA")},
          {"password", sshd_env("VASHEL_SSHD_KEY_RSA_PASSPHRASE")}},
         nullptr,
         false},
        {"wrong passphrase",
         {{"keyPath", sshd_env("VASHEL_SSHD_KEY_RSA")}, {"password", "not-the-passphrase"}},
         "Key auth failed: [Session(",
         false},
        {"unauthorised key text",
         {{"keyValue", test::read_file(sshd_env("VASHEL_SSHD_KEY_UNAUTHORIZED"))}},
         "Key auth failed: [Session(",
         false},
        {"key mode without a key", Json::object(), "key_path or key_value is required for key auth",
         false},
        {"closed port",
         {{"port", 1}, {"keyValue", ed25519}},
         "failed to connect to 127.0.0.1:1 within 10s: Connection refused (os error 111)",
         false},
        {"securityType as a map",
         {{"securityType", {{"key", nullptr}}}, {"keyValue", ed25519}},
         nullptr,
         false},
    };
    for (const Case& c : cases) {
        // Just the row that logs in with the real password depends on it. The wrong and empty
        // password rows expect a refusal and run either way.
        if (c.needs_password && password.empty()) continue;  // not root: no test password
        Json login = base_login();
        // The row's fields win over the base login. The closed-port row thus replaces the real
        // port with 1, while the row with an empty object keeps key mode with no key at all.
        for (const auto& [key, value] : c.login.items())
            login[key] = value;
        const Reply reply = connect("table", login);
        if (c.error == nullptr) {
            ASSERT_TRUE(reply.ok) << c.name << ": " << reply.value.dump();
            // A listing shows that the new session can carry SFTP requests, which a successful
            // reply to connect alone would not.
            const Reply listed = call("sftp_list_dir", {{"path", "/"}}, "table");
            EXPECT_TRUE(listed.ok) << c.name << ": " << listed.value.dump();
        } else {
            ASSERT_FALSE(reply.ok) << c.name;
            EXPECT_TRUE(starts_with(text_of(reply), c.error)) << c.name << ": " << text_of(reply);
        }
        // These are the wrong credentials sent by rows above. A refusal must not repeat them,
        // since error texts reach the front end.
        for (const char* secret : {"not-it", "not-the-passphrase"}) {
            EXPECT_EQ(text_of(reply).find(secret), std::string::npos) << c.name;
        }
        // The guard is needed because find("") returns 0, not npos: with no test password the
        // check would fail for every row.
        if (!password.empty()) {
            EXPECT_EQ(text_of(reply).find(password), std::string::npos);
        }
    }
    // Closes the session left by the last row that connected.
    call_command("sftp_disconnect", {{"sftpId", "table"}});
}

// Shows that a vaultId takes precedence over a key or password given in the login, and that a
// vault problem is reported instead of falling back to those.
TEST_F(SftpCommands, VaultSecrets) {
    const std::string ed25519 = test::read_file(sshd_env("VASHEL_SSHD_KEY_ED25519"));
    VashelConfig config = default_config();
    // The configuration saved below is built from the defaults, so the server's host key has to be
    // entered again or the connects would stop at the trust check.
    config.known_hosts.push_back(
        KnownHost{"127.0.0.1", test::sshd_port(), sshd_env("VASHEL_SSHD_HOST_FINGERPRINT")});
    const std::string password = sshd_env("VASHEL_SSHD_PASSWORD");
    // The "pw" entry is stored even when there is no test password; the login that would use it is
    // skipped in that case.
    auto vault = encrypt_vault({{"key", "key", ed25519}, {"pw", "pw", password}}, "master");
    ASSERT_TRUE(vault.has_value()) << vault.error();
    config.vault = *vault;
    ASSERT_TRUE(save_config(config).has_value());

    // Unlocks the vault with the password it was encrypted with above.
    set_vault_session_password("master");
    Json login = base_login();
    // This text cannot authenticate, so a successful connect proves that the key came from the
    // vault entry.
    login["keyValue"] = "not a key";
    login["vaultId"] = "key";
    EXPECT_TRUE(connect("vault", login).ok);
    if (!password.empty()) {
        Json by_password = base_login();
        by_password["securityType"] = "password";
        by_password["password"] = "not-it";
        by_password["vaultId"] = "pw";
        EXPECT_TRUE(connect("vault", by_password).ok);
    }
    // The vault is unlocked here, so the failure is about the entry alone. The unusable keyValue
    // is still in the login and must not be tried in its place.
    login["vaultId"] = "missing";
    EXPECT_EQ(text_of(connect("vault", login)), "vault entry not found");

    // A locked vault fails before any network work: the address is never tried.
    {
        // The braces end the guard's life before the next connect, which has to consult the same
        // vault session.
        auto session = lock_vault_session();
        session.guard->password.reset();
    }
    Json unreachable = login;
    // An address from a range reserved for documentation, where no server is expected to answer.
    // The id is set back to an existing entry, which leaves the lock as the one reason to fail.
    unreachable["host"] = "192.0.2.1";
    unreachable["vaultId"] = "key";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(text_of(connect("vault", unreachable)), "vault is locked");
    // ConnectTable shows a limit of 10 s for a connection attempt. Staying under 5 s therefore
    // tells an early refusal from an attempt that ran into that limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    call_command("sftp_disconnect", {{"sftpId", "vault"}});
}

TEST_F(SftpCommands, UntrustedHostKeysAreRefusedBeforeTheUserName) {
    // The process id makes the name specific to this run, so a log line left by another run is
    // unlikely to match the searches below.
    const std::string user = fmt::format("nobody-{}", ::getpid());
    Json login = base_login();
    login["username"] = user;
    login["securityType"] = "password";
    login["password"] = "x";

    // The refusals carry the presented key in the form knownHosts stores, for a trust dialog.
    const std::string presented = sshd_env("VASHEL_SSHD_HOST_FINGERPRINT");
    untrust();
    EXPECT_EQ(
        text_of(connect("untrusted", login)),
        fmt::format("host key for 127.0.0.1:{} is not trusted (fingerprint {}; no key stored)",
                    test::sshd_port(), presented));
    // With a different key stored for the same host and port, the refusal says "has changed"
    // instead of "no key stored". The presented fingerprint is reported in both.
    trust("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    EXPECT_EQ(text_of(connect("untrusted", login)),
              fmt::format("host key for 127.0.0.1:{} has changed (fingerprint {}; a different key "
                          "is stored)",
                          test::sshd_port(), presented));
    // Two logins have been refused by now, and the server has logged neither user name: the host
    // key is checked before authentication starts.
    EXPECT_EQ(test::read_file(sshd_env("VASHEL_SSHD_LOG")).find(user), std::string::npos);

    // Trusted through the answer the page gives under an id no terminal uses, the same login
    // reaches the user name (and is refused there).
    ASSERT_TRUE(call_command("ssh_accept_fingerprint", {{"sessionId", "sftp-trust:untrusted"},
                                                        {"accepted", true},
                                                        {"host", "127.0.0.1"},
                                                        {"port", test::sshd_port()},
                                                        {"fingerprint", presented}})
                    .ok);
    // The error now concerns the login itself, which shows that the accepted fingerprint was
    // stored and matched.
    EXPECT_EQ(text_of(connect("untrusted", login)), "Authentication failed");
    // Also validates the earlier log search: the server does log this name once it receives it, so
    // its absence before meant that it had not been sent.
    EXPECT_NE(test::read_file(sshd_env("VASHEL_SSHD_LOG")).find(user), std::string::npos);
}

TEST_F(SftpCommands, ReconnectReplacesTheSession) {
    // 30 MB is meant to keep the copy busy beyond the short sleep below, so that the reconnect
    // falls into the middle of it.
    remote_ok(fmt::format("head -c 30000000 /dev/urandom > '{}'", remote("big")));
    // A copy running on the first session finishes while the id is connected again.
    auto copy = std::async(std::launch::async, [&] {
        return call("sftp_copy_to_local",
                    {{"remotePath", remote("big")}, {"localDestDir", m_dir.path().string()}});
    });
    // Lets the copy pick up the first session. Without the pause it might start after the
    // reconnect and run on the new session, testing nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(connect("s1", key_login()).ok);
    const Reply copied = copy.get();
    ASSERT_TRUE(copied.ok) << copied.value.dump();
    // The hashes show that the old session delivered the whole file, and the listing after them
    // that the new session answers under the same id.
    EXPECT_EQ(test::local_sha256(local("big")), test::remote_sha256(remote("big")));
    EXPECT_EQ(ok("sftp_list_dir", {{"path", m_remote}})["entries"].size(), 1u);
}

TEST_F(SftpCommands, Listing) {
    // The fixed time lets b be compared as a whole entry, so touch comes after the write that
    // would change it. "gone" does not exist, which leaves its link dangling, and mode 000 makes
    // "locked" unreadable to anyone but root.
    remote_ok(fmt::format(
        "cd '{}' && mkdir sub empty locked && echo hi > Sub.txt && echo b > b && chmod 640 b && "
        "ln -s sub dirlink && ln -s gone dangling && chmod 000 locked && touch -d @1700000000 b",
        m_remote));
    const std::string home = [] {
        std::string out = remote_ok("echo $HOME");
        // Drops the newline that echo adds; the home path is compared exactly below.
        out.pop_back();
        return out;
    }();

    // A missing, null or blank path each stands for the directory the server starts in, and the
    // reply names it in full.
    for (const Json& args : {Json::object(), Json{{"path", nullptr}}, Json{{"path", "  "}}}) {
        const Json probed = ok("sftp_list_dir", args);
        EXPECT_EQ(probed["path"].get<std::string>(), home) << args.dump();
    }
    const Json root = list("/");
    EXPECT_TRUE(root["parentPath"].is_null());
    EXPECT_NE(entry(root, "home"), nullptr);
    // Joining a name to the root must not double the slash: "/home", not "//home".
    EXPECT_EQ((*entry(root, "home"))["path"].get<std::string>(), "/home");

    // The surrounding spaces are trimmed, while the trailing slash stays in "path". It is ignored
    // for the parent, which is the home and not the directory itself, and it is not doubled in the
    // entries' paths.
    const Json listed = list(" " + m_remote + "/ ");
    EXPECT_EQ(listed["path"].get<std::string>(), m_remote + "/");
    EXPECT_EQ(listed["parentPath"].get<std::string>(), home);
    std::vector<std::string> names;
    for (const Json& e : listed.at("entries"))
        names.push_back(e["name"].get<std::string>());
    // Directories come first, then the rest, each group by name without regard to case. A
    // comparison by bytes would put "Sub.txt" (S is 83) before "b" (98). "dirlink" sorts by its
    // target as a directory, and "dangling", which has none, among the files.
    EXPECT_EQ(names, (std::vector<std::string>{"dirlink", "empty", "locked", "sub", "b", "dangling",
                                               "Sub.txt"}));
    const Json& b = *entry(listed, "b");
    // Comparing the serialised text pins every field together with its type. "b" and its newline
    // make size 2, 1700000000 seconds become 1700000000000 ms, and mode 640 reads "rw-r-----".
    EXPECT_EQ(b.dump(), Json({{"name", "b"},
                              {"path", m_remote + "/b"},
                              {"isDir", false},
                              {"isSymlink", false},
                              {"size", 2},
                              {"modifiedMs", 1700000000000ULL},
                              {"permissions", "rw-r-----"}})
                            .dump());
    // isDir describes the target while isSymlink describes the entry itself, so both are true for
    // a link to a directory. Its size is null, not 0.
    const Json& dirlink = *entry(listed, "dirlink");
    EXPECT_TRUE(dirlink["isDir"].get<bool>());
    EXPECT_TRUE(dirlink["isSymlink"].get<bool>());
    EXPECT_TRUE(dirlink["size"].is_null());
    const Json& dangling = *entry(listed, "dangling");
    EXPECT_FALSE(dangling["isDir"].get<bool>());
    EXPECT_TRUE(dangling["isSymlink"].get<bool>());
    // An empty directory gives no entries, so "." and ".." are filtered out.
    EXPECT_EQ(list(remote("empty"))["entries"].size(), 0u);

    // Relative to the server's start directory (the home): no parent beyond the empty text.
    const std::string relative = fs::path(m_remote).filename().string();
    const Json rel = list(relative);
    EXPECT_EQ(rel["parentPath"].get<std::string>(), "");
    EXPECT_EQ((*entry(rel, "b"))["path"].get<std::string>(), relative + "/b");

    // Root may read a directory of mode 000, so the refusal can be expected of other users only.
    if (sshd_env("VASHEL_SSHD_USER") != "root") {
        const std::string denied = err("sftp_list_dir", {{"path", remote("locked")}});
        EXPECT_TRUE(starts_with(denied, "failed to list " + remote("locked") + ": [SFTP(3)]"))
            << denied;
    }
    // "~" is shorthand of the shell and is not expanded for remote paths: the server looks for an
    // item of that name. A local keyPath does have it expanded.
    EXPECT_TRUE(starts_with(err("sftp_list_dir", {{"path", "~"}}), "failed to list ~: [SFTP(2)]"));
}

TEST_F(SftpCommands, DownloadsMergeAndFollowRemoteLinks) {
    // The sizes cover an empty file, exactly 8192 bytes and several megabytes; "flink" adds a link
    // to a file.
    remote_ok(fmt::format(
        "cd '{}' && mkdir -p tree/sub && head -c 8192 /dev/urandom > tree/exact && : > tree/empty "
        "&& head -c 3000000 /dev/urandom > tree/sub/big && ln -s exact tree/flink",
        m_remote));
    // Into a missing local directory: created with its parents.
    const Json fresh = ok("sftp_copy_to_local", {{"remotePath", remote("tree")},
                                                 {"localDestDir", local("a/b").string()},
                                                 {"destName", " "}});
    EXPECT_EQ(fresh.get<std::string>(), local("a/b/tree").string());
    for (const char* name : {"exact", "empty", "sub/big", "flink"}) {
        EXPECT_EQ(test::local_sha256(local("a/b/tree") / name),
                  test::remote_sha256(remote(std::string("tree/") + name)))
            << name;
    }
    EXPECT_EQ(fs::file_size(local("a/b/tree/empty")), 0u);
    // The hash check above would follow a local link too. This one makes sure that the content was
    // copied into a file of its own.
    EXPECT_FALSE(fs::is_symlink(local("a/b/tree/flink")));

    // Into an existing copy: same names replaced, other files kept.
    test::write_file(local("a/b/tree/exact"), "old");
    test::write_file(local("a/b/tree/keep"), "mine");
    ok("sftp_copy_to_local",
       {{"remotePath", remote("tree")}, {"localDestDir", local("a/b").string()}});
    EXPECT_EQ(fs::file_size(local("a/b/tree/exact")), 8192u);
    EXPECT_EQ(test::read_file(local("a/b/tree/keep")), "mine");

    // A remote link to a directory is opened as a file and fails for that entry.
    remote_ok(fmt::format("cd '{}' && ln -s sub tree/dlink", m_remote));
    const std::string linked = err("sftp_copy_to_local", {{"remotePath", remote("tree")},
                                                          {"localDestDir", local("c").string()}});
    // The server may refuse the link at the open or only at the first read, so either text is
    // accepted.
    EXPECT_TRUE(starts_with(linked, "copy dlink: [SFTP(") ||
                starts_with(linked, "open " + remote("tree/dlink") + ": "))
        << linked;

    // A failure deep in the tree names that directory; a tree new at the target is built out of
    // sight, so none of it appears.
    remote_ok(
        fmt::format("cd '{}' && rm tree/dlink && mkdir -p tree/z/locked && chmod 000 "
                    "tree/z/locked",
                    m_remote));
    if (sshd_env("VASHEL_SSHD_USER") != "root") {
        const std::string deep = err("sftp_copy_to_local", {{"remotePath", remote("tree")},
                                                            {"localDestDir", local("d").string()}});
        EXPECT_TRUE(starts_with(deep, "readdir " + remote("tree/z/locked") + ": [SFTP(3)]"))
            << deep;
        // The destination directory itself is created and stays, but holds neither a partial
        // "tree" nor leftovers of the hidden build.
        EXPECT_TRUE(fs::exists(local("d")));
        EXPECT_TRUE(fs::is_empty(local("d")));
    }

    // A single file into a missing directory is not created.
    EXPECT_EQ(err("sftp_copy_to_local",
                  {{"remotePath", remote("tree/exact")}, {"localDestDir", local("nope").string()}}),
              "create local file: No such file or directory (os error 2)");
    // The root has no last component that could name the local copy.
    EXPECT_EQ(err("sftp_copy_to_local", {{"remotePath", "/"}, {"localDestDir", "/tmp"}}),
              "invalid remote path");
    EXPECT_TRUE(starts_with(err("sftp_copy_to_local", {{"remotePath", remote("none")},
                                                       {"localDestDir", local("").string()}}),
                            "stat failed: [SFTP(2)]"));
}

TEST_F(SftpCommands, UploadsSendFilesAndDirectoriesOnly) {
    fs::create_directories(local("up/inner"));
    test::write_file(local("up/exact"), std::string(8192, 'e'));
    test::write_file(local("up/empty"), "");
    // The line ending is there to show that content is sent byte for byte, without conversion.
    test::write_file(local("up/inner/data"), "inner\r\ndata");
    fs::create_symlink("exact", local("up/flink"));

    EXPECT_EQ(ok("sftp_copy_from_local",
                 {{"localPath", local("up").string()}, {"remoteDestDir", m_remote}})
                  .get<std::string>(),
              remote("up"));
    for (const char* name : {"exact", "empty", "inner/data", "flink"}) {
        EXPECT_EQ(test::remote_sha256(remote(std::string("up/") + name)),
                  test::local_sha256(local("up") / name))
            << name;
    }
    // Without -L, stat reports on the item itself, so "regular file" means that the link's content
    // was uploaded and not the link.
    EXPECT_EQ(remote_ok(fmt::format("stat -c %F '{}'", remote("up/flink"))), "regular file\n");
    EXPECT_EQ(remote_ok(fmt::format("cat '{}'", remote("up/inner/data"))), "inner\r\ndata");

    // The same directory again: the server refuses its mkdir before anything is sent.
    const std::string again = err(
        "sftp_copy_from_local", {{"localPath", local("up").string()}, {"remoteDestDir", m_remote}});
    EXPECT_TRUE(starts_with(again, "mkdir " + remote("up") + ": [SFTP(")) << again;

    // A link to a directory is opened, not descended: its copy fails.
    fs::create_symlink("inner", local("up/dlink"));
    // The new destName avoids the existing remote "up", whose refused mkdir would hide the failure
    // tested here. "up3" below serves the same purpose.
    EXPECT_EQ(err("sftp_copy_from_local", {{"localPath", local("up").string()},
                                           {"remoteDestDir", m_remote},
                                           {"destName", "up2"}}),
              "copy dlink: Is a directory (os error 21)");
    // Removed so that the FIFO is the one thing left in the tree that can fail.
    fs::remove(local("up/dlink"));

    // FIFOs, also behind a link, fail at once, alone or inside a tree.
    ASSERT_EQ(::mkfifo(local("fifo").c_str(), 0600), 0);
    fs::create_symlink(local("fifo"), local("fifolink"));
    for (const char* name : {"fifo", "fifolink"}) {
        EXPECT_EQ(err("sftp_copy_from_local",
                      {{"localPath", local(name).string()}, {"remoteDestDir", m_remote}}),
                  "unsupported local path: " + local(name).string());
    }
    ASSERT_EQ(::mkfifo(local("up/inner/pipe").c_str(), 0600), 0);
    EXPECT_EQ(err("sftp_copy_from_local", {{"localPath", local("up").string()},
                                           {"remoteDestDir", m_remote},
                                           {"destName", "up3"}}),
              "unsupported local path: " + local("up/inner/pipe").string());

    // Single files, under another name, and the local path errors.
    test::write_file(local("one.bin"), std::string("\0\1\2\xff", 4));
    // The leading space is trimmed and the remote directory's trailing slash is not doubled, so
    // the returned path equals remote("two.bin").
    EXPECT_EQ(ok("sftp_copy_from_local", {{"localPath", " " + local("one.bin").string()},
                                          {"remoteDestDir", m_remote + "/"},
                                          {"destName", "two.bin"}})
                  .get<std::string>(),
              remote("two.bin"));
    EXPECT_EQ(test::remote_sha256(remote("two.bin")), test::local_sha256(local("one.bin")));
    EXPECT_EQ(err("sftp_copy_from_local",
                  {{"localPath", local("missing").string()}, {"remoteDestDir", m_remote}}),
              "stat local failed: No such file or directory (os error 2)");
    EXPECT_EQ(err("sftp_copy_from_local", {{"localPath", "/"}, {"remoteDestDir", m_remote}}),
              "invalid local path");
    // Missing remote parents are not created for a single file; the failure comes from creating
    // the file itself.
    EXPECT_TRUE(starts_with(err("sftp_copy_from_local", {{"localPath", local("one.bin").string()},
                                                         {"remoteDestDir", remote("no/dir")}}),
                            "create remote file: [SFTP(2)]"));
}

TEST_F(SftpCommands, TextFiles) {
    const std::string path = remote("notes.txt");
    // The path is trimmed but the content is not touched: the accented letter's two UTF-8 bytes
    // and the mixed line endings arrive as given.
    EXPECT_TRUE(
        ok("sftp_write_text_file", {{"path", " " + path}, {"content", "é\r\nline\n"}}).is_null());
    EXPECT_EQ(remote_ok(fmt::format("cat '{}'", path)), "é\r\nline\n");
    EXPECT_EQ(remote_ok(fmt::format("stat -c %a '{}'", path)), "644\n");
    EXPECT_EQ(ok("sftp_read_text_file", {{"path", path}}).get<std::string>(), "é\r\nline\n");

    // Builds the edge cases of reading: "limit" is exactly 2 * 1024 * 1024 = 2097152 bytes, "over"
    // is one byte longer, and "bad" ends in 0xff, a byte that does not occur in UTF-8.
    remote_ok(
        fmt::format("cd '{}' && head -c 2097152 /dev/zero | tr '\\0' a > limit && "
                    "(cat limit; echo -n b) > over && printf 'ok\\xff' > bad",
                    m_remote));
    EXPECT_EQ(ok("sftp_read_text_file", {{"path", remote("limit")}}).get<std::string>().size(),
              2097152u);
    // One byte above the limit is enough to be refused. The size in the message is rounded, which
    // is why it equals the limit there.
    EXPECT_EQ(err("sftp_read_text_file", {{"path", remote("over")}}),
              "File is too large to edit (2 MB). Limit is 2 MB.");
    EXPECT_EQ(err("sftp_read_text_file", {{"path", remote("bad")}}),
              "read " + remote("bad") + ": stream did not contain valid UTF-8");
    // A device reports no size; the reader stops at the limit instead of reading forever.
    EXPECT_EQ(err("sftp_read_text_file", {{"path", "/dev/zero"}}),
              "File is too large to edit (2 MB). Limit is 2 MB.");
    EXPECT_TRUE(starts_with(err("sftp_read_text_file", {{"path", remote("none")}}),
                            "stat " + remote("none") + ": [SFTP(2)]"));
    EXPECT_TRUE(
        starts_with(err("sftp_write_text_file", {{"path", remote("no/such")}, {"content", ""}}),
                    "create " + remote("no/such") + ": [SFTP(2)]"));
    // The explicit length keeps the NUL inside the string; without it the path would be just "a".
    const std::string nul_path("a\0b", 3);
    // Such a path is rejected instead of being cut at the NUL, and the message repeats it in full.
    EXPECT_EQ(err("sftp_read_text_file", {{"path", nul_path}}),
              "stat " + nul_path + ": " + ssh_nul_error_text());
}

TEST_F(SftpCommands, ItemCommands) {
    // The name is trimmed before it is joined to the parent, so " d " creates "d" and the same
    // name without spaces collides with it below.
    EXPECT_EQ(ok("sftp_create_dir", {{"parentPath", m_remote}, {"name", " d "}}).get<std::string>(),
              remote("d"));
    EXPECT_TRUE(starts_with(err("sftp_create_dir", {{"parentPath", m_remote}, {"name", "d"}}),
                            "mkdir " + remote("d") + ": [SFTP("));
    EXPECT_EQ(
        ok("sftp_create_file", {{"parentPath", remote("d")}, {"name", "f"}}).get<std::string>(),
        remote("d/f"));
    EXPECT_EQ(remote_ok(fmt::format("stat -c %s '{}'", remote("d/f"))), "0\n");
    EXPECT_TRUE(starts_with(err("sftp_create_file", {{"parentPath", remote("x")}, {"name", "f"}}),
                            "create " + remote("x/f") + ": [SFTP(2)]"));

    // Permissions alone change: size and times stay.
    remote_ok(fmt::format("echo data > '{}' && chmod 600 '{}' && touch -d @1600000000 '{}'",
                          remote("d/f"), remote("d/f"), remote("d/f")));
    // The mode is a plain number, not octal digits: 420 is 6*64 + 4*8 + 4, which stat prints as
    // 644. The 5 is the length of "data" with its newline.
    EXPECT_TRUE(ok("sftp_set_permissions", {{"path", remote("d/f")}, {"mode", 420}}).is_null());
    EXPECT_EQ(remote_ok(fmt::format("stat -c '%a %s %Y' '{}'", remote("d/f"))),
              "644 5 1600000000\n");
    EXPECT_TRUE(starts_with(err("sftp_set_permissions", {{"path", remote("x")}, {"mode", 420}}),
                            "setstat " + remote("x") + ": [SFTP(2)]"));

    // Rename: a "/" in the new name moves the item below the parent.
    EXPECT_EQ(
        ok("sftp_rename_item", {{"path", remote("d/f")}, {"newName", "g"}}).get<std::string>(),
        remote("d/g"));
    // The rename does not create directories, so "sub" has to exist before an item can be moved
    // into it.
    remote_ok(fmt::format("mkdir '{}'", remote("d/sub")));
    EXPECT_EQ(
        ok("sftp_rename_item", {{"path", remote("d/g")}, {"newName", "sub/h"}}).get<std::string>(),
        remote("d/sub/h"));
    EXPECT_EQ(remote_ok(fmt::format("cat '{}'", remote("d/sub/h"))), "data\n");
    // The new path is built from the parent of the old one, and the root has none.
    EXPECT_EQ(err("sftp_rename_item", {{"path", "/"}, {"newName", "x"}}),
              "cannot determine parent of /");
    EXPECT_TRUE(starts_with(err("sftp_rename_item", {{"path", remote("x")}, {"newName", "y"}}),
                            "rename " + remote("x") + ": [SFTP(2)]"));

    // Delete: a link to a directory goes as a link, also inside a tree.
    remote_ok(
        fmt::format("cd '{}' && mkdir -p keep t/in && echo k > keep/k && echo x > t/in/x && "
                    "ln -s ../keep t/klink && ln -s keep klink",
                    m_remote));
    EXPECT_TRUE(ok("sftp_delete_item", {{"path", remote("klink")}}).is_null());
    EXPECT_TRUE(ok("sftp_delete_item", {{"path", remote("t")}}).is_null());
    // The file behind both links is still there. The directory holds just "d" and "keep", so the
    // link and the tree are gone.
    EXPECT_EQ(remote_ok(fmt::format("cat '{}'; ls '{}'", remote("keep/k"), m_remote)),
              "k\nd\nkeep\n");
    // "d" still holds "sub/h", so this also deletes a directory that is not empty. Repeating it
    // fails when the item is looked up.
    EXPECT_TRUE(ok("sftp_delete_item", {{"path", remote("d")}}).is_null());
    EXPECT_TRUE(starts_with(err("sftp_delete_item", {{"path", remote("d")}}),
                            "stat " + remote("d") + ": [SFTP(2)]"));
}

TEST_F(SftpCommands, UnknownAndDisconnectedSessions) {
    const Json args = {{"path", m_remote}};
    // Disconnecting an unknown id succeeds with null, so clients and TearDown may disconnect
    // without knowing whether the session exists.
    EXPECT_TRUE(call_command("sftp_disconnect", {{"sftpId", "never"}}).value.is_null());
    EXPECT_EQ(text_of(call("sftp_read_text_file", args, "never")), "SFTP session not found");
    // Listing has its own wording that suggests a reconnect; the other commands tried here give
    // the short text.
    EXPECT_EQ(text_of(call("sftp_list_dir", args, "never")),
              "SFTP session not found — try reconnecting");
    EXPECT_TRUE(ok("sftp_list_dir", args).is_object());
    // The second round finds the session already closed and must answer like the first.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(call_command("sftp_disconnect", {{"sftpId", "s1"}}).value.is_null());
    }
    EXPECT_EQ(text_of(call("sftp_delete_item", args)), "SFTP session not found");
    EXPECT_EQ(text_of(call("sftp_list_dir", args)), "SFTP session not found — try reconnecting");
}

// Through the relay: a server that stops answering fails each command within the session's
// time-out, and a reset connection fails the copy; connecting the id again works.
TEST_F(SftpCommands, StalledAndResetConnections) {
    const uint16_t relay = trust_relay();
    // The size keeps the copy below running well past the moment at which its connection is reset.
    remote_ok(fmt::format("head -c 200000000 /dev/zero > '{}'", remote("big")));

    ASSERT_TRUE(connect("relayed", key_login(relay)).ok);
    // Applied once the session is open, so the server falls silent under an established connection
    // and the connect itself is not affected.
    ASSERT_TRUE(test::shared_sshd()->run("relay", "blackhole"));
    auto started = std::chrono::steady_clock::now();
    // The file is far over the editing limit, yet the reply is a session error: nothing about the
    // file can be learnt from a silent server.
    const Reply stalled = call("sftp_read_text_file", {{"path", remote("big")}}, "relayed");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_FALSE(stalled.ok);
    EXPECT_TRUE(starts_with(text_of(stalled), "SFTP subsystem error: [Session(-9)]"))
        << text_of(stalled);
    // The clock restarts because each command on the stalled session has to end within the bound
    // by itself.
    started = std::chrono::steady_clock::now();
    const Reply listed = call("sftp_list_dir", {{"path", m_remote}}, "relayed");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_FALSE(listed.ok);
    // Besides dropping the stalled connection this ends the blackhole, as the connect that follows
    // has to get through. It reuses the id of the dead session.
    ASSERT_TRUE(test::shared_sshd()->run("relay", "reset"));

    ASSERT_TRUE(connect("relayed", key_login(relay)).ok);
    auto copy = std::async(std::launch::async, [&] {
        return call("sftp_copy_to_local",
                    {{"remotePath", remote("big")}, {"localDestDir", m_dir.path().string()}},
                    "relayed");
    });
    // Gives the copy time to get under way, so that the reset hits a transfer and not its
    // preparation.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(test::shared_sshd()->run("relay", "reset"));
    const Reply copied = copy.get();
    EXPECT_FALSE(copied.ok);
    EXPECT_TRUE(starts_with(text_of(copied), "download copy failed: [Session(")) << text_of(copied);

    ASSERT_TRUE(connect("relayed", key_login(relay)).ok);
    EXPECT_TRUE(call("sftp_list_dir", {{"path", m_remote}}, "relayed").ok);
    call_command("sftp_disconnect", {{"sftpId", "relayed"}});
}

// A disconnect answers at once and ends the request running on the session at its next read or
// write, also one that waits on a server gone silent, long before the session's time-out.
TEST_F(SftpCommands, DisconnectCancelsTheRunningRequest) {
    const uint16_t relay = trust_relay();
    remote_ok(fmt::format("head -c 200000000 /dev/zero > '{}'", remote("big")));
    struct Case {
        const char* name;
        const char* relay_mode;  // applied once the session is open
        const char* command;
        Json args;
    } cases[] = {
        {"request on a silent server", "blackhole", "sftp_read_text_file",
         Json{{"path", remote("big")}}},
        {"copy under way", "pass", "sftp_copy_to_local",
         Json{{"remotePath", remote("big")}, {"localDestDir", m_dir.path().string()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row before may have left the relay silent, and the connect needs it to pass traffic.
        ASSERT_TRUE(test::shared_sshd()->run("relay", "pass"));
        ASSERT_TRUE(connect("cancelled", key_login(relay)).ok);
        ASSERT_TRUE(test::shared_sshd()->run("relay", c.relay_mode));
        auto request =
            std::async(std::launch::async, [&] { return call(c.command, c.args, "cancelled"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Confirms that the request is still running; had it ended already, the disconnect would
        // have nothing to cancel and the row would prove nothing.
        ASSERT_EQ(request.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        // The disconnect is timed apart from the request's end: it must return within 1 s without
        // waiting, and the request then has 5 s to notice.
        const auto disconnecting = std::chrono::steady_clock::now();
        EXPECT_TRUE(call_command("sftp_disconnect", {{"sftpId", "cancelled"}}).ok);
        EXPECT_LT(std::chrono::steady_clock::now() - disconnecting, std::chrono::seconds(1));
        ASSERT_EQ(request.wait_for(std::chrono::seconds(5)), std::future_status::ready)
            << "the request outlived its session";
        const std::string text = text_of(request.get());
        const std::string suffix = ": operation cancelled";
        // Only the end of the text is fixed, as its start names the interrupted step. The size
        // comparison requires such a start and also keeps the unsigned subtraction from wrapping
        // round on a shorter text.
        EXPECT_TRUE(text.size() > suffix.size() &&
                    text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
            << text;
        // The id is already unknown, so the delete is refused before it touches "big", which the
        // next row still needs.
        EXPECT_EQ(text_of(call("sftp_delete_item", {{"path", remote("big")}}, "cancelled")),
                  "SFTP session not found");
    }
    ASSERT_TRUE(test::shared_sshd()->run("relay", "reset"));
}

}  // namespace
}  // namespace vashel
