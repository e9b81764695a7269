// Names enter SQL only through db_quote_ident; values only as parameters of a
// DbStatementBuilder, with the driver's placeholders. Pure value types, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "db/db_types.h"

namespace vashel::db {

// PostgreSQL and SQLite: "name" with inner " doubled; MySQL: `name` with inner ` doubled.
std::string db_quote_ident(DbDriver driver, std::string_view name);

class DbStatementBuilder {
  public:
    explicit DbStatementBuilder(DbDriver driver) : m_driver(driver) {}

    DbDriver driver() const { return m_driver; }
    void append(std::string_view text) { m_sql.append(text); }
    void append_ident(std::string_view name);
    // Appends "$n" (PostgreSQL) or "?" and records the parameter.
    void bind(DbParam param);

    const std::string& sql() const { return m_sql; }
    const std::vector<DbParam>& params() const { return m_params; }
    // A name or text value that holds U+0000 is refused before anything is sent: the first such
    // fault ("name contains a NUL character", "value of {column} contains a NUL character").
    const std::optional<std::string>& fault() const { return m_fault; }
    void set_fault(std::string text) {
        if (!m_fault) m_fault = std::move(text);
    }

  private:
    DbDriver m_driver;
    std::string m_sql;
    std::vector<DbParam> m_params;
    std::optional<std::string> m_fault;
};

DbParam text_param(std::string text);

// The column type text for `key`: the lower-cased data type of the first column named exactly
// `key`, empty when none.
std::string column_type_text(const std::vector<DbColumnInfo>& columns, std::string_view key);

enum class DbBindMode { Full, Key };

// Binds one non-null JSON value by the driver, the column type text and the mode. `column`
// names the value in a NUL fault.
void db_bind_json_value(DbStatementBuilder& builder, const Json& value,
                        std::string_view column_type, DbBindMode mode,
                        std::string_view column = {});

// The parsers of the binding rule; whole-string matches only.
std::optional<DbParam> parse_uuid_param(std::string_view text);
std::optional<DbParam> parse_timestamp_param(std::string_view text);
std::optional<DbParam> parse_date_param(std::string_view text);
std::optional<DbParam> parse_time_param(std::string_view text);

}  // namespace vashel::db
