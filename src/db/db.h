// The database client's operations behind the database commands: connection test, connect and
// disconnect, catalog listings, free queries, table pages and row edits over pooled PostgreSQL,
// MySQL and SQLite connections. Callable from any thread (the commands run as runtime tasks);
// blocking work runs on the runtime's blocking pool. Answers are JSON values (large ones
// written as JSON text) or error texts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"
#include "core/json.h"
#include "core/json_text.h"
#include "db/db_types.h"

namespace vashel {

// `input.password` is the caller's; a present `vault_id` replaces it with the vault's secret.
// A connection test waits no longer for the server than a pool's first connection does.
Expected<std::string> db_test_connection(db::DbConnectionInput input);
// Answers DbConnectionMeta.
Expected<Json> db_connect(db::DbConnectionInput input);
Status db_disconnect(const std::string& config_id);

Expected<Json> db_list_databases(const std::string& config_id,
                                 const std::optional<std::string>& database);
Expected<Json> db_list_schemas(const std::string& config_id, const std::string& database);
Expected<Json> db_list_objects(const std::string& config_id, const std::string& database,
                               const std::string& schema);
Expected<Json> db_get_table_columns(const std::string& config_id, const std::string& database,
                                    const std::string& schema, const std::string& table);

struct DbTableQuery {
    std::string config_id;
    std::string database;
    std::string schema;
    std::string table;
    std::optional<std::string> filter;
    std::optional<std::string> order_by;
    std::optional<int64_t> limit;
    std::optional<int64_t> offset;
};
// DbQueryResult, written as JSON text while the rows are read.
Expected<JsonText> db_query_table(const DbTableQuery& query);
Expected<JsonText> db_execute_query(const std::string& config_id, const std::string& database,
                                    const std::string& sql, std::optional<bool> allow_ddl);

Expected<std::string> db_insert_row(const std::string& config_id, const db::DbInsertPayload& p);
Expected<std::string> db_update_row(const std::string& config_id, const db::DbUpdatePayload& p);
Expected<std::string> db_delete_rows(const std::string& config_id, const db::DbDeletePayload& p);
Expected<std::string> db_batch_save(const std::string& config_id, const std::string& database,
                                    const std::vector<db::DbUpdatePayload>& updates,
                                    const std::vector<db::DbInsertPayload>& inserts,
                                    const std::vector<db::DbDeletePayload>& deletes);

// Readers of the payload records (an object with every field, or an array in field order); the
// error is the cause text of an argument error.
Expected<db::DbInsertPayload> read_db_insert_payload(const Json& value);
Expected<db::DbUpdatePayload> read_db_update_payload(const Json& value);
Expected<db::DbDeletePayload> read_db_delete_payload(const Json& value);
Expected<std::vector<db::DbInsertPayload>> read_db_insert_payloads(const Json& value);
Expected<std::vector<db::DbUpdatePayload>> read_db_update_payloads(const Json& value);
Expected<std::vector<db::DbDeletePayload>> read_db_delete_payloads(const Json& value);

}  // namespace vashel
