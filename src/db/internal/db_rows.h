// Shared pieces of the row readings: date and time formatting, the ISO 8601 text forms SQLite
// cells may hold, JSON documents, and result rows as JSON objects. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "db/db_types.h"

namespace vashel::db {

std::string format_date_ymd(int year, unsigned month, unsigned day);
std::string format_time_hms(unsigned hour, unsigned minute, unsigned second);
std::string format_datetime_ymd_hms(int year, unsigned month, unsigned day, unsigned hour,
                                    unsigned minute, unsigned second);

// Seconds since 1970-01-01 00:00:00 UTC, and a Julian day number, as date and time.
std::optional<std::string> format_unix_seconds(int64_t seconds);
std::optional<std::string> format_julian_day(double day);

// ISO 8601 texts: "YYYY-MM-DD[ T]HH:MM[:SS[.f]][Z|±HH[:MM]]" (a date alone too) as date and time;
// a date (optionally followed by a time); a time "HH:MM[:SS[.f]]".
std::optional<std::string> iso_datetime_text(std::string_view text);
std::optional<std::string> iso_date_text(std::string_view text);
std::optional<std::string> iso_time_text(std::string_view text);

// A JSON document read anew: members in ascending key order, a repeated key keeping its last
// value, integers kept when they fit 64 bits. Nothing when the text does not parse.
std::optional<Json> read_json_document(std::string_view text);

// Row objects of a result: members in ascending byte order of the column names, the later of
// two equal names winning. The order is worked out once for all rows.
std::vector<Json> build_row_objects(const std::vector<DbQueryColumn>& columns,
                                    std::vector<std::vector<Json>>&& rows);

// Collects the rows of an outcome whose columns are known, as cells or as row objects.
class RowCollector {
  public:
    RowCollector(DbOutcome& out, RowForm form);
    // Takes the cells of one row (left empty for reuse).
    void add(std::vector<Json>& cells);

  private:
    DbOutcome& m_out;
    RowForm m_form;
    std::vector<std::pair<std::string, size_t>> m_members;  // sorted names, last column index
};

std::string sqlite_type_name(const char* declared);

}  // namespace vashel::db
