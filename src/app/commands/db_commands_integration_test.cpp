// The database commands against real PostgreSQL and MariaDB servers and SQLite files, driven
// through the dispatcher as the front end drives them, cross-checked with psql and mariadb.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "app/commands/db_test_helpers.h"
#include "config/config.h"
#include "db/internal/db_state.h"
#include "vault/vault.h"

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

// Registered during static initialisation, before the tests start; googletest then sets the
// environment up once for the whole program and deletes it itself, so the pointer is not freed
// here.
const auto* const kServers = ::testing::AddGlobalTestEnvironment(new test::DbServersEnvironment);

// Every test runs with a private HOME and configuration directory.
class DbCommands : public ::testing::Test {
  protected:
    // The settings cache belongs to the process and outlives a fixture. Without this a test could
    // run with the pool limits of an earlier test's configuration file.
    void SetUp() override { db::db_settings_cache_clear_for_test(); }
    // Disconnects every id a test tried, whether or not its connect succeeded. That is allowed,
    // because disconnecting an unknown or already closed id succeeds; the reply is ignored for the
    // same reason. Clearing the cache afterwards keeps this test's settings from the next one.
    void TearDown() override {
        for (const std::string& id : m_connected)
            (void)call_command("db_disconnect", {{"configId", id}});
        db::db_settings_cache_clear_for_test();
    }
    // The id is noted before the call, both because args is moved from afterwards and so that a
    // connect that fails halfway is still cleaned up. Tests that connect in another way have to
    // disconnect themselves.
    Reply connect(Json args) {
        m_connected.push_back(args["id"].get<std::string>());
        return call_command("db_connect", std::move(args));
    }
    // Saves the configuration and drops the cached settings, so the next command reads the new
    // file. Call it before connect when the pool size matters. ASSERT_TRUE leaves only this
    // helper, not the calling test.
    void write_config(const VashelConfig& config) {
        std::filesystem::create_directories(m_dirs.config_dir());
        ASSERT_TRUE(save_config(config).has_value());
        db::db_settings_cache_clear_for_test();
    }
    // For statements that must succeed; a test that expects an error calls the command itself.
    // DROP and DELETE need allow set to true, as the guard refuses them otherwise.
    Json query(const std::string& id, const std::string& database, const std::string& sql,
               bool allow = false) {
        return ok_value(call_command(
            "db_execute_query",
            {{"configId", id}, {"database", database}, {"sql", sql}, {"allowDdl", allow}}));
    }
    // Destroyed after TearDown, so the disconnects there still find the private directories.
    test::PrivateConfigDirs m_dirs;
    std::vector<std::string> m_connected;
};

// Counts the sessions the application holds on one database. The query runs in the postgres
// database, and psql does not carry this application name, so it does not count itself. The answer
// keeps psql's newline: "1\n" means one session.
std::string pg_backends(const std::string& database) {
    return psql(
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = "
        "'vashel-db-client' AND datname = '" +
            database + "'",
        "postgres");
}

// The process list has no application name, so sessions are told apart by user and database. The
// counting client itself sits in the mysql database and is therefore left out. As above, the
// answer ends with a newline.
std::string maria_backends(const std::string& database) {
    return mariadb(
        "SELECT count(*) FROM information_schema.PROCESSLIST WHERE USER = 'vashel' "
        "AND DB = '" +
            database + "'",
        "mysql");
}

// ---- connecting ----

// Sends standard error to a file while it lives.
class StderrCapture {
  public:
    // Works on descriptor 2 itself, so output from C code, C++ streams and libraries is caught
    // alike. The flush first sends text that is already buffered to the old target. Once dup2 has
    // copied the descriptor, fd can be closed; descriptor 2 keeps the file open.
    explicit StderrCapture(const std::filesystem::path& file) {
        std::fflush(stderr);
        m_saved = ::dup(2);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // Flushes while descriptor 2 is still the file, then puts the saved target back. The file is
    // complete after this has run, not before.
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
    }
    // A copy would restore and close the same saved descriptor a second time.
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

  private:
    // The descriptor of the former standard error, owned by this object.
    int m_saved = -1;
};

// Walks through passwords, vault entries, driver names and TLS modes on both servers, and checks
// that no password shows up in an error or in the log.
TEST_F(DbCommands, ConnectCasesPerEngine) {
    VashelConfig config = default_config();
    // The vault holds the right passwords under pgv and myv. The vault cases below send the
    // password "wrong" along with such an id, so they can connect only if the vault entry takes
    // precedence.
    auto blob = encrypt_vault({{"pgv", "pg", pg().env("VASHEL_PG_PASSWORD")},
                               {"myv", "my", maria().env("VASHEL_MARIADB_PASSWORD")}},
                              "master pw");
    ASSERT_TRUE(blob.has_value());
    config.vault = blob.value();
    write_config(config);
    // Lets the commands open the vault just written. It is process-wide state, which is why the
    // test resets it at the end.
    set_vault_session_password("master pw");

    struct Case {
        std::string name;
        Json args;
        std::string error;  // empty: connects
    };
    const std::string pg_pw = pg().env("VASHEL_PG_PASSWORD");
    const std::string my_pw = maria().env("VASHEL_MARIADB_PASSWORD");
    // Returns a copy of a in which the members of more replace or extend its own. With the
    // password member set to "wrong", for instance, everything else of pg_args stays. Taking a by
    // value keeps the original unchanged.
    auto with = [](Json a, Json more) {
        for (auto it = more.begin(); it != more.end(); ++it)
            a[it.key()] = it.value();
        return a;
    };
    // The inner call puts more on top of the TLS account, the outer one puts the result on top of
    // the usual arguments. A case can therefore override the account too. The account is one the
    // server refuses without TLS, which the disable case relies on.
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
    // The PostgreSQL client library takes its root certificate from this variable. It has to be
    // unset for the verify-full case below to fail for want of a CA, whatever environment the
    // tests run in.
    test::ScopedEnv no_root_cert("PGSSLROOTCERT", std::nullopt);
    // A non-empty error is the beginning of the expected text, since the driver's own message
    // follows "Failed to create pool: ". The cases also fix what is case-sensitive: the driver
    // "Postgres" is refused, while the ssl mode is accepted both as "Require" and as "require".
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
    // Everything written to standard error meanwhile is kept to look for secrets.
    const auto captured = m_dirs.root() / "stderr.txt";
    // Held by pointer so that the capture can be ended in the middle of the test, before its file
    // is read.
    auto capture = std::make_unique<StderrCapture>(captured);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply r = connect(c.args);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok) << r.value.dump();
            EXPECT_EQ(r.value["connected"], true);
            EXPECT_EQ(r.value["database"], "vashel_test");
            // The same arguments must pass the plain test as well, while the pool for this id is
            // open.
            EXPECT_TRUE(call_command("db_test_connection", c.args).ok);
        } else {
            const std::string text = error_text(r);
            // rfind with position 0 can match at the start only, so this checks a prefix.
            EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
            for (const std::string& secret : {pg_pw, my_pw, std::string("master pw")}) {
                EXPECT_EQ(text.find(secret), std::string::npos) << text;
            }
            // A failed vault lookup must leave nothing registered under the id: a later command
            // still finds it not connected.
            if (c.error == "vault entry not found") {
                EXPECT_EQ(error_text(call_command("db_list_databases", {{"configId", "x"}})),
                          "not connected: x");
            }
        }
        // All cases share the id x, and a connect for a connected id keeps the pool it has.
        // Without this disconnect, the case after a successful one would be answered from the old
        // pool and prove nothing.
        ASSERT_TRUE(call_command("db_disconnect", {{"configId", "x"}}).ok);
    }
    // Ends the capture, which flushes the file and gives failure messages their usual place again.
    capture.reset();
    const std::string logged = test::read_file(captured);
    for (const std::string& secret : {pg_pw, my_pw, pg().env("VASHEL_PG_TLS_PASSWORD"),
                                      maria().env("VASHEL_MARIADB_TLS_PASSWORD")}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
    }
    // verify-full against the server's own CA.
    test::ScopedEnv root_cert("PGSSLROOTCERT", pg().env("VASHEL_PG_CA"));
    // The same arguments failed in the loop above; the CA in PGSSLROOTCERT is the one difference.
    EXPECT_TRUE(connect(pg_tls({{"ssl", "verify-full"}})).ok);
    reset_vault_session_for_test();
}

// The PostgreSQL client library fills in missing settings from PG* variables. The test fixes which
// side wins: a value given in the arguments beats its variable, and a value left out may come from
// it.
TEST_F(DbCommands, PostgresEnvironmentVariables) {
    {
        // Each of these would break the connection or change its name if it got through.
        // PGHOSTADDR matters separately from PGHOST, because the library prefers it over a host
        // name when it connects.
        test::ScopedEnv host("PGHOST", "192.0.2.1");
        test::ScopedEnv hostaddr("PGHOSTADDR", "192.0.2.1");
        test::ScopedEnv port("PGPORT", "1");
        test::ScopedEnv user("PGUSER", "nobody");
        test::ScopedEnv app("PGAPPNAME", "other-app");
        test::ScopedEnv sslmode("PGSSLMODE", "verify-full");
        const Reply r = connect(pg_args("env", "postgres"));
        ASSERT_TRUE(r.ok) << r.value.dump();
    }
    // Runs after the block, since psql reads the same variables and would itself be misdirected.
    // The connection made inside the block is still open, so its session can be found under the
    // application's own name and the user from the arguments.
    EXPECT_EQ(psql("SELECT count(*) > 0 FROM pg_stat_activity WHERE application_name = "
                   "'vashel-db-client' AND usename = 'vashel'",
                   "postgres"),
              "t\n");
    {
        // PGDATABASE serves an absent database.
        test::ScopedEnv database("PGDATABASE", "vashel_test");
        Json args = pg_args("envdb");
        // The key is removed, not set to null, so the command sees no database at all.
        args.erase("database");
        ASSERT_TRUE(connect(args).ok);
        Json rows = query("envdb", "", "SELECT current_database() AS d")["rows"];
        EXPECT_EQ(rows[0]["d"], "vashel_test");
    }
    // A password-file line for this server is used; one for another port is not.
    const auto passfile = m_dirs.root() / "pgpass";
    // Writes a one-line password file in the form host:port:database:user:password, where *
    // matches any database, and connects with no password in the arguments. Only the port in the
    // line varies between the two calls.
    auto try_passfile = [&](const std::string& line_port, const std::string& id) {
        test::write_file(passfile, "127.0.0.1:" + line_port +
                                       ":*:vashel:" + pg().env("VASHEL_PG_PASSWORD") + "\n");
        // The PostgreSQL client library ignores a password file that group or others can read, so
        // the mode has to be owner read and write.
        std::filesystem::permissions(
            passfile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        // Lives until the connect below has returned, and is then put back.
        test::ScopedEnv pf("PGPASSFILE", passfile.string());
        Json args = pg_args(id);
        args.erase("password");
        return connect(args);
    };
    EXPECT_TRUE(try_passfile(pg().env("VASHEL_PG_PORT"), "pass1").ok);
    // The line is for port 1 and does not match the server, so no password is found and the server
    // refuses the login.
    EXPECT_FALSE(try_passfile("1", "pass2").ok);
}

// Follows the number of server sessions to show how pools are keyed: by connection id together
// with database name. Disconnecting an id closes all its pools and leaves those of other ids
// alone.
TEST_F(DbCommands, PoolsPerConnectionAndDatabase) {
    // Databases of its own, so that sessions of other tests do not enter the counts.
    psql("CREATE DATABASE pool_a", "postgres");
    psql("CREATE DATABASE pool_b", "postgres");
    psql("CREATE DATABASE pool_c", "postgres");
    ASSERT_TRUE(connect(pg_args("pa", "pool_a")).ok);
    // Connecting opens one session, not the full size of the pool.
    EXPECT_EQ(pg_backends("pool_a"), "1\n");
    // Another database name of the same connection gets its own pool.
    const Reply schemas =
        call_command("db_list_schemas", {{"configId", "pa"}, {"database", "pool_b"}});
    ASSERT_TRUE(schemas.ok) << schemas.value.dump();
    EXPECT_EQ(pg_backends("pool_b"), "1\n");
    // A second connect with another password keeps the pool it has.
    Json changed = pg_args("pa", "pool_a");
    // This password is wrong, yet the connect succeeds: the id already has a pool, and no new
    // login is made. To use changed credentials, a caller has to disconnect first.
    changed["password"] = "changed";
    ASSERT_TRUE(connect(changed).ok);
    EXPECT_EQ(pg_backends("pool_a"), "1\n");
    ASSERT_TRUE(connect(pg_args("pc", "pool_c")).ok);
    ASSERT_TRUE(call_command("db_disconnect", {{"configId", "pa"}}).ok);
    // The server notices a closed connection a little later than the client closes it, so the
    // count is polled. Both databases used under the id pa have to reach zero.
    EXPECT_EQ(eventually("0\n", [] { return pg_backends("pool_a"); }), "0\n");
    EXPECT_EQ(eventually("0\n", [] { return pg_backends("pool_b"); }), "0\n");
    // The pool under the other id must have survived.
    EXPECT_EQ(pg_backends("pool_c"), "1\n");
    EXPECT_EQ(
        error_text(call_command("db_list_schemas", {{"configId", "pa"}, {"database", "pool_a"}})),
        "not connected: pa");
    // Disconnecting an id that was not connected counts as success; TearDown depends on it.
    EXPECT_TRUE(call_command("db_disconnect", {{"configId", "never"}}).ok);

    // The same life cycle on MariaDB, with one database.
    ASSERT_TRUE(connect(maria_args("ma")).ok);
    EXPECT_EQ(maria_backends("vashel_test"), "1\n");
    ASSERT_TRUE(call_command("db_disconnect", {{"configId", "ma"}}).ok);
    EXPECT_EQ(eventually("0\n", [] { return maria_backends("vashel_test"); }), "0\n");
}

// A user may type BEGIN and not finish. The next command on that pooled connection must not find
// itself inside the old transaction.
TEST_F(DbCommands, TransactionLeftOpenIsRolledBackBeforeReuse) {
    VashelConfig config = default_config();
    // With a pool of one, the second query cannot be served by another connection, which would
    // hide a transaction left open.
    config.db_client_settings.max_pool_size_per_connection = 1;
    write_config(config);
    for (const Json& args : {pg_args("tx"), maria_args("tx")}) {
        ASSERT_TRUE(connect(args).ok);
        const bool my = args["driver"] == "mysql";
        query("tx", "vashel_test", my ? "START TRANSACTION" : "BEGIN");
        // Longer than the one second the PostgreSQL check allows. In a transaction left open,
        // transaction_timestamp() would stand still at BEGIN and lie at least 1.2 s behind
        // statement_timestamp(); in a new one the two are nearly equal. MariaDB is asked directly
        // through @@in_transaction.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        // The next command gets the same (only) connection, outside any transaction.
        Json rows = query("tx", "vashel_test",
                          my ? "SELECT @@in_transaction = 0 AS fresh"
                             : "SELECT statement_timestamp() - transaction_timestamp() < "
                               "interval '1 second' AS fresh")["rows"];
        // MariaDB has no boolean result type, so its comparison yields the number 1 where
        // PostgreSQL yields true.
        EXPECT_EQ(rows[0]["fresh"], my ? Json(1) : Json(true)) << args["driver"];
        ASSERT_TRUE(call_command("db_disconnect", {{"configId", "tx"}}).ok);
    }
}

// ---- rows to JSON ----

TEST_F(DbCommands, PostgresTypesReadExactly) {
    // citext and the enum get their type numbers from the server when they are created, so a fixed
    // table of built-in types cannot cover them.
    psql("CREATE EXTENSION IF NOT EXISTS citext; CREATE TYPE mood AS ENUM ('sad', 'happy');");
    psql(R"(CREATE TABLE types (id int PRIMARY KEY, b bool, i2 int2, i4 int4, i8 int8, f4 float4,
        f8 float8, n numeric, n40 numeric, t text, c char(3), ts timestamp, tstz timestamptz,
        d date, tm time, tmtz timetz, u uuid, j json, jb jsonb, by bytea, ct citext, m mood,
        arr text[], iv interval, mo money))");
    // Row 1 holds ordinary and extreme values, row 2 nothing but nulls, row 3 the special ones:
    // NaN, infinity, empty strings and arrays, 24:00:00. The time zone is that of the inserting
    // session: 03:04:05 at +05:30 is 21:34:05 UTC on the day before, which is what tstz must read.
    psql(R"(SET TimeZone = 'Asia/Kolkata'; INSERT INTO types VALUES
        (1, true, -32768, 2147483647, 9223372036854775807, 0.1, 0.1, 1.50,
         1234567890123456789012345678901234567890, 'it''s', 'ab', '2024-01-02 03:04:05.678',
         '2024-01-02 03:04:05.9', '2024-01-02', '03:04:05.5', '03:04:05+02',
         'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11', '{"b":1,"a":[1,2],"b":3}', '{"b":1,"a":2}',
         '\x00ff', 'CiText', 'happy', '{a,b}', '1 day 02:00:00', 12.5),
        (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
         NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
        (3, false, 0, 0, -9223372036854775808, 'NaN', 'Infinity', 'NaN', 0, '', 'x',
         'infinity', '-infinity', 'infinity', '24:00:00', '00:00:00-01', NULL, '[]', 'null',
         '\x', '', 'sad', '{}', '-3 mons', -1))");
    // The rules this text fixes: fractions of a second are cut, not rounded (.9 stays at :05); a
    // float4 of 0.1 shows its double value; NaN and Infinity become null in float columns, but
    // numeric stays text and keeps "NaN"; bytea is base64, so 00 ff gives AP8=; timetz loses its
    // offset; of duplicate json keys the last one wins; char(3) keeps its padding. Object keys
    // come out sorted.
    const std::string expected_dump =
        R"([{"arr":"{a,b}","b":true,"by":"AP8=","c":"ab ","ct":"CiText","d":"2024-01-02","f4":0.10000000149011612,"f8":0.1,"i2":-32768,"i4":2147483647,"i8":9223372036854775807,"id":1,"iv":"1 day 02:00:00","j":{"a":[1,2],"b":3},"jb":{"a":2,"b":1},"m":"happy","mo":"$12.50","n":"1.50","n40":"1234567890123456789012345678901234567890","t":"it's","tm":"03:04:05","tmtz":"03:04:05","ts":"2024-01-02 03:04:05","tstz":"2024-01-01 21:34:05","u":"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},{"arr":null,"b":null,"by":null,"c":null,"ct":null,"d":null,"f4":null,"f8":null,"i2":null,"i4":null,"i8":null,"id":2,"iv":null,"j":null,"jb":null,"m":null,"mo":null,"n":null,"n40":null,"t":null,"tm":null,"tmtz":null,"ts":null,"tstz":null,"u":null},{"arr":"{}","b":false,"by":"","c":"x  ","ct":"","d":"infinity","f4":null,"f8":null,"i2":0,"i4":0,"i8":-9223372036854775808,"id":3,"iv":"-3 mons","j":[],"jb":null,"m":"sad","mo":"-$1.00","n":"NaN","n40":"0","t":"","tm":"24:00:00","tmtz":"00:00:00","ts":"infinity","tstz":"-infinity","u":null}])";
    // The readings do not depend on the session's output settings.
    for (const char* options : {"",
                                "-c DateStyle=German -c TimeZone=Asia/Tokyo "
                                "-c extra_float_digits=-3 -c bytea_output=escape"}) {
        SCOPED_TRACE(options);
        // PGOPTIONS is applied when a session starts, so it must be set before the connect. The
        // second round changes date style, time zone, float digits and bytea format, and still has
        // to give the same dump.
        test::ScopedEnv pgoptions("PGOPTIONS", std::string(options));
        ASSERT_TRUE(connect(pg_args("types")).ok);
        Json result = query("types", "vashel_test", "SELECT * FROM types ORDER BY id");
        EXPECT_EQ(result["rows"].dump(), expected_dump);
        // The columns keep the order of the table, unlike the sorted keys of a row. Built-in types
        // are named in capitals, an array adds [], and citext and the enum keep the names they
        // were created with.
        std::vector<std::string> types;
        for (const Json& c : result["columns"])
            types.push_back(c["dataType"].get<std::string>());
        EXPECT_EQ(types, (std::vector<std::string>{
                             "INT4",   "BOOL",      "INT2",        "INT4",     "INT8",
                             "FLOAT4", "FLOAT8",    "NUMERIC",     "NUMERIC",  "TEXT",
                             "CHAR",   "TIMESTAMP", "TIMESTAMPTZ", "DATE",     "TIME",
                             "TIMETZ", "UUID",      "JSON",        "JSONB",    "BYTEA",
                             "citext", "mood",      "TEXT[]",      "INTERVAL", "MONEY"}));
        // Closes the session, so that the next round logs in with its own PGOPTIONS. A connect for
        // an id still connected would keep the old one.
        ASSERT_TRUE(call_command("db_disconnect", {{"configId", "types"}}).ok);
    }
    // The texts answered for types read as text are psql's.
    EXPECT_EQ(psql("SELECT n, n40, arr, iv, mo FROM types WHERE id = 1"),
              "1.50|1234567890123456789012345678901234567890|{a,b}|1 day 02:00:00|$12.50\n");
}

TEST_F(DbCommands, MariaDbTypesReadExactly) {
    // bo and ti differ in display width alone: TINYINT(1) is to be read as a boolean, plain
    // TINYINT as a number.
    mariadb(R"(CREATE TABLE types (id INT PRIMARY KEY, bo TINYINT(1), ti TINYINT, si SMALLINT,
        mi MEDIUMINT, i INT, bi BIGINT, ubi BIGINT UNSIGNED, f FLOAT, d DOUBLE, de DECIMAL(10,2),
        c CHAR(3), vc VARCHAR(20), tt TINYTEXT, tx TEXT, mt MEDIUMTEXT, lt LONGTEXT, bin BINARY(2),
        vb VARBINARY(4), bl BLOB, dt DATETIME(3), ts TIMESTAMP NULL, dd DATE, tm TIME, yr YEAR,
        bt BIT(10), js JSON, en ENUM('a','b'), st SET('x','y'), g GEOMETRY)
        DEFAULT CHARSET=utf8mb4)");
    // The empty sql_mode turns off strict checking for this session, so that row 3 can hold zero
    // dates. Row 1 takes the extremes of the integer types; the unsigned one,
    // 18446744073709551615, does not fit a signed 64-bit number.
    mariadb(R"(SET sql_mode = ''; INSERT INTO types VALUES
        (1, 1, -128, -32768, -8388608, -2147483648, -9223372036854775808, 18446744073709551615,
         0.1, 0.1, 12.5, 'ab', 'it''s ünï', 'tiny', 'text', 'medium', 'long', 0x00ff, 0x0102,
         'blob', '2024-01-02 03:04:05.678', '2024-01-02 03:04:05', '2024-01-02', '25:00:00',
         2024, b'1000000001', '{"b":1,"a":2}', 'b', 'x,y', ST_GeomFromText('POINT(1 2)')),
        (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
         NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
        (3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '', '', '', '', '', '', '', '', '',
         '0000-00-00 00:00:00', '0000-00-00 00:00:00', '0000-00-00', '-01:00:00', 0, b'0', '[]',
         'a', '', NULL))");
    // The server's own base64 of the point is the reference, so the test need not spell out the
    // binary layout of a geometry.
    const std::string geometry = mariadb("SELECT TO_BASE64(g) FROM types WHERE id = 1");
    ASSERT_TRUE(connect(maria_args("types")).ok);
    Json result = query("types", "vashel_test", "SELECT * FROM types ORDER BY id");
    ASSERT_EQ(result["rows"].size(), 3u);
    Json row1 = result["rows"][0];
    // The client's output ends in a newline, which is cut off before comparing.
    EXPECT_EQ(row1["g"], geometry.substr(0, geometry.size() - 1));
    // Taken out after its own check, so that the rest of the row can be compared as one text.
    row1.erase("g");
    // The BIT value 1000000001 in binary is 512 + 1 = 513. The DATETIME is read as written,
    // without its fraction. The TIMESTAMP comes back three hours earlier, because the inserting
    // session was three hours ahead of the UTC session that reads it.
    EXPECT_EQ(
        row1.dump(),
        R"({"bi":-9223372036854775808,"bin":"AP8=","bl":"YmxvYg==","bo":true,"bt":513,"c":"ab","d":0.1,"dd":"2024-01-02","de":"12.50","dt":"2024-01-02 03:04:05","en":"b","f":0.10000000149011612,"i":-2147483648,"id":1,"js":{"a":2,"b":1},"lt":"long","mi":-8388608,"mt":"medium","si":-32768,"st":"x,y","ti":-128,"tm":"25:00:00","ts":"2024-01-02 00:04:05","tt":"tiny","tx":"text","ubi":18446744073709551615,"vb":"AQI=","vc":"it's ünï","yr":2024})");
    // Row 2 must be null throughout, apart from its id.
    for (auto it = result["rows"][1].begin(); it != result["rows"][1].end(); ++it) {
        if (it.key() != "id") {
            EXPECT_TRUE(it.value().is_null()) << it.key();
        }
    }
    const Json& row3 = result["rows"][2];
    // A zero date is passed on as text. The DATETIME(3) column shows its three fraction digits
    // here, although they are dropped from the real date in row 1.
    EXPECT_EQ(row3["dt"], "0000-00-00 00:00:00.000");
    EXPECT_EQ(row3["ts"], "0000-00-00 00:00:00");
    EXPECT_EQ(row3["dd"], "0000-00-00");
    EXPECT_EQ(row3["tm"], "-01:00:00");
    // TINYINT(1) gives false for 0, not the number.
    EXPECT_EQ(row3["bo"], false);
    EXPECT_EQ(row3["js"], Json::array());
    // In table order, with the boolean and the unsigned type told apart from their base types.
    std::vector<std::string> types;
    for (const Json& c : result["columns"])
        types.push_back(c["dataType"].get<std::string>());
    EXPECT_EQ(types,
              (std::vector<std::string>{"INT",       "BOOLEAN",   "TINYINT",   "SMALLINT",
                                        "MEDIUMINT", "INT",       "BIGINT",    "BIGINT UNSIGNED",
                                        "FLOAT",     "DOUBLE",    "DECIMAL",   "CHAR",
                                        "VARCHAR",   "TINYTEXT",  "TEXT",      "MEDIUMTEXT",
                                        "LONGTEXT",  "BINARY",    "VARBINARY", "BLOB",
                                        "DATETIME",  "TIMESTAMP", "DATE",      "TIME",
                                        "YEAR",      "BIT",       "JSON",      "ENUM",
                                        "SET",       "GEOMETRY"}));
    // The session runs in UTC with utf8mb4 whatever the server's defaults.
    Json session = query("types", "vashel_test",
                         "SELECT @@session.time_zone AS tz, @@character_set_results AS cs");
    EXPECT_EQ(session["rows"][0]["tz"], "+00:00");
    EXPECT_EQ(session["rows"][0]["cs"], "utf8mb4");
    // Compares two of the values with the command-line client, which separates columns by tabs.
    EXPECT_EQ(mariadb("SELECT de, ubi FROM types WHERE id = 1"), "12.50\t18446744073709551615\n");
}

// ---- free queries on all three engines ----

struct Engine {
    // Names the engine in traces and ids, and lets tests branch on dialect.
    std::string name;
    // Builds the db_connect arguments for the given connection id.
    std::function<Json(const std::string&)> args;
};

// The order is relied upon: other tests take the SQLite entry as element 2. The path is captured
// by value because the lambda is called after this function has returned, when the reference
// parameter can no longer be used.
std::vector<Engine> engines(const std::filesystem::path& sqlite_file) {
    return {
        {"postgres", [](const std::string& id) { return pg_args(id); }},
        {"mysql", [](const std::string& id) { return maria_args(id); }},
        {"sqlite",
         [sqlite_file](const std::string& id) {
             // SQLite has no server, so the host member carries the path of the database file;
             // port and user are sent merely because the command requires them.
             return Json{{"id", id},           {"name", "lite"},
                         {"driver", "sqlite"}, {"host", sqlite_file.string()},
                         {"port", 0},          {"user", ""}};
         }},
    };
}

// Runs one list of statements against all three engines and expects the same rows, the same error
// beginnings and the same guard everywhere.
TEST_F(DbCommands, FreeQueryCasesOnAllEngines) {
    for (const Engine& e : engines(m_dirs.root() / "q.db")) {
        SCOPED_TRACE(e.name);
        const std::string id = "q-" + e.name;
        ASSERT_TRUE(connect(e.args(id)).ok);
        // Returns the raw reply, as some of the cases must fail. SQLite is given the database name
        // vashel_test too and works with its one file.
        auto run = [&](const std::string& sql, bool allow = false) {
            return call_command(
                "db_execute_query",
                {{"configId", id}, {"database", "vashel_test"}, {"sql", sql}, {"allowDdl", allow}});
        };
        ASSERT_TRUE(run("CREATE TABLE qt (a int, b text)", true).ok);
        ASSERT_TRUE(run("INSERT INTO qt VALUES (1, 'x')").ok);
        const std::string guard =
            "Destructive operation detected. Set allowDdl=true to confirm execution.";
        // The cases run in order on one table, so the UPDATE comes after the SELECT that still
        // expects 'x'. Curly quotes become straight ones, and a leading no-break space does not
        // hide a delete. Of two columns with the same name the later value stays. Two statements
        // in one text fail even with allowDdl: as "query failed" after a SELECT, as "execute
        // failed" after an INSERT.
        struct Case {
            std::string sql;
            bool allow;
            std::string want;  // the rows' dump, or the error's beginning
            bool ok;
        } cases[] = {
            {"  SELECT 1 AS a  ", false, R"([{"a":1}])", true},
            {"SELECT \u2018x\u2019 AS s", false, R"([{"s":"x"}])", true},
            {"DROP TABLE qt", false, guard, false},
            {"\u00A0 delete FROM qt", false, guard, false},
            {"SELECT 1 AS x, 2 AS x", false, R"([{"x":2}])", true},
            {"SELECT b, a FROM qt", false, R"([{"a":1,"b":"x"}])", true},
            {"UPDATE qt SET b = 'z'", false, R"([{"affected_rows":1}])", true},
            {"WITH w AS (SELECT a FROM qt) SELECT a FROM w", false, R"([{"a":1}])", true},
            {"SELECT a FROM qt WHERE a = 99", false, "[]", true},
            {"SELECT 1; DROP TABLE qt", true, "query failed: ", false},
            {"INSERT INTO qt VALUES (2, 'y'); DROP TABLE qt", true, "execute failed: ", false},
            {"SELECT * FROM missing_table", false, "query failed: ", false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.sql);
            const Reply r = run(c.sql, c.allow);
            if (c.ok) {
                ASSERT_TRUE(r.ok) << r.value.dump();
                // Row objects have sorted keys, so SELECT b, a is still expected as a before b.
                EXPECT_EQ(r.value["rows"].dump(), c.want);
                EXPECT_TRUE(r.value["totalCount"].is_null());
            } else {
                // The engines word their messages differently, so only the common beginning is
                // compared.
                const std::string text = test::error_text(r);
                EXPECT_EQ(text.rfind(c.want, 0), 0u) << text;
            }
        }
        // executedSql reports what was really sent: the text without its outer blanks, and below
        // with its quotes straightened.
        const Json trimmed = ok_value(run("  SELECT 1 AS a  "));
        EXPECT_EQ(trimmed["executedSql"], "SELECT 1 AS a");
        const Json quoted = ok_value(run("SELECT \u2018x\u2019 AS s"));
        EXPECT_EQ(quoted["executedSql"], "SELECT 'x' AS s");
        // The order of the SELECT survives in columns, which is where a caller must take it from,
        // as the row objects have lost it.
        const Json order = ok_value(run("SELECT b, a FROM qt"));
        EXPECT_EQ(order["columns"][0]["name"], "b");
        EXPECT_EQ(order["columns"][1]["name"], "a");
        // With no row to take names from, the columns must come from the statement's own
        // description.
        const Json empty = ok_value(run("SELECT a, b FROM qt WHERE a = 99"));
        ASSERT_EQ(empty["columns"].size(), 2u);
        EXPECT_EQ(empty["columns"][0]["name"], "a");
        // The multi-statement texts changed nothing.
        EXPECT_EQ(ok_value(run("SELECT count(*) AS n FROM qt"))["rows"][0]["n"], 1);
        // The server databases are shared with the other tests, so the table is removed again.
        ASSERT_TRUE(run("DROP TABLE qt", true).ok);
    }
}

// Rows are written into the reply as they are read: values far longer than a driver's first
// buffer, a short value after a long one, control characters and many rows come out whole, and
// a page of them too.
TEST_F(DbCommands, LongAndOddCellsComeOutWhole) {
    // 200000 characters, and twice that in row 3, so that a reader has to enlarge its buffer more
    // than once.
    const std::string long_text(200000, 'L');
    // A tab, quotes and a control character need escaping in JSON; the é takes two bytes in UTF-8
    // and the emoji four.
    const std::string odd = "tab\there \"quoted\" \x01 caf\xC3\xA9 \xF0\x9F\x98\x80";
    for (const Engine& e : engines(m_dirs.root() / "long.db")) {
        SCOPED_TRACE(e.name);
        const std::string id = "long-" + e.name;
        ASSERT_TRUE(connect(e.args(id)).ok);
        auto run = [&](const std::string& sql) {
            return call_command(
                "db_execute_query",
                {{"configId", id}, {"database", "vashel_test"}, {"sql", sql}, {"allowDdl", true}});
        };
        // TEXT in MariaDB ends at 65535 bytes, too little for these values. The utf8mb4 charset
        // below is needed for the four-byte emoji.
        const std::string text_type = e.name == "mysql" ? "LONGTEXT" : "TEXT";
        const std::string charset = e.name == "mysql" ? " DEFAULT CHARSET=utf8mb4" : "";
        ASSERT_TRUE(run("CREATE TABLE lt (id int, v " + text_type + ")" + charset).ok);
        // Long, short, longer, null, odd: a buffer reused from one row to the next would show up
        // as leftover text in row 2 or as a value in row 4.
        ASSERT_TRUE(run("INSERT INTO lt VALUES (1, '" + long_text + "'), (2, 'short'), (3, '" +
                        long_text + long_text + "'), (4, NULL), (5, '" + odd + "')")
                        .ok);
        // Repeats the five rows with ids 11 to 15.
        ASSERT_TRUE(run("INSERT INTO lt SELECT id + 10, v FROM lt").ok);
        const Reply r = run("SELECT v, id FROM lt ORDER BY id");
        ASSERT_TRUE(r.ok) << r.value.dump().substr(0, 300);
        const Json& rows = r.value["rows"];
        ASSERT_EQ(rows.size(), 10u);
        for (size_t k = 0; k < rows.size(); ++k) {
            // Maps a copy back to its original: id 13 gives 3, so it must hold the doubled text.
            const int64_t n = rows[k]["id"].get<int64_t>() % 10;
            SCOPED_TRACE(n);
            // The value expected for each id from 1 to 5.
            const Json want = n == 1   ? Json(long_text)
                              : n == 2 ? Json("short")
                              : n == 3 ? Json(long_text + long_text)
                              : n == 4 ? Json()
                                       : Json(odd);
            EXPECT_EQ(rows[k]["v"], want);
        }
        // In MariaDB a schema is the database itself. SQLite gets the same name here.
        const std::string schema = e.name == "postgres" ? "public" : "vashel_test";
        // Ordered by id, skipping one and taking three, the page holds ids 2, 3 and 4: the short
        // text, the doubled one and the null.
        const Reply page = call_command("db_query_table", {{"configId", id},
                                                           {"database", "vashel_test"},
                                                           {"schema", schema},
                                                           {"table", "lt"},
                                                           {"orderBy", "id"},
                                                           {"limit", 3},
                                                           {"offset", 1}});
        ASSERT_TRUE(page.ok) << page.value.dump().substr(0, 300);
        ASSERT_EQ(page.value["rows"].size(), 3u);
        EXPECT_EQ(page.value["rows"][0]["v"], "short");
        EXPECT_EQ(page.value["rows"][1]["v"], long_text + long_text);
        // No id is above 100, so the page is empty but still has to name its columns.
        const Reply empty_page = call_command("db_query_table", {{"configId", id},
                                                                 {"database", "vashel_test"},
                                                                 {"schema", schema},
                                                                 {"table", "lt"},
                                                                 {"filter", "id > 100"}});
        ASSERT_TRUE(empty_page.ok) << empty_page.value.dump();
        EXPECT_EQ(empty_page.value["rows"], Json::array());
        ASSERT_EQ(empty_page.value["columns"].size(), 2u);
        EXPECT_EQ(empty_page.value["columns"][0]["name"], "id");
        ASSERT_TRUE(run("DROP TABLE lt").ok);
    }
}

// ---- catalog ----

TEST_F(DbCommands, PostgresCatalog) {
    // The objects are chosen to be confusable. cat2.child has a primary key u, while u in
    // cat.child is just unique, so a lookup by table name alone would mark the wrong column. The
    // function f exists twice with different arguments, and the serial column brings a sequence of
    // its own.
    psql(R"(CREATE SCHEMA cat; CREATE SCHEMA cat2;
        CREATE TABLE cat.parent (id1 int, id2 int, PRIMARY KEY (id1, id2));
        CREATE TABLE cat.other (id int PRIMARY KEY);
        CREATE TABLE cat.child (id serial PRIMARY KEY, o int REFERENCES cat.other (id),
                                u text UNIQUE, d int DEFAULT 7);
        CREATE TABLE cat2.child (u text PRIMARY KEY);
        CREATE VIEW cat.v AS SELECT 1 AS one;
        CREATE MATERIALIZED VIEW cat.mv AS SELECT 1 AS one;
        CREATE FUNCTION cat.f(int) RETURNS int LANGUAGE sql AS 'SELECT 1';
        CREATE FUNCTION cat.f(text) RETURNS int LANGUAGE sql AS 'SELECT 2';
        CREATE SEQUENCE cat.s;)");
    ASSERT_TRUE(connect(pg_args("cat")).ok);
    const Json dbs = ok_value(call_command("db_list_databases", {{"configId", "cat"}}));
    EXPECT_NE(dbs.dump().find(R"({"name":"vashel_test"})"), std::string::npos);
    // Template databases are left out of the list.
    EXPECT_EQ(dbs.dump().find("template0"), std::string::npos);
    // When a database is named, the answer is that name alone, and no connection is needed for it.
    EXPECT_EQ(
        ok_value(call_command("db_list_databases", {{"configId", "nowhere"}, {"database", "x"}}))
            .dump(),
        R"([{"name":"x"}])");
    const Json schemas = ok_value(
        call_command("db_list_schemas", {{"configId", "cat"}, {"database", "vashel_test"}}));
    // The system schemas do not appear, and the names are sorted.
    EXPECT_EQ(schemas.dump(), R"([{"name":"cat"},{"name":"cat2"},{"name":"public"}])");
    const Json objects = ok_value(call_command(
        "db_list_objects", {{"configId", "cat"}, {"database", "vashel_test"}, {"schema", "cat"}}));
    std::string listed;
    // Joined into one line so that order and kind are checked together: tables, views,
    // materialized views, functions, sequences, sorted by name within each kind. The two functions
    // f count as one entry.
    for (const Json& o : objects) {
        listed += o["name"].get<std::string>() + ":" + o["objectType"].get<std::string>() + " ";
    }
    EXPECT_EQ(listed,
              "child:table other:table parent:table v:view mv:matview f:function "
              "child_id_seq:sequence s:sequence ");
    const Json columns = ok_value(call_command(
        "db_get_table_columns",
        {{"configId", "cat"}, {"database", "vashel_test"}, {"schema", "cat"}, {"table", "child"}}));
    // Ordinals start at 1. The column u must not be a primary key, although the table of the same
    // name in cat2 has one there. A default is given as the server's expression text, so 7 is the
    // string "7".
    EXPECT_EQ(
        columns.dump(),
        R"j([{"name":"id","dataType":"integer","nullable":false,"isPrimaryKey":true,"ordinal":1,"hasDefault":true,"defaultValue":"nextval('cat.child_id_seq'::regclass)","fkTable":null,"fkColumn":null,"fkSchema":null},{"name":"o","dataType":"integer","nullable":true,"isPrimaryKey":false,"ordinal":2,"hasDefault":false,"defaultValue":null,"fkTable":"other","fkColumn":"id","fkSchema":"cat"},{"name":"u","dataType":"text","nullable":true,"isPrimaryKey":false,"ordinal":3,"hasDefault":false,"defaultValue":null,"fkTable":null,"fkColumn":null,"fkSchema":null},{"name":"d","dataType":"integer","nullable":true,"isPrimaryKey":false,"ordinal":4,"hasDefault":true,"defaultValue":"7","fkTable":null,"fkColumn":null,"fkSchema":null}])j");
    const Json parent = ok_value(call_command("db_get_table_columns", {{"configId", "cat"},
                                                                       {"database", "vashel_test"},
                                                                       {"schema", "cat"},
                                                                       {"table", "parent"}}));
    // Both columns of a two-column key carry the flag.
    EXPECT_EQ(parent[0]["isPrimaryKey"], true);
    EXPECT_EQ(parent[1]["isPrimaryKey"], true);

    // Cached answers until disconnect and connect.
    psql("CREATE SCHEMA late; CREATE TABLE cat.late (a int);");
    // psql made the new schema behind the application's back, so a listing equal to the old one
    // shows it came from the cache.
    EXPECT_EQ(ok_value(call_command("db_list_schemas",
                                    {{"configId", "cat"}, {"database", "vashel_test"}})),
              schemas);
    EXPECT_EQ(ok_value(call_command(
                  "db_list_objects",
                  {{"configId", "cat"}, {"database", "vashel_test"}, {"schema", "cat"}})),
              objects);
    // Disconnecting discards what was cached for the id. The listings after the new connect are
    // read from the server and include the late objects.
    ASSERT_TRUE(call_command("db_disconnect", {{"configId", "cat"}}).ok);
    ASSERT_TRUE(connect(pg_args("cat")).ok);
    EXPECT_NE(ok_value(call_command("db_list_schemas",
                                    {{"configId", "cat"}, {"database", "vashel_test"}}))
                  .dump()
                  .find("late"),
              std::string::npos);
    EXPECT_NE(ok_value(call_command(
                           "db_list_objects",
                           {{"configId", "cat"}, {"database", "vashel_test"}, {"schema", "cat"}}))
                  .dump()
                  .find("late"),
              std::string::npos);
}

TEST_F(DbCommands, MariaDbAndSqliteCatalog) {
    // The database Mysql differs from the system's mysql by case alone and must stay visible. In
    // mc the column a belongs to two foreign keys, which a plain join would turn into two entries
    // for one column.
    mariadb(R"(CREATE DATABASE `Mysql`; CREATE TABLE ma (a INT, b INT, PRIMARY KEY (a, b));
        CREATE TABLE mb (x INT PRIMARY KEY);
        CREATE TABLE mc (id INT PRIMARY KEY, a INT, b INT, u VARCHAR(5) UNIQUE, d INT DEFAULT 7,
                         FOREIGN KEY (a) REFERENCES mb (x), FOREIGN KEY (a, b) REFERENCES ma (a, b));
        CREATE VIEW mv AS SELECT 1 AS one;)");
    ASSERT_TRUE(connect(maria_args("mcat")).ok);
    const Json dbs = ok_value(call_command("db_list_databases", {{"configId", "mcat"}}));
    const std::string names = dbs.dump();
    EXPECT_NE(names.find(R"("Mysql")"), std::string::npos);
    EXPECT_NE(names.find(R"("vashel_test")"), std::string::npos);
    // The names are searched with their quotes, so "mysql" matches the system database but not
    // "Mysql".
    for (const char* hidden :
         {R"("mysql")", R"("sys")", R"("information_schema")", R"("performance_schema")"}) {
        EXPECT_EQ(names.find(hidden), std::string::npos) << hidden;
    }
    // MariaDB has no level between database and table, so the one schema listed is the database.
    EXPECT_EQ(ok_value(call_command("db_list_schemas",
                                    {{"configId", "mcat"}, {"database", "vashel_test"}}))
                  .dump(),
              R"([{"name":"vashel_test"}])");
    const Json objects = ok_value(call_command(
        "db_list_objects",
        {{"configId", "mcat"}, {"database", "vashel_test"}, {"schema", "vashel_test"}}));
    std::string listed;
    for (const Json& o : objects) {
        // Other tests put tables into the same database, so the list is narrowed to names created
        // here.
        if (o["name"] == "ma" || o["name"] == "mc" || o["name"] == "mv") {
            listed += o["name"].get<std::string>() + ":" + o["objectType"].get<std::string>() + " ";
        }
    }
    EXPECT_EQ(listed, "ma:table mc:table mv:view ");
    const Json columns = ok_value(call_command("db_get_table_columns", {{"configId", "mcat"},
                                                                        {"database", "vashel_test"},
                                                                        {"schema", "vashel_test"},
                                                                        {"table", "mc"}}));
    ASSERT_EQ(columns.size(), 5u);  // one entry per column, whatever its foreign keys
    EXPECT_EQ(columns[1]["name"], "a");
    // Which of the two foreign keys is reported is left open; one of them must be.
    EXPECT_FALSE(columns[1]["fkTable"].is_null());
    EXPECT_EQ(columns[3]["isPrimaryKey"], false);  // unique, not primary
    EXPECT_EQ(columns[4]["defaultValue"], "7");
    // Ordinals count from 1 here, while the SQLite listing below counts from 0.
    EXPECT_EQ(columns[0]["ordinal"], 1);

    const auto file = m_dirs.root() / "cat.db";
    // Element 2 of engines is the SQLite one.
    Json lite = engines(file)[2].args("lcat");
    ASSERT_TRUE(connect(lite).ok);
    // One statement per call, because a text with two statements is refused. The column name holds
    // a doubled quote, which stands for a single one: we"ird.
    for (const char* sql : {"CREATE TABLE p (a INTEGER, b INTEGER, PRIMARY KEY (a, b))",
                            "CREATE TABLE s (id INTEGER PRIMARY KEY AUTOINCREMENT, pa INTEGER "
                            "REFERENCES p (a), \"we\"\"ird\" TEXT DEFAULT 'x')",
                            "CREATE VIEW w AS SELECT 1", "INSERT INTO s (pa) VALUES (1)"}) {
        query("lcat", "main", sql, true);
    }
    EXPECT_EQ(ok_value(call_command("db_list_databases", {{"configId", "lcat"}})).dump(),
              R"([{"name":"main"}])");
    // The schema argument is echoed into the entries, as SQLite has none to compare it with.
    // AUTOINCREMENT makes SQLite create an internal table, sqlite_sequence, which must not be
    // listed.
    EXPECT_EQ(
        ok_value(call_command("db_list_objects",
                              {{"configId", "lcat"}, {"database", "main"}, {"schema", "any"}}))
            .dump(),
        R"([{"name":"p","schema":"any","objectType":"table"},{"name":"s","schema":"any","objectType":"table"},{"name":"w","schema":"any","objectType":"view"}])");
    const Json s_cols = ok_value(call_command(
        "db_get_table_columns",
        {{"configId", "lcat"}, {"database", "main"}, {"schema", "public"}, {"table", "s"}}));
    // These values follow SQLite's own table description: the default keeps its SQL quotes as 'x',
    // and the INTEGER PRIMARY KEY counts as nullable because it was declared without NOT NULL.
    EXPECT_EQ(
        s_cols.dump(),
        R"([{"name":"id","dataType":"INTEGER","nullable":true,"isPrimaryKey":true,"ordinal":0,"hasDefault":false,"defaultValue":null,"fkTable":null,"fkColumn":null,"fkSchema":null},{"name":"pa","dataType":"INTEGER","nullable":true,"isPrimaryKey":false,"ordinal":1,"hasDefault":false,"defaultValue":null,"fkTable":"p","fkColumn":"a","fkSchema":null},{"name":"we\"ird","dataType":"TEXT","nullable":true,"isPrimaryKey":false,"ordinal":2,"hasDefault":true,"defaultValue":"'x'","fkTable":null,"fkColumn":null,"fkSchema":null}])");
}

// ---- table paging and row edits ----

Json page(const std::string& id, const std::string& schema, const std::string& table,
          Json more = Json::object()) {
    // Asks db_query_table for a page that must succeed. Members of more, such as filter, orderBy,
    // limit or offset, are added to the arguments and replace one of the same name.
    Json args = {
        {"configId", id}, {"database", "vashel_test"}, {"schema", schema}, {"table", table}};
    for (auto it = more.begin(); it != more.end(); ++it)
        args[it.key()] = it.value();
    return ok_value(call_command("db_query_table", args));
}

// Compares a page with what psql or mariadb prints for the very SQL the command says it ran.
TEST_F(DbCommands, PagesEqualTheClientsRows) {
    psql(
        "CREATE TABLE pg_page (id int PRIMARY KEY, n int, name text); INSERT INTO pg_page "
        "SELECT g, g % 7, 'row ' || g FROM generate_series(1, 40) g");
    // seq_1_to_40 is a virtual table of MariaDB's sequence engine, with the numbers 1 to 40 in the
    // column seq.
    mariadb(
        "CREATE TABLE my_page (id INT PRIMARY KEY, n INT, name TEXT); INSERT INTO my_page "
        "SELECT seq, seq % 7, CONCAT('row ', seq) FROM seq_1_to_40");
    ASSERT_TRUE(connect(pg_args("pp")).ok);
    ASSERT_TRUE(connect(maria_args("mp")).ok);
    // Works out as follows: n > 2 keeps the ids whose remainder by 7 is 3 to 6. Sorted by name as
    // text, descending, they begin 6, 5, 40, 4, 39, 38, 34, 33. OFFSET 3 and LIMIT 5 then leave 4,
    // 39, 38, 34, 33. "Name" matches the column name despite its capital, and the curly quotes
    // must reach the server as straight ones.
    const Json more = {{"filter", "n > 2 AND name <> \u2018row 9\u2019"},
                       {"orderBy", "Name DESC"},
                       {"limit", 5},
                       {"offset", 3}};
    struct Case {
        std::string id, schema, table;
        // Runs SQL through the engine's command-line client and returns its output.
        std::function<std::string(const std::string&)> cli;
    } cases[] = {
        {"pp", "public", "pg_page", [](const std::string& sql) { return psql(sql); }},
        {"mp", "vashel_test", "my_page", [](const std::string& sql) { return mariadb(sql); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        const Json result = page(c.id, c.schema, c.table, more);
        // The command reports the statement with its filter, order and limits filled in; the same
        // text is given to the client below.
        const std::string sql = result["executedSql"];
        EXPECT_NE(sql.find("WHERE n > 2 AND name <> 'row 9' ORDER BY Name DESC LIMIT 5 OFFSET 3"),
                  std::string::npos)
            << sql;
        std::string ours;
        // Rebuilds the client's output format: | between columns for psql, a tab for mariadb, and
        // a newline after each row.
        for (const Json& row : result["rows"]) {
            ours += std::to_string(row["id"].get<int>()) + (c.id == "pp" ? "|" : "\t") +
                    std::to_string(row["n"].get<int>()) + (c.id == "pp" ? "|" : "\t") +
                    row["name"].get<std::string>() + "\n";
        }
        EXPECT_EQ(ours, c.cli(sql));
        EXPECT_TRUE(result["totalCount"].is_null());
        // An empty page still names the table's columns.
        const Json empty = page(c.id, c.schema, c.table, {{"filter", "id < 0"}});
        EXPECT_EQ(empty["rows"], Json::array());
        ASSERT_EQ(empty["columns"].size(), 3u);
        EXPECT_EQ(empty["columns"][2]["name"], "name");
        // Without a limit the page is cut at 100 rows, so all 40 are there.
        const Json defaults = page(c.id, c.schema, c.table);
        EXPECT_EQ(defaults["rows"].size(), 40u);
        EXPECT_NE(defaults["executedSql"].get<std::string>().find("LIMIT 100 OFFSET 0"),
                  std::string::npos);
    }
    // Each refusal is tied to one rule. A direction is taken as DESC but not as Desc; an unknown
    // column is answered with the valid ones; semicolons and the word select are not accepted in a
    // filter.
    struct Refusal {
        Json more;
        std::string error;
    } refusals[] = {
        {{{"orderBy", "name Desc"}},
         "ORDER BY value 'name Desc' is not a valid column name. Only plain column names "
         "(letters, digits, underscores) are allowed."},
        {{{"orderBy", "nope"}},
         "ORDER BY column 'nope' does not exist in public.pg_page. Valid columns: id, n, name"},
        {{{"filter", "1 = 1; DELETE FROM pg_page"}},
         "Filter must not contain semicolons (multi-statement queries are not allowed)."},
        {{{"filter", "id IN (SELECT 1)"}},
         "Filter contains disallowed SQL keyword: 'select'. Only simple WHERE conditions (column "
         "= value, AND/OR) are allowed."},
    };
    for (const Refusal& r : refusals) {
        // Built by hand, since page() expects success.
        Json args = {{"configId", "pp"},
                     {"database", "vashel_test"},
                     {"schema", "public"},
                     {"table", "pg_page"}};
        for (auto it = r.more.begin(); it != r.more.end(); ++it)
            args[it.key()] = it.value();
        EXPECT_EQ(test::error_text(call_command("db_query_table", args)), r.error);
    }
    // The refused filter with DELETE in it must not have reached the table.
    EXPECT_EQ(psql("SELECT count(*) FROM pg_page"), "40\n");
}

// Puts quoting characters into table names, column names and values, and sends them through
// insert, update, read and delete on all three engines.
TEST_F(DbCommands, HostileNamesAndValuesAreStoredAsWritten) {
    // Contains what ends a string or a name in one of the dialects: single and double quotes, a
    // backtick and a backslash, along with non-ASCII letters.
    const std::string hostile = "x'); DROP TABLE t; -- \\ \" ` ünï ☃";
    const auto file = m_dirs.root() / "h.db";
    struct Case {
        Json args;
        // Table and column names contain the engine's own quoting character: a backtick for
        // MariaDB, a double quote for the others.
        std::string schema, table, column;
    } cases[] = {
        {pg_args("hp"), "public", "we\"ird;", "we\"ird"},
        {maria_args("hm"), "vashel_test", "we`ird;", "we`ird"},
        {engines(file)[2].args("hs"), "main", "we\"ird;", "we\"ird"},
    };
    for (const Case& c : cases) {
        const std::string id = c.args["id"];
        SCOPED_TRACE(id);
        ASSERT_TRUE(connect(c.args).ok);
        const bool my = c.args["driver"] == "mysql";
        // Quotes a name for the CREATE statement, which is the test's own SQL: the quoting
        // character is doubled inside the name, so we"ird becomes "we""ird". The row commands take
        // the plain name and have to do this themselves.
        auto q = [&](const std::string& name) {
            std::string out = my ? "`" : "\"";
            for (char ch : name) {
                if (ch == out[0]) out += ch;
                out += ch;
            }
            return out + out[0];
        };
        query(id, "vashel_test",
              "CREATE TABLE " + q(c.table) + " (id int PRIMARY KEY, " + q(c.column) + " text)" +
                  (my ? " DEFAULT CHARSET=utf8mb4" : ""),
              true);
        const Json payload = {{"database", "vashel_test"},
                              {"schema", c.schema},
                              {"table", c.table},
                              {"row", {{"id", 1}, {c.column, hostile}}}};
        EXPECT_EQ(ok_value(call_command("db_insert_row", {{"configId", id}, {"payload", payload}})),
                  "ok");
        // primaryKey names the columns that find the row, and values holds both the key's value
        // and the new contents.
        const Json update = {{"database", "vashel_test"},
                             {"schema", c.schema},
                             {"table", c.table},
                             {"primaryKey", {"id"}},
                             {"values", {{"id", 1}, {c.column, hostile + "2"}}}};
        EXPECT_EQ(ok_value(call_command("db_update_row", {{"configId", id}, {"payload", update}})),
                  "ok");
        const Json rows = page(id, c.schema, c.table)["rows"];
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][c.column], hostile + "2");
        // The length is given explicitly, because a string built from the literal alone would end
        // at the NUL. The value has to be refused with its column named, and row 2 must not
        // appear.
        const Json nul = {{"database", "vashel_test"},
                          {"schema", c.schema},
                          {"table", c.table},
                          {"row", {{"id", 2}, {c.column, std::string("a\0b", 3)}}}};
        EXPECT_EQ(
            test::error_text(call_command("db_insert_row", {{"configId", id}, {"payload", nul}})),
            "insert failed: value of " + c.column + " contains a NUL character");
        // Here the long text is part of the condition, so the row is found only if it compares
        // equal to what was stored.
        const Json del = {{"database", "vashel_test"},
                          {"schema", c.schema},
                          {"table", c.table},
                          {"ids", {{c.column, hostile + "2"}, {"id", 1}}}};
        EXPECT_EQ(ok_value(call_command("db_delete_rows", {{"configId", id}, {"payload", del}})),
                  "ok");
        // The table is empty: row 1 is deleted, and the refused row 2 was not stored.
        EXPECT_EQ(page(id, c.schema, c.table)["rows"], Json::array());
    }
    EXPECT_EQ(psql("SELECT count(*) FROM information_schema.tables WHERE table_name = 't'"), "0\n");
}

TEST_F(DbCommands, PostgresBindsEveryKindAndReadsItBack) {
    // Most of these columns take a type that JSON lacks, so their values arrive as strings and
    // have to be converted to the column's type on the way in.
    psql(R"(CREATE TYPE tone AS ENUM ('low', 'high');
        CREATE TABLE kinds (id int PRIMARY KEY, u uuid, ts timestamp, d date, t time, i bigint,
                            f float8, b bool, j jsonb, n numeric(6,2), e tone, q text))");
    ASSERT_TRUE(connect(pg_args("kinds")).ok);
    // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold; passing through
    // one would give ...992. The uuid is written in capitals and is read back in lower case.
    const Json row = {{"id", 1},
                      {"u", "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11"},
                      {"ts", "2024-03-09 10:15:00"},
                      {"d", "2024-03-09"},
                      {"t", "10:15:00"},
                      {"i", 9007199254740993},
                      {"f", 0.1},
                      {"b", true},
                      {"j", {{"k", {1, 2}}}},
                      {"n", "12.50"},
                      {"e", "high"},
                      {"q", "it's \"quoted\""}};
    const Json payload = {
        {"database", "vashel_test"}, {"schema", "public"}, {"table", "kinds"}, {"row", row}};
    ASSERT_EQ(
        ok_value(call_command("db_insert_row", {{"configId", "kinds"}, {"payload", payload}})),
        "ok");
    // The numeric stays a string, so "12.50" keeps its last zero, while the bigint is a plain JSON
    // number.
    EXPECT_EQ(
        page("kinds", "public", "kinds")["rows"][0].dump(),
        R"({"b":true,"d":"2024-03-09","e":"high","f":0.1,"i":9007199254740993,"id":1,"j":{"k":[1,2]},"n":"12.50","q":"it's \"quoted\"","t":"10:15:00","ts":"2024-03-09 10:15:00","u":"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"})");
    // psql reads the stored values past the application, so an error made alike in writing and
    // reading would still be seen.
    EXPECT_EQ(
        psql("SELECT u, ts, n, e, j FROM kinds"),
        "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11|2024-03-09 10:15:00|12.50|high|{\"k\": [1, 2]}\n");
    // Only numeric, enum and date change; id is both listed as key and given among the values,
    // where the condition takes it from.
    const Json update = {{"database", "vashel_test"},
                         {"schema", "public"},
                         {"table", "kinds"},
                         {"primaryKey", {"id"}},
                         {"values", {{"id", 1}, {"n", "7.25"}, {"e", "low"}, {"d", "2025-01-31"}}}};
    ASSERT_EQ(ok_value(call_command("db_update_row", {{"configId", "kinds"}, {"payload", update}})),
              "ok");
    EXPECT_EQ(psql("SELECT n, e, d FROM kinds"), "7.25|low|2025-01-31\n");
}

TEST_F(DbCommands, MariaDbBindsEveryKindAndReadsItBack) {
    // MariaDB's counterpart of the table above, without a uuid and with the enum written inline.
    mariadb(R"(CREATE TABLE kinds (id INT PRIMARY KEY, ts DATETIME, d DATE, t TIME, i BIGINT,
        f DOUBLE, b TINYINT(1), j JSON, n DECIMAL(6,2), e ENUM('low','high'), q TEXT)
        DEFAULT CHARSET=utf8mb4)");
    ASSERT_TRUE(connect(maria_args("mkinds")).ok);
    // The text contains a backslash, which MariaDB treats as an escape in string literals, so it
    // shows whether values survive unaltered. The JSON member a is null and must stay present as
    // null.
    const Json row = {{"id", 1},
                      {"ts", "2024-03-09 10:15:00"},
                      {"d", "2024-03-09"},
                      {"t", "10:15:00"},
                      {"i", 9007199254740993},
                      {"f", 0.1},
                      {"b", true},
                      {"j", {{"k", {1, 2}}, {"a", nullptr}}},
                      {"n", "12.50"},
                      {"e", "high"},
                      {"q", "it's \"quoted\" \\ ünï"}};
    const Json payload = {
        {"database", "vashel_test"}, {"schema", "vashel_test"}, {"table", "kinds"}, {"row", row}};
    ASSERT_EQ(
        ok_value(call_command("db_insert_row", {{"configId", "mkinds"}, {"payload", payload}})),
        "ok");
    // b is TINYINT(1) and comes back as true, not 1. The JSON column is answered as an object, not
    // as text.
    EXPECT_EQ(
        page("mkinds", "vashel_test", "kinds")["rows"][0].dump(),
        R"({"b":true,"d":"2024-03-09","e":"high","f":0.1,"i":9007199254740993,"id":1,"j":{"a":null,"k":[1,2]},"n":"12.50","q":"it's \"quoted\" \\ ünï","t":"10:15:00","ts":"2024-03-09 10:15:00"})");
    // The same row as the mariadb client sees it, including the large integer digit by digit.
    EXPECT_EQ(mariadb("SELECT ts, d, t, i, n, e FROM kinds"),
              "2024-03-09 10:15:00\t2024-03-09\t10:15:00\t9007199254740993\t12.50\thigh\n");
    // As on PostgreSQL, strings are converted to decimal, enum and date in an update too.
    const Json update = {{"database", "vashel_test"},
                         {"schema", "vashel_test"},
                         {"table", "kinds"},
                         {"primaryKey", {"id"}},
                         {"values", {{"id", 1}, {"n", "7.25"}, {"e", "low"}, {"d", "2025-01-31"}}}};
    ASSERT_EQ(
        ok_value(call_command("db_update_row", {{"configId", "mkinds"}, {"payload", update}})),
        "ok");
    EXPECT_EQ(mariadb("SELECT n, e, d FROM kinds"), "7.25\tlow\t2025-01-31\n");
}

// An update has to hit exactly one row; with none or several it is an error, and the table stays
// as it was.
TEST_F(DbCommands, UpdatesChangeExactlyOneRowOrNothing) {
    // dup has a two-column key, so a alone does not identify a row. nokey has no key, and its two
    // rows share k = 1.
    psql(
        "CREATE TABLE dup (a int, b int, v text, PRIMARY KEY (a, b)); CREATE TABLE nokey (k "
        "int, v text); INSERT INTO dup VALUES (1, 1, 'x'), (1, 2, 'y'); INSERT INTO nokey VALUES "
        "(1, 'p'), (1, 'q')");
    // By default MariaDB reports the rows an update changed, not those it matched. Setting v to
    // the value it already has would then count as 0 and look like a missing row.
    mariadb("CREATE TABLE same (id INT PRIMARY KEY, v TEXT); INSERT INTO same VALUES (1, 'v')");
    ASSERT_TRUE(connect(pg_args("up")).ok);
    ASSERT_TRUE(connect(maria_args("ump")).ok);
    // Returns the reply unchecked, for use in both expected errors and successes.
    auto update = [](const std::string& id, const std::string& schema, const std::string& table,
                     Json key, Json values) {
        return call_command("db_update_row", {{"configId", id},
                                              {"payload",
                                               {{"database", "vashel_test"},
                                                {"schema", schema},
                                                {"table", table},
                                                {"primaryKey", key},
                                                {"values", values}}}});
    };
    // key lists the key columns, values what is sent. In turn: b is a key column without a value;
    // no key column has one; no row has the key 9, 9; and k = 1 finds two rows, which must be
    // undone before the error is returned.
    struct Case {
        std::string table;
        Json key, values;
        std::string error;
    } cases[] = {
        {"dup",
         {"a", "b"},
         {{"a", 1}, {"v", "z"}},
         "missing primary key value for WHERE clause: b"},
        {"dup", {"a", "b"}, {{"v", "z"}}, "no primary key values for WHERE clause"},
        {"dup",
         {"a", "b"},
         {{"a", 9}, {"b", 9}, {"v", "z"}},
         "update failed: no row matches the key values"},
        {"nokey",
         {"k"},
         {{"k", 1}, {"v", "z"}},
         "update failed: the key values match 2 rows; nothing was changed"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(test::error_text(update("up", "public", c.table, c.key, c.values)), c.error);
    }
    // None of the four refusals may have left a "z" behind.
    EXPECT_EQ(psql("SELECT v FROM dup ORDER BY b"), "x\ny\n");
    EXPECT_EQ(psql("SELECT v FROM nokey ORDER BY v"), "p\nq\n");
    EXPECT_EQ(ok_value(update("up", "public", "dup", {"a", "b"}, {{"a", 1}, {"b", 2}, {"v", "w"}})),
              "ok");
    // The complete key 1, 2 changed the second row and not the first.
    EXPECT_EQ(psql("SELECT v FROM dup ORDER BY b"), "x\nw\n");
    // Setting a value to what it already is matches the row all the same.
    EXPECT_EQ(ok_value(update("ump", "vashel_test", "same", {"id"}, {{"id", 1}, {"v", "v"}})),
              "ok");
    // Id 2 does not exist, so a true miss is still told apart from an update that changes nothing.
    EXPECT_EQ(
        test::error_text(update("ump", "vashel_test", "same", {"id"}, {{"id", 2}, {"v", "v"}})),
        "update failed: no row matches the key values");
    // A delete that leaves out part of the table's key is refused.
    EXPECT_EQ(test::error_text(call_command("db_delete_rows", {{"configId", "up"},
                                                               {"payload",
                                                                {{"database", "vashel_test"},
                                                                 {"schema", "public"},
                                                                 {"table", "dup"},
                                                                 {"ids", {{"a", 1}}}}}})),
              "missing primary key value for WHERE clause: b");
    // a = 1 fits both rows of dup, so a delete by that part alone would have emptied the table.
    EXPECT_EQ(psql("SELECT count(*) FROM dup"), "2\n");
}

// Sends batches of updates, inserts and deletes: first one that fails at its last entry, then one
// that succeeds, then one that the server refuses halfway.
TEST_F(DbCommands, BatchSaveIsAllOrNothing) {
    VashelConfig config = default_config();
    // With one connection per pool, a batch that failed to give it back would leave the next
    // command without one. The time limit further down would then be missed.
    config.db_client_settings.max_pool_size_per_connection = 1;
    write_config(config);
    psql(
        "CREATE TABLE bt (id int PRIMARY KEY, d date, v text); INSERT INTO bt VALUES (1, "
        "'2024-01-01', 'a'), (2, '2024-01-02', 'b')");
    mariadb(
        "CREATE TABLE bt (id INT PRIMARY KEY, d DATE, v TEXT); INSERT INTO bt VALUES (1, "
        "'2024-01-01', 'a'), (2, '2024-01-02', 'b')");
    struct Case {
        Json args;
        std::string schema;
        std::function<std::string(const std::string&)> cli;
        std::string sep;
        // One line of the client's output for three columns; with | as separator it gives
        // "1|2024-01-01|a" and a newline.
        std::string id_sep_rows(const std::string& a, const std::string& b,
                                const std::string& v) const {
            return a + sep + b + sep + v + "\n";
        }
    } cases[] = {
        {pg_args("bp"), "public", [](const std::string& sql) { return psql(sql); }, "|"},
        {maria_args("bm"), "vashel_test", [](const std::string& sql) { return mariadb(sql); },
         "\t"},
    };
    for (const Case& c : cases) {
        const std::string id = c.args["id"];
        SCOPED_TRACE(id);
        ASSERT_TRUE(connect(c.args).ok);
        // Completes an entry with database, schema and table, which each update, insert and delete
        // carries for itself.
        auto entry = [&](Json more) {
            Json e = {{"database", "vashel_test"}, {"schema", c.schema}, {"table", "bt"}};
            for (auto it = more.begin(); it != more.end(); ++it)
                e[it.key()] = it.value();
            return e;
        };
        // The reply is returned unchecked, as two of the three batches must fail.
        auto batch = [&](Json updates, Json inserts, Json deletes) {
            return call_command("db_batch_save", {{"configId", id},
                                                  {"database", "vashel_test"},
                                                  {"updates", updates},
                                                  {"inserts", inserts},
                                                  {"deletes", deletes}});
        };
        // Cache the column listing; a failed batch keeps it.
        ASSERT_TRUE(call_command("db_get_table_columns", {{"configId", id},
                                                          {"database", "vashel_test"},
                                                          {"schema", c.schema},
                                                          {"table", "bt"}})
                        .ok);
        const auto started = std::chrono::steady_clock::now();
        // The update, the insert and the first delete are valid in themselves. The last delete has
        // no id values, so the batch is refused, and nothing of the earlier entries may remain.
        const std::string failed = test::error_text(
            batch({entry({{"primaryKey", {"id"}}, {"values", {{"id", 1}, {"d", "2030-05-06"}}}})},
                  {entry({{"row", {{"id", 3}, {"v", "c"}}}})},
                  {entry({{"ids", {{"id", 2}}}}), entry({{"ids", Json::object()}})}));
        EXPECT_EQ(failed, "no id values for WHERE clause");
        // Row 1 keeps its old date, row 2 is still there, and row 3 does not exist.
        EXPECT_EQ(c.cli("SELECT id, d, v FROM bt ORDER BY id"),
                  c.id_sep_rows("1", "2024-01-01", "a") + c.id_sep_rows("2", "2024-01-02", "b"));
        // The key is made of connection id, database, schema, table and the word columns, joined
        // by "::". Nothing was changed, so the cached listing may stay.
        EXPECT_EQ(db::db_metadata_cache_get(id + "::vashel_test::" + c.schema + "::bt::columns")
                      .has_value(),
                  true);
        // Updates, then inserts, then deletes: the inserted row takes the key the update freed.
        EXPECT_EQ(
            ok_value(batch(
                {entry({{"primaryKey", {"id"}}, {"values", {{"id", 2}, {"d", "2030-05-06"}}}}),
                 entry({{"primaryKey", {"id"}}, {"values", {{"id", 1}}}})},
                {entry({{"row", {{"id", 3}, {"v", "c"}}}})},
                {entry({{"ids", {{"id", 3}}}}), entry({{"ids", {{"id", 1}}}})})),
            "ok");
        // Row 3 was inserted and deleted in the same batch, which works only with inserts before
        // deletes. Row 1 is deleted as well; its update names no column besides the key and is
        // accepted all the same. Row 2 is left with its new date, and its v, which the update did
        // not mention, is unchanged.
        EXPECT_EQ(c.cli("SELECT id, d, v FROM bt ORDER BY id"),
                  c.id_sep_rows("2", "2030-05-06", "b"));
        // A batch that succeeds drops the cached column listing of the table it wrote to.
        EXPECT_FALSE(db::db_metadata_cache_get(id + "::vashel_test::" + c.schema + "::bt::columns")
                         .has_value());
        // Covers both batches and the checks between them, so waiting for a connection that does
        // not come free would show here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        // Id 2 is taken, so the server itself refuses the insert after the update has already run.
        // The message is the server's, hence the comparison of its beginning only.
        EXPECT_EQ(
            test::error_text(
                batch({entry({{"primaryKey", {"id"}}, {"values", {{"id", 2}, {"v", "changed"}}}})},
                      {entry({{"row", {{"id", 2}, {"v", "dup"}}}})}, Json::array()))
                .rfind("batch insert failed: ", 0),
            0u);
        // The update to "changed" came before the failed insert and has to be rolled back with it.
        EXPECT_EQ(c.cli("SELECT v FROM bt"), "b\n");
    }
}

}  // namespace
}  // namespace vashel
