#include "db/internal/db_connection.h"

namespace vashel::db {

DbDriver options_driver(const DbConnectOptions& options) {
    if (std::holds_alternative<PgConnectOptions>(options)) return DbDriver::Postgres;
    if (std::holds_alternative<MySqlConnectOptions>(options)) return DbDriver::MySql;
    return DbDriver::Sqlite;
}

DbConnection::DbConnection(Impl impl) : m_impl(std::move(impl)) {}
DbConnection::DbConnection(DbConnection&&) noexcept = default;
DbConnection& DbConnection::operator=(DbConnection&&) noexcept = default;
DbConnection::~DbConnection() = default;

Expected<DbConnection> DbConnection::open(const DbConnectOptions& options,
                                          ConnectFailure* failure) {
    ConnectFailure ignored;
    ConnectFailure* f = failure != nullptr ? failure : &ignored;
    if (const auto* pg = std::get_if<PgConnectOptions>(&options)) {
        VASHEL_ASSIGN_OR_RETURN(auto handle, pg_open(*pg, f));
        return DbConnection(Impl(std::move(handle)));
    }
    if (const auto* my = std::get_if<MySqlConnectOptions>(&options)) {
        VASHEL_ASSIGN_OR_RETURN(auto handle, mysql_open(*my, f));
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
    if (sql.find('\0') != std::string::npos) {
        return unexpected("statement text contains a NUL character");
    }
    if (check == StatementCheck::Single) m_session_touched = true;
    switch (m_impl.index()) {
        case 0: return pg_run(*std::get<0>(m_impl), sql, params, check, text);
        case 1: return mysql_run(*std::get<1>(m_impl), sql, params, check, text);
        default: return sqlite_run(*std::get<2>(m_impl), sql, params, check, text);
    }
}

Status DbConnection::command(const std::string& sql) {
    switch (m_impl.index()) {
        case 0: return pg_command(*std::get<0>(m_impl), sql);
        case 1: return mysql_command(*std::get<1>(m_impl), sql);
        default: {
            auto out = sqlite_run(*std::get<2>(m_impl), sql, {}, StatementCheck::Trusted, nullptr);
            if (!out.has_value()) return unexpected(std::move(out).error());
            return {};
        }
    }
}

Status DbConnection::check() {
    const bool touched = std::exchange(m_session_touched, false);
    switch (m_impl.index()) {
        case 0: return touched ? pg_check(*std::get<0>(m_impl)) : pg_ping(*std::get<0>(m_impl));
        case 1:
            return touched ? mysql_check(*std::get<1>(m_impl)) : mysql_ping(*std::get<1>(m_impl));
        default: return sqlite_check(*std::get<2>(m_impl));
    }
}

Status DbConnection::close() {
    switch (m_impl.index()) {
        case 0: return pg_close(*std::get<0>(m_impl));
        case 1: return mysql_close(*std::get<1>(m_impl));
        default: return sqlite_close(*std::get<2>(m_impl));
    }
}

bool DbConnection::in_transaction() {
    switch (m_impl.index()) {
        case 0: return pg_in_transaction(*std::get<0>(m_impl));
        case 1: return mysql_in_transaction(*std::get<1>(m_impl));
        default: return sqlite_in_transaction(*std::get<2>(m_impl));
    }
}

}  // namespace vashel::db
