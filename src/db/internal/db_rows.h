// Shared pieces of the row readings: date and time formatting, the ISO 8601 text forms SQLite
// cells may hold, JSON documents, and result rows written as reply text. Pure functions, any
// thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/json_text.h"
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
// Exactly "YYYY-MM-DD HH:MM:SS" with a valid date and time: a text the datetime readings answer
// unchanged, so a reader may write it as it stands.
bool is_plain_datetime(std::string_view text);
std::optional<std::string> iso_date_text(std::string_view text);
std::optional<std::string> iso_time_text(std::string_view text);

// A JSON document read anew: members in ascending key order, a repeated key keeping its last
// value, integers kept when they fit 64 bits. Nothing when the text does not parse.
std::optional<Json> read_json_document(std::string_view text);

// What a driver's cell reading gives when the cells are kept (catalog readings, edits): the
// same calls as the reply writer's, so that each driver reads its cells in one place for both.
struct CellValue {
    Json cell;
    void null() { cell = Json(); }
    void boolean(bool v) { cell = v; }
    void integer(int64_t v) { cell = v; }
    void unsigned_integer(uint64_t v) { cell = v; }
    void real(double v) { cell = std::isfinite(v) ? Json(v) : Json(); }
    void string(std::string_view v) { cell = std::string(v); }
    void value(const Json& v) { cell = v; }
};

// A result's rows written as reply text instead of kept as cells. Before the first row the
// driver calls `head` with the columns (it writes what precedes the rows, up to and with the
// rows' opening bracket); each row then goes into `writer` as one object whose members are the
// columns in ascending byte order of their names, the later of two equal names winning.
// `rows` counts the rows written: while it is 0, `head` has not been called.
struct RowText {
    JsonWriter& writer;
    std::function<void(const std::vector<DbQueryColumn>&)> head;
    uint64_t rows = 0;
};

// The members of a row object: each distinct column name, already written as a JSON key, with
// the index of its last column, in ascending byte order of the names. Worked out once per result.
struct RowMember {
    std::string key;
    size_t index = 0;
};
std::vector<RowMember> row_members(const std::vector<DbQueryColumn>& columns);

// Writes one row as an object: for each member its key, then `cell(writer, index)`.
template <typename CellWriter>
void write_row_object(RowText& text, const std::vector<RowMember>& members, CellWriter&& cell) {
    JsonWriter& w = text.writer;
    w.begin_object();
    for (const RowMember& m : members) {
        w.written_key(m.key);
        cell(w, m.index);
    }
    w.end_object();
}

std::string sqlite_type_name(const char* declared);

}  // namespace vashel::db
