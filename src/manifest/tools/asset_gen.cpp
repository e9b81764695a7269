// Build-time generator of the embedded front end and the default window icon.
//
//   asset_gen assets DIR OUT.cpp FUNCTION   walks DIR, compresses every file with Brotli
//                                          (window 2^22), digests the scripts and writes the
//                                          perfect-hash table as C++ defining FUNCTION().
//   asset_gen icon PNG OUT.cpp FUNCTION     decodes PNG to 8-bit RGBA and writes it as C++.
//   asset_gen bytes FILE OUT.cpp FUNCTION   carries FILE's bytes as they are.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "manifest/internal/siphash.h"

namespace fs = std::filesystem;
using vashel::phf_hashes;
using vashel::phf_slot;
using vashel::PhfHashes;

namespace {

struct Asset {
    std::string path;
    std::string compressed;
    PhfHashes hashes{};
};

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    if (!in && !in.eof()) throw std::runtime_error("cannot read " + path.string());
    return s.str();
}

std::string brotli(const std::string& input) {
    size_t size = BrotliEncoderMaxCompressedSize(input.size());
    if (size == 0) size = input.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, input.size(),
                               reinterpret_cast<const uint8_t*>(input.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(size);
    return out;
}

std::string script_digest(const std::string& bytes) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, md, static_cast<int>(len));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

std::string cpp_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '/' || c == '.' || c == '-' || c == '_' || c == ' ' || c == '+' || c == '=' ||
            c == '@') {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

void write_bytes(std::ostream& out, const std::string& name, const std::string& bytes) {
    out << "alignas(8) const uint8_t " << name << "[] = {";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0) out << "\n";
        out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ",";
    }
    out << "\n};\n";
}

struct PerfectHash {
    uint64_t key = 0;
    std::vector<std::pair<uint32_t, uint32_t>> displacements;
    std::vector<size_t> slot_to_asset;
};

uint64_t splitmix64(uint64_t& state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Hash and displace: buckets of about five keys, the largest placed first; each bucket takes
// the first displacement pair that sends all its keys to free, distinct slots.
std::optional<PerfectHash> try_key(uint64_t key, std::vector<Asset>& assets) {
    const size_t n = assets.size();
    const size_t buckets = (n + 4) / 5;
    for (Asset& a : assets)
        a.hashes = phf_hashes(key, a.path);
    std::vector<std::vector<size_t>> members(buckets);
    for (size_t i = 0; i < n; ++i)
        members[assets[i].hashes.g % buckets].push_back(i);
    std::vector<size_t> order(buckets);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return members[a].size() > members[b].size(); });
    PerfectHash result;
    result.key = key;
    result.displacements.assign(buckets, {0, 0});
    std::vector<std::optional<size_t>> slots(n);
    std::vector<uint32_t> tried(n, 0);
    uint32_t generation = 0;
    for (size_t bucket : order) {
        bool placed = members[bucket].empty();
        for (uint32_t d1 = 0; d1 < n && !placed; ++d1) {
            for (uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                ++generation;
                bool ok = true;
                for (size_t idx : members[bucket]) {
                    uint32_t s = phf_slot(assets[idx].hashes, d1, d2, static_cast<uint32_t>(n));
                    if (slots[s] || tried[s] == generation) {
                        ok = false;
                        break;
                    }
                    tried[s] = generation;
                }
                if (!ok) continue;
                for (size_t idx : members[bucket])
                    slots[phf_slot(assets[idx].hashes, d1, d2, static_cast<uint32_t>(n))] = idx;
                result.displacements[bucket] = {d1, d2};
                placed = true;
            }
        }
        if (!placed) return std::nullopt;
    }
    for (const auto& s : slots)
        result.slot_to_asset.push_back(*s);
    return result;
}

int generate_assets(const fs::path& dir, const fs::path& out_path, const std::string& function) {
    std::vector<Asset> assets;
    std::vector<std::string> digests;
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        std::string bytes = read_all(file);
        std::string rel = fs::relative(file, dir).generic_string();
        Asset a;
        a.path = "/" + rel;
        a.compressed = brotli(bytes);
        if (a.path.size() >= 3 && a.path.compare(a.path.size() - 3, 3, ".js") == 0)
            digests.push_back(script_digest(bytes));
        assets.push_back(std::move(a));
    }
    PerfectHash phf;
    if (!assets.empty()) {
        uint64_t seed = 0x5eed5a17ULL;
        std::optional<PerfectHash> found;
        for (int attempt = 0; attempt < 10000 && !found; ++attempt)
            found = try_key(splitmix64(seed), assets);
        if (!found) {
            std::cerr << "asset_gen: no perfect hash found\n";
            return 1;
        }
        phf = *found;
    }

    std::ostringstream out;
    out << "// Generated by src/manifest/tools/asset_gen from the front-end directory. Do not "
           "edit.\n"
        << "#include \"manifest/assets.h\"\n\nnamespace vashel {\n\nnamespace {\n\n";
    for (size_t i = 0; i < assets.size(); ++i)
        write_bytes(out, "k_asset_" + std::to_string(i), assets[i].compressed);
    size_t total = 0;
    for (const Asset& a : assets)
        total += a.compressed.size();
    if (!assets.empty()) {
        out << "\nconstexpr DisplacementPair k_displacements[] = {\n";
        for (const auto& [d1, d2] : phf.displacements)
            out << "    {" << d1 << "u, " << d2 << "u},\n";
        out << "};\n\nconst AssetEntry k_entries[] = {\n";
        for (size_t idx : phf.slot_to_asset) {
            out << "    {" << cpp_string(assets[idx].path) << ", k_asset_" << idx
                << ", sizeof k_asset_" << idx << "},\n";
        }
        out << "};\n";
    }
    out << "\nconstexpr std::string_view k_digests[] = {\n";
    for (const std::string& d : digests)
        out << "    " << cpp_string(d) << ",\n";
    if (digests.empty()) out << "    {},\n";
    out << "};\n\n}  // namespace\n\n"
        << "const EmbeddedAssetTable& " << function << "() {\n"
        << "    static const EmbeddedAssetTable table{\n";
    if (assets.empty()) {
        out << "        AssetMap{0, {}, {}},\n";
    } else {
        out << "        AssetMap{" << phf.key << "ull, k_displacements, k_entries},\n";
    }
    out << "        std::span<const std::string_view>(k_digests, " << digests.size() << "),\n"
        << "        PageDigestMap{" << phf.key << "ull, {}, {}},\n    };\n"
        << "    return table;\n}\n\n}  // namespace vashel\n";
    std::ofstream file(out_path, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file) {
        std::cerr << "asset_gen: cannot write " << out_path << "\n";
        return 1;
    }
    std::cout << "asset_gen: " << assets.size() << " files, " << digests.size() << " scripts, "
              << total << " compressed bytes\n";
    return 0;
}

int generate_icon(const fs::path& png_path, const fs::path& out_path, const std::string& function) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, png_path.c_str())) {
        std::cerr << "asset_gen: cannot read " << png_path << ": " << image.message << "\n";
        return 1;
    }
    image.format = PNG_FORMAT_RGBA;
    std::string pixels(PNG_IMAGE_SIZE(image), '\0');
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        std::cerr << "asset_gen: cannot decode " << png_path << ": " << image.message << "\n";
        return 1;
    }
    std::ostringstream out;
    out << "// Generated by src/manifest/tools/asset_gen from " << png_path.filename().string()
        << ". Do not edit.\n#include \"manifest/description.h\"\n\nnamespace vashel {\n\n"
        << "namespace {\n\n";
    write_bytes(out, "k_rgba", pixels);
    out << "\n}  // namespace\n\nWindowIcon " << function << "() {\n"
        << "    return WindowIcon{std::span<const uint8_t>(k_rgba, sizeof k_rgba), " << image.width
        << ", " << image.height << "};\n}\n\n}  // namespace vashel\n";
    std::ofstream file(out_path, std::ios::binary | std::ios::trunc);
    file << out.str();
    return file ? 0 : 1;
}

int generate_bytes(const fs::path& input, const fs::path& out_path, const std::string& function) {
    std::ostringstream out;
    out << "// Generated by src/manifest/tools/asset_gen from " << input.filename().string()
        << ". Do not edit.\n#include <cstdint>\n#include <span>\n\nnamespace vashel {\n\n"
        << "namespace {\n\n";
    write_bytes(out, "k_bytes", read_all(input));
    out << "\n}  // namespace\n\nstd::span<const uint8_t> " << function << "() {\n"
        << "    return std::span<const uint8_t>(k_bytes, sizeof k_bytes);\n}\n\n"
        << "}  // namespace vashel\n";
    std::ofstream file(out_path, std::ios::binary | std::ios::trunc);
    file << out.str();
    return file ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: asset_gen assets|icon|bytes INPUT OUT.cpp FUNCTION\n";
        return 2;
    }
    try {
        std::string mode = argv[1];
        if (mode == "assets") return generate_assets(argv[2], argv[3], argv[4]);
        if (mode == "icon") return generate_icon(argv[2], argv[3], argv[4]);
        if (mode == "bytes") return generate_bytes(argv[2], argv[3], argv[4]);
    } catch (const std::exception& e) {
        std::cerr << "asset_gen: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "asset_gen: unknown mode\n";
    return 2;
}
