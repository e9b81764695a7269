// The embedded front end: one Brotli stream per file, found through a perfect hash built when
// the program is built (tools/asset_gen.cpp), plus the SHA-256 digests of every script.
// Everything here is constant data and pure functions: callable from any thread; each look-up
// decompresses into a buffer owned by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"

namespace vashel {

struct DisplacementPair {
    uint32_t first;
    uint32_t second;
};

struct AssetEntry {
    std::string_view path;
    const uint8_t* data;
    size_t size;
};

// Perfect-hash map from path to compressed bytes; entry i is the slot its own path hashes to.
struct AssetMap {
    uint64_t key = 0;
    std::span<const DisplacementPair> displacements;
    std::span<const AssetEntry> entries;
};

struct PageDigestEntry {
    std::string_view path;
    std::span<const std::string_view> digests;
};

struct PageDigestMap {
    uint64_t key = 0;
    std::span<const DisplacementPair> displacements;
    std::span<const PageDigestEntry> entries;
};

struct EmbeddedAssetTable {
    AssetMap assets;
    std::span<const std::string_view> script_digests;
    PageDigestMap page_digests;
};

// The table generated from the built front end.
const EmbeddedAssetTable& embedded_asset_table();

// Slot index whose stored path equals `path`, or nullopt.
std::optional<size_t> asset_slot(const AssetMap& map, std::string_view path);

// The decompressed file of exactly `path`; absent when missing or when decompression fails.
std::optional<std::vector<uint8_t>> asset_lookup(const AssetMap& map, std::string_view path);

// The script digests followed by those stored for `page` (none in our table).
std::vector<std::string> asset_page_digests(const EmbeddedAssetTable& table, std::string_view page);

struct ServedAsset {
    std::string path;  // the table path that was found
    std::vector<uint8_t> bytes;
    std::string content_type;
};

// Answers a request of the page under our URI scheme: `request_path` is the address without
// scheme, host and query. Tries the path, then ".html", "/index.html" and the root page.
// Fails with "asset not found: {}".
Expected<ServedAsset> serve_asset(const EmbeddedAssetTable& table, std::string_view request_path);

// Content type by file signature (when one other than plain text is known) or by extension.
std::string asset_content_type(std::string_view requested_path, std::string_view bytes);

// Percent-decodes as UTF-8, replacing invalid sequences with U+FFFD.
std::string percent_decode_lossy(std::string_view text);

}  // namespace vashel
