/*
 * The audit and account command bodies are run through the command table against real files in a
 * temporary home directory. Each test prepares the log or token file, calls commands by name and
 * checks both the JSON reply and what is left on disk. Error texts are checked too, in full or by
 * their start, so changing their wording breaks these tests. No executor is involved: a body runs
 * on the test's own thread.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "audit/audit.h"
#include "config/paths.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

// Passes the name on to CommandArgs as well, because argument errors quote it. The default
// argument is an empty object, so a call without arguments has every key missing rather than null.
Expected<Json> call(std::string_view name, const Json& args = Json::object()) {
    const CommandEntry* entry = CommandTable::instance().find(name);
    EXPECT_NE(entry, nullptr) << name;
    return entry->body(CommandArgs(name, &args));
}

class AuditAccountCommands : public ::testing::Test {
  protected:
    // Must stay the first member: both environment overrides are built from its path, and members
    // are destroyed in reverse order, so the directory object outlives them.
    test::TempDir m_dir;
    test::ScopedEnv m_home{"HOME", m_dir.path().string()};
    test::ScopedEnv m_xdg{"XDG_CONFIG_HOME", (m_dir.path() / "config").string()};

    std::filesystem::path token_path() const { return m_dir.path() / ".vashel" / "device-token"; }
};

TEST_F(AuditAccountCommands, AuditLogReadAndClear) {
    // Nothing has written a log in the fresh directory yet, so this pins that a missing log reads
    // as an empty list and not as an error.
    auto empty = call("audit_log_read");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, Json::array());

    std::string content;
    // 2500 events lie between the default limit of 2000 and the 3000 asked for below, so the reads
    // show both a cut list and a complete one.
    for (int i = 0; i < 2500; ++i) {
        content += serialize_audit_event_json(
                       AuditEvent{static_cast<uint64_t>(i), "connect", "u", "h", "d", {}}) +
                   "\n";
    }
    std::filesystem::create_directories(config_dir());
    test::write_file(audit_log_path(), content);
    auto all = call("audit_log_read", Json{{"limit", nullptr}});
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 2000u);
    // The last line written has ts 2499 and comes back first, so the list runs from newest to
    // oldest and the limit drops the oldest events.
    EXPECT_EQ((*all)[0]["ts"], 2499);
    EXPECT_FALSE((*all)[0].contains("sessionId"));
    // Zero is a limit of its own and does not fall back to the default.
    EXPECT_EQ(call("audit_log_read", Json{{"limit", 0}}).value(), Json::array());
    EXPECT_EQ(call("audit_log_read", Json{{"limit", 3000}})->size(), 2500u);

    auto bad = call("audit_log_read", Json{{"limit", -1}});
    ASSERT_FALSE(bad.has_value());
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(bad.error().rfind("invalid args `limit` for command `audit_log_read`: ", 0), 0u);

    EXPECT_TRUE(call("audit_log_clear")->is_null());
    EXPECT_EQ(call("audit_log_read").value(), Json::array());
}

TEST_F(AuditAccountCommands, DeviceTokenLifecycle) {
    EXPECT_TRUE(call("account_read_token")->is_null());
    ASSERT_TRUE(call("account_write_token", Json{{"token", "abc"}}).has_value());
    EXPECT_EQ(test::read_file(token_path()), "abc");
    struct stat st {};
    ASSERT_EQ(::stat(token_path().c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: owner only, for
    // the file and, below, for its directory.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(token_path().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(call("account_read_token").value(), "abc");

    // Whitespace is trimmed at both ends but kept inside, so " \tx y \r\n" reads as "x y". A file
    // of whitespace alone counts as no token.
    const std::vector<std::pair<std::string, Json>> reads = {
        {"abc\n", "abc"}, {"", nullptr}, {"  \n\n ", nullptr}, {" \tx y \r\n", "x y"}};
    for (const auto& [content, want] : reads) {
        test::write_file(token_path(), content);
        EXPECT_EQ(call("account_read_token").value(), want) << content;
    }

    EXPECT_TRUE(call("account_delete_token")->is_null());
    // The second delete finds no file and still succeeds, so the command can be repeated.
    EXPECT_TRUE(call("account_delete_token")->is_null());
    EXPECT_FALSE(std::filesystem::exists(token_path()));
    EXPECT_TRUE(std::filesystem::exists(token_path().parent_path()));
}

TEST_F(AuditAccountCommands, TokenWriteNarrowsAndRefusesLinks) {
    std::filesystem::create_directories(token_path().parent_path());
    test::write_file(token_path(), "old token that is longer");
    // Starts from wider permissions, because a mode given when opening a file applies only if the
    // file is created; an existing one has to be narrowed explicitly.
    ASSERT_EQ(::chmod(token_path().c_str(), 0644), 0);
    ASSERT_TRUE(call("account_write_token", Json{{"token", ""}}).has_value());
    EXPECT_EQ(test::read_file(token_path()), "");
    struct stat st {};
    ASSERT_EQ(::stat(token_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link planted at the token's place is not followed.
    const auto target = m_dir.path() / "elsewhere";
    test::write_file(target, "keep");
    std::filesystem::remove(token_path());
    std::filesystem::create_symlink(target, token_path());
    auto linked = call("account_write_token", Json{{"token", "secret-token"}});
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().rfind("failed to write device token: ", 0), 0u);
    // The token itself must not leak into the error text, which may be shown or logged.
    EXPECT_EQ(linked.error().find("secret-token"), std::string::npos);
    // The failed write must also leave the link's target untouched, not truncated.
    EXPECT_EQ(test::read_file(target), "keep");
}

TEST_F(AuditAccountCommands, TokenErrors) {
    // .vashel is a file: the directory cannot be made.
    test::write_file(m_dir.path() / ".vashel", "");
    auto write = call("account_write_token", Json{{"token", "t"}});
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().rfind("failed to create .vashel dir: ", 0), 0u) << write.error();
    std::filesystem::remove(m_dir.path() / ".vashel");

    // A directory in the token's place.
    std::filesystem::create_directories(token_path());
    auto read = call("account_read_token");
    ASSERT_FALSE(read.has_value());
    // 21 is EISDIR on Linux, so the exact text holds for that platform.
    EXPECT_EQ(read.error(), "failed to read device token: Is a directory (os error 21)");
    auto del = call("account_delete_token");
    ASSERT_FALSE(del.has_value());
    EXPECT_EQ(del.error().rfind("failed to delete device token: ", 0), 0u);
    std::filesystem::remove(token_path());

    // The byte 0xff never occurs in valid UTF-8, so the read has to fail instead of returning a
    // string that JSON cannot carry.
    test::write_file(token_path(), "\xff");
    EXPECT_EQ(call("account_read_token").error(),
              "failed to read device token: stream did not contain valid UTF-8");

    auto missing = call("account_write_token");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().rfind("invalid args `token` for command `account_write_token`", 0),
              0u);
}

TEST_F(AuditAccountCommands, SpecialFilesInPlaceOfTheTokenAndTheLogFailAtOnce) {
    std::filesystem::create_directories(token_path().parent_path());
    std::filesystem::create_directories(config_dir());
    struct Case {
        std::filesystem::path path;
        std::string command;
        std::string error;
    };
    const Case cases[] = {
        {token_path(), "account_read_token", "failed to read device token: not a regular file"},
        {audit_log_path(), "audit_log_read", "open: not a regular file"},
    };
    for (const Case& c : cases) {
        // Opening a FIFO for reading normally blocks until a writer appears, and none does here,
        // so a plain open would hang the test.
        ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0);
        EXPECT_EQ(call(c.command).error(), c.error) << c.command;
        std::filesystem::remove(c.path);
        // /dev/zero never reaches an end, so reading it whole would not finish. Reaching it
        // through a link must give the same error as the FIFO.
        std::filesystem::create_symlink("/dev/zero", c.path);
        EXPECT_EQ(call(c.command).error(), c.error) << c.command;
        std::filesystem::remove(c.path);
    }
    // 70000 bytes exceed the limit of 65536, and the file is refused rather than cut to a shorter
    // token.
    test::write_file(token_path(), std::string(70000, 'a'));
    EXPECT_EQ(call("account_read_token").error(),
              "failed to read device token: file is larger than 65536 bytes");
}

TEST_F(AuditAccountCommands, ConsoleUrlComesFromTheEnvironmentOrTheSetting) {
    {
        // nullopt removes the variable for this scope, so the address has to come from elsewhere,
        // and only its scheme is checked.
        test::ScopedEnv unset("VASHEL_CONSOLE", std::nullopt);
        auto url = call("account_console_url");
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->get<std::string>().rfind("https://", 0), 0u);
    }
    for (const std::string value : {"", "http://localhost:3000"}) {
        test::ScopedEnv set("VASHEL_CONSOLE", value);
        // A value that is set comes back unchanged, and plain http is accepted here.
        EXPECT_EQ(call("account_console_url").value(), value);
    }
}

}  // namespace
}  // namespace vashel
