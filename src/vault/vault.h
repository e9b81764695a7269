// The vault: sealing and opening of the vault blob, the process-wide vault session holding the
// unlocked master password, secret lookup by entry id, the default master password and the
// master password remembered in the desktop Secret Service.
// Every function may be called from any thread; none holds the session lock while it derives a
// key, touches a file or talks to the Secret Service. Returned secrets belong to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/vault_types.h"
#include "core/expected.h"
#include "core/json.h"
#include "core/registry.h"

namespace vashel {

struct GeneralSettings;
struct VashelConfig;

// ---- sealing and opening (pure functions) ----

// Seals `entries` under `password`: fresh random salt (32 bytes) and nonce (12 bytes),
// PBKDF2-HMAC-SHA256 (100000 iterations), AES-256-GCM over the magic line and the YAML payload.
// Errors: "failed to serialize vault: {}", "vault encryption failed: {}".
Expected<VaultBlob> encrypt_vault(const std::vector<VaultEntry>& entries,
                                  std::string_view password);

// Opens `blob` under `password`. Errors: "invalid vault salt: {}", "invalid vault nonce: {}",
// "invalid vault ciphertext: {}", "wrong_password" (an exact code that callers compare against),
// "vault data is corrupted", "failed to parse vault: {}" and a text for a nonce that is not 12
// bytes long.
Expected<std::vector<VaultEntry>> decrypt_vault(const VaultBlob& blob, std::string_view password);

inline constexpr std::string_view kWrongPassword = "wrong_password";

// `entries` as the front end receives it: an array of {"id","name","secret"} objects.
Json to_json(const std::vector<VaultEntry>& entries);

// Reads the front end's list of entries (objects; `id` and `secret` required, `name` defaults
// to empty, other keys ignored). The error is the reader's cause text.
Expected<std::vector<VaultEntry>> read_vault_entries_json(const Json& value);

// ---- the session ----

// The unlocked master password of the process; none means locked. Wiped when replaced.
struct VaultSession {
    std::optional<std::string> password;
    VaultSession() = default;
    VaultSession(const VaultSession&) = delete;
    VaultSession& operator=(const VaultSession&) = delete;
    ~VaultSession();
};

struct VaultSessionLock {
    LockedRegistry<VaultSession>::Guard guard;
    bool poisoned = false;
};

// Creates the session on first use and locks it.
VaultSessionLock lock_vault_session();

// Replaces the session's password with a copy of `password`; does nothing when the session is
// unavailable.
void set_vault_session_password(std::string_view password);

// A copy of the session's password, or "vault session unavailable" / "vault is locked".
Expected<std::string> read_vault_session_password();

// The secret of the first entry whose id equals `entry_id`, from config.yaml loaded afresh and
// opened with the session's password. Errors: the loader's text, "vault is empty",
// "vault session unavailable", "vault is locked", decrypt_vault's texts, "vault entry not found".
Expected<std::string> vault_get_secret(std::string_view entry_id);

// ---- default master password ----

// The installation's default master password: 23 characters of lowercase letters, digits and
// hyphens kept in a 0600 file of the configuration directory, generated from the secure random
// source the first time it is needed and kept from then on.
Expected<std::string> default_master_password();

// ---- remembered master password ----

inline constexpr std::string_view kVaultKeyringService = "com.vashel.desktop";
inline constexpr std::string_view kVaultKeyringUser = "vault-password";

// A reachable Secret Service credential for (kVaultKeyringService, kVaultKeyringUser).
struct VaultKeyringEntry {
    Status set_password(std::string_view password) const;
    // The stored password, or an error when none is stored or it cannot be read.
    Expected<std::string> get_password() const;
    Status delete_credential() const;
};

// Errors: "vault credential store unavailable: {}".
Expected<VaultKeyringEntry> open_vault_keyring_entry();

// Stores `password` (replacing an earlier one); on failure writes one line "[vault] {}" to
// standard error and answers false.
bool remember_vault_password(std::string_view password);

// Deletes the stored password; every failure is ignored.
void forget_vault_password();

// The stored password, or nothing on any failure (silent).
std::optional<std::string> read_remembered_vault_password();

// True when `settings` is present, remembers the vault and its duration lies strictly after
// now_unix_ms() (core/clock.h).
bool remembered_password_usable(const GeneralSettings* settings);

// ---- unlocking at start-up ----

struct AutoUnlocked {
    std::vector<VaultEntry> entries;  // the opened vault's entries; the caller wipes them
    bool is_default_password = false;
    bool is_remembered = false;
};

enum class RememberedPassword { Try, Skip };

// Opens the vault session without asking anybody: with the default master password (also when
// `config` has no vault yet, which fails only when the default cannot be had), else (Try) with
// the password remembered in the Secret Service while the settings allow it. Nothing opened is
// no error (both flags false); decrypt_vault's errors other than kWrongPassword are.
Expected<AutoUnlocked> auto_unlock_vault(const VashelConfig& config, RememberedPassword remembered);

// ---- for tests ----

// Empties the session and clears its failure mark.
void reset_vault_session_for_test();
void poison_vault_session_for_test();

}  // namespace vashel
