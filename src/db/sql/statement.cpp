/*
 * Turns names and JSON values into SQL text and bound parameters for the database drivers.
 * DbStatementBuilder holds the shared state, the SQL text and the parameter list, and a bind adds
 * to both at once, so values must be bound in the order in which they stand in the statement.
 * db_bind_json_value picks the parameter kind from the JSON type and, for strings, also from the
 * lower-case type text of the column. The parsers accept one fixed layout each; a string they
 * refuse is bound as plain text for the server to judge. Bad names and values set a fault on the
 * builder while building goes on.
 */
#include <fmt/format.h>

#include <charconv>

#include "db/internal/db_statement.h"

namespace vashel::db {

// A quote character inside the name is doubled so that it cannot end the identifier: a"b becomes
// "a""b" outside MySQL, which uses backticks in the same way. The name is taken as one identifier,
// so a dot in it does not separate schema and table.
std::string db_quote_ident(DbDriver driver, std::string_view name) {
    const char quote = driver == DbDriver::MySql ? '`' : '"';
    std::string out;
    out.reserve(name.size() + 2);
    out.push_back(quote);
    for (char c : name) {
        if (c == quote) out.push_back(quote);
        out.push_back(c);
    }
    out.push_back(quote);
    return out;
}

void DbStatementBuilder::append_ident(std::string_view name) {
    // Setting the fault does not leave the method; the quoted name is still appended, so the
    // caller has to look at the fault before using the SQL.
    if (name.find('\0') != std::string_view::npos) set_fault("name contains a NUL character");
    m_sql.append(db_quote_ident(m_driver, name));
}

void DbStatementBuilder::bind(DbParam param) {
    // Stored before the placeholder is written, because PostgreSQL numbers come from the new list
    // size: the first bind writes $1, the third $3. The other drivers match each question mark by
    // position alone.
    m_params.push_back(std::move(param));
    if (m_driver == DbDriver::Postgres) {
        m_sql.append(fmt::format("${}", m_params.size()));
    } else {
        m_sql.push_back('?');
    }
}

DbParam text_param(std::string text) {
    DbParam p;
    p.kind = DbParamKind::Text;
    p.text = std::move(text);
    return p;
}

// The name must match exactly, including case, and the first match wins. The type is lower-cased
// because bind_string searches for lower-case substrings; an unknown column gives an empty type,
// which matches none of them.
std::string column_type_text(const std::vector<DbColumnInfo>& columns, std::string_view key) {
    for (const DbColumnInfo& column : columns) {
        if (column.name != key) continue;
        std::string lower = column.data_type;
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return lower;
    }
    return {};
}

namespace {

// Takes exactly count digits, with no sign or blank, and writes out only on success. The callers
// ask for two or four digits, so the value stays at or below 9999 and cannot overflow.
bool read_digits(std::string_view text, size_t pos, size_t count, int& out) {
    if (pos + count > text.size()) return false;
    int value = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    out = value;
    return true;
}

bool is_leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

bool valid_date(int y, int m, int d) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it is used as an index into kDays. For 2024-02-29 the limit is
    // 28 + 1; 1900-02-29 is refused, as 1900 divides by 100 but not by 400.
    if (m < 1 || m > 12 || d < 1) return false;
    const int max = kDays[m - 1] + (m == 2 && is_leap(y) ? 1 : 0);
    return d <= max;
}

// "%Y-%m-%d" at `pos`: a four-digit year (strftime's %Y as the parsers read it), month, day.
bool parse_date_at(std::string_view text, size_t pos, DbParam& p) {
    // The length test must come before the separator is read, since the digits may end the text.
    // On failure p may already hold some fields, so callers throw it away.
    if (!read_digits(text, pos, 4, p.year) || pos + 4 >= text.size() || text[pos + 4] != '-')
        return false;
    if (!read_digits(text, pos + 5, 2, p.month) || pos + 7 >= text.size() || text[pos + 7] != '-')
        return false;
    if (!read_digits(text, pos + 8, 2, p.day)) return false;
    return valid_date(p.year, p.month, p.day);
}

bool parse_time_at(std::string_view text, size_t pos, DbParam& p) {
    if (!read_digits(text, pos, 2, p.hour) || pos + 2 >= text.size() || text[pos + 2] != ':')
        return false;
    if (!read_digits(text, pos + 3, 2, p.minute) || pos + 5 >= text.size() || text[pos + 5] != ':')
        return false;
    if (!read_digits(text, pos + 6, 2, p.second)) return false;
    // Second 60 is let through for leap seconds: 23:59:60 passes, 23:59:61 and 24:00:00 do not.
    return p.hour < 24 && p.minute < 60 && p.second < 61;
}

}  // namespace

std::optional<DbParam> parse_date_param(std::string_view text) {
    DbParam p;
    p.kind = DbParamKind::Date;
    // The exact length matters because parse_date_at ignores whatever follows its ten characters;
    // without it 2024-01-05x would pass.
    if (text.size() != 10 || !parse_date_at(text, 0, p)) return std::nullopt;
    return p;
}

std::optional<DbParam> parse_time_param(std::string_view text) {
    DbParam p;
    p.kind = DbParamKind::Time;
    if (text.size() != 8 || !parse_time_at(text, 0, p)) return std::nullopt;
    return p;
}

std::optional<DbParam> parse_timestamp_param(std::string_view text) {
    DbParam p;
    p.kind = DbParamKind::Timestamp;
    // Ten characters of date, one blank and eight of time make 19. A T as separator, a fraction or
    // a zone offset therefore gives no value.
    if (text.size() != 19 || text[10] != ' ') return std::nullopt;
    if (!parse_date_at(text, 0, p) || !parse_time_at(text, 11, p)) return std::nullopt;
    return p;
}

std::optional<DbParam> parse_uuid_param(std::string_view text) {
    // 32 hex digits and four hyphens. Forms with braces or without hyphens are refused, and
    // upper-case digits are folded so that equal ids give equal text.
    if (text.size() != 36) return std::nullopt;
    std::string canonical;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return std::nullopt;
            canonical.push_back('-');
            continue;
        }
        if (c >= '0' && c <= '9') {
            canonical.push_back(c);
        } else if (c >= 'a' && c <= 'f') {
            canonical.push_back(c);
        } else if (c >= 'A' && c <= 'F') {
            canonical.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
            return std::nullopt;
        }
    }
    DbParam p;
    p.kind = DbParamKind::Uuid;
    p.text = std::move(canonical);
    return p;
}

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

using Parser = std::optional<DbParam> (*)(std::string_view);

// The first step whose substring matches decides; a failed parse binds the text.
void bind_string(DbStatementBuilder& builder, const std::string& text, std::string_view type,
                 DbBindMode mode) {
    struct Step {
        bool matches;
        Parser parse;
    };
    // Order matters, since the type names overlap: "timestamp without time zone" also contains
    // "time", and "datetime" contains both "date" and "time". The longer names must come first.
    std::vector<Step> steps;
    const bool full = mode == DbBindMode::Full;
    if (builder.driver() == DbDriver::Postgres) {
        steps.push_back({contains(type, "uuid"), parse_uuid_param});
        steps.push_back({contains(type, "timestamp"), parse_timestamp_param});
        if (full) {
            steps.push_back({contains(type, "date"), parse_date_param});
            steps.push_back({contains(type, "time"), parse_time_param});
        }
    } else {
        steps.push_back(
            {contains(type, "timestamp") || contains(type, "datetime"), parse_timestamp_param});
        if (full) {
            steps.push_back({contains(type, "date"), parse_date_param});
            steps.push_back({contains(type, "time"), parse_time_param});
        }
    }
    for (const Step& step : steps) {
        if (!step.matches) continue;
        if (auto parsed = step.parse(text)) {
            builder.bind(std::move(*parsed));
            return;
        }
        // Stops at the matching step even though its parse failed. Otherwise 10:20:30 sent to a
        // timestamp column would go on to the "time" step in Full mode and be bound as a Time.
        break;
    }
    builder.bind(text_param(text));
}

}  // namespace

void db_bind_json_value(DbStatementBuilder& builder, const Json& value,
                        std::string_view column_type, DbBindMode mode, std::string_view column) {
    DbParam p;
    if (value.is_boolean()) {
        p.kind = DbParamKind::Bool;
        p.boolean = value.get<bool>();
        builder.bind(std::move(p));
        return;
    }
    if (value.is_number_float()) {
        p.kind = DbParamKind::Float;
        p.real = value.get<double>();
        builder.bind(std::move(p));
        return;
    }
    // is_number_integer is also true for unsigned values, so these are excluded here and reach the
    // range check below.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        p.kind = DbParamKind::Int;
        p.integer = value.get<int64_t>();
        builder.bind(std::move(p));
        return;
    }
    if (value.is_number_unsigned()) {
        const uint64_t u = value.get<uint64_t>();
        // 9223372036854775807 still binds as Int; 9223372036854775808 would turn negative in the
        // cast and goes as text instead.
        if (u <= static_cast<uint64_t>(INT64_MAX)) {
            p.kind = DbParamKind::Int;
            p.integer = static_cast<int64_t>(u);
            builder.bind(std::move(p));
        } else {
            // Beyond the signed range: the decimal text, for the server to judge.
            builder.bind(text_param(std::to_string(u)));
        }
        return;
    }
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        // The value is bound even after the fault, which keeps placeholders and parameters in
        // step. The column name serves only the message.
        if (text.find('\0') != std::string::npos) {
            builder.set_fault(column.empty()
                                  ? std::string("value contains a NUL character")
                                  : fmt::format("value of {} contains a NUL character", column));
        }
        bind_string(builder, text, column_type, mode);
        return;
    }
    // Arrays and objects: a JSON document for PostgreSQL, compact sorted text for the others.
    const std::string text = dump_sorted(value);
    // A JSON null matches none of the tests above either and is dumped like a container, so a SQL
    // NULL has to be written by other means.
    if (builder.driver() == DbDriver::Postgres) {
        p.kind = DbParamKind::Json;
        p.text = text;
        builder.bind(std::move(p));
        return;
    }
    builder.bind(text_param(text));
}

}  // namespace vashel::db
