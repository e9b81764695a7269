/*
 * Turns directory snapshots into JSON and supplies the listing order and the conversions for mode
 * bits and times. The JSON has two routes, a Json tree and a direct writer, which must keep the
 * same keys in the same order because their output has to match byte for byte. Sorting applies the
 * rule of dir_entry_less to keys computed beforehand, so a change to that rule belongs in both
 * places.
 */
#include "transfer/dir_snapshot.h"

#include <algorithm>
#include <numeric>

#include "core/unicode.h"

namespace vashel {

namespace {

Json optional_u64(const std::optional<uint64_t>& value) {
    return value ? Json(*value) : Json();
}

}  // namespace

Json to_json(const TransferDirEntry& entry) {
    Json out = Json::object();
    out["name"] = entry.name;
    out["path"] = entry.path;
    out["isDir"] = entry.is_dir;
    out["isSymlink"] = entry.is_symlink;
    out["size"] = optional_u64(entry.size);
    out["modifiedMs"] = optional_u64(entry.modified_ms);
    out["permissions"] = json_or_null(entry.permissions);
    return out;
}

Json to_json(const TransferDirSnapshot& snapshot) {
    Json entries = Json::array();
    for (const TransferDirEntry& entry : snapshot.entries)
        entries.push_back(to_json(entry));
    Json out = Json::object();
    out["path"] = snapshot.path;
    out["parentPath"] = json_or_null(snapshot.parent_path);
    out["entries"] = std::move(entries);
    return out;
}

JsonText to_json_text(const TransferDirSnapshot& snapshot) {
    JsonText text;
    JsonWriter w(text);
    // Tests presence, not value, so a size of 0 is written as 0 and only an absent one as null.
    auto optional_number = [&](const std::optional<uint64_t>& value) {
        if (value) {
            w.unsigned_integer(*value);
        } else {
            w.null();
        }
    };
    w.begin_object();
    w.key("path").string(snapshot.path);
    w.key("parentPath").optional_string(snapshot.parent_path);
    w.key("entries").begin_array();
    for (const TransferDirEntry& entry : snapshot.entries) {
        w.begin_object();
        w.key("name").string(entry.name);
        w.key("path").string(entry.path);
        w.key("isDir").boolean(entry.is_dir);
        w.key("isSymlink").boolean(entry.is_symlink);
        w.key("size");
        optional_number(entry.size);
        w.key("modifiedMs");
        optional_number(entry.modified_ms);
        w.key("permissions").optional_string(entry.permissions);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return text;
}

// Names equal in lower case give false both ways, as a strict weak ordering requires. Each call
// lower-cases both names, which is why the sort below keeps its own keys.
bool dir_entry_less(const TransferDirEntry& a, const TransferDirEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    // std::string compares char_traits<char>, which compares as unsigned char: byte order.
    return unicode_lower(a.name) < unicode_lower(b.name);
}

void sort_dir_entries(std::vector<TransferDirEntry>& entries) {
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const TransferDirEntry& entry : entries)
        keys.push_back(unicode_lower(entry.name));
    // Indices are sorted instead of entries, so keys[i] keeps belonging to entries[i] throughout.
    // Files b, B, a and directory Z start as 0, 1, 2, 3 and end as 3, 2, 0, 1; b stays ahead of B
    // because the sort is stable.
    std::vector<size_t> order(entries.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        if (entries[x].is_dir != entries[y].is_dir) return entries[x].is_dir;
        return keys[x] < keys[y];
    });
    std::vector<TransferDirEntry> sorted;
    sorted.reserve(entries.size());
    // `order` holds each index once, so no entry is moved from twice.
    for (size_t index : order)
        sorted.push_back(std::move(entries[index]));
    entries = std::move(sorted);
}

std::string permissions_rwx(uint32_t mode) {
    static constexpr char kLetters[] = {'r', 'w', 'x'};
    std::string out(9, '-');
    for (int bit = 8; bit >= 0; --bit) {
        // Bit 8 fills position 0, and the position modulo 3 picks the letter. Mode 0421 has bits
        // 8, 4 and 0 set, filling positions 0, 4 and 8: "r---w---x". Higher bits, such as setuid,
        // are ignored.
        if ((mode >> bit) & 1u) out[8 - bit] = kLetters[(8 - bit) % 3];
    }
    return out;
}

std::optional<uint64_t> modified_ms_from(int64_t seconds, int64_t nanoseconds) {
    // Checked before the casts, since a negative value would turn into a huge unsigned one. 1 s
    // and 999,900,000 ns give 1000 + 999 = 1999.
    if (seconds < 0 || nanoseconds < 0 || nanoseconds >= 1'000'000'000) return std::nullopt;
    return static_cast<uint64_t>(seconds) * 1000u + static_cast<uint64_t>(nanoseconds) / 1'000'000u;
}

}  // namespace vashel
