/*
 * Checks the value rules around a connect without starting a connect thread: fallbacks and clamps
 * of the settings, rounding of the keepalive interval, comparison of known hosts, conversion of a
 * saved connection, and the lookup of a vault secret. The vault test points the configuration
 * directory at a temporary one, so the user's own configuration does not affect it.
 */
#include "ssh/ssh_terminal_connect.h"

#include "ssh/ssh_connect.h"
#include "testing/test_support.h"

#include <gtest/gtest.h>

#include <optional>

namespace vashel {
namespace {

TEST(SshTerminalSettings, DefaultsAndClamps) {
    struct Case {
        std::optional<uint64_t> keepalive;
        std::optional<uint32_t> max_count;
        std::optional<uint64_t> ready_timeout;
        std::optional<bool> compression;
        EffectiveSshSettings expected;
    };
    // These values differ from the built-in 5000, 20000 and false, so the first row shows that the
    // configured ones are used.
    ConnectionSettings defaults;
    defaults.keep_alive_interval_ms = 7000;
    defaults.connection_timeout_ms = 15000;
    defaults.compression = true;
    // The rows are: nothing set, below the lower limits, above the upper limits, and within range
    // with the count and the timeout exactly on their upper limits.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, {7000, 10, 15000, true}},
        {100, 0, 10, false, {500, 1, 1000, false}},
        {999999, 5000, 999999, std::nullopt, {120000, 1000, 300000, true}},
        {1500, 1000, 300000, true, {1500, 1000, 300000, true}},
    };
    for (const Case& c : cases) {
        SshConnectionInput input;
        input.keep_alive_interval_ms = c.keepalive;
        input.max_keep_alive_count = c.max_count;
        input.ready_timeout_ms = c.ready_timeout;
        input.compression = c.compression;
        const EffectiveSshSettings got = effective_ssh_settings(input, defaults);
        EXPECT_EQ(got.keepalive_interval_ms, c.expected.keepalive_interval_ms);
        EXPECT_EQ(got.max_keepalive_failures, c.expected.max_keepalive_failures);
        EXPECT_EQ(got.connect_timeout_ms, c.expected.connect_timeout_ms);
        EXPECT_EQ(got.compression, c.expected.compression);
    }
    // Without a configured value the section defaults apply.
    const EffectiveSshSettings plain = effective_ssh_settings({}, ConnectionSettings{});
    EXPECT_EQ(plain.keepalive_interval_ms, 5000u);
    EXPECT_EQ(plain.connect_timeout_ms, 20000u);
    EXPECT_FALSE(plain.compression);
}

TEST(SshTerminalSettings, KeepaliveSecondsRoundUp) {
    // Plain division would give 0 here.
    EXPECT_EQ(keepalive_seconds(500), 1u);
    EXPECT_EQ(keepalive_seconds(1000), 1u);
    EXPECT_EQ(keepalive_seconds(1500), 2u);
    EXPECT_EQ(keepalive_seconds(120000), 120u);
}

TEST(SshTerminalSettings, KnownHostDiffersByExactHostOrPort) {
    const KnownHost entry{"Example.org", 22, "fp"};
    EXPECT_FALSE(known_host_differs("Example.org", 22, entry));
    // The comparison is case-sensitive, although host names are not, so a different spelling
    // counts as a different host.
    EXPECT_TRUE(known_host_differs("example.org", 22, entry));
    EXPECT_TRUE(known_host_differs("Example.org", 2222, entry));
}

}  // namespace
}  // namespace vashel

namespace vashel {
namespace {

TEST(SavedConnectionInput, SecurityTypeCompressionAndVaultEntry) {
    ConfigConnection saved;
    saved.name = "web";
    saved.host = "h";
    saved.port = 2222;
    saved.user = "u";
    saved.key_path = "~/.ssh/id";
    saved.vault_id = "v1";
    saved.ready_timeout_ms = 1500;
    ConnectionSettings settings;
    settings.compression = true;
    // The match on "key" is exact: a capital letter or an empty type falls back to password
    // authentication.
    const std::pair<const char*, SshAuthMethod> cases[] = {
        {"key", SshAuthMethod::Key},
        {"password", SshAuthMethod::Password},
        {"Key", SshAuthMethod::Password},
        {"", SshAuthMethod::Password},
    };
    for (const auto& [type, method] : cases) {
        saved.security_type = type;
        const SshConnectionInput input = saved_connection_input(saved, settings);
        EXPECT_EQ(input.security_type, method) << type;
        EXPECT_EQ(input.host, "h");
        EXPECT_EQ(input.port, 2222);
        EXPECT_EQ(input.key_path, std::optional<std::string>("~/.ssh/id"));
        EXPECT_EQ(input.vault_id, std::optional<std::string>("v1"));
        EXPECT_EQ(input.ready_timeout_ms, std::optional<uint64_t>(1500));
        EXPECT_EQ(input.compression, std::optional<bool>(true));
        // Not even the password method fills in a password; the input carries just the vault id,
        // for resolve_vault_secret to look up later.
        EXPECT_FALSE(input.password.has_value());
    }
}

TEST(SavedConnectionInput, VaultSecretFailureIsReported) {
    test::TempDir dir;
    test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    SshConnectionInput plain;
    plain.password = "given";
    // Without a vault id the call succeeds and leaves the given password alone.
    ASSERT_TRUE(resolve_vault_secret(plain).has_value());
    EXPECT_EQ(plain.password, std::optional<std::string>("given"));

    SshConnectionInput from_vault;
    from_vault.vault_id = "v1";
    auto resolved = resolve_vault_secret(from_vault);
    ASSERT_FALSE(resolved.has_value());
    // The temporary configuration directory holds no vault, so the lookup has to fail.
    EXPECT_EQ(resolved.error(), "vault is empty");
    // A failed lookup keeps the id in the input.
    EXPECT_EQ(from_vault.vault_id, std::optional<std::string>("v1"));
}

}  // namespace
}  // namespace vashel
