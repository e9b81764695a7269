// OpenSSH private keys: generation of RSA (4096-bit), ECDSA and Ed25519 keys through OpenSSL 3,
// the "openssh-key-v1" container (read and written here; written keys are protected with bcrypt
// and aes256-ctr, read keys may also use the other AES modes and chacha20-poly1305 of OpenSSH)
// and the public-key line. Key material is kept in memory that is wiped on release.
// Objects are plain values; use one from one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "sshkey/wire.h"

namespace vashel {

enum class SshKeyType { Rsa, Ecdsa, Ed25519 };

// The highest bcrypt round count read. OpenSSH writes 16; every round costs real time, and a
// count near 2^32 would never finish.
constexpr uint32_t kMaxKdfRounds = 1024;

class OpensshKey {
  public:
    // A new key with an empty comment. RSA keys are always 4096 bits; for ECDSA, `bits` 384 or
    // 521 picks that NIST curve and any other value P-256; Ed25519 ignores `bits`.
    static Expected<OpensshKey> generate(SshKeyType type, uint32_t bits);

    // Reads an armoured OpenSSH private key; text before the begin line is ignored. An encrypted
    // key is read up to its sealed private section, which decrypt() opens. More bcrypt rounds
    // than kMaxKdfRounds: "bcrypt rounds {} exceed the limit of 1024".
    static Expected<OpensshKey> parse(std::string_view text);

    bool is_encrypted() const { return m_sealed.has_value(); }
    Status decrypt(std::string_view passphrase);

    // Protects the key with `passphrase` (non-empty) in every later private_key_text(): bcrypt
    // with a fresh 16-byte salt and 16 rounds, then aes256-ctr.
    Status encrypt(std::string_view passphrase);

    const std::string& algorithm() const { return m_algorithm; }
    const std::string& comment() const { return m_comment; }
    void set_comment(std::string comment) { m_comment = std::move(comment); }

    // The armoured private-key text, base64 wrapped at 70 characters, every line ended by LF.
    // Fresh check integers on every call.
    Expected<SecretBytes> private_key_text() const;
    // "{algorithm} {base64 blob}" and " {comment}" when the comment is not empty; no line end.
    Expected<std::string> public_key_line() const;

  private:
    struct Sealed {
        std::string cipher;
        std::vector<uint8_t> salt;
        uint32_t rounds = 0;
        std::vector<uint8_t> data;
        std::vector<uint8_t> tag;  // AEAD ciphers only
    };
    struct Protection {
        std::vector<uint8_t> salt;
        uint32_t rounds = 0;
        SecretBytes key_and_iv;
    };

    Status read_private_section(std::span<const uint8_t> section, size_t block_size,
                                std::string_view bad_check_text);

    std::string m_algorithm;
    std::vector<uint8_t> m_public_blob;
    // The private fields that follow the algorithm name in the private section.
    SecretBytes m_private_fields;
    std::string m_comment;
    std::optional<Sealed> m_sealed;
    std::optional<Protection> m_protection;
};

// Refuses a private-key text for its bcrypt round count alone, before anything (here or in the
// SSH library) spends time on it: "failed to parse private key: bcrypt rounds {} exceed the limit
// of 1024". Every other text passes; its faults are for the reader that uses it.
Status check_key_kdf_rounds(std::string_view text);

}  // namespace vashel
