// The scan of one file's text for the search query: lines split at LF (a CR before it
// dropped), every hit from left to right, the plain query matched in the lower-cased line.
// Pure functions over immutable inputs; any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "core/expected.h"
#include "search/search.h"

namespace vashel::search {

struct LineQuery {
    bool regex = false;
    std::string lowered;              // plain text: the query, lower-cased
    std::unique_ptr<RE2> expression;  // regular expression
    // An expression whose matches in the whole text find the lines worth scanning (a match
    // inside a line holds one of its matches); none when it would not compile.
    std::unique_ptr<RE2> whole_text;
    // Text that every match of `whole_text` starts with (case as written), found faster than
    // by the engine; empty when there is none.
    std::string whole_text_literal;
};

// "Invalid search regex: {}" for a query that does not compile.
Expected<LineQuery> make_line_query(std::string_view query, bool regex);

// Appends the hits of `text` (valid UTF-8 without NUL) until `hits` holds `limit`.
void scan_text(const LineQuery& query, std::string_view rel_path, std::string_view text,
               size_t limit, std::vector<SearchMatch>& hits);

// The trimmed line cut to its first 240 scalar values.
std::string display_line(std::string_view line);

}  // namespace vashel::search
