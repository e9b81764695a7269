#include "ssh/ssh_terminal_connect.h"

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
    ConnectionSettings defaults;
    defaults.keep_alive_interval_ms = 7000;
    defaults.connection_timeout_ms = 15000;
    defaults.compression = true;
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
    EXPECT_EQ(keepalive_seconds(500), 1u);
    EXPECT_EQ(keepalive_seconds(1000), 1u);
    EXPECT_EQ(keepalive_seconds(1500), 2u);
    EXPECT_EQ(keepalive_seconds(120000), 120u);
}

TEST(SshTerminalSettings, KnownHostDiffersByExactHostOrPort) {
    const KnownHost entry{"Example.org", 22, "fp"};
    EXPECT_FALSE(known_host_differs("Example.org", 22, entry));
    EXPECT_TRUE(known_host_differs("example.org", 22, entry));
    EXPECT_TRUE(known_host_differs("Example.org", 2222, entry));
}

}  // namespace
}  // namespace vashel
