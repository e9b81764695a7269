// One live database connection of any driver, and the connect options that open it. A connection
// is used by one thread at a time (the pool hands it to one caller); it closes itself properly
// when destroyed. Errors are the client library's texts.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/expected.h"
#include "db/db_types.h"

namespace vashel::db {

struct RowText;

// Type names of PostgreSQL types outside the built-in table, by OID; shared by the connections
// of one pool so that each is looked up once.
struct PgTypeNames {
    std::mutex mutex;
    std::map<unsigned, std::string> names;
};

struct PgConnectOptions {
    std::vector<std::pair<std::string, std::string>> params;  // libpq keywords and values
    std::shared_ptr<PgTypeNames> type_names = std::make_shared<PgTypeNames>();
};

enum class MySqlSslMode { Disabled, Preferred, Required, VerifyCa, VerifyIdentity };

struct MySqlConnectOptions {
    std::string host = "localhost";
    uint16_t port = 3306;
    std::string user = "root";
    std::optional<std::string> database;
    std::optional<std::string> password;
    MySqlSslMode ssl = MySqlSslMode::Preferred;
    unsigned connect_timeout_s = 0;  // 0: the library's own
};

struct SqliteConnectOptions {
    std::string uri;   // a "file:" URI
    std::string path;  // the file as the location names it; empty for a memory database
    int flags = 0;     // sqlite3_open_v2 flags
    bool memory = false;
};

using DbConnectOptions = std::variant<PgConnectOptions, MySqlConnectOptions, SqliteConnectOptions>;

DbDriver options_driver(const DbConnectOptions& options);

class PgConnection;
class MySqlConnection;
class SqliteConnection;

void pg_destroy(PgConnection* c);
void mysql_destroy(MySqlConnection* c);
void sqlite_destroy(SqliteConnection* c);
// Through the loaded driver (below).
struct PgDeleter {
    void operator()(PgConnection* c) const;
};
struct MySqlDeleter {
    void operator()(MySqlConnection* c) const;
};
struct SqliteDeleter {
    void operator()(SqliteConnection* c) const { sqlite_destroy(c); }
};
using PgHandle = std::unique_ptr<PgConnection, PgDeleter>;
using MySqlHandle = std::unique_ptr<MySqlConnection, MySqlDeleter>;
using SqliteHandle = std::unique_ptr<SqliteConnection, SqliteDeleter>;

struct ConnectFailure {
    std::string text;
    bool retryable = false;  // refused TCP connect, server starting up, too many connections
};

// How a statement is run. Free SQL must be exactly one statement; a statement of our own may be
// anything the driver runs as one.
enum class StatementCheck { Single, Trusted };

class DbConnection {
  public:
    static Expected<DbConnection> open(const DbConnectOptions& options,
                                       ConnectFailure* failure = nullptr);
    DbConnection(DbConnection&&) noexcept;
    DbConnection& operator=(DbConnection&&) noexcept;
    ~DbConnection();

    DbDriver driver() const;

    // Runs one statement with its parameters: its rows (cells as JSON, or written into `text`
    // as they are read) when it has result columns, else its affected-row count.
    Expected<DbOutcome> run(const std::string& sql, const std::vector<DbParam>& params,
                            StatementCheck check = StatementCheck::Trusted,
                            RowText* text = nullptr);

    // A statement of our own without results (transaction control), by the simplest path.
    Status command(const std::string& sql);
    // One round trip; after free SQL (which may have changed them) it also puts the session
    // back to the settings the row readings need.
    Status check();
    // Says goodbye to the server; the connection is unusable afterwards.
    Status close();
    bool in_transaction();

  private:
    using Impl = std::variant<PgHandle, MySqlHandle, SqliteHandle>;
    explicit DbConnection(Impl impl);
    Impl m_impl;
    bool m_session_touched = false;
};

// Driver entry points, one set per driver file.
Expected<PgHandle> pg_open(const PgConnectOptions& options, ConnectFailure* failure);
Expected<DbOutcome> pg_run(PgConnection& c, const std::string& sql,
                           const std::vector<DbParam>& params, StatementCheck check, RowText* text);
Status pg_check(PgConnection& c);
Status pg_ping(PgConnection& c);
Status pg_command(PgConnection& c, const std::string& sql);
Status pg_close(PgConnection& c);
bool pg_in_transaction(PgConnection& c);

Expected<MySqlHandle> mysql_open(const MySqlConnectOptions& options, ConnectFailure* failure);
Expected<DbOutcome> mysql_run(MySqlConnection& c, const std::string& sql,
                              const std::vector<DbParam>& params, StatementCheck check,
                              RowText* text);
Status mysql_check(MySqlConnection& c);
Status mysql_ping(MySqlConnection& c);
Status mysql_command(MySqlConnection& c, const std::string& sql);
Status mysql_close(MySqlConnection& c);
bool mysql_in_transaction(MySqlConnection& c);

// The PostgreSQL and MySQL drivers are libraries of their own (libvashel_pg.so and
// libvashel_mysql.so, see core/own_library.h), loaded by the first connection of their kind, so
// that a process without one maps neither client library; each hands out the entry points above
// as one table.
struct PgDriver {
    decltype(&pg_open) open;
    decltype(&pg_run) run;
    decltype(&pg_check) check;
    decltype(&pg_ping) ping;
    decltype(&pg_command) command;
    decltype(&pg_close) close;
    decltype(&pg_in_transaction) in_transaction;
    decltype(&pg_destroy) destroy;
};
struct MySqlDriver {
    decltype(&mysql_open) open;
    decltype(&mysql_run) run;
    decltype(&mysql_check) check;
    decltype(&mysql_ping) ping;
    decltype(&mysql_command) command;
    decltype(&mysql_close) close;
    decltype(&mysql_in_transaction) in_transaction;
    decltype(&mysql_destroy) destroy;
};
inline constexpr const char* kPgLibraryName = "libvashel_pg.so";
inline constexpr const char* kMySqlLibraryName = "libvashel_mysql.so";
Expected<const PgDriver*> pg_driver();
Expected<const MySqlDriver*> mysql_driver();

Expected<SqliteHandle> sqlite_open(const SqliteConnectOptions& options);
// The same options without creating a missing file: a test of a mistyped path must not leave an
// empty database behind. Fails with "SQLite database file does not exist: {path}".
Expected<SqliteConnectOptions> sqlite_existing_only(SqliteConnectOptions options);
Expected<DbOutcome> sqlite_run(SqliteConnection& c, const std::string& sql,
                               const std::vector<DbParam>& params, StatementCheck check,
                               RowText* text);
Status sqlite_check(SqliteConnection& c);
Status sqlite_close(SqliteConnection& c);
bool sqlite_in_transaction(SqliteConnection& c);

}  // namespace vashel::db

// The one symbol each driver library exports; linked into tests as well.
extern "C" const vashel::db::PgDriver* vashel_pg_driver();
extern "C" const vashel::db::MySqlDriver* vashel_mysql_driver();
