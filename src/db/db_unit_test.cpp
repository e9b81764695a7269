// Database client pieces that need no server: quoting and placeholders, binding, statement texts,
// text checks, settings and metadata caches, row objects, SQLite readings and the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "db/db.h"
#include "db/internal/db_edit.h"
#include "db/internal/db_options.h"
#include "db/internal/db_pool.h"
#include "db/internal/db_rows.h"
#include "db/internal/db_state.h"
#include "db/internal/db_statement.h"
#include "db/internal/db_text.h"
#include "testing/test_net.h"
#include "testing/test_support.h"

namespace vashel::db {
namespace {

using test::TempDir;

// ---- quoting, placeholders ----

TEST(DbStatement, QuotingAndPlaceholders) {
    // The dialect's own quote character is doubled inside the name and other quotes stay as they
    // are. The two quotes in `a""b` thus become four, and an empty name still gives a pair of
    // quotes.
    struct Case {
        DbDriver driver;
        std::string name;
        std::string quoted;
    } cases[] = {
        {DbDriver::Postgres, "we\"ird", "\"we\"\"ird\""},
        {DbDriver::Sqlite, "a\"\"b", "\"a\"\"\"\"b\""},
        {DbDriver::MySql, "we`ird", "`we``ird`"},
        {DbDriver::MySql, "it's \"x\"", "`it's \"x\"`"},
        {DbDriver::Postgres, "", "\"\""},
        {DbDriver::Postgres, "Ünï; DROP", "\"Ünï; DROP\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(db_quote_ident(c.driver, c.name), c.quoted) << c.name;

    // PostgreSQL numbers its placeholders by bound parameter, so the NULL written as text takes no
    // number and the first bound value is $1. MySQL and SQLite use a plain question mark.
    for (auto [driver, expected] : {std::pair{DbDriver::Postgres, "VALUES (NULL, $1, $2)"},
                                    std::pair{DbDriver::MySql, "VALUES (NULL, ?, ?)"},
                                    std::pair{DbDriver::Sqlite, "VALUES (NULL, ?, ?)"}}) {
        DbStatementBuilder b(driver);
        b.append("VALUES (NULL, ");
        // With an empty column type the kind follows from the JSON value alone: the number 1 gives
        // Int and "x" gives Text.
        db_bind_json_value(b, Json(1), "", DbBindMode::Full);
        b.append(", ");
        db_bind_json_value(b, Json("x"), "", DbBindMode::Full);
        b.append(")");
        EXPECT_EQ(b.sql(), expected);
        ASSERT_EQ(b.params().size(), 2u);
        EXPECT_EQ(b.params()[0].kind, DbParamKind::Int);
        EXPECT_EQ(b.params()[1].kind, DbParamKind::Text);
    }
}

// ---- binding ----

TEST(DbBinding, KindByDriverModeTypeAndValue) {
    // The mode matters for dates and times: a PostgreSQL date binds as Date in Full mode and as
    // Text in Key mode. A uuid keeps its kind in both, and a MySQL timestamp stays a Timestamp in
    // Key mode.
    const auto F = DbBindMode::Full;
    const auto K = DbBindMode::Key;
    const auto PG = DbDriver::Postgres;
    const auto MY = DbDriver::MySql;
    const auto SQ = DbDriver::Sqlite;
    // A string that does not fit its column's type falls back to Text. Examples are the impossible
    // date 2024-02-30, a UUID without hyphens, a timestamp with a fraction, and a bare date for a
    // datetime column.
    struct Case {
        DbDriver driver;
        DbBindMode mode;
        std::string type;
        Json value;
        // For numbers the kind follows the value and not the column: in an integer column 5 gives
        // Int, while 5.0 and 1e3 give Float. 18446744073709551615 is above the int64 maximum of
        // 9223372036854775807 and goes as Text.
        DbParamKind kind;
    } cases[] = {
        {PG, F, "uuid", "0F8FAD5B-D9CB-469F-A165-70867728950E", DbParamKind::Uuid},
        {PG, F, "uuid", "not-a-uuid", DbParamKind::Text},
        {PG, F, "uuid", "0f8fad5bd9cb469fa16570867728950e", DbParamKind::Text},
        {PG, F, "timestamp without time zone", "2024-03-09 10:15:00", DbParamKind::Timestamp},
        {PG, F, "timestamp with time zone", "2024-03-09T10:15:00", DbParamKind::Text},
        {PG, F, "timestamp without time zone", "2024-03-09 10:15:00.5", DbParamKind::Text},
        {PG, F, "date", "2024-03-09", DbParamKind::Date},
        {PG, F, "date", "2024-02-30", DbParamKind::Text},
        {PG, K, "date", "2024-03-09", DbParamKind::Text},
        {PG, F, "time without time zone", "10:15:00", DbParamKind::Time},
        {PG, F, "time with time zone", "10:15", DbParamKind::Text},
        {PG, K, "time without time zone", "10:15:00", DbParamKind::Text},
        {PG, K, "uuid", "0f8fad5b-d9cb-469f-a165-70867728950e", DbParamKind::Uuid},
        {PG, F, "jsonb", Json::array({1, 2}), DbParamKind::Json},
        {PG, F, "integer", Json(5), DbParamKind::Int},
        {PG, F, "integer", Json(5.0), DbParamKind::Float},
        {PG, F, "integer", Json(1e3), DbParamKind::Float},
        {PG, F, "numeric", Json(18446744073709551615ull), DbParamKind::Text},
        {PG, F, "boolean", Json(true), DbParamKind::Bool},
        {MY, F, "datetime", "2024-03-09 10:15:00", DbParamKind::Timestamp},
        {MY, F, "datetime", "2024-03-09", DbParamKind::Text},
        {MY, F, "date", "2024-03-09", DbParamKind::Date},
        {MY, K, "date", "2024-03-09", DbParamKind::Text},
        {MY, K, "timestamp", "2024-03-09 10:15:00", DbParamKind::Timestamp},
        {MY, F, "char", "0f8fad5b-d9cb-469f-a165-70867728950e", DbParamKind::Text},
        {MY, F, "json", Json::object({{"b", 1}, {"a", 2}}), DbParamKind::Text},
        {SQ, F, "datetime", "2024-03-09 10:15:00", DbParamKind::Timestamp},
        {SQ, F, "time", "10:15:00", DbParamKind::Time},
        {SQ, F, "", "2024-03-09", DbParamKind::Text},
    };
    for (const Case& c : cases) {
        DbStatementBuilder b(c.driver);
        db_bind_json_value(b, c.value, c.type, c.mode);
        // None of the cases holds a null, so one parameter is expected. The assertion also stops
        // the test before it indexes an empty list.
        ASSERT_EQ(b.params().size(), 1u);
        EXPECT_EQ(b.params()[0].kind, c.kind) << c.type << " " << c.value.dump();
    }
    // For a MySQL json column the document is bound as compact text with its keys in sorted order,
    // so "a" comes first although the input starts with "b".
    DbStatementBuilder my(MY);
    db_bind_json_value(my, Json::parse(R"({"b":1,"a":2})"), "json", F);
    EXPECT_EQ(my.params()[0].text, R"({"a":2,"b":1})");
    // A uuid is accepted in upper case and bound in lower case, so the text can differ from what
    // the caller passed.
    DbStatementBuilder uuid(PG);
    db_bind_json_value(uuid, Json("0F8FAD5B-D9CB-469F-A165-70867728950E"), "uuid", F);
    EXPECT_EQ(uuid.params()[0].text, "0f8fad5b-d9cb-469f-a165-70867728950e");
}

// Two columns share a name here, and the first one's type is returned, in lower case. The name
// itself is compared with regard to case: "Created" finds nothing and gives an empty type.
TEST(DbBinding, ColumnTypeTextIsMatchedByExactNameAndLowerCased) {
    std::vector<DbColumnInfo> cols(2);
    cols[0].name = "created";
    cols[0].data_type = "TIMESTAMP";
    cols[1].name = "created";
    cols[1].data_type = "text";
    EXPECT_EQ(column_type_text(cols, "created"), "timestamp");
    EXPECT_EQ(column_type_text(cols, "Created"), "");
}

TEST(DbBinding, NulInTextOrNameIsAFault) {
    DbStatementBuilder b(DbDriver::Postgres);
    // The explicit length of 3 is needed, since a string built from the bare literal would end at
    // the NUL and hold just "a". The last argument is the label that the message names.
    db_bind_json_value(b, Json(std::string("a\0b", 3)), "", DbBindMode::Full, "note");
    // Binding reports no error by itself; the builder records the fault, so code that uses the
    // statement has to look at fault() first.
    ASSERT_TRUE(b.fault().has_value());
    EXPECT_EQ(*b.fault(), "value of note contains a NUL character");
    DbStatementBuilder n(DbDriver::MySql);
    n.append_ident(std::string("a\0b", 3));
    EXPECT_EQ(n.fault().value_or(""), "name contains a NUL character");
}

// ---- statement texts of the edits ----

TEST(DbEdit, StatementTextsPerDriver) {
    // The columns come out in sorted order, id, name, note, although the text lists name first.
    // The null is written into the statement as NULL, which leaves two parameters for three
    // columns.
    DbInsertPayload ins{"db", "public", "users",
                        Json::parse(R"({"name":"Ann","id":7,"note":null})")};
    // PostgreSQL and MySQL qualify the table with the schema, whereas the SQLite statement leaves
    // the schema out.
    struct InsertCase {
        DbDriver driver;
        std::string sql;
    } inserts[] = {
        {DbDriver::Postgres,
         R"(INSERT INTO "public"."users" ("id", "name", "note") VALUES ($1, $2, NULL))"},
        {DbDriver::MySql,
         "INSERT INTO `public`.`users` (`id`, `name`, `note`) VALUES (?, ?, NULL)"},
        {DbDriver::Sqlite, R"(INSERT INTO "users" ("id", "name", "note") VALUES (?, ?, NULL))"},
    };
    for (const auto& c : inserts) {
        auto b = build_insert(c.driver, ins, {}, DbBindMode::Full);
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(b->sql(), c.sql);
        EXPECT_EQ(b->params().size(), 2u);
    }
    // The key column is kept out of SET and bound last, after the sorted values: age 30, name
    // "Bo", then id 7 at index 2.
    DbUpdatePayload upd{
        "db", "shop", "users", {"id"}, Json::parse(R"({"age":30,"id":7,"name":"Bo"})")};
    auto u = build_update(DbDriver::MySql, upd, {}, DbBindMode::Full);
    // Two levels are checked: the outer one tells success from an error, the inner one a statement
    // from a skipped update.
    ASSERT_TRUE(u.has_value() && u->has_value());
    EXPECT_EQ((*u)->sql(), "UPDATE `shop`.`users` SET `age` = ?, `name` = ? WHERE `id` = ?");
    ASSERT_EQ((*u)->params().size(), 3u);
    EXPECT_EQ((*u)->params()[2].integer, 7);

    // A null key has to become IS NULL, because in SQL a comparison `= NULL` matches no row. The
    // null value is written as text too, so this statement binds nothing.
    DbUpdatePayload null_key{"db", "s", "t", {"id"}, Json::parse(R"({"id":null,"v":null})")};
    auto nk = build_update(DbDriver::Postgres, null_key, {}, DbBindMode::Full);
    ASSERT_TRUE(nk.has_value() && nk->has_value());
    EXPECT_EQ((*nk)->sql(), R"(UPDATE "s"."t" SET "v" = NULL WHERE "id" IS NULL)");

    // No column list is given, so the keys of the id object form the condition, sorted by name.
    // The null tenant turns into IS NULL and just the id is bound.
    DbDeletePayload del{"db", "main", "users", Json::parse(R"({"tenant":null,"id":7})")};
    auto d = build_delete(DbDriver::Sqlite, del, {});
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->sql(), R"(DELETE FROM "users" WHERE "id" = ? AND "tenant" IS NULL)");
}

TEST(DbEdit, RefusalsAndSkips) {
    // The table has a primary key of two columns, a and b, and a plain column v. The update and
    // delete cases below are checked against it.
    std::vector<DbColumnInfo> cols(3);
    cols[0].name = "a";
    cols[0].is_primary_key = true;
    cols[1].name = "b";
    cols[1].is_primary_key = true;
    cols[2].name = "v";
    // With nothing to set, the update is skipped before its key is checked. {"a":1} holds just its
    // own key and {} has no key value at all, yet neither gives an error. With a value to set, a
    // partly given key is refused, and the message names the missing column.
    struct UpdateCase {
        std::vector<std::string> key;
        std::string values;
        std::string outcome;  // "skip", an error text, or "sql"
    } updates[] = {
        {{"a", "b"}, R"({"a":1,"v":2})", "missing primary key value for WHERE clause: b"},
        {{"a", "b"}, R"({"v":2})", "no primary key values for WHERE clause"},
        {{}, R"({"v":2})", "no primary key values for WHERE clause"},
        {{"a"}, R"({"a":1})", "skip"},
        {{"a"}, R"({})", "skip"},
        {{"a"}, R"([1,2])", "skip"},
        {{"a", "b"}, R"({"a":1,"b":2,"v":3})", "sql"},
    };
    for (const auto& c : updates) {
        DbUpdatePayload p{"db", "s", "t", c.key, Json::parse(c.values)};
        auto r = build_update(DbDriver::Postgres, p, cols, DbBindMode::Full);
        if (c.outcome == "skip") {
            ASSERT_TRUE(r.has_value()) << c.values;
            EXPECT_FALSE(r->has_value()) << c.values;
        } else if (c.outcome == "sql") {
            ASSERT_TRUE(r.has_value() && r->has_value());
            // The value takes $1 and the key columns follow as $2 and $3, in the order in which
            // the key lists them.
            EXPECT_EQ((*r)->sql(), R"(UPDATE "s"."t" SET "v" = $1 WHERE "a" = $2 AND "b" = $3)");
        } else {
            ASSERT_FALSE(r.has_value()) << c.values;
            EXPECT_EQ(r.error(), c.outcome);
        }
    }
    // An empty object, an array and null have no named columns, so they get the same refusal.
    // Unlike an update without values, an empty insert is an error and not a skip.
    for (const char* row : {"{}", "[1]", "null"}) {
        auto r =
            build_insert(DbDriver::Sqlite, {"d", "s", "t", Json::parse(row)}, {}, DbBindMode::Full);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "no columns to insert");
    }
    // A delete must give the whole declared key. {"a":1} lacks b, and {"v":1} lacks both, so the
    // message lists "a, b" in column order; an empty `error` means that a statement is built.
    struct DeleteCase {
        std::string ids;
        std::string error;
    } deletes[] = {
        {"{}", "no id values for WHERE clause"},
        {"null", "no id values for WHERE clause"},
        {R"({"a":1})", "missing primary key value for WHERE clause: b"},
        {R"({"v":1})", "missing primary key value for WHERE clause: a, b"},
        {R"({"a":1,"b":2})", ""},
    };
    for (const auto& c : deletes) {
        auto r = build_delete(DbDriver::MySql, {"d", "s", "t", Json::parse(c.ids)}, cols);
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << c.ids;
        } else {
            ASSERT_FALSE(r.has_value()) << c.ids;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// ---- text checks ----

TEST(DbText, SmartQuotesAndGuard) {
    // Curly single and double quotes become plain ones. The low quote U+201A and the prime U+2032
    // look similar but stay unchanged.
    EXPECT_EQ(normalize_smart_quotes("\u2018a\u2019 \u201Cb\u201D \u201Ac \u2032"),
              "'a' \"b\" \u201Ac \u2032");
    // The leading words count in upper, lower or mixed case and after leading blanks, U+00A0
    // included. The word "delete" by itself is not taken as destructive.
    struct Case {
        std::string sql;
        bool destructive;
    } cases[] = {
        {"DROP TABLE t", true},
        {"  \u00A0Delete From t", true},
        {"truncate t", true},
        {"CREATE TABLESPACE x", true},
        {"create   table x", false},
        {"DROP\tTABLE t", false},
        {"DROP\nTABLE t", false},
        {"CREATE UNIQUE INDEX i ON t(a)", false},
        {"CREATE OR REPLACE VIEW v AS SELECT 1", false},
        {"/* x */ DROP TABLE t", false},
        {"SELECT 1; DROP TABLE t", false},
        {"UPDATE t SET x = 1", false},
        {"ALTER TABLE t ADD c int", true},
        {"delete", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_destructive_sql(c.sql), c.destructive) << c.sql;
}

TEST(DbText, FilterCheck) {
    const std::string semicolon =
        "Filter must not contain semicolons (multi-statement queries are not allowed).";
    // Builds the expected message. The keyword appears in lower case however the filter spells it,
    // so `DeLeTe = 1` is reported as 'delete'.
    auto keyword = [](const char* k) {
        return std::string("Filter contains disallowed SQL keyword: '") + k +
               "'. Only simple WHERE conditions (column = value, AND/OR) are allowed.";
    };
    // Quoted text is passed over: the semicolon in 'x;y' is accepted, and a doubled quote as in
    // 'it''s; fine' does not end the string. A line comment ends at the newline, so the semicolon
    // in "x = 1 -- c\n; y" is refused, while an unclosed block comment or string runs to the end
    // of the text.
    struct Case {
        std::string filter;
        std::string error;  // empty: accepted
    } cases[] = {
        {"status = 'drop'", ""},
        {"\"select\" = 1", ""},
        {"a = 1; b = 2", semicolon},
        {"note = 'x;y'", ""},
        {"note = 'it''s; fine'", ""},
        {"update_time > 0", keyword("update")},
        {"created_at > 0", ""},
        {"id IN (SELECT 1) UNION ALL", keyword("union")},
        {"x = 1 -- ; drop", ""},
        {"x = 1 -- c\n; y", semicolon},
        {"x = 1 /* ; */ AND y = 2", ""},
        {"x = 1 /* ; ", ""},
        {"EXECUTE foo", keyword("execute")},
        {"exec foo", keyword("exec")},
        {"information_schema.x = 1", keyword("information_schema")},
        {"a = 'unterminated ; drop", ""},
        {"DeLeTe = 1", keyword("delete")},
        {"a = 1 -", ""},
    };
    for (const Case& c : cases) {
        auto st = validate_where_filter(c.filter);
        if (c.error.empty()) {
            EXPECT_TRUE(st.has_value()) << c.filter << ": " << (st.has_value() ? "" : st.error());
        } else {
            ASSERT_FALSE(st.has_value()) << c.filter;
            EXPECT_EQ(st.error(), c.error) << c.filter;
        }
    }
}

TEST(DbText, OrderByColumn) {
    // The direction is taken off if it is wholly upper or wholly lower case, so "name Desc" is
    // refused. A table prefix is dropped, giving "total" for "orders.total", and letters beyond
    // ASCII are allowed in a name.
    struct Case {
        std::string order;
        std::string name;  // empty: refused
    } cases[] = {
        {"name DESC", "name"},
        {"name desc", "name"},
        {" name ASC ", "name"},
        {"name Desc", ""},
        {"name\tDESC", ""},
        {"orders.total", "total"},
        {"größe", "größe"},
        {"col_1", "col_1"},
        {"a;b", ""},
        {"name, id", ""},
        {"x.", ""},
        {"Ⅻ", "Ⅻ"},
    };
    for (const Case& c : cases) {
        auto n = order_by_column(c.order);
        // "x." needs its own condition: it is accepted and gives the empty part after the dot,
        // whereas an empty `name` stands for a refusal in the other cases.
        if (c.name.empty() && c.order != "x.") {
            EXPECT_FALSE(n.has_value()) << c.order;
        } else {
            ASSERT_TRUE(n.has_value()) << c.order;
            EXPECT_EQ(n.value(), c.name) << c.order;
        }
    }
    // The message quotes the value as the caller gave it, with the direction still on it.
    auto refused = order_by_column("name Desc");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "ORDER BY value 'name Desc' is not a valid column name. Only plain column names "
              "(letters, digits, underscores) are allowed.");
    // Letter case is ignored for ASCII letters; "ä" and "Ä" count as different columns.
    EXPECT_TRUE(order_column_matches("name", "Name"));
    EXPECT_FALSE(order_column_matches("ä", "Ä"));
}

TEST(DbText, PageBounds) {
    // A missing limit takes the default of 100 passed below, and a given one is held to 1..10000.
    // The bound of 1000 on the default page size does not apply to a given limit, so 2000 stays. A
    // negative offset becomes 0.
    struct Case {
        std::optional<int64_t> limit, offset;
        int64_t want_limit, want_offset;
    } cases[] = {
        {std::nullopt, std::nullopt, 100, 0},
        {0, std::nullopt, 1, 0},
        {-3, -5, 1, 0},
        {50000, 7, 10000, 7},
        {2000, 0, 2000, 0},
    };
    for (const Case& c : cases) {
        const PageBounds b = page_bounds(c.limit, c.offset, 100);
        EXPECT_EQ(b.limit, c.want_limit);
        EXPECT_EQ(b.offset, c.want_offset);
    }
}

// ---- settings and metadata caches (injected clock) ----

class DbCaches : public ::testing::Test {
  protected:
    // The caches belong to the process and not to the fixture, so entries left by an earlier test
    // have to go before this one starts.
    void SetUp() override {
        set_db_clock_for_tests([this] { return m_now.load(); });
        db_settings_cache_clear_for_test();
        db_metadata_cache_clear_for_test();
    }
    void TearDown() override {
        // The installed clock captures `this`, so it must be removed before the fixture is
        // destroyed. An empty function brings the system clock back.
        set_db_clock_for_tests({});
        // Otherwise settings read from this test's config could still be served to a later test.
        db_settings_cache_clear_for_test();
    }
    void write_settings(const std::string& yaml) {
        std::filesystem::create_directories(m_dirs.config_dir());
        test::write_file(m_dirs.config_dir() / "config.yaml", yaml);
    }
    std::atomic<uint64_t> m_now{1'700'000'000};
    test::PrivateConfigDirs m_dirs;
};

TEST_F(DbCaches, SettingsBoundsAndThirtySeconds) {
    // Pairs on and just outside the bounds: 0 rises to 1, 20 and 1000 stay, and 21 and 1001 fall
    // back to them. The time-out is expected unchanged in each case.
    struct Case {
        uint16_t pool, page;
        uint64_t timeout;
        uint16_t want_pool, want_page;
    } cases[] = {{0, 0, 0, 1, 1}, {20, 1000, 5, 20, 1000}, {21, 1001, 99, 20, 1000}};
    for (const Case& c : cases) {
        DbClientSettings s;
        s.max_pool_size_per_connection = c.pool;
        s.default_page_size = c.page;
        s.query_timeout_ms = c.timeout;
        const DbClientSettings b = bound_db_settings(s);
        EXPECT_EQ(b.max_pool_size_per_connection, c.want_pool);
        EXPECT_EQ(b.default_page_size, c.want_page);
        EXPECT_EQ(b.query_timeout_ms, c.timeout);
    }
    // Out-of-range values in the file show that loaded settings pass through the bounds: page size
    // 0 reads as 1 and pool size 30 as 20.
    write_settings(
        "version: 2\ndbClientSettings:\n  defaultPageSize: 0\n  maxPoolSizePerConnection: 30\n  "
        "queryTimeoutMs: 0\n");
    DbClientSettings first = read_db_settings();
    EXPECT_EQ(first.default_page_size, 1);
    EXPECT_EQ(first.max_pool_size_per_connection, 20);
    // The file now says 50, but the cached entry hides it until its age passes 30 seconds.
    write_settings("version: 2\ndbClientSettings:\n  defaultPageSize: 50\n");
    // An age of exactly 30 seconds still counts as fresh, so the old page size of 1 is returned.
    m_now += 30;
    EXPECT_EQ(read_db_settings().default_page_size, 1);
    m_now -= 100;  // the clock set back: the entry stays
    EXPECT_EQ(read_db_settings().default_page_size, 1);
    // The steps add up to 30 - 100 + 131 = 61 seconds after the first reading. That is past the
    // limit of 30, so the changed file is read at last.
    m_now += 131;
    EXPECT_EQ(read_db_settings().default_page_size, 50);
    // Broken YAML after a good reading. The clock moves 31 seconds past that reading, so the file
    // is loaded again, and the fixed fallback values are expected instead of the last good page
    // size of 50.
    write_settings("not: [valid");
    m_now += 31;
    const DbClientSettings broken = read_db_settings();
    EXPECT_EQ(broken.default_page_size, 100);
    EXPECT_EQ(broken.max_pool_size_per_connection, 5);
    EXPECT_EQ(broken.query_timeout_ms, 30000u);
}

TEST_F(DbCaches, MetadataFreshnessEvictionAndPrefixes) {
    db_metadata_cache_put("k", "[1]");
    // 300 seconds is the last fresh age. One second later the lookup misses and also erases the
    // entry, which is why the size is 0 below.
    m_now += 300;
    EXPECT_EQ(db_metadata_cache_get("k").value_or(""), "[1]");
    m_now += 1;
    EXPECT_FALSE(db_metadata_cache_get("k").has_value());
    EXPECT_EQ(db_metadata_cache_size_for_test(), 0u);

    // Fills the cache to its limit of 512. The clock moves on once, after e0, so e0 is one second
    // older than the entries e1 to e511, which share one time.
    for (int i = 0; i < 512; ++i) {
        db_metadata_cache_put("e" + std::to_string(i), "x");
        if (i == 0) ++m_now;  // e0 is the oldest
    }
    // The cache is full, so this put evicts e0 as the oldest, and the size stays at 512.
    db_metadata_cache_put("new", "y");
    EXPECT_EQ(db_metadata_cache_size_for_test(), 512u);
    EXPECT_FALSE(db_metadata_cache_get("e0").has_value());
    // The cache is still full and its entries now share one time, so the first in key order is
    // evicted. That is e1 itself, which is then stored again with the new value.
    db_metadata_cache_put("e1", "z");
    EXPECT_EQ(db_metadata_cache_get("e1").value_or(""), "z");

    db_metadata_cache_clear_for_test();
    for (const char* key : {"c1::db::s::t::columns", "c10::db::objects", "c2::x"}) {
        db_metadata_cache_put(key, "[]");
    }
    // The prefix has no "::" at its end, so it takes the keys of c10 along with those of c1, while
    // c2 stays.
    db_metadata_cache_invalidate("c1");
    EXPECT_FALSE(db_metadata_cache_get("c10::db::objects").has_value());
    EXPECT_TRUE(db_metadata_cache_get("c2::x").has_value());
}

// ---- rows ----

TEST(DbRows, RowObjectsSortKeysAndKeepTheLaterDuplicate) {
    // The name x occurs twice, at index 0 and index 2. The object has to hold it once, with the
    // later cell.
    std::vector<DbQueryColumn> cols = {{"x", "INT"}, {"b", "INT"}, {"x", "INT"}, {"a", "INT"}};
    const std::vector<Json> row = {1, 2, 3, 4};
    JsonText text;
    JsonWriter writer(text);
    // The callback opens the array and runs when the columns are known, so the head is written by
    // the reader of the rows and not before it.
    RowText rows{writer, [&](const std::vector<DbQueryColumn>&) { writer.begin_array(); }};
    const std::vector<RowMember> members = row_members(cols);
    for (int i = 0; i < 2; ++i) {
        // The counter is 0 just for the first row, so the head is written once although the loop
        // runs twice.
        if (rows.rows++ == 0) rows.head(cols);
        // `k` is the index of the cell in the original row. The members come sorted as a, b, x, so
        // the cells are read at 3, 1 and 2, which gives 4, 2 and 3.
        write_row_object(rows, members, [&](JsonWriter& w, size_t k) { w.value(row[k]); });
    }
    writer.end_array();
    EXPECT_EQ(text.view(), R"([{"a":4,"b":2,"x":3},{"a":4,"b":2,"x":3}])");
}

// The digit-by-digit forms and the general ones agree on every edge of the common ranges.
TEST(DbRows, DateAndTimeTextsAtTheEdges) {
    // The cases go beyond the usual widths. Year 10000 takes five digits, the sign of year -1
    // counts towards the four places as in "-001", and hours may need three digits, as in
    // 838:59:59, the largest MySQL TIME.
    struct Case {
        int year;
        unsigned a, b, c, d, e;
        const char* want;
    } cases[] = {
        {2024, 1, 2, 3, 4, 5, "2024-01-02 03:04:05"},
        {5, 12, 31, 23, 59, 59, "0005-12-31 23:59:59"},
        {0, 1, 1, 0, 0, 0, "0000-01-01 00:00:00"},
        {9999, 9, 9, 9, 9, 9, "9999-09-09 09:09:09"},
        {10000, 1, 1, 0, 0, 0, "10000-01-01 00:00:00"},
        {-1, 1, 1, 0, 0, 0, "-001-01-01 00:00:00"},
        {2024, 1, 1, 100, 0, 0, "2024-01-01 100:00:00"},
        {2024, 1, 1, 838, 59, 59, "2024-01-01 838:59:59"},
    };
    for (const Case& c : cases) {
        // The combined formatter and the separate date and time formatters must give the same
        // text, so a change to one has to be made to the other.
        EXPECT_EQ(format_datetime_ymd_hms(c.year, c.a, c.b, c.c, c.d, c.e), c.want) << c.want;
        EXPECT_EQ(format_date_ymd(c.year, c.a, c.b) + " " + format_time_hms(c.c, c.d, c.e), c.want);
    }
}

// A plain datetime is exactly the text the full reading gives for it.
TEST(DbRows, PlainDatetimesReadAsThemselves) {
    // Plain means the exact form with a space and two-digit fields, holding a date that exists.
    // 2024-02-29 passes and 2023-02-29 does not; hour 24, a T separator, a fraction and missing
    // seconds are refused too.
    struct Case {
        const char* text;
        bool plain;
    } cases[] = {
        {"2024-01-02 03:04:05", true},  {"2024-02-29 23:59:59", true},
        {"2023-02-29 00:00:00", false}, {"2024-01-02 24:00:00", false},
        {"2024-01-02T03:04:05", false}, {"2024-01-02 03:04:05.5", false},
        {"2024-01-02 03:04", false},    {"0000-01-01 00:00:00", true},
        {"2024-1-02 03:04:05", false},  {"2024-01-02 03:04:5x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_plain_datetime(c.text), c.plain) << c.text;
        if (c.plain) {
            // This equality is what lets a plain text stand for its own reading. A change to
            // either function that breaks it would make the two disagree on the same cell.
            EXPECT_EQ(iso_datetime_text(c.text).value_or(""), c.text);
        }
    }
}

TEST(DbRows, DatesTimesAndJsonDocuments) {
    EXPECT_EQ(format_unix_seconds(0).value_or(""), "1970-01-01 00:00:00");
    // Julian days begin at noon, so the whole number 2440588 is 12:00 on 1970-01-01, and midnight
    // of that day is 2440587.5.
    EXPECT_EQ(format_julian_day(2440588.0).value_or(""), "1970-01-01 12:00:00");
    // Fractions are cut and not rounded, so 05.678 reads as 05. A zone is dropped without shifting
    // the time: 03:04+02:00 stays 03:04:00. A text with a date gives no time, and a bare time
    // gives no date.
    struct Case {
        std::string text;
        std::optional<std::string> datetime, date, time;
    } cases[] = {
        {"2024-01-02 03:04:05.678", "2024-01-02 03:04:05", "2024-01-02", std::nullopt},
        {"2024-01-02T03:04:05Z", "2024-01-02 03:04:05", "2024-01-02", std::nullopt},
        {"2024-01-02 03:04+02:00", "2024-01-02 03:04:00", "2024-01-02", std::nullopt},
        {"2024-01-02", "2024-01-02 00:00:00", "2024-01-02", std::nullopt},
        {"03:04:05.9", std::nullopt, std::nullopt, "03:04:05"},
        {"yesterday", std::nullopt, std::nullopt, std::nullopt},
        {"2024-13-01", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(iso_datetime_text(c.text), c.datetime) << c.text;
        EXPECT_EQ(iso_date_text(c.text), c.date) << c.text;
        EXPECT_EQ(iso_time_text(c.text), c.time) << c.text;
    }
    // The later "b" wins, and the keys are sorted at both levels. The largest unsigned 64-bit
    // number has to come back digit for digit, which a reading as double would not give.
    auto doc = read_json_document(R"({"b":1,"a":{"d":2,"c":18446744073709551615},"b":3,"f":1.5})");
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->dump(), R"({"a":{"c":18446744073709551615,"d":2},"b":3,"f":1.5})");
}

// ---- SQLite location ----

TEST(DbOptions, SqliteLocations) {
    // An empty location, ":memory:" and mode=memory open a database in memory. An unknown mode, an
    // unknown parameter such as journal, and the value 2 for immutable are refused; for a refused
    // location `memory` is not looked at.
    struct Case {
        std::string location;
        bool ok;
        bool memory;
    } cases[] = {
        {"", true, true},
        {":memory:", true, true},
        {"/tmp/x.db", true, false},
        {"sqlite:///tmp/x.db?mode=ro", true, false},
        {"sqlite://relative.db?mode=rwc&cache=shared&immutable=0", true, false},
        {"sqlite::memory:", true, true},
        {"sqlite:x.db?mode=memory", true, true},
        {"sqlite:x.db?mode=bogus", false, false},
        {"sqlite:x.db?journal=wal", false, false},
        {"sqlite:x.db?immutable=2", false, false},
    };
    for (const Case& c : cases) {
        auto o = sqlite_connect_options(c.location);
        EXPECT_EQ(o.has_value(), c.ok) << c.location;
        if (o.has_value()) {
            EXPECT_EQ(o->memory, c.memory) << c.location;
        }
    }
    // The SQLite branch uses its own prefix, so the "Failed to create pool: " passed in does not
    // show up in the message.
    DbConnectionInput in;
    in.driver = "sqlite";
    in.host = std::string("a\0b", 3);
    auto nul = driver_options(in, "Failed to create pool: ");
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error(), "Invalid connection string: location contains a NUL character");
    in.driver = "postgres";
    // The host is checked before the password, so the NUL left from the SQLite case has to be
    // replaced for the password check to be reached.
    in.host = "h";
    in.password = std::string("p\0w", 3);
    nul = driver_options(in, "Failed to create pool: ");
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error(), "Failed to create pool: password contains a NUL character");
    // The driver name is looked at before the fields. The password still holds a NUL, but the
    // error is about the driver.
    in.driver = "Postgres";
    EXPECT_EQ(driver_options(in, "").error(), "Unsupported database driver: Postgres");
}

TEST(DbOptions, SslModes) {
    // Modes are matched exactly, so "Require" and a missing mode both give the driver's default.
    // "allow" is a mode of libpq with no MySQL counterpart in the mapping, where it becomes
    // Preferred.
    struct Case {
        std::optional<std::string> ssl;
        std::string pg;
        MySqlSslMode my;
    } cases[] = {
        {std::nullopt, "prefer", MySqlSslMode::Preferred},
        {"Require", "prefer", MySqlSslMode::Preferred},
        {"allow", "allow", MySqlSslMode::Preferred},
        {"disable", "disable", MySqlSslMode::Disabled},
        {"require", "require", MySqlSslMode::Required},
        {"verify-ca", "verify-ca", MySqlSslMode::VerifyCa},
        {"verify-full", "verify-full", MySqlSslMode::VerifyIdentity},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pg_ssl_mode(c.ssl), c.pg);
        EXPECT_EQ(mysql_ssl_mode(c.ssl), c.my);
    }
}

// ---- SQLite readings on a temp file ----

TEST(DbSqlite, CellsByStorageClassAndDeclaredType) {
    TempDir dir;
    auto options = sqlite_connect_options((dir / "t.db").string());
    ASSERT_TRUE(options.has_value());
    auto conn = DbConnection::open(options.value());
    ASSERT_TRUE(conn.has_value()) << conn.error();
    // The declared types decide how a cell is read, since SQLite itself may store a value of
    // another kind in these columns.
    ASSERT_TRUE(conn->run("CREATE TABLE t (i INTEGER, b BOOLEAN, r REAL, s TEXT, bl BLOB, "
                          "dt DATETIME, d DATE, tm TIME, n NUMERIC, big int8)",
                          {})
                    .has_value());
    // The rows mix storage classes on purpose: text in the INTEGER, BOOLEAN and BLOB columns, and
    // numbers in the date and time columns.
    ASSERT_TRUE(conn->run("INSERT INTO t VALUES ('x', 2, 1.5, 's', x'00ff', 0, 5, '10:11:12.5', "
                          "'abc', 9223372036854775807), (NULL, 'true', NULL, NULL, 'hi', "
                          "2440588.25, '2024-01-02', 7, 12, NULL), (1, 0, NULL, NULL, NULL, "
                          "'junk', 'junk', 'junk', 2.5, NULL)",
                          {})
                    .has_value());
    auto out = conn->run("SELECT * FROM t", {});
    ASSERT_TRUE(out.has_value()) << out.error();
    std::vector<std::string> types;
    for (const auto& c : out->columns)
        types.push_back(c.data_type);
    // Types are reported under a common name and not as declared, so int8 comes back as INTEGER.
    EXPECT_EQ(types, (std::vector<std::string>{"INTEGER", "BOOLEAN", "REAL", "TEXT", "BLOB",
                                               "DATETIME", "DATE", "TIME", "NUMERIC", "INTEGER"}));
    ASSERT_EQ(out->rows.size(), 3u);
    // The text 'x' in the INTEGER column reads as null, and 2 in the BOOLEAN column as true.
    // Integer 0 in the DATETIME column is taken as seconds since 1970, while 5 in the DATE column
    // gives null. The time loses its fraction.
    EXPECT_EQ(
        Json(out->rows[0]).dump(),
        R"([null,true,1.5,"s","AP8=","1970-01-01 00:00:00",null,"10:11:12","abc",9223372036854775807])");
    // The text 'true' is no boolean cell and gives null, and the text 'hi' in the BLOB column is
    // still written as base64. The real 2440588.25 is a Julian day: noon of 1970-01-01 plus a
    // quarter of a day is 18:00.
    EXPECT_EQ(Json(out->rows[1]).dump(),
              R"([null,null,null,null,"aGk=","1970-01-01 18:00:00","2024-01-02",null,12,null])");
    // Text that is no date or time is passed through in those columns, unlike a number such as the
    // 7 above, which became null.
    EXPECT_EQ(Json(out->rows[2]).dump(),
              R"([1,false,null,null,null,"junk","junk","junk",2.5,null])");
    // A result column computed from an expression has no declared type. It is reported as "NULL",
    // and the cells follow their storage class.
    auto expr = conn->run("SELECT 1 AS a, 'x' AS b", {});
    ASSERT_TRUE(expr.has_value());
    EXPECT_EQ(expr->columns[0].data_type, "NULL");
    EXPECT_EQ(Json(expr->rows[0]).dump(), R"([1,"x"])");
}

TEST(DbSqlite, OneStatementPerRun) {
    TempDir dir;
    auto conn = DbConnection::open(sqlite_connect_options((dir / "t.db").string()).value());
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->run("CREATE TABLE t (a)", {}).has_value());
    // The text has to be refused before its first statement runs; the count at the end shows that
    // the INSERT left no row.
    for (const char* sql : {"SELECT 1; DROP TABLE t", "INSERT INTO t VALUES (1); DROP TABLE t"}) {
        auto r = conn->run(sql, {}, StatementCheck::Single);
        ASSERT_FALSE(r.has_value()) << sql;
    }
    // A closing semicolon followed by blanks and comments still counts as one statement.
    EXPECT_TRUE(conn->run("SELECT 1; -- trailing\n /* comment */ ", {}, StatementCheck::Single)
                    .has_value());
    // A count of 0 proves two things: the table was not dropped, and the refused INSERT did not
    // run either.
    auto still = conn->run("SELECT count(*) FROM t", {});
    ASSERT_TRUE(still.has_value()) << "the table is still there";
    EXPECT_EQ(still->rows[0][0], Json(0));
}

// ---- the pool ----

class DbPoolTest : public ::testing::Test {
  protected:
    // Pools made within one test open the same file, and `max` replaces the limit in the options
    // that were passed.
    std::shared_ptr<DbPoolCore> make(size_t max, DbPoolOptions o = {}) {
        o.max_connections = max;
        auto pool = DbPoolCore::build(sqlite_connect_options((m_dir / "p.db").string()).value(), o);
        EXPECT_TRUE(pool.has_value());
        return pool.value();
    }
    TempDir m_dir;
};

TEST_F(DbPoolTest, EagerFirstConnectionAndArrivalOrder) {
    auto pool = make(1);
    EXPECT_EQ(pool->open_count(), 1u);
    EXPECT_EQ(pool->idle_count(), 1u);
    std::vector<int> order;
    std::mutex order_mutex;
    // Holds the pool's one connection, so that both threads have to queue.
    auto held = pool->acquire();
    ASSERT_TRUE(held.has_value());
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&, i] {
            auto c = pool->acquire();
            ASSERT_TRUE(c.has_value());
            std::lock_guard<std::mutex> lock(order_mutex);
            // The index is recorded while `c` is still held. With a limit of 1 the other thread
            // cannot get the connection before that, so the list shows the true order of service.
            order.push_back(i);
        });
        // The second waiter arrives well after the first.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    { auto release = std::move(held).value(); }
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    EXPECT_EQ(pool->open_count(), 1u);
}

TEST_F(DbPoolTest, AcquireTimesOut) {
    DbPoolOptions o;
    o.acquire_timeout = std::chrono::milliseconds(200);
    auto pool = make(1, o);
    auto held = pool->acquire();
    ASSERT_TRUE(held.has_value());
    // Taken before acquire() sets its own deadline, so the measured time cannot come out below the
    // 200 ms.
    const auto start = std::chrono::steady_clock::now();
    auto second = pool->acquire();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "pool timed out while waiting for an open connection");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST_F(DbPoolTest, IdleAndLifetimeLimitsCloseConnections) {
    DbPoolOptions idle;
    // A quarter of this limit is 25 ms, so the reaper's pauses are no longer than that. The loop
    // below allows 100 pauses of 20 ms, about two seconds.
    idle.idle_timeout = std::chrono::milliseconds(100);
    auto pool = make(2, idle);
    // Closed while nobody uses the pool.
    for (int i = 0; i < 100 && pool->open_count() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(pool->open_count(), 0u);
    // A pool whose connections have all expired still works: the count of 0 is below the limit, so
    // acquire() opens a new one.
    auto c = pool->acquire();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(pool->open_count(), 1u);

    DbPoolOptions life;
    life.max_lifetime = std::chrono::milliseconds(100);
    auto short_lived = make(2, life);
    {
        auto held = short_lived->acquire();
        ASSERT_TRUE(held.has_value());
        // The connection is 150 ms old when it is handed back, past its lifetime of 100 ms. The
        // reaper cannot take it earlier, because it looks at idle connections.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    EXPECT_EQ(short_lived->open_count(), 0u);  // closed on its way back
}

TEST_F(DbPoolTest, AnOpenTransactionIsRolledBackBeforeReuse) {
    // With a limit of 1, the second acquire() below depends on what the first user left behind.
    auto pool = make(1);
    {
        auto c = pool->acquire();
        ASSERT_TRUE(c.has_value());
        // Runs before BEGIN and is committed by itself, so the table outlives the rollback and the
        // count below can give 0 instead of an error.
        ASSERT_TRUE((*c)->run("CREATE TABLE t (a)", {}).has_value());
        ASSERT_TRUE((*c)->command("BEGIN").has_value());
        ASSERT_TRUE((*c)->run("INSERT INTO t VALUES (1)", {}).has_value());
    }
    auto c = pool->acquire();
    ASSERT_TRUE(c.has_value());
    EXPECT_FALSE((*c)->in_transaction());
    EXPECT_EQ((*c)->run("SELECT count(*) FROM t", {})->rows[0][0], Json(0));
}

TEST_F(DbPoolTest, MemoryDatabaseIsSharedWithinOnePoolOnly) {
    auto a = DbPoolCore::build(sqlite_connect_options(":memory:").value(), {}).value();
    auto b = DbPoolCore::build(sqlite_connect_options(":memory:").value(), {}).value();
    {
        auto c1 = a->acquire();
        ASSERT_TRUE((*c1)->run("CREATE TABLE t (x)", {}).has_value());
        // c1 is still held, so c2 must be a second connection of the same pool, and it sees the
        // table that c1 created.
        auto c2 = a->acquire();
        EXPECT_TRUE((*c2)->run("SELECT * FROM t", {}).has_value());
    }
    // The other pool was opened with the same location, yet its query must fail, since the two
    // pools may not share data.
    auto other = b->acquire();
    EXPECT_FALSE((*other)->run("SELECT * FROM t", {}).has_value());
}

// ---- connection tests against a server that accepts and never speaks ----

// Its first connection bounds a pool build by the acquire time-out; a connection test gets the
// same bound and the same cause, for each network driver.
TEST(DbConnectionTest, SilentServerTimesOutLikeAPoolBuild) {
    DbPoolOptions& pool = pool_options_template();
    const DbPoolOptions saved = pool;
    // The template is shared by the process, hence the saved copy that is put back at the end. Two
    // seconds is also the lowest connect time-out that bound_connect_time() hands to a driver.
    pool.acquire_timeout = std::chrono::seconds(2);
    for (const char* driver : {"postgres", "mysql"}) {
        SCOPED_TRACE(driver);
        uint16_t port = 0;
        // The system completes the TCP handshake for a listening socket, so the connect succeeds
        // and the client then waits for an answer that does not come.
        ScopedFd listener = test::listen_loopback(port);
        ASSERT_TRUE(listener.valid());
        DbConnectionInput input;
        input.id = std::string("silent-") + driver;
        input.name = "silent";
        input.driver = driver;
        input.host = "127.0.0.1";
        input.port = port;
        input.user = "nobody";
        input.database = "none";
        input.ssl = "disable";
        input.password = "x";
        // A hung attempt is ended by closing the listener (its queued connection is reset).
        auto attempt = [&listener](auto call) {
            // Runs the call on its own thread, so the wait can be limited. get() blocks until the
            // call is over, which is why a hung attempt has to be broken off first.
            auto answer = std::async(std::launch::async, call);
            const bool in_time =
                answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
            if (!in_time) listener.reset();
            EXPECT_TRUE(in_time) << "no answer within 30 s";
            return answer.get();
        };
        const auto started = std::chrono::steady_clock::now();
        const auto tested = attempt([input] { return db_test_connection(input); });
        // The limit is well above the 2 s time-out to allow for slow machines, and still shows
        // that the attempt does not wait without bound.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
        ASSERT_FALSE(tested.has_value());
        const auto connected = attempt([input] { return db_connect(input); });
        ASSERT_FALSE(connected.has_value());
        (void)db_disconnect(input.id);
        const std::string prefix = "Failed to create pool: ";
        // rfind with position 0 can match just at the start, so this checks that the error begins
        // with the prefix before it is cut off below.
        ASSERT_EQ(connected.error().rfind(prefix, 0), 0u) << connected.error();
        // Both ways of connecting must report the same cause; they differ in the text put before
        // it.
        EXPECT_EQ(tested.error(), "Connection failed: " + connected.error().substr(prefix.size()));
    }
    pool = saved;
}

}  // namespace
}  // namespace vashel::db
