// Byte helpers for OpenSSH key formats: a buffer that wipes itself, the SSH wire encoding
// (uint32, string, mpint) and Base64. Pure code, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"

namespace vashel {

// Bytes that hold key material: wiped (OPENSSL_cleanse) on destruction and before reallocation.
class SecretBytes {
  public:
    SecretBytes() = default;
    explicit SecretBytes(std::span<const uint8_t> bytes) { append(bytes); }
    SecretBytes(const SecretBytes& other) : SecretBytes(other.span()) {}
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes(SecretBytes&& other) noexcept : m_bytes(std::move(other.m_bytes)) {}
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes() { wipe(); }

    void append(std::span<const uint8_t> bytes);
    void push_back(uint8_t byte) { append(std::span<const uint8_t>(&byte, 1)); }
    void wipe();

    std::span<const uint8_t> span() const { return m_bytes; }
    uint8_t* data() { return m_bytes.data(); }
    size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }
    void resize(size_t size);

  private:
    void reserve_wiped(size_t capacity);
    std::vector<uint8_t> m_bytes;
};

// Builds SSH wire encodings into wiped memory (public data pays nothing for the wiping).
class WireWriter {
  public:
    void u32(uint32_t value);
    void byte(uint8_t value) { m_bytes.push_back(value); }
    void raw(std::span<const uint8_t> data) { m_bytes.append(data); }
    void string(std::span<const uint8_t> data);
    void string(std::string_view text);
    // `magnitude` is an unsigned big-endian number; leading zeros are dropped and a zero byte is
    // put in front when the top bit is set, as the mpint encoding asks.
    void mpint(std::span<const uint8_t> magnitude);

    const SecretBytes& bytes() const { return m_bytes; }
    SecretBytes& bytes() { return m_bytes; }
    std::vector<uint8_t> public_bytes() const {
        return {m_bytes.span().begin(), m_bytes.span().end()};
    }

  private:
    SecretBytes m_bytes;
};

// Reads SSH wire encodings from a byte span; every read fails once the data runs out.
class WireReader {
  public:
    explicit WireReader(std::span<const uint8_t> data) : m_data(data) {}

    Expected<uint32_t> u32();
    Expected<uint8_t> byte();
    Expected<std::span<const uint8_t>> string();
    Expected<std::string> text();
    // An mpint that must not be negative; answers its encoded bytes as stored.
    Expected<std::span<const uint8_t>> mpint();
    Expected<std::span<const uint8_t>> raw(size_t length);

    std::span<const uint8_t> rest() const { return m_data.subspan(m_pos); }
    size_t position() const { return m_pos; }
    bool at_end() const { return m_pos == m_data.size(); }

  private:
    std::span<const uint8_t> m_data;
    size_t m_pos = 0;
};

std::string base64_encode(std::span<const uint8_t> data);
// Standard alphabet with "=" fill; the input must hold no white space. The result may be key
// material, so it is kept in wiped memory.
std::optional<SecretBytes> base64_decode_secret(std::string_view text);

// Overwrites a text that held a secret (a passphrase) when it goes out of scope.
class WipeOnExit {
  public:
    explicit WipeOnExit(std::string& text) : m_text(text) {}
    ~WipeOnExit();
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

  private:
    std::string& m_text;
};

inline std::span<const uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace vashel
