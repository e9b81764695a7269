// The vault's records, shared by the configuration document (which carries the blob) and the
// vault's sealing and session code. Plain values.
#pragma once

#include <string>

namespace vashel {

// The sealed vault inside the configuration: standard base64 (with padding) of each part.
struct VaultBlob {
    std::string salt;
    std::string nonce;
    std::string ciphertext;
    bool operator==(const VaultBlob&) const = default;
};

// One secret of the vault.
struct VaultEntry {
    std::string id;
    std::string name;
    std::string secret;
    bool operator==(const VaultEntry&) const = default;
};

}  // namespace vashel
