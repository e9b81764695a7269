#include "manifest/assets.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <array>

#include "core/utf8.h"
#include "manifest/internal/siphash.h"

namespace vashel {

namespace {

template <typename Entries>
std::optional<size_t> phf_find(uint64_t key, std::span<const DisplacementPair> displacements,
                               const Entries& entries, std::string_view path) {
    if (entries.empty() || displacements.empty()) return std::nullopt;
    PhfHashes h = phf_hashes(key, path);
    const DisplacementPair& d = displacements[h.g % displacements.size()];
    uint32_t slot = phf_slot(h, d.first, d.second, static_cast<uint32_t>(entries.size()));
    if (entries[slot].path != path) return std::nullopt;
    return slot;
}

std::optional<std::vector<uint8_t>> brotli_decompress(const uint8_t* data, size_t size) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(size);
    size_t available_in = size;
    const uint8_t* next_in = data;
    std::array<uint8_t, 65536> chunk;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        size_t available_out = chunk.size();
        uint8_t* next_out = chunk.data();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                               &next_out, nullptr);
        out.insert(out.end(), chunk.data(), next_out);
    }
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool starts_with_bytes(std::string_view bytes, std::string_view magic, size_t offset = 0) {
    return bytes.size() >= offset + magic.size() && bytes.substr(offset, magic.size()) == magic;
}

using namespace std::string_view_literals;

// Signatures of binary formats a front-end bundle may carry.
std::optional<std::string> sniff_content_type(std::string_view b) {
    if (starts_with_bytes(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (starts_with_bytes(b, "\xff\xd8\xff"sv)) return "image/jpeg";
    if (starts_with_bytes(b, "GIF87a"sv) || starts_with_bytes(b, "GIF89a"sv)) return "image/gif";
    if (starts_with_bytes(b, "RIFF"sv) && starts_with_bytes(b, "WEBP"sv, 8)) return "image/webp";
    if (starts_with_bytes(b, "RIFF"sv) && starts_with_bytes(b, "WAVE"sv, 8)) return "audio/x-wav";
    if (starts_with_bytes(b, "BM"sv) && b.size() > 14) return "image/bmp";
    if (starts_with_bytes(b, "\x00\x00\x01\x00"sv)) return "image/x-icon";
    if (starts_with_bytes(b, "%PDF"sv)) return "application/pdf";
    if (starts_with_bytes(b,
                          "\x00"
                          "asm"sv))
        return "application/wasm";
    if (starts_with_bytes(b, "wOFF"sv)) return "application/font-woff";
    if (starts_with_bytes(b, "wOF2"sv)) return "application/font-woff";
    if (starts_with_bytes(b, "\x00\x01\x00\x00\x00"sv)) return "application/font-sfnt";
    if (starts_with_bytes(b, "OTTO"sv)) return "application/font-sfnt";
    if (starts_with_bytes(b, "\x1f\x8b"sv)) return "application/gzip";
    if (starts_with_bytes(b, "PK\x03\x04"sv)) return "application/zip";
    if (starts_with_bytes(b, "ftyp"sv, 4)) return "video/mp4";
    if (starts_with_bytes(b, "\x1a\x45\xdf\xa3"sv)) return "video/webm";
    if (starts_with_bytes(b, "OggS"sv)) return "audio/ogg";
    if (starts_with_bytes(b, "ID3"sv)) return "audio/mpeg";
    return std::nullopt;
}

std::string content_type_by_extension(std::string_view path) {
    size_t dot = path.rfind('.');
    std::string_view ext =
        dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    struct Mapping {
        std::string_view ext;
        std::string_view type;
    };
    static constexpr Mapping kTypes[] = {
        {"bin", "application/octet-stream"},
        {"css", "text/css"},
        {"less", "text/css"},
        {"sass", "text/css"},
        {"styl", "text/css"},
        {"csv", "text/csv"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"jsonld", "application/ld+json"},
        {"mp4", "video/mp4"},
        {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
    };
    for (const Mapping& m : kTypes) {
        if (m.ext == ext) return std::string(m.type);
    }
    return "text/html";
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<size_t> asset_slot(const AssetMap& map, std::string_view path) {
    return phf_find(map.key, map.displacements, map.entries, path);
}

std::optional<std::vector<uint8_t>> asset_lookup(const AssetMap& map, std::string_view path) {
    std::optional<size_t> slot = asset_slot(map, path);
    if (!slot) return std::nullopt;
    const AssetEntry& entry = map.entries[*slot];
    return brotli_decompress(entry.data, entry.size);
}

std::vector<std::string> asset_page_digests(const EmbeddedAssetTable& table,
                                            std::string_view page) {
    std::vector<std::string> out(table.script_digests.begin(), table.script_digests.end());
    const PageDigestMap& pages = table.page_digests;
    if (auto slot = phf_find(pages.key, pages.displacements, pages.entries, page)) {
        for (std::string_view d : pages.entries[*slot].digests)
            out.emplace_back(d);
    }
    return out;
}

std::string percent_decode_lossy(std::string_view text) {
    std::string raw;
    raw.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                raw.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        raw.push_back(text[i]);
    }
    return utf8_lossy(raw);
}

std::string asset_content_type(std::string_view requested_path, std::string_view bytes) {
    if (ends_with(requested_path, ".svg")) return content_type_by_extension(requested_path);
    if (auto sniffed = sniff_content_type(bytes)) return *sniffed;
    return content_type_by_extension(requested_path);
}

Expected<ServedAsset> serve_asset(const EmbeddedAssetTable& table, std::string_view request_path) {
    std::string_view trimmed = request_path;
    if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    std::string path = percent_decode_lossy(trimmed);
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }
    const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                      "/index.html"};
    for (const std::string& candidate : candidates) {
        auto bytes = asset_lookup(table.assets, candidate);
        if (!bytes) continue;
        ServedAsset served;
        served.path = candidate;
        served.bytes = std::move(*bytes);
        if (ends_with(candidate, ".html")) {
            std::string_view view(reinterpret_cast<const char*>(served.bytes.data()),
                                  served.bytes.size());
            if (!is_valid_utf8(view)) {
                std::string text = utf8_lossy(view);
                served.bytes.assign(text.begin(), text.end());
            }
        }
        // Typed by the path that was found, so a client-side route answered with the root
        // page is HTML.
        std::string_view bytes_view(reinterpret_cast<const char*>(served.bytes.data()),
                                    served.bytes.size());
        served.content_type = asset_content_type(candidate, bytes_view);
        return served;
    }
    return unexpected(fmt::format("asset not found: {}", path));
}

}  // namespace vashel
