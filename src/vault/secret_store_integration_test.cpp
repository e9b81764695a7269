// Runs inside scripts/secret-service.sh: a private session bus with an unlocked gnome-keyring.
#include <gtest/gtest.h>

#include <cstdlib>

#include "vault/secret_store.h"
#include "vault/vault.h"

namespace vashel {
namespace {

class SecretServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal assertion in SetUp keeps the test body from running, so the keyring of an
        // ordinary desktop session is not written to.
        ASSERT_NE(std::getenv("VASHEL_SECRET_SERVICE_DIR"), nullptr)
            << "run this test through scripts/secret-service.sh";
    }
};

TEST_F(SecretServiceTest, StoreReadReplaceDelete) {
    const std::string service = "com.vashel.test";
    // An absent item must be a success that holds nothing. The test therefore needs a keyring
    // without leftovers from an earlier run.
    auto absent = secret_store_read(service, "alice");
    ASSERT_TRUE(absent.has_value()) << absent.error();
    EXPECT_FALSE(absent->has_value());

    // Multi-byte characters, quotes and a line break have to come back byte for byte.
    const std::string secret = "pä$$ wörd\nwith \"quotes\" and a line break";
    ASSERT_TRUE(secret_store_write(service, "alice", secret).has_value());
    // A second user under the same service shows that replacing and deleting touch one pair alone.
    ASSERT_TRUE(secret_store_write(service, "bob", "bob's").has_value());
    EXPECT_EQ(secret_store_read(service, "alice")->value_or(""), secret);

    ASSERT_TRUE(secret_store_write(service, "alice", "replaced").has_value());
    EXPECT_EQ(secret_store_read(service, "alice")->value_or(""), "replaced");

    ASSERT_TRUE(secret_store_delete(service, "alice").has_value());
    EXPECT_FALSE(secret_store_read(service, "alice")->has_value());
    EXPECT_TRUE(secret_store_delete(service, "alice").has_value());  // absent: no failure
    EXPECT_EQ(secret_store_read(service, "bob")->value_or(""), "bob's");
}

TEST_F(SecretServiceTest, RememberReadAndForgetTheMasterPassword) {
    ASSERT_TRUE(open_vault_keyring_entry().has_value());
    // The entry opens although no password is stored yet: opening checks the service, not the
    // item.
    EXPECT_FALSE(read_remembered_vault_password().has_value());

    // Remembering reports a failure on standard error, so an empty capture confirms that both
    // calls were silent.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(remember_vault_password("first master"));
    EXPECT_TRUE(remember_vault_password("second master"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_remembered_vault_password().value_or(""), "second master");
    // The item is the one other instances look for.
    EXPECT_EQ(secret_store_read("com.vashel.desktop", "vault-password")->value_or(""),
              "second master");

    forget_vault_password();
    EXPECT_FALSE(read_remembered_vault_password().has_value());
    forget_vault_password();  // nothing stored: quiet
}

}  // namespace
}  // namespace vashel
