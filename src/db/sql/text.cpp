/*
 * Inspects and adjusts SQL text by plain scanning, without a parser and without shared state.
 * Statements are classified by how their trimmed, lower-cased text begins, so the answers are
 * estimates from wording, not from the grammar. A filter is checked in stages that build on each
 * other: literals and comments are masked, white space and case are evened out, and then whole
 * keywords are searched for. Sort columns and page bounds are reduced to a bare name and to a
 * fixed range.
 */
#include <fmt/format.h>
#include <unicode/uchar.h>

#include <array>

#include "core/unicode.h"
#include "core/utf8.h"
#include "db/internal/db_text.h"

namespace vashel::db {

// Each three-byte quote becomes one byte, so the result never outgrows the reserved size. The scan
// knows nothing of SQL literals, so typographic quotes inside a string value are replaced too.
std::string normalize_smart_quotes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // U+2018, U+2019, U+201C, U+201D are E2 80 98/99/9C/9D in UTF-8.
        if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
            static_cast<unsigned char>(text[i + 1]) == 0x80) {
            const auto third = static_cast<unsigned char>(text[i + 2]);
            if (third == 0x98 || third == 0x99) {
                out.push_back('\'');
                // Moves to the last byte of the sequence; the loop's own increment then steps past
                // it.
                i += 2;
                continue;
            }
            if (third == 0x9C || third == 0x9D) {
                out.push_back('"');
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

bool is_destructive_sql(std::string_view sql) {
    static constexpr std::array<std::string_view, 11> kPhrases = {
        "drop ",        "truncate ",    "alter table",   "alter schema",
        "create table", "create index", "create schema", "create database",
        "create view",  "delete from",  "delete "};
    const std::string lower = unicode_lower(trim_white_space(sql));
    for (std::string_view phrase : kPhrases) {
        // Matches at the start only. Phrases that end in a blank need that blank, so DROP TABLE t
        // matches while dropped_items does not.
        if (lower.rfind(phrase, 0) == 0) return true;
    }
    return false;
}

bool is_row_query(DbDriver driver, std::string_view sql) {
    const std::string lower = unicode_lower(trim_white_space(sql));
    // These are bare prefixes with no word boundary. The parenthesis covers statements such as
    // (SELECT 1) UNION (SELECT 2).
    std::vector<std::string_view> prefixes = {"select", "explain", "with", "values", "table", "("};
    if (driver == DbDriver::MySql) {
        prefixes.push_back("show");
        prefixes.push_back("describe");
        prefixes.push_back("desc ");
    }
    if (driver == DbDriver::Postgres) prefixes.push_back("show");
    if (driver == DbDriver::Sqlite) prefixes.push_back("pragma");
    for (std::string_view p : prefixes) {
        if (lower.rfind(p, 0) == 0) return true;
    }
    // Writes that hand rows back, such as INSERT INTO t VALUES (1) RETURNING id, are found by this
    // word anywhere in the text, even inside a literal or a name.
    return lower.find("returning") != std::string::npos;
}

namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string mask_filter(std::string_view text) {
    std::string masked;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\'' || c == '"') {
            masked.push_back(' ');
            size_t j = i + 1;
            while (j < text.size()) {
                if (text[j] == c) {
                    // A doubled quote is an escaped one and stays inside the literal, so 'it''s'
                    // is masked as a whole.
                    if (j + 1 < text.size() && text[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            // Without a closing quote j stops at the end of the text, which puts i one past it and
            // ends the loop.
            i = j + 1;
            continue;
        }
        if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
            const size_t nl = text.find('\n', i + 2);
            if (nl == std::string_view::npos) return masked;
            masked.push_back(' ');
            i = nl + 1;
            continue;
        }
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const size_t end = text.find("*/", i + 2);
            if (end == std::string_view::npos) return masked;
            masked.push_back(' ');
            i = end + 2;
            continue;
        }
        masked.push_back(c);
        ++i;
    }
    return masked;
}

}  // namespace

Status validate_where_filter(std::string_view filter) {
    const std::string masked = mask_filter(filter);
    // Tested on the masked text, so name = 'a;b' passes while a semicolon outside quotes is
    // refused.
    if (masked.find(';') != std::string::npos) {
        return unexpected(
            "Filter must not contain semicolons (multi-statement queries are not allowed).");
    }
    // Collapse white space (Unicode White_Space, as splitting at white space does) and lower-case
    // ASCII letters.
    std::string words;
    {
        const std::u32string cps = utf8_to_u32(masked);
        bool pending_blank = false;
        for (char32_t cp : cps) {
            if (is_unicode_white_space(cp)) {
                // A blank is only remembered here and written before the next character. Leading
                // and trailing white space thus disappears and a run shrinks to a single blank.
                pending_blank = !words.empty();
                continue;
            }
            if (pending_blank) {
                words.push_back(' ');
                pending_blank = false;
            }
            if (cp >= 'A' && cp <= 'Z') cp = cp - 'A' + 'a';
            append_utf8(words, cp);
        }
    }
    static constexpr std::array<std::string_view, 15> kKeywords = {
        "union",  "select", "insert", "update", "delete",  "drop", "truncate",          "alter",
        "create", "grant",  "revoke", "exec",   "execute", "call", "information_schema"};
    for (std::string_view keyword : kKeywords) {
        size_t pos = words.find(keyword);
        while (pos != std::string::npos) {
            // Whole words only: updated_at passes because a letter follows "update". An underscore
            // counts as a boundary, so a bare column name last_update is refused.
            const bool before_ok = pos == 0 || !is_ascii_alnum(words[pos - 1]);
            const size_t after = pos + keyword.size();
            const bool after_ok = after >= words.size() || !is_ascii_alnum(words[after]);
            if (before_ok && after_ok) {
                return unexpected(fmt::format(
                    "Filter contains disallowed SQL keyword: '{}'. Only simple WHERE conditions "
                    "(column = value, AND/OR) are allowed.",
                    keyword));
            }
            // A hit inside a longer word must not end the search, since the same keyword may stand
            // alone further on.
            pos = words.find(keyword, pos + 1);
        }
    }
    return {};
}

Expected<std::string> order_by_column(std::string_view order_by) {
    std::string_view t = trim_white_space(order_by);
    // Each ending includes its blank, so a column that is itself named desc is kept. Mixed case
    // such as Desc is not removed, and its blank then fails the character check below.
    for (std::string_view ending : {" ASC", " DESC", " asc", " desc"}) {
        if (t.size() >= ending.size() && t.substr(t.size() - ending.size()) == ending) {
            t.remove_suffix(ending.size());
            break;
        }
    }
    const std::string c(trim_white_space(t));
    // Checks whole code points, so letters outside ASCII are accepted. An empty value passes the
    // loop and comes back empty.
    for (char32_t cp : utf8_to_u32(c)) {
        if (cp == '.' || cp == '_') continue;
        if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC)) continue;
        const int8_t category = u_charType(static_cast<UChar32>(cp));
        if (category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
            category == U_OTHER_NUMBER)
            continue;
        return unexpected(
            fmt::format("ORDER BY value '{}' is not a valid column name. Only plain column names "
                        "(letters, digits, underscores) are allowed.",
                        c));
    }
    // Only the part behind the last dot is returned: users.name gives name.
    const size_t dot = c.rfind('.');
    return dot == std::string::npos ? c : c.substr(dot + 1);
}

// Ignores case for ASCII letters only; other bytes must be equal. The equal length checked first
// lets one index serve both texts.
bool order_column_matches(std::string_view column, std::string_view name) {
    if (column.size() != name.size()) return false;
    for (size_t i = 0; i < column.size(); ++i) {
        char a = column[i], b = name[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

PageBounds page_bounds(std::optional<int64_t> limit, std::optional<int64_t> offset,
                       uint16_t default_page_size) {
    PageBounds b;
    // The default goes through the same limits as a given value: 0 or -5 becomes 1, and 20000
    // becomes 10000. A missing or negative offset becomes 0.
    b.limit = limit.value_or(default_page_size);
    if (b.limit < 1) b.limit = 1;
    if (b.limit > 10000) b.limit = 10000;
    b.offset = offset && *offset > 0 ? *offset : 0;
    return b;
}

}  // namespace vashel::db
