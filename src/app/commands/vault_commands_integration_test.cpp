// The vault commands with a real Secret Service: vashel-invoke runs inside
// scripts/secret-service.sh (a private bus with an unlocked gnome-keyring).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "core/json.h"
#include "testing/test_support.h"
#include "vault/vault.h"

namespace vashel {
namespace {

// A `rememberVaultDuration` that still counts as in force, where the 1000 of the expired
// configuration does not.
constexpr int64_t kFarFuture = 9'000'000'000'000;

Json call(int id, const std::string& cmd, Json args) {
    return Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
}

// Seals one entry afresh on each call, so two configurations with the same password still hold
// separate blobs. The password itself is not part of the result; a test must pass it or rely on
// the remembered one.
Json config_with(const std::string& password, bool remember, int64_t until) {
    const VaultBlob blob = encrypt_vault({{"web", "Web", "hunter2"}}, password).value();
    return Json{
        {"vault", {{"salt", blob.salt}, {"nonce", blob.nonce}, {"ciphertext", blob.ciphertext}}},
        {"generalSettings", {{"rememberVault", remember}, {"rememberVaultDuration", until}}}};
}

class VaultKeyring : public ::testing::Test {
  protected:
    // Comes first because the variables below take their values from its path. Members are
    // destroyed in reverse order, so the environment is restored before the directory goes.
    test::TempDir m_dir;
    test::ScopedEnv m_home{"HOME", m_dir.path().string()};
    test::ScopedEnv m_xdg{"XDG_CONFIG_HOME", (m_dir.path() / "config").string()};
    test::ScopedEnv m_tmp{"TMPDIR", m_dir.path().string()};

    // Runs the calls in one vashel-invoke inside one private Secret Service.
    std::map<int, Json> invoke(const std::vector<Json>& calls, std::string* err = nullptr) {
        std::string input;
        for (const Json& c : calls)
            input += dump_compact(c) + "\n";
        // The script gets the binary as its argument; all calls go in as one JSON document per
        // line and share one process and one keyring.
        auto result = test::run_process(
            {"/bin/bash", (test::source_dir() / "scripts/secret-service.sh").string(),
             (test::binary_dir() / "src/app/vashel-invoke").string()},
            input, std::chrono::seconds(120));
        EXPECT_EQ(result.exit_code, 0) << result.err;
        if (err != nullptr) *err = result.err;
        std::map<int, Json> replies;
        size_t start = 0;
        while (start < result.out.size()) {
            size_t end = result.out.find('\n', start);
            // Accepts a last line that lacks its newline.
            if (end == std::string::npos) end = result.out.size();
            auto line = parse_json(std::string_view(result.out).substr(start, end - start));
            // Output that is not JSON or has no id is skipped, so a lost reply shows up later as a
            // missing map entry.
            if (line.has_value() && line->contains("id"))
                replies[line->at("id").get<int>()] = *line;
            start = end + 1;
        }
        return replies;
    }
};

// Turns a reply into one comparable line. A call without a reply gives a null value from the map,
// which reads as "error: null" here and fails the comparison with its cause visible.
std::string flags(const Json& reply) {
    if (!reply.contains("ok")) return "error: " + reply.dump();
    const Json& ok = reply["ok"];
    return fmt::format("entries={} default={} remembered={}", ok["entries"].size(),
                       ok["isDefaultPassword"].dump(), ok["isRemembered"].dump());
}

// The order of calls is the test: each one meets the keyring as the calls before it left it.
// Auto-unlock calls probe that state, while unlock and password change alter it.
TEST_F(VaultKeyring, RememberUseAndForgetTheMasterPassword) {
    const Json master = config_with("master", true, kFarFuture);
    const Json expired = config_with("master", true, 1000);
    const Json off = config_with("master", false, kFarFuture);
    const Json other = config_with("other", true, kFarFuture);
    const Json second = config_with("second", true, kFarFuture);
    std::string err;
    auto replies = invoke(
        {
            call(1, "vault_auto_unlock", {{"config", master}}),
            call(2, "vault_unlock",
                 {{"config", master}, {"password", "master"}, {"rememberVault", true}}),
            call(3, "vault_auto_unlock", {{"config", master}}),
            call(4, "vault_auto_unlock", {{"config", expired}}),
            call(5, "vault_auto_unlock", {{"config", off}}),
            call(6, "vault_auto_unlock", {{"config", other}}),
            call(7, "vault_auto_unlock", {{"config", master}}),
            // Remembering in force: the new password replaces the stored one.
            call(8, "vault_change_password",
                 {{"config", master}, {"currentPassword", "master"}, {"newPassword", "second"}}),
            call(9, "vault_auto_unlock", {{"config", second}}),
            // Not in force: the stored password is forgotten.
            call(10, "vault_change_password",
                 {{"config", off}, {"currentPassword", "master"}, {"newPassword", "third"}}),
            call(11, "vault_auto_unlock", {{"config", second}}),
            call(12, "vault_unlock",
                 {{"config", master}, {"password", "master"}, {"rememberVault", true}}),
            call(13, "vault_unlock",
                 {{"config", master}, {"password", "master"}, {"rememberVault", false}}),
            call(14, "vault_auto_unlock", {{"config", master}}),
        },
        &err);
    // Nothing is stored yet, and the default password does not open a vault sealed with "master".
    EXPECT_EQ(flags(replies[1]), "entries=0 default=false remembered=false");
    EXPECT_EQ(replies[2]["ok"]["isRemembered"], true) << replies[2].dump();
    EXPECT_EQ(flags(replies[3]), "entries=1 default=false remembered=true");
    EXPECT_EQ(replies[3]["ok"]["entries"][0]["secret"], "hunter2");
    // Calls 4 to 6 get nothing because remembering has expired, is switched off, or the stored
    // "master" does not fit the vault. None of them drops the stored password, as call 7 still
    // opens with it.
    EXPECT_EQ(flags(replies[4]), "entries=0 default=false remembered=false");
    EXPECT_EQ(flags(replies[5]), "entries=0 default=false remembered=false");
    EXPECT_EQ(flags(replies[6]), "entries=0 default=false remembered=false");
    EXPECT_EQ(flags(replies[7]), "entries=1 default=false remembered=true");
    EXPECT_TRUE(replies[8].contains("ok")) << replies[8].dump();
    // `second` was sealed separately, so opening it shows that the keyring now holds the new
    // password.
    EXPECT_EQ(flags(replies[9]), "entries=1 default=false remembered=true");
    EXPECT_TRUE(replies[10].contains("ok")) << replies[10].dump();
    // Call 9 opened this same configuration; only the password change in call 10, made with
    // remembering off, lies between.
    EXPECT_EQ(flags(replies[11]), "entries=0 default=false remembered=false");
    EXPECT_EQ(replies[12]["ok"]["isRemembered"], true);
    EXPECT_EQ(replies[13]["ok"]["isRemembered"], false);
    // Call 12 stored the password again and call 13, with `rememberVault` false, removed it.
    EXPECT_EQ(flags(replies[14]), "entries=0 default=false remembered=false");
    // A failure to reach the credential store would leave a line with this tag on stderr.
    EXPECT_EQ(err.find("[vault]"), std::string::npos) << err;
}

}  // namespace
}  // namespace vashel
