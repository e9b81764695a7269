// Records of the database client shared by its operations, its drivers and the commands. Value
// types, no thread affinity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace vashel::db {

enum class DbDriver { Postgres, MySql, Sqlite };

// The connect parameters of one saved connection; `password` is the resolved one.
struct DbConnectionInput {
    std::string id;
    std::string name;
    std::string driver;
    std::string host;
    uint16_t port = 0;
    std::string user;
    std::optional<std::string> database;
    std::optional<std::string> ssl;
    std::optional<std::string> vault_id;
    std::optional<std::string> password;
};

// A typed statement parameter. Dates and times keep their fields; `text` holds text, UUID and
// JSON values (the JSON document as compact text).
enum class DbParamKind { Bool, Int, Float, Text, Date, Time, Timestamp, Uuid, Json };

struct DbParam {
    DbParamKind kind = DbParamKind::Text;
    bool boolean = false;
    int64_t integer = 0;
    double real = 0;
    std::string text;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;

    bool operator==(const DbParam&) const = default;
};

struct DbQueryColumn {
    std::string name;
    std::string data_type;
    bool operator==(const DbQueryColumn&) const = default;
};

// What one statement gave: result columns with every row's cells already converted to JSON
// (unless the rows were written as reply text), or (no result columns) the affected-row count.
struct DbOutcome {
    bool has_columns = false;
    std::vector<DbQueryColumn> columns;
    std::vector<std::vector<Json>> rows;
    uint64_t affected = 0;
    // Rows the statement matched (MySQL reports changed rows as affected ones).
    uint64_t matched = 0;
};

// The record payloads of the row edits.
struct DbInsertPayload {
    std::string database;
    std::string schema;
    std::string table;
    Json row;
};

struct DbUpdatePayload {
    std::string database;
    std::string schema;
    std::string table;
    std::vector<std::string> primary_key;
    Json values;
};

struct DbDeletePayload {
    std::string database;
    std::string schema;
    std::string table;
    Json ids;
};

struct DbColumnInfo {
    std::string name;
    std::string data_type;
    bool nullable = false;
    bool is_primary_key = false;
    int32_t ordinal = 0;
    bool has_default = false;
    std::optional<std::string> default_value;
    std::optional<std::string> fk_table;
    std::optional<std::string> fk_column;
    std::optional<std::string> fk_schema;
    bool operator==(const DbColumnInfo&) const = default;
};

}  // namespace vashel::db
