// The statements of the row edits, built without a server: pure functions over the driver, the
// payload and the table's column listing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"
#include "db/db_types.h"
#include "db/internal/db_statement.h"

namespace vashel::db {

// Error "no columns to insert".
Expected<DbStatementBuilder> build_insert(DbDriver driver, const DbInsertPayload& p,
                                          const std::vector<DbColumnInfo>& columns,
                                          DbBindMode mode);
// Nothing when there is nothing to change; errors "no primary key values for WHERE clause" and
// "missing primary key value for WHERE clause: {}".
Expected<std::optional<DbStatementBuilder>> build_update(DbDriver driver, const DbUpdatePayload& p,
                                                         const std::vector<DbColumnInfo>& columns,
                                                         DbBindMode mode);
// Errors "no id values for WHERE clause" and, when `ids` leaves out a primary-key column of the
// listing, "missing primary key value for WHERE clause: {}".
Expected<DbStatementBuilder> build_delete(DbDriver driver, const DbDeletePayload& p,
                                          const std::vector<DbColumnInfo>& columns);

}  // namespace vashel::db
