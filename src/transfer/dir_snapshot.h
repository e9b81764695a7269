// The directory snapshot that every listing (local, SFTP, FTP) answers, its JSON form and the
// listing order: directories first, then by the full Unicode lower-case form of the name (byte
// order of UTF-8), stable. Plain values; callable from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/unicode.h"

namespace vashel {

struct TransferDirEntry {
    std::string name;
    std::string path;
    bool is_dir = false;
    bool is_symlink = false;
    std::optional<uint64_t> size;
    std::optional<uint64_t> modified_ms;
    std::optional<std::string> permissions;
};

struct TransferDirSnapshot {
    std::string path;
    std::optional<std::string> parent_path;
    std::vector<TransferDirEntry> entries;
};

inline bool dir_entry_less(const TransferDirEntry& a, const TransferDirEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return unicode_lower(a.name) < unicode_lower(b.name);
}

// Stable sort by dir_entry_less, lower-casing every name once.
inline void sort_dir_entries(std::vector<TransferDirEntry>& entries) {
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const TransferDirEntry& e : entries)
        keys.push_back(unicode_lower(e.name));
    std::vector<size_t> order(entries.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
        return keys[a] < keys[b];
    });
    std::vector<TransferDirEntry> sorted;
    sorted.reserve(entries.size());
    for (size_t i : order)
        sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

template <typename T>
Json json_or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json();
}

inline Json to_json(const TransferDirEntry& e) {
    Json j = Json::object();
    j["name"] = e.name;
    j["path"] = e.path;
    j["isDir"] = e.is_dir;
    j["isSymlink"] = e.is_symlink;
    j["size"] = json_or_null(e.size);
    j["modifiedMs"] = json_or_null(e.modified_ms);
    j["permissions"] = json_or_null(e.permissions);
    return j;
}

inline Json to_json(const TransferDirSnapshot& s) {
    Json j = Json::object();
    j["path"] = s.path;
    j["parentPath"] = json_or_null(s.parent_path);
    Json entries = Json::array();
    for (const TransferDirEntry& e : s.entries)
        entries.push_back(to_json(e));
    j["entries"] = std::move(entries);
    return j;
}

}  // namespace vashel
