/*
 * Overwrites string buffers before emptying them, singly or per vault entry.
 */
#include "vault/wipe.h"

#include <openssl/crypto.h>

namespace vashel {

void wipe_string(std::string& text) {
    // Capacity also covers remnants of longer, earlier values past size().
    if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
    text.clear();
}

void wipe_entries(std::vector<VaultEntry>& entries) {
    for (VaultEntry& entry : entries) {
        wipe_string(entry.secret);
        wipe_string(entry.name);
        wipe_string(entry.id);
    }
    // Must come last: destroying the strings releases their buffers without zeroing.
    entries.clear();
}

}  // namespace vashel
