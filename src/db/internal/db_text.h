// Text checks of the database client: quote normalisation, the destructive-statement guard, the
// filter and order checks of the table pager and its page bounds. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "db/db_types.h"

namespace vashel::db {

// U+2018/U+2019 -> ', U+201C/U+201D -> ".
std::string normalize_smart_quotes(std::string_view text);

// Trimmed, fully lower-cased text begins with one of the guard phrases.
bool is_destructive_sql(std::string_view sql);

// The statement's first word says it returns rows (used to word a failure of a statement that
// never got as far as reporting its columns).
bool is_row_query(DbDriver driver, std::string_view sql);

// Checks a trimmed, normalised filter; the error is the user-facing text.
Status validate_where_filter(std::string_view filter);

// The column name an order text names: the direction cut off, checked for plain characters; the
// part after the last '.'. The error is the "ORDER BY value" text.
Expected<std::string> order_by_column(std::string_view order_by);

// ASCII letters without regard to case, everything else exactly.
bool order_column_matches(std::string_view column, std::string_view name);

struct PageBounds {
    int64_t limit = 0;
    int64_t offset = 0;
};
PageBounds page_bounds(std::optional<int64_t> limit, std::optional<int64_t> offset,
                       uint16_t default_page_size);

}  // namespace vashel::db
