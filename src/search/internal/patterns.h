// Include/exclude patterns of the text search: globs split at top-level commas and turned into
// anchored expressions, or one regular expression each. Pure functions; any thread.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "core/expected.h"

namespace vashel::search {

// The glob as an anchored expression: "*.rs" -> "^[^/]*\.rs$".
std::string glob_to_regex(std::string_view glob);

// The pieces of a glob list, split at commas outside braces and trimmed; empty pieces dropped.
std::vector<std::string> split_glob_list(std::string_view text);

// The expression with \w, \d and \s (and \W, \D, \S outside brackets, \D inside) standing for
// their Unicode classes instead of ASCII ones: letters, digits and "_"; decimal digits;
// separators and the ASCII white space. \b and \B keep their ASCII meaning.
std::string with_unicode_classes(std::string_view pattern);

// A looser expression for finding the lines worth matching in a whole text: every match of
// `pattern` inside one line holds a match of it in that line. Assertions (^ $ \b \B \A \z) are
// dropped, and so are leading pieces up to the first plain character (kept flag groups aside),
// which lets the engine look for that character quickly.
std::string line_prefilter(std::string_view pattern);

// The plain characters that a line_prefilter form starts with, when it starts with at least two
// and sets no flags: every match of the form begins with them.
std::string leading_literal(std::string_view prefilter);

// The expression compiled with its Unicode classes; a pattern that does not compile answers the
// error of the pattern as written.
std::unique_ptr<RE2> compile_search_regex(std::string_view pattern);

// Options shared by every expression of the search: UTF-8, case-sensitive, no log output.
RE2::Options search_regex_options();

using PatternList = std::vector<std::unique_ptr<RE2>>;

// `kind` is "include" or "exclude"; the first pattern that does not compile fails with
// "Invalid {kind} pattern '{pattern}': {error}".
Expected<PatternList> compile_search_patterns(const std::optional<std::string>& text, bool regex,
                                              std::string_view kind);

// True when any expression matches anywhere in one of the texts.
bool any_matches(const PatternList& patterns, std::initializer_list<std::string_view> texts);

}  // namespace vashel::search
