// The database commands on SQLite files, through the dispatcher as the front end calls them:
// connection texts, locations, paging and edits without a server.
#include <gtest/gtest.h>

#include "app/commands/command_test_support.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

using test::call_command;

// Connections are kept in registries that outlive a test, so the fixture disconnects its ids
// itself. TearDown runs before m_dirs is destroyed, which closes the pools while their directory
// still exists.
class DbSqliteCommands : public ::testing::Test {
  protected:
    // Replies are dropped because a test need not have connected all three ids. "bad" is listed
    // although its connects fail, since a failed connect still leaves its input registered.
    void TearDown() override {
        for (const char* id : {"s", "bad", "mem"})
            (void)call_command("db_disconnect", {{"configId", id}});
    }
    // For SQLite the host field carries the location: a plain path, a "sqlite:" text or
    // ":memory:". No database key is sent, which is why the connect reply shows null for it.
    Json args(const std::string& id, const std::string& host) {
        return Json{{"id", id},     {"name", "lite"}, {"driver", "sqlite"},
                    {"host", host}, {"port", 0},      {"user", ""}};
    }
    // Works on connection "s" only. CREATE TABLE needs `allow`, while plain INSERT and SELECT pass
    // without it. A refused statement marks the test failed but does not end it.
    Json run(const std::string& sql, bool allow = false) {
        const Reply r = call_command(
            "db_execute_query",
            {{"configId", "s"}, {"database", "main"}, {"sql", sql}, {"allowDdl", allow}});
        EXPECT_TRUE(r.ok) << sql << ": " << r.value.dump();
        return r.value;
    }
    // A value that is no string is dumped instead of read as one, so an unexpected reply shows up
    // as a failed comparison and not as an exception.
    std::string error(const std::string& command, Json a) {
        const Reply r = call_command(command, std::move(a));
        EXPECT_FALSE(r.ok) << r.value.dump();
        return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
    }
    test::PrivateConfigDirs m_dirs;
};

TEST_F(DbSqliteCommands, ConnectionTexts) {
    const auto file = m_dirs.root() / "created.db";
    // A test of a mistyped path leaves no empty database behind; a connect creates the file.
    EXPECT_EQ(error("db_test_connection", args("t", file.string())),
              "SQLite database file does not exist: " + file.string());
    // The prefix and the query are stripped before the file is looked for, so the message names
    // the same bare path as above.
    EXPECT_EQ(error("db_test_connection", args("t", "sqlite:" + file.string() + "?mode=rw")),
              "SQLite database file does not exist: " + file.string());
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(call_command("db_test_connection", args("t", ":memory:")).value, "ok");
    const std::string invalid =
        "Invalid connection string: unknown query parameter `journal` while parsing connection URL";
    EXPECT_EQ(error("db_connect", args("bad", "sqlite:x.db?journal=wal")), invalid);
    // The input stays registered; every pool build meets the same text.
    EXPECT_EQ(error("db_list_databases", {{"configId", "bad"}}), invalid);
    // The location is usable here, so the driver name alone can cause the refusal. Names are
    // matched by exact case: "postgres" is a driver, "Postgres" is not.
    Json upper = args("bad", file.string());
    upper["driver"] = "Postgres";
    EXPECT_EQ(error("db_connect", upper), "Unsupported database driver: Postgres");
    EXPECT_EQ(error("db_list_schemas", {{"configId", "never"}, {"database", "x"}}),
              "not connected: never");

    const Reply meta = call_command("db_connect", args("s", file.string()));
    ASSERT_TRUE(meta.ok) << meta.value.dump();
    EXPECT_TRUE(std::filesystem::exists(file)) << "a connect creates a missing file";
    EXPECT_EQ(call_command("db_test_connection", args("t", file.string())).value, "ok");
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(meta.value.dump(), R"({"id":"s","name":"lite","driver":"sqlite","host":")" +
                                     file.string() +
                                     R"(","port":0,"user":"","database":null,"connected":true})");
    EXPECT_EQ(call_command("db_list_databases", {{"configId", "s"}}).value.dump(),
              R"([{"name":"main"}])");
    EXPECT_EQ(call_command("db_list_schemas", {{"configId", "s"}, {"database", "x"}}).value.dump(),
              R"([{"name":"public"}])");

    // ":memory:" is one database for the connections of its pool.
    ASSERT_TRUE(call_command("db_connect", args("mem", ":memory:")).ok);
    // SQLite normally gives each connection its own in-memory database. The three calls below
    // would lose table m if a later one landed on a connection that did not share it.
    auto mem = [&](const std::string& sql) {
        return call_command(
            "db_execute_query",
            {{"configId", "mem"}, {"database", ""}, {"sql", sql}, {"allowDdl", true}});
    };
    ASSERT_TRUE(mem("CREATE TABLE m (a)").ok);
    ASSERT_TRUE(mem("INSERT INTO m VALUES (5)").ok);
    EXPECT_EQ(mem("SELECT a FROM m").value["rows"].dump(), R"([{"a":5}])");
}

TEST_F(DbSqliteCommands, PagingAndEdits) {
    ASSERT_TRUE(call_command("db_connect", args("s", (m_dirs.root() / "e.db").string())).ok);
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, d DATETIME)", true);
    // Gives ids 1 to 30 with names n1 to n30 and d left null. The batch at the end relies on ids
    // 2, 3 and 4 being taken.
    for (int i = 1; i <= 30; ++i) {
        run("INSERT INTO t (id, name) VALUES (" + std::to_string(i) + ", 'n" + std::to_string(i) +
            "')");
    }
    // Keys in `more` are laid over the base arguments, so a case names just what it changes. The
    // schema never reaches the SQL, as the executed text below shows.
    auto page = [&](Json more) {
        Json a = {{"configId", "s"}, {"database", "main"}, {"schema", "ignored"}, {"table", "t"}};
        for (auto it = more.begin(); it != more.end(); ++it)
            a[it.key()] = it.value();
        return call_command("db_query_table", a);
    };
    // The filter keeps ids 21 to 30. Names sort as text, descending: n30, n29, n28, and the limit
    // cuts there. OFFSET 0 is written out although no offset was given.
    const Reply p = page({{"orderBy", "name desc"}, {"limit", 3}, {"filter", "id > 20"}});
    ASSERT_TRUE(p.ok) << p.value.dump();
    EXPECT_EQ(p.value["executedSql"],
              R"(SELECT * FROM "t" WHERE id > 20 ORDER BY name desc LIMIT 3 OFFSET 0)");
    EXPECT_EQ(p.value["rows"][0]["name"], "n30");
    EXPECT_EQ(p.value["rows"].size(), 3u);
    EXPECT_EQ(page({{"orderBy", "x"}}).value,
              "ORDER BY column 'x' does not exist in t. Valid columns: id, name, d");

    // Edits take their table address inside `payload`, unlike db_query_table, which takes it
    // beside configId.
    auto edit = [&](const std::string& command, Json payload) {
        payload["database"] = "main";
        payload["schema"] = "ignored";
        payload["table"] = "t";
        return call_command(command, {{"configId", "s"}, {"payload", payload}});
    };
    EXPECT_EQ(edit("db_insert_row", {{"row", {{"id", 31}, {"d", "2024-03-09 10:15:00"}}}}).value,
              "ok");
    // A DATETIME column has numeric affinity in SQLite, yet text that does not look like a number
    // is stored unchanged, hence typeof "text". The row lists d before k although the SELECT names
    // k first.
    EXPECT_EQ(run("SELECT typeof(d) AS k, d FROM t WHERE id = 31")["rows"].dump(),
              R"([{"d":"2024-03-09 10:15:00","k":"text"}])");
    // A name alone does not identify a row: without the key column id the delete is refused, even
    // though n1 matches one row.
    EXPECT_EQ(edit("db_delete_rows", {{"ids", {{"name", "n1"}}}}).value,
              "missing primary key value for WHERE clause: id");
    EXPECT_EQ(edit("db_insert_row", {{"row", Json::array()}}).value, "no columns to insert");
    // Once the key column is set aside, `values` holds nothing to change. That counts as success,
    // not as an error like the empty insert above.
    EXPECT_EQ(edit("db_update_row", {{"primaryKey", {"id"}}, {"values", {{"id", 1}}}}).value, "ok");
    // Calls the command directly because `edit` would add the missing database field.
    const Reply bad_payload =
        call_command("db_update_row", {{"configId", "s"}, {"payload", {{"x", 1}}}});
    EXPECT_EQ(bad_payload.value,
              "invalid args `payload` for command `db_update_row`: missing field `database`");

    // A batch whose last entry fails leaves nothing behind.
    auto entry = [](Json more) {
        Json e = {{"database", "main"}, {"schema", "ignored"}, {"table", "t"}};
        for (auto it = more.begin(); it != more.end(); ++it)
            e[it.key()] = it.value();
        return e;
    };
    // The update of id 2 and the delete of id 4 are valid by themselves; the insert of id 3 breaks
    // the primary key.
    const Reply batch = call_command(
        "db_batch_save",
        {{"configId", "s"},
         {"database", "main"},
         {"updates",
          {entry({{"primaryKey", {"id"}}, {"values", {{"id", 2}, {"name", "changed"}}}})}},
         {"inserts", {entry({{"row", {{"id", 3}, {"name", "duplicate key"}}}})}},
         {"deletes", {entry({{"ids", {{"id", 4}}}})}}});
    ASSERT_FALSE(batch.ok);
    EXPECT_EQ(batch.value.get<std::string>().rfind("batch insert failed: ", 0), 0u)
        << batch.value.dump();
    // n2 shows that the update was undone, and the presence of n4 that the delete was.
    EXPECT_EQ(run("SELECT name FROM t WHERE id IN (2, 4) ORDER BY id")["rows"].dump(),
              R"([{"name":"n2"},{"name":"n4"}])");
}

}  // namespace
}  // namespace vashel
