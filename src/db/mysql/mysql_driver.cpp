// MySQL and MariaDB connections through Connector/C: prepared statements (binary protocol, one
// statement per call) with typed parameters, cells read by type code and flags.
#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include "core/base64.h"
#include "db/internal/db_connection.h"
#include "db/internal/db_options.h"
#include "db/internal/db_rows.h"

namespace vashel::db {

namespace {
// Closing a statement also tells the server to drop it, so this has to happen while the connection
// is still open.
struct StmtDeleter {
    void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using Stmt = std::unique_ptr<MYSQL_STMT, StmtDeleter>;
}  // namespace

// Owns one MYSQL handle and the statements prepared on it. prepared() hands out raw pointers to
// statements in the map, so clearing the map invalidates all of them. After release() the handle
// is null, and the destructor has nothing left to close.
class MySqlConnection {
  public:
    explicit MySqlConnection(MYSQL* m) : m_mysql(m) {}
    ~MySqlConnection() {
        m_statements.clear();  // before the connection they belong to
        if (m_mysql != nullptr) mysql_close(m_mysql);
    }
    MYSQL* get() { return m_mysql; }
    // Gives up the handle for an explicit close. The statements go first, while they can still
    // reach the server, and the member becomes null so that the destructor does not close the
    // handle a second time.
    MYSQL* release() {
        m_statements.clear();
        return std::exchange(m_mysql, nullptr);
    }
    // Prepared statements of our own, kept by their text: a batch of like statements is
    // prepared once.
    std::map<std::string, Stmt>& statements() { return m_statements; }

  private:
    MYSQL* m_mysql;
    std::map<std::string, Stmt> m_statements;
};

// Deletes here because the class is defined in this source file; deleting it as an incomplete type
// elsewhere would skip the destructor and leave the connection open.
void mysql_destroy(MySqlConnection* c) {
    delete c;
}

namespace {

struct ResDeleter {
    void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using Res = std::unique_ptr<MYSQL_RES, ResDeleter>;

// The session the readings assume: UTC timestamps, utf8mb4 text.
constexpr const char* kSessionSettings =
    "SET time_zone = '+00:00', character_set_client = utf8mb4, character_set_connection = "
    "utf8mb4, character_set_results = utf8mb4";

// System-wide trusted CAs: nothing names a CA for MySQL connections.
constexpr const char* kSystemCaPath = "/etc/ssl/certs";

// Copies the message and SQLSTATE out of the statement, so it must be called before the statement
// is closed or used again. The result reads like "Table 'a.b' doesn't exist (42S02)".
std::string stmt_error(MYSQL_STMT* s) {
    return fmt::format("{} ({})", mysql_stmt_error(s), mysql_stmt_sqlstate(s));
}

// The same wording for failures where there is no statement to ask: connecting, creating a
// statement and plain commands.
std::string conn_error(MYSQL* m) {
    return fmt::format("{} ({})", mysql_error(m), mysql_sqlstate(m));
}

// Tells apart pairs that share a type code: BLOB and TEXT, BINARY and CHAR, VARBINARY and VARCHAR.
bool is_binary(const MYSQL_FIELD& f) {
    return f.charsetnr == 63;
}

// MariaDB sends JSON columns as text with a format attribute. The attribute carries its own
// length, so it is compared by length and bytes, not as a C string.
bool is_json_format(const MYSQL_FIELD& f) {
    MARIADB_CONST_STRING attr{};
    if (mariadb_field_attr(&attr, &f, MARIADB_FIELD_ATTR_FORMAT_NAME) != 0) return false;
    return attr.length == 4 && std::memcmp(attr.str, "json", 4) == 0;
}

// Names a BLOB or TEXT column by size. A specific type code decides directly; the general code is
// sized by the declared length, which is in bytes, so text is converted to characters first. For
// utf8mb4, 262140 bytes / 4 = 65535 characters gives TEXT, where the byte count would give
// MEDIUMTEXT.
std::string lob_name(const MYSQL_FIELD& f, enum_field_types type) {
    const bool binary = is_binary(f);
    unsigned long chars = f.length;
    if (!binary) {
        const MARIADB_CHARSET_INFO* cs = mariadb_get_charset_by_nr(f.charsetnr);
        // An unknown character set counts as one byte per character, which also avoids a division
        // by zero.
        const unsigned per = cs != nullptr && cs->char_maxlen > 0 ? cs->char_maxlen : 1;
        chars = f.length / per;
    }
    const char* size = "";
    switch (type) {
        case MYSQL_TYPE_TINY_BLOB: size = "TINY"; break;
        case MYSQL_TYPE_MEDIUM_BLOB: size = "MEDIUM"; break;
        case MYSQL_TYPE_LONG_BLOB: size = "LONG"; break;
        default:
            if (chars <= 255) {
                size = "TINY";
            } else if (chars <= 65535) {
                size = "";
            } else if (chars <= 16777215) {
                size = "MEDIUM";
            } else {
                size = "LONG";
            }
    }
    return std::string(size) + (binary ? "BLOB" : "TEXT");
}

}  // namespace

// Gives the type name reported to the user. reading_of picks the cell reading from this same
// string, so renaming a type here without changing it there turns its cells into plain text.
std::string mysql_type_name(const MYSQL_FIELD& f) {
    const bool uns = (f.flags & UNSIGNED_FLAG) != 0;
    auto integer = [&](const char* name) { return std::string(name) + (uns ? " UNSIGNED" : ""); };
    switch (f.type) {
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
        // Display width 1 is how MySQL declares BOOL, so TINYINT(1) becomes BOOLEAN and its cells
        // read as true or false, whatever number they hold.
        case MYSQL_TYPE_TINY: return f.length == 1 ? "BOOLEAN" : integer("TINYINT");
        case MYSQL_TYPE_SHORT: return integer("SMALLINT");
        case MYSQL_TYPE_LONG: return integer("INT");
        case MYSQL_TYPE_INT24: return integer("MEDIUMINT");
        case MYSQL_TYPE_LONGLONG: return integer("BIGINT");
        case MYSQL_TYPE_FLOAT: return "FLOAT";
        case MYSQL_TYPE_DOUBLE: return "DOUBLE";
        case MYSQL_TYPE_NULL: return "NULL";
        case MYSQL_TYPE_TIMESTAMP:
        case MYSQL_TYPE_TIMESTAMP2: return "TIMESTAMP";
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE: return "DATE";
        case MYSQL_TYPE_TIME:
        case MYSQL_TYPE_TIME2: return "TIME";
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_DATETIME2: return "DATETIME";
        case MYSQL_TYPE_YEAR: return "YEAR";
        case MYSQL_TYPE_BIT: return "BIT";
        case MYSQL_TYPE_JSON: return "JSON";
        case MYSQL_TYPE_ENUM: return "ENUM";
        case MYSQL_TYPE_SET: return "SET";
        case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
        case MYSQL_TYPE_STRING:
            // ENUM and SET values arrive under string type codes; only the flags reveal them, so
            // they are tested before the character set.
            if (f.flags & ENUM_FLAG) return "ENUM";
            if (f.flags & SET_FLAG) return "SET";
            return is_binary(f) ? "BINARY" : "CHAR";
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_VARCHAR:
            if (f.flags & ENUM_FLAG) return "ENUM";
            if (f.flags & SET_FLAG) return "SET";
            return is_binary(f) ? "VARBINARY" : "VARCHAR";
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB:
            if (!is_binary(f) && is_json_format(f)) return "JSON";
            return lob_name(f, f.type);
        default: return "NULL";
    }
}

namespace {

// How a column is fetched and written. mysql_run picks the buffer by it and read_cell the output,
// so a new value needs a look at both: without its own case in mysql_run it is fetched as bytes.
enum class Reading {
    Bool,
    Signed,
    Unsigned,
    Float,
    Double,
    Text,
    DateTime,
    Date,
    Time,
    Json,
    Bytes,
    Year,
    Bits
};

// Maps a name from mysql_type_name to its reading. Names not listed, such as DECIMAL, VARCHAR,
// ENUM and the TEXT family, stay text; for DECIMAL this keeps every digit instead of rounding
// through a double.
Reading reading_of(const std::string& name) {
    if (name == "BOOLEAN") return Reading::Bool;
    if (name == "TINYINT" || name == "SMALLINT" || name == "INT" || name == "MEDIUMINT" ||
        name == "BIGINT")
        return Reading::Signed;
    // The suffix has 9 characters, so "INT UNSIGNED" (12) is compared from position 3.
    if (name.size() > 9 && name.compare(name.size() - 9, 9, " UNSIGNED") == 0)
        return Reading::Unsigned;
    if (name == "FLOAT") return Reading::Float;
    if (name == "DOUBLE") return Reading::Double;
    if (name == "TIMESTAMP" || name == "DATETIME") return Reading::DateTime;
    if (name == "DATE") return Reading::Date;
    if (name == "TIME") return Reading::Time;
    if (name == "JSON") return Reading::Json;
    if (name == "BINARY" || name == "VARBINARY" || name == "BLOB" || name == "TINYBLOB" ||
        name == "MEDIUMBLOB" || name == "LONGBLOB" || name == "GEOMETRY")
        return Reading::Bytes;
    if (name == "YEAR") return Reading::Year;
    if (name == "BIT") return Reading::Bits;
    return Reading::Text;
}

// One result column's buffer.
struct Slot {
    Reading reading = Reading::Text;
    unsigned decimals = 0;
    // Holds every integer reading; an unsigned value is stored as its 64 bits and cast back in
    // read_cell.
    int64_t i = 0;
    float f = 0;
    double d = 0;
    MYSQL_TIME t{};
    std::string bytes;
    // The full length of the value as the server sent it, which can exceed the buffer; mysql_run
    // compares the two to detect a cut value.
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
};

// Turns microseconds into a fraction of the column's precision by padding to six digits and
// cutting: 5000 with 3 decimals becomes "005000" and then ".005". Zero decimals, or more than six,
// give no fraction.
std::string fraction(unsigned long micros, unsigned decimals) {
    if (decimals == 0 || decimals > 6) return {};
    std::string digits = fmt::format("{:06}", micros);
    return "." + digits.substr(0, decimals);
}

// MySQL can store dates that are not on the calendar, such as 0000-00-00. The month is checked
// before it indexes the table. For February, 2000 allows 29 days but 1900 only 28.
bool valid_date(const MYSQL_TIME& t) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.month < 1 || t.month > 12 || t.day < 1) return false;
    const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
    return t.day <= kDays[t.month - 1] + (t.month == 2 && leap ? 1u : 0u);
}

// One cell from its column's buffer, into a reply writer or a CellValue.
template <typename Out>
void read_cell(Out& out, const Slot& s) {
    // Tested first, because the other fields may still hold the previous row's value.
    if (s.is_null) {
        out.null();
        return;
    }
    switch (s.reading) {
        case Reading::Bool: out.boolean(s.i != 0); return;
        case Reading::Signed:
        case Reading::Year: out.integer(s.i); return;
        // Undoes the signed storage: 18446744073709551615 sits in the slot as -1 and comes back
        // whole.
        case Reading::Unsigned: out.unsigned_integer(static_cast<uint64_t>(s.i)); return;
        case Reading::Float:
            // Infinities and NaN are passed on as NaN, which CellValue stores as null.
            out.real(std::isfinite(s.f) ? static_cast<double>(s.f)
                                        : std::numeric_limits<double>::quiet_NaN());
            return;
        case Reading::Double: out.real(s.d); return;
        case Reading::Text: out.string(std::string_view(s.bytes.data(), s.length)); return;
        case Reading::Bytes:
            out.string(base64_encode(std::string_view(s.bytes.data(), s.length)));
            return;
        case Reading::Json: {
            const std::string_view text(s.bytes.data(), s.length);
            // A document that does not parse is still shown, as its raw text. One that parses is
            // written anew, so its key order may differ from the stored text.
            auto v = read_json_document(text);
            if (v) {
                out.value(*v);
            } else {
                out.string(text);
            }
            return;
        }
        case Reading::Bits: {
            uint64_t v = 0;
            // The bytes come most significant first: 01 02 gives 1 * 256 + 2 = 258.
            for (unsigned long k = 0; k < s.length; ++k) {
                v = (v << 8) | static_cast<unsigned char>(s.bytes[k]);
            }
            out.unsigned_integer(v);
            return;
        }
        case Reading::Date:
            // A date off the calendar is written digit for digit, so 0000-00-00 stays visible
            // instead of becoming null.
            if (!valid_date(s.t)) {
                out.string(fmt::format("{:04}-{:02}-{:02}", s.t.year, s.t.month, s.t.day));
                return;
            }
            out.string(format_date_ymd(static_cast<int>(s.t.year), s.t.month, s.t.day));
            return;
        case Reading::DateTime:
            // Only a value off the calendar keeps its fraction here; a valid one is written to
            // whole seconds.
            if (!valid_date(s.t)) {
                out.string(fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{}", s.t.year, s.t.month,
                                       s.t.day, s.t.hour, s.t.minute, s.t.second,
                                       fraction(s.t.second_part, s.decimals)));
                return;
            }
            out.string(format_datetime_ymd_hms(static_cast<int>(s.t.year), s.t.month, s.t.day,
                                               s.t.hour, s.t.minute, s.t.second));
            return;
        case Reading::Time: {
            // TIME is a duration and may exceed a day: 34 days and 22 hours make 34 * 24 + 22 =
            // 838 hours. Negative values and those past 23 hours get their own format, with sign
            // and fraction; the rest are written as a time of day.
            const unsigned hours = s.t.day * 24 + s.t.hour;
            if (s.t.neg || hours > 23) {
                out.string(fmt::format("{}{:02}:{:02}:{:02}{}", s.t.neg ? "-" : "", hours,
                                       s.t.minute, s.t.second,
                                       fraction(s.t.second_part, s.decimals)));
                return;
            }
            out.string(format_time_hms(hours, s.t.minute, s.t.second));
            return;
        }
    }
    out.null();
}

// Parameter storage that lives until the statement has run.
struct ParamSlot {
    signed char tiny = 0;
    int64_t i = 0;
    double d = 0;
    MYSQL_TIME t{};
    std::string text;
    unsigned long length = 0;
};

// Copies each parameter into a slot and points its bind there. The library keeps these addresses
// and reads them when the statement executes, so the caller must hold `slots` and `binds`
// unchanged until then.
Status bind_params(MYSQL_STMT* stmt, const std::vector<DbParam>& params,
                   std::vector<ParamSlot>& slots, std::vector<MYSQL_BIND>& binds) {
    // Sized once, before any address is taken; growing the vector later would move the slots and
    // leave the binds dangling.
    slots.resize(params.size());
    binds.assign(params.size(), MYSQL_BIND{});
    for (size_t k = 0; k < params.size(); ++k) {
        const DbParam& p = params[k];
        ParamSlot& s = slots[k];
        MYSQL_BIND& b = binds[k];
        switch (p.kind) {
            case DbParamKind::Bool:
                s.tiny = p.boolean ? 1 : 0;
                b.buffer_type = MYSQL_TYPE_TINY;
                b.buffer = &s.tiny;
                b.is_unsigned = 1;
                break;
            case DbParamKind::Int:
                s.i = p.integer;
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &s.i;
                break;
            case DbParamKind::Float:
                s.d = p.real;
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &s.d;
                break;
            case DbParamKind::Date:
            case DbParamKind::Time:
            case DbParamKind::Timestamp:
                // One set of fields serves all three kinds; the buffer type decides which of them
                // are sent. The fraction stays zero.
                s.t.year = static_cast<unsigned>(p.year);
                s.t.month = static_cast<unsigned>(p.month);
                s.t.day = static_cast<unsigned>(p.day);
                s.t.hour = static_cast<unsigned>(p.hour);
                s.t.minute = static_cast<unsigned>(p.minute);
                s.t.second = static_cast<unsigned>(p.second);
                if (p.kind == DbParamKind::Date) {
                    s.t.time_type = MYSQL_TIMESTAMP_DATE;
                    b.buffer_type = MYSQL_TYPE_DATE;
                } else if (p.kind == DbParamKind::Time) {
                    s.t.time_type = MYSQL_TIMESTAMP_TIME;
                    b.buffer_type = MYSQL_TYPE_TIME;
                } else {
                    s.t.time_type = MYSQL_TIMESTAMP_DATETIME;
                    b.buffer_type = MYSQL_TYPE_DATETIME;
                }
                b.buffer = &s.t;
                break;
            default:
                s.text = p.text;
                // Length and data are taken from the slot's own copy, and the length is given
                // explicitly, so the text needs no terminator.
                s.length = s.text.size();
                b.buffer_type = MYSQL_TYPE_VAR_STRING;
                b.buffer = s.text.data();
                b.buffer_length = s.length;
                b.length = &s.length;
        }
    }
    if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) {
        return unexpected(stmt_error(stmt));
    }
    return {};
}

// The affected count of an UPDATE leaves out rows that already held the new values. The info text
// has the real match count: "Rows matched: 3  Changed: 1  Warnings: 0" gives 3 where `affected` is
// 1. Statements without such text fall back to `affected`.
uint64_t rows_matched(MYSQL* m, uint64_t affected) {
    const char* info = mysql_info(m);
    if (info == nullptr) return affected;
    const char* p = std::strstr(info, "Rows matched: ");
    if (p == nullptr) return affected;
    // 14 is the length of "Rows matched: ", so parsing starts at the number and stops after its
    // last digit.
    return std::strtoull(p + 14, nullptr, 10);
}

// Library initialisation is not thread-safe, and connections may be opened from several threads at
// once.
std::once_flag g_library_once;

}  // namespace

// Opens a connection with its options set beforehand, since the library applies them while
// connecting. On failure, `failure` receives the text and whether another attempt makes sense.
Expected<MySqlHandle> mysql_open(const MySqlConnectOptions& o, ConnectFailure* failure) {
    std::call_once(g_library_once, [] { mysql_library_init(0, nullptr, nullptr); });
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) {
        failure->text = "out of memory";
        return unexpected(failure->text);
    }
    // Takes ownership before connecting, so the failure return below needs no close of its own.
    MySqlHandle handle(new MySqlConnection(m));
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // Runs as part of connecting, so TIMESTAMP values are in UTC from the first query on.
    mysql_optionsv(m, MYSQL_INIT_COMMAND, "SET time_zone = '+00:00'");
    if (o.connect_timeout_s > 0) {
        const unsigned timeout = o.connect_timeout_s;
        mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    }
    const my_bool yes = 1;
    switch (o.ssl) {
        case MySqlSslMode::Disabled: break;
        case MySqlSslMode::Preferred:
            mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
            break;
        case MySqlSslMode::Required: mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &yes); break;
        case MySqlSslMode::VerifyCa:
        case MySqlSslMode::VerifyIdentity:
            mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &yes);
            mysql_optionsv(m, MYSQL_OPT_SSL_CAPATH, kSystemCaPath);
            if (o.ssl == MySqlSslMode::VerifyIdentity) {
                mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
            }
            break;
    }
    if (mysql_real_connect(m, o.host.c_str(), o.user.c_str(), o.password ? o.password->c_str() : "",
                           o.database ? o.database->c_str() : nullptr, o.port, nullptr,
                           0) == nullptr) {
        const unsigned code = mysql_errno(m);
        failure->text = conn_error(m);
        // Worth another try are a refused connection and a server out of connection slots. The
        // host error code also covers other causes, so the text is searched for errno 111,
        // connection refused on Linux.
        failure->retryable =
            (code == CR_CONN_HOST_ERROR && failure->text.find("(111)") != std::string::npos) ||
            code == ER_CON_COUNT_ERROR;
        return unexpected(failure->text);
    }
    return handle;
}

namespace {

// The most statements kept per connection; prepared() empties the whole cache when it is reached.
constexpr size_t kStatementCacheSize = 64;

// The first buffer of a text or byte column (a longer value grows it).
constexpr unsigned long kFirstCellBuffer = 4096;

// A fresh statement (free SQL), or our own statement from the connection's cache.
Expected<MYSQL_STMT*> prepared(MySqlConnection& c, const std::string& sql, StatementCheck check,
                               Stmt& owned) {
    MYSQL* m = c.get();
    // Only statements run with this check value are looked up and kept. Free SQL is prepared anew
    // each time, so it cannot fill the cache.
    if (check == StatementCheck::Trusted) {
        auto it = c.statements().find(sql);
        if (it != c.statements().end()) return it->second.get();
    }
    Stmt stmt(mysql_stmt_init(m));
    // Until the end of this function the local pointer owns the statement, so a failed prepare
    // closes it and never reaches the cache.
    if (!stmt) return unexpected(conn_error(m));
    // A prepared statement is exactly one statement: the server refuses more.
    if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) {
        return unexpected(stmt_error(stmt.get()));
    }
    // The caller's `owned` keeps the statement alive for the run and closes it afterwards.
    if (check != StatementCheck::Trusted) {
        owned = std::move(stmt);
        return owned.get();
    }
    // Clearing happens before the new statement is added, so the pointer returned below stays
    // valid. Pointers from earlier calls do not, so none may be held across calls.
    if (c.statements().size() >= kStatementCacheSize) c.statements().clear();
    MYSQL_STMT* raw = stmt.get();
    c.statements().emplace(sql, std::move(stmt));
    return raw;
}

// Frees a statement's result set when the run ends, so that a cached statement can run again.
struct ResultRelease {
    // Also discards rows left unread by an early return; while they are pending, the connection
    // refuses the next command.
    MYSQL_STMT* stmt;
    ~ResultRelease() { mysql_stmt_free_result(stmt); }
};

}  // namespace

// Prepares, binds, executes and then reads rows one at a time. With `text` each row goes straight
// to the reply writer and out.rows stays empty; without it the cells are kept in out.rows.
Expected<DbOutcome> mysql_run(MySqlConnection& c, const std::string& sql,
                              const std::vector<DbParam>& params, StatementCheck check,
                              RowText* text) {
    MYSQL* m = c.get();
    Stmt owned;
    VASHEL_ASSIGN_OR_RETURN(MYSQL_STMT * stmt, prepared(c, sql, check, owned));
    // Declared after `owned`, so it is destroyed first: the result is freed before the statement
    // closes.
    ResultRelease release{stmt};
    std::vector<ParamSlot> param_slots;
    std::vector<MYSQL_BIND> param_binds;
    VASHEL_TRY(bind_params(stmt, params, param_slots, param_binds));
    if (mysql_stmt_execute(stmt) != 0) return unexpected(stmt_error(stmt));
    DbOutcome out;
    const unsigned ncols = mysql_stmt_field_count(stmt);
    if (ncols == 0) {
        out.affected = mysql_stmt_affected_rows(stmt);
        // The library reports an unknown count as the largest 64-bit value; it must not show up as
        // a row count.
        if (out.affected == static_cast<uint64_t>(-1)) out.affected = 0;
        out.matched = rows_matched(m, out.affected);
        return out;
    }
    out.has_columns = true;
    Res meta(mysql_stmt_result_metadata(stmt));
    if (!meta) return unexpected(stmt_error(stmt));
    MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
    // Both vectors get their final size here, because the binds point into the slots.
    std::vector<Slot> slots(ncols);
    std::vector<MYSQL_BIND> binds(ncols, MYSQL_BIND{});
    std::vector<unsigned> variable;  // the columns read into a byte buffer
    for (unsigned k = 0; k < ncols; ++k) {
        const MYSQL_FIELD& f = fields[k];
        const std::string name = mysql_type_name(f);
        out.columns.push_back({std::string(f.name, f.name_length), name});
        Slot& s = slots[k];
        MYSQL_BIND& b = binds[k];
        s.reading = reading_of(name);
        s.decimals = f.decimals;
        b.is_null = &s.is_null;
        b.length = &s.length;
        b.error = &s.error;
        switch (s.reading) {
            case Reading::Bool:
            case Reading::Signed:
            case Reading::Unsigned:
            case Reading::Year:
                // Every integer width is fetched as 64 bits, and the library widens the smaller
                // ones. The sign flag must match the column for values above the signed range.
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &s.i;
                b.is_unsigned = s.reading == Reading::Unsigned ? 1 : 0;
                break;
            case Reading::Float:
                b.buffer_type = MYSQL_TYPE_FLOAT;
                b.buffer = &s.f;
                break;
            case Reading::Double:
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &s.d;
                break;
            case Reading::Date:
            case Reading::DateTime:
            case Reading::Time:
                b.buffer_type = f.type;
                b.buffer = &s.t;
                break;
            default:
                // Rows arrive one by one, so the longest value is not known ahead: a buffer of
                // the declared size up to a bound, grown when a longer value comes.
                s.bytes.resize(std::min<unsigned long>(f.length, kFirstCellBuffer) + 1);
                b.buffer_type = MYSQL_TYPE_BLOB;
                b.buffer = s.bytes.data();
                b.buffer_length = s.bytes.size();
                variable.push_back(k);
        }
    }
    // The library copies the binds, so later changes to `binds` have no effect until they are
    // bound again.
    if (mysql_stmt_bind_result(stmt, binds.data()) != 0) return unexpected(stmt_error(stmt));
    const std::vector<RowMember> members =
        text != nullptr ? row_members(out.columns) : std::vector<RowMember>();
    // No mysql_stmt_store_result: each row is read from the connection as it arrives.
    for (;;) {
        const int rc = mysql_stmt_fetch(stmt);
        if (rc == MYSQL_NO_DATA) break;
        // Only 1 is an error. A truncated row has its own return code and goes on, since the loop
        // below fetches the cut values whole.
        if (rc == 1) return unexpected(stmt_error(stmt));
        bool rebind = false;
        for (unsigned k : variable) {
            Slot& s = slots[k];
            MYSQL_BIND& b = binds[k];
            // The null test comes first because a null cell's length says nothing about this row.
            // Example: a LONGTEXT buffer starts at 4097 bytes; a value of 10000 does not fit, so
            // the buffer grows to 10001 and the cell is fetched again.
            if (s.is_null || s.length <= b.buffer_length) continue;
            // Cut short: the whole value, into a buffer grown to hold it.
            s.bytes.resize(s.length + 1);
            b.buffer = s.bytes.data();
            b.buffer_length = s.bytes.size();
            if (mysql_stmt_fetch_column(stmt, &b, k, 0) != 0) return unexpected(stmt_error(stmt));
            rebind = true;
        }
        if (text != nullptr) {
            // The head goes out with the first row only, so an error before any row leaves the
            // reply untouched and `rows` at 0.
            if (text->rows++ == 0) text->head(out.columns);
            write_row_object(*text, members,
                             [&](JsonWriter& w, size_t k) { read_cell(w, slots[k]); });
        } else {
            std::vector<Json> row;
            row.reserve(ncols);
            for (unsigned k = 0; k < ncols; ++k) {
                CellValue cell;
                read_cell(cell, slots[k]);
                row.push_back(std::move(cell.cell));
            }
            out.rows.push_back(std::move(row));
        }
        // Growing a buffer moved it. Without binding again, the next fetch would write to the old,
        // freed address.
        if (rebind && mysql_stmt_bind_result(stmt, binds.data()) != 0) {
            return unexpected(stmt_error(stmt));
        }
    }
    return out;
}

// One round trip that both proves the connection answers and restores the time zone and character
// sets, which an earlier statement may have changed.
Status mysql_check(MySqlConnection& c) {
    if (mysql_real_query(c.get(), kSessionSettings, std::strlen(kSessionSettings)) != 0) {
        return unexpected(conn_error(c.get()));
    }
    return {};
}

// The inner call takes a MYSQL pointer, so overload resolution picks the C library's function of
// the same name, not this one. mysql_close below works the same way.
Status mysql_ping(MySqlConnection& c) {
    if (mysql_ping(c.get()) != 0) return unexpected(conn_error(c.get()));
    return {};
}

// For statements without a result set only: nothing here reads one, and an unread result blocks
// the connection's next command.
Status mysql_command(MySqlConnection& c, const std::string& sql) {
    if (mysql_real_query(c.get(), sql.data(), sql.size()) != 0) {
        return unexpected(conn_error(c.get()));
    }
    return {};
}

// Leaves the object with a null handle, so a second close or the destructor does nothing more. The
// connection must not run statements afterwards.
Status mysql_close(MySqlConnection& c) {
    MYSQL* m = c.release();
    if (m != nullptr) mysql_close(m);
    return {};
}

// Reads the status flag from the server's last reply, without a round trip. A closed connection
// counts as not in a transaction.
bool mysql_in_transaction(MySqlConnection& c) {
    return c.get() != nullptr && (c.get()->server_status & SERVER_STATUS_IN_TRANS) != 0;
}

}  // namespace vashel::db

// C linkage gives the function a plain symbol name. The table is static, so the returned pointer
// stays valid and the caller does not free it.
extern "C" const vashel::db::MySqlDriver* vashel_mysql_driver() {
    using namespace vashel::db;
    // The entries are matched by position, so their order must follow the fields of MySqlDriver.
    static constexpr MySqlDriver driver{mysql_open,           mysql_run,     mysql_check,
                                        mysql_ping,           mysql_command, mysql_close,
                                        mysql_in_transaction, mysql_destroy};
    return &driver;
}
