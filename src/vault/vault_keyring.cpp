/*
 * Remembers one password in the Secret Service under a fixed pair of service and user.
 * Remembering, forgetting and reading each open an entry first, which probes the service, and then
 * make one call into secret_store through it. The entry holds no data and needs no closing.
 * Remembering logs its failures, while forgetting and reading stay silent.
 */
#include <libsecret/secret.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "core/log.h"
#include "vault/secret_store.h"
#include "vault/vault.h"

namespace vashel {

namespace {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

// Reaches the Secret Service and opens a session with it (the encrypted transfer), so that an
// absent bus or service is told apart from a failure of the item itself.
Status probe_secret_service() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    // Owned before the error check, so the early return drops the reference as well; unique_ptr
    // does not call its deleter for null.
    std::unique_ptr<SecretService, GObjectUnref> owned(service);
    if (error != nullptr) {
        // Copied, since g_error_free releases the message.
        std::string text = error->message != nullptr ? error->message : "unknown error";
        g_error_free(error);
        return unexpected(std::move(text));
    }
    if (service == nullptr) return unexpected(std::string("no Secret Service"));
    return {};
}

}  // namespace

Status VaultKeyringEntry::set_password(std::string_view password) const {
    return secret_store_write(kVaultKeyringService, kVaultKeyringUser, password);
}

Expected<std::string> VaultKeyringEntry::get_password() const {
    auto found = secret_store_read(kVaultKeyringService, kVaultKeyringUser);
    if (!found.has_value()) return unexpected(std::move(found).error());
    // An absent item is a success in secret_store_read but becomes an error here, so callers have
    // one failure path.
    if (!*found) return unexpected(std::string("no password stored"));
    return std::move(**found);
}

Status VaultKeyringEntry::delete_credential() const {
    return secret_store_delete(kVaultKeyringService, kVaultKeyringUser);
}

Expected<VaultKeyringEntry> open_vault_keyring_entry() {
    if (auto probed = probe_secret_service(); !probed.has_value()) {
        return unexpected(fmt::format("vault credential store unavailable: {}", probed.error()));
    }
    // The probe's result is not kept: the service answered a moment ago, but later calls can still
    // fail.
    return VaultKeyringEntry{};
}

bool remember_vault_password(std::string_view password) {
    std::string message;
    auto entry = open_vault_keyring_entry();
    if (!entry.has_value()) {
        // Already worded by open_vault_keyring_entry, unlike the store's error, which gets its
        // prefix below.
        message = entry.error();
    } else if (auto stored = entry->set_password(password); !stored.has_value()) {
        message = fmt::format("unable to remember vault password: {}", stored.error());
    } else {
        return true;
    }
    log_line("vault", message);
    return false;
}

void forget_vault_password() {
    auto entry = open_vault_keyring_entry();
    if (!entry.has_value()) return;
    (void)entry->delete_credential();
}

std::optional<std::string> read_remembered_vault_password() {
    auto entry = open_vault_keyring_entry();
    if (!entry.has_value()) return std::nullopt;
    auto password = entry->get_password();
    if (!password.has_value()) return std::nullopt;
    return std::move(password).value();
}

}  // namespace vashel
