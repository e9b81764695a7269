// The database commands against real PostgreSQL and MariaDB servers and SQLite files, driven
// through the dispatcher as the front end drives them, cross-checked with psql and mariadb.
#include <gtest/gtest.h>

#include <chrono>

#include "app/commands/db_test_helpers.h"
#include "config/config.h"
#include "config/vault.h"
#include "db/internal/db_state.h"

namespace vashel {
namespace {

using test::call_command;
using test::error_text;
using test::eventually;
using test::maria;
using test::maria_args;
using test::mariadb;
using test::ok_value;
using test::pg;
using test::pg_args;
using test::psql;

const auto* const kServers = ::testing::AddGlobalTestEnvironment(new test::DbServersEnvironment);

// Every test runs with a private HOME and configuration directory.
class DbCommands : public ::testing::Test {
  protected:
    void SetUp() override { db::db_settings_cache_clear_for_test(); }
    void TearDown() override {
        for (const std::string& id : m_connected)
            (void)call_command("db_disconnect", {{"configId", id}});
        db::db_settings_cache_clear_for_test();
    }
    Reply connect(Json args) {
        m_connected.push_back(args["id"].get<std::string>());
        return call_command("db_connect", std::move(args));
    }
    void write_config(const VashelConfig& config) {
        std::filesystem::create_directories(m_dirs.config_dir());
        ASSERT_TRUE(save_config(config).has_value());
        db::db_settings_cache_clear_for_test();
    }
    Json query(const std::string& id, const std::string& database, const std::string& sql,
               bool allow = false) {
        return ok_value(call_command(
            "db_execute_query",
            {{"configId", id}, {"database", database}, {"sql", sql}, {"allowDdl", allow}}));
    }
    test::PrivateConfigDirs m_dirs;
    std::vector<std::string> m_connected;
};

std::string pg_backends(const std::string& database) {
    return psql(
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = "
        "'vashel-db-client' AND datname = '" +
            database + "'",
        "postgres");
}

std::string maria_backends(const std::string& database) {
    return mariadb(
        "SELECT count(*) FROM information_schema.PROCESSLIST WHERE USER = 'vashel' "
        "AND DB = '" +
            database + "'",
        "mysql");
}

// ---- connecting ----

TEST_F(DbCommands, ConnectCasesPerEngine) {
    VashelConfig config = default_config();
    auto blob = encrypt_vault({{"pgv", "pg", pg().env("VASHEL_PG_PASSWORD")},
                               {"myv", "my", maria().env("VASHEL_MARIADB_PASSWORD")}},
                              "master pw");
    ASSERT_TRUE(blob.has_value());
    config.vault = blob.value();
    write_config(config);
    set_vault_session_password("master pw");

    struct Case {
        std::string name;
        Json args;
        std::string error;  // empty: connects
    };
    const std::string pg_pw = pg().env("VASHEL_PG_PASSWORD");
    const std::string my_pw = maria().env("VASHEL_MARIADB_PASSWORD");
    auto with = [](Json a, Json more) {
        for (auto it = more.begin(); it != more.end(); ++it)
            a[it.key()] = it.value();
        return a;
    };
    auto pg_tls = [&](Json more) {
        return with(pg_args("x"), with(Json{{"user", pg().env("VASHEL_PG_TLS_USER")},
                                            {"password", pg().env("VASHEL_PG_TLS_PASSWORD")}},
                                       std::move(more)));
    };
    auto my_tls = [&](Json more) {
        return with(maria_args("x"),
                    with(Json{{"user", maria().env("VASHEL_MARIADB_TLS_USER")},
                              {"password", maria().env("VASHEL_MARIADB_TLS_PASSWORD")}},
                         std::move(more)));
    };
    test::ScopedEnv no_root_cert("PGSSLROOTCERT", std::nullopt);
    Case cases[] = {
        {"pg right password", pg_args("x"), ""},
        {"pg wrong password", with(pg_args("x"), {{"password", "wrong"}}),
         "Failed to create pool: "},
        {"pg vault", with(pg_args("x"), {{"password", "wrong"}, {"vaultId", "pgv"}}), ""},
        {"pg unknown vault id", with(pg_args("x"), {{"vaultId", "nope"}}), "vault entry not found"},
        {"pg driver case", with(pg_args("x"), {{"driver", "Postgres"}}),
         "Unsupported database driver: Postgres"},
        {"pg tls Require", pg_tls({{"ssl", "Require"}}), ""},
        {"pg tls allow", pg_tls({{"ssl", "allow"}}), ""},
        {"pg tls disable", pg_tls({{"ssl", "disable"}}), "Failed to create pool: "},
        {"pg tls verify-full without CA", pg_tls({{"ssl", "verify-full"}}),
         "Failed to create pool: "},
        {"my right password", maria_args("x"), ""},
        {"my wrong password", with(maria_args("x"), {{"password", "wrong"}}),
         "Failed to create pool: "},
        {"my vault", with(maria_args("x"), {{"password", "wrong"}, {"vaultId", "myv"}}), ""},
        {"my unknown vault id", with(maria_args("x"), {{"vaultId", "nope"}}),
         "vault entry not found"},
        {"my tls Require", my_tls({{"ssl", "Require"}}), ""},
        {"my tls require", my_tls({{"ssl", "require"}}), ""},
        {"my tls disable", my_tls({{"ssl", "disable"}}), "Failed to create pool: "},
        {"my tls verify-full", my_tls({{"ssl", "verify-full"}}), "Failed to create pool: "},
        {"my tls verify-ca", my_tls({{"ssl", "verify-ca"}}), "Failed to create pool: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply r = connect(c.args);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok) << r.value.dump();
            EXPECT_EQ(r.value["connected"], true);
            EXPECT_EQ(r.value["database"], "vashel_test");
            EXPECT_TRUE(call_command("db_test_connection", c.args).ok);
        } else {
            const std::string text = error_text(r);
            EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
            for (const std::string& secret : {pg_pw, my_pw, std::string("master pw")}) {
                EXPECT_EQ(text.find(secret), std::string::npos) << text;
            }
            if (c.error == "vault entry not found") {
                EXPECT_EQ(error_text(call_command("db_list_databases", {{"configId", "x"}})),
                          "not connected: x");
            }
        }
        ASSERT_TRUE(call_command("db_disconnect", {{"configId", "x"}}).ok);
    }
    // verify-full against the server's own CA.
    test::ScopedEnv root_cert("PGSSLROOTCERT", pg().env("VASHEL_PG_CA"));
    EXPECT_TRUE(connect(pg_tls({{"ssl", "verify-full"}})).ok);
    reset_vault_session_for_test();
}

TEST_F(DbCommands, PostgresEnvironmentVariables) {
    {
        test::ScopedEnv host("PGHOST", "192.0.2.1");
        test::ScopedEnv hostaddr("PGHOSTADDR", "192.0.2.1");
        test::ScopedEnv port("PGPORT", "1");
        test::ScopedEnv user("PGUSER", "nobody");
        test::ScopedEnv app("PGAPPNAME", "other-app");
        test::ScopedEnv sslmode("PGSSLMODE", "verify-full");
        const Reply r = connect(pg_args("env", "postgres"));
        ASSERT_TRUE(r.ok) << r.value.dump();
    }
    EXPECT_EQ(psql("SELECT count(*) > 0 FROM pg_stat_activity WHERE application_name = "
                   "'vashel-db-client' AND usename = 'vashel'",
                   "postgres"),
              "t\n");
    {
        // PGDATABASE serves an absent database.
        test::ScopedEnv database("PGDATABASE", "vashel_test");
        Json args = pg_args("envdb");
        args.erase("database");
        ASSERT_TRUE(connect(args).ok);
        Json rows = query("envdb", "", "SELECT current_database() AS d")["rows"];
        EXPECT_EQ(rows[0]["d"], "vashel_test");
    }
    // A password-file line for this server is used; one for another port is not.
    const auto passfile = m_dirs.root() / "pgpass";
    auto try_passfile = [&](const std::string& line_port, const std::string& id) {
        test::write_file(passfile, "127.0.0.1:" + line_port +
                                       ":*:vashel:" + pg().env("VASHEL_PG_PASSWORD") + "\n");
        std::filesystem::permissions(
            passfile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        test::ScopedEnv pf("PGPASSFILE", passfile.string());
        Json args = pg_args(id);
        args.erase("password");
        return connect(args);
    };
    EXPECT_TRUE(try_passfile(pg().env("VASHEL_PG_PORT"), "pass1").ok);
    EXPECT_FALSE(try_passfile("1", "pass2").ok);
}

TEST_F(DbCommands, PoolsPerConnectionAndDatabase) {
    psql("CREATE DATABASE pool_a", "postgres");
    psql("CREATE DATABASE pool_b", "postgres");
    psql("CREATE DATABASE pool_c", "postgres");
    ASSERT_TRUE(connect(pg_args("pa", "pool_a")).ok);
    EXPECT_EQ(pg_backends("pool_a"), "1\n");
    // Another database name of the same connection gets its own pool.
    const Reply schemas =
        call_command("db_list_schemas", {{"configId", "pa"}, {"database", "pool_b"}});
    ASSERT_TRUE(schemas.ok) << schemas.value.dump();
    EXPECT_EQ(pg_backends("pool_b"), "1\n");
    // A second connect with another password keeps the pool it has.
    Json changed = pg_args("pa", "pool_a");
    changed["password"] = "changed";
    ASSERT_TRUE(connect(changed).ok);
    EXPECT_EQ(pg_backends("pool_a"), "1\n");
    ASSERT_TRUE(connect(pg_args("pc", "pool_c")).ok);
    ASSERT_TRUE(call_command("db_disconnect", {{"configId", "pa"}}).ok);
    EXPECT_EQ(eventually("0\n", [] { return pg_backends("pool_a"); }), "0\n");
    EXPECT_EQ(eventually("0\n", [] { return pg_backends("pool_b"); }), "0\n");
    EXPECT_EQ(pg_backends("pool_c"), "1\n");
    EXPECT_EQ(
        error_text(call_command("db_list_schemas", {{"configId", "pa"}, {"database", "pool_a"}})),
        "not connected: pa");
    EXPECT_TRUE(call_command("db_disconnect", {{"configId", "never"}}).ok);

    ASSERT_TRUE(connect(maria_args("ma")).ok);
    EXPECT_EQ(maria_backends("vashel_test"), "1\n");
    ASSERT_TRUE(call_command("db_disconnect", {{"configId", "ma"}}).ok);
    EXPECT_EQ(eventually("0\n", [] { return maria_backends("vashel_test"); }), "0\n");
}

TEST_F(DbCommands, TransactionLeftOpenIsRolledBackBeforeReuse) {
    VashelConfig config = default_config();
    config.db_client_settings.max_pool_size_per_connection = 1;
    write_config(config);
    for (const Json& args : {pg_args("tx"), maria_args("tx")}) {
        ASSERT_TRUE(connect(args).ok);
        const bool my = args["driver"] == "mysql";
        query("tx", "vashel_test", my ? "START TRANSACTION" : "BEGIN");
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        // The next command gets the same (only) connection, outside any transaction.
        Json rows = query("tx", "vashel_test",
                          my ? "SELECT @@in_transaction = 0 AS fresh"
                             : "SELECT statement_timestamp() - transaction_timestamp() < "
                               "interval '1 second' AS fresh")["rows"];
        EXPECT_EQ(rows[0]["fresh"], my ? Json(1) : Json(true)) << args["driver"];
        ASSERT_TRUE(call_command("db_disconnect", {{"configId", "tx"}}).ok);
    }
}

}  // namespace
}  // namespace vashel
