// bcrypt_pbkdf: the key-derivation function that protects OpenSSH private keys with a
// passphrase (SHA-512 and the Blowfish expensive key schedule). Pure function, any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/expected.h"

namespace vashel {

// Fills `out` (1 to 1024 bytes) from the passphrase and salt (both non-empty) with `rounds` >= 1.
Status bcrypt_pbkdf(std::string_view passphrase, std::span<const uint8_t> salt, uint32_t rounds,
                    std::span<uint8_t> out);

}  // namespace vashel
