// Connect options of each driver from a saved connection's parameters. Pure functions but for
// pg_connect_options, which reads the process environment and the user database.
#pragma once

#include <string_view>

#include "core/expected.h"
#include "db/db_types.h"
#include "db/internal/db_connection.h"

namespace vashel::db {

// The fixed application name PostgreSQL servers see.
inline constexpr std::string_view kPgApplicationName = "vashel-db-client";

PgConnectOptions pg_connect_options(const DbConnectionInput& input);
MySqlConnectOptions mysql_connect_options(const DbConnectionInput& input);
// Error: the parser's message (the caller adds "Invalid connection string: ").
Expected<SqliteConnectOptions> sqlite_connect_options(std::string_view location);

// libpq's sslmode for an `ssl` text; MySQL's mode likewise.
std::string_view pg_ssl_mode(const std::optional<std::string>& ssl);
MySqlSslMode mysql_ssl_mode(const std::optional<std::string>& ssl);

// The first of host, user, password, database (PostgreSQL, MySQL) or the location (SQLite) that
// holds U+0000, as "{field} contains a NUL character".
Status check_connect_fields(const DbConnectionInput& input, DbDriver driver);

}  // namespace vashel::db
