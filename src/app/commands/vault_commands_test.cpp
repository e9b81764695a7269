// The vault commands driven through vashel-invoke as the front end would, without a Secret
// Service (the session bus address points nowhere); the headless start-up in-process.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "app/entry.h"
#include "config/config.h"
#include "config/paths.h"
#include "core/json.h"
#include "testing/test_support.h"
#include "vault/vault.h"

namespace vashel {
namespace {

// The replies of one child process by call id, with all it wrote to stderr. Both accessors report
// a missing or opposite kind of reply as a test failure that prints the reply.
struct Replies {
    std::map<int, Json> by_id;
    std::string err;

    // The reference leads into `by_id`, so it must not outlive this object; callers that need the
    // value later copy it. On failure it refers to a static null, which stays valid.
    const Json& ok(int id) const {
        static const Json none;
        auto it = by_id.find(id);
        if (it == by_id.end() || !it->second.contains("ok")) {
            ADD_FAILURE() << "call " << id << " did not succeed: "
                          << (it == by_id.end() ? "no reply" : it->second.dump());
            return none;
        }
        return it->second["ok"];
    }
    // Yields an empty string after recording the failure, so the caller's comparison can still
    // run.
    std::string error(int id) const {
        auto it = by_id.find(id);
        if (it == by_id.end() || !it->second.contains("err")) {
            ADD_FAILURE() << "call " << id << " did not fail: "
                          << (it == by_id.end() ? "no reply" : it->second.dump());
            return "";
        }
        return it->second["err"].get<std::string>();
    }
};

// A braced argument such as `{{"config", fresh}}` becomes a JSON object, since each element is a
// pair that starts with a string.
Json call(int id, const std::string& cmd, Json args) {
    return Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
}

// Each test owns a home and configuration directory; the child inherits them from ours.
class VaultCommands : public ::testing::Test {
  protected:
    // Must precede the variables, whose values come from its path; reverse destruction restores
    // them before the directory is removed.
    test::TempDir m_dir;
    test::ScopedEnv m_home{"HOME", m_dir.path().string()};
    test::ScopedEnv m_xdg{"XDG_CONFIG_HOME", (m_dir.path() / "config").string()};
    // No socket exists at this path, so remembering fails here instead of reaching the keyring of
    // whoever runs the tests.
    test::ScopedEnv m_bus{"DBUS_SESSION_BUS_ADDRESS",
                          "unix:path=" + (m_dir.path() / "no-bus").string()};
    // Points the usual fallback place for a session bus at the empty test directory as well.
    test::ScopedEnv m_runtime{"XDG_RUNTIME_DIR", m_dir.path().string()};
    // Unset, so that a bus cannot be launched through an X11 display either.
    test::ScopedEnv m_display{"DISPLAY", std::nullopt};

    // Each call starts a new process: the session password is lost between two invocations, while
    // the configuration file stays for the next one. Calls within one list share the session and
    // run against what earlier ones left.
    Replies invoke(const std::vector<Json>& calls) {
        std::string input;
        for (const Json& c : calls)
            input += dump_compact(c) + "\n";
        auto result = test::run_process({(test::binary_dir() / "src/app/vashel-invoke").string()},
                                        input, std::chrono::seconds(60));
        EXPECT_EQ(result.exit_code, 0) << result.err;
        Replies replies;
        replies.err = result.err;
        size_t start = 0;
        while (start < result.out.size()) {
            size_t end = result.out.find('\n', start);
            if (end == std::string::npos) end = result.out.size();
            auto line = parse_json(std::string_view(result.out).substr(start, end - start));
            // Replies are matched by id and not by position, so other output lines do no harm.
            if (line.has_value() && line->contains("id")) {
                replies.by_id[line->at("id").get<int>()] = *line;
            }
            start = end + 1;
        }
        return replies;
    }

    // Reads the file through the real loader in this process, which sees the same directories as
    // the child. Comparing it with a reply shows that the command saved just what it answered.
    Json file_config_json() {
        auto loaded = load_config();
        EXPECT_TRUE(loaded.has_value());
        return loaded.has_value() ? to_json(*loaded) : Json();
    }
};

// The second secret contains real line breaks once parsed; they must survive both the line-based
// protocol, where they are escaped, and sealing.
const Json kEntries = Json::parse(
    R"([{"id":"web","name":"Web server","secret":"hunter2"},{"id":"key","name":"Deploy key","secret":"-----BEGIN KEY-----\nAAA\n-----END KEY-----\n"}])");

// Follows one vault through four processes: created under the default password, moved to a chosen
// one, then filled again. Each stage passes on the configuration the previous one returned, as the
// commands take it from the caller.
TEST_F(VaultCommands, FreshInstallSetEntriesAutoUnlockChangePassword) {
    // A configuration without a vault, as before the first entry is stored.
    const Json fresh = Json{{"snippets", Json::array()}};
    Replies first = invoke({
        call(1, "vault_auto_unlock", {{"config", fresh}}),
        call(2, "vault_set_entries", {{"config", fresh}, {"entries", kEntries}}),
    });
    // With no vault, auto-unlock succeeds with no entries and puts the default password in the
    // session. Call 2 depends on that, since it seals without any unlock of its own.
    EXPECT_EQ(dump_compact(first.ok(1)),
              R"({"entries":[],"isDefaultPassword":true,"isRemembered":false})");
    const Json sealed = first.ok(2);
    ASSERT_TRUE(sealed.contains("vault")) << sealed.dump();
    EXPECT_EQ(sealed["vault"]["salt"].get<std::string>().size(), 44u);
    EXPECT_EQ(file_config_json(), sealed);

    // A later process opens it with the default master password, then re-seals it.
    Replies second = invoke({
        call(1, "vault_auto_unlock", {{"config", sealed}}),
        call(2, "vault_change_password", {{"config", sealed}, {"newPassword", "n3w pass"}}),
    });
    EXPECT_EQ(second.ok(1)["entries"], kEntries);
    // Call 2 gave no `currentPassword`, so it decrypted with the session password that this
    // auto-unlock had set.
    EXPECT_EQ(second.ok(1)["isDefaultPassword"], true);
    const Json changed = second.ok(2);
    // Changing the password draws a new salt and nonce instead of keeping the old ones.
    EXPECT_NE(changed["vault"]["salt"], sealed["vault"]["salt"]);
    EXPECT_NE(changed["vault"]["nonce"], sealed["vault"]["nonce"]);
    EXPECT_EQ(file_config_json(), changed);

    Replies third = invoke({
        call(1, "vault_auto_unlock", {{"config", changed}}),
        call(2, "vault_unlock", {{"config", changed}, {"password", ""}, {"rememberVault", false}}),
        call(3, "vault_unlock",
             {{"config", changed}, {"password", "n3w pass"}, {"rememberVault", false}}),
        call(4, "vault_set_entries",
             {{"config", changed},
              {"entries", Json::parse(R"([{"id":"x","name":"","secret":"y"}])")}}),
        call(5, "vault_unlock",
             {{"config", sealed}, {"password", "n3w pass"}, {"rememberVault", false}}),
    });
    // A vault the default password does not open is no error: the answer is empty with both flags
    // false, which leaves the caller to ask for the password.
    EXPECT_EQ(dump_compact(third.ok(1)),
              R"({"entries":[],"isDefaultPassword":false,"isRemembered":false})");
    // An empty password is tried like any other and does not fall back to the default or the
    // session.
    EXPECT_EQ(third.error(2), "wrong_password");
    EXPECT_EQ(dump_compact(third.ok(3)),
              dump_compact(Json{{"entries", kEntries}, {"isRemembered", false}}));
    // The unlock put the new password in the session, so the next sealing uses it.
    const Json resealed = third.ok(4);
    // A fresh process has no session password, so success here depends on the saved blob alone.
    Replies fourth =
        invoke({call(1, "vault_unlock",
                     {{"config", resealed}, {"password", "n3w pass"}, {"rememberVault", false}})});
    EXPECT_EQ(fourth.ok(1)["entries"], Json::parse(R"([{"id":"x","name":"","secret":"y"}])"));
    // The old blob does not open under the new password.
    EXPECT_EQ(third.error(5), "wrong_password");
}

// Calls 1 and 2 must come first: call 5 succeeds and sets a session password, after which they
// would no longer find the vault locked.
TEST_F(VaultCommands, LockedSessionAndMissingVault) {
    auto blob = encrypt_vault({{"a", "A", "s"}}, "user password");
    ASSERT_TRUE(blob.has_value());
    const Json with_vault =
        Json{{"vault",
              {{"salt", blob->salt}, {"nonce", blob->nonce}, {"ciphertext", blob->ciphertext}}}};
    Replies replies = invoke({
        call(1, "vault_set_entries", {{"config", with_vault}, {"entries", Json::array()}}),
        call(2, "vault_change_password", {{"config", with_vault}, {"newPassword", "x"}}),
        call(3, "vault_unlock",
             {{"config", Json::object()}, {"password", "x"}, {"rememberVault", false}}),
        call(4, "vault_change_password",
             {{"config", with_vault}, {"currentPassword", "wrong"}, {"newPassword", "x"}}),
        call(5, "vault_change_password",
             {{"config", Json::object()}, {"currentPassword", "anything"}, {"newPassword", "x"}}),
        call(6, "vault_unlock", {{"config", with_vault}, {"password", "user password"}}),
    });
    EXPECT_EQ(replies.error(1), "vault is locked");
    EXPECT_EQ(replies.error(2), "vault is locked");
    // The missing vault is reported before the password is tried.
    EXPECT_EQ(replies.error(3), "vault has no entries");
    EXPECT_EQ(replies.error(4), "wrong_password");
    // There is no vault to check "anything" against, so the change seals an empty list under "x".
    const Json empty_vault = replies.ok(5);
    // `rfind` with position 0 matches only at the start, so this checks the prefix and leaves the
    // parser's own wording open.
    EXPECT_EQ(
        replies.error(6).rfind("invalid args `rememberVault` for command `vault_unlock`: ", 0), 0u);

    // The empty vault sealed under "x" opens with it; the wrong password changed nothing on disk.
    EXPECT_EQ(file_config_json(), empty_vault);
    Replies after =
        invoke({call(1, "vault_unlock",
                     {{"config", empty_vault}, {"password", "x"}, {"rememberVault", false}})});
    EXPECT_EQ(after.ok(1)["entries"], Json::array());
}

// Without a credential store the vault must remain usable: unlock and password change succeed, and
// only the remembered flag tells the difference.
TEST_F(VaultCommands, RememberWithoutSecretServiceIsNoFailure) {
    auto blob = encrypt_vault({{"a", "A", "s"}}, "pw");
    ASSERT_TRUE(blob.has_value());
    Json config = Json{
        {"vault", {{"salt", blob->salt}, {"nonce", blob->nonce}, {"ciphertext", blob->ciphertext}}},
        {"generalSettings", {{"rememberVault", true}, {"rememberVaultDuration", 9000000000000}}}};
    Replies replies = invoke({
        call(1, "vault_unlock", {{"config", config}, {"password", "pw"}, {"rememberVault", true}}),
        call(2, "vault_auto_unlock", {{"config", config}}),
        call(3, "vault_change_password",
             {{"config", config}, {"currentPassword", "pw"}, {"newPassword", "pw2"}}),
    });
    EXPECT_EQ(replies.ok(1)["isRemembered"], false);
    EXPECT_EQ(replies.ok(1)["entries"].size(), 1u);
    // The configuration asks for remembering, yet the unreachable store yields a locked answer and
    // not an error.
    EXPECT_EQ(dump_compact(replies.ok(2)),
              R"({"entries":[],"isDefaultPassword":false,"isRemembered":false})");
    EXPECT_TRUE(replies.ok(3).contains("vault"));
    // One line per failed remember (unlock and password change), never the password itself.
    const std::string line = "[vault] vault credential store unavailable: ";
    // The first line starts at offset 0, the search from offset 1 finds the second, and two
    // newlines in total leave no room for more. The auto-unlock in call 2 therefore adds no line.
    EXPECT_EQ(replies.err.find(line), 0u) << replies.err;
    EXPECT_NE(replies.err.find(line, 1), std::string::npos) << replies.err;
    EXPECT_EQ(std::count(replies.err.begin(), replies.err.end(), '\n'), 2);
    EXPECT_EQ(replies.err.find("pw2"), std::string::npos);
}

// Three kinds of bad vault fail at three stages: a blob that decrypts to unaccepted content, a
// salt that cannot be decoded, and a configuration that cannot be read at all.
TEST_F(VaultCommands, MalformedAndForeignVaults) {
    auto password = default_master_password();
    ASSERT_TRUE(password.has_value());
    // Sealed by the independent implementation under the default master password, without the
    // vault's magic line.
    auto sealed =
        test::run_process({"/usr/bin/python3",
                           (test::source_dir() / "src/vault/testdata/vault_reference.py").string(),
                           "seal-raw", *password},
                          R"({"plaintext_b64":"ZW50cmllczogW10K"})");
    ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
    const Json foreign = parse_json(sealed.out).value();
    // Copied from the foreign blob with just the salt replaced, so nothing else can cause the
    // error.
    Json bad_salt = foreign;
    bad_salt["salt"] = "!!!!";
    Replies replies = invoke({
        call(1, "vault_auto_unlock", {{"config", {{"vault", foreign}}}}),
        call(2, "vault_auto_unlock", {{"config", {{"vault", bad_salt}}}}),
        call(3, "vault_auto_unlock", {{"config", {{"vault", {{"salt", "x"}}}}}}),
    });
    // The password is right and decryption works, so the answer is about the data and not
    // "wrong_password".
    EXPECT_EQ(replies.error(1), "vault data is corrupted");
    // 33 is the character code of '!', and offset 0 is the first of the four.
    EXPECT_EQ(replies.error(2), "invalid vault salt: Invalid symbol 33, offset 0.");
    // A vault with a salt but no nonce or ciphertext is refused while the argument is read, before
    // any unlocking.
    EXPECT_EQ(replies.error(3).rfind("invalid args `config` for command `vault_auto_unlock`: ", 0),
              0u);
}

// The default password setting is a file; here its path holds first a directory and then a FIFO.
// Whether that is an error depends on the configuration having a vault.
TEST_F(VaultCommands, UnreadableDefaultPasswordSetting) {
    // Opening a directory can succeed on Linux while reading it fails, with error 21.
    std::filesystem::create_directories(config_dir() / "default-master-password");
    auto blob = encrypt_vault({{"a", "A", "s"}}, "user password");
    ASSERT_TRUE(blob.has_value());
    const Json with_vault =
        Json{{"vault",
              {{"salt", blob->salt}, {"nonce", blob->nonce}, {"ciphertext", blob->ciphertext}}}};
    Replies replies = invoke({
        call(1, "vault_auto_unlock", {{"config", Json::object()}}),
        call(2, "vault_auto_unlock", {{"config", with_vault}}),
    });
    EXPECT_EQ(replies.error(1),
              "failed to read default master password: Is a directory (os error 21)");
    // The same unreadable setting is not reported once a vault exists: the user may have another
    // password, so the answer is simply locked.
    EXPECT_EQ(dump_compact(replies.ok(2)),
              R"({"entries":[],"isDefaultPassword":false,"isRemembered":false})");
    std::filesystem::remove(config_dir() / "default-master-password");
    // Opening a FIFO for reading blocks while it has no writer, so the command has to refuse it
    // instead of waiting.
    ASSERT_EQ(::mkfifo((config_dir() / "default-master-password").c_str(), 0600), 0);
    replies = invoke({call(3, "vault_auto_unlock", {{"config", Json::object()}})});
    EXPECT_EQ(replies.error(3), "failed to read default master password: not a regular file");
}

// ---- headless start-up and secret lookup, in this process ----

class HeadlessVault : public ::testing::Test {
  protected:
    // The session belongs to the process and outlives a fixture, so it is cleared on both sides to
    // keep one test's password from another.
    void SetUp() override { reset_vault_session_for_test(); }
    void TearDown() override { reset_vault_session_for_test(); }
    test::TempDir m_dir;
    test::ScopedEnv m_xdg{"XDG_CONFIG_HOME", m_dir.path().string()};

    // Writes a configuration holding just this vault. The session is left alone, so a test can
    // make the file and the session password disagree.
    void save_vault(const std::vector<VaultEntry>& entries, const std::string& password) {
        VashelConfig config;
        config.vault = encrypt_vault(entries, password).value();
        ASSERT_TRUE(save_config(config).has_value());
    }
};

// With no file to open, the session takes the default password, and lookups say the vault is empty
// and not locked.
TEST_F(HeadlessVault, NoConfigurationGivesTheDefaultPassword) {
    prepare_headless_vault_session();
    EXPECT_EQ(read_vault_session_password().value(), default_master_password().value());
    EXPECT_EQ(vault_get_secret("a").error(), "vault is empty");
}

TEST_F(HeadlessVault, VaultSealedWithTheDefaultPasswordOpens) {
    // Two entries share the id "a" to fix which one wins, and "B" is named "b" to show that names
    // are not searched.
    save_vault({{"a", "A", "first"}, {"a", "again", "second"}, {"B", "b", "upper"}},
               default_master_password().value());
    // Even a vault under the default password stays locked until the start-up step has run.
    EXPECT_EQ(vault_get_secret("a").error(), "vault is locked");
    prepare_headless_vault_session();
    // Of duplicate ids the first in order is returned.
    EXPECT_EQ(vault_get_secret("a").value(), "first");
    EXPECT_EQ(vault_get_secret("B").value(), "upper");
    // Ids are compared exactly: neither a different case nor, below, a leading space matches.
    EXPECT_EQ(vault_get_secret("b").error(), "vault entry not found");
    EXPECT_EQ(vault_get_secret(" a").error(), "vault entry not found");

    // Re-sealed elsewhere under another password: lookups report it until the session follows.
    save_vault({{"a", "A", "new"}}, "user password");
    // Each lookup reads the file again, so the new blob meets the default password still in the
    // session.
    EXPECT_EQ(vault_get_secret("a").error(), "wrong_password");
    set_vault_session_password("user password");
    EXPECT_EQ(vault_get_secret("a").value(), "new");
}

TEST_F(HeadlessVault, OtherVaultsAndBrokenConfigurationsStayLocked) {
    save_vault({{"a", "A", "s"}}, "user password");
    prepare_headless_vault_session();
    // The default password does not open this vault, so start-up leaves the session unset and
    // raises no error.
    EXPECT_EQ(read_vault_session_password().error(), "vault is locked");

    // The unclosed bracket makes the file invalid YAML.
    test::write_file(config_file_path(), "version: [broken\n");
    prepare_headless_vault_session();
    EXPECT_EQ(read_vault_session_password().error(), "vault is locked");
    // The file is parsed before the session is consulted, so the parse error appears although the
    // session is locked too.
    EXPECT_EQ(vault_get_secret("a").error().rfind("failed to parse config file: ", 0), 0u);

    std::filesystem::remove(config_file_path());
    // Puts the session in a state where it cannot be read; the start-up step below does not repair
    // it.
    poison_vault_session_for_test();
    prepare_headless_vault_session();
    // An absent vault is answered before the session is touched, which hides the poisoned state
    // until a vault is saved.
    EXPECT_EQ(vault_get_secret("a").error(), "vault is empty");
    save_vault({{"a", "A", "s"}}, "user password");
    EXPECT_EQ(vault_get_secret("a").error(), "vault session unavailable");
}

}  // namespace
}  // namespace vashel
