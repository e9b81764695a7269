// Wiping of secrets held in memory: every buffer that held a password, a key or plaintext is
// cleansed (OPENSSL_cleanse, which the compiler cannot drop) before it is released.
#pragma once

#include <string>
#include <vector>

#include "config/vault_types.h"

namespace vashel {

// Cleanses the whole buffer of `text` (its capacity) and empties it.
void wipe_string(std::string& text);

void wipe_entries(std::vector<VaultEntry>& entries);

// Wipes the referenced text when the scope ends.
class WipeOnExit {
  public:
    explicit WipeOnExit(std::string& text) : m_text(text) {}
    ~WipeOnExit() { wipe_string(m_text); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

  private:
    std::string& m_text;
};

}  // namespace vashel
