// Shared steps of the database operations: running a statement on a pool or a held connection,
// reading catalog cells and the column listing with its cache. Called on the
// blocking pool.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"
#include "core/json.h"
#include "db/db_types.h"
#include "db/internal/db_rows.h"
#include "db/internal/db_state.h"
#include "db/internal/db_statement.h"

namespace vashel::db {

inline constexpr const char* kPanic = "database task panicked: {}";

Expected<DbOutcome> pool_run(const DbPool& pool, const std::string& sql,
                             const std::vector<DbParam>& params = {},
                             StatementCheck check = StatementCheck::Trusted,
                             RowText* text = nullptr);
// A builder's statement, refused before sending when it holds a NUL fault.
Expected<DbOutcome> run_statement(DbConnection& conn, const DbStatementBuilder& builder);
Expected<DbOutcome> run_statement(const DbPool& pool, const DbStatementBuilder& builder);

Expected<std::string> cell_text(const Json& cell);
std::optional<std::string> cell_opt_text(const Json& cell);

Json column_info_json(const DbColumnInfo& c);
Json column_infos_json(const std::vector<DbColumnInfo>& columns);
std::optional<std::vector<DbColumnInfo>> read_column_infos(const Json& value);

// The listing of a table's columns, served from the metadata cache while fresh.
Expected<std::vector<DbColumnInfo>> db_table_columns(const DbPool& pool,
                                                     const std::string& config_id,
                                                     const std::string& database,
                                                     const std::string& schema,
                                                     const std::string& table);

}  // namespace vashel::db
