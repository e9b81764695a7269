// The active-sessions file with its sealing key in a private Secret Service
// (scripts/keyring-test.sh).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <list>

#include "ssh/internal/active_sessions.h"
#include "ssh/ssh_registries.h"
#include "testing/test_servers.h"
#include "testing/test_support.h"
#include "vault/secret_store.h"

namespace vashel {
namespace {

// Gives each test its own keyring and configuration directory. The session map is shared by the
// whole process, so it is emptied both before and after a test.
class ActiveSessionsFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(m_keyring.start(error)) << error;
        // The bus address is known only after the keyring has started, hence this order.
        m_env.emplace_back("DBUS_SESSION_BUS_ADDRESS", m_keyring.env("DBUS_SESSION_BUS_ADDRESS"));
        m_env.emplace_back("XDG_CONFIG_HOME", (m_dir / "config").string());
        m_env.emplace_back("HOME", m_dir.path().string());
        clear_sessions();
    }
    void TearDown() override { clear_sessions(); }

    static void clear_sessions() { lock_mcp_session_info().value()->clear(); }

    // Puts the secret where the method expects it: key_value for Key, password for the others.
    // Passing nullopt makes an entry with nothing to seal.
    static void add(const std::string& id, SshAuthMethod method, std::optional<std::string> secret,
                    std::optional<std::string> key_path = std::nullopt) {
        SshConnectionInput input;
        input.host = "h.example";
        input.port = 22;
        input.user = "bob";
        input.security_type = method;
        if (method == SshAuthMethod::Key) {
            input.key_value = secret;
        } else {
            input.password = secret;
        }
        input.key_path = std::move(key_path);
        auto guard = lock_mcp_session_info();
        mcp_session_info_insert(**guard, id, make_ssh_connect_request(std::move(input)));
    }

    std::string file_text() { return test::read_file(active_sessions_file_path()); }

    test::ScriptServer m_keyring{"keyring-test.sh"};
    test::TempDir m_dir;
    // Declared last and so destroyed first, before the directory and keyring its values refer to.
    // A list builds its elements in place and never moves them.
    std::list<test::ScopedEnv> m_env;
};

TEST_F(ActiveSessionsFileTest, MirrorsTheMapWithSealedSecrets) {
    // Without a held lock read_active_sessions_file would report no entries, whatever the file
    // contains.
    const test::SharedFileLock window(active_sessions_lock_path());  // a window is alive
    ASSERT_TRUE(window.held());
    write_active_sessions_file();
    EXPECT_EQ(file_text(), "[]");
    // Closing local terminals rewrites the file too; with nothing to seal that must not reach
    // into the Secret Service.
    add("path-only", SshAuthMethod::Key, std::nullopt, "~/.ssh/id");
    write_active_sessions_file();
    EXPECT_NE(file_text().find("\"keyPath\": \"~/.ssh/id\""), std::string::npos);
    {
        // Two layers: the outer value says that the service answered, the inner one whether a key
        // is stored. Both matter, or an unreachable service would pass for a missing key.
        auto stored = secret_store_read(kActiveSessionsKeyService, kActiveSessionsKeyUser);
        ASSERT_TRUE(stored.has_value()) << stored.error();
        EXPECT_FALSE(stored->has_value()) << "a key was made with nothing to seal";
    }
    clear_sessions();

    // An older file with wider bits is replaced by a 0600 one.
    ::chmod(active_sessions_file_path().c_str(), 0644);
    add("one", SshAuthMethod::Password, "pw-SECRET-1");
    add("two", SshAuthMethod::Key, "-----BEGIN KEY----- SECRET-KEY -----END KEY-----", "~/id");
    write_active_sessions_file();
    const std::string text = file_text();
    // Both secrets contain this word, so a single search covers the password and the key text.
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(::stat(active_sessions_file_path().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto entries = read_active_sessions_file();
    ASSERT_TRUE(entries.has_value()) << entries.error();
    ASSERT_EQ(entries->size(), 2u);
    for (const auto& entry : *entries) {
        // The entries were added without a name, so the user@host form takes its place.
        EXPECT_EQ(entry.name, "bob@h.example");
        if (entry.session_id == "one") {
            EXPECT_EQ(entry.password, "pw-SECRET-1");
            EXPECT_FALSE(entry.key_value.has_value());
        } else {
            EXPECT_EQ(entry.key_value, "-----BEGIN KEY----- SECRET-KEY -----END KEY-----");
            EXPECT_EQ(entry.key_path, "~/id");
        }
    }

    // Without the key the sealed fields read as absent.
    ASSERT_TRUE(secret_store_delete(kActiveSessionsKeyService, kActiveSessionsKeyUser).has_value());
    // The entries still parse, because a sealed field that cannot be opened is no error.
    auto keyless = read_active_sessions_file();
    ASSERT_TRUE(keyless.has_value());
    for (const auto& entry : *keyless) {
        EXPECT_FALSE(entry.password.has_value());
        EXPECT_FALSE(entry.key_value.has_value());
    }

    // Removal rewrites the file; a new key is made on the next need.
    {
        auto guard = lock_mcp_session_info();
        (void)mcp_session_info_remove(**guard, "two");
    }
    // The map still holds the plain password, so this write seals it under a newly created key and
    // does not depend on the deleted one.
    write_active_sessions_file();
    auto after = read_active_sessions_file();
    ASSERT_TRUE(after.has_value());
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ((*after)[0].password, "pw-SECRET-1");
}

// No window lock is held here: writing does not require one, and the text is read straight from
// the file instead of through the reader.
TEST_F(ActiveSessionsFileTest, FailuresLeaveTheOldFile) {
    add("one", SshAuthMethod::Password, std::nullopt);
    write_active_sessions_file();
    const std::string before = file_text();
    EXPECT_EQ(before.find("\"password\":"), std::string::npos) << "no password key without one";
    // A directory in the way of the temporary sibling makes the write fail, also for root.
    const auto tmp = std::filesystem::path(active_sessions_file_path().string() + ".tmp");
    // The temporary name becomes active-sessions.json.tmp. The child directory keeps it non-empty,
    // so a plain remove cannot clear it away.
    std::filesystem::create_directories(tmp / "blocker");
    clear_sessions();
    write_active_sessions_file();
    // The map is empty by now, so a successful write would have left "[]"; the unchanged text
    // shows that the failed one did not touch the file.
    EXPECT_EQ(file_text(), before);
    std::filesystem::remove_all(tmp);
    write_active_sessions_file();
    EXPECT_EQ(file_text(), "[]");
}

TEST_F(ActiveSessionsFileTest, NoSecretServiceLeavesSecretsOut) {
    // Stopped before the write, so the key lookup fails and the second pass runs without a key.
    m_keyring.stop();
    add("one", SshAuthMethod::Password, "pw-SECRET-2");
    write_active_sessions_file();
    const std::string text = file_text();
    EXPECT_EQ(text.find("SECRET"), std::string::npos);
    // The session is still listed: losing the keyring costs the secret, not the entry.
    EXPECT_NE(text.find("\"sessionId\": \"one\""), std::string::npos);
}

}  // namespace
}  // namespace vashel
