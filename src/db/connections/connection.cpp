/*
 * Gives PostgreSQL, MySQL and SQLite one connection type. open() picks the driver by the kind of
 * options it gets, obtains the PostgreSQL or MySQL table if needed, and keeps the handle in
 * m_impl. The other methods switch on the variant's index: 0 is PostgreSQL, 1 is MySQL, and the
 * rest is SQLite, whose functions are called directly. m_session_touched links run() to check(),
 * telling it whether the session needs more than a ping.
 */
#include "db/internal/db_connection.h"

#include "core/own_library.h"

// Defined only where the drivers are linked in.
extern "C" const vashel::db::PgDriver* vashel_pg_driver() __attribute__((weak));
extern "C" const vashel::db::MySqlDriver* vashel_mysql_driver() __attribute__((weak));

namespace vashel::db {

Expected<const PgDriver*> pg_driver() {
    // The static is initialised once, even with several threads calling, and keeps a failure too:
    // after a failed load, later calls return the same error without another try.
    static const Expected<const PgDriver*> driver =
        own_library_table(vashel_pg_driver, kPgLibraryName, "vashel_pg_driver");
    return driver;
}

Expected<const MySqlDriver*> mysql_driver() {
    static const Expected<const MySqlDriver*> driver =
        own_library_table(vashel_mysql_driver, kMySqlLibraryName, "vashel_mysql_driver");
    return driver;
}

namespace {

// Where a connection of the driver exists, its library is loaded.
const PgDriver& pg() {
    return *pg_driver().value();
}
const MySqlDriver& my() {
    return *mysql_driver().value();
}

}  // namespace

void PgDeleter::operator()(PgConnection* c) const {
    pg().destroy(c);
}
void MySqlDeleter::operator()(MySqlConnection* c) const {
    my().destroy(c);
}

DbDriver options_driver(const DbConnectOptions& options) {
    if (std::holds_alternative<PgConnectOptions>(options)) return DbDriver::Postgres;
    if (std::holds_alternative<MySqlConnectOptions>(options)) return DbDriver::MySql;
    // Must agree with the order of the tests in open(), where options of neither other kind also
    // go to SQLite.
    return DbDriver::Sqlite;
}

DbConnection::DbConnection(Impl impl) : m_impl(std::move(impl)) {}
DbConnection::DbConnection(DbConnection&&) noexcept = default;
DbConnection& DbConnection::operator=(DbConnection&&) noexcept = default;
DbConnection::~DbConnection() = default;

Expected<DbConnection> DbConnection::open(const DbConnectOptions& options,
                                          ConnectFailure* failure) {
    ConnectFailure ignored;
    // The drivers get a valid pointer whether or not the caller wants the details. `failure` is
    // not written here when the library cannot be loaded, nor for SQLite, so its earlier content
    // stays.
    ConnectFailure* f = failure != nullptr ? failure : &ignored;
    if (const auto* pg = std::get_if<PgConnectOptions>(&options)) {
        VASHEL_ASSIGN_OR_RETURN(const PgDriver* driver, pg_driver());
        VASHEL_ASSIGN_OR_RETURN(auto handle, driver->open(*pg, f));
        return DbConnection(Impl(std::move(handle)));
    }
    if (const auto* my = std::get_if<MySqlConnectOptions>(&options)) {
        VASHEL_ASSIGN_OR_RETURN(const MySqlDriver* driver, mysql_driver());
        VASHEL_ASSIGN_OR_RETURN(auto handle, driver->open(*my, f));
        return DbConnection(Impl(std::move(handle)));
    }
    VASHEL_ASSIGN_OR_RETURN(auto handle, sqlite_open(std::get<SqliteConnectOptions>(options)));
    return DbConnection(Impl(std::move(handle)));
}

DbDriver DbConnection::driver() const {
    switch (m_impl.index()) {
        case 0: return DbDriver::Postgres;
        case 1: return DbDriver::MySql;
        default: return DbDriver::Sqlite;
    }
}

Expected<DbOutcome> DbConnection::run(const std::string& sql, const std::vector<DbParam>& params,
                                      StatementCheck check, RowText* text) {
    // A std::string can hold a NUL, but an interface that takes C strings would see only the part
    // before it and run a different statement.
    if (sql.find('\0') != std::string::npos) {
        return unexpected("statement text contains a NUL character");
    }
    // Set before the statement runs, so one that fails also counts as having touched the session.
    if (check == StatementCheck::Single) m_session_touched = true;
    switch (m_impl.index()) {
        case 0: return pg().run(*std::get<0>(m_impl), sql, params, check, text);
        case 1: return my().run(*std::get<1>(m_impl), sql, params, check, text);
        default: return sqlite_run(*std::get<2>(m_impl), sql, params, check, text);
    }
}

// Does not set m_session_touched, so commands alone leave the next check() a ping on PostgreSQL
// and MySQL.
Status DbConnection::command(const std::string& sql) {
    switch (m_impl.index()) {
        case 0: return pg().command(*std::get<0>(m_impl), sql);
        case 1: return my().command(*std::get<1>(m_impl), sql);
        default: {
            // The outcome is dropped and only an error is passed on, to match the Status of the
            // other drivers.
            auto out = sqlite_run(*std::get<2>(m_impl), sql, {}, StatementCheck::Trusted, nullptr);
            if (!out.has_value()) return unexpected(std::move(out).error());
            return {};
        }
    }
}

Status DbConnection::check() {
    // Reading and clearing are one step: after a run() with StatementCheck::Single, the first
    // check() calls the driver's check, and the next one, with no such run between, only its ping.
    // SQLite gets the same check either way.
    const bool touched = std::exchange(m_session_touched, false);
    switch (m_impl.index()) {
        case 0: return touched ? pg().check(*std::get<0>(m_impl)) : pg().ping(*std::get<0>(m_impl));
        case 1: return touched ? my().check(*std::get<1>(m_impl)) : my().ping(*std::get<1>(m_impl));
        default: return sqlite_check(*std::get<2>(m_impl));
    }
}

// The handle stays in m_impl after closing; it is released when the object is destroyed or
// assigned over.
Status DbConnection::close() {
    switch (m_impl.index()) {
        case 0: return pg().close(*std::get<0>(m_impl));
        case 1: return my().close(*std::get<1>(m_impl));
        default: return sqlite_close(*std::get<2>(m_impl));
    }
}

bool DbConnection::in_transaction() {
    switch (m_impl.index()) {
        case 0: return pg().in_transaction(*std::get<0>(m_impl));
        case 1: return my().in_transaction(*std::get<1>(m_impl));
        default: return sqlite_in_transaction(*std::get<2>(m_impl));
    }
}

}  // namespace vashel::db
