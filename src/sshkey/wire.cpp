#include "sshkey/wire.h"

#include <openssl/crypto.h>

#include <array>

namespace vashel {

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    if (this == &other) return *this;
    wipe();
    append(other.span());
    return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this == &other) return *this;
    wipe();
    m_bytes = std::move(other.m_bytes);
    return *this;
}

void SecretBytes::wipe() {
    if (!m_bytes.empty()) OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    m_bytes.clear();
}

void SecretBytes::reserve_wiped(size_t capacity) {
    if (capacity <= m_bytes.capacity()) return;
    std::vector<uint8_t> grown;
    grown.reserve(std::max(capacity, m_bytes.capacity() * 2));
    grown.assign(m_bytes.begin(), m_bytes.end());
    wipe();
    m_bytes = std::move(grown);
}

void SecretBytes::append(std::span<const uint8_t> bytes) {
    reserve_wiped(m_bytes.size() + bytes.size());
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
}

void SecretBytes::resize(size_t size) {
    if (size < m_bytes.size()) {
        OPENSSL_cleanse(m_bytes.data() + size, m_bytes.size() - size);
    }
    reserve_wiped(size);
    m_bytes.resize(size);
}

WipeOnExit::~WipeOnExit() {
    if (!m_text.empty()) OPENSSL_cleanse(m_text.data(), m_text.size());
}

void WireWriter::u32(uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    m_bytes.append(bytes);
}

void WireWriter::string(std::span<const uint8_t> data) {
    u32(static_cast<uint32_t>(data.size()));
    m_bytes.append(data);
}

void WireWriter::string(std::string_view text) {
    string(as_bytes(text));
}

void WireWriter::mpint(std::span<const uint8_t> magnitude) {
    while (!magnitude.empty() && magnitude.front() == 0)
        magnitude = magnitude.subspan(1);
    const bool pad = !magnitude.empty() && (magnitude.front() & 0x80) != 0;
    u32(static_cast<uint32_t>(magnitude.size() + (pad ? 1 : 0)));
    if (pad) m_bytes.push_back(0);
    m_bytes.append(magnitude);
}

Expected<std::span<const uint8_t>> WireReader::raw(size_t length) {
    if (m_data.size() - m_pos < length) return unexpected("unexpected end of key data");
    const std::span<const uint8_t> out = m_data.subspan(m_pos, length);
    m_pos += length;
    return out;
}

Expected<uint32_t> WireReader::u32() {
    VASHEL_ASSIGN_OR_RETURN(auto bytes, raw(4));
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           uint32_t{bytes[3]};
}

Expected<uint8_t> WireReader::byte() {
    VASHEL_ASSIGN_OR_RETURN(auto bytes, raw(1));
    return bytes[0];
}

Expected<std::span<const uint8_t>> WireReader::string() {
    VASHEL_ASSIGN_OR_RETURN(uint32_t length, u32());
    return raw(length);
}

Expected<std::string> WireReader::text() {
    VASHEL_ASSIGN_OR_RETURN(auto bytes, string());
    return std::string(bytes.begin(), bytes.end());
}

Expected<std::span<const uint8_t>> WireReader::mpint() {
    VASHEL_ASSIGN_OR_RETURN(auto bytes, string());
    if (!bytes.empty() && (bytes[0] & 0x80) != 0) return unexpected("negative number in key data");
    return bytes;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_decode_table() {
    std::array<int8_t, 256> table{};
    for (auto& v : table)
        v = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return table;
}
constexpr std::array<int8_t, 256> kDecode = make_decode_table();

}  // namespace

std::string base64_encode(std::span<const uint8_t> data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const size_t rest = data.size() - i;
    if (rest == 0) return out;
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
    return out;
}

std::optional<SecretBytes> base64_decode_secret(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    SecretBytes out;
    out.resize(text.size() / 4 * 3);
    size_t length = 0;
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        size_t fill = 0;
        if (last && text[i + 3] == '=') fill = text[i + 2] == '=' ? 2 : 1;
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            int8_t d = 0;
            if (k < 4 - fill) {
                d = kDecode[static_cast<uint8_t>(text[i + k])];
                if (d < 0) return std::nullopt;
            }
            v = (v << 6) | static_cast<uint32_t>(d);
        }
        out.data()[length++] = static_cast<uint8_t>(v >> 16);
        if (fill < 2) out.data()[length++] = static_cast<uint8_t>(v >> 8);
        if (fill < 1) out.data()[length++] = static_cast<uint8_t>(v);
    }
    out.resize(length);
    return out;
}

}  // namespace vashel
