// The directory snapshot that every listing answers (local disk, SFTP, FTP), its JSON forms and
// the listing order: directories first, then by the full Unicode lower case of the name.
// Plain values and pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/json_text.h"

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

// Every key is written, in declaration order; absent values as null.
Json to_json(const TransferDirEntry& entry);
Json to_json(const TransferDirSnapshot& snapshot);
// The same bytes as dump_compact(to_json(snapshot)), written without a tree (the listing's reply).
JsonText to_json_text(const TransferDirSnapshot& snapshot);

// True when `a` comes before `b`: a directory before a file, else the lower-cased names compared
// byte by byte.
bool dir_entry_less(const TransferDirEntry& a, const TransferDirEntry& b);

// Stable sort by dir_entry_less, lower-casing each name once.
void sort_dir_entries(std::vector<TransferDirEntry>& entries);

// Nine characters rwxrwxrwx from mode bits 8..0 ("-" for a clear bit).
std::string permissions_rwx(uint32_t mode);

// Milliseconds since the epoch (cut, not rounded); none before the epoch or for nanoseconds out of
// range.
std::optional<uint64_t> modified_ms_from(int64_t seconds, int64_t nanoseconds);

}  // namespace vashel
