// PostgreSQL connections through libpq: extended-protocol statements (one per call) with typed
// text parameters, text results read by type, and the session pinned to the output settings the
// readings rely on (ISO dates, exact floats).
#include <fmt/format.h>
#include <libpq-fe.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "core/base64.h"
#include "db/internal/db_connection.h"
#include "db/internal/db_options.h"
#include "db/internal/db_rows.h"

namespace vashel::db {

// Owns one libpq connection and frees it with PQfinish in the destructor, unless release() has
// handed it over before. The type-name cache is shared, so a name looked up over one connection
// serves the others that hold the same PgTypeNames.
class PgConnection {
  public:
    PgConnection(PGconn* conn, std::shared_ptr<PgTypeNames> names)
        : m_conn(conn), m_names(std::move(names)) {}
    ~PgConnection() {
        if (m_conn != nullptr) PQfinish(m_conn);
    }
    PGconn* conn() { return m_conn; }
    // The cache carries its own mutex, to be locked around each access. The shared pointer must
    // not be null, since it is dereferenced unchecked.
    PgTypeNames& names() { return *m_names; }
    // Leaves null behind, so the destructor has nothing left to finish and a later conn() yields
    // null.
    PGconn* release() { return std::exchange(m_conn, nullptr); }

  private:
    PGconn* m_conn;
    std::shared_ptr<PgTypeNames> m_names;
};

// PgConnection is defined in this source file, so the delete has to be done here, where its
// destructor is known; the driver table hands the function out. After pg_close it frees just the
// object, the connection being gone already.
void pg_destroy(PgConnection* c) {
    delete c;
}

namespace {

// A PGresult must be freed with PQclear, not delete. Holding results in a Result also frees them
// on the early error returns.
struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// libpq ends its messages with a newline, which would otherwise end up inside error texts. Text
// made of spaces and newlines alone comes back empty.
std::string trim_newlines(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Picks the most specific text there is: the server's primary message, then the result's full
// message, then the connection's last error. The last step also covers a null result, which libpq
// gives when it runs out of memory or cannot send.
std::string result_error(PGconn* conn, const PGresult* result) {
    if (result != nullptr) {
        const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
        if (primary != nullptr && *primary != '\0') return primary;
        const char* message = PQresultErrorMessage(result);
        if (message != nullptr && *message != '\0') return trim_newlines(message);
    }
    return trim_newlines(PQerrorMessage(conn));
}

// By default libpq prints server notices to stderr; pg_open installs this empty processor to keep
// them out.
void ignore_notice(void*, const char*) {}

// The 92 built-in type names by OID.
const char* builtin_type_name(Oid oid) {
    // The names are in upper case because reading_of compares them exactly. A null answer is no
    // error: it sends column_type_names to its cache or to the catalog.
    switch (oid) {
        case 16: return "BOOL";
        case 17: return "BYTEA";
        case 18: return "\"CHAR\"";
        case 19: return "NAME";
        case 20: return "INT8";
        case 21: return "INT2";
        case 23: return "INT4";
        case 25: return "TEXT";
        case 26: return "OID";
        case 114: return "JSON";
        case 199: return "JSON[]";
        case 600: return "POINT";
        case 601: return "LSEG";
        case 602: return "PATH";
        case 603: return "BOX";
        case 604: return "POLYGON";
        case 628: return "LINE";
        case 629: return "LINE[]";
        case 650: return "CIDR";
        case 651: return "CIDR[]";
        case 700: return "FLOAT4";
        case 701: return "FLOAT8";
        case 705: return "UNKNOWN";
        case 718: return "CIRCLE";
        case 719: return "CIRCLE[]";
        case 774: return "MACADDR8";
        case 775: return "MACADDR8[]";
        case 829: return "MACADDR";
        case 869: return "INET";
        case 1000: return "BOOL[]";
        case 1001: return "BYTEA[]";
        case 1002: return "\"CHAR\"[]";
        case 1003: return "NAME[]";
        case 1005: return "INT2[]";
        case 1007: return "INT4[]";
        case 1009: return "TEXT[]";
        case 1014: return "CHAR[]";
        case 1015: return "VARCHAR[]";
        case 1016: return "INT8[]";
        case 1017: return "POINT[]";
        case 1018: return "LSEG[]";
        case 1019: return "PATH[]";
        case 1020: return "BOX[]";
        case 1021: return "FLOAT4[]";
        case 1022: return "FLOAT8[]";
        case 1027: return "POLYGON[]";
        case 1028: return "OID[]";
        case 1040: return "MACADDR[]";
        case 1041: return "INET[]";
        case 1042: return "CHAR";
        case 1043: return "VARCHAR";
        case 1082: return "DATE";
        case 1083: return "TIME";
        case 1114: return "TIMESTAMP";
        case 1115: return "TIMESTAMP[]";
        case 1182: return "DATE[]";
        case 1183: return "TIME[]";
        case 1184: return "TIMESTAMPTZ";
        case 1185: return "TIMESTAMPTZ[]";
        case 1186: return "INTERVAL";
        case 1187: return "INTERVAL[]";
        case 1231: return "NUMERIC[]";
        case 1266: return "TIMETZ";
        case 1270: return "TIMETZ[]";
        case 1560: return "BIT";
        case 1561: return "BIT[]";
        case 1562: return "VARBIT";
        case 1563: return "VARBIT[]";
        case 1700: return "NUMERIC";
        case 2249: return "RECORD";
        case 2287: return "RECORD[]";
        case 2950: return "UUID";
        case 2951: return "UUID[]";
        case 3802: return "JSONB";
        case 3807: return "JSONB[]";
        case 3904: return "INT4RANGE";
        case 3905: return "INT4RANGE[]";
        case 3906: return "NUMRANGE";
        case 3907: return "NUMRANGE[]";
        case 3908: return "TSRANGE";
        case 3909: return "TSRANGE[]";
        case 3910: return "TSTZRANGE";
        case 3911: return "TSTZRANGE[]";
        case 3912: return "DATERANGE";
        case 3913: return "DATERANGE[]";
        case 3926: return "INT8RANGE";
        case 3927: return "INT8RANGE[]";
        case 4072: return "JSONPATH";
        case 4073: return "JSONPATH[]";
        case 790: return "MONEY";
        case 791: return "MONEY[]";
        case 2278: return "VOID";
        default: return nullptr;
    }
}

// Reading kinds, decided once per column.
enum class Reading {
    Bool,
    Int,
    Float4,
    Float8,
    Text,
    Timestamp,
    TimestampTz,
    Date,
    Time,
    TimeTz,
    Json,
    Bytea,
    // Types without a reading of their own, such as arrays and ranges: the server's text passes
    // through unchanged, for instance {1,2} for an INT4[].
    ServerText,
};

// The comparison is exact and case-sensitive. Names from the catalog come as pg_type spells them,
// for example citext in lower case, so they match nothing here and end as ServerText.
Reading reading_of(std::string_view name) {
    if (name == "BOOL") return Reading::Bool;
    if (name == "INT2" || name == "INT4" || name == "INT8") return Reading::Int;
    if (name == "FLOAT4") return Reading::Float4;
    if (name == "FLOAT8") return Reading::Float8;
    // NUMERIC stays text because a double holds about 17 significant digits:
    // 0.12345678901234567890 would lose its tail.
    if (name == "NUMERIC" || name == "TEXT" || name == "VARCHAR" || name == "CHAR" ||
        name == "NAME" || name == "UNKNOWN" || name == "UUID")
        return Reading::Text;
    if (name == "TIMESTAMP") return Reading::Timestamp;
    if (name == "TIMESTAMPTZ") return Reading::TimestampTz;
    if (name == "DATE") return Reading::Date;
    if (name == "TIME") return Reading::Time;
    if (name == "TIMETZ") return Reading::TimeTz;
    if (name == "JSON" || name == "JSONB") return Reading::Json;
    if (name == "BYTEA") return Reading::Bytea;
    return Reading::ServerText;
}

bool all_digits(std::string_view t) {
    // Empty text is refused, so a missing field cannot pass as zero.
    if (t.empty()) return false;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The value of a run of ASCII digits (checked by all_digits).
unsigned digits_value(std::string_view t) {
    // The callers pass at most four digits, so v cannot overflow: "2024" runs through 2, 20, 202
    // and 2024.
    unsigned v = 0;
    for (char c : t)
        v = v * 10 + static_cast<unsigned>(c - '0');
    return v;
}

// "YYYY-MM-DD HH:MM:SS[.ffffff]" with the rest left in `rest`.
bool split_timestamp(std::string_view t, int& y, unsigned& mo, unsigned& d, unsigned& h,
                     unsigned& mi, unsigned& s, std::string_view& rest) {
    // The fixed positions hold for four-digit years. "infinity" or a year such as 10000 fails
    // here, and the cell then keeps the server's text. The length is tested first because the
    // indexes after it rely on it.
    if (t.size() < 19 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':')
        return false;
    if (!all_digits(t.substr(0, 4)) || !all_digits(t.substr(5, 2)) || !all_digits(t.substr(8, 2)) ||
        !all_digits(t.substr(11, 2)) || !all_digits(t.substr(14, 2)) ||
        !all_digits(t.substr(17, 2)))
        return false;
    y = static_cast<int>(digits_value(t.substr(0, 4)));
    mo = digits_value(t.substr(5, 2));
    d = digits_value(t.substr(8, 2));
    h = digits_value(t.substr(11, 2));
    mi = digits_value(t.substr(14, 2));
    s = digits_value(t.substr(17, 2));
    rest = t.substr(19);
    // The fraction is skipped, not rounded: 07:08:09.999 stays at second 9. Whatever follows it,
    // such as +02, is what the caller finds in `rest`.
    if (!rest.empty() && rest[0] == '.') {
        size_t k = 1;
        while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9')
            ++k;
        rest = rest.substr(k);
    }
    // The outputs are already filled in when this answers false, so they count only after a true
    // answer.
    return h < 24 && mi < 60 && s < 60;
}

// "+HH", "+HH:MM" or "+HH:MM:SS" as seconds east of UTC.
bool read_offset(std::string_view t, int64_t& seconds) {
    if (t.size() < 3 || (t[0] != '+' && t[0] != '-')) return false;
    const int sign = t[0] == '-' ? -1 : 1;
    const std::string_view r = t.substr(1);
    int64_t total = 0;
    size_t pos = 0;
    int64_t scale = 3600;
    // Up to three two-digit parts, worth 3600, 60 and 1 seconds a unit. "+05:30" gives 5 * 3600 +
    // 30 * 60 = 19800. The sign is applied to the whole total afterwards, so with '-' the minutes
    // count westward too.
    for (int part = 0; part < 3 && pos < r.size(); ++part) {
        if (part > 0) {
            if (r[pos] != ':') return false;
            ++pos;
        }
        if (pos + 2 > r.size() || !all_digits(r.substr(pos, 2))) return false;
        total += scale * std::atoi(std::string(r.substr(pos, 2)).c_str());
        scale /= 60;
        pos += 2;
    }
    // Text left over after the third part makes the offset invalid. `seconds` is written only on
    // success.
    if (pos != r.size()) return false;
    seconds = sign * total;
    return true;
}

// Days from 1970-01-01 to a Gregorian date, negative before it. Years are counted from March,
// which puts the leap day last and lets one formula give the month starts. For 1970-01-01, y
// becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Integer division truncates toward zero, so a negative year is shifted by 399 to round down.
    // January of year 0 has y = -1 here, which gives era -1 and yoe 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Answers nullopt for text it cannot read to the end; read_cell then writes the server's own text
// instead.
std::optional<std::string> read_timestamp(std::string_view t, bool with_zone) {
    int y = 0;
    unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0;
    std::string_view rest;
    if (!split_timestamp(t, y, mo, d, h, mi, s, rest)) return std::nullopt;
    if (!with_zone) {
        // Refusing any remainder catches a BC suffix, which would otherwise be dropped and turn
        // the date into another one.
        if (!rest.empty()) return std::nullopt;
        return format_datetime_ymd_hms(y, mo, d, h, mi, s);
    }
    int64_t offset = 0;
    if (!read_offset(rest, offset)) return std::nullopt;
    // Subtracting the offset gives UTC: 2024-03-05 01:30:00+05:30 becomes 2024-03-04 20:00:00.
    // Working in seconds lets the shift carry across days, months and years. A result outside
    // years 0 to 9999 comes back empty from format_unix_seconds.
    const int64_t local = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
    return format_unix_seconds(local - offset);
}

std::optional<std::string> read_time(std::string_view t, bool with_zone) {
    // The digits are checked but not their range, so 24:00:00, which PostgreSQL's time types
    // allow, passes.
    if (t.size() < 8 || t[2] != ':' || t[5] != ':' || !all_digits(t.substr(0, 2)) ||
        !all_digits(t.substr(3, 2)) || !all_digits(t.substr(6, 2)))
        return std::nullopt;
    std::string_view rest = t.substr(8);
    if (!rest.empty() && rest[0] == '.') {
        size_t k = 1;
        while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9')
            ++k;
        rest = rest.substr(k);
    }
    int64_t offset = 0;
    // With a zone the offset must be well formed, but it is not applied: 10:00:00+02 gives
    // 10:00:00, the clock time as written.
    if (with_zone ? !read_offset(rest, offset) : !rest.empty()) return std::nullopt;
    return std::string(t.substr(0, 8));
}

// The server's bytea_output setting chooses between hex and escape form, and the session settings
// do not pin it, so both are read. nullopt means malformed text; an empty value gives an empty
// string.
std::optional<std::string> read_bytea(std::string_view t) {
    std::string bytes;
    if (t.size() >= 2 && t[0] == '\\' && t[1] == 'x') {
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        // An even number of digits also keeps t[i + 1] in range in the loop below. \x4142 gives
        // the two bytes AB.
        if ((t.size() - 2) % 2 != 0) return std::nullopt;
        for (size_t i = 2; i < t.size(); i += 2) {
            const int hi = hex(t[i]), lo = hex(t[i + 1]);
            if (hi < 0 || lo < 0) return std::nullopt;
            bytes.push_back(static_cast<char>(hi * 16 + lo));
        }
        return bytes;
    }
    // The escape format: \\ for a backslash, \ooo for other bytes.
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '\\') {
            bytes.push_back(t[i]);
            continue;
        }
        if (i + 1 < t.size() && t[i + 1] == '\\') {
            bytes.push_back('\\');
            ++i;
            continue;
        }
        // Three characters must follow the backslash, which keeps t[i + k] in range below.
        if (i + 3 >= t.size()) return std::nullopt;
        // Three octal digits make one byte: \101 is 1 * 64 + 0 * 8 + 1 = 65, the letter A.
        int v = 0;
        for (size_t k = 1; k <= 3; ++k) {
            const char c = t[i + k];
            if (c < '0' || c > '7') return std::nullopt;
            v = v * 8 + (c - '0');
        }
        bytes.push_back(static_cast<char>(v));
        // Steps over the three digits; the loop's own ++i steps over the backslash.
        i += 3;
    }
    return bytes;
}

// One non-NULL cell from its text form, into a reply writer or a CellValue.
template <typename Out>
void read_cell(Out& out, Reading reading, std::string_view t) {
    // Text that a reading refuses is written as the server sent it, so an unusual value is still
    // shown and does not fail the row.
    auto text_or = [&](const std::optional<std::string>& formatted) {
        if (formatted) {
            out.string(*formatted);
        } else {
            out.string(t);
        }
    };
    switch (reading) {
        case Reading::Bool:
            if (t == "t") {
                out.boolean(true);
            } else if (t == "f") {
                out.boolean(false);
            } else {
                out.string(t);
            }
            return;
        case Reading::Int: {
            int64_t v = 0;
            auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
            // The whole text has to be used up; a number with anything after it is kept as a
            // string rather than cut short.
            if (ec != std::errc() || end != t.data() + t.size()) {
                out.string(t);
            } else {
                out.integer(v);
            }
            return;
        }
        case Reading::Float4: {
            // Parsed as a float and widened afterwards, so the result is the value a FLOAT4 column
            // really holds: 0.1 becomes 0.10000000149011612 as a double.
            float f = 0;
            auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), f);
            // strtof's reading where from_chars declines (out of range, "Infinity", "NaN").
            if (ec != std::errc() || end != t.data() + t.size())
                f = std::strtof(std::string(t).c_str(), nullptr);
            // Infinities of either sign go out as NaN here, just as NaN itself does.
            out.real(std::isfinite(f) ? static_cast<double>(f)
                                      : std::numeric_limits<double>::quiet_NaN());
            return;
        }
        case Reading::Float8: {
            double d = 0;
            auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
            // strtod needs a terminated string, which a string_view does not promise, hence the
            // copy.
            if (ec != std::errc() || end != t.data() + t.size())
                d = std::strtod(std::string(t).c_str(), nullptr);
            out.real(d);
            return;
        }
        case Reading::Text:
        case Reading::ServerText: out.string(t); return;
        case Reading::Timestamp:
        case Reading::TimestampTz:
            // A timestamp without fraction or zone is already in its final form, so it is checked
            // and written without being rebuilt. Zoned values always take the other branch, since
            // they have to be shifted to UTC.
            if (reading == Reading::Timestamp && is_plain_datetime(t)) {
                out.string(t);
            } else {
                text_or(read_timestamp(t, reading == Reading::TimestampTz));
            }
            return;
        case Reading::Date: {
            auto v = iso_date_text(t);
            // iso_date_text also accepts a date followed by a time; the length check leaves only
            // YYYY-MM-DD.
            text_or(v && t.size() == 10 ? v : std::nullopt);
            return;
        }
        case Reading::Time:
        case Reading::TimeTz: text_or(read_time(t, reading == Reading::TimeTz)); return;
        case Reading::Json: {
            // Parsed so that the document goes out as a value and not as quoted text; what does
            // not parse falls back to a string.
            auto v = read_json_document(t);
            if (v) {
                out.value(*v);
            } else {
                out.string(t);
            }
            return;
        }
        case Reading::Bytea: {
            auto v = read_bytea(t);
            if (v) {
                // Raw bytes need not be valid UTF-8, which JSON text requires, so they are written
                // as base64.
                out.string(base64_encode(*v));
            } else {
                out.string(t);
            }
            return;
        }
    }
    // The cases above all return, so only a value outside the enum gets here.
    out.null();
}

// The numbers are the OIDs listed in builtin_type_name: Int goes as INT8, Float as FLOAT8 and Json
// as JSONB. Each must fit the text that param_text writes for the same kind, as the server parses
// that text by this type.
Oid param_oid(DbParamKind kind) {
    switch (kind) {
        case DbParamKind::Bool: return 16;
        case DbParamKind::Int: return 20;
        case DbParamKind::Float: return 701;
        case DbParamKind::Text: return 0;  // the server gives it the column's type
        case DbParamKind::Date: return 1082;
        case DbParamKind::Time: return 1083;
        case DbParamKind::Timestamp: return 1114;
        case DbParamKind::Uuid: return 2950;
        case DbParamKind::Json: return 3802;
    }
    return 0;
}

std::string param_text(const DbParam& p) {
    switch (p.kind) {
        case DbParamKind::Bool: return p.boolean ? "t" : "f";
        case DbParamKind::Int: return std::to_string(p.integer);
        // fmt's default form is the shortest text that reads back as the same double, so 0.1 is
        // sent as 0.1 with nothing lost.
        case DbParamKind::Float: return fmt::format("{}", p.real);
        case DbParamKind::Date: return format_date_ymd(p.year, p.month, p.day);
        case DbParamKind::Time: return format_time_hms(p.hour, p.minute, p.second);
        case DbParamKind::Timestamp:
            return format_datetime_ymd_hms(p.year, p.month, p.day, p.hour, p.minute, p.second);
        // The remaining kinds, Text, Uuid and Json, carry their text ready made.
        default: return p.text;
    }
}

// The parameters of a statement as libpq takes them: type OIDs and text values.
struct ParamTexts {
    // Builds parallel vectors: entry 0 of each belongs to $1, entry 1 to $2. `values` points into
    // `texts`, so the object must outlive the libpq call that uses it, and a copy would still
    // point into the original.
    explicit ParamTexts(const std::vector<DbParam>& params) {
        types.reserve(params.size());
        texts.reserve(params.size());
        for (const DbParam& p : params) {
            types.push_back(param_oid(p.kind));
            texts.push_back(param_text(p));
        }
        // The pointers are taken once `texts` is complete, because short strings keep their
        // characters inside the string object and would move along with it.
        for (const std::string& t : texts)
            values.push_back(t.c_str());
    }
    int count() const { return static_cast<int>(types.size()); }
    const Oid* type_data() const { return types.empty() ? nullptr : types.data(); }
    const char* const* value_data() const { return values.empty() ? nullptr : values.data(); }

    std::vector<Oid> types;
    std::vector<std::string> texts;
    std::vector<const char*> values;
};

// Runs a statement and waits for its whole result. The null lengths and formats and the final 0
// ask for text in both directions, which is the form read_cell expects.
Expected<Result> exec(PGconn* conn, const std::string& sql, const std::vector<DbParam>& params) {
    const ParamTexts p(params);
    Result result(PQexecParams(conn, sql.c_str(), p.count(), p.type_data(), p.value_data(), nullptr,
                               nullptr, 0));
    // A null result has no status of its own and is treated as a fatal error. An empty query
    // counts as success, so SQL holding just a comment does not fail.
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY) {
        return unexpected(result_error(conn, result.get()));
    }
    return result;
}

// The names of the result's column types; types outside the built-in table are looked up in the
// catalog once per pool.
Expected<std::vector<std::string>> column_type_names(PgConnection& c, const PGresult* result) {
    // Works in two passes: names from the table and the cache under the lock, then catalog lookups
    // with the lock released, so that a slow round trip does not hold up other connections. The
    // lookups run on this connection, which must therefore be idle.
    const int n = PQnfields(result);
    std::vector<std::string> names(static_cast<size_t>(n));
    std::vector<int> unknown;
    {
        std::lock_guard<std::mutex> lock(c.names().mutex);
        for (int i = 0; i < n; ++i) {
            const Oid oid = PQftype(result, i);
            if (const char* b = builtin_type_name(oid)) {
                names[static_cast<size_t>(i)] = b;
            } else if (auto it = c.names().names.find(oid); it != c.names().names.end()) {
                names[static_cast<size_t>(i)] = it->second;
            } else {
                unknown.push_back(i);
            }
        }
    }
    for (int i : unknown) {
        const Oid oid = PQftype(result, i);
        DbParam p;
        p.kind = DbParamKind::Int;
        // An OID is an unsigned 32-bit number, so it fits the INT8 that param_oid declares; the
        // cast in the SQL turns it back into an oid.
        p.integer = oid;
        VASHEL_ASSIGN_OR_RETURN(
            Result r, exec(c.conn(), "SELECT typname::text FROM pg_type WHERE oid = $1::oid", {p}));
        // A type without a catalog row, for example one dropped in the meantime, is named UNKNOWN,
        // which reading_of treats as plain text.
        std::string name = PQntuples(r.get()) > 0 ? PQgetvalue(r.get(), 0, 0) : "UNKNOWN";
        names[static_cast<size_t>(i)] = name;
        // Locked again just for the store. Two connections may look up the same type at once; the
        // later store then replaces the earlier.
        std::lock_guard<std::mutex> lock(c.names().mutex);
        c.names().names[oid] = std::move(name);
    }
    return names;
}

// Keeps the day and month order the session had: a DateStyle of "SQL, DMY" becomes "ISO, DMY". The
// false arguments make both settings last for the session instead of the current transaction.
constexpr const char* kSessionSettings =
    "SELECT set_config('DateStyle', 'ISO, ' || split_part(current_setting('DateStyle'), ', ', "
    "2), false), set_config('extra_float_digits', '1', false)";

}  // namespace

Expected<PgHandle> pg_open(const PgConnectOptions& options, ConnectFailure* failure) {
    // The pointers borrow from options.params, whose entries are bound by reference; copies made
    // in the loop would be gone before the connect call.
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : options.params) {
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    // libpq finds the end of the two arrays by a null keyword, not by a count.
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // The 0 keeps a dbname value a plain name instead of expanding it as a connection string.
    PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
    // The handle takes the connection before any check, because a failed connect also leaves a
    // PGconn that has to be finished.
    PgHandle handle(new PgConnection(conn, options.type_names));
    if (conn == nullptr) {
        failure->text = "out of memory";
        return unexpected(failure->text);
    }
    if (PQstatus(conn) != CONNECTION_OK) {
        failure->text = trim_newlines(PQerrorMessage(conn));
        const std::string& t = failure->text;
        // A server that is not listening, still starting or out of connection slots may answer on
        // a later try. Other failures, such as a wrong password, set the flag to false.
        failure->retryable = t.find("Connection refused") != std::string::npos ||
                             t.find("the database system is starting up") != std::string::npos ||
                             t.find("too many clients already") != std::string::npos ||
                             t.find("too many connections") != std::string::npos;
        return unexpected(failure->text);
    }
    PQsetNoticeProcessor(conn, ignore_notice, nullptr);
    // The settings must be in place before the first query: dates in another style would be
    // refused by the readings. If they cannot be applied, the open fails.
    if (auto st = pg_check(*handle); !st.has_value()) {
        failure->text = st.error();
        return unexpected(failure->text);
    }
    return handle;
}

namespace {

// A statement whose rows are written as text: described first (its column types looked up
// while the connection is idle), then run in single-row mode, so that each row is written while
// the server still sends the next ones and no whole result is held.
Expected<DbOutcome> pg_run_streamed(PgConnection& c, const std::string& sql,
                                    const std::vector<DbParam>& params, RowText& text) {
    PGconn* conn = c.conn();
    const ParamTexts p(params);
    // The empty name means the unnamed statement, which the next prepare or PQexecParams on this
    // connection replaces.
    Result prepared(PQprepare(conn, "", sql.c_str(), p.count(), p.type_data()));
    if (!prepared || PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
        return unexpected(result_error(conn, prepared.get()));
    }
    // Describing gives the columns and their types without running the statement, so an error in a
    // type lookup stops it before it has had any effect.
    Result described(PQdescribePrepared(conn, ""));
    if (!described || PQresultStatus(described.get()) != PGRES_COMMAND_OK) {
        return unexpected(result_error(conn, described.get()));
    }
    DbOutcome out;
    const int ncols = PQnfields(described.get());
    std::vector<Reading> readings;
    if (ncols > 0) {
        out.has_columns = true;
        bool all_builtin = true;
        // This asks the built-in table alone. A type that is already cached also makes it false
        // and costs a second prepare, although no lookup ran.
        for (int i = 0; i < ncols; ++i)
            all_builtin = all_builtin && builtin_type_name(PQftype(described.get(), i)) != nullptr;
        VASHEL_ASSIGN_OR_RETURN(auto names, column_type_names(c, described.get()));
        // A type lookup ran a statement of its own in the unnamed slot: prepare ours again.
        if (!all_builtin) {
            prepared.reset(PQprepare(conn, "", sql.c_str(), p.count(), p.type_data()));
            if (!prepared || PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
                return unexpected(result_error(conn, prepared.get()));
            }
        }
        for (int i = 0; i < ncols; ++i) {
            out.columns.push_back({PQfname(described.get(), i), names[static_cast<size_t>(i)]});
            readings.push_back(reading_of(names[static_cast<size_t>(i)]));
        }
    }
    described.reset();
    const std::vector<RowMember> members = row_members(out.columns);
    if (PQsendQueryPrepared(conn, "", p.count(), p.value_data(), nullptr, nullptr, 0) == 0) {
        return unexpected(result_error(conn, nullptr));
    }
    // Must come after the send and before the first PQgetResult; libpq refuses it at any other
    // time. Statements without columns have no rows to stream and skip it.
    if (ncols > 0 && PQsetSingleRowMode(conn) == 0) {
        // The statement is already under way, so its results are taken and dropped before the
        // error is returned.
        while (Result(PQgetResult(conn))) {
        }
        return unexpected(result_error(conn, nullptr));
    }
    // Every result is taken, even after a failure, so that the connection is idle again.
    std::optional<std::string> failure;
    while (Result r = Result(PQgetResult(conn))) {
        PGresult* res = r.get();
        switch (PQresultStatus(res)) {
            case PGRES_SINGLE_TUPLE:
                if (failure) break;
                // The head is written with the first row, so a result without rows writes none
                // here.
                if (text.rows++ == 0) text.head(out.columns);
                write_row_object(text, members, [&](JsonWriter& w, size_t index) {
                    // A member carries its column's index, which differs from its own position
                    // once names are sorted or repeated.
                    const int i = static_cast<int>(index);
                    // In single-row mode each such result holds exactly one row, hence row 0 here
                    // and below.
                    if (PQgetisnull(res, 0, i)) {
                        w.null();
                        return;
                    }
                    read_cell(w, readings[index],
                              std::string_view(PQgetvalue(res, 0, i),
                                               static_cast<size_t>(PQgetlength(res, 0, i))));
                });
                break;
            // After the last row, single-row mode ends with a result of zero rows; there is
            // nothing in it to write.
            case PGRES_TUPLES_OK:
            case PGRES_EMPTY_QUERY: break;
            case PGRES_COMMAND_OK: {
                const char* count = PQcmdTuples(res);
                // PQcmdTuples answers "3" after an UPDATE of three rows and an empty string after
                // a command without a count, such as CREATE TABLE, which gives 0.
                out.affected =
                    count != nullptr && *count != '\0' ? std::strtoull(count, nullptr, 10) : 0;
                out.matched = out.affected;
                break;
            }
            default:
                // The first error is kept. It can arrive after rows have been sent, for example on
                // a division by zero in a late row; the rows written so far stay in `text`.
                if (!failure) failure = result_error(conn, res);
        }
    }
    if (failure) return unexpected(std::move(*failure));
    return out;
}

}  // namespace

Expected<DbOutcome> pg_run(PgConnection& c, const std::string& sql,
                           const std::vector<DbParam>& params, StatementCheck, RowText* text) {
    // With `text` the rows are written as they arrive; without it the whole result is held and
    // turned into cells.
    if (text != nullptr) return pg_run_streamed(c, sql, params, *text);
    // The extended protocol takes exactly one statement; the server refuses more.
    VASHEL_ASSIGN_OR_RETURN(Result result, exec(c.conn(), sql, params));
    DbOutcome out;
    PGresult* res = result.get();
    // exec lets through rows, a finished command or an empty query, so this branch is for the last
    // two. An empty query has no count and gives 0.
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
        const char* count = PQcmdTuples(res);
        out.affected = count != nullptr && *count != '\0' ? std::strtoull(count, nullptr, 10) : 0;
        out.matched = out.affected;
        return out;
    }
    out.has_columns = true;
    // The lookups may use the connection while `res` is still being read, because a PGresult lives
    // in client memory, apart from the connection.
    VASHEL_ASSIGN_OR_RETURN(auto names, column_type_names(c, res));
    const int ncols = PQnfields(res);
    std::vector<Reading> readings;
    for (int i = 0; i < ncols; ++i) {
        out.columns.push_back({PQfname(res, i), names[static_cast<size_t>(i)]});
        readings.push_back(reading_of(names[static_cast<size_t>(i)]));
    }
    const int nrows = PQntuples(res);
    auto cell = [&](auto& into, int r, int i) {
        if (PQgetisnull(res, r, i)) {
            into.null();
            return;
        }
        const std::string_view value(PQgetvalue(res, r, i),
                                     static_cast<size_t>(PQgetlength(res, r, i)));
        read_cell(into, readings[static_cast<size_t>(i)], value);
    };
    out.rows.reserve(static_cast<size_t>(nrows));
    for (int r = 0; r < nrows; ++r) {
        // Cells are kept by position, so two columns of the same name both survive here, while the
        // streamed rows keep the last one.
        std::vector<Json> row;
        row.reserve(static_cast<size_t>(ncols));
        for (int i = 0; i < ncols; ++i) {
            CellValue value;
            cell(value, r, i);
            row.push_back(std::move(value.cell));
        }
        out.rows.push_back(std::move(row));
    }
    return out;
}

Status pg_check(PgConnection& c) {
    // One round trip that shows the connection works and also puts back settings an earlier
    // statement may have changed.
    VASHEL_ASSIGN_OR_RETURN(Result r, exec(c.conn(), kSessionSettings, {}));
    (void)r;
    return {};
}

Status pg_ping(PgConnection& c) {
    // An empty statement: one round trip and nothing for the server to do.
    Result r(PQexec(c.conn(), ""));
    // An empty statement has a status of its own; any other answer, a null result included, counts
    // as a failure.
    if (!r || PQresultStatus(r.get()) != PGRES_EMPTY_QUERY) {
        return unexpected(result_error(c.conn(), r.get()));
    }
    return {};
}

Status pg_command(PgConnection& c, const std::string& sql) {
    // Runs through exec, so `sql` may hold one statement; its rows and count are dropped.
    VASHEL_ASSIGN_OR_RETURN(Result r, exec(c.conn(), sql, {}));
    (void)r;
    return {};
}

Status pg_close(PgConnection& c) {
    // Released first, so the destructor cannot finish the connection again. A second call finds
    // null and does nothing. The object itself remains until pg_destroy.
    PGconn* conn = c.release();
    if (conn != nullptr) PQfinish(conn);
    return {};
}

bool pg_in_transaction(PgConnection& c) {
    // Reads libpq's local state without a round trip. Anything but idle counts as yes: an open or
    // failed transaction, a running statement, and a broken connection, whose status is unknown.
    // After pg_close the answer is no.
    return c.conn() != nullptr && PQtransactionStatus(c.conn()) != PQTRANS_IDLE;
}

}  // namespace vashel::db

// C linkage gives the function an unmangled name to be found by. The table is static, so the
// returned pointer stays valid and callers must not free it.
extern "C" const vashel::db::PgDriver* vashel_pg_driver() {
    using namespace vashel::db;
    // The entries are matched by position and have to stay in the order in which PgDriver declares
    // its members.
    static constexpr PgDriver driver{pg_open,    pg_run,   pg_check,          pg_ping,
                                     pg_command, pg_close, pg_in_transaction, pg_destroy};
    return &driver;
}
