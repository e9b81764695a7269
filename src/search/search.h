// Text search in a local folder: walks the tree (links never followed, dependency and build
// folders left out), reads text files of at most 2 MiB and answers the first 500 hits in walk
// order. Blocking; callable from any thread (the blocking pool); it keeps no state and starts
// its own worker threads, joined before it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"
#include "core/json.h"

namespace vashel {

struct SearchMatch {
    std::string path;  // relative to the searched folder, "/" separated
    uint64_t line = 0;
    uint64_t column = 0;  // 1-based byte offset in the searched (for plain text: lower-cased) line
    std::string text;     // the trimmed line, at most 240 characters
};

Json to_json(const SearchMatch& match);

struct SearchRequest {
    std::string root_path;
    std::string query;
    std::optional<std::string> include_patterns;
    std::optional<std::string> exclude_patterns;
    bool regex = false;
};

// Errors: "Current folder is not available", "Invalid {} pattern '{}': {}",
// "Invalid search regex: {}".
Expected<std::vector<SearchMatch>> search_text(const SearchRequest& request);

}  // namespace vashel
