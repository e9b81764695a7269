/*
 * Converts bytes to standard padded Base64 and back. Encoding takes three bytes at a time and pads
 * the remainder. Decoding maps symbols through a table built at compile time and handles the last
 * group apart, since only there may padding appear. It is strict: missing padding, misplaced
 * padding and stray bits in the last symbol are errors, so each byte string has just one accepted
 * encoding.
 */
#include "config/internal/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace vashel {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Real symbol values stop at 63, so this cannot be mistaken for one.
constexpr uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<uint8_t, 256> make_decode_table() {
    std::array<uint8_t, 256> table{};
    for (auto& v : table)
        v = kInvalid;
    for (size_t i = 0; i < kAlphabet.size(); ++i)
        table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
    return table;
}

constexpr std::array<uint8_t, 256> kDecode = make_decode_table();

uint8_t morsel(char c) {
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise give a
    // negative index.
    return kDecode[static_cast<uint8_t>(c)];
}

Unexpected invalid_symbol(size_t offset, char c) {
    return unexpected(fmt::format("Invalid symbol {}, offset {}.",
                                  static_cast<unsigned>(static_cast<uint8_t>(c)), offset));
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups of four: 1 byte reserves (1 + 2) / 3 * 4 = 4 symbols.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                     uint32_t(uint8_t(bytes[i + 2]));
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back(kAlphabet[n & 63]);
    }
    const size_t rest = bytes.size() - i;
    if (rest == 1) {
        // The lone byte sits at the top of the 24-bit group, so the second symbol ends in four
        // zero bits. "M" is 0x4D, which gives values 19 and 16 and the text "TQ==".
        uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back(kPad);
    }
    return out;
}

// Errors are reported in the order a left-to-right scan meets them, except that a length leaving
// one symbol over reports an invalid last byte first. Every quad but the last is decoded without
// padding; the last one (up to four symbols) may carry canonical padding.
Expected<std::string> base64_decode(std::string_view text) {
    const size_t n = text.size();
    const size_t rem = n % 4;
    if (rem == 1 && text[n - 1] != kPad && morsel(text[n - 1]) == kInvalid) {
        return invalid_symbol(n - 1, text[n - 1]);
    }
    // Leaves the last one to four symbols for the tail loop: 8 symbols give a body of 4, 6 also
    // give 4, and 4 give 0.
    size_t body = n - rem;
    body = rem == 0 ? (body >= 4 ? body - 4 : 0) : body;

    std::string out;
    out.reserve(n / 4 * 3 + 3);
    for (size_t i = 0; i < body; i += 4) {
        uint32_t acc = 0;
        for (size_t k = 0; k < 4; ++k) {
            uint8_t m = morsel(text[i + k]);
            if (m == kInvalid) return invalid_symbol(i + k, text[i + k]);
            acc = (acc << 6) | m;
        }
        out.push_back(static_cast<char>((acc >> 16) & 0xFF));
        out.push_back(static_cast<char>((acc >> 8) & 0xFF));
        out.push_back(static_cast<char>(acc & 0xFF));
    }

    std::array<uint8_t, 4> morsels{};
    size_t count = 0;
    size_t padding = 0;
    size_t first_padding = 0;
    char last_symbol = 0;
    for (size_t k = 0; body + k < n; ++k) {
        const char c = text[body + k];
        if (c == kPad) {
            // One byte already needs two symbols, so padding cannot stand in the first two places
            // of the last group.
            if (k < 2) return invalid_symbol(body + k, c);
            if (padding == 0) first_padding = k;
            ++padding;
            continue;
        }
        // A symbol after padding is reported as a fault of the first padding character, not of the
        // symbol.
        if (padding > 0) return invalid_symbol(body + first_padding, kPad);
        const uint8_t m = morsel(c);
        if (m == kInvalid) return invalid_symbol(body + k, c);
        last_symbol = c;
        morsels[count++] = m;
    }
    if (n != 0 && count < 2)
        return unexpected(fmt::format("Invalid input length: {}", body + count));
    // The group must be filled up to four, so "TQ" without its padding is refused.
    if ((padding + count) % 4 != 0) return unexpected(std::string("Invalid padding"));

    // Two, three or four symbols give one, two or three bytes; the symbols are packed from the top
    // bit down.
    const size_t bytes = count * 6 / 8;
    const uint32_t acc = (uint32_t(morsels[0]) << 26) | (uint32_t(morsels[1]) << 20) |
                         (uint32_t(morsels[2]) << 14) | (uint32_t(morsels[3]) << 8);
    // Masks the bits below the decoded bytes, which must be zero. In "TR==" the R is 17, or
    // 010001, and its low four bits are not all zero, so symbol 82 at offset 1 is reported.
    const uint32_t unused = bytes == 0 ? ~0u : (~0u >> (bytes * 8));
    if (count > 0 && (acc & unused) != 0) {
        return unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                      static_cast<unsigned>(static_cast<uint8_t>(last_symbol)),
                                      body + count - 1));
    }
    for (size_t b = 0; b < bytes; ++b)
        out.push_back(static_cast<char>((acc >> (24 - 8 * b)) & 0xFF));
    return out;
}

}  // namespace vashel
